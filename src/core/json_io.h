// Writing the application's JSON files: one format, one atomic way to put them on disk.
#pragma once

#include <filesystem>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

namespace tav {

// Text from outside (file names, service replies, old documents) made valid UTF-8: every byte
// that does not start a well-formed sequence becomes U+FFFD.
std::string repair_utf8(std::string_view text);

// The longest prefix of valid UTF-8 `text` holding at most `max_chars` code points.
std::string utf8_prefix(std::string_view text, std::size_t max_chars);

// Text from outside made safe to put in a message: valid UTF-8, at most `max_chars` characters.
std::string safe_excerpt(std::string_view text, std::size_t max_chars = 200);

// `text` without white space at either end.
std::string trim_space(std::string_view text);

// JSON text with every lone surrogate escape ("\udcff" without its partner) replaced by
// "\ufffd", which the parser would otherwise refuse; proper pairs and all else stay unchanged.
std::string replace_lone_surrogates(std::string_view json_text);

// Two-space indentation, every non-ASCII character as a \u escape (surrogate pairs beyond the
// BMP), so the result is plain ASCII. Invalid UTF-8 inside strings is replaced, never thrown.
std::string dump_json(const nlohmann::ordered_json& value);

// Writes `text` to `target` atomically: an exclusive owner-only temporary file in the same
// folder, flushed to disk, renamed over the target, then the folder flushed. On failure the
// temporary file is removed, the old target is untouched, and std::runtime_error is thrown.
// A successful write also removes the temporary files that killed writes left in that folder
// once they are more than a minute old.
void write_file_atomic(const std::filesystem::path& target, std::string_view text);

} // namespace tav
