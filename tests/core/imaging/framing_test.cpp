/*
 * Checks the arithmetic that places a picture in a video frame, from rounding and clamping up to
 * complete render plans. A ratio name becomes a frame size in target_dims and a crop in fractions
 * of the picture in preset_crop. resolve_render then turns a JSON description with size, crop,
 * scale and padding into a source box, a paste size and an offset. No picture is opened. The
 * fallback ratio and pad colour are read from the shared settings during the call, so the tests
 * reset those around their changes.
 */
#include "core/config.h"
#include "core/imaging/framing.h"

#include <gtest/gtest.h>

namespace tav::imaging {
namespace {

// Holds only the source size. The tests add crop, scale and padding members themselves, so what is
// left out exercises the fallbacks of resolve_render.
Json picture(int w, int h) {
    Json e = Json::object();
    e["source_width"] = w;
    e["source_height"] = h;
    return e;
}

TEST(Framing, RoundsHalfToEven) {
    struct Case {
        double in;
        long long out;
    };
    // A tie goes to the even neighbour, so 500.5 becomes 500 where std::round would give 501. A
    // double holds 1e9 + 0.5 exactly, which makes the last row a true tie as well.
    const Case cases[] = {{500.5, 500}, {501.5, 502},
                          {0.5, 0},     {1.5, 2},
                          {2.5, 2},     {-0.5, 0},
                          {-1.5, -2},   {-2.5, -2},
                          {2.4999, 2},  {2.5001, 3},
                          {0.0, 0},     {7.0, 7},
                          {-7.2, -7},   {1e9 + 0.5, 1000000000}};
    for (const auto& c : cases) {
        EXPECT_EQ(round_half_even(c.in), c.out) << c.in;
    }
}

TEST(Framing, Clamp01) {
    EXPECT_EQ(clamp01(-0.1), 0.0);
    EXPECT_EQ(clamp01(0.4), 0.4);
    EXPECT_EQ(clamp01(1.7), 1.0);
    // NaN compares false with everything, so a clamp made of plain comparisons could let it
    // through. It has to come out as 0.0.
    EXPECT_EQ(clamp01(std::nan("")), 0.0);
}

TEST(Framing, TargetDims) {
    config::reset_to_defaults();
    EXPECT_EQ(target_dims("16:9"), (Size{1920, 1080}));
    EXPECT_EQ(target_dims("9:16"), (Size{1080, 1920}));
    EXPECT_EQ(target_dims("1:1"), (Size{1080, 1080}));
    EXPECT_EQ(target_dims("4:5"), (Size{1080, 1350}));
    // Neither 3:2 nor the empty string is a known ratio, so both take the size of the default
    // ratio. With the default changed to 1:1 below, an unknown name gives 1080x1080.
    EXPECT_EQ(target_dims("3:2"), (Size{1920, 1080}));
    EXPECT_EQ(target_dims(""), (Size{1920, 1080}));

    // The default ratio is read at the moment of use.
    config::set("DEFAULT_ASPECT_RATIO", "1:1");
    EXPECT_EQ(target_dims("nonsense"), (Size{1080, 1080}));
    config::reset_to_defaults();
}

TEST(Framing, PresetCrop) {
    config::reset_to_defaults();
    struct Case {
        double w, h;
        const char* ratio;
        const char* mode;
        Crop crop;
    };
    // Fill keeps one side whole and centres the cut on the other. For 16:9 on 4000x3000, 4000 x
    // 9/16 = 2250 rows remain, 0.75 of the height, starting at (1 - 0.75) / 2 = 0.125. For 9:16,
    // 3000 x 9/16 = 1687.5 columns are 0.421875 of the width. Other modes and sizes not above zero
    // give the default crop, the whole picture.
    const Case cases[] = {
        {4000, 3000, "16:9", "fill", {0.0, 0.125, 1.0, 0.75}},
        {4000, 3000, "9:16", "fill", {0.2890625, 0.0, 0.421875, 1.0}},
        {4000, 3000, "4:5", "fill", {0.2, 0.0, 0.6, 1.0}},
        {4000, 3000, "1:1", "fill", {0.125, 0.0, 0.75, 1.0}},
        {1920, 1080, "16:9", "fill", {0.0, 0.0, 1.0, 1.0}},
        {4000, 3000, "16:9", "fit", {}},
        {4000, 3000, "16:9", "custom", {}},
        {0, 3000, "16:9", "fill", {}},
        {4000, 0, "16:9", "fill", {}},
        {-5, -5, "16:9", "fill", {}},
    };
    for (const auto& c : cases) {
        const Crop got = preset_crop(c.w, c.h, c.ratio, c.mode);
        // Fractions such as 0.2 and 0.6 have no exact binary form, so the comparison allows a few
        // units in the last place.
        EXPECT_DOUBLE_EQ(got.x, c.crop.x) << c.w << "x" << c.h << " " << c.ratio << " " << c.mode;
        EXPECT_DOUBLE_EQ(got.y, c.crop.y) << c.w << "x" << c.h << " " << c.ratio << " " << c.mode;
        EXPECT_DOUBLE_EQ(got.w, c.crop.w) << c.w << "x" << c.h << " " << c.ratio << " " << c.mode;
        EXPECT_DOUBLE_EQ(got.h, c.crop.h) << c.w << "x" << c.h << " " << c.ratio << " " << c.mode;
    }
}

TEST(Framing, CropJsonKeepsMemberOrderAndFloats) {
    // Member order and the trailing .0 are compared as text, because a comparison of JSON values
    // would treat 1 and 1.0 as equal.
    EXPECT_EQ(Crop{}.to_json().dump(), R"({"x":0.0,"y":0.0,"w":1.0,"h":1.0})");
    EXPECT_EQ((Crop{0.0, 0.125, 1.0, 0.75}).to_json().dump(),
              R"({"x":0.0,"y":0.125,"w":1.0,"h":0.75})");
}

TEST(Framing, ResolveRenderWholeAndScaled) {
    config::reset_to_defaults();
    Json e = picture(4000, 3000);
    e["crop"] = nullptr;
    e["scale"] = 1.0;
    RenderPlan p = resolve_render(e, 1920, 1080);
    EXPECT_EQ(p.src_box, (Box{0, 0, 4000, 3000}));
    // The height is the tighter side: 1080 / 3000 = 0.36 and 4000 x 0.36 = 1440. The 480 columns
    // left over are split evenly, so the picture starts at 240.
    EXPECT_EQ(p.paste_size, (Size{1440, 1080}));
    EXPECT_EQ(p.paste_offset, (Point{240, 0}));
    EXPECT_EQ(p.out_w, 1920);
    EXPECT_EQ(p.out_h, 1080);
    EXPECT_EQ(p.pad_style, "blur");
    EXPECT_EQ(p.pad_color, "#000000");

    e["scale"] = 0.5;
    p = resolve_render(e, 1920, 1080);
    // Scale applies to the fitted size and not to the source, so 1440x1080 halves to 720x540 and
    // is centred again at (600, 270).
    EXPECT_EQ(p.paste_size, (Size{720, 540}));
    EXPECT_EQ(p.paste_offset, (Point{600, 270}));

    // Out-of-range and wrong-typed scales behave as 1.0.
    for (const Json& s : {Json(3.0), Json(-1), Json(0), Json("0.5"), Json(true), Json(nullptr)}) {
        e["scale"] = s;
        EXPECT_EQ(resolve_render(e, 1920, 1080).paste_size, (Size{1440, 1080})) << s.dump();
    }
}

TEST(Framing, ResolveRenderFillCropFillsFrame) {
    config::reset_to_defaults();
    Json e = picture(4000, 3000);
    e["crop"] = preset_crop(4000, 3000, "16:9", "fill").to_json();
    const RenderPlan p = resolve_render(e, 1920, 1080);
    // The top edge is 0.125 x 3000 = 375 and the bottom 375 + 2250 = 2625. That box is exactly
    // 16:9, so the paste covers the frame and leaves no padding.
    EXPECT_EQ(p.src_box, (Box{0, 375, 4000, 2625}));
    EXPECT_EQ(p.paste_size, (Size{1920, 1080}));
    EXPECT_EQ(p.paste_offset, (Point{0, 0}));
}

TEST(Framing, ResolveRenderPixelBoxEdges) {
    config::reset_to_defaults();
    struct Case {
        int w, h;
        Json crop;
        // Left, top, right, bottom, with right and bottom exclusive: 999 to 1000 is a single
        // column.
        Box box;
    };
    const Case cases[] = {
        // A crop starting at the right edge still holds the last column.
        {1000, 500, {{"x", 1.0}, {"y", 0.0}, {"w", 0.5}, {"h", 1.0}}, {999, 0, 1000, 500}},
        // Ties to even: 0.5 x 1001 = 500.5 starts at column 500.
        {1001, 10, {{"x", 0.5}, {"y", 0.0}, {"w", 0.5}, {"h", 1.0}}, {500, 0, 1001, 10}},
        // Missing members: x, y as 0.0, w, h as 1.0.
        {100, 100, {{"x", 0.25}}, {25, 0, 100, 100}},
        // Members out of range are limited; wrong types count as missing.
        {100, 100, {{"x", -3}, {"y", "0.5"}, {"w", 7}, {"h", nullptr}}, {0, 0, 100, 100}},
        // Width is cut to what remains right of x.
        {100, 100, {{"x", 0.6}, {"y", 0.6}, {"w", 0.9}, {"h", 0.9}}, {60, 60, 100, 100}},
        // Zero-size crop still gives one pixel.
        {100, 100, {{"x", 0.3}, {"y", 0.3}, {"w", 0.0}, {"h", 0.0}}, {30, 30, 31, 31}},
        // Empty object and non-object crops mean the whole picture.
        {80, 60, Json::object(), {0, 0, 80, 60}},
        {80, 60, Json::array({1, 2}), {0, 0, 80, 60}},
        {80, 60, "whole", {0, 0, 80, 60}},
    };
    for (const auto& c : cases) {
        Json e = picture(c.w, c.h);
        e["crop"] = c.crop;
        EXPECT_EQ(resolve_render(e, 1920, 1080).src_box, c.box) << c.crop.dump();
    }
}

TEST(Framing, ResolveRenderSourceSizeAndPadding) {
    config::reset_to_defaults();
    // Missing, wrong-typed, fractional and tiny sizes.
    Json e = Json::object();
    // A description without a size counts as one pixel by one pixel, which keeps the scale
    // computation away from a division by zero.
    EXPECT_EQ(resolve_render(e, 1920, 1080).src_box, (Box{0, 0, 1, 1}));
    e["source_width"] = "4000";
    e["source_height"] = -20;
    EXPECT_EQ(resolve_render(e, 1920, 1080).src_box, (Box{0, 0, 1, 1}));
    e["source_width"] = 640.9;
    e["source_height"] = 480.2;
    const RenderPlan p = resolve_render(e, 1920, 1080);
    // Fractions of a pixel are cut off, not rounded: 640.9 gives 640.
    EXPECT_EQ(p.src_box, (Box{0, 0, 640, 480}));
    EXPECT_EQ(p.paste_size, (Size{1440, 1080}));

    // A one-pixel picture fills the frame's height exactly.
    EXPECT_EQ(resolve_render(Json::object(), 1080, 1920).paste_size, (Size{1080, 1080}));

    e["pad_style"] = "color";
    e["pad_color"] = "#ff8800";
    EXPECT_EQ(resolve_render(e, 1920, 1080).pad_style, "color");
    EXPECT_EQ(resolve_render(e, 1920, 1080).pad_color, "#ff8800");
    // Padding values of the wrong type count as missing. The style falls back to blur and the
    // colour to the PAD_COLOR setting as it stands at the call.
    e["pad_style"] = 5;
    e["pad_color"] = Json::array();
    config::set("PAD_COLOR", "#112233");
    EXPECT_EQ(resolve_render(e, 1920, 1080).pad_style, "blur");
    EXPECT_EQ(resolve_render(e, 1920, 1080).pad_color, "#112233");
    config::reset_to_defaults();

    EXPECT_THROW(resolve_render(e, 0, 1080), std::invalid_argument);
}

// Checks bounds in place of exact numbers over 6 sizes, 4 frames and 3 scales, 72 plans in all.
// The hard cases are the thin ones: a 100000x1 picture cropped to 9:16 wants only 0.5625 of a
// column and still has to yield a whole pixel.
TEST(Framing, PlanInvariantsHoldForOddShapes) {
    config::reset_to_defaults();
    const int sizes[][2] = {{1, 1}, {1, 100000}, {100000, 1}, {3, 7}, {4000, 3000}, {999, 1001}};
    const int frames[][2] = {{1920, 1080}, {1080, 1920}, {200, 113}, {16, 16}};
    for (const auto& s : sizes) {
        for (const auto& f : frames) {
            for (double scale : {1.0, 0.1, 0.5}) {
                Json e = picture(s[0], s[1]);
                e["scale"] = scale;
                e["crop"] = preset_crop(s[0], s[1], "9:16", "fill").to_json();
                const RenderPlan p = resolve_render(e, f[0], f[1]);
                EXPECT_GE(p.paste_size.width, 1);
                EXPECT_LE(p.paste_size.width, f[0]);
                EXPECT_GE(p.paste_size.height, 1);
                EXPECT_LE(p.paste_size.height, f[1]);
                // Integer division rounds down, so when the free space is odd the extra pixel goes
                // to the right or the bottom. The paste never exceeds the frame, so the difference
                // is not negative.
                EXPECT_EQ(p.paste_offset.x, (f[0] - p.paste_size.width) / 2);
                EXPECT_EQ(p.paste_offset.y, (f[1] - p.paste_size.height) / 2);
                EXPECT_GE(p.src_box.left, 0);
                EXPECT_GE(p.src_box.top, 0);
                EXPECT_LE(p.src_box.right, s[0]);
                EXPECT_LE(p.src_box.bottom, s[1]);
                EXPECT_GE(p.src_box.width(), 1);
                EXPECT_GE(p.src_box.height(), 1);
            }
        }
    }
}

} // namespace
} // namespace tav::imaging
