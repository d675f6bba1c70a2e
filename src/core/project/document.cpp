/*
 * Turns a project between its file, its JSON form and the typed values that renders and review
 * rows need. A document is built once by make_project from the chosen input and the current
 * settings; after that it is read through small typed getters, so a missing or mistyped member
 * becomes a fallback instead of an exception. Output names, thumbnails and narration files are
 * derived from the entries. A narration take is recorded with everything it was made from, and
 * current_narration later compares that record with the wanted settings and the file on disk. The
 * one state kept here that changes between calls is the digest memo, guarded by a mutex.
 */
#include "core/project/document.h"

#include "core/config.h"
#include "core/imaging/framing.h"
#include "core/json_io.h"
#include "core/language.h"
#include "core/media/audio.h"

#include <algorithm>
#include <array>
#include <cerrno>
#include <climits>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <fstream>
#include <map>
#include <mutex>
#include <openssl/evp.h>
#include <sndfile.h>
#include <sstream>
#include <stdexcept>
#include <system_error>

namespace tav::project {

namespace fs = std::filesystem;

namespace {

// Our documents nest four levels deep; a hostile file nested thousands of levels deep would
// exhaust the stack while it is parsed, copied or written.
constexpr int kMaxNesting = 256;

// Returns a pointer into `object`, not a copy. Members of an ordered_json object lie in one
// vector, so adding or erasing a member can invalidate the pointer. A non-object gives null, which
// lets the typed getters take any JSON value.
const Json* find_member(const Json& object, std::string_view key) {
    if (!object.is_object()) {
        return nullptr;
    }
    const auto it = object.find(key);
    return it == object.end() ? nullptr : &*it;
}

// Decodes one UTF-8 code point at s[i] (valid input assumed); returns its length.
std::size_t decode_utf8(std::string_view s, std::size_t i, char32_t& cp) {
    const auto c = static_cast<unsigned char>(s[i]);
    // A continuation byte carries six payload bits. Past the end of the text it counts as 0, so a
    // cut sequence is never read beyond the view.
    const auto cont = [&](std::size_t k) {
        return i + k < s.size() ? static_cast<unsigned char>(s[i + k]) & 0x3F : 0;
    };
    if (c < 0x80) {
        cp = c;
        return 1;
    }
    // The lead byte's high bits give the length. For "é", bytes C3 A9, this gives (0x03 << 6) |
    // 0x29 = 0xE9 and a length of 2.
    if ((c & 0xE0) == 0xC0) {
        cp = ((c & 0x1F) << 6) | cont(1);
        return 2;
    }
    if ((c & 0xF0) == 0xE0) {
        cp = ((c & 0x0F) << 12) | (cont(1) << 6) | cont(2);
        return 3;
    }
    cp = ((c & 0x07) << 18) | (cont(1) << 12) | (cont(2) << 6) | cont(3);
    return 4;
}

// Besides the Unicode spaces this takes in the control separators 0x1C to 0x1F. The zero-width
// space U+200B lies just past the 0x2000 to 0x200A range and counts as text.
bool is_unicode_space(char32_t cp) {
    return (cp >= 0x09 && cp <= 0x0D) || (cp >= 0x1C && cp <= 0x20) || cp == 0x85 || cp == 0xA0 ||
           cp == 0x1680 || (cp >= 0x2000 && cp <= 0x200A) || cp == 0x2028 || cp == 0x2029 ||
           cp == 0x202F || cp == 0x205F || cp == 0x3000;
}

// Deepest nesting of arrays and objects in JSON text, counting only brackets outside strings.
int nesting_depth(std::string_view text) {
    int depth = 0, deepest = 0;
    bool in_string = false;
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        if (in_string) {
            if (c == '\\') {
                ++i;
            } else if (c == '"') {
                in_string = false;
            }
        } else if (c == '"') {
            in_string = true;
        } else if (c == '[' || c == '{') {
            deepest = std::max(deepest, ++depth);
        } else if (c == ']' || c == '}') {
            --depth;
        }
    }
    return deepest;
}

// Drops only the last extension: "/p/a.b.jpg" gives "a.b".
std::string file_stem(const std::string& path_text) {
    return fs::path(path_text).stem().string();
}

// "." and ".." name a folder only relative to where we stand; use the folder's real name.
std::string folder_name(const fs::path& folder) {
    // Other names are taken as written, so a folder reached through a link keeps the link's name.
    std::string name = folder.filename().string();
    if (name == "." || name == "..") {
        std::error_code ec;
        const fs::path real = fs::weakly_canonical(fs::absolute(folder, ec), ec);
        name = ec ? std::string() : real.filename().string();
    }
    return name;
}

// Two digits for each byte, high half first: 0x4F becomes "4f". Digests are compared as text, so
// the lower case matters.
std::string hex_of(const unsigned char* bytes, std::size_t n) {
    static const char* hex = "0123456789abcdef";
    std::string out;
    out.reserve(n * 2);
    for (std::size_t i = 0; i < n; ++i) {
        out += hex[bytes[i] >> 4];
        out += hex[bytes[i] & 0x0F];
    }
    return out;
}

// What a file looked like when it was hashed. The digest is reused only while both size and time
// still match.
struct DigestMemo {
    std::uintmax_t size = 0;
    fs::file_time_type mtime;
    std::string digest;
};

// Review rows check their take on every refresh; a file unchanged in size and time is not
// hashed again.
std::string memo_sha256(const fs::path& path) {
    static std::mutex lock;
    static std::map<std::string, DigestMemo> memo;
    std::error_code ec;
    // Size and time are read before hashing. If the file changes while it is being hashed, the
    // stored stamp is the older one, and the next call sees a difference and hashes again.
    const auto size = fs::file_size(path, ec);
    if (ec) {
        // Without a size or time there is nothing to check a memo entry against, so the file is
        // hashed directly; file_sha256 throws if it cannot be read.
        return file_sha256(path);
    }
    const auto mtime = fs::last_write_time(path, ec);
    if (ec) {
        return file_sha256(path);
    }
    const std::string key = path.string();
    {
        std::lock_guard guard(lock);
        const auto it = memo.find(key);
        if (it != memo.end() && it->second.size == size && it->second.mtime == mtime) {
            return it->second.digest;
        }
    }
    // Hashed outside the lock, so one long file does not hold up other threads. Two threads may
    // hash the same file at once; each then stores its own result under the same key.
    std::string digest = file_sha256(path);
    std::lock_guard guard(lock);
    // Bounds the memory of a long session. Dropping the whole memo costs only some repeated
    // hashing.
    if (memo.size() > 8192) {
        memo.clear();
    }
    memo[key] = DigestMemo{size, mtime, digest};
    return digest;
}

// The length in milliseconds of a 16-bit PCM WAV file, or nothing for any other file.
std::optional<long long> wav16_length_ms(const fs::path& path) {
    // libsndfile fills this in when it opens the file, and expects it zeroed for reading.
    SF_INFO info{};
    SNDFILE* file = sf_open(path.c_str(), SFM_READ, &info);
    if (file == nullptr) {
        return std::nullopt;
    }
    // The header has already given the format, rate and frame count, so no samples are read and
    // the handle can go before the checks. Every return below is then free of clean-up.
    sf_close(file);
    if ((info.format & SF_FORMAT_TYPEMASK) != SF_FORMAT_WAV ||
        (info.format & SF_FORMAT_SUBMASK) != SF_FORMAT_PCM_16 || info.samplerate <= 0 ||
        info.frames < 0) {
        return std::nullopt;
    }
    // The rate is known to be above zero and the frame count not negative by now, which the
    // conversion and the cast to an unsigned size rely on.
    return media::ms_for_frames(static_cast<std::size_t>(info.frames), info.samplerate);
}

} // namespace

std::string entry_string(const Json& object, std::string_view key, std::string_view fallback) {
    const Json* v = find_member(object, key);
    if (v == nullptr || !v->is_string()) {
        return std::string(fallback);
    }
    return v->get<std::string>();
}

// 3 and 3.0 both give 3; 3.5, "3" and true give nothing.
std::optional<long long> entry_int(const Json& object, std::string_view key) {
    const Json* v = find_member(object, key);
    if (v == nullptr) {
        return std::nullopt;
    }
    if (v->is_number_integer()) {
        // The library keeps large positive integers as unsigned. One above LLONG_MAX would come
        // out negative from the conversion below, so it counts as missing.
        if (v->is_number_unsigned() &&
            v->get<unsigned long long>() > static_cast<unsigned long long>(LLONG_MAX)) {
            return std::nullopt;
        }
        return v->get<long long>();
    }
    if (v->is_number_float()) {
        const double d = v->get<double>();
        // The bound lies a little under 2^63 (about 9.22e18), so the cast below cannot overflow.
        if (std::isfinite(d) && std::trunc(d) == d && std::fabs(d) < 9.2e18) {
            return static_cast<long long>(d);
        }
    }
    return std::nullopt;
}

// Unlike entry_int this keeps fractions and turns integers into doubles. NaN and infinity are
// dropped here so that callers can calculate with the result.
std::optional<double> entry_number(const Json& object, std::string_view key) {
    const Json* v = find_member(object, key);
    if (v == nullptr || !v->is_number()) {
        return std::nullopt;
    }
    const double d = v->get<double>();
    if (!std::isfinite(d)) {
        return std::nullopt;
    }
    return d;
}

// A string is judged by length alone, so "0" and "false" are both true.
bool truth_value(const Json& value) {
    switch (value.type()) {
    case Json::value_t::null:
        return false;
    case Json::value_t::boolean:
        return value.get<bool>();
    case Json::value_t::number_integer:
    case Json::value_t::number_unsigned:
    case Json::value_t::number_float:
        return value.get<double>() != 0.0;
    case Json::value_t::string:
        return !value.get_ref<const std::string&>().empty();
    case Json::value_t::array:
    case Json::value_t::object:
        return !value.empty();
    default:
        return true;
    }
}

std::string strip_text(std::string_view raw) {
    // The decoder needs valid UTF-8, so the text is repaired first. `valid` must outlive the view
    // taken of it below; the return statement copies the kept part out.
    const std::string valid = repair_utf8(raw);
    const std::string_view text = valid;
    std::size_t begin = 0;
    while (begin < text.size()) {
        char32_t cp = 0;
        const std::size_t len = decode_utf8(text, begin, cp);
        if (!is_unicode_space(cp)) {
            break;
        }
        begin += len;
    }
    // Walk forward to find the end of the last non-space character.
    std::size_t end = begin;
    // The decoder only steps forward, so the end is found by remembering where the last non-space
    // character stopped. For "  a b " begin is 2 and end moves to 3, then 5, giving "a b". Text of
    // nothing but spaces leaves end equal to begin and gives an empty string.
    for (std::size_t i = begin; i < text.size();) {
        char32_t cp = 0;
        const std::size_t len = decode_utf8(text, i, cp);
        i += len;
        if (!is_unicode_space(cp)) {
            end = i;
        }
    }
    return std::string(text.substr(begin, end - begin));
}

std::string clean_text(std::string_view text) {
    return repair_utf8(text);
}

std::string clean_description(std::string_view text) {
    // The repair comes first, so that the cut counts the characters that will really be stored.
    return utf8_prefix(repair_utf8(text), kMaxDescriptionChars);
}

// An empty list, a path that cannot be examined and any other JSON type are all "single".
std::string input_kind_of(const Json& input_path) {
    if (input_path.is_array()) {
        return input_path.size() > 1 ? "folder" : "single";
    }
    if (input_path.is_string()) {
        std::error_code ec;
        return fs::is_directory(fs::path(input_path.get<std::string>()), ec) ? "folder" : "single";
    }
    return "single";
}

std::string format_created_utc(std::chrono::system_clock::time_point instant) {
    using namespace std::chrono;
    const auto since = instant.time_since_epoch();
    // Rounds down, not towards zero, so the microseconds stay non-negative for instants before
    // 1970: half a second before the epoch becomes second -1 plus 500000 microseconds.
    auto secs = floor<seconds>(since);
    const auto micros = duration_cast<microseconds>(since - secs).count();
    const std::time_t t = static_cast<std::time_t>(secs.count());
    std::tm tm{};
    gmtime_r(&t, &tm);
    char buf[64];
    std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%S", &tm);
    std::string out = buf;
    if (micros != 0) {
        char frac[32];
        // Padded to six digits, because 42 microseconds must read ".000042" and not ".42".
        std::snprintf(frac, sizeof frac, ".%06lld", static_cast<long long>(micros));
        out += frac;
    }
    return out + "+00:00";
}

// The JSON type keeps members in the order they are first assigned, so the order of these
// statements is the order in the file. Settings are copied in by value: a later change of settings
// does not alter a document that already holds the member.
Json make_project(const NewProject& fresh) {
    Json input = fresh.input_path;
    // Paths may hold bytes that are not valid UTF-8. They are cleaned one by one, and the shape of
    // the input, one string or a list, is kept for input_paths and project_base_name.
    if (input.is_string()) {
        input = clean_text(input.get<std::string>());
    } else if (input.is_array()) {
        for (auto& p : input) {
            if (p.is_string()) {
                p = clean_text(p.get<std::string>());
            }
        }
    }
    // Stored next to the aspect ratio it is worked out from; project_member works it out the same
    // way when the member is missing.
    const imaging::Size dims = imaging::target_dims(fresh.aspect_ratio);

    Json d = Json::object();
    d["schema_version"] = SCHEMA_VERSION;
    d["app"] = "tavelorin";
    d["created_utc"] = format_created_utc(fresh.created.value_or(std::chrono::system_clock::now()));
    d["input_kind"] = fresh.input_kind;
    d["input_path"] = std::move(input);
    d["gemini_model"] =
        fresh.gemini_model ? Json(*fresh.gemini_model) : config::get("GEMINI_MODEL");
    d["tts_engine"] = config::get("TTS_ENGINE");
    d["voice"] = config::get("TTS_VOICE");
    d["gemini_voice"] = config::get("GEMINI_TTS_VOICE");
    d["gemini_tts_model"] = config::get("GEMINI_TTS_MODEL");
    d["aspect_ratio"] = fresh.aspect_ratio;
    d["output_resolution"] = Json::array({dims.width, dims.height});
    d["fps"] = config::get("OUTPUT_FPS");
    d["pre_silence_ms"] = config::get("PRE_SILENCE_MS");
    d["post_silence_ms"] = config::get("POST_SILENCE_MS");
    d["inter_image_gap_ms"] = config::get("INTER_IMAGE_GAP_MS");
    d["blank_image_duration_ms"] = config::get("BLANK_IMAGE_DURATION_MS");
    d["blank_randomize"] = config::get("BLANK_RANDOMIZE");
    d["default_fit_mode"] = config::get("DEFAULT_FIT_MODE");
    d["default_pad_style"] = config::get("DEFAULT_PAD_STYLE");
    d["default_pad_color"] = config::get("PAD_COLOR");
    d["export_mode"] = key_of(fresh.export_mode);
    d["open_dissolve"] = config::get("OPEN_DISSOLVE");
    d["open_dissolve_ms"] = config::get("OPEN_DISSOLVE_MS");
    d["close_dissolve"] = config::get("CLOSE_DISSOLVE");
    d["close_dissolve_ms"] = config::get("CLOSE_DISSOLVE_MS");
    d["sequence_transition"] = config::get("SEQUENCE_TRANSITION");
    d["transition_ms"] = config::get("TRANSITION_MS");
    d["music_track"] = config::get("MUSIC_TRACK");
    d["music_volume"] = config::get("MUSIC_VOLUME");
    d["music_fade_in_ms"] = config::get("MUSIC_FADE_IN_MS");
    d["music_fade_out_ms"] = config::get("MUSIC_FADE_OUT_MS");
    d["music_duck"] = config::get("MUSIC_DUCK");
    // Anything but a list is replaced by an empty one, so readers of a new document can loop over
    // it directly.
    d["images"] = fresh.images.is_array() ? fresh.images : Json::array();
    d["skipped"] = fresh.skipped.is_array() ? fresh.skipped : Json::array();
    // After every older member, so that documents written before them keep their order.
    d["description_language"] = fresh.description_language ? Json(*fresh.description_language)
                                                           : config::get("DESCRIPTION_LANGUAGE");
    d["description_detail"] = fresh.description_detail ? Json(*fresh.description_detail)
                                                       : config::get("DESCRIPTION_DETAIL");
    d["speech_rate"] = config::get("SPEECH_RATE");
    d["captions"] = config::get("CAPTIONS");
    d["chapters"] = config::get("CHAPTERS");
    d["loudness_normalize"] = config::get("LOUDNESS_NORMALIZE");
    return d;
}

Json make_entry(int idx, const std::string& source_path, int w, int h,
                const std::string& aspect_ratio, const std::string& description) {
    const std::string fit_mode = config::get_string("DEFAULT_FIT_MODE");
    Json e = Json::object();
    // The id counts from 1 and the order from 0: idx 0 gives id 1 and order_index 0.
    e["id"] = idx + 1;
    e["order_index"] = idx;
    set_entry_source(e, source_path);
    e["thumb_path"] = "";
    e["source_width"] = w;
    e["source_height"] = h;
    e["description"] = clean_description(description);
    e["status"] = "approved";
    e["fit_mode"] = fit_mode;
    // The crop is worked out from the same fit mode that is stored above, so the two agree in a
    // fresh entry.
    e["crop"] = imaging::preset_crop(w, h, aspect_ratio, fit_mode).to_json();
    e["scale"] = 1.0;
    e["pad_style"] = config::get_string("DEFAULT_PAD_STYLE");
    e["pad_color"] = config::get_string("PAD_COLOR");
    // Null means not yet measured: entry_int reads it as missing, so current_narration turns the
    // entry down until record_narration_take stores a length.
    e["tts_ms"] = nullptr;
    e["segment_ms"] = nullptr;
    return e;
}

Json make_skipped(const std::string& source_path, const std::string& reason) {
    Json s = Json::object();
    set_entry_source(s, source_path);
    s["reason"] = clean_text(reason);
    return s;
}

// Pairs the document member with the setting's key, which often differ, as with "voice" and
// TTS_VOICE. project_member finds its defaults here, so a new mirrored setting needs a pair in
// this table as well as a line in make_project.
const std::vector<std::pair<std::string, std::string>>& mirrored_settings() {
    static const std::vector<std::pair<std::string, std::string>> pairs = {
        {"gemini_model", "GEMINI_MODEL"},
        {"tts_engine", "TTS_ENGINE"},
        {"voice", "TTS_VOICE"},
        {"gemini_voice", "GEMINI_TTS_VOICE"},
        {"gemini_tts_model", "GEMINI_TTS_MODEL"},
        {"fps", "OUTPUT_FPS"},
        {"pre_silence_ms", "PRE_SILENCE_MS"},
        {"post_silence_ms", "POST_SILENCE_MS"},
        {"inter_image_gap_ms", "INTER_IMAGE_GAP_MS"},
        {"blank_image_duration_ms", "BLANK_IMAGE_DURATION_MS"},
        {"blank_randomize", "BLANK_RANDOMIZE"},
        {"open_dissolve", "OPEN_DISSOLVE"},
        {"open_dissolve_ms", "OPEN_DISSOLVE_MS"},
        {"close_dissolve", "CLOSE_DISSOLVE"},
        {"close_dissolve_ms", "CLOSE_DISSOLVE_MS"},
        {"sequence_transition", "SEQUENCE_TRANSITION"},
        {"transition_ms", "TRANSITION_MS"},
        {"music_track", "MUSIC_TRACK"},
        {"music_volume", "MUSIC_VOLUME"},
        {"music_fade_in_ms", "MUSIC_FADE_IN_MS"},
        {"music_fade_out_ms", "MUSIC_FADE_OUT_MS"},
        {"music_duck", "MUSIC_DUCK"},
        {"description_language", "DESCRIPTION_LANGUAGE"},
        {"description_detail", "DESCRIPTION_DETAIL"},
        {"speech_rate", "SPEECH_RATE"},
        {"captions", "CAPTIONS"},
        {"chapters", "CHAPTERS"},
        {"loudness_normalize", "LOUDNESS_NORMALIZE"},
    };
    return pairs;
}

// Returns a copy, and looks only at whether the member is present: one stored as null or with the
// wrong type comes back as it is. Callers must still check the type.
Json project_member(const Json& doc, std::string_view key) {
    if (const Json* v = find_member(doc, key)) {
        return *v;
    }
    // Older documents lack these; they were made before anything but these values existed.
    if (key == "description_language") {
        return std::string(language::kDefaultCode);
    }
    if (key == "description_detail") {
        return std::string(language::kDefaultDetail);
    }
    if (key == "speech_rate") {
        return language::kDefaultSpeechRate;
    }
    for (const auto& [member, setting] : mirrored_settings()) {
        if (member == key) {
            return config::get(setting);
        }
    }
    if (key == "aspect_ratio") {
        return config::get("DEFAULT_ASPECT_RATIO");
    }
    if (key == "output_resolution") {
        // Goes through project_member again, so a missing aspect ratio first gets its own default
        // and the size follows from that.
        const Json ratio = project_member(doc, "aspect_ratio");
        const imaging::Size dims =
            imaging::target_dims(ratio.is_string() ? ratio.get<std::string>() : std::string());
        return Json::array({dims.width, dims.height});
    }
    if (key == "export_mode") {
        return "per_image";
    }
    if (key == "images") {
        return Json::array();
    }
    return nullptr;
}

bool project_flag(const Json& doc, std::string_view key) {
    return truth_value(project_member(doc, key));
}

std::string description_language(const Json& doc) {
    // Reads the member directly, not through project_member: a missing, mistyped or unknown code
    // then ends at the same default.
    const std::string code = entry_string(doc, "description_language");
    return language::is_known(code) ? code : std::string(language::kDefaultCode);
}

std::string description_detail(const Json& doc) {
    const std::string detail = entry_string(doc, "description_detail");
    return language::is_detail(detail) ? detail : std::string(language::kDefaultDetail);
}

int speech_rate(const Json& doc) {
    const auto rate = entry_int(doc, "speech_rate");
    // A usable number goes through limit_rate, while a missing or non-numeric one becomes the
    // default rate.
    return rate ? language::limit_rate(*rate) : language::kDefaultSpeechRate;
}

std::optional<std::vector<std::string>> input_paths(const Json& doc) {
    const Json* v = find_member(doc, "input_path");
    if (v == nullptr) {
        return std::nullopt;
    }
    if (v->is_string()) {
        return std::vector<std::string>{v->get<std::string>()};
    }
    if (!v->is_array()) {
        return std::nullopt;
    }
    std::vector<std::string> out;
    for (const auto& p : *v) {
        if (!p.is_string()) {
            // One bad element rejects the whole list, so a caller never works on part of the input
            // without knowing. An empty list, by contrast, gives an empty vector and not nothing.
            return std::nullopt;
        }
        out.push_back(p.get<std::string>());
    }
    return out;
}

Json read_project(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        throw std::runtime_error("Couldn't read " + path.string() + ": " + std::strerror(errno) +
                                 ".");
    }
    std::ostringstream buf;
    buf << in.rdbuf();
    if (in.bad()) {
        throw std::runtime_error("Couldn't read " + path.string() + ".");
    }
    // The order matters: repair the bytes, measure the nesting, and only then parse, since the
    // depth limit must hold before the parser builds the tree.
    const std::string text = repair_utf8(buf.str());
    if (nesting_depth(text) > kMaxNesting) {
        throw std::runtime_error(path.filename().string() +
                                 " is not a Tavelorin project: it is nested too deeply.");
    }
    try {
        // The parser rejects an escaped surrogate without its partner, so such escapes are
        // replaced first and one damaged character does not make the project unreadable. An empty
        // file ends in the catch below, as it is not JSON.
        return Json::parse(replace_lone_surrogates(text));
    } catch (const nlohmann::json::exception&) {
        throw std::runtime_error(path.filename().string() +
                                 " is not a Tavelorin project: it is not valid JSON.");
    }
}

void write_project(const fs::path& path, const Json& data) {
    // The path is made absolute, so a bare file name also has a folder part. The text is complete
    // before the write begins, so a failure in dump_json leaves the old file untouched.
    write_file_atomic(fs::absolute(path), dump_json(data));
}

std::string project_base_name(const Json& input_path, std::string_view input_kind) {
    std::string base;
    if (input_path.is_array()) {
        const bool all_strings = std::all_of(input_path.begin(), input_path.end(),
                                             [](const Json& p) { return p.is_string(); });
        // An empty list, or one with a non-string in it, leaves the base empty and ends as
        // "photos".
        if (!input_path.empty() && all_strings) {
            // Only the first path decides: "/trip/a.jpg" gives "trip", whatever folders the others
            // are in. A bare "a.jpg" has no parent and falls through to "photos".
            const fs::path folder = fs::path(input_path[0].get<std::string>()).parent_path();
            base = folder.empty() ? std::string() : folder_name(folder);
        }
    } else if (input_path.is_string()) {
        fs::path p = fs::path(input_path.get<std::string>()).lexically_normal();
        if (input_kind == "folder") {
            // A trailing slash leaves the path without a file name, so "/a/trip/" steps up to
            // "/a/trip" and gives "trip". The root has no relative part and must not be stepped up
            // from; it ends as "photos".
            if (!p.has_filename() && p.has_relative_path()) {
                p = p.parent_path();
            }
            base = p.has_relative_path() ? folder_name(p) : std::string();
        } else {
            base = p.stem().string();
        }
    }
    return base.empty() ? "photos" : base;
}

std::string project_file_name(std::string_view base) {
    return std::string(base) + "_tavelorin.json";
}

std::string per_image_output_basename(const Json& entry) {
    std::string stem = file_stem(entry_string(entry, "source_path"));
    if (stem.empty()) {
        stem = "image";
    }
    // Tested after stripping, so a description of white space alone counts as none and the video
    // is named "_slideshow".
    const bool described = !strip_text(entry_string(entry, "description")).empty();
    return stem + (described ? "_described" : "_slideshow") + ".mp4";
}

std::vector<std::string> assign_output_basenames(const std::vector<const Json*>& entries) {
    std::map<std::string, int> seen;
    std::vector<std::string> names;
    names.reserve(entries.size());
    for (const Json* entry : entries) {
        // A null pointer is treated as an empty entry, named "image_slideshow.mp4", so the result
        // keeps one name for each input.
        std::string name = per_image_output_basename(entry ? *entry : Json::object());
        const int n = ++seen[name];
        if (n > 1) {
            // Cuts the four characters of ".mp4" and puts the number before it: a second
            // "x_described.mp4" becomes "x_described_2.mp4". Unnumbered names end in "_described"
            // or "_slideshow", so a numbered name cannot equal one of them.
            name = name.substr(0, name.size() - 4) + "_" + std::to_string(n) + ".mp4";
        }
        names.push_back(std::move(name));
    }
    return names;
}

// The keys are addresses inside `images`, so the map holds only while that list is neither changed
// nor moved. Names depend on the whole set: with /a/x.jpg and /b/x.jpg both described, the second
// is "x_described_2.mp4" only as long as the first is approved and exists.
std::map<const Json*, std::string> project_output_names(const Json& images) {
    std::vector<const Json*> made;
    if (images.is_array()) {
        for (const Json& entry : images) {
            std::error_code ec;
            const fs::path source = entry.is_object() ? entry_source_file(entry) : fs::path();
            if (entry_string(entry, "status") == "approved" && !source.empty() &&
                fs::exists(source, ec)) {
                made.push_back(&entry);
            }
        }
    }
    // Entries that reach this point are objects, since their status was read as "approved". A
    // missing or non-numeric order counts as 0, and a fraction is cut off.
    const auto order = [](const Json* e) {
        const auto it = e->find("order_index");
        return it != e->end() && it->is_number() ? static_cast<long long>(it->get<double>()) : 0;
    };
    // A stable sort keeps pictures with equal order in list order, so the numbering comes out the
    // same on every call.
    std::stable_sort(made.begin(), made.end(),
                     [&order](const Json* a, const Json* b) { return order(a) < order(b); });
    const std::vector<std::string> names = assign_output_basenames(made);
    std::map<const Json*, std::string> out;
    for (std::size_t i = 0; i < made.size(); ++i) {
        out.emplace(made[i], names[i]);
    }
    return out;
}

std::string narration_file_name(long long id) {
    char buf[48];
    // Four is a minimum width: 7 gives "tts_img0007.wav" and 12345 gives "tts_img12345.wav". The
    // buffer has room for the longest long long.
    std::snprintf(buf, sizeof buf, "tts_img%04lld.wav", id);
    return buf;
}

std::string thumbnail_file_name(int index) {
    char buf[32];
    std::snprintf(buf, sizeof buf, "%04d.png", index);
    return buf;
}

std::string added_thumbnail_file_name(std::string_view source_path) {
    unsigned char md[EVP_MAX_MD_SIZE];
    unsigned int md_len = 0;
    // The digest is taken over the cleaned path, so the same path always leads to the same
    // thumbnail name.
    const std::string text = clean_text(source_path);
    if (EVP_Digest(text.data(), text.size(), md, &md_len, EVP_md5(), nullptr) != 1) {
        throw std::runtime_error("Couldn't compute an MD5 digest.");
    }
    // MD5 gives 32 hexadecimal digits; the first 8 stand for its first four bytes. It serves only
    // to make a short name.
    return "add_" + hex_of(md, md_len).substr(0, 8) + ".png";
}

// A setting steps in only when the member is missing or not a string; an empty string in the
// document is kept. For the system engine `model` stays empty.
SpeechSettings project_speech(const Json& doc) {
    SpeechSettings s;
    s.engine = speech_engine(entry_string(doc, "tts_engine", config::get_string("TTS_ENGINE")));
    if (s.engine == SpeechEngine::Gemini) {
        s.voice = entry_string(doc, "gemini_voice", config::get_string("GEMINI_TTS_VOICE"));
        s.model = entry_string(doc, "gemini_tts_model", config::get_string("GEMINI_TTS_MODEL"));
    } else if (s.engine == SpeechEngine::Server) {
        // A speech server belongs to the machine, not the project: its voice and model are the
        // settings', and a take records what it was made with.
        s.voice = config::get_string("SPEECH_SERVER_VOICE");
        s.model = config::get_string("SPEECH_SERVER_MODEL");
    } else {
        s.voice = entry_string(doc, "voice", config::get_string("TTS_VOICE"));
    }
    s.rate = speech_rate(doc);
    return s;
}

std::string entry_voice(const Json& entry, SpeechEngine engine, std::string_view project_voice) {
    if (engine == SpeechEngine::Server) {
        return std::string(project_voice);
    }
    // Each engine has its own member, so switching engines does not lose the voice picked for the
    // other. An empty string means no choice of its own.
    const std::string own =
        entry_string(entry, engine == SpeechEngine::Gemini ? "gemini_voice" : "macos_voice");
    return own.empty() ? std::string(project_voice) : own;
}

SpeechSettings entry_speech(const Json& doc, const Json& entry) {
    SpeechSettings s = project_speech(doc);
    s.voice = entry_voice(entry, s.engine, s.voice);
    return s;
}

// adopt_narration_take copies exactly these members. One that record_narration_take writes but
// this list lacks would stay behind when a take is adopted.
const std::vector<std::string>& narration_take_keys() {
    static const std::vector<std::string> keys = {"audio_path",  "audio_text",  "audio_engine",
                                                  "audio_voice", "audio_model", "audio_sha256",
                                                  "audio_rate",  "tts_ms",      "audio_fallback"};
    return keys;
}

bool adopt_narration_take(Json& entry, const Json& take) {
    // Kept for the comparison at the end, which lets the caller learn whether anything really
    // changed.
    const Json before = entry;
    for (const std::string& key : narration_take_keys()) {
        // The test is needed because reading a missing key from a const JSON object is not
        // allowed. Members the take lacks keep the entry's old value.
        if (take.contains(key)) {
            entry[key] = take[key];
        }
    }
    if (!take.contains("audio_fallback")) {
        entry.erase("audio_fallback"); // a take that stands in for nothing
    }
    return entry != before;
}

void record_narration_take(Json& entry, const fs::path& wav_path, std::string_view text,
                           const SpeechSettings& used, long long tts_ms) {
    // Hashed before the entry is touched: if the file cannot be read this throws, and the entry
    // still describes its previous take in full.
    const std::string digest = file_sha256(wav_path);
    entry["audio_path"] = clean_text(wav_path.string());
    // current_narration prepares the wanted text with the same two calls. If one side changed
    // alone, stored takes could stop matching their text.
    entry["audio_text"] = clean_description(strip_text(text));
    entry["audio_engine"] = key_of(used.engine);
    entry["audio_voice"] = used.voice;
    entry["audio_model"] = speaks_with_model(used.engine) ? Json(used.model) : Json(nullptr);
    entry["audio_sha256"] = digest;
    entry["audio_rate"] = used.rate;
    entry["tts_ms"] = tts_ms;
    // A take recorded here was made by the engine named above, so a fallback reason left from an
    // earlier take no longer applies.
    entry.erase("audio_fallback");
}

// Checks run from cheap to costly: first the entry's members, then the file's type and length, and
// the digest last. Any doubt gives nothing, which means the take is not reused.
std::optional<fs::path> current_narration(const Json& entry, std::string_view text,
                                          const SpeechSettings& wanted, const fs::path& project_dir,
                                          bool require_nonzero_ms) {
    const std::string stored = entry_string(entry, "audio_path");
    if (stored.empty()) {
        return std::nullopt;
    }
    // The "\x01" fallback stands for a missing member. With an empty fallback, an entry without
    // audio_text would match a picture whose wanted text is empty.
    if (entry_string(entry, "audio_text", "\x01") != clean_description(strip_text(text)) ||
        entry_string(entry, "audio_engine", "\x01") != key_of(wanted.engine) ||
        entry_string(entry, "audio_voice", "\x01") != wanted.voice) {
        return std::nullopt;
    }
    if (speaks_with_model(wanted.engine) &&
        entry_string(entry, "audio_model", "\x01") != wanted.model) {
        return std::nullopt;
    }
    // Takes from before the speaking rate existed were spoken at the normal pace.
    const Json* rate = find_member(entry, "audio_rate");
    const auto take_rate = rate == nullptr ? std::optional<long long>(language::kDefaultSpeechRate)
                                           : entry_int(entry, "audio_rate");
    // An audio_rate that is present but unusable gives an empty optional, which equals no number,
    // so the take is refused and not assumed to be at normal pace.
    if (take_rate != static_cast<long long>(wanted.rate)) {
        return std::nullopt;
    }
    const auto tts_ms = entry_int(entry, "tts_ms");
    if (!tts_ms || *tts_ms < 0 || (require_nonzero_ms && *tts_ms == 0)) {
        return std::nullopt;
    }
    const std::string digest = entry_string(entry, "audio_sha256");
    // A SHA-256 digest is 64 hexadecimal digits. Any other length cannot match, so the file need
    // not be opened.
    if (digest.size() != 64) {
        return std::nullopt;
    }
    // Only the last component is used, so a project folder that was moved still finds its takes:
    // "/old/tts_clips/tts_img0003.wav" is looked up as tts_img0003.wav in the present folder.
    const fs::path name = fs::path(stored).filename();
    if (name.empty() || name == "." || name == "..") {
        return std::nullopt;
    }
    const fs::path file = project_dir / "tts_clips" / name;
    // A link could lead anywhere on disk; only a file really inside the folder counts.
    std::error_code ec;
    // symlink_status describes the link itself and not its target, so a link is not a regular file
    // here. A missing file fails the same test.
    if (!fs::is_regular_file(fs::symlink_status(file, ec))) {
        return std::nullopt;
    }
    const auto length = wav16_length_ms(file);
    // One millisecond of difference is allowed for rounding: with tts_ms 2500 a file of 2501 ms
    // passes and one of 2502 ms does not.
    if (!length || std::llabs(*length - *tts_ms) > 1) {
        return std::nullopt;
    }
    try {
        if (memo_sha256(file) != digest) {
            return std::nullopt;
        }
    } catch (const std::exception&) {
        // The file may vanish or become unreadable after the checks above. That counts as a take
        // that is not current, not as an error for the caller.
        return std::nullopt;
    }
    return file;
}

bool narration_is_current(const Json& entry, std::string_view text, const SpeechSettings& wanted,
                          const fs::path& project_dir, bool require_nonzero_ms) {
    return current_narration(entry, text, wanted, project_dir, require_nonzero_ms).has_value();
}

std::string file_sha256(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        throw std::runtime_error("Couldn't read " + path.string() + ".");
    }
    EVP_MD_CTX* ctx = EVP_MD_CTX_new();
    if (ctx == nullptr || EVP_DigestInit_ex(ctx, EVP_sha256(), nullptr) != 1) {
        // Freeing a null context does nothing, so this one branch serves both failures.
        EVP_MD_CTX_free(ctx);
        throw std::runtime_error("Couldn't compute a SHA-256 digest.");
    }
    std::array<char, 1 << 16> buf;
    while (in) {
        in.read(buf.data(), buf.size());
        // The last block is usually short: the read then sets the end and fail flags, but gcount
        // still tells how many bytes arrived, and they must be hashed too.
        const auto n = in.gcount();
        if (n > 0) {
            EVP_DigestUpdate(ctx, buf.data(), static_cast<std::size_t>(n));
        }
    }
    // Reaching the end always leaves the fail flag set, so only bad() tells a real read error from
    // a normal finish. The result is kept until the context is freed, so the throw below does not
    // leak it.
    const bool failed = in.bad();
    unsigned char md[EVP_MAX_MD_SIZE];
    unsigned int md_len = 0;
    EVP_DigestFinal_ex(ctx, md, &md_len);
    EVP_MD_CTX_free(ctx);
    if (failed) {
        throw std::runtime_error("Couldn't read " + path.string() + ".");
    }
    return hex_of(md, md_len);
}

} // namespace tav::project
