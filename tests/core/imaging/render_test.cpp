/*
 * Exercises the imaging code with flat-coloured pictures whose place in the output can be worked
 * out by hand, then probes single pixels to see that it landed there. entry_for builds the JSON
 * description of a picture, a test adjusts its fields, and render_framed or generate_thumbnail
 * turns it into a frame, either from the file named in the entry or from an already decoded base
 * image. expect_paste and expect_colour then compare pixels with a small tolerance for lossy
 * encoding and resampling. Tests of the Render fixture put their files in its temporary folder,
 * and configuration is reset after each of them.
 */
#include "core/config.h"
#include "core/imaging/framing.h"
#include "core/imaging/intake.h"
#include "core/imaging/render.h"
#include "support/fixtures.h"
#include "support/temp_dir.h"

#include <array>
#include <gtest/gtest.h>
#include <string>
#include <vector>
#include <vips/vips8>

namespace fs = std::filesystem;
using tav::imaging::Json;
using tav::imaging::render_framed;
using tav::imaging::Size;
using tav::test::TempDir;
using vips::VImage;

namespace {

using tav::test::Rgb;
using tav::test::solid;

// Magenta serves as filler around green pictures because the two differ by at least 200 in every
// band, so a probe on the wrong side of an edge can't pass by tolerance.
constexpr Rgb kMagenta{255, 0, 255};
constexpr Rgb kGreen{0, 200, 0};
constexpr Rgb kRed{230, 0, 0};
constexpr Rgb kBlue{0, 0, 230};

// The band count is asserted first because the loop indexes three values. A failed ASSERT leaves
// only this helper, so the calling test carries on with its next check.
void expect_colour(const VImage& image, int x, int y, const Rgb& want, double tolerance,
                   const std::string& what) {
    const auto p = image.getpoint(x, y);
    ASSERT_EQ(p.size(), 3u) << what;
    for (int b = 0; b < 3; ++b) {
        EXPECT_NEAR(p[b], want[b], tolerance) << what << " at (" << x << "," << y << ") band " << b;
    }
}

// Checks that the pasted picture (colour `inside`) occupies exactly [x, x+w) x [y, y+h) on a
// canvas filled with `outside`, by probing both sides of every edge.
void expect_paste(const VImage& image, int x, int y, int w, int h, const Rgb& inside,
                  const Rgb& outside, const std::string& what) {
    // Each edge is probed at its midpoint, so the pixels just inside and just outside pin it to an
    // exact column or row.
    const int mx = x + w / 2;
    const int my = y + h / 2;
    expect_colour(image, x, my, inside, 3, what + " left edge");
    expect_colour(image, x + w - 1, my, inside, 3, what + " right edge");
    expect_colour(image, mx, y, inside, 3, what + " top edge");
    expect_colour(image, mx, y + h - 1, inside, 3, what + " bottom edge");
    // A paste flush with the canvas border has no pixel beyond it, so the outside probe is skipped
    // on that side; getpoint fails outside the image.
    if (x > 0) {
        expect_colour(image, x - 1, my, outside, 3, what + " left of paste");
    }
    if (x + w < image.width()) {
        expect_colour(image, x + w, my, outside, 3, what + " right of paste");
    }
    if (y > 0) {
        expect_colour(image, mx, y - 1, outside, 3, what + " above paste");
    }
    if (y + h < image.height()) {
        expect_colour(image, mx, y + h, outside, 3, what + " below paste");
    }
}

// Describes an uncropped picture at scale 1 with blurred filler; tests override single fields. The
// width and height are whatever the caller states, not read from the file, so they must match the
// upright picture.
Json entry_for(const fs::path& source, int w, int h) {
    Json e = Json::object();
    e["source_path"] = source.string();
    e["source_width"] = w;
    e["source_height"] = h;
    e["crop"] = nullptr;
    e["scale"] = 1.0;
    e["pad_style"] = "blur";
    e["pad_color"] = "#000000";
    return e;
}

class Render : public ::testing::Test {
protected:
    // Configuration is shared by the whole process. Without the reset, the tiny megapixel limit
    // set in LoadingErrorsPassThrough would carry over into later tests that load large pictures.
    void TearDown() override { tav::config::reset_to_defaults(); }
    TempDir dir;
};

TEST(ThumbDims, FollowTheAspectRatio) {
    // The longer side is 200 and the other follows the ratio, rounded down: 200 * 9 / 16 = 112.5
    // gives 112. Text that is no ratio gets the 16:9 size.
    const std::vector<std::pair<std::string, Size>> cases = {
        {"16:9", {200, 112}}, {"9:16", {112, 200}},     {"1:1", {200, 200}},
        {"4:5", {160, 200}},  {"nonsense", {200, 112}},
    };
    for (const auto& [ratio, want] : cases) {
        EXPECT_EQ(tav::imaging::thumb_dims(ratio), want) << ratio;
    }
}

TEST(HexColor, ShortAndLongFormsElseBlack) {
    // The short form doubles each digit: "#1aB" reads as 11, aa, bb, which is 17, 170, 187. The
    // leading # is required, and "# ff" has the right length but fails because a space is no hex
    // digit.
    const std::vector<std::pair<std::string, std::array<int, 3>>> cases = {
        {"#fff", {255, 255, 255}},  {"#FFF", {255, 255, 255}}, {"#1aB", {17, 170, 187}},
        {"#12aB3c", {18, 171, 60}}, {"#000000", {0, 0, 0}},    {"red", {0, 0, 0}},
        {"#12345", {0, 0, 0}},      {"#ggg", {0, 0, 0}},       {"", {0, 0, 0}},
        {"#1234567", {0, 0, 0}},    {"fff", {0, 0, 0}},        {"# ff", {0, 0, 0}},
    };
    for (const auto& [text, want] : cases) {
        EXPECT_EQ(tav::imaging::parse_hex_color(text), want) << text;
    }
}

TEST(Resample, ExactSizesUpAndDownWithoutColourBleed) {
    // Band 0 of xyz holds the x coordinate, so values run from 0 to 36 and fit in a byte. The
    // sizes include changes of one pixel on one axis and growing one axis while shrinking the
    // other.
    const VImage gradient = VImage::xyz(37, 23).extract_band(0).cast(VIPS_FORMAT_UCHAR);
    for (const auto& [w, h] : std::vector<std::pair<int, int>>{
             {1, 1}, {10, 7}, {36, 23}, {37, 24}, {200, 3}, {1000, 999}}) {
        const VImage out = tav::imaging::resample_lanczos(gradient, w, h);
        EXPECT_EQ(out.width(), w);
        EXPECT_EQ(out.height(), h);
        EXPECT_EQ(out.format(), VIPS_FORMAT_UCHAR);
    }
    // A single pixel grows into a flat field.
    const VImage dot = tav::imaging::resample_lanczos(solid(1, 1, kRed), 50, 40);
    EXPECT_EQ(dot.min(), 0.0);
    // The minimum over the red band covers border pixels too, so an edge faded towards black would
    // fail here.
    EXPECT_NEAR(dot.extract_band(0).min(), 230, 1);

    // Transparent black next to opaque red: no dark fringe on the red side when growing.
    const VImage pair =
        solid(1, 1, kRed)
            .bandjoin(255)
            .join(VImage::black(1, 1, VImage::option()->set("bands", 4)).cast(VIPS_FORMAT_UCHAR),
                  VIPS_DIRECTION_HORIZONTAL)
            .copy(VImage::option()->set("interpretation", VIPS_INTERPRETATION_sRGB));
    const VImage grown = tav::imaging::resample_lanczos(pair, 8, 1);
    for (int x = 0; x < 8; ++x) {
        const auto p = grown.getpoint(x, 0);
        // Pixels with almost no alpha are left out, since their colour hardly shows; the rest must
        // stay red however transparent they are.
        if (p[3] > 16) {
            EXPECT_GT(p[0], 200) << "x " << x << " alpha " << p[3];
        }
    }
}

// The documented example: a 4000 x 3000 picture in a 1920 x 1080 frame, rendered from the file,
// from the full-resolution picture and from a 1000 x 750 copy, lands at the same place and size.
TEST_F(Render, FourByThreeFramesAlikeFromEveryBase) {
    solid(4000, 3000, kGreen).jpegsave((dir / "photo.jpg").c_str(), VImage::option()->set("Q", 95));
    const VImage full = tav::imaging::load_oriented(dir / "photo.jpg");
    // The copy keeps the 4:3 shape while the entry still says 4000 x 3000, so placement has to be
    // independent of the base's own pixel size.
    const VImage small = tav::imaging::resample_lanczos(full, 1000, 750);

    struct Case {
        double scale;
        Json crop;
        int x, y, w, h;
    };
    // Fitting 4000 x 3000 into 1920 x 1080 is limited by height: 1080 / 3000 = 0.36 gives 1440 x
    // 1080 at x (1920 - 1440) / 2 = 240. Scale 0.5 halves that to 720 x 540, centred at 600, 270.
    // The 16:9 fill crop covers the frame, leaving no filler to probe.
    const std::vector<Case> cases = {
        {1.0, nullptr, 240, 0, 1440, 1080},
        {0.5, nullptr, 600, 270, 720, 540},
        {1.0, tav::imaging::preset_crop(4000, 3000, "16:9", "fill").to_json(), 0, 0, 1920, 1080},
    };
    for (const auto& c : cases) {
        Json e = entry_for(dir / "photo.jpg", 4000, 3000);
        e["scale"] = c.scale;
        e["crop"] = c.crop;
        e["pad_style"] = "color";
        e["pad_color"] = "#f0f";
        const std::string what = "scale " + std::to_string(c.scale);
        // An empty optional makes render_framed load the picture from source_path itself.
        for (const auto& [label, base] : std::vector<std::pair<std::string, std::optional<VImage>>>{
                 {" from the file", std::nullopt},
                 {" from full", full},
                 {" from 1000x750", small}}) {
            const VImage out = render_framed(e, 1920, 1080, base);
            ASSERT_EQ(out.width(), 1920);
            ASSERT_EQ(out.height(), 1080);
            ASSERT_EQ(out.bands(), 3);
            expect_paste(out, c.x, c.y, c.w, c.h, kGreen, kMagenta, what + label);
        }
    }

    // The thumbnail of the same picture: 149 x 112 at x 25.
    Json e = entry_for(dir / "photo.jpg", 4000, 3000);
    // 4000 * 112 / 3000 = 149.3 gives a width of 149, and (200 - 149) / 2 = 25.5 puts it at x 25,
    // leaving 25 filler columns on the left and 26 on the right.
    e["pad_style"] = "color";
    e["pad_color"] = "#FF00FF";
    for (const auto& [label, base] : std::vector<std::pair<std::string, std::optional<VImage>>>{
             {"from the file", std::nullopt}, {"from full", full}, {"from 1000x750", small}}) {
        const fs::path thumb = dir / "thumbs" / "0001.png";
        EXPECT_EQ(tav::imaging::generate_thumbnail(e, "16:9", thumb, base), thumb);
        const VImage written = VImage::new_from_file(thumb.c_str());
        ASSERT_EQ(written.width(), 200);
        ASSERT_EQ(written.height(), 112);
        expect_paste(written.copy_memory(), 25, 0, 149, 112, kGreen, kMagenta, "thumb " + label);
    }
}

// The blurred filler is the whole picture covering the frame, blurred by PAD_BLUR_RADIUS output
// pixels: a sharp red/blue edge in the picture becomes a soft ramp about 40 pixels wide.
TEST_F(Render, BlurFillerIsTheCoveredPictureBlurred) {
    const VImage picture = solid(4000, 1500, kRed)
                               .join(solid(4000, 1500, kBlue), VIPS_DIRECTION_VERTICAL)
                               .copy_memory();
    // This file is never created: when a base is passed, the render must not need the source file.
    Json e = entry_for(dir / "unused.jpg", 4000, 3000);
    for (const auto& [label, base] : std::vector<std::pair<std::string, VImage>>{
             {"full", picture}, {"1000x750", tav::imaging::resample_lanczos(picture, 1000, 750)}}) {
        const VImage out = render_framed(e, 1920, 1080, base);
        // Cover: 1920 x 1440 cut at row 180, so the edge sits at row 540 of the canvas.
        const auto at_edge = out.getpoint(100, 540);
        // On the edge itself red and blue mix evenly, at about 115 each. The tolerance of 40
        // allows the edge to be off by only a few rows, as the two drift apart by roughly 4.6 per
        // row.
        EXPECT_NEAR(at_edge[0], at_edge[2], 40) << label;
        const auto one_sigma_up = out.getpoint(100, 500);
        // One deviation above the edge a Gaussian leaves about 84% red, so roughly 193 red against
        // 37 blue.
        EXPECT_GT(one_sigma_up[0], one_sigma_up[2] + 60) << label;
        EXPECT_GT(one_sigma_up[2], 10) << label << ": the edge is not blurred";
        expect_colour(out, 100, 380, kRed, 8, label + " four deviations above");
        expect_colour(out, 1820, 700, kBlue, 8, label + " four deviations below");
        // The picture itself stays sharp.
        expect_colour(out, 960, 530, kRed, 3, label);
        // Ten rows from the edge the blurred filler would still mix both colours strongly, so a
        // tolerance of 3 tells the sharp paste from the filler.
        expect_colour(out, 960, 550, kBlue, 3, label);
    }
    // A thumbnail gets the same 40-pixel blur, which spans most of its height.
    const VImage thumb = render_framed(e, 200, 112, picture);
    // Column 10 lies in the filler left of the paste, which starts at 25. The covering picture is
    // 200 x 150 cut at row 19, so its edge falls on row 75 - 19 = 56. Row 16 is 40 rows higher,
    // where blue should be near 37; a blur scaled down with the output would leave almost none.
    const auto mid = thumb.getpoint(10, 56);
    EXPECT_NEAR(mid[0], mid[2], 40);
    const auto upper = thumb.getpoint(10, 16);
    EXPECT_GT(upper[2], 25) << "a thumbnail's filler must be blurred by 40 pixels too";
}

TEST_F(Render, FillerColoursAndTransparency) {
    // Left half transparent, then a half-transparent band, then opaque red.
    VImage rgba = solid(300, 200, kRed).bandjoin(255).copy_memory();
    rgba = rgba.insert(
        VImage::black(100, 200, VImage::option()->set("bands", 4)).cast(VIPS_FORMAT_UCHAR), 0, 0);
    // The picture now has three strips, each 100 pixels wide, with alpha 0, 128 and 255; the
    // probes at x 50, 150 and 250 hit their middles.
    rgba = rgba.insert(solid(100, 200, kRed).bandjoin(128).cast(VIPS_FORMAT_UCHAR), 100, 0);
    // The sRGB tag makes the fourth band count as alpha when the PNG is saved.
    rgba = rgba.copy(VImage::option()->set("interpretation", VIPS_INTERPRETATION_sRGB));
    rgba.pngsave((dir / "alpha.png").c_str());

    Json e = entry_for(dir / "alpha.png", 300, 200);
    e["pad_style"] = "color";
    e["pad_color"] = "#fff";
    const VImage white = render_framed(e, 300, 200);
    expect_colour(white, 50, 100, {255, 255, 255}, 1, "transparent part shows the filler");
    // Alpha 128 / 255 is about 0.5, so red becomes 230 * 0.5 + 255 * 0.5, about 242, and the other
    // bands come to 127.
    expect_colour(white, 150, 100, {242, 127, 127}, 6, "half-transparent part blends");
    expect_colour(white, 250, 100, kRed, 1, "opaque part");

    e["pad_color"] = "not a colour";
    // An unreadable colour falls back to black. At 600 x 200 the picture keeps its size and starts
    // at x 150, so x 20 is padding, 200 is in the transparent strip and 400 in the opaque one.
    const VImage black = render_framed(e, 600, 200);
    expect_colour(black, 20, 100, {0, 0, 0}, 0, "filler");
    expect_colour(black, 200, 100, {0, 0, 0}, 0, "transparent part");
    expect_colour(black, 400, 100, kRed, 1, "opaque part");
}

TEST_F(Render, OrientationAndGreyPicturesFromTheFile) {
    // Stored 3000 x 4000 with orientation 8: upright it is 4000 x 3000 landscape.
    VImage stored = solid(3000, 4000, kGreen).copy_memory();
    stored.set("orientation", 8);
    stored.jpegsave((dir / "turned.jpg").c_str());
    Json e = entry_for(dir / "turned.jpg", 4000, 3000);
    e["pad_style"] = "color";
    e["pad_color"] = "#ff00ff";
    // The box equals that of an unrotated 4000 x 3000 picture, which shows that the orientation is
    // applied before placement.
    expect_paste(render_framed(e, 200, 112), 25, 0, 149, 112, kGreen, kMagenta, "turned thumb");

    VImage grey = VImage::black(300, 300).new_from_image(90).cast(VIPS_FORMAT_UCHAR);
    grey = grey.copy(VImage::option()->set("interpretation", VIPS_INTERPRETATION_B_W));
    grey.pngsave((dir / "grey.png").c_str());
    Json g = entry_for(dir / "grey.png", 300, 300);
    // One grey band must become three equal ones. The square paste spans x 420 to 1499, so x 100
    // probes the blurred filler, where a flat colour must come through unchanged.
    const VImage out = render_framed(g, 1920, 1080);
    EXPECT_EQ(out.bands(), 3);
    expect_colour(out, 960, 540, {90, 90, 90}, 1, "grey paste");
    expect_colour(out, 100, 540, {90, 90, 90}, 2, "grey filler");
}

TEST_F(Render, ExtremeShapesRender) {
    solid(1, 1, kRed).pngsave((dir / "dot.png").c_str());
    solid(30000, 20, kGreen).jpegsave((dir / "panorama.jpg").c_str());
    solid(20, 30000, kBlue).jpegsave((dir / "tower.jpg").c_str());
    const std::vector<std::tuple<std::string, int, int>> cases = {
        {"dot.png", 1, 1}, {"panorama.jpg", 30000, 20}, {"tower.jpg", 20, 30000}};
    for (const auto& [name, w, h] : cases) {
        const Json e = entry_for(dir / name, w, h);
        // Fitting the panorama to a width of 112 makes it 112 * 20 / 30000 = 0.07 pixels high,
        // which must still render, while covering 112 x 200 with it would take a picture 300000
        // pixels wide. The tower strains the other axis.
        for (const auto& [ow, oh] : std::vector<std::pair<int, int>>{{1920, 1080}, {112, 200}}) {
            const VImage out = render_framed(e, ow, oh);
            EXPECT_EQ(out.width(), ow) << name;
            EXPECT_EQ(out.height(), oh) << name;
        }
    }
    // The dot grows to the frame's height, centred, in its own colour.
    Json dot = entry_for(dir / "dot.png", 1, 1);
    dot["pad_style"] = "color";
    expect_paste(render_framed(dot, 1920, 1080), 420, 0, 1080, 1080, kRed, {0, 0, 0}, "dot");
}

TEST_F(Render, LoadingErrorsPassThrough) {
    Json e = entry_for(dir / "missing.jpg", 4000, 3000);
    EXPECT_THROW(render_framed(e, 200, 112), std::exception);
    e["source_path"] = "";
    EXPECT_THROW(render_framed(e, 200, 112), std::invalid_argument);
    // The limit of 0.001 megapixels is 1000 pixels, and the 100 x 100 picture has 10000, so it
    // must be refused with its own exception type.
    tav::config::set("MAX_IMAGE_MEGAPIXELS", 0.001);
    solid(100, 100, kRed).pngsave((dir / "big.png").c_str());
    EXPECT_THROW(render_framed(entry_for(dir / "big.png", 100, 100), 200, 112),
                 tav::imaging::ImageRejected);
}

TEST_F(Render, WritesReplaceAtomicallyAndFailuresThrow) {
    const VImage picture = solid(400, 300, kGreen);
    const Json e = entry_for(dir / "unused.jpg", 400, 300);
    const fs::path thumb = dir / "new" / "folder" / "0000.png";
    // The target folders don't exist yet and have to be created. Both calls write the same path,
    // so a final width of 160, from 4:5 rather than 1:1, shows that the second replaced the first.
    tav::imaging::generate_thumbnail(e, "1:1", thumb, picture);
    tav::imaging::generate_thumbnail(e, "4:5", thumb, picture);
    EXPECT_EQ(VImage::new_from_file(thumb.c_str()).width(), 160);
    std::vector<fs::path> files;
    for (const auto& entry : fs::directory_iterator(thumb.parent_path())) {
        files.push_back(entry.path().filename());
    }
    // Listing the whole folder catches any temporary file left behind by the two writes.
    EXPECT_EQ(files, std::vector<fs::path>{"0000.png"});

    tav::test::write_text(dir / "plain.txt", "x");
    // A regular file stands where the parent folder should be, so the write fails whatever
    // permissions the test runs with.
    EXPECT_THROW(tav::imaging::generate_thumbnail(e, "16:9", dir / "plain.txt" / "t.png", picture),
                 std::runtime_error);
    const VImage still = render_framed(e, 1920, 1080, picture);
    EXPECT_THROW(tav::imaging::write_still_ppm(still, dir / "plain.txt" / "s.ppm"),
                 std::runtime_error);

    tav::imaging::write_still_ppm(still, dir / "still.ppm");
    // Binary PPM: the header, then the raw samples, nothing to decompress.
    EXPECT_EQ(tav::test::read_text(dir / "still.ppm").substr(0, 3), "P6\n");
    // At one byte per sample the pixels take 1920 * 1080 * 3 = 6220800 bytes; the upper bound
    // leaves less than 100 for the header.
    EXPECT_GE(fs::file_size(dir / "still.ppm"), 1920u * 1080u * 3u);
    EXPECT_LT(fs::file_size(dir / "still.ppm"), 1920u * 1080u * 3u + 100u);
    const VImage back = VImage::new_from_file((dir / "still.ppm").c_str());
    EXPECT_EQ(back.width(), 1920);
    EXPECT_EQ(back.height(), 1080);
    EXPECT_EQ(back.bands(), 3);
    // A largest absolute difference of zero means every sample survived the round trip exactly.
    EXPECT_EQ((back.cast(VIPS_FORMAT_FLOAT) - still).abs().max(), 0.0);
}

} // namespace
