// The export never destroys anything of the user's and never hangs on what it reads: it replaces
// only what it may, reads only what passes the render's checks, stops at once when asked, leaves
// no partial file, never opens a copy wider than its original, and says what it could not store.
#include "described_photos_support.h"

#include "core/temp_folder.h"

#include <chrono>
#include <fcntl.h>
#include <future>
#include <gtest/gtest.h>
#include <sys/stat.h>

namespace tav::pipeline {
namespace {

namespace fs = std::filesystem;

std::vector<fs::path> partial_files(const fs::path& folder) {
    return test::files_with(folder, ".partial");
}

unsigned mode_of(const fs::path& file) {
    struct stat st {};
    EXPECT_EQ(::stat(file.c_str(), &st), 0) << file;
    return st.st_mode & 07777;
}

// The overwrite case as it happened: an original named like a copy, in the folder exported into.
TEST_F(DescribedPhotosTest, APictureOfTheProjectIsNeverReplacedWhateverTheChoice) {
    test::write_picture(dir / "in" / "a.jpg", 64, 48);
    test::write_picture(dir / "in" / "a_described.jpg", 640, 480, 1, 90); // the camera original
    test::write_picture(dir / "in" / "c.jpg", 64, 48);
    const fs::path doc = make_project({"A described picture.", "", "Another one."}, "en");
    // A file the import skipped is the user's too.
    Json project = project::read_project(doc);
    test::write_text(dir / "in" / "c_described.jpg", "not a picture the import could read");
    project["skipped"].push_back(
        project::make_skipped((dir / "in" / "c_described.jpg").string(), "unreadable"));
    project::write_project(doc, project);
    const std::string original = test::read_text(dir / "in" / "a_described.jpg");

    for (const PhotoExportOptions& options :
         {PhotoExportOptions{tav::project::OnConflict::Overwrite, std::nullopt},
          PhotoExportOptions{tav::project::OnConflict::Overwrite,
                             std::set<std::string>{"a_described.jpg", "c_described.jpg"}},
          PhotoExportOptions{tav::project::OnConflict::Rename, std::nullopt}}) {
        EXPECT_TRUE(described_photo_conflicts(project, dir / "in").empty())
            << "a picture of the project is not offered for replacing";
        const auto result = export_described_photos(doc, dir / "in", options);
        ASSERT_EQ(result.written.size(), 2u);
        EXPECT_EQ(test::read_text(dir / "in" / "a_described.jpg"), original);
        EXPECT_EQ(test::read_text(dir / "in" / "c_described.jpg"),
                  "not a picture the import could read");
        EXPECT_EQ(result.written[0].parent_path(), dir / "in");
        EXPECT_NE(result.written[0].filename(), "a_described.jpg");
        EXPECT_NE(result.written[1].filename(), "c_described.jpg");
        for (const fs::path& copy : result.written) {
            fs::remove(copy);
        }
    }
}

TEST_F(DescribedPhotosTest, OnlyTheNamesTheUserAgreedToAreReplacedAndNeverAFreshCopy) {
    // Two pictures of one name in two folders: the second copy's own name is "x_described_2.jpg",
    // the name the first copy is numbered to when an original holds "x_described.jpg".
    test::write_picture(dir / "in" / "x.jpg", 64, 48);
    test::write_picture(dir / "in" / "x_described.jpg", 64, 48, 1, 60);
    test::write_picture(dir / "in" / "y.jpg", 64, 48);
    test::write_picture(dir / "other" / "x.jpg", 64, 48, 1, 120);
    const fs::path doc = project_over({dir / "in" / "x.jpg", dir / "in" / "x_described.jpg",
                                       dir / "in" / "y.jpg", dir / "other" / "x.jpg"});
    Json project = project::read_project(doc);
    project["images"][1]["description"] = "";
    project::write_project(doc, project);

    // An older copy of y, and a file that turned up after the question was asked.
    test::write_text(dir / "in" / "y_described.jpg", "older copy of y");
    const auto result = export_described_photos(
        doc, dir / "in",
        {tav::project::OnConflict::Overwrite, std::set<std::string>{"x_described_2.jpg"}});
    ASSERT_EQ(result.written.size(), 3u);
    EXPECT_EQ(result.written[0], dir / "in" / "x_described_2.jpg");
    EXPECT_EQ(result.written[1], dir / "in" / "y_described_2.jpg") << "not agreed to: kept";
    EXPECT_EQ(result.written[2], dir / "in" / "x_described_2_2.jpg") << "a fresh copy is kept";
    EXPECT_EQ(test::read_text(dir / "in" / "y_described.jpg"), "older copy of y");
    const auto first = vips::VImage::new_from_file(result.written[0].c_str());
    const auto last = vips::VImage::new_from_file(result.written[2].c_str());
    EXPECT_GT((first - last).abs().avg(), 10.0) << "two different pictures, two copies";

    // The command line's plain overwrite replaces what is named as a copy, and only that.
    const auto again = export_described_photos(doc, dir / "in", {});
    EXPECT_EQ(again.written[1], dir / "in" / "y_described.jpg");
    EXPECT_NE(test::read_text(dir / "in" / "y_described.jpg"), "older copy of y");
    EXPECT_TRUE(fs::exists(dir / "in" / "x_described.jpg"));
}

// What blocks, spins or fills the disk is refused by the render's own checks before a byte is read.
TEST_F(DescribedPhotosTest, SourcesPassTheRendersChecksSoNothingBlocksSpinsOrFillsTheDisk) {
    fs::create_directories(dir / "in");
    ASSERT_EQ(::mkfifo((dir / "in" / "pipe.jpg").c_str(), 0600), 0);
    fs::create_symlink("/dev/zero", dir / "in" / "zero.jpg");
    {
        // 20 GiB of nothing but a JPEG's first bytes: sparse, so it costs no disk.
        const int fd = ::open((dir / "in" / "huge.jpg").c_str(), O_WRONLY | O_CREAT, 0644);
        ASSERT_GE(fd, 0);
        ASSERT_EQ(::write(fd, "\xff\xd8\xff\xe0", 4), 4);
        ASSERT_EQ(::ftruncate(fd, 20LL << 30), 0);
        ::close(fd);
    }
    config::set("MAX_IMAGE_MEGAPIXELS", 0.002); // 2000 pixels
    test::write_picture(dir / "in" / "wide.png", 100, 100);
    test::write_picture(dir / "in" / "fine.jpg", 40, 30);
    const fs::path doc =
        project_over({dir / "in" / "pipe.jpg", dir / "in" / "zero.jpg", dir / "in" / "huge.jpg",
                      dir / "in" / "wide.png", dir / "in" / "fine.jpg", dir / "in" / "gone.jpg"});

    auto running = std::async(std::launch::async,
                              [&] { return export_described_photos(doc, dir / "out", {}); });
    if (running.wait_for(std::chrono::seconds(60)) != std::future_status::ready) {
        // Unblock a reader stuck on the pipe so the test can end.
        const int fd = ::open((dir / "in" / "pipe.jpg").c_str(), O_WRONLY | O_NONBLOCK);
        ::close(fd);
        FAIL() << "the export hung on one of its sources";
    }
    const auto result = running.get();
    ASSERT_EQ(result.written.size(), 1u);
    EXPECT_EQ(result.written[0].filename(), "fine_described.jpg");
    // What is gone is said first, then what the checks refused, in the project's order.
    ASSERT_EQ(result.skipped.size(), 5u);
    EXPECT_EQ(result.skipped[0], "gone.jpg: source image missing");
    EXPECT_EQ(result.skipped[1],
              "pipe.jpg: pipe.jpg is not a regular file, so it cannot be opened as a picture.");
    EXPECT_EQ(result.skipped[2],
              "zero.jpg: zero.jpg is not a regular file, so it cannot be opened as a picture.");
    EXPECT_EQ(result.skipped[3],
              "huge.jpg: huge.jpg is 20480MB \u2014 the limit is 300MB per image.");
    EXPECT_NE(result.skipped[4].find("the limit is 0.002MP"), std::string::npos)
        << result.skipped[4];
    EXPECT_EQ(result.planned, 6u);
    std::uintmax_t written = 0;
    for (const auto& e : fs::directory_iterator(dir / "out")) {
        written += fs::file_size(e.path());
    }
    EXPECT_LT(written, 1u << 20);
    EXPECT_TRUE(partial_files(dir / "out").empty());
}

// A cancel stops the copy in progress, whether its bytes are being copied or its pixels encoded,
// and leaves neither a partial file nor a copy of it.
TEST_F(DescribedPhotosTest, ACancelStopsTheCopyInProgressAndLeavesNoPartialFile) {
    // An uncompressed TIFF is copied byte for byte; the turned JPEG is encoded again.
    const vips::VImage noise = vips::VImage::gaussnoise(3000, 2000).cast(VIPS_FORMAT_UCHAR);
    fs::create_directories(dir / "in");
    vips::VImage::bandjoin({noise, noise, noise})
        .copy(vips::VImage::option()->set("interpretation", VIPS_INTERPRETATION_sRGB))
        .write_to_file((dir / "in" / "big.tif").c_str());
    vips::VImage turned = vips::VImage::bandjoin({noise, noise, noise}).copy();
    turned.set(VIPS_META_ORIENTATION, 6);
    turned.write_to_file((dir / "in" / "turned.jpg").c_str());

    for (const char* name : {"big.tif", "turned.jpg"}) {
        SCOPED_TRACE(name);
        const fs::path doc = project_over({dir / "in" / name});
        const fs::path out = dir / ("out-" + std::string(name));
        Callbacks cb;
        // The user presses Cancel once the copy has begun.
        bool began = false;
        cb.cancel = [&] {
            began = began || !partial_files(out).empty();
            return began;
        };
        const auto result = export_described_photos(doc, out, {}, cb);
        EXPECT_TRUE(began);
        EXPECT_TRUE(result.cancelled);
        EXPECT_TRUE(result.written.empty());
        EXPECT_TRUE(fs::is_empty(out)) << "nothing is left of the copy";
    }
}

TEST_F(DescribedPhotosTest, CopiesTakeTheOriginalsModeNarrowedByTheUmaskNeverWider) {
    struct Case {
        std::string name;
        unsigned original;
        unsigned umask;
        unsigned copy;
    };
    const Case cases[] = {
        {"private.jpg", 0600, 022, 0600},  {"group.jpg", 0640, 022, 0640},
        {"open.jpg", 0666, 077, 0600},     {"script.jpg", 0755, 022, 0644},
        {"turned.jpg", 0640, 002, 0640},   {"still.gif", 0644, 027, 0640},
        {"sidecar.heic", 0604, 022, 0604},
    };
    std::vector<fs::path> sources;
    for (const Case& c : cases) {
        sources.push_back(dir / "in" / c.name);
        test::write_picture(sources.back(), 32, 24, c.name == "turned.jpg" ? 6 : 1);
        fs::permissions(sources.back(), static_cast<fs::perms>(c.original));
    }
    const fs::path doc = project_over(sources);
    const mode_t saved = ::umask(022);
    for (std::size_t i = 0; i < std::size(cases); ++i) {
        const Case& c = cases[i];
        SCOPED_TRACE(c.name);
        Json project = project::read_project(doc);
        for (std::size_t k = 0; k < project["images"].size(); ++k) {
            project["images"][k]["status"] = k == i ? "approved" : "rejected";
        }
        project::write_project(doc, project);
        ::umask(c.umask);
        const auto result = export_described_photos(
            doc, dir / "out", {tav::project::OnConflict::Rename, std::nullopt});
        ::umask(022);
        ASSERT_EQ(result.written.size(), 1u);
        EXPECT_EQ(mode_of(result.written[0]), c.copy);
        if (c.name == "sidecar.heic") {
            EXPECT_EQ(mode_of(result.written[0].string() + ".xmp"), c.copy);
        }
        EXPECT_EQ(mode_of(sources[i]), c.original) << "the original is left as it was";
    }
    ::umask(saved);
}

// A description too long for a format's metadata to hold four times is held once, in the alt
// text, the other fields saying where it is; one too long to be held at all is a copy not made.
TEST_F(DescribedPhotosTest, ALongDescriptionIsStoredOnceWhereItFitsAndOtherwiseSaidSo) {
    if (!have_exiftool()) {
        GTEST_SKIP() << "exiftool is not installed (scripts/install-deps installs "
                        "libimage-exiftool-perl)";
    }
    struct Case {
        std::string unit; // repeated to 50,000 characters
        std::size_t unit_chars;
        std::map<std::string, std::string> fit_by_format; // "whole", "once" or "none"
    };
    const std::vector<Case> cases = {
        {"A long list. ", 13, {{"jpg", "once"}, {"png", "whole"}, {"heic", "whole"}}},
        {"\u6587", 1, {{"jpg", "once"}, {"png", "whole"}, {"heic", "whole"}}},
        {"\U0001F600", 1, {{"jpg", "none"}, {"png", "whole"}, {"heic", "whole"}}},
    };
    const std::string note = "The description is in this picture's alt text (XMP "
                             "Iptc4xmpCore:AltTextAccessibility): it is too long to be stored "
                             "here as well.";
    for (const Case& c : cases) {
        std::string text;
        for (std::size_t chars = 0; chars < 50000; chars += c.unit_chars) {
            text += c.unit;
        }
        const fs::path folder = dir / ("set-" + std::to_string(&c - cases.data()));
        std::vector<fs::path> sources;
        for (const auto& [format, fit] : c.fit_by_format) {
            sources.push_back(folder / "in" / (format + "." + format));
            test::write_picture(sources.back(), 32, 24);
        }
        const fs::path doc = project_over(sources, text);
        // The project holds at most its description limit; that is what the copies carry.
        const std::string kept = project::strip_text(
            project::entry_string(project::read_project(doc)["images"][0], "description"));
        ASSERT_EQ(kept, project::clean_description(text));
        test::Recorder recorder;
        const auto result = export_described_photos(doc, folder / "out", {}, recorder.callbacks());
        std::size_t k = 0;
        for (const auto& [format, fit] : c.fit_by_format) {
            SCOPED_TRACE(c.unit + " as " + format);
            const fs::path copy = folder / "out" / (format + "_described." + format);
            if (fit == "none") {
                EXPECT_FALSE(fs::exists(copy));
                ASSERT_EQ(result.skipped.size(), 1u);
                EXPECT_NE(result.skipped[0].find("is too long for this picture's metadata"),
                          std::string::npos)
                    << result.skipped[0];
                continue;
            }
            ASSERT_TRUE(fs::exists(copy)) << (result.skipped.empty() ? "" : result.skipped[0]);
            const auto tags = *exiftool(format == "heic" ? fs::path(copy.string() + ".xmp") : copy);
            EXPECT_EQ(tags.value("XMP-iptcCore:AltTextAccessibility", ""), kept);
            const std::string elsewhere = fit == "once" ? note : kept;
            EXPECT_EQ(tags.value("XMP-dc:Description", ""), elsewhere);
            if (format != "heic") {
                EXPECT_EQ(tags.value("IFD0:ImageDescription", ""),
                          fit == "once" ? note : ascii_description(kept));
            }
            EXPECT_EQ(recorder.logged_part("Note: the description of " + copy.filename().string()),
                      fit == "once");
            ++k;
        }
        EXPECT_EQ(result.written.size(), k);
    }
}

} // namespace
} // namespace tav::pipeline
