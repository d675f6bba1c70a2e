// The one renderer of framed images: the video still, the review thumbnail and the previews all
// come from render_framed, so that what the user reviews is what the video shows.
#pragma once

#include "core/imaging/framing.h"

#include <array>
#include <filesystem>
#include <optional>
#include <string_view>
#include <vips/vips8>

namespace tav::imaging {

// Thumbnail size of an aspect ratio: THUMB_LONG_EDGE on the long side ("16:9" -> 200 x 112).
Size thumb_dims(std::string_view aspect_ratio);

// "#rgb" or "#rrggbb" in either letter case as red, green, blue; black for anything else.
std::array<int, 3> parse_hex_color(std::string_view text);

// Resamples to exactly width x height with a three-lobe Lanczos filter, up or down; alpha is
// weighted so that transparent pixels do not bleed colour.
vips::VImage resample_lanczos(const vips::VImage& image, int width, int height);

// The picture scaled to cover width x height and cut out centred.
vips::VImage cover(const vips::VImage& image, int width, int height);

// The entry's framing (members source_path, source_width, source_height, crop, scale,
// pad_style, pad_color) rendered as an 8-bit RGB image of exactly out_w x out_h, held in memory.
// base_img is the upright picture at any resolution; without it the source is loaded at only the
// resolution the output needs. Loading errors pass through.
vips::VImage render_framed(const Json& entry, int out_w, int out_h,
                           const std::optional<vips::VImage>& base_img = std::nullopt);

// Renders the entry at thumb_dims(aspect_ratio) and writes it as PNG at thumb_path (creating the
// folder, replacing any earlier file in one step); returns thumb_path. A write failure throws.
std::filesystem::path
generate_thumbnail(const Json& entry, std::string_view aspect_ratio,
                   const std::filesystem::path& thumb_path,
                   const std::optional<vips::VImage>& base_img = std::nullopt);

// Writes a framed still for the video encoder, which decodes a looped still again for every
// frame: binary PPM, which needs no decompression (PNG made a segment take 1.84 times as long as
// decoding the still once). A write failure throws.
void write_still_ppm(const vips::VImage& image, const std::filesystem::path& path);

} // namespace tav::imaging
