/*
 * Repairs a loaded project document in place, so that later code finds members of the expected
 * type and range; a value that cannot be used is converted, limited, replaced by a setting or
 * built-in default, or removed. sanitize_project works from the top level down, as later steps
 * read earlier results: the language decides the voices, the aspect ratio can give the frame size,
 * and the picture list is filtered and capped before its entries are repaired. The coerce
 * functions do the lenient conversion for these steps. One AllowedVoices object serves both
 * project and entries, and ids come last because they need the whole list.
 */
#include "core/project/sanitize.h"

#include "core/config.h"
#include "core/imaging/framing.h"
#include "core/language.h"

#include <algorithm>
#include <charconv>
#include <climits>
#include <cmath>
#include <set>
#include <stdexcept>
#include <string_view>

namespace tav::project {

namespace {

// Upper limit of the project's own durations (pauses, dissolves, fades): ten minutes in
// milliseconds.
constexpr long long kMaxMs = 600000;
// Upper limit of an entry's tts_ms and segment_ms: 24 hours in milliseconds.
constexpr long long kMaxTakeMs = 86400000;
constexpr long long kMaxSourceSize = 100000;
constexpr long long kMaxId = 2147483647;
// Both sides of output_resolution must lie in this range and be even, else the pair is dropped.
constexpr long long kMinFrameSize = 16;
constexpr long long kMaxFrameSize = 8192;

// A plain range test, independent of the locale and defined for negative char values, which
// std::isdigit is not.
bool is_digit(char c) {
    return c >= '0' && c <= '9';
}

// Casting a double that does not fit a long long is undefined, so both ends are tested first. NaN
// would pass both tests; the caller must rule it out, as coerce_int does.
long long saturate(double v) {
    // LLONG_MAX has no exact double: this literal rounds up to 2^63, the first value that does not
    // fit, hence >= and not >.
    if (v >= 9223372036854775807.0) {
        return LLONG_MAX;
    }
    if (v <= -9223372036854775808.0) {
        return LLONG_MIN;
    }
    return static_cast<long long>(v);
}

// The whole text must be an integer: " -12 " gives -12, while "1.5", "+" and "" give nothing. A
// number too large for the type gives the nearest end instead of failing, so a later limit() still
// works on it.
std::optional<long long> parse_int_text(std::string_view raw) {
    const std::string text = strip_text(raw);
    std::string_view s = text;
    bool negative = false;
    if (!s.empty() && (s[0] == '+' || s[0] == '-')) {
        negative = s[0] == '-';
        s.remove_prefix(1);
    }
    if (s.empty() || !std::all_of(s.begin(), s.end(), is_digit)) {
        return std::nullopt;
    }
    long long v = 0;
    for (const char c : s) {
        const int d = c - '0';
        // Tested before multiplying, because signed overflow is undefined. With v =
        // 922337203685477580, the digit 7 still passes and gives exactly LLONG_MAX; the digit 8
        // lowers the bound by one and saturates.
        if (v > (LLONG_MAX - d) / 10) {
            return negative ? LLONG_MIN : LLONG_MAX;
        }
        v = v * 10 + d;
    }
    return negative ? -v : v;
}

// A decimal or exponent number: [+-] (digits [. digits] | . digits) [e [+-] digits].
std::optional<double> parse_number_text(std::string_view raw) {
    const std::string text = strip_text(raw);
    std::string_view s = text;
    std::size_t i = 0;
    if (i < s.size() && (s[i] == '+' || s[i] == '-')) {
        ++i;
    }
    const std::size_t int_start = i;
    while (i < s.size() && is_digit(s[i])) {
        ++i;
    }
    std::size_t digits = i - int_start;
    if (i < s.size() && s[i] == '.') {
        ++i;
        const std::size_t frac_start = i;
        while (i < s.size() && is_digit(s[i])) {
            ++i;
        }
        digits += i - frac_start;
    }
    // Digits on both sides of the point count together, so "5." and ".5" pass but "." and "-" do
    // not. This also keeps out "inf" and "nan", which from_chars would accept.
    if (digits == 0) {
        return std::nullopt;
    }
    if (i < s.size() && (s[i] == 'e' || s[i] == 'E')) {
        ++i;
        if (i < s.size() && (s[i] == '+' || s[i] == '-')) {
            ++i;
        }
        const std::size_t exp_start = i;
        while (i < s.size() && is_digit(s[i])) {
            ++i;
        }
        if (i == exp_start) {
            return std::nullopt;
        }
    }
    // Anything left over, such as the unit in "5ms", makes the whole text invalid.
    if (i != s.size()) {
        return std::nullopt;
    }
    std::string_view number = s;
    // from_chars reads a leading minus but not a plus. The text cannot be empty here, as at least
    // one digit was found.
    if (number[0] == '+') {
        number.remove_prefix(1);
    }
    double v = 0.0;
    const auto [end, ec] = std::from_chars(number.data(), number.data() + number.size(), v);
    // A number out of range, such as "1e999", counts as unreadable here, whereas parse_int_text
    // saturates.
    if (ec != std::errc() || end != number.data() + number.size() || !std::isfinite(v)) {
        return std::nullopt;
    }
    return v;
}

long long limit(long long v, long long lo, long long hi) {
    return std::clamp(v, lo, hi);
}
// std::clamp hands a NaN back unchanged, so callers must pass a finite number; coerce_number gives
// no other.
double limit(double v, double lo, double hi) {
    return std::clamp(v, lo, hi);
}

// The comparison is exact, so "Fit" does not match "fit", and a value that is not a string never
// matches.
bool one_of(const Json& value, std::initializer_list<std::string_view> allowed) {
    if (!value.is_string()) {
        return false;
    }
    const auto& s = value.get_ref<const std::string&>();
    return std::find(allowed.begin(), allowed.end(), s) != allowed.end();
}

// The current value of a setting when it is itself one of `allowed`, else its built-in default.
Json allowed_setting(std::string_view key, std::initializer_list<std::string_view> allowed) {
    const Json v = config::get(key);
    return one_of(v, allowed) ? v : config::default_value(key);
}

// Replaces a member that is not one of `allowed` (or is missing) with `replacement`.
void enforce_choice(Json& object, const char* key, std::initializer_list<std::string_view> allowed,
                    const Json& replacement) {
    const auto it = object.find(key);
    if (it == object.end() || !one_of(*it, allowed)) {
        object[key] = replacement;
    }
}

// The allowed voices, with the system listing made at most once per sanitiser run.
class AllowedVoices {
public:
    AllowedVoices(const VoiceLister& lister, std::string language)
        : lister_(lister), language_(std::move(language)),
          tts_voice_(config::get_string("TTS_VOICE")),
          gemini_voice_(config::get_string("GEMINI_TTS_VOICE")) {
        for (const auto& v : config::get_strings("GEMINI_TTS_VOICES")) {
            gemini_.insert(v);
        }
        // The configured voice counts as allowed even when the list lacks it, so the replacement
        // from gemini_voice() itself passes gemini_allows().
        gemini_.insert(gemini_voice_);
    }

    const std::string& gemini_voice() const { return gemini_voice_; }

    bool system_allows(const Json& value) {
        if (!value.is_string()) {
            return false;
        }
        const auto& name = value.get_ref<const std::string&>();
        // Tested before list(), so checking the configured voice in an English project does not
        // start a listing.
        if (english() && name == tts_voice_) {
            return true;
        }
        // Without a usable listing only the configured voice can be accepted, whatever the
        // language.
        if (!list()) {
            return name == tts_voice_;
        }
        return std::find(system_.begin(), system_.end(), name) != system_.end();
    }

    // The voice a project falls back to: TTS_VOICE when it speaks the language (always for
    // English, or when nothing can be listed), else the language's first listed voice.
    std::string system_fallback() {
        // The order of these tests matters: English stops before any listing, and system_ may be
        // read only after list() has had its chance to fill it. With the voices A and B listed and
        // TTS_VOICE set to C, the result is A.
        if (english() || !list() || system_.empty() || system_allows(Json(tts_voice_))) {
            return tts_voice_;
        }
        return system_.front();
    }

    // Why a project's voice was replaced by `chosen`, or "" when nothing needs saying.
    std::string fallback_note(const Json& old_voice, const std::string& chosen) {
        // A project that named no voice, or an empty one, lost nothing, so its replacement is
        // silent.
        if (english() || !list() || !old_voice.is_string() ||
            old_voice.get_ref<const std::string&>().empty()) {
            return {};
        }
        const std::string name(language::of(language_).english_name);
        // The listing worked but found nothing for this language; system_fallback() has then
        // chosen TTS_VOICE.
        if (system_.empty()) {
            return "NOTE: no installed system voice speaks " + name + "; the system voice is '" +
                   chosen + "'.";
        }
        return "NOTE: the system voice '" + old_voice.get<std::string>() + "' does not speak " +
               name + "; using '" + chosen + "' instead.";
    }

    bool gemini_allows(const Json& value) const {
        return value.is_string() && gemini_.count(value.get_ref<const std::string&>()) > 0;
    }

private:
    bool english() const { return language_ == language::kDefaultCode; }

    // Lists the language's voices once; false when that is not possible.
    bool list() {
        if (!listed_) {
            // Set before the call, so a listing that throws also counts as done and is not tried
            // again for every entry.
            listed_ = true;
            if (lister_) {
                try {
                    system_ = lister_(language_);
                    list_ok_ = true;
                } catch (...) {
                    // A failing listing narrows the allowed voices to TTS_VOICE.
                    system_.clear();
                }
            }
        }
        return list_ok_;
    }

    // Held by reference: the caller's lister must outlive this object.
    const VoiceLister& lister_;
    std::string language_;
    std::string tts_voice_;
    std::string gemini_voice_;
    bool listed_ = false;
    // True after a listing that did not throw, even one that found no voice; an empty system_
    // alone could not tell that from a failure.
    bool list_ok_ = false;
    std::vector<std::string> system_;
    std::set<std::string> gemini_;
};

// Afterwards the entry has a string description. A number becomes its JSON text (12 gives "12"), a
// boolean "True" or "False"; null, an array, an object or a missing member gives an empty string.
void sanitize_description(Json& entry) {
    const auto it = entry.find("description");
    std::string text;
    if (it != entry.end()) {
        const Json& v = *it;
        if (v.is_string()) {
            const auto& s = v.get_ref<const std::string&>();
            const std::string cleaned = clean_description(s);
            if (cleaned == s) {
                return;
            }
            text = cleaned;
        } else if (v.is_boolean()) {
            text = v.get<bool>() ? "True" : "False";
        } else if (v.is_number()) {
            text = v.dump();
        }
    }
    entry["description"] = std::move(text);
}

// Leaves the crop absent, null, or an object whose four members are numbers from 0 to 1 with a
// width and height above 0. One unreadable member discards the whole crop.
void sanitize_crop(Json& entry) {
    const auto it = entry.find("crop");
    if (it == entry.end() || it->is_null()) {
        return;
    }
    Json& crop = *it;
    if (!crop.is_object()) {
        crop = nullptr;
        return;
    }
    for (const char* key : {"x", "y", "w", "h"}) {
        const auto m = crop.find(key);
        double v = 0.0;
        // A missing member counts as 0, which suits x and y but makes the final test drop a crop
        // without w or h. {"w": 2, "h": 0.5} becomes x 0, y 0, w 1, h 0.5.
        if (m != crop.end()) {
            const auto c = coerce_number(*m);
            if (!c) {
                crop = nullptr;
                // Leaving at once is necessary: indexing the null by the next key would turn it
                // into an object again.
                return;
            }
            v = *c;
        }
        crop[key] = limit(v, 0.0, 1.0);
    }
    // Tested after limiting, so a negative size, by now 0, is caught as well.
    if (!(crop["w"].get<double>() > 0.0) || !(crop["h"].get<double>() > 0.0)) {
        crop = nullptr;
    }
}

// Repairs everything in one entry but its id, which depends on the other entries. i is the entry's
// position in the filtered list and serves as the default order.
void sanitize_entry(Json& entry, long long i, AllowedVoices& voices, const Json& fit_default,
                    const Json& pad_default) {
    // An entry may go without a voice of its own, so a voice that is not allowed is removed, not
    // replaced; null is left as it is.
    if (const auto it = entry.find("gemini_voice");
        it != entry.end() && !it->is_null() && !voices.gemini_allows(*it)) {
        entry.erase(it);
    }
    if (const auto it = entry.find("macos_voice");
        it != entry.end() && !it->is_null() && !voices.system_allows(*it)) {
        entry.erase(it);
    }

    // At position 3, the text "7" gives 7 and "abc" gives 3. A fraction is cut, so 2.5 becomes 2.
    const auto order = entry.contains("order_index") ? coerce_int(entry["order_index"]) : i;
    entry["order_index"] = order.value_or(i);

    // An entry with a missing or unknown status counts as approved.
    enforce_choice(entry, "status", {"approved", "rejected", "pending"}, "approved");
    sanitize_description(entry);

    // A missing path stays missing; only a value of another type is emptied. This comes before the
    // check of source_path_bytes, which depends on source_path.
    for (const char* key : {"source_path", "thumb_path", "audio_path"}) {
        if (const auto it = entry.find(key); it != entry.end() && !it->is_string()) {
            *it = "";
        }
    }
    // The exact bytes of a name count only while they match the readable path (document.h).
    if (entry.contains("source_path_bytes") && !entry_source_bytes(entry)) {
        entry.erase("source_path_bytes");
    }

    enforce_choice(entry, "fit_mode", {"fit", "fill", "custom"}, fit_default);
    enforce_choice(entry, "pad_style", {"blur", "color"}, pad_default);

    {
        const auto it = entry.find("scale");
        const bool plain_number = it != entry.end() && it->is_number();
        // The text "2" gives 2 but is no plain number, so it is stored as 2.0; 20 is limited and
        // stored as 10.0; a missing or unreadable scale becomes 1.0.
        const double v = it == entry.end() ? 1.0 : coerce_number(*it).value_or(1.0);
        const double limited = limit(v, 0.1, 10.0);
        // A number already in range is kept as written (an integer stays an integer).
        if (!(plain_number && limited == v)) {
            entry["scale"] = limited;
        }
    }

    // Both sizes are written even when missing, and are at least 1: -5 gives 1, and 250000 gives
    // 100000.
    for (const char* key : {"source_width", "source_height"}) {
        const auto it = entry.find(key);
        const long long v = it == entry.end() ? 1 : coerce_int(*it).value_or(1);
        entry[key] = limit(v, 1LL, kMaxSourceSize);
    }

    // Missing and null both stay as they are. An unreadable length becomes null and not 0, while a
    // negative one becomes 0.
    for (const char* key : {"tts_ms", "segment_ms"}) {
        if (const auto it = entry.find(key); it != entry.end() && !it->is_null()) {
            const auto v = coerce_int(*it);
            *it = v ? Json(limit(*v, 0LL, kMaxTakeMs)) : Json(nullptr);
        }
    }

    sanitize_crop(entry);
}

// Ids must be unique integers in 0 .. 2^31-1: the first holder of an id keeps it, every other
// entry gets the next free one after the largest.
void repair_ids(Json& images) {
    // Converted values count, so "7" and 7.9 both mean 7. An id out of range is refused, not
    // limited, since limiting would make several entries share the end value.
    const auto valid_id = [](const Json& entry) -> std::optional<long long> {
        const auto it = entry.find("id");
        if (it == entry.end()) {
            return std::nullopt;
        }
        const auto v = coerce_int(*it);
        if (!v || *v < 0 || *v > kMaxId) {
            return std::nullopt;
        }
        return v;
    };
    // The first pass gathers the valid ids before any entry changes, so a fresh id cannot take one
    // that stands further down. The ids 5, 5, null, 2 give next = 6 and end as 5, 6, 7, 2.
    std::set<long long> all_valid;
    long long next = 0;
    for (const auto& entry : images) {
        if (const auto v = valid_id(entry)) {
            all_valid.insert(*v);
            next = std::max(next, *v + 1);
        }
    }
    std::set<long long> taken;
    long long lowest_free = 0;
    const auto fresh_id = [&]() {
        // An entry holding the largest id puts next one past it, which a long long can hold; the
        // search for a gap then starts with the first fresh id.
        if (next <= kMaxId) {
            return next++;
        }
        // Past the largest id there is no room: take the lowest id nobody holds.
        while (all_valid.count(lowest_free) || taken.count(lowest_free)) {
            ++lowest_free;
        }
        // lowest_free is not advanced here: the caller adds the id to taken, and the next call
        // then steps over it.
        return lowest_free;
    };
    for (auto& entry : images) {
        auto id = valid_id(entry);
        if (!id || taken.count(*id)) {
            id = fresh_id();
        }
        // Written back even when it was valid, so an id given as "7" becomes the number 7.
        entry["id"] = *id;
        taken.insert(*id);
    }
}

// Gives the text to check. A fractional number such as 29.97 gives empty text, which is_valid_fps
// refuses.
std::string fps_text(const Json& value) {
    if (value.is_string()) {
        return value.get<std::string>();
    }
    if (value.is_number_integer()) {
        return value.dump();
    }
    return {};
}

} // namespace

// The stored type decides: -2.9 gives -2, true gives 1 and "12" gives 12. The number 1.5 gives 1,
// but the text "1.5" gives nothing, as text must be a whole number. Null, arrays and objects give
// nothing.
std::optional<long long> coerce_int(const Json& value) {
    switch (value.type()) {
    case Json::value_t::number_integer:
        return value.get<long long>();
    // The JSON parser stores integers without a minus sign as unsigned, so ordinary numbers from a
    // file arrive here. Values above LLONG_MAX are held at that end.
    case Json::value_t::number_unsigned: {
        const auto u = value.get<unsigned long long>();
        return u > static_cast<unsigned long long>(LLONG_MAX) ? LLONG_MAX
                                                              : static_cast<long long>(u);
    }
    case Json::value_t::number_float: {
        const double d = value.get<double>();
        if (!std::isfinite(d)) {
            return std::nullopt;
        }
        return saturate(std::trunc(d));
    }
    case Json::value_t::boolean:
        return value.get<bool>() ? 1 : 0;
    case Json::value_t::string:
        return parse_int_text(value.get_ref<const std::string&>());
    default:
        return std::nullopt;
    }
}

// Like coerce_int but keeps the fraction, and any result is finite, so callers can limit it
// without a NaN test.
std::optional<double> coerce_number(const Json& value) {
    switch (value.type()) {
    case Json::value_t::number_integer:
    case Json::value_t::number_unsigned:
    case Json::value_t::number_float: {
        const double d = value.get<double>();
        return std::isfinite(d) ? std::optional<double>(d) : std::nullopt;
    }
    case Json::value_t::boolean:
        return value.get<bool>() ? 1.0 : 0.0;
    case Json::value_t::string:
        return parse_number_text(value.get_ref<const std::string&>());
    default:
        return std::nullopt;
    }
}

// Accepts a whole number or a fraction of two whole numbers whose rate is from 1 to 240: 25 and
// "30000/1001" (about 29.97) pass, "29.97", "25/" and "0/1" do not.
bool is_valid_fps(const Json& value) {
    const std::string text = fps_text(value);
    const auto slash = text.find('/');
    // Without a slash, npos makes substr take the whole text. A second slash would land in the
    // denominator and fail its digit test.
    const std::string_view num_text = std::string_view(text).substr(0, slash);
    const std::string_view den_text = slash == std::string::npos
                                          ? std::string_view("1")
                                          : std::string_view(text).substr(slash + 1);
    const auto digits_ok = [](std::string_view s) {
        // One to six digits and nothing else also means that std::stod below cannot throw.
        return !s.empty() && s.size() <= 6 && std::all_of(s.begin(), s.end(), is_digit);
    };
    if (!digits_ok(num_text) || !digits_ok(den_text)) {
        return false;
    }
    const double num = std::stod(std::string(num_text));
    const double den = std::stod(std::string(den_text));
    if (den == 0.0) {
        return false;
    }
    const double rate = num / den;
    return rate >= 1.0 && rate <= 240.0;
}

// Changes data in place and returns the same object. Only a top level that is not an object is
// refused, before any change. An absent log function merely silences the notes.
Json& sanitize_project(Json& data, const LogFunction& log, const VoiceLister& list_voices) {
    if (!data.is_object()) {
        throw std::invalid_argument(
            "Not a Tavelorin project: the file's top level must be an object.");
    }
    const auto note = [&](const std::string& line) {
        if (log) {
            log(line);
        }
    };

    if (const auto it = data.find("images"); it == data.end() || !it->is_array()) {
        data["images"] = Json::array();
    }

    // A newer version gives a note only: the document is still repaired and its version number is
    // kept.
    if (const auto it = data.find("schema_version"); it != data.end()) {
        if (const auto v = coerce_int(*it); v && *v > SCHEMA_VERSION) {
            note("NOTE: project was made with a newer Tavelorin; some settings may be ignored.");
        }
    }

    static const std::pair<const char*, const char*> ms_members[] = {
        {"pre_silence_ms", "PRE_SILENCE_MS"},
        {"post_silence_ms", "POST_SILENCE_MS"},
        {"inter_image_gap_ms", "INTER_IMAGE_GAP_MS"},
        {"blank_image_duration_ms", "BLANK_IMAGE_DURATION_MS"},
        {"open_dissolve_ms", "OPEN_DISSOLVE_MS"},
        {"close_dissolve_ms", "CLOSE_DISSOLVE_MS"},
        {"transition_ms", "TRANSITION_MS"},
        {"music_fade_in_ms", "MUSIC_FADE_IN_MS"},
        {"music_fade_out_ms", "MUSIC_FADE_OUT_MS"},
    };
    for (const auto& [member, setting] : ms_members) {
        const auto it = data.find(member);
        std::optional<long long> v;
        if (it != data.end()) {
            v = coerce_int(*it);
        }
        // The setting passes through the limit too, so one out of range cannot enter the document.
        // A stored -5 becomes 0.
        data[member] = limit(v.value_or(config::get_int(setting)), 0LL, kMaxMs);
    }

    // A missing track stays missing, which lets read_render_settings take MUSIC_TRACK.
    if (const auto it = data.find("music_track"); it != data.end() && !it->is_string()) {
        *it = "";
    }

    {
        const auto it = data.find("music_volume");
        std::optional<double> v;
        if (it != data.end()) {
            v = coerce_number(*it);
        }
        double fallback = config::get_float("MUSIC_VOLUME");
        // limit() would let a NaN through, so a setting that is not finite gives way to the
        // built-in default first.
        if (!std::isfinite(fallback)) {
            fallback = config::default_value("MUSIC_VOLUME").get<double>();
        }
        data["music_volume"] = limit(v.value_or(fallback), 0.0, 1.0);
    }

    {
        Json fallback = config::get("OUTPUT_FPS");
        if (!is_valid_fps(fallback)) {
            fallback = config::default_value("OUTPUT_FPS");
        }
        const auto it = data.find("fps");
        if (it == data.end()) {
            // A missing rate stays missing while the setting is valid, as the render reads that
            // setting itself. With an invalid setting, the built-in default must be stored to take
            // its place.
            if (fallback != config::get("OUTPUT_FPS")) {
                data["fps"] = fallback;
            }
        } else if (!is_valid_fps(*it)) {
            *it = fallback;
        }
    }

    for (const auto& [member, setting] : {std::pair{"gemini_model", "GEMINI_MODEL"},
                                          std::pair{"gemini_tts_model", "GEMINI_TTS_MODEL"}}) {
        const auto it = data.find(member);
        if (it == data.end()) {
            continue;
        }
        // The type is tested first, since get_ref throws on a value that is not a string. A
        // missing model name is left missing.
        if (!it->is_string() || !config::is_valid_model_name(it->get_ref<const std::string&>())) {
            const std::string current = config::get_string(setting);
            *it = config::is_valid_model_name(current) ? Json(current)
                                                       : config::default_value(setting);
        }
    }

    enforce_choice(data, "tts_engine", {"gemini", "macos", "server"},
                   allowed_setting("TTS_ENGINE", {"gemini", "macos", "server"}));

    // Older documents lack these three: they were made in English, at standard detail and pace.
    if (const auto it = data.find("description_language");
        it == data.end() || !it->is_string() ||
        !language::is_known(it->get_ref<const std::string&>())) {
        data["description_language"] = std::string(language::kDefaultCode);
    }
    enforce_choice(data, "description_detail", {"brief", "standard", "detailed"},
                   std::string(language::kDefaultDetail));
    {
        const auto it = data.find("speech_rate");
        std::optional<long long> v;
        if (it != data.end()) {
            v = coerce_int(*it);
        }
        data["speech_rate"] = language::limit_rate(v.value_or(language::kDefaultSpeechRate));
    }

    AllowedVoices voices(list_voices, data["description_language"].get<std::string>());
    if (const auto it = data.find("voice"); it == data.end() || !voices.system_allows(*it)) {
        // Copied before the member is overwritten, because the note names the old voice. A missing
        // voice gives null, for which there is no note.
        const Json old = it == data.end() ? Json() : *it;
        const std::string chosen = voices.system_fallback();
        data["voice"] = chosen;
        if (const std::string why = voices.fallback_note(old, chosen); !why.empty()) {
            note(why);
        }
    }
    if (const auto it = data.find("gemini_voice"); it == data.end() || !voices.gemini_allows(*it)) {
        data["gemini_voice"] = voices.gemini_voice();
    }

    {
        Json& images = data["images"];
        Json kept = Json::array();
        for (auto& e : images) {
            // Elements that are not objects go before the cap is applied, so they use up no
            // places, and the steps below can rely on objects.
            if (e.is_object()) {
                kept.push_back(std::move(e));
            }
        }
        // A negative setting counts as 0, which empties the list.
        const long long cap = std::max(0LL, config::get_int("MAX_PROJECT_IMAGES"));
        if (static_cast<long long>(kept.size()) > cap) {
            note("NOTE: project lists " + std::to_string(kept.size()) +
                 " images; keeping the first " + std::to_string(cap) + ".");
            kept.erase(kept.begin() + cap, kept.end());
        }
        images = std::move(kept);
    }

    enforce_choice(data, "sequence_transition", {"cut", "ftb", "cross"},
                   allowed_setting("SEQUENCE_TRANSITION", {"cut", "ftb", "cross"}));
    // "custom" is not accepted as a default; only an entry can choose it for itself.
    const Json fit_default = allowed_setting("DEFAULT_FIT_MODE", {"fit", "fill"});
    const Json pad_default = allowed_setting("DEFAULT_PAD_STYLE", {"blur", "color"});
    enforce_choice(data, "default_fit_mode", {"fit", "fill"}, fit_default);
    enforce_choice(data, "default_pad_style", {"blur", "color"}, pad_default);
    enforce_choice(data, "export_mode", {"per_image", "sequence"}, "per_image");

    {
        const Json ratios = config::get("ASPECT_RATIOS");
        // The keys of the setting are the known ratios. If the setting is not an object, none
        // passes and the built-in default is used.
        const auto is_ratio = [&](const Json& v) {
            return v.is_string() && ratios.is_object() && ratios.contains(v.get<std::string>());
        };
        if (const auto it = data.find("aspect_ratio"); it == data.end() || !is_ratio(*it)) {
            const Json fallback = config::get("DEFAULT_ASPECT_RATIO");
            data["aspect_ratio"] =
                is_ratio(fallback) ? fallback : config::default_value("DEFAULT_ASPECT_RATIO");
        }
    }

    {
        // Both sides are accepted or neither: ["1920", "1080"] becomes 1920 by 1080, while [1921,
        // 1080] has an odd side and takes the size of the aspect ratio repaired above.
        std::optional<std::pair<long long, long long>> size;
        if (const auto it = data.find("output_resolution");
            it != data.end() && it->is_array() && it->size() == 2) {
            const auto w = coerce_int((*it)[0]);
            const auto h = coerce_int((*it)[1]);
            const auto ok = [](const std::optional<long long>& v) {
                return v && *v >= kMinFrameSize && *v <= kMaxFrameSize && *v % 2 == 0;
            };
            if (ok(w) && ok(h)) {
                size = std::pair{*w, *h};
            }
        }
        if (!size) {
            const imaging::Size dims =
                imaging::target_dims(data["aspect_ratio"].get<std::string>());
            size = std::pair<long long, long long>{dims.width, dims.height};
        }
        // Written as integers even when they came as text, because read_render_settings accepts
        // only integers here.
        data["output_resolution"] = Json::array({size->first, size->second});
    }

    // Switches of the accessible outputs: anything but a boolean takes the setting's value.
    for (const auto& [member, setting] :
         {std::pair{"captions", "CAPTIONS"}, std::pair{"chapters", "CHAPTERS"},
          std::pair{"loudness_normalize", "LOUDNESS_NORMALIZE"}}) {
        // A 1 or "yes" is not read as true but replaced by the setting. A missing switch stays
        // missing, and the render then reads the setting.
        if (const auto it = data.find(member); it != data.end() && !it->is_boolean()) {
            *it = config::get_bool(setting);
        }
    }

    Json& images = data["images"];
    long long i = 0;
    for (auto& entry : images) {
        sanitize_entry(entry, i++, voices, fit_default, pad_default);
    }
    repair_ids(images);
    return data;
}

} // namespace tav::project
