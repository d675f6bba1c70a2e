// The project document: its format and member order, the atomic write, reading with defaults,
// the file names derived from it, and the rule that decides whether a stored narration is reused.
#pragma once

#include "core/source_file.h"

#include "core/project/choices.h"

#include <chrono>
#include <filesystem>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace tav::project {

using Json = nlohmann::ordered_json;

inline constexpr int SCHEMA_VERSION = 1;

// Descriptions longer than this many characters are cut.
inline constexpr std::size_t kMaxDescriptionChars = 20000;

// ---- Typed reads: a member of the wrong JSON type counts as missing. ----

// The member when it is a string, else `fallback`.
std::string entry_string(const Json& object, std::string_view key, std::string_view fallback = "");
// The member when it is an integer (a whole-valued float counts), else nothing.
std::optional<long long> entry_int(const Json& object, std::string_view key);
// The member when it is a number (booleans excluded) and finite, else nothing.
std::optional<double> entry_number(const Json& object, std::string_view key);

// Truth value: false, 0, null, "", [] and {} are false; all else true.
bool truth_value(const Json& value);

// Text with the white space around it removed (every Unicode white-space character).
std::string strip_text(std::string_view text);

// Outside text made fit for a document: invalid UTF-8 repaired.
std::string clean_text(std::string_view text);
// A description made fit for a document: invalid UTF-8 repaired, then cut to its first
// kMaxDescriptionChars characters (never inside a character).
std::string clean_description(std::string_view text);

// ---- Building a document. ----

// "folder" or "single": a list is "folder" when it holds more than one path; a path is
// "folder" when it names a directory.
std::string input_kind_of(const Json& input_path);

// The creation instant in the document's form: 2026-03-01T09:15:02.123456+00:00, the
// microseconds left out when they are zero.
std::string format_created_utc(std::chrono::system_clock::time_point instant);

struct NewProject {
    Json input_path;        // the input exactly as chosen: a path string or a list of them
    std::string input_kind; // "folder" or "single"
    std::string aspect_ratio;
    ExportMode export_mode = ExportMode::PerImage;
    std::optional<std::string> gemini_model; // the description model; absent: GEMINI_MODEL now
    // The language and detail the descriptions were asked in; absent: the settings now.
    std::optional<std::string> description_language;
    std::optional<std::string> description_detail;
    Json images = Json::array();
    Json skipped = Json::array();
    std::optional<std::chrono::system_clock::time_point> created; // absent: now
};

// The whole document with its members in the order the analysis driver writes them; the
// mirrored settings are seeded from the current settings.
Json make_project(const NewProject& fresh);

// A new picture entry: id idx+1, order_index idx, the preset crop of DEFAULT_FIT_MODE at
// `aspect_ratio`, and the other members of a fresh entry (15 in all).
Json make_entry(int idx, const std::string& source_path, int w, int h,
                const std::string& aspect_ratio, const std::string& description = "");

// One element of the document's "skipped" list.
Json make_skipped(const std::string& source_path, const std::string& reason);

// ---- Reading and writing. ----

// The document members that mirror a setting, with that setting's key (25 pairs).
const std::vector<std::pair<std::string, std::string>>& mirrored_settings();

// A member with the reading defaults: a missing mirrored setting gives the setting's current
// value, aspect_ratio DEFAULT_ASPECT_RATIO, output_resolution the size of the aspect ratio,
// export_mode "per_image", images an empty list; any other missing member gives null. A project
// written before description_language, description_detail and speech_rate existed was made in
// English at standard detail and normal pace: those give "en", "standard" and 100, whatever the
// settings say.
Json project_member(const Json& doc, std::string_view key);
// A boolean member (blank_randomize, open_dissolve, close_dissolve, music_duck, captions,
// chapters, loudness_normalize) by truth value.
bool project_flag(const Json& doc, std::string_view key);

// The project's language code, detail and speaking rate, each a valid choice (the defaults above
// stand in for a missing or unusable member).
std::string description_language(const Json& doc);
std::string description_detail(const Json& doc);
int speech_rate(const Json& doc);

// The input paths: a string gives one path, a list of strings gives them all; any other type
// (or a list holding something other than strings) counts as missing and gives none.
std::optional<std::vector<std::string>> input_paths(const Json& doc);

// Reads and parses a document file. Invalid UTF-8 is repaired first. Throws
// std::runtime_error with a readable sentence when the file cannot be read or is not JSON.
Json read_project(const std::filesystem::path& path);

// Writes a document atomically with owner-only permissions: either the old or the new document
// stays, and no temporary file is left behind. Throws the underlying error.
void write_project(const std::filesystem::path& path, const Json& data);

// ---- Names. ----

// The project's base name from its input: a list gives the name of the folder of its first
// path, a folder its last component, a picture its file name without the last extension;
// "photos" when that is empty or the input is neither a string nor a list of strings.
std::string project_base_name(const Json& input_path, std::string_view input_kind);
// "{base}_tavelorin.json"
std::string project_file_name(std::string_view base);

// "{stem}_described.mp4" or "{stem}_slideshow.mp4" for a picture's own video.
std::string per_image_output_basename(const Json& entry);

// Collision-free video names for the entries, in the given order: the n-th repeat of a name
// (n from 2) gets "_n" before ".mp4". The result is parallel to `entries`.
std::vector<std::string> assign_output_basenames(const std::vector<const Json*>& entries);

// The video name of every picture a render can make — approved entries whose picture exists, in
// order_index order — numbered over that whole set, so that one picture's own video gets the name
// it has in a render of all and never takes another picture's. Keyed by the entry's address in
// `images`.
std::map<const Json*, std::string> project_output_names(const Json& images);

// "tts_img{id}.wav", the id with at least four digits.
std::string narration_file_name(long long id);

// Thumbnail of the picture at 0-based scan position `index`: "0007.png".
std::string thumbnail_file_name(int index);
// Thumbnail of a picture added later: "add_" and the first 8 hexadecimal digits of the MD5 of
// its path in UTF-8, then ".png".
std::string added_thumbnail_file_name(std::string_view source_path);

// ---- Narration takes. ----

// The speech settings a narration is made with. `model` is empty for the system engine; `rate` is
// the speaking rate in percent.
struct SpeechSettings {
    SpeechEngine engine = SpeechEngine::System;
    std::string voice;
    std::string model;
    int rate = 100;
    friend bool operator==(const SpeechSettings&, const SpeechSettings&) = default;
};

// The project's engine, voice and model, each falling back to its setting when missing, and its
// speaking rate (speech_rate).
SpeechSettings project_speech(const Json& doc);
// The voice in force for a picture under `engine`: its own gemini_voice or macos_voice when
// set and not empty, else `project_voice` (always, for a speech server's voice).
std::string entry_voice(const Json& entry, SpeechEngine engine, std::string_view project_voice);
// The project's settings with the picture's own voice.
SpeechSettings entry_speech(const Json& doc, const Json& entry);

// The entry members that make up a stored narration take, in the order they are written. The
// last, audio_fallback, is there only for a take the system voice made because the chosen
// engine failed: why it failed ("Gemini speech failed: …").
const std::vector<std::string>& narration_take_keys();

// Makes `take` the entry's narration: every take member it holds is copied, and a take without
// audio_fallback leaves none of an older take's behind. True when the entry changed.
bool adopt_narration_take(Json& entry, const Json& take);

// Records a finished take in the entry: audio_path, audio_text, audio_engine, audio_voice,
// audio_model (null for the system engine), audio_sha256 (digest of the file), audio_rate and
// tts_ms.
// Throws when the file cannot be read.
void record_narration_take(Json& entry, const std::filesystem::path& wav_path,
                           std::string_view text, const SpeechSettings& used, long long tts_ms);

// The narration cache rule, shared by the renderer and the review rows. The stored take is
// current when its file — looked up by base name in the project's "tts_clips" folder, never
// where audio_path points — is a 16-bit PCM WAV whose length matches tts_ms and whose content
// matches audio_sha256, audio_text equals `text` with the white space around it removed,
// audio_engine, audio_voice and (for "gemini" and "server") audio_model equal `wanted`, and
// audio_rate equals wanted.rate (a take recorded without a rate was spoken at 100). Review rows
// pass `require_nonzero_ms` to also ask for a tts_ms above zero. Returns the file to reuse.
std::optional<std::filesystem::path> current_narration(const Json& entry, std::string_view text,
                                                       const SpeechSettings& wanted,
                                                       const std::filesystem::path& project_dir,
                                                       bool require_nonzero_ms = false);
bool narration_is_current(const Json& entry, std::string_view text, const SpeechSettings& wanted,
                          const std::filesystem::path& project_dir,
                          bool require_nonzero_ms = false);

// Lower-case hexadecimal SHA-256 of a file's content. Throws when it cannot be read.
std::string file_sha256(const std::filesystem::path& path);

} // namespace tav::project
