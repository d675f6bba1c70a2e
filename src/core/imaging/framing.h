// The arithmetic of framing a picture in a frame of fixed shape: output sizes, the preset crops
// for "fit" and "fill", and a picture entry's framing resolved into whole pixels. No pixels here.
#pragma once

#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

namespace tav::imaging {

using Json = nlohmann::ordered_json;

// A crop rectangle normalised to the upright picture: (x, y) top-left, (w, h) size, each 0..1.
struct Crop {
    double x = 0.0;
    double y = 0.0;
    double w = 1.0;
    double h = 1.0;

    // {"x": .., "y": .., "w": .., "h": ..} in that order, as stored in a picture entry.
    Json to_json() const;
    friend bool operator==(const Crop&, const Crop&) = default;
};

struct Size {
    int width = 0;
    int height = 0;
    friend bool operator==(const Size&, const Size&) = default;
};

struct Point {
    int x = 0;
    int y = 0;
    friend bool operator==(const Point&, const Point&) = default;
};

// Pixel rectangle; right and bottom are exclusive.
struct Box {
    int left = 0;
    int top = 0;
    int right = 0;
    int bottom = 0;
    int width() const { return right - left; }
    int height() const { return bottom - top; }
    friend bool operator==(const Box&, const Box&) = default;
};

// A fully resolved framing. Invariants: 1 <= paste_size.width <= out_w and
// 1 <= paste_size.height <= out_h; paste_offset centres the pasted region (rounding down);
// src_box lies inside the upright picture and holds at least one pixel each way.
struct RenderPlan {
    Box src_box;        // crop region in the upright picture's full-resolution pixels
    Size paste_size;    // size the crop region takes on the canvas
    Point paste_offset; // top-left corner of the pasted region on the canvas
    int out_w = 0;      // canvas size
    int out_h = 0;
    std::string pad_style; // "blur" or "color" (not validated here)
    std::string pad_color; // filler colour used when pad_style is "color"
    friend bool operator==(const RenderPlan&, const RenderPlan&) = default;
};

// Nearest integer, ties to the even integer (500.5 -> 500, 501.5 -> 502). Every "round" of the
// framing arithmetic goes through here so that thumbnails, previews and stills agree.
long long round_half_even(double v);

// v limited to 0.0 .. 1.0 (NaN gives 0.0).
double clamp01(double v);

// Output size of an aspect-ratio key of ASPECT_RATIOS; an unknown key gives the size of
// DEFAULT_ASPECT_RATIO ("16:9" -> 1920 x 1080).
Size target_dims(std::string_view aspect_ratio);

// The preset crop for a fit mode: the largest centred rectangle of the frame's shape for "fill",
// the whole picture for any other mode or when a source size is 0 or less.
Crop preset_crop(double src_w, double src_h, std::string_view aspect_ratio, std::string_view mode);

// Resolves a picture entry's framing (members source_width, source_height, crop, scale,
// pad_style, pad_color; a member of the wrong type counts as missing) onto an out_w x out_h
// canvas. Throws std::invalid_argument when the canvas size is below 1.
RenderPlan resolve_render(const Json& entry, int out_w, int out_h);

} // namespace tav::imaging
