// The picture file a project entry names, kept byte for byte: a file name need not be UTF-8,
// while a document holds only UTF-8 text.
#pragma once

#include <filesystem>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>

namespace tav {

// The file a picture entry or a skipped item names, byte for byte. "source_path" is UTF-8 for
// reading and showing (a name that is not UTF-8 shows U+FFFD there), so the exact bytes of such a
// name are kept beside it in "source_path_bytes", each byte that is not printable ASCII, and
// "%", written as %XX. That member counts only while it still matches "source_path": a reader
// that changes the path without knowing it sends the picture to the new path.
std::filesystem::path entry_source_file(const nlohmann::ordered_json& entry);

// Sets "source_path" (and "source_path_bytes" when the name is not UTF-8) for `path`.
void set_entry_source(nlohmann::ordered_json& entry, const std::filesystem::path& path);

// The bytes "source_path_bytes" holds when it is well formed and matches "source_path".
std::optional<std::string> entry_source_bytes(const nlohmann::ordered_json& entry);

} // namespace tav
