#include "core/config.h"

#include "core/json_io.h"
#include "core/language.h"

#include <cstdlib>
#include <fstream>
#include <iostream>
#include <map>
#include <mutex>
#include <pwd.h>
#include <shared_mutex>
#include <sstream>
#include <unistd.h>

namespace tav::config {

namespace fs = std::filesystem;

namespace {

Json make_defaults() {
    Json d = Json::object();
    // Application and updates.
    d["APP_VERSION"] = TAV_APP_VERSION;
    // The update host, the release keys and whether checks run are chosen when building: a build
    // without a real host and key checks nothing.
    d["UPDATE_CHECK_URL"] = TAV_UPDATE_CHECK_URL;
    d["UPDATE_CHECK_ENABLED"] = TAV_UPDATE_CHECK_ENABLED != 0;
    // On this desktop the team identifier is the id of the key release archives are signed with.
    d["UPDATE_TEAM_ID"] = TAV_UPDATE_KEY_ID;
    d["UPDATE_MAX_DOWNLOAD_MB"] = 2048;
    d["UPDATE_PUBLIC_KEY"] = TAV_UPDATE_PUBLIC_KEY;
    // Keys still trusted while a new one takes over (one release cycle). Not persisted.
    d["UPDATE_PREVIOUS_PUBLIC_KEYS"] = Json::array();
    {
        std::stringstream keys(TAV_UPDATE_PREVIOUS_PUBLIC_KEYS);
        for (std::string key; std::getline(keys, key, ',');) {
            if (!key.empty()) {
                d["UPDATE_PREVIOUS_PUBLIC_KEYS"].push_back(key);
            }
        }
    }
    // A CA bundle that replaces the system's for update connections (a mirror with its own
    // authority, or a test); empty uses the system's. Not persisted.
    d["UPDATE_CA_FILE"] = "";
    // Limits.
    d["MAX_PROJECT_IMAGES"] = 2000;
    d["MAX_IMAGE_FILE_MB"] = 300;
    d["MAX_IMAGE_MEGAPIXELS"] = 120;
    d["FFMPEG_MAX_ALLOC_BYTES"] = 268435456;
    // Interface.
    d["ACCESSIBILITY_SOUNDS"] = true;
    d["APPEARANCE_MODE"] = "system";
    // Vision.
    d["GEMINI_API_BASE"] = "https://generativelanguage.googleapis.com";
    d["GEMINI_MODEL"] = "gemini-3-flash-preview";
    d["GEMINI_API_DELAY_SECONDS"] = 0.5;
    d["GEMINI_MAX_RETRIES"] = 3;
    d["GEMINI_HTTP_TIMEOUT_S"] = 60;
    d["GEMINI_CONCURRENCY"] = 4;
    d["GEMINI_MAX_IMAGE_WIDTH"] = 1024;
    // Decoders of a plain import at once; 0 chooses from the processors and memory. Not persisted.
    d["IMPORT_CONCURRENCY"] = 0;
    // Descriptions from a model server of the user's choice ("openai": its OpenAI-compatible
    // chat completions API) instead of Gemini. The address is the API's base, e.g.
    // http://127.0.0.1:11434/v1.
    d["DESCRIPTION_PROVIDER"] = "gemini";
    d["DESCRIPTION_SERVER_URL"] = "";
    d["DESCRIPTION_SERVER_MODEL"] = "";
    // A local model on a modest machine can take minutes per picture, and queued requests wait
    // their turn, so model servers get longer than the cloud service and one picture at a time.
    d["SERVER_HTTP_TIMEOUT_S"] = 300;
    d["DESCRIPTION_SERVER_CONCURRENCY"] = 1;
    d["DESCRIPTION_SERVER_MAX_TOKENS"] = 1024;
    // Speech.
    d["TTS_ENGINE"] = "gemini";
    // Engine "server": a speech server's OpenAI-compatible audio/speech API.
    d["SPEECH_SERVER_URL"] = "";
    d["SPEECH_SERVER_MODEL"] = "tts-1";
    d["SPEECH_SERVER_VOICE"] = "";
    d["TTS_SAMPLE_RATE"] = 48000;
    d["TTS_VOICE"] = "English (America)";
    d["GEMINI_TTS_MODEL"] = "gemini-3.1-flash-tts-preview";
    d["GEMINI_TTS_VOICE"] = "Kore";
    d["GEMINI_TTS_VOICES"] = {"Zephyr",      "Puck",         "Charon",     "Kore",
                              "Fenrir",      "Leda",         "Orus",       "Aoede",
                              "Callirrhoe",  "Autonoe",      "Enceladus",  "Iapetus",
                              "Umbriel",     "Algieba",      "Despina",    "Erinome",
                              "Algenib",     "Rasalgethi",   "Laomedeia",  "Achernar",
                              "Alnilam",     "Schedar",      "Gacrux",     "Pulcherrima",
                              "Achird",      "Zubenelgenubi", "Vindemiatrix", "Sadachbia",
                              "Sadaltager",  "Sulafat"};
    d["NARRATION_WPM"] = 150;
    d["LONG_NARRATION_WARN_S"] = 60;
    // The listener's language, detail and pace (codes and limits in core/language.h).
    d["DESCRIPTION_LANGUAGE"] = std::string(language::kDefaultCode);
    d["DESCRIPTION_DETAIL"] = std::string(language::kDefaultDetail);
    d["SPEECH_RATE"] = language::kDefaultSpeechRate;
    // Timing.
    d["PRE_SILENCE_MS"] = 700;
    d["POST_SILENCE_MS"] = 1000;
    d["INTER_IMAGE_GAP_MS"] = 1200;
    d["BLANK_IMAGE_DURATION_MS"] = 5000;
    d["BLANK_RANDOMIZE"] = false;
    d["BLANK_RANDOM_MIN_MS"] = -2000;
    d["BLANK_RANDOM_MAX_MS"] = 3000;
    // Video.
    d["OUTPUT_FPS"] = "30000/1001";
    Json rates = Json::object();
    rates["23.976 (film / NTSC)"] = "24000/1001";
    rates["24 (film)"] = "24";
    rates["25 (PAL broadcast)"] = "25";
    rates["29.97 (NTSC broadcast)"] = "30000/1001";
    rates["30 (web / social)"] = "30";
    rates["50 (PAL high frame rate)"] = "50";
    rates["59.94 (NTSC high frame rate)"] = "60000/1001";
    rates["60 (web / social high)"] = "60";
    d["FRAME_RATES"] = rates;
    d["DEFAULT_FRAME_RATE_LABEL"] = "29.97 (NTSC broadcast)";
    d["DEFAULT_ASPECT_RATIO"] = "16:9";
    Json ratios = Json::object();
    ratios["16:9"] = {1920, 1080};
    ratios["9:16"] = {1080, 1920};
    ratios["1:1"] = {1080, 1080};
    ratios["4:5"] = {1080, 1350};
    d["ASPECT_RATIOS"] = ratios;
    d["THUMB_LONG_EDGE"] = 200;
    d["H264_PRESET"] = "medium";
    d["AAC_BITRATE"] = "192k";
    d["OUTPUT_DURATION_TOLERANCE_MS"] = 250;
    // Transitions.
    d["OPEN_DISSOLVE"] = false;
    d["OPEN_DISSOLVE_MS"] = 500;
    d["CLOSE_DISSOLVE"] = false;
    d["CLOSE_DISSOLVE_MS"] = 500;
    d["SEQUENCE_TRANSITION"] = "cut";
    d["TRANSITION_MS"] = 500;
    // Music.
    d["MUSIC_TRACK"] = "";
    d["MUSIC_VOLUME"] = 0.22;
    d["MUSIC_FADE_IN_MS"] = 1500;
    d["MUSIC_FADE_OUT_MS"] = 2500;
    d["MUSIC_DUCK"] = true;
    d["MUSIC_DUCK_THRESHOLD"] = 0.03;
    d["MUSIC_DUCK_RATIO"] = 8;
    d["MUSIC_DUCK_ATTACK_MS"] = 250;
    d["MUSIC_DUCK_RELEASE_MS"] = 3000;
    d["MUSIC_LOOP_CROSSFADE_MS"] = 800;
    d["MUSIC_EXTENSIONS"] = {".aac", ".aif", ".aiff", ".flac", ".m4a", ".mp3", ".ogg", ".wav"};
    // Framing.
    d["DEFAULT_FIT_MODE"] = "fit";
    d["DEFAULT_PAD_STYLE"] = "blur";
    d["PAD_COLOR"] = "#000000";
    d["PAD_BLUR_RADIUS"] = 40;
    // Files.
    // ".hif" is the HEIF name of Sony, Canon and Fujifilm cameras.
    d["IMAGE_EXTENSIONS"] = {".bmp", ".gif", ".heic", ".heif", ".hif", ".jpeg",
                             ".jpg", ".png", ".tif",  ".tiff", ".webp"};
    // Accessible outputs: captions from the narration, chapters in combined videos, and sound
    // brought to one loudness.
    d["CAPTIONS"] = true;
    d["CHAPTERS"] = true;
    d["LOUDNESS_NORMALIZE"] = true;
    // A web page beside every render: the videos with their captions and a written transcript.
    d["WRITE_WEB_PAGE"] = true;
    // Books beside the videos, for listening and reading anywhere: an audiobook with a chapter
    // per picture (and an MP3 copy), and an EPUB photo book that reads itself aloud.
    d["WRITE_AUDIOBOOK"] = false;
    d["AUDIOBOOK_MP3"] = false;
    d["WRITE_EPUB"] = false;
    d["BOOK_MUSIC"] = true;
    return d;
}

// Built once, on first call, and not changed afterwards, so references into it stay valid and can
// be read from any thread without the store's lock.
const Json& defaults() {
    static const Json d = make_defaults();
    return d;
}

// The set of keys is settled in the constructor; later writes only replace values. The transparent
// std::less<> lets a string_view be looked up without building a string.
struct Store {
    std::shared_mutex lock;
    std::map<std::string, Json, std::less<>> values;
    Store() {
        for (const auto& [k, v] : defaults().items()) {
            values.emplace(k, v);
        }
    }
};

Store& store() {
    // Constructing the store calls defaults(), so the table is complete before the map copies it.
    // The copies are independent: a set() does not reach the table.
    static Store s;
    return s;
}

// A stored value is taken only when its JSON type matches the setting's default.
bool same_kind(const Json& value, const Json& reference) {
    // A float default also takes whole numbers, but an integer default takes neither 1.5 nor
    // 700.0, since the parser stores both as floats. Booleans are not numbers to this library, so
    // true is refused for either. Only the outer type is compared, not the elements of an array or
    // object.
    if (reference.is_boolean()) return value.is_boolean();
    if (reference.is_number_float()) return value.is_number();
    if (reference.is_number_integer()) return value.is_number_integer();
    if (reference.is_string()) return value.is_string();
    if (reference.is_array()) return value.is_array();
    if (reference.is_object()) return value.is_object();
    return false;
}

// The listener's choices are used as they are read: a value outside their choices keeps the
// default.
bool acceptable_choice(std::string_view key, const Json& value) {
    // Call this only after same_kind() has passed: get_ref() throws when the value is not text.
    if (key == "DESCRIPTION_LANGUAGE") {
        return language::is_known(value.get_ref<const std::string&>());
    }
    if (key == "DESCRIPTION_DETAIL") {
        return language::is_detail(value.get_ref<const std::string&>());
    }
    if (key == "SPEECH_RATE") {
        // A rate is taken only if limiting leaves it unchanged, so one outside the limits is
        // dropped in favour of the default, not moved to the nearest limit.
        const long long rate = value.get<long long>();
        return rate == language::limit_rate(rate);
    }
    if (key == "DESCRIPTION_PROVIDER") {
        return value == "gemini" || value == "openai";
    }
    if (key == "TTS_ENGINE") {
        return value == "gemini" || value == "macos" || value == "server";
    }
    if (key == "DESCRIPTION_SERVER_MODEL" || key == "SPEECH_SERVER_MODEL" ||
        key == "SPEECH_SERVER_VOICE") {
        const auto& text = value.get_ref<const std::string&>();
        // Empty has to be let through before the name check, which refuses it: it is the default
        // of two of these settings and means that no name is set.
        return text.empty() || is_valid_server_name(text);
    }
    // Keys without a rule here pass on their type alone; the two Gemini model names are checked in
    // load_prefs().
    return true;
}

// Unset and empty variables give the same result, so callers test only for empty. The text is
// copied at once because a later change to the environment may invalidate the pointer.
std::string env_or_empty(const char* name) {
    const char* v = std::getenv(name);
    return v ? std::string(v) : std::string();
}

} // namespace

const std::vector<std::string>& persist_attrs() {
    static const std::vector<std::string> keys = {
        "GEMINI_MODEL",        "TTS_ENGINE",        "GEMINI_TTS_VOICE",
        "TTS_VOICE",           "GEMINI_TTS_MODEL",  "PRE_SILENCE_MS",
        "POST_SILENCE_MS",     "INTER_IMAGE_GAP_MS", "GEMINI_API_DELAY_SECONDS",
        "BLANK_IMAGE_DURATION_MS", "BLANK_RANDOMIZE", "OUTPUT_FPS",
        "DEFAULT_FIT_MODE",    "DEFAULT_PAD_STYLE", "PAD_COLOR",
        "OPEN_DISSOLVE",       "OPEN_DISSOLVE_MS",  "CLOSE_DISSOLVE",
        "CLOSE_DISSOLVE_MS",   "SEQUENCE_TRANSITION", "TRANSITION_MS",
        "MUSIC_TRACK",         "MUSIC_VOLUME",      "MUSIC_FADE_IN_MS",
        "MUSIC_FADE_OUT_MS",   "MUSIC_DUCK",        "ACCESSIBILITY_SOUNDS",
        "APPEARANCE_MODE",     "DESCRIPTION_LANGUAGE", "DESCRIPTION_DETAIL",
        "SPEECH_RATE",
        // Model servers.
        "DESCRIPTION_PROVIDER", "DESCRIPTION_SERVER_URL", "DESCRIPTION_SERVER_MODEL",
        "SPEECH_SERVER_URL", "SPEECH_SERVER_MODEL", "SPEECH_SERVER_VOICE",
        // Accessible outputs.
        "CAPTIONS", "CHAPTERS", "LOUDNESS_NORMALIZE", "WRITE_WEB_PAGE",
        // Books.
        "WRITE_AUDIOBOOK", "AUDIOBOOK_MP3", "WRITE_EPUB", "BOOK_MUSIC"};
    return keys;
}

const Json& default_value(std::string_view key) {
    const auto& d = defaults();
    const auto it = d.find(std::string(key));
    if (it == d.end()) {
        throw std::out_of_range("unknown setting " + std::string(key));
    }
    return *it;
}

Json get(std::string_view key) {
    auto& s = store();
    // Readers share the lock. The returned copy is made before the guard is released, so the
    // caller can use it however long it likes while others write.
    std::shared_lock guard(s.lock);
    const auto it = s.values.find(key);
    if (it == s.values.end()) {
        throw std::out_of_range("unknown setting " + std::string(key));
    }
    return it->second;
}

void set(std::string_view key, Json value) {
    auto& s = store();
    // Assigns to an existing entry and does not insert. The value's type is not compared with the
    // default; the typed getters deal with a mismatch when they read.
    std::unique_lock guard(s.lock);
    const auto it = s.values.find(key);
    if (it == s.values.end()) {
        throw std::out_of_range("unknown setting " + std::string(key));
    }
    it->second = std::move(value);
}

void reset_to_defaults() {
    auto& s = store();
    // One exclusive lock covers the whole loop, so no read falls between two resets. Calling set()
    // in here would deadlock, because this mutex cannot be locked twice by the same thread.
    std::unique_lock guard(s.lock);
    for (const auto& [k, v] : defaults().items()) {
        s.values[k] = v;
    }
}

// Floats are cut toward zero (2.9 gives 2, -2.9 gives -2) and booleans become 1 or 0. Other types
// fall back to the default, so the key's own default must be convertible to a number: asking for a
// text setting throws a JSON type error.
long long get_int(std::string_view key) {
    const Json v = get(key);
    if (v.is_number_integer()) return v.get<long long>();
    if (v.is_number_float()) return static_cast<long long>(v.get<double>());
    if (v.is_boolean()) return v.get<bool>() ? 1 : 0;
    return default_value(key).get<long long>();
}

double get_float(std::string_view key) {
    const Json v = get(key);
    if (v.is_number()) return v.get<double>();
    if (v.is_boolean()) return v.get<bool>() ? 1.0 : 0.0;
    return default_value(key).get<double>();
}

// A number is true unless it is zero, and text is true unless it is empty, so even the text
// "false" reads as true. Null, arrays and objects fall back to the default, which must then be a
// boolean.
bool get_bool(std::string_view key) {
    const Json v = get(key);
    if (v.is_boolean()) return v.get<bool>();
    if (v.is_number()) return v.get<double>() != 0.0;
    if (v.is_string()) return !v.get_ref<const std::string&>().empty();
    return default_value(key).get<bool>();
}

std::string get_string(std::string_view key) {
    // Numbers and booleans are not turned into text; they give the default instead.
    const Json v = get(key);
    if (v.is_string()) return v.get<std::string>();
    return default_value(key).get<std::string>();
}

std::vector<std::string> get_strings(std::string_view key) {
    const Json v = get(key);
    std::vector<std::string> out;
    if (v.is_array()) {
        // Elements that are not text are left out, and the others keep their order.
        for (const auto& item : v) {
            if (item.is_string()) out.push_back(item.get<std::string>());
        }
    }
    return out;
}

bool is_valid_model_name(std::string_view name) {
    // Length is counted in bytes. Plain ASCII ranges keep the result independent of the locale and
    // refuse characters such as "/", "?" and "%", which would change the meaning of a request
    // path.
    if (name.empty() || name.size() > 80) return false;
    for (const char c : name) {
        const bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') ||
                        (c >= '0' && c <= '9') || c == '.' || c == '_' || c == '-';
        if (!ok) return false;
    }
    return true;
}

bool is_valid_server_name(std::string_view name) {
    if (name.empty() || name.size() > 200) return false;
    for (const char c : name) {
        // Without the cast, bytes of 0x80 and above are negative where char is signed and would
        // count as control characters, so a UTF-8 name with an accented letter would be refused.
        const auto u = static_cast<unsigned char>(c);
        if (u < 0x20 || u == 0x7F) return false;
    }
    // Only the space needs testing here, as tabs and line breaks were already refused as control
    // characters.
    return name.find_first_not_of(' ') != std::string_view::npos;
}

fs::path home_dir() {
    const std::string home = env_or_empty("HOME");
    if (!home.empty()) return home;
    // getpwuid() returns storage that a later call may overwrite, so the folder is copied into a
    // path at once. If the user has no entry, the root folder is returned, so callers get an
    // absolute path.
    if (const passwd* pw = ::getpwuid(::getuid()); pw && pw->pw_dir) return pw->pw_dir;
    return fs::path("/");
}

namespace {

// An XDG base folder: the variable when it holds an absolute path, else the default under home.
fs::path xdg_base(const char* variable, const fs::path& under_home) {
    const std::string xdg = env_or_empty(variable);
    return !xdg.empty() && fs::path(xdg).is_absolute() ? fs::path(xdg) : home_dir() / under_home;
}

} // namespace

fs::path app_support_dir() {
    return xdg_base("XDG_CONFIG_HOME", ".config") / "tavelorin";
}

fs::path app_data_dir() {
    return xdg_base("XDG_DATA_HOME", fs::path(".local") / "share") / "tavelorin";
}

fs::path app_state_dir() {
    return xdg_base("XDG_STATE_HOME", fs::path(".local") / "state") / "tavelorin";
}

fs::path user_dir(std::string_view name, std::string_view fallback) {
    // The form xdg-user-dirs writes: XDG_<NAME>_DIR="$HOME/..." or an absolute path in quotes.
    const fs::path home = home_dir();
    // The parent of the application's folder is the configuration base, with the same XDG fallback
    // already applied. If the file is missing, the loop does not run and the fallback is returned.
    std::ifstream in(app_support_dir().parent_path() / "user-dirs.dirs");
    const std::string key = "XDG_" + std::string(name) + "_DIR=\"";
    std::string line;
    while (std::getline(in, line)) {
        if (line.rfind(key, 0) != 0 || line.size() < key.size() + 1 || line.back() != '"') {
            continue;
        }
        const std::string value = line.substr(key.size(), line.size() - key.size() - 1);
        // Handled apart so that the result is the plain home path: cutting "$HOME/" at 6 would
        // append an empty part and leave a trailing slash.
        if (value == "$HOME" || value == "$HOME/") {
            return home;
        }
        if (value.rfind("$HOME/", 0) == 0) {
            return home / value.substr(6);
        }
        // Relative values and the bare root are passed over, and the search goes on; the first
        // usable line wins.
        if (!value.empty() && value.front() == '/' && value != "/") {
            return value;
        }
    }
    return home / std::string(fallback);
}

fs::path prefs_path() { return app_support_dir() / "preferences.json"; }

fs::path legacy_prefs_path() { return home_dir() / ".tavelorin_prefs.json"; }

void load_prefs() {
    std::error_code ec;
    const fs::path current = prefs_path();
    // The current file wins as soon as it exists, even if it then proves malformed; the legacy
    // file is not tried after it. The error_code form makes a failed lookup count as missing
    // instead of throwing.
    const fs::path chosen = fs::exists(current, ec) ? current : legacy_prefs_path();
    if (!fs::exists(chosen, ec)) {
        return;
    }
    Json data;
    try {
        std::ifstream in(chosen, std::ios::binary);
        if (!in) {
            throw std::runtime_error("cannot open " + chosen.string());
        }
        std::stringstream buffer;
        buffer << in.rdbuf();
        // A preferences file is a flat object; a deeply nested value would only make copying
        // and writing it recurse until the stack runs out.
        data = Json::parse(replace_lone_surrogates(buffer.str()),
                           [](int depth, Json::parse_event_t, Json&) {
                               // Throwing stops the parse at once and lands in the catch below, so
                               // the file is refused as a whole. Returning false would only drop
                               // this value and carry on.
                               if (depth > 64) {
                                   throw std::runtime_error("it is nested too deeply");
                               }
                               return true;
                           });
    } catch (const std::exception& e) {
        std::cout << "Tavelorin: could not read preferences (" << e.what()
                  << "); using defaults." << std::endl;
        // No setting has been touched yet, because parsing finishes before the first set().
        return;
    }
    if (!data.is_object()) {
        return;
    }
    // Older lower-case names are copied to the present ones only where those are absent, so the
    // newer entry wins. This has to come before the loop below, which looks up present names and
    // applies its checks to the copied values too.
    const std::pair<const char*, const char*> legacy_names[] = {
        {"accessibility_sounds", "ACCESSIBILITY_SOUNDS"}, {"appearance_mode", "APPEARANCE_MODE"}};
    for (const auto& [old_name, new_name] : legacy_names) {
        if (data.contains(old_name) && !data.contains(new_name)) {
            data[new_name] = data[old_name];
        }
    }
    // Each key is judged alone: a bad value costs only itself and leaves its setting as it was.
    // The lock is taken anew for each set(), so a thread reading meanwhile may see some settings
    // loaded and others not yet.
    for (const auto& key : persist_attrs()) {
        const auto it = data.find(key);
        // The type test must come first, since the checks that follow read the value as text or as
        // a number without asking.
        if (it == data.end() || it->is_null() || !same_kind(*it, default_value(key))) {
            continue;
        }
        // Model names end up in request paths; anything but a plain name keeps the default.
        if ((key == "GEMINI_MODEL" || key == "GEMINI_TTS_MODEL") &&
            !is_valid_model_name(it->get_ref<const std::string&>())) {
            continue;
        }
        if (!acceptable_choice(key, *it)) {
            continue;
        }
        set(key, *it);
    }
}

std::string prefs_text() {
    // Values equal to the default are written as well, so once a user has saved, a later change to
    // a built-in default for a persisted key does not reach them.
    Json out = Json::object();
    for (const auto& key : persist_attrs()) {
        out[key] = get(key);
    }
    return dump_json(out);
}

void save_prefs() {
    try {
        // The order protects the old preferences: the legacy file is removed only after the new
        // one has been written. If a step before that throws, the legacy file stays.
        const fs::path target = prefs_path();
        fs::create_directories(target.parent_path());
        write_file_atomic(target, prefs_text());
        // A legacy file that cannot be removed raises no error and does no harm, since
        // load_prefs() prefers the new one.
        std::error_code ec;
        fs::remove(legacy_prefs_path(), ec);
    } catch (const std::exception&) {
        // A failed save must never disturb the user; the settings in memory stay as they are.
    }
}

} // namespace tav::config
