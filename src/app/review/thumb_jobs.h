// The picture work of the review grid that runs on its workers, kept apart from the widgets so
// that no interface header meets libvips: the fallback thumbnail and the re-framed thumbnail file.
#pragma once

#include <filesystem>
#include <nlohmann/json.hpp>
#include <string>

namespace tav::review {

using Json = nlohmann::ordered_json;

// The entry's framing rendered at the ratio's thumbnail size from the full source, as PNG bytes.
// Throws when the source cannot be loaded.
std::string render_thumbnail_png(const Json& entry, const std::string& aspect_ratio);

// Rewrites the entry's thumbnail file for the ratio; the new file replaces the old in one step.
// Throws on failure.
void regenerate_thumbnail(const Json& entry, const std::string& aspect_ratio,
                          const std::filesystem::path& thumb_path);

} // namespace tav::review
