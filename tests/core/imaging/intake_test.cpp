/*
 * Checks how pictures come into the program: which paths a scan keeps or names as passed over, and
 * how a file is loaded upright in one of a few pixel layouts. Most tests build their own input,
 * writing a picture with libvips or assembling bytes by hand, then load it and compare size,
 * layout and sampled colours. Others use a shared fixtures folder and are skipped when it is
 * absent. Two outcomes are kept apart throughout: ImageRejected for a file that is refused by a
 * rule, and other exceptions for one that could not be decoded. Size limits come from the
 * process-wide settings, which the fixture resets after each test.
 */
#include "core/config.h"
#include "core/imaging/intake.h"
#include "support/fixtures.h"
#include "support/temp_dir.h"

#include <array>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <fcntl.h>
#include <fstream>
#include <functional>
#include <future>
#include <gtest/gtest.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>
#include <vips/vips8>

namespace fs = std::filesystem;
using tav::imaging::ImageRejected;
using tav::imaging::Layout;
using tav::imaging::layout_of;
using tav::imaging::load_oriented;
using tav::test::TempDir;
using vips::VImage;

namespace {

using tav::test::Rgb;
using tav::test::solid;

// Any two of these colours differ by at least 200 in one channel, so even the tolerance of 40 used
// for lossy formats cannot take one quadrant for another.
constexpr Rgb kRed{220, 20, 20};
constexpr Rgb kGreen{20, 200, 20};
constexpr Rgb kBlue{20, 20, 220};
constexpr Rgb kWhite{240, 240, 240};

// An upright reference picture whose quadrants tell every rotation and mirror apart.
VImage quadrants(int w, int h) {
    const int hw = w / 2;
    const int hh = h / 2;
    // The white background shows through as the lower right quadrant. Using w - hw and h - hh lets
    // the parts cover odd sizes too, and copy_memory renders the result once instead of at every
    // later use.
    return solid(w, h, kWhite)
        .insert(solid(hw, hh, kRed), 0, 0)
        .insert(solid(w - hw, hh, kGreen), hw, 0)
        .insert(solid(hw, h - hh, kBlue), 0, hh)
        .copy_memory();
}

// The stored picture that becomes `upright` once orientation `o` is applied.
VImage stored_for(const VImage& upright, int o) {
    // This applies the inverse of what the loader does. Orientation 6 is shown by a quarter turn
    // clockwise, so the stored picture is turned 270 degrees, and 8 is the mirror case of that.
    // The flips, the half turn and the two diagonal mirrors 5 and 7 are their own inverses. From 5
    // to 8 the sides swap: an upright 48x32 picture is stored as 32x48.
    switch (o) {
    case 2:
        return upright.flip(VIPS_DIRECTION_HORIZONTAL);
    case 3:
        return upright.rot(VIPS_ANGLE_D180);
    case 4:
        return upright.flip(VIPS_DIRECTION_VERTICAL);
    case 5:
        return upright.rot(VIPS_ANGLE_D90).flip(VIPS_DIRECTION_HORIZONTAL);
    case 6:
        return upright.rot(VIPS_ANGLE_D270);
    case 7:
        return upright.rot(VIPS_ANGLE_D270).flip(VIPS_DIRECTION_HORIZONTAL);
    case 8:
        return upright.rot(VIPS_ANGLE_D90);
    default:
        return upright;
    }
}

std::vector<double> pixel(const VImage& image, int x, int y) {
    return image.getpoint(x, y);
}

void expect_colour(const VImage& image, int x, int y, const Rgb& want, double tolerance,
                   const std::string& what) {
    const auto p = pixel(image, x, y);
    // The check guards the three reads below, and a one-band grey picture stops here. A fatal
    // failure leaves this helper only, so the calling test goes on. An alpha band, if there is
    // one, is not compared.
    ASSERT_GE(p.size(), 3u) << what;
    for (int b = 0; b < 3; ++b) {
        EXPECT_NEAR(p[b], want[b], tolerance) << what << " at (" << x << "," << y << ") band " << b;
    }
}

void expect_quadrants(const VImage& image, int w, int h, double tolerance,
                      const std::string& what) {
    // The size comes first because sampling outside a smaller picture would throw instead of
    // giving a readable failure.
    ASSERT_EQ(image.width(), w) << what;
    ASSERT_EQ(image.height(), h) << what;
    // Samples are taken at the middle of each quadrant, away from the edges where lossy
    // compression mixes colours; for 48x32 these are (12,8), (36,8), (12,24) and (36,24).
    expect_colour(image, w / 4, h / 4, kRed, tolerance, what);
    expect_colour(image, 3 * w / 4, h / 4, kGreen, tolerance, what);
    expect_colour(image, w / 4, 3 * h / 4, kBlue, tolerance, what);
    expect_colour(image, 3 * w / 4, 3 * h / 4, kWhite, tolerance, what);
}

std::string read_bytes(const fs::path& path) {
    return tav::test::read_text(path);
}

void write_bytes(const fs::path& path, const std::string& bytes) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    // Writing by size keeps the zero bytes that binary picture data contains, and the truncating
    // open drops the rest of a longer file written earlier under the same name.
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

// The checksum PNG requires after each chunk, worked out bit by bit. A reader may reject or skip a
// chunk whose sum is wrong, so the hand-made chunks would not test what they are meant to.
std::uint32_t crc32(const std::string& data) {
    std::uint32_t crc = 0xffffffffu;
    for (unsigned char c : data) {
        crc ^= c;
        for (int k = 0; k < 8; ++k) {
            // Subtracting the lowest bit from zero gives a mask of all ones when it is set and
            // zero otherwise, so the polynomial is mixed in only when a one is shifted out.
            crc = (crc >> 1) ^ (0xedb88320u & (0u - (crc & 1u)));
        }
    }
    return ~crc;
}

std::string be32(std::uint32_t v) {
    // Highest byte first, as PNG stores its numbers: 12001 is 0x2ee1 and becomes 00 00 2e e1.
    return {static_cast<char>(v >> 24), static_cast<char>(v >> 16), static_cast<char>(v >> 8),
            static_cast<char>(v)};
}

std::string png_chunk(const std::string& type, const std::string& data) {
    // The length counts the data alone, while the checksum covers type and data. A chunk without
    // data is therefore 12 bytes long: length, type and checksum at 4 each.
    return be32(static_cast<std::uint32_t>(data.size())) + type + data + be32(crc32(type + data));
}

// A big-endian TIFF block holding only IFD0 with the Orientation tag.
std::string exif_block(int orientation) {
    // Lengths are given explicitly because the text contains zero bytes, at which a plain literal
    // would end. These ten bytes are the byte order mark, the number 42, the offset 8 of the
    // directory, and its entry count of 1.
    std::string t("MM\0*\0\0\0\x08\0\x01", 10);
    // The entry: tag 0x0112, type 3 for a 16-bit number, and a count of one.
    t += std::string("\x01\x12\0\x03\0\0\0\x01", 8);
    // A 16-bit value sits in the first half of its four-byte field, so orientation 6 is stored as
    // 00 06 00 00. The four zeros after it say that no further directory follows.
    t += std::string{'\0', static_cast<char>(orientation), '\0', '\0'};
    t += std::string(4, '\0');
    return t;
}

// Writes a PNG whose orientation lives in an eXIf chunk after the pixel data, where phones and
// converters put it and where libvips does not look.
void save_png_with_exif(const VImage& image, const fs::path& path, int orientation) {
    image.pngsave(path.c_str());
    std::string png = read_bytes(path);
    // The closing IEND chunk has no data and is 12 bytes long. The new chunk must go in front of
    // it, since readers stop there; the check below confirms the position by the type, which
    // follows the 4 length bytes.
    const std::size_t iend = png.size() - 12;
    ASSERT_EQ(png.substr(iend + 4, 4), "IEND");
    png.insert(iend, png_chunk("eXIf", exif_block(orientation)));
    write_bytes(path, png);
}

// A PNG that is little more than a header: any attempt to decode its pixels fails.
void write_header_only_png(const fs::path& path, std::uint32_t w, std::uint32_t h) {
    // The header's 13 bytes are width, height, 8 bits per sample, colour type 2 for RGB, and zeros
    // for compression, filter and interlacing.
    const std::string ihdr = be32(w) + be32(h) + std::string("\x08\x02\0\0\0", 5);
    // The start of a zlib stream: readers need the first IDAT to finish the header.
    const std::string idat("\x78\x9c\x62\x60", 4);
    write_bytes(path, std::string("\x89PNG\r\n\x1a\n", 8) + png_chunk("IHDR", ihdr) +
                          png_chunk("IDAT", idat) + png_chunk("IEND", ""));
}

// A real small JPEG whose frame header is patched to claim another size.
void write_jpeg_claiming(const fs::path& path, int w, int h) {
    solid(16, 16, kRed).jpegsave(path.c_str());
    std::string jpeg = read_bytes(path);
    // The search begins after the two-byte start marker and looks for a baseline (0xc0) or
    // progressive (0xc2) frame header. The loop bound keeps the furthest byte touched, i + 8,
    // inside the file.
    for (std::size_t i = 2; i + 9 < jpeg.size(); ++i) {
        const auto marker = static_cast<unsigned char>(jpeg[i + 1]);
        if (static_cast<unsigned char>(jpeg[i]) == 0xff && (marker == 0xc0 || marker == 0xc2)) {
            // Marker, segment length and sample precision take the first five bytes; height comes
            // next and then width. A claimed 12001x10000 is written as 27 10 for the height and 2e
            // e1 for the width.
            jpeg[i + 5] = static_cast<char>(h >> 8);
            jpeg[i + 6] = static_cast<char>(h & 0xff);
            jpeg[i + 7] = static_cast<char>(w >> 8);
            jpeg[i + 8] = static_cast<char>(w & 0xff);
            write_bytes(path, jpeg);
            return;
        }
    }
    FAIL() << "no frame header in the JPEG";
}

class Intake : public ::testing::Test {
protected:
    // Some tests lower the limits on megapixels and file size. Those settings are global, so a
    // limit left in place would make later tests refuse ordinary pictures.
    void TearDown() override { tav::config::reset_to_defaults(); }
    TempDir dir;
};

TEST(IsImagePath, ExtensionRules) {
    // None of these files exist, so the answer rests on the text of the path alone. Case is
    // ignored and the last extension decides. A name with nothing but dots before the extension,
    // such as .jpg or ..jpg, is no picture, while .hidden.png is one.
    const std::vector<std::pair<std::string, bool>> cases = {
        {"a.jpg", true},       {"b.JPG", true},           {"c.Jpeg", true},
        {"d.heic", true},      {"e.HIF", true},           {"f.tiff", true},
        {"camera.hif", true},  {"g.webp", true},          {"h.bmp", true},
        {"i.gif", true},       {"j.png", true},           {"k.tif", true},
        {"l.heif", true},      {"archive.tar.png", true}, {"notes.txt", false},
        {"noext", false},      {".jpg", false},           {"..jpg", false},
        {".hidden.png", true}, {"dir/x.svg", false},      {"x.jpg.txt", false},
    };
    for (const auto& [path, want] : cases) {
        EXPECT_EQ(tav::imaging::is_image_path(path), want) << path;
    }
}

TEST_F(Intake, ScanFolderKeepsSortedRegularPictureFiles) {
    // The files hold a single letter, which shows that the scan goes by name and file type and
    // does not look into them.
    tav::test::write_text(dir / "in/b.JPG", "x");
    tav::test::write_text(dir / "in/a.png", "x");
    tav::test::write_text(dir / "in/notes.txt", "x");
    tav::test::write_text(dir / "in/.DS_Store", "x");
    tav::test::write_text(dir / "in/.hidden.gif", "x");
    fs::create_directories(dir / "in/d.jpg");
    // A link counts as what it points to: this one leads to a file and is kept, the next leads to
    // a folder and is dropped in spite of its picture name.
    fs::create_symlink(dir / "in/a.png", dir / "in/link.jpg");
    fs::create_symlink(dir / "in/d.jpg", dir / "in/dirlink.png");
    ASSERT_EQ(::mkfifo((dir / "in/pipe.jpg").c_str(), 0600), 0);

    const auto found = tav::imaging::scan_inputs(dir / "in");
    const std::vector<fs::path> want = {dir / "in/.hidden.gif", dir / "in/a.png", dir / "in/b.JPG",
                                        dir / "in/link.jpg"};
    EXPECT_EQ(found, want);
}

// What a scan leaves out of a folder or a selection is named with the reason; sub-folders and
// hidden files that are not pictures are not the user's files to list.
TEST_F(Intake, PassedOverFilesAreNamedWithTheirReasons) {
    tav::test::write_text(dir / "in/b.JPG", "x");
    tav::test::write_text(dir / "in/notes.txt", "x");
    tav::test::write_text(dir / "in/README", "x");
    tav::test::write_text(dir / "in/.DS_Store", "x");
    fs::create_directories(dir / "in/d.jpg");
    fs::create_directories(dir / "in/sub");
    // The target is never created, so the link has a picture's name but no file behind it and is
    // reported as not a regular file.
    fs::create_symlink(dir / "in/gone.png", dir / "in/dangling.png");
    ASSERT_EQ(::mkfifo((dir / "in/pipe.jpg").c_str(), 0600), 0);
    using tav::imaging::PassedOver;
    const auto folder = tav::imaging::passed_over(dir / "in");
    // The order is part of the result: paths are sorted by character value, which puts README
    // before the lower-case names.
    const std::vector<std::pair<fs::path, std::string>> want = {
        {dir / "in/README", "not a picture file"},
        {dir / "in/dangling.png", "not a regular file"},
        {dir / "in/notes.txt", "not a picture file"},
        {dir / "in/pipe.jpg", "not a regular file"},
    };
    // The sizes must agree before the loop uses one index for both lists.
    ASSERT_EQ(folder.size(), want.size());
    for (std::size_t i = 0; i < want.size(); ++i) {
        EXPECT_EQ(folder[i].path, want[i].first);
        EXPECT_EQ(folder[i].reason, want[i].second);
    }

    // Here the same kinds of entry are reported that a folder scan keeps quiet about: .DS_Store
    // and a sub-folder were picked one by one, so each gets a reason.
    const auto chosen = tav::imaging::passed_over(
        std::vector<fs::path>{dir / "in/b.JPG", dir / "in/.DS_Store", dir / "in/sub"});
    ASSERT_EQ(chosen.size(), 2u);
    EXPECT_EQ(chosen[0].path, dir / "in/.DS_Store");
    EXPECT_EQ(chosen[0].reason, "not a picture file");
    EXPECT_EQ(chosen[1].path, dir / "in/sub");
    EXPECT_EQ(chosen[1].reason, "a folder");
    EXPECT_TRUE(tav::imaging::passed_over(dir / "in/notes.txt").empty());
}

// Sony, Canon and Fujifilm cameras name their HEIF pictures .HIF; libheif reads them as any HEIF.
TEST_F(Intake, CameraHifPicturesAreScannedAndDecodedAsHeif) {
    const fs::path fixtures = tav::test::fixtures_dir();
    if (fixtures.empty()) {
        GTEST_SKIP() << "the shared fixtures folder is not beside the repository";
    }
    const fs::path camera = fixtures / "images/heif/sony_a7s3_10bit.hif";
    fs::create_directories(dir / "card");
    // The same picture is copied under an upper-case and a lower-case extension, so both spellings
    // go through the scan and the decoder.
    fs::copy_file(camera, dir / "card/DSC00001.HIF");
    fs::copy_file(camera, dir / "card/dsc00002.hif");
    const auto found = tav::imaging::scan_inputs(dir / "card");
    ASSERT_EQ(found.size(), 2u);
    EXPECT_TRUE(tav::imaging::passed_over(dir / "card").empty());
    for (const fs::path& path : found) {
        EXPECT_EQ(tav::imaging::upright_size(path), (tav::imaging::Size{4240, 2832})) << path;
        const VImage small = tav::imaging::load_oriented_reduced(path, 0.1);
        EXPECT_EQ(small.bands(), 3) << path;
        // Whatever depth the camera stored, callers are given three bands of 8 bits.
        EXPECT_EQ(small.format(), VIPS_FORMAT_UCHAR) << path;
    }
}

TEST_F(Intake, ScanListAndSinglePaths) {
    tav::test::write_text(dir / "z.png", "x");
    tav::test::write_text(dir / "notes.txt", "x");
    tav::test::write_text(dir / "a.jpg", "x");
    // Unlike a single path, the entries of a list must exist: missing.jpg is dropped along with
    // the text file, and the rest comes back sorted although z.png was given first.
    EXPECT_EQ(tav::imaging::scan_inputs(std::vector<fs::path>{dir / "z.png", dir / "missing.jpg",
                                                              dir / "notes.txt", dir / "a.jpg"}),
              (std::vector<fs::path>{dir / "a.jpg", dir / "z.png"}));

    // A single path is kept on its extension alone; existence is the loader's concern.
    EXPECT_EQ(tav::imaging::scan_inputs(dir / "missing.jpeg"),
              std::vector<fs::path>{dir / "missing.jpeg"});
    EXPECT_TRUE(tav::imaging::scan_inputs(dir / "notes.txt").empty());
    EXPECT_TRUE(tav::imaging::scan_inputs(dir / "no-such-folder").empty());
}

TEST_F(Intake, MissingFileFailsWithTheConvertersError) {
    try {
        load_oriented(dir / "missing.jpeg");
        FAIL() << "a missing file loaded";
    } catch (const ImageRejected& e) {
        // The handler for refusals stands first, so that a refusal cannot be counted as the
        // ordinary loading failure that is expected here.
        FAIL() << "a missing file is not a refusal: " << e.what();
    } catch (const std::exception& e) {
        EXPECT_NE(std::string(e.what()), "");
    }
}

// Each orientation, written by libvips into the format's own metadata, comes out upright.
TEST_F(Intake, EveryOrientationComesOutUprightInEveryFormat) {
    // The picture is wider than tall, so a load that forgets to swap the sides for orientations 5
    // to 8 already fails on the size.
    const VImage upright = quadrants(48, 32);
    for (const std::string ext : {"jpg", "png", "webp", "tif", "heic"}) {
        for (int o = 1; o <= 8; ++o) {
            const fs::path path = dir / ("o" + std::to_string(o) + "." + ext);
            // The copy is rendered into memory first, so the orientation set below belongs to this
            // picture and leaves the upright reference as it was.
            VImage stored = stored_for(upright, o).copy_memory();
            if (ext == "png") {
                // For PNG the tag is put in by hand at the place the loader has to search for
                // itself; the other formats get theirs from libvips.
                save_png_with_exif(stored, path, o);
            } else {
                stored.set("orientation", o);
                if (ext == "jpg") {
                    stored.jpegsave(path.c_str(), VImage::option()->set("Q", 95));
                } else if (ext == "heic") {
                    stored.heifsave(path.c_str(), VImage::option()->set("Q", 95));
                } else {
                    stored.write_to_file(path.c_str());
                }
            }
            const VImage loaded = load_oriented(path);
            EXPECT_EQ(layout_of(loaded), Layout::RGB) << path;
            expect_quadrants(loaded, 48, 32, 40, path.filename().string());
            EXPECT_EQ(tav::imaging::upright_size(path), (tav::imaging::Size{48, 32})) << path;

            // Written out again, the upright picture must not carry its old orientation along.
            const fs::path again = dir / ("again_" + path.filename().string() + ".jpg");
            loaded.jpegsave(again.c_str());
            // autorot turns a picture by whatever tag it carries. Had the upright picture kept its
            // old tag, it would be turned a second time here and the quadrants would be in the
            // wrong places.
            expect_quadrants(VImage::new_from_file(again.c_str()).autorot(), 48, 32, 40,
                             "rewritten " + path.filename().string());
        }
    }
}

TEST_F(Intake, SharedOrientationSetsMatchTheirUprightReference) {
    const fs::path fixtures = tav::test::fixtures_dir();
    if (fixtures.empty()) {
        GTEST_SKIP() << "the shared fixtures folder is not beside the repository";
    }
    const fs::path set = fixtures / "images/orientation/recurser";
    for (const std::string kind : {"Landscape", "Portrait"}) {
        const VImage reference = load_oriented(set / (kind + "_0.jpg"));
        for (int o = 1; o <= 8; ++o) {
            const fs::path path = set / (kind + "_" + std::to_string(o) + ".jpg");
            const VImage loaded = load_oriented(path);
            // Width and height are settled first, since an average difference says something only
            // for pictures of the same size.
            ASSERT_EQ(loaded.width(), reference.width()) << path;
            ASSERT_EQ(loaded.height(), reference.height()) << path;
            // Lossy files cannot match exactly, so the mean difference over all pixels, on a scale
            // up to 255, has to stay small instead.
            EXPECT_LT((loaded.cast(VIPS_FORMAT_FLOAT) - reference).abs().avg(), 8.0) << path;
        }
    }
    const fs::path hopper = fixtures / "images/orientation/pillow-hopper";
    const VImage reference = load_oriented(hopper / "hopper.jpg");
    // The plain hopper.jpg is the upright reference, so the tagged copies start at 2. They are
    // WebP compared with a JPEG, which is why the limit is looser than above.
    for (int o = 2; o <= 8; ++o) {
        const fs::path path = hopper / ("hopper_orientation_" + std::to_string(o) + ".webp");
        const VImage loaded = load_oriented(path);
        EXPECT_LT((loaded.cast(VIPS_FORMAT_FLOAT) - reference).abs().avg(), 12.0) << path;
    }
}

// libheif already applies irot/imir; the EXIF tag counts only for a file without them.
TEST_F(Intake, SharedHeifAndOtherCarriersComeOutUpright) {
    const fs::path fixtures = tav::test::fixtures_dir();
    if (fixtures.empty()) {
        GTEST_SKIP() << "the shared fixtures folder is not beside the repository";
    }
    const fs::path images = fixtures / "images";
    // The sizes are those of the upright picture. For the file that carries both a HEIF rotation
    // and EXIF orientation 6, applying both would turn it a quarter too far and give 4032x3024.
    const std::vector<std::tuple<std::string, int, int>> cases = {
        {"heif/iphone8plus_irot_exif6_arrow.heic", 3024, 4032},
        {"heif/iphone7plus_exif6_no_irot.heic", 3024, 4032},
        {"heif/android_single_image.heic", 1080, 1920},
        {"png/png_exif_orientation6.png", 640, 427},
        {"tiff/g4_fax_orientation6.tif", 590, 88},
    };
    for (const auto& [name, w, h] : cases) {
        const VImage loaded = load_oriented(images / name);
        EXPECT_EQ(loaded.width(), w) << name;
        EXPECT_EQ(loaded.height(), h) << name;
        EXPECT_EQ(tav::imaging::upright_size(images / name), (tav::imaging::Size{w, h})) << name;
    }

    // A reduced load may use the file's stored thumbnail: it must be upright like the picture.
    const fs::path arrow = images / "heif/iphone8plus_irot_exif6_arrow.heic";
    const VImage full = load_oriented(arrow);
    const VImage reduced = tav::imaging::load_oriented_reduced(arrow, 0.05);
    // A twentieth of 3024 is 151.2, so the reduced picture must be at least 152 wide; being
    // narrower than 3024 shows that a reduction took place.
    ASSERT_GE(reduced.width(), 0.05 * 3024);
    ASSERT_LT(reduced.width(), 3024);
    // Multiplying crosswise checks the 3:4 shape without rounding: 3024 * 4 and 4032 * 3 are both
    // 12096.
    EXPECT_EQ(reduced.width() * 4, reduced.height() * 3);
    // The vertical scale is given separately so that the full picture lands on the exact size of
    // the reduced one and the two can be subtracted.
    const VImage shrunk = full.resize(
        static_cast<double>(reduced.width()) / full.width(),
        VImage::option()->set("vscale", static_cast<double>(reduced.height()) / full.height()));
    const double upright = (shrunk.cast(VIPS_FORMAT_FLOAT) - reduced).abs().avg();
    // A half turn keeps width and height, so the size checks above would miss it. The reduced
    // picture must be at least three times closer to the upright version than to the turned one.
    const double turned =
        (shrunk.rot(VIPS_ANGLE_D180).cast(VIPS_FORMAT_FLOAT) - reduced).abs().avg();
    EXPECT_LT(upright * 3, turned) << "upright " << upright << ", turned " << turned;
}

TEST_F(Intake, LayoutsAreNormalised) {
    // Palette GIFs with and without a transparent colour.
    VImage rgba = solid(20, 10, kRed).bandjoin(255).copy_memory();
    // The left 5 of 20 columns become fully transparent, which is why column 2 is expected to have
    // alpha 0 and column 12 alpha 255 at the end.
    rgba = rgba.insert(
        VImage::black(5, 10, VImage::option()->set("bands", 4)).cast(VIPS_FORMAT_UCHAR), 0, 0);
    rgba.gifsave((dir / "transparent.gif").c_str());
    solid(20, 10, kRed).gifsave((dir / "opaque.gif").c_str());
    rgba.pngsave((dir / "palette_trns.png").c_str(), VImage::option()->set("palette", true));
    // CMYK JPEG through the built-in CMYK profile.
    solid(20, 10, kRed)
        .icc_export(VImage::option()->set("output_profile", "cmyk"))
        .jpegsave((dir / "cmyk.jpg").c_str());
    // A constant grey of 100, marked as black and white so that it is saved with a single grey
    // band. The 16-bit version made from it holds 100 * 256 = 25600.
    const VImage grey = VImage::black(20, 10)
                            .new_from_image(100)
                            .cast(VIPS_FORMAT_UCHAR)
                            .copy(VImage::option()->set("interpretation", VIPS_INTERPRETATION_B_W));
    grey.pngsave((dir / "grey.png").c_str());
    grey.bandjoin(255).pngsave((dir / "grey_alpha.png").c_str());
    (grey.cast(VIPS_FORMAT_USHORT) * 256)
        .cast(VIPS_FORMAT_USHORT)
        .copy(VImage::option()->set("interpretation", VIPS_INTERPRETATION_GREY16))
        .pngsave((dir / "grey16.png").c_str());
    (solid(20, 10, kGreen).cast(VIPS_FORMAT_USHORT) * 256)
        .cast(VIPS_FORMAT_USHORT)
        .copy(VImage::option()->set("interpretation", VIPS_INTERPRETATION_RGB16))
        .pngsave((dir / "rgb16.png").c_str());
    rgba.webpsave((dir / "alpha.webp").c_str(), VImage::option()->set("lossless", true));

    // Only plain 8-bit grey stays in one band; 16-bit grey becomes RGB, and so does grey with a
    // fully opaque alpha. Transparent pixels keep the result at RGBA.
    const std::vector<std::tuple<std::string, Layout>> cases = {
        {"transparent.gif", Layout::RGBA},
        {"opaque.gif", Layout::RGB},
        {"palette_trns.png", Layout::RGBA},
        {"cmyk.jpg", Layout::RGB},
        {"grey.png", Layout::L},
        {"grey_alpha.png", Layout::RGB},
        {"grey16.png", Layout::RGB},
        {"rgb16.png", Layout::RGB},
        {"alpha.webp", Layout::RGBA},
    };
    for (const auto& [name, layout] : cases) {
        const VImage loaded = load_oriented(dir / name);
        EXPECT_EQ(layout_of(loaded), layout) << name;
        EXPECT_EQ(loaded.format(), VIPS_FORMAT_UCHAR) << name;
        EXPECT_EQ(loaded.width(), 20) << name;
    }
    // Going through CMYK and back shifts strong colours noticeably, so this tolerance is far wider
    // than the one for the lossless 16-bit file.
    expect_colour(load_oriented(dir / "cmyk.jpg"), 10, 5, kRed, 60, "CMYK red");
    expect_colour(load_oriented(dir / "rgb16.png"), 10, 5, kGreen, 2, "16-bit green");
    // The stored 25600 has to be scaled down by 256 and come out near 100; clipping it to 8 bits
    // would give 255.
    EXPECT_NEAR(pixel(load_oriented(dir / "grey16.png"), 10, 5)[0], 100, 1);
    EXPECT_EQ(pixel(load_oriented(dir / "transparent.gif"), 2, 5)[3], 0);
    EXPECT_EQ(pixel(load_oriented(dir / "transparent.gif"), 12, 5)[3], 255);
}

TEST_F(Intake, SharedLayoutFixtures) {
    const fs::path fixtures = tav::test::fixtures_dir();
    if (fixtures.empty()) {
        GTEST_SKIP() << "the shared fixtures folder is not beside the repository";
    }
    const fs::path images = fixtures / "images";
    // A width of -1 means that the size is not compared for that file, just its layout and format.
    const std::vector<std::tuple<std::string, Layout, int, int>> cases = {
        {"jpeg/cmyk_ycck_adobe.jpg", Layout::RGB, 100, 100},
        {"jpeg/greyscale_1component.jpg", Layout::L, 128, 128},
        {"png/palette_trns.png", Layout::RGBA, 64, 64},
        {"png/pngsuite_basn3p08_palette.png", Layout::RGB, 32, 32},
        {"png/pngsuite_basn0g16_grey16.png", Layout::RGB, 32, 32},
        {"png/pngsuite_basn6a16_rgba16.png", Layout::RGBA, 32, 32},
        {"tiff/rgb_16bit_deflate.tiff", Layout::RGB, 100, 40},
        {"tiff/multipage_3pages.tiff", Layout::RGB, 10, 10},
        {"heif/rgba_10bit_alpha.heif", Layout::RGBA, 128, 128},
        {"gif/animated_transparent_cc0.gif", Layout::RGBA, 80, 80},
        {"webp/animated_lossy_alpha.webp", Layout::RGBA, -1, -1},
    };
    for (const auto& [name, layout, w, h] : cases) {
        const VImage loaded = load_oriented(images / name);
        EXPECT_EQ(layout_of(loaded), layout) << name;
        EXPECT_EQ(loaded.format(), VIPS_FORMAT_UCHAR) << name;
        if (w > 0) {
            EXPECT_EQ(loaded.width(), w) << name;
            EXPECT_EQ(loaded.height(), h) << name;
        }
    }
    // A CMYK JPEG with Adobe's inverted YCCK shows red text on black when read correctly.
    const VImage cmyk = load_oriented(images / "jpeg/cmyk_ycck_adobe.jpg");
    // The dark background holds the mean under half of 255; with the inks read the wrong way round
    // the picture would be mostly light.
    EXPECT_LT(cmyk.avg(), 128.0);
}

TEST_F(Intake, OnlyTheFirstFrameIsUsed) {
    // Three 10-pixel pages stacked: the loader must not return the 30-pixel strip.
    const VImage pages = solid(12, 10, kRed)
                             .join(solid(12, 10, kGreen), VIPS_DIRECTION_VERTICAL)
                             .join(solid(12, 10, kBlue), VIPS_DIRECTION_VERTICAL)
                             .copy_memory();
    VImage animated = pages.copy();
    // This mark tells the savers to cut the 30 rows into three pages of 10; without it they would
    // write one tall picture and the test would show nothing.
    animated.set("page-height", 10);
    animated.gifsave((dir / "anim.gif").c_str());
    animated.tiffsave((dir / "pages.tif").c_str());
    for (const std::string name : {"anim.gif", "pages.tif"}) {
        const VImage loaded = load_oriented(dir / name);
        EXPECT_EQ(loaded.width(), 12) << name;
        EXPECT_EQ(loaded.height(), 10) << name;
        // Red is the first page's colour, so green or blue here would mean that a later page was
        // returned.
        expect_colour(loaded, 6, 5, kRed, 40, name);
    }
}

// The pixel limit is judged on the header alone: these files hold no decodable pixels, so a
// decode before the check would fail differently (and go to the converter).
TEST_F(Intake, PixelLimitIsCheckedOnTheHeader) {
    // 12001 * 10000 is 120,010,000 pixels, just 10,000 over the limit. The message rounds that to
    // 120 megapixels, so it also states the exact sides.
    write_header_only_png(dir / "huge.png", 12001, 10000);
    write_jpeg_claiming(dir / "huge.jpg", 12001, 10000);
    for (const std::string name : {"huge.png", "huge.jpg"}) {
        try {
            load_oriented(dir / name);
            FAIL() << name << " loaded";
        } catch (const ImageRejected& e) {
            EXPECT_EQ(std::string(e.what()), name + " is 12001x10000 (120 megapixels) \u2014 the "
                                                    "limit is 120MP.");
        }
        EXPECT_THROW(tav::imaging::upright_size(dir / name), ImageRejected) << name;
        // Asking for a hundredth of the size does not get round the limit: it applies to the
        // picture as stored, not to the copy that would be returned.
        EXPECT_THROW(tav::imaging::load_oriented_reduced(dir / name, 0.01), ImageRejected) << name;
    }

    // Exactly 120 megapixels passes the check (this header has no pixels to decode after it).
    write_header_only_png(dir / "limit.png", 12000, 10000);
    EXPECT_EQ(tav::imaging::upright_size(dir / "limit.png"), (tav::imaging::Size{12000, 10000}));
    try {
        // Loading is expected to fail for want of pixels, and that is accepted. A refusal is the
        // one outcome that would mean the limit is not inclusive.
        load_oriented(dir / "limit.png");
    } catch (const ImageRejected& e) {
        FAIL() << "exactly 120 megapixels was refused: " << e.what();
    } catch (const std::exception&) {
    }

    // The limit follows the setting at the moment of use.
    tav::config::set("MAX_IMAGE_MEGAPIXELS", 0.0001);
    // The picture has 20 * 10 = 200 pixels, twice the 100 that 0.0001 megapixels allow.
    solid(20, 10, kRed).jpegsave((dir / "small.jpg").c_str());
    EXPECT_THROW(load_oriented(dir / "small.jpg"), ImageRejected);
}

TEST_F(Intake, ExactlyOneHundredTwentyMegapixelsLoads) {
    // A single grey band keeps the decoded picture at 120 million bytes, a third of what RGB would
    // take. Unlike the header-only files above, this one has real pixels and is decoded in full.
    const VImage grey = VImage::black(12000, 10000)
                            .copy(VImage::option()->set("interpretation", VIPS_INTERPRETATION_B_W));
    grey.jpegsave((dir / "limit.jpg").c_str());
    const VImage loaded = load_oriented(dir / "limit.jpg");
    EXPECT_EQ(loaded.width(), 12000);
    EXPECT_EQ(loaded.height(), 10000);
    EXPECT_EQ(layout_of(loaded), Layout::L);
}

TEST_F(Intake, FileSizeLimitIsInclusive) {
    tav::config::set("MAX_IMAGE_FILE_MB", 1);
    solid(64, 64, kGreen).jpegsave((dir / "exact.jpg").c_str());
    std::string jpeg = read_bytes(dir / "exact.jpg");
    jpeg.resize(1048576, '\0'); // bytes after the end-of-image marker are ignored by decoders
    write_bytes(dir / "exact.jpg", jpeg);
    // One byte more, 1,048,577 in all, is over the limit. The message still says 1MB for both
    // numbers because it shows whole megabytes.
    write_bytes(dir / "over.jpg", jpeg + '\0');

    EXPECT_EQ(load_oriented(dir / "exact.jpg").width(), 64);
    try {
        load_oriented(dir / "over.jpg");
        FAIL() << "a file over the limit loaded";
    } catch (const ImageRejected& e) {
        EXPECT_EQ(std::string(e.what()), "over.jpg is 1MB \u2014 the limit is 1MB per image.");
    }
}

// A FIFO would block the reading thread forever; a device or folder is no picture either.
TEST_F(Intake, OnlyRegularFilesAreOpened) {
    const fs::path fifo = dir / "pipe.jpg";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    fs::create_directories(dir / "folder.png");
    // Loading runs on a second thread so that a blocked open can be noticed after 60 seconds
    // instead of hanging the whole test run.
    auto attempt = std::async(std::launch::async, [&] { return load_oriented(fifo); });
    if (attempt.wait_for(std::chrono::seconds(60)) != std::future_status::ready) {
        // Release the blocked reader so the test can end.
        const int fd = ::open(fifo.c_str(), O_WRONLY | O_NONBLOCK);
        // Opening for writing without blocking succeeds only while a reader has the pipe open.
        // Closing it again gives that reader an end of file. This must happen before the test
        // returns, because the future's destructor waits for the thread.
        if (fd >= 0) {
            ::close(fd);
        }
        FAIL() << "loading a FIFO blocked";
    }
    // get() throws again, in this thread, whatever the loader threw in the other.
    EXPECT_THROW(attempt.get(), ImageRejected);
    for (const fs::path& path : {fs::path("/dev/null"), dir / "folder.png"}) {
        try {
            load_oriented(path);
            FAIL() << path << " loaded";
        } catch (const ImageRejected& e) {
            EXPECT_NE(std::string(e.what()).find("not a regular file"), std::string::npos);
        }
    }
}

TEST_F(Intake, BadInputNeverCrashes) {
    solid(64, 48, kBlue).jpegsave((dir / "whole.jpg").c_str());
    const std::string jpeg = read_bytes(dir / "whole.jpg");
    write_bytes(dir / "truncated.jpg", jpeg.substr(0, jpeg.size() / 2));
    tav::test::write_text(dir / "text.jpg", "this is not a picture\n");
    write_bytes(dir / "empty.jpg", "");
    write_bytes(dir / "garbage.png", std::string("\x89PNG\r\n\x1a\n", 8) + std::string(200, 'x'));
    // A damaged file may load in part or fail; both are accepted. What is ruled out is a crash, a
    // picture without width, or an error with next to no text.
    for (const std::string name : {"truncated.jpg", "text.jpg", "empty.jpg", "garbage.png"}) {
        try {
            const VImage loaded = load_oriented(dir / name);
            EXPECT_GT(loaded.width(), 0) << name;
        } catch (const std::exception& e) {
            EXPECT_GT(std::string(e.what()).size(), 10u) << name;
        }
    }

    // An empty file is refused in words a user can act on, before any converter runs.
    for (const auto& read : std::vector<std::function<void()>>{
             [&] { load_oriented(dir / "empty.jpg"); },
             [&] { tav::imaging::upright_size(dir / "empty.jpg"); }}) {
        try {
            read();
            ADD_FAILURE() << "an empty file was read";
        } catch (const ImageRejected& e) {
            EXPECT_STREQ(e.what(), "empty.jpg is empty (0 bytes).");
        }
    }

    // The smallest possible picture and a very long one. The second has 600,000 pixels, far under
    // the megapixel limit, so its width of 30000 must not count against it.
    solid(1, 1, kRed).pngsave((dir / "dot.png").c_str());
    solid(30000, 20, kGreen).jpegsave((dir / "panorama.jpg").c_str());
    const VImage dot = load_oriented(dir / "dot.png");
    EXPECT_EQ(dot.width(), 1);
    EXPECT_EQ(dot.height(), 1);
    const VImage panorama = load_oriented(dir / "panorama.jpg");
    EXPECT_EQ(panorama.width(), 30000);
    EXPECT_EQ(panorama.height(), 20);
}

// Orientation metadata from outside is read with bounds checks: nonsense offsets and counts are
// ignored, damaged HEIF structure never crashes.
TEST_F(Intake, MalformedOrientationMetadataIsIgnored) {
    const VImage upright = quadrants(48, 32);
    // The lengths are explicit because of the zero bytes inside. The first offset, 0xfffffff0,
    // wraps to 0 in 32 bits when 16 is added, so a bounds check that adds first would let it
    // through. The last block is well formed, but 9 is outside the valid orientations 1 to 8.
    const std::vector<std::string> blocks = {
        std::string("MM\0*\xff\xff\xff\xf0", 8),                // IFD far outside
        std::string("MM\0*\0\0\0\x08\xff\xff", 10),             // huge entry count
        std::string("II*\0\x08\0\0\0\x01\0\x12\x01\x03\0", 14), // entry cut short
        std::string("Exif\0\0", 6),                             // prefix only
        std::string("MM\0*\0\0\0\x08\0\x01\x01\x12\0\x03\0\0\0\x01\0\x09\0\0", 22), // 9
    };
    for (std::size_t i = 0; i < blocks.size(); ++i) {
        const fs::path path = dir / ("bad" + std::to_string(i) + ".png");
        upright.pngsave(path.c_str());
        std::string png = read_bytes(path);
        png.insert(png.size() - 12, png_chunk("eXIf", blocks[i]));
        write_bytes(path, png);
        // PNG is lossless, so a tolerance of 1 is enough: with its metadata ignored, the picture
        // must come back as it was saved.
        expect_quadrants(load_oriented(path), 48, 32, 1, path.filename().string());
    }

    VImage stored = stored_for(upright, 6).copy_memory();
    stored.set("orientation", 6);
    stored.heifsave((dir / "good.heic").c_str());
    const std::string heic = read_bytes(dir / "good.heic");
    // Up to sixteen places are tried, at bytes 24, 61, 98 and so on below 600, which reaches into
    // the box structure at the start of the file.
    for (std::size_t at = 24; at < std::min<std::size_t>(heic.size(), 600); at += 37) {
        std::string damaged = heic;
        // All eight bits of the byte are inverted, so the value is certain to change; the copy is
        // made anew for each place, which keeps the damage to one byte.
        damaged[at] = static_cast<char>(~damaged[at]);
        write_bytes(dir / "damaged.heic", damaged);
        try {
            const VImage loaded = load_oriented(dir / "damaged.heic");
            EXPECT_GT(loaded.width(), 0);
        } catch (const std::exception& e) {
            EXPECT_GT(std::string(e.what()).size(), 10u) << "byte " << at;
        }
        write_bytes(dir / "cut.heic", heic.substr(0, at));
        // A damaged byte may still leave a readable picture, but a file that ends this early has
        // to fail.
        EXPECT_THROW(load_oriented(dir / "cut.heic"), std::exception) << "cut at " << at;
    }
}

TEST_F(Intake, SharedBrokenFilesNeverCrash) {
    const fs::path fixtures = tav::test::fixtures_dir();
    if (fixtures.empty()) {
        GTEST_SKIP() << "the shared fixtures folder is not beside the repository";
    }
    // The folder is walked as it stands, so a broken file added there is covered without a change
    // here. Either a picture with some width or an error with real text is accepted.
    for (const auto& entry : fs::directory_iterator(fixtures / "images/broken")) {
        try {
            const VImage loaded = load_oriented(entry.path());
            EXPECT_GT(loaded.width(), 0) << entry.path();
        } catch (const std::exception& e) {
            EXPECT_GT(std::string(e.what()).size(), 10u) << entry.path();
        }
    }
}

// A picture the in-process decoders do not take goes through the converter, whose temporary
// file is gone afterwards whether the conversion worked or not.
TEST_F(Intake, ConverterFallbackLeavesNoTemporaryFile) {
    const fs::path tmp = dir / "tmp";
    fs::create_directories(tmp);
    const char* old = std::getenv("TMPDIR");
    // The old value is copied because the setenv below may invalidate the pointer; the pointer
    // itself is used later just to tell whether the variable was set at all.
    const std::string saved = old ? old : "";
    ::setenv("TMPDIR", tmp.c_str(), 1);

    // A 2 x 1 24-bit BMP: red, blue (rows are BGR, padded to 4 bytes).
    std::string bmp = "BM";
    auto le32 = [](std::uint32_t v) {
        return std::string{static_cast<char>(v), static_cast<char>(v >> 8),
                           static_cast<char>(v >> 16), static_cast<char>(v >> 24)};
    };
    // The file header: 14 bytes of it, 40 bytes of picture header and 8 of pixels make 62, and the
    // pixels begin at 14 + 40 = 54.
    bmp += le32(62) + le32(0) + le32(54);
    // The picture header gives its own size of 40, then 2 by 1 pixels, one plane, 24 bits per
    // pixel, no compression and 8 bytes of pixel data; 2835 pixels per metre is about 72 per inch.
    bmp += le32(40) + le32(2) + le32(1) + std::string("\x01\0\x18\0", 4) + le32(0) + le32(8) +
           le32(2835) + le32(2835) + le32(0) + le32(0);
    // Red is stored as 00 00 ff and blue as ff 00 00. These 6 bytes are padded with two zeros,
    // since a row must fill a multiple of 4.
    bmp += std::string("\0\0\xff\xff\0\0\0\0", 8);
    write_bytes(dir / "pair.bmp", bmp);
    tav::test::write_text(dir / "words.jpg", "not a picture at all\n");

    // The error is kept and judged after TMPDIR has been restored; a fatal check at this point
    // would leave the variable changed for the tests that follow.
    std::string converted_error;
    VImage converted;
    try {
        converted = load_oriented(dir / "pair.bmp");
    } catch (const std::exception& e) {
        converted_error = e.what();
    }
    EXPECT_THROW(load_oriented(dir / "words.jpg"), std::exception);
    std::vector<fs::path> left;
    for (const auto& entry : fs::directory_iterator(tmp)) {
        // The folder may also receive files from libraries that use TMPDIR, so only names with the
        // program's own prefix count as left behind.
        if (entry.path().filename().string().rfind("tavelorin-", 0) == 0) {
            left.push_back(entry.path());
        }
    }
    // A variable that was not set before is removed again, since set to empty text it would not be
    // the same as absent.
    if (old) {
        ::setenv("TMPDIR", saved.c_str(), 1);
    } else {
        ::unsetenv("TMPDIR");
    }
    // The text after << is evaluated only when the check fails, so front() is not called on an
    // empty list.
    EXPECT_TRUE(left.empty()) << left.front();
    ASSERT_EQ(converted_error, "") << "the converter could not read a plain BMP";
    ASSERT_EQ(converted.width(), 2);
    EXPECT_EQ(layout_of(converted), Layout::RGB);
    expect_colour(converted, 0, 0, {255, 0, 0}, 1, "BMP left");
    expect_colour(converted, 1, 0, {0, 0, 255}, 1, "BMP right");
}

// A consumer that needs less gets a reduced copy, still upright and never below what it asked.
TEST_F(Intake, ReducedLoadsKeepOrientationAndEnoughPixels) {
    // The upright picture is 4000x3000 and is stored on its side as 3000x4000, so the bounds below
    // also show that the scale is applied to the upright size.
    VImage stored = stored_for(quadrants(4000, 3000), 6).copy_memory();
    stored.set("orientation", 6);
    stored.jpegsave((dir / "big.jpg").c_str());
    quadrants(2000, 1000)
        .pngsave((dir / "big.png").c_str(), VImage::option()->set("compression", 1));

    // A tenth of the picture is 400x300, the least that may come back. JPEG decoding can shrink by
    // steps such as an eighth, which gives 500x375, so a somewhat larger result is allowed up to
    // 800.
    const VImage jpeg = tav::imaging::load_oriented_reduced(dir / "big.jpg", 0.1);
    EXPECT_GE(jpeg.width(), 400);
    EXPECT_GE(jpeg.height(), 300);
    EXPECT_LE(jpeg.width(), 800);
    // The 4:3 shape must hold exactly, as it does for 500x375, where both products are 1500.
    EXPECT_EQ(jpeg.width() * 3, jpeg.height() * 4);
    expect_quadrants(jpeg, jpeg.width(), jpeg.height(), 40, "reduced JPEG");

    const VImage png = tav::imaging::load_oriented_reduced(dir / "big.png", 0.1);
    EXPECT_GE(png.width(), 200);
    EXPECT_LE(png.width(), 400);
    expect_quadrants(png, png.width(), png.height(), 10, "reduced PNG");

    // With a scale of 1 nothing may be taken away, and the picture must still be turned upright.
    const VImage full = tav::imaging::load_oriented_reduced(dir / "big.jpg", 1.0);
    EXPECT_EQ(full.width(), 4000);
    EXPECT_EQ(full.height(), 3000);
}

} // namespace

// The import's memory gate trusts this: only a baseline JPEG streams at a reduced size.
TEST(HeaderFacts, OnlyABaselineJpegStreamsReduced) {
    tav::test::TempDir dir;
    const vips::VImage image = vips::VImage::black(64, 48, vips::VImage::option()->set("bands", 3));
    // libvips writes a baseline JPEG unless told otherwise; the interlace option below makes the
    // same picture progressive. That form spreads the pixels over several scans, so a decoder has
    // to gather the whole picture before it can give out rows.
    image.jpegsave((dir / "baseline.jpg").c_str());
    image.jpegsave((dir / "progressive.jpg").c_str(),
                   vips::VImage::option()->set("interlace", true));
    image.pngsave((dir / "picture.png").c_str());
    const std::vector<std::pair<std::string, bool>> cases = {
        {"baseline.jpg", true}, {"progressive.jpg", false}, {"picture.png", false}};
    for (const auto& [name, streams] : cases) {
        const tav::imaging::HeaderFacts facts = tav::imaging::read_header_facts(dir / name);
        EXPECT_EQ(facts.streams_reduced, streams) << name;
        // The upright size must be filled in for all three files, whether or not the format can
        // stream at a reduced size.
        EXPECT_EQ(facts.upright, (tav::imaging::Size{64, 48})) << name;
    }
}
