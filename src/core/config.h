// The process-wide settings: every tunable with its built-in default, and the preferences file
// that carries the persisted subset across restarts.
#pragma once

#include <filesystem>
#include <functional>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <vector>

namespace tav::config {

using Json = nlohmann::ordered_json;

// Reads see a whole old or new value, never a torn one, from any thread.
// Unknown keys throw std::out_of_range: a typo is a programming error.
Json get(std::string_view key);
void set(std::string_view key, Json value);

// Typed reads. A value of the wrong JSON type (possible only through `set`) yields the default.
long long get_int(std::string_view key);
double get_float(std::string_view key);
bool get_bool(std::string_view key);
std::string get_string(std::string_view key);
std::vector<std::string> get_strings(std::string_view key);

// The built-in default of a key.
const Json& default_value(std::string_view key);

// Every key back to its default (tests, and nothing else).
void reset_to_defaults();

// The persisted keys in the order of the preferences file.
const std::vector<std::string>& persist_attrs();

// A model name that may go into a request path: 1-80 of A-Z a-z 0-9 . _ -
bool is_valid_model_name(std::string_view name);
// A model or voice name of a model server, which travels only inside a JSON body: 1-200
// characters, no control characters, not only spaces ("llava:13b", "org/model", "af_bella").
bool is_valid_server_name(std::string_view name);

// The user's home folder ($HOME, else the password database).
std::filesystem::path home_dir();
// $XDG_CONFIG_HOME/tavelorin/preferences.json (default ~/.config/tavelorin/preferences.json).
std::filesystem::path prefs_path();
// ~/.tavelorin_prefs.json, read only when the current file is missing.
std::filesystem::path legacy_prefs_path();
// $XDG_CONFIG_HOME/tavelorin (folder of the preferences and known-projects files).
std::filesystem::path app_support_dir();
// $XDG_DATA_HOME/tavelorin (default ~/.local/share/tavelorin): the user's music library lives here.
std::filesystem::path app_data_dir();
// $XDG_STATE_HOME/tavelorin (default ~/.local/state/tavelorin): what a later run must know about
// this one, such as the folders where it is making files.
std::filesystem::path app_state_dir();
// A folder of the user's desktop as xdg-user-dirs names it ("DOWNLOAD", "DOCUMENTS"…) in
// $XDG_CONFIG_HOME/user-dirs.dirs, else ~/`fallback`.
std::filesystem::path user_dir(std::string_view name, std::string_view fallback);

// Reads the preferences file into the settings. Never fails; an unreadable or malformed file
// prints one line on standard output and leaves the defaults.
void load_prefs();
// Writes the persisted keys to the preferences file (temporary file + rename), then removes the
// legacy file. Never fails; a failed save is silent.
void save_prefs();

// The preferences file's text for the current settings (two-space indent, ASCII only).
std::string prefs_text();

} // namespace tav::config
