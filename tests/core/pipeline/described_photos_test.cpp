/*
 * Exports described photos from small generated projects and reads the results back from disk. One
 * test covers the formats: a source in each is exported, the description is compared with the
 * metadata of its copy, and the sources are then compared with the bytes they had before. The
 * other covers names: it exports twice into one folder and asks between the two runs which files
 * would collide. Some checks depend on what the machine has, exiftool or a shared HEIC picture;
 * they are left out when it is missing, and the test then ends as skipped after the remaining
 * checks have run.
 */
#include "described_photos_support.h"

#include <exiv2/exiv2.hpp>
#include <gtest/gtest.h>
#include <unistd.h>

namespace tav::pipeline {
namespace {

namespace fs = std::filesystem;

TEST_F(DescribedPhotosTest, EveryFormatCarriesTheDescriptionAndTheOriginalsStayAsTheyWere) {
    // One picture per format; the JPEG stored on its side (orientation 6), the GIF converted.
    struct Case {
        std::string source;
        std::string copy;
        std::string text;
    };
    // The order carries meaning: results are matched to cases by index, so the one case that
    // yields no copy has to stay last.
    const std::vector<Case> cases = {
        {"a.jpg", "a_described.jpg", "Ein Café mit grünen Stühlen; ein Schild sagt „Geöffnet“."},
        {"b.png", "b_described.png", "A sign: \"<b>OPEN</b>\" & 'closed' > nothing."},
        {"c.tif", "c_described.tif", "Ελληνικά γράμματα on a wall."},
        {"d.webp", "d_described.webp", "A plain <script>alert(1)</script> description."},
        {"e.gif", "e_described.png", "A small grey square."},
        {"f.jpg", "", ""}, // no description: nothing to export
    };
    test::write_picture(dir / "in" / "a.jpg", 64, 48, 6);
    test::write_picture(dir / "in" / "b.png", 64, 48);
    test::write_picture(dir / "in" / "c.tif", 64, 48);
    test::write_picture(dir / "in" / "d.webp", 64, 48);
    test::write_picture(dir / "in" / "e.gif", 64, 48);
    test::write_picture(dir / "in" / "f.jpg", 64, 48);
    std::vector<std::string> texts;
    std::map<std::string, std::string> before;
    for (const auto& c : cases) {
        texts.push_back(c.text);
        // Read before the export runs, so the comparison at the end is against the untouched
        // source.
        before[c.source] = test::read_text(dir / "in" / c.source);
    }
    const fs::path doc = make_project(texts, "de");

    const fs::path out = dir / "photos";
    const auto written = export_described_photos(doc, out, {}).written;
    ASSERT_EQ(written.size(), 5u);
    const bool have_exiftool = ::access("/usr/bin/exiftool", X_OK) == 0;
    // Stops one short of the end: with six cases k runs from 0 to 4, and f.jpg, which has no copy,
    // is not looked up.
    for (std::size_t k = 0; k + 1 < cases.size(); ++k) {
        const Case& c = cases[k];
        SCOPED_TRACE(c.copy);
        EXPECT_EQ(written[k], out / c.copy);
        const ReadBack r = read_with_exiv2(out / c.copy, "de");
        EXPECT_EQ(r.alt_text, c.text);
        EXPECT_EQ(r.alt_text_lang, c.text);
        EXPECT_EQ(r.description, c.text);
        // The EXIF field holds an ASCII form of the text, unlike the other three, which must match
        // it letter for letter.
        EXPECT_EQ(r.exif, ascii_description(c.text));
        // Upright: the side-stored JPEG comes out 48 wide and 64 high.
        const auto copy = vips::VImage::new_from_file((out / c.copy).c_str());
        EXPECT_EQ(copy.width(), k == 0 ? 48 : 64);
        if (have_exiftool) {
            const auto tool = *exiftool(out / c.copy);
            EXPECT_EQ(tool.value("XMP-iptcCore:AltTextAccessibility", ""), c.text) << tool.dump();
            EXPECT_EQ(tool.value("XMP-iptcCore:AltTextAccessibility-de", ""), c.text);
            EXPECT_EQ(tool.value("XMP-dc:Description", ""), c.text);
            EXPECT_EQ(tool.value("IFD0:ImageDescription", ""), ascii_description(c.text));
        }
    }
    // Spells out one conversion in full, since the loop compares the EXIF field only with what the
    // same function returns: é becomes e, and the low opening quote becomes two commas.
    EXPECT_EQ(ascii_description(cases[0].text),
              "Ein Cafe mit grunen Stuhlen; ein Schild sagt ,,Geoffnet\".");
    for (const auto& [name, bytes] : before) {
        EXPECT_EQ(test::read_text(dir / "in" / name), bytes) << name << " was changed";
    }
    // Comes last because GTEST_SKIP leaves the test at once; by now the exiv2 and byte checks have
    // run, and a failure among them still counts.
    if (!have_exiftool) {
        GTEST_SKIP() << "exiftool is not installed (scripts/install-deps installs "
                        "libimage-exiftool-perl); read back with exiv2 only";
    }
}

TEST_F(DescribedPhotosTest, HeicGetsASidecarAndDuplicatesAndConflictsAreNumbered) {
    std::optional<fs::path> sample;
    const fs::path heif = test::fixtures_dir() / "images" / "heif";
    // Without the shared picture `sample` stays empty and the project covers two pictures instead
    // of three.
    if (!test::fixtures_dir().empty() && fs::exists(heif / "iphone8plus_irot_exif6_arrow.heic")) {
        sample = heif / "iphone8plus_irot_exif6_arrow.heic";
    }
    // Two pictures of one name in two formats: the second copy is numbered like its video.
    test::write_picture(dir / "in" / "same.jpg", 32, 24);
    test::write_picture(dir / "in" / "same.png", 32, 24);
    if (sample) {
        fs::copy_file(*sample, dir / "in" / "z.heic");
    }
    const fs::path doc = make_project({"First.", "Second.", "Ein Haus im Schnee."}, "de");
    const fs::path out = dir / "photos";
    auto written = export_described_photos(doc, out, {}).written;
    // Two copies are certain; the HEIC adds a third when it is there.
    ASSERT_GE(written.size(), 2u);
    EXPECT_EQ(written[0].filename(), "same_described.jpg");
    EXPECT_EQ(written[1].filename(), "same_described_2.png");

    // The question before an export sees the copies in any format, and nothing else.
    test::write_text(out / "same_described_2.jpeg", "older copy in another format");
    test::write_text(out / "unrelated.jpg", "not ours");
    const auto conflicts = described_photo_conflicts(project::read_project(doc), out);
    // Without the sample this is two copies plus the older .jpeg, 3 in all. With it there are
    // three copies, the .jpeg and the HEIC's sidecar, 5 in all: the sidecar collides too although
    // `written` does not list it.
    EXPECT_EQ(conflicts.size(), written.size() + (sample ? 2u : 1u));
    EXPECT_TRUE(std::find(conflicts.begin(), conflicts.end(), out / "unrelated.jpg") ==
                conflicts.end());

    // Keep Both numbers the new copies and leaves the old ones.
    const std::string old_bytes = test::read_text(written[0]);
    const auto again =
        export_described_photos(doc, out, {tav::project::OnConflict::Rename, std::nullopt}).written;
    ASSERT_EQ(again.size(), written.size());
    // A new name alone would not show that the first copy survived, so its bytes are compared as
    // well.
    EXPECT_NE(again[0], written[0]);
    EXPECT_EQ(test::read_text(written[0]), old_bytes);

    if (!sample) {
        GTEST_SKIP() << "no HEIC picture in the shared fixtures";
    }
    ASSERT_EQ(written.size(), 3u);
    EXPECT_EQ(written[2].filename(), "z_described.heic");
    EXPECT_EQ(test::read_text(written[2]), test::read_text(*sample)) << "copied as it is";
    // The sidecar's name is the whole name of the copy with .xmp added, not put in place of .heic.
    const fs::path sidecar = out / "z_described.heic.xmp";
    const ReadBack r = read_with_exiv2(sidecar, "de");
    EXPECT_EQ(r.alt_text, "Ein Haus im Schnee.");
    EXPECT_EQ(r.alt_text_lang, "Ein Haus im Schnee.");
    EXPECT_EQ(r.description, "Ein Haus im Schnee.");
    if (const auto tool = exiftool(sidecar)) {
        EXPECT_EQ(tool->value("XMP-iptcCore:AltTextAccessibility", ""), "Ein Haus im Schnee.")
            << tool->dump();
    }
}

} // namespace
} // namespace tav::pipeline
