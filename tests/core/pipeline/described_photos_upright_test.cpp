// Every exported copy shows upright in every viewer, as the app shows its picture: whatever the
// viewer makes of orientation tags, because the copy carries none it could get wrong.
#include "described_photos_support.h"

#include "core/imaging/intake.h"

#include <gtest/gtest.h>

namespace tav::pipeline {
namespace {

namespace fs = std::filesystem;
using vips::VImage;

// Mean difference in 0-255 levels of two pictures brought to 64 x 64 sRGB: a few levels for the
// same picture after recompression, tens for a turned or mirrored one.
double difference(VImage a, VImage b) {
    const auto prepare = [](VImage image) {
        image = imaging::normalise_layout(image);
        if (image.bands() == 1) {
            image = VImage::bandjoin({image, image, image});
        }
        image = image.extract_band(0, VImage::option()->set("n", 3));
        return image.resize(64.0 / image.width(),
                            VImage::option()->set("vscale", 64.0 / image.height()));
    };
    return (prepare(a) - prepare(b)).abs().avg();
}

// The copy as a viewer shows it. A copy must carry no turn that viewers treat differently: every
// Orientation tag says 1, but for a HEIF rotation property (irot), which every HEIF decoder
// applies and which puts any EXIF tag beside it out of force. Then its pixels as decoded are
// what everyone sees.
VImage displayed(const fs::path& copy) {
    if (const auto tags = exiftool(copy, {"-Orientation#", "-Rotation#"})) {
        const bool heif_rotation = tags->contains("QuickTime:Rotation");
        for (const auto& [key, value] : tags->items()) {
            if (key.ends_with(":Orientation") && !heif_rotation) {
                EXPECT_EQ(value, 1) << copy.filename() << " " << key;
            }
        }
    }
    return VImage::new_from_file(copy.c_str()).copy_memory();
}

struct Case {
    std::string fixture;   // under images/
    std::string reference; // the upright picture, as stored; empty: the fixture turned by `turn`
    VipsAngle turn = VIPS_ANGLE_D0;
    int width = 0; // upright
    int height = 0;
};

std::vector<Case> orientation_cases() {
    std::vector<Case> cases;
    for (int n = 1; n <= 8; ++n) {
        for (const char* shape : {"Landscape", "Portrait"}) {
            const bool wide = shape[0] == 'L';
            cases.push_back(
                {"orientation/recurser/" + std::string(shape) + "_" + std::to_string(n) + ".jpg",
                 "orientation/recurser/" + std::string(shape) + "_0.jpg", VIPS_ANGLE_D0,
                 wide ? 1800 : 1200, wide ? 1200 : 1800});
        }
    }
    for (int n = 2; n <= 8; ++n) {
        for (const char* ext : {".jpg", ".webp"}) {
            cases.push_back(
                {"orientation/pillow-hopper/hopper_orientation_" + std::to_string(n) + ext,
                 "orientation/pillow-hopper/hopper.jpg", VIPS_ANGLE_D0, 128, 128});
        }
    }
    // The eXIf chunk comes after the pixels, where most readers never look.
    cases.push_back({"png/png_exif_orientation6.png", "", VIPS_ANGLE_D90, 640, 427});
    cases.push_back({"tiff/g4_fax_orientation6.tif", "", VIPS_ANGLE_D90, 590, 88});
    // Turned by its EXIF tag alone, which HEIF readers disagree about; and turned by irot, which
    // they all apply (the EXIF tag beside it must not turn it again).
    cases.push_back({"heif/iphone7plus_exif6_no_irot.heic", "", VIPS_ANGLE_D90, 3024, 4032});
    cases.push_back({"heif/iphone8plus_irot_exif6_arrow.heic", "", VIPS_ANGLE_D0, 3024, 4032});
    return cases;
}

TEST_F(DescribedPhotosTest, EveryOrientationFixtureIsExportedUprightAsTheAppShowsIt) {
    const fs::path images = test::fixtures_dir() / "images";
    if (test::fixtures_dir().empty() || !fs::is_directory(images / "orientation")) {
        GTEST_SKIP() << "the shared fixtures are not there (../shared/fixtures)";
    }
    if (!have_exiftool()) {
        GTEST_SKIP() << "exiftool is not installed (scripts/install-deps installs "
                        "libimage-exiftool-perl); it reads the copies' tags";
    }
    const std::vector<Case> cases = orientation_cases();
    // Each under a name of its own, so that every copy has a name of its own too.
    std::vector<fs::path> sources;
    for (const Case& c : cases) {
        const fs::path from = images / c.fixture;
        const fs::path to = dir / "in" /
                            (from.stem().string() + "_" + from.extension().string().substr(1) +
                             from.extension().string());
        fs::create_directories(to.parent_path());
        fs::copy_file(from, to);
        sources.push_back(to);
    }
    const PhotoExportResult result =
        export_described_photos(project_over(sources), dir / "out", {});
    ASSERT_EQ(result.written.size(), cases.size());
    ASSERT_TRUE(result.skipped.empty()) << result.skipped.front();

    for (std::size_t i = 0; i < cases.size(); ++i) {
        const Case& c = cases[i];
        SCOPED_TRACE(c.fixture);
        const VImage copy = displayed(result.written[i]);
        EXPECT_EQ(copy.width(), c.width);
        EXPECT_EQ(copy.height(), c.height);
        const VImage reference =
            c.reference.empty() ? VImage::new_from_file((images / c.fixture).c_str()).rot(c.turn)
                                : VImage::new_from_file((images / c.reference).c_str());
        EXPECT_LT(difference(copy, reference), 12.0);
        EXPECT_LT(difference(copy, imaging::load_oriented(sources[i])), 12.0)
            << "not as the app shows it";
    }
    // The Display P3 profile of the turned HEIF stays with its pixels.
    const VImage heif_source = VImage::new_from_file(sources[sources.size() - 2].c_str());
    const VImage heif_copy = VImage::new_from_file(result.written[sources.size() - 2].c_str());
    std::size_t source_size = 0;
    std::size_t copy_size = 0;
    const void* source_icc = heif_source.get_blob(VIPS_META_ICC_NAME, &source_size);
    ASSERT_TRUE(heif_copy.get_typeof(VIPS_META_ICC_NAME)) << "the colour profile was lost";
    const void* copy_icc = heif_copy.get_blob(VIPS_META_ICC_NAME, &copy_size);
    EXPECT_EQ(std::string(static_cast<const char*>(copy_icc), copy_size),
              std::string(static_cast<const char*>(source_icc), source_size));
}

// A turned copy is written from the picture as it is stored: same depth, same bands, same colour
// profile, not the app's 8-bit working copy.
TEST_F(DescribedPhotosTest, ATurnedCopyKeepsItsDepthAndColourProfile) {
    const VImage p3 = test::solid(60, 40, {200, 40, 30}).icc_transform("p3");
    std::size_t profile_size = 0;
    const void* profile = p3.get_blob(VIPS_META_ICC_NAME, &profile_size);
    const std::string p3_profile(static_cast<const char*>(profile), profile_size);
    struct Output {
        std::string name;
        VipsBandFormat format;
    };
    const Output outputs[] = {{"deep.tif", VIPS_FORMAT_USHORT},
                              {"p3.jpg", VIPS_FORMAT_UCHAR},
                              {"p3.webp", VIPS_FORMAT_UCHAR}};
    std::vector<fs::path> sources;
    for (const Output& o : outputs) {
        VImage image =
            o.format == VIPS_FORMAT_USHORT
                ? (p3 * 257)
                      .cast(VIPS_FORMAT_USHORT)
                      .copy(VImage::option()->set("interpretation", VIPS_INTERPRETATION_RGB16))
                : p3.copy();
        image.set(VIPS_META_ORIENTATION, 8);
        sources.push_back(dir / "in" / o.name);
        fs::create_directories(dir / "in");
        image.write_to_file(sources.back().c_str());
    }
    const auto result = export_described_photos(project_over(sources), dir / "out", {});
    ASSERT_EQ(result.written.size(), sources.size());
    for (std::size_t i = 0; i < sources.size(); ++i) {
        SCOPED_TRACE(outputs[i].name);
        const VImage copy = VImage::new_from_file(result.written[i].c_str());
        EXPECT_EQ(copy.width(), 40);
        EXPECT_EQ(copy.height(), 60);
        EXPECT_EQ(copy.format(), outputs[i].format);
        EXPECT_FALSE(copy.get_typeof(VIPS_META_ORIENTATION) &&
                     copy.get_int(VIPS_META_ORIENTATION) != 1);
        ASSERT_TRUE(copy.get_typeof(VIPS_META_ICC_NAME));
        std::size_t size = 0;
        const void* kept = copy.get_blob(VIPS_META_ICC_NAME, &size);
        EXPECT_EQ(std::string(static_cast<const char*>(kept), size), p3_profile);
    }
}

} // namespace
} // namespace tav::pipeline
