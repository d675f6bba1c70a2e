/*
 * Works out centred crops as fractions of a picture and turns stored framing into whole-pixel
 * rectangles on a canvas. preset_crop() takes the frame's shape from target_dims() and returns a
 * crop in the normalised form that resolve_render() reads from an entry. resolve_render() replaces
 * or limits unusable members first, then rounds the crop to source pixels, and only then scales
 * that rounded box to the canvas. The settings are the only shared state involved.
 */
#include "core/imaging/framing.h"

#include "core/config.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <optional>
#include <stdexcept>

namespace tav::imaging {

namespace {

// A member that is a number (booleans excluded), or nothing: a wrong type counts as missing.
std::optional<double> number_member(const Json& object, const char* key) {
    const auto it = object.find(key);
    if (it == object.end() || !it->is_number()) {
        return std::nullopt;
    }
    const double v = it->get<double>();
    // Infinity and NaN count as missing too, so the arithmetic that follows sees only finite
    // numbers.
    if (!std::isfinite(v)) {
        return std::nullopt;
    }
    return v;
}

std::string string_member(const Json& object, const char* key, const std::string& fallback) {
    const auto it = object.find(key);
    if (it == object.end() || !it->is_string()) {
        return fallback;
    }
    return it->get<std::string>();
}

// A stored picture size as a whole number of at least 1 pixel.
int source_dimension(const Json& entry, const char* key) {
    const auto v = number_member(entry, key);
    if (!v) {
        return 1;
    }
    // Fractions are cut (1919.9 gives 1919), and zero or negative sizes become 1. Limiting comes
    // before the cast because converting a double outside int's range is undefined.
    const double truncated = std::trunc(*v);
    return static_cast<int>(
        std::clamp(truncated, 1.0, static_cast<double>(std::numeric_limits<int>::max())));
}

int clamp_int(long long v, int lo, int hi) {
    return static_cast<int>(std::clamp<long long>(v, lo, hi));
}

// A size of 0 x 0 means "not usable"; target_dims() tests for it and tries its next source.
Size dims_of(const Json& ratios, const std::string& key) {
    const auto it = ratios.find(key);
    if (it == ratios.end() || !it->is_array() || it->size() != 2 || !(*it)[0].is_number_integer() ||
        !(*it)[1].is_number_integer()) {
        return {};
    }
    return {(*it)[0].get<int>(), (*it)[1].get<int>()};
}

} // namespace

Json Crop::to_json() const {
    Json j = Json::object();
    j["x"] = x;
    j["y"] = y;
    j["w"] = w;
    j["h"] = h;
    return j;
}

long long round_half_even(double v) {
    const double lower = std::floor(v);
    const double diff = v - lower;
    double r;
    if (diff < 0.5) {
        r = lower;
    } else if (diff > 0.5) {
        r = lower + 1.0;
    } else {
        // An exact half goes to the even neighbour, below zero as well: -2.5 has floor -3, which
        // is odd, so the result is -2.
        r = std::fmod(lower, 2.0) == 0.0 ? lower : lower + 1.0;
    }
    return static_cast<long long>(r);
}

double clamp01(double v) {
    // NaN needs its own test, since every comparison inside std::clamp would be false and NaN
    // would come back out.
    if (std::isnan(v)) {
        return 0.0;
    }
    return std::clamp(v, 0.0, 1.0);
}

Size target_dims(std::string_view aspect_ratio) {
    // Tries the requested key and then the default key in the current settings, then both in the
    // built-in table. Requiring both sides above zero keeps preset_crop() from dividing by zero.
    const Json ratios = config::get("ASPECT_RATIOS");
    if (ratios.is_object()) {
        Size s = dims_of(ratios, std::string(aspect_ratio));
        if (s.width > 0 && s.height > 0) {
            return s;
        }
        s = dims_of(ratios, config::get_string("DEFAULT_ASPECT_RATIO"));
        if (s.width > 0 && s.height > 0) {
            return s;
        }
    }
    // The settings were replaced by something unusable: fall back to the built-in table.
    const Json& builtin = config::default_value("ASPECT_RATIOS");
    Size s = dims_of(builtin, std::string(aspect_ratio));
    if (s.width > 0 && s.height > 0) {
        return s;
    }
    return dims_of(builtin, config::default_value("DEFAULT_ASPECT_RATIO").get<std::string>());
}

Crop preset_crop(double src_w, double src_h, std::string_view aspect_ratio, std::string_view mode) {
    // Written as "not greater than zero" so that NaN sizes also give the whole picture.
    if (mode != "fill" || !(src_w > 0.0) || !(src_h > 0.0)) {
        return Crop{};
    }
    const Size dims = target_dims(aspect_ratio);
    const double target = static_cast<double>(dims.width) / static_cast<double>(dims.height);
    const double source = src_w / src_h;
    // The source is wider than the frame, so the sides are cut: 4000 x 3000 for 1:1 keeps 3000
    // columns from x 500, giving x 0.125 and w 0.75.
    if (source > target) {
        const double crop_w = src_h * target;
        const double x = (src_w - crop_w) / 2.0;
        return Crop{x / src_w, 0.0, crop_w / src_w, 1.0};
    }
    // Otherwise the top and bottom are cut: 4000 x 3000 for 16:9 keeps 2250 rows from y 375,
    // giving y 0.125 and h 0.75. Equal shapes also come here and keep everything.
    const double crop_h = src_w / target;
    const double y = (src_h - crop_h) / 2.0;
    return Crop{0.0, y / src_h, 1.0, crop_h / src_h};
}

RenderPlan resolve_render(const Json& entry, int out_w, int out_h) {
    if (out_w < 1 || out_h < 1) {
        throw std::invalid_argument(
            "The output frame must be at least one pixel in each direction.");
    }
    static const Json empty = Json::object();
    const Json& e = entry.is_object() ? entry : empty;

    const int W = source_dimension(e, "source_width");
    const int H = source_dimension(e, "source_height");

    double cx = 0.0, cy = 0.0, cw = 1.0, ch = 1.0;
    const auto crop_it = e.find("crop");
    if (crop_it != e.end() && crop_it->is_object() && !crop_it->empty()) {
        cx = clamp01(number_member(*crop_it, "x").value_or(0.0));
        cy = clamp01(number_member(*crop_it, "y").value_or(0.0));
        cw = clamp01(number_member(*crop_it, "w").value_or(1.0));
        ch = clamp01(number_member(*crop_it, "h").value_or(1.0));
    }
    // The size gives way to the position: x 0.8 with w 0.5 leaves w 0.2.
    cw = std::min(cw, 1.0 - cx);
    ch = std::min(ch, 1.0 - cy);

    RenderPlan plan;
    Box& box = plan.src_box;
    // Both edges are rounded from their positions, and at least one pixel is kept. With W 4000 and
    // x 1.0, left is held at 3999 and right becomes 4000.
    box.left = clamp_int(std::min<long long>(round_half_even(cx * W), W - 1), 0, W - 1);
    box.top = clamp_int(std::min<long long>(round_half_even(cy * H), H - 1), 0, H - 1);
    box.right = clamp_int(std::max<long long>(box.left + 1, round_half_even((cx + cw) * W)), 1, W);
    box.bottom = clamp_int(std::max<long long>(box.top + 1, round_half_even((cy + ch) * H)), 1, H);

    double scale = number_member(e, "scale").value_or(1.0);
    if (scale <= 0.0 || scale > 1.0) {
        scale = 1.0;
    }

    const double bw = box.width();
    const double bh = box.height();
    // The smaller ratio makes the whole box fit: 3000 x 3000 on 1920 x 1080 gives 0.36, so 1080 x
    // 1080 at offset (420, 0). The limits below keep a very thin strip from rounding to zero
    // pixels.
    const double fit = std::min(out_w / bw, out_h / bh) * scale;
    plan.paste_size.width = clamp_int(round_half_even(bw * fit), 1, out_w);
    plan.paste_size.height = clamp_int(round_half_even(bh * fit), 1, out_h);
    plan.paste_offset.x = (out_w - plan.paste_size.width) / 2;
    plan.paste_offset.y = (out_h - plan.paste_size.height) / 2;
    plan.out_w = out_w;
    plan.out_h = out_h;
    plan.pad_style = string_member(e, "pad_style", config::get_string("DEFAULT_PAD_STYLE"));
    plan.pad_color = string_member(e, "pad_color", config::get_string("PAD_COLOR"));
    return plan;
}

} // namespace tav::imaging
