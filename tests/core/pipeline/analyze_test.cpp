/*
 * Checks how analyze turns a folder or a single picture into a project document, along with the
 * helpers format_time and not_imported. The analyze cases write small pictures into a temporary
 * folder, run the import into a sibling folder, and then look at the JSON read back from disk, the
 * events and log lines a Recorder collected, or the exception that came out. Configuration is
 * shared by the whole process, so the fixture resets it around a case; limits and worker counts
 * set in one case therefore do not reach the next. Cases with descriptions add a stub Gemini
 * session, whose request count shows how often the service was asked.
 */
#include "core/pipeline/analyze.h"

#include "core/config.h"
#include "core/project/document.h"
#include "core/services/gemini.h"
#include "core/services/keystore.h"
#include "core/services/vision.h"
#include "pipeline_fixtures.h"
#include "support/gemini_stub.h"
#include "support/temp_dir.h"

#include <atomic>
#include <gtest/gtest.h>

namespace tav::pipeline {
namespace {

namespace fs = std::filesystem;
using test::Recorder;

// Fractions are cut off, not rounded: 59.99 must stay "59s", since rounding would print "60s" just
// below the switch to minutes. From 60 on the seconds are padded to two digits, so 605 = 10 * 60 +
// 5 gives "10m05s".
TEST(FormatTime, SecondsAndMinutes) {
    const std::vector<std::pair<double, std::string>> cases = {
        {0, "0s"}, {45.9, "45s"}, {59.99, "59s"}, {60, "1m00s"}, {75, "1m15s"}, {605, "10m05s"}};
    for (const auto& [seconds, text] : cases) {
        EXPECT_EQ(format_time(seconds), text) << seconds;
    }
}

// The reset runs on both sides of a case: before it against settings left by other tests in the
// process, after it so that a lowered limit does not outlive the case that set it, even when that
// case stopped at a failed assertion.
class AnalyzeTest : public ::testing::Test {
protected:
    void SetUp() override { config::reset_to_defaults(); }
    void TearDown() override { config::reset_to_defaults(); }

    // Input and output are siblings under the temporary folder, so the thumbnails and the document
    // a run writes do not turn up among the pictures it scans.
    fs::path pictures() const { return dir / "in"; }
    fs::path project() const { return dir / "project"; }
    test::TempDir dir;
};

TEST_F(AnalyzeTest, ImportsAFolderInScanOrderAndSkipsWhatCannotBeRead) {
    test::write_picture(pictures() / "a.jpg", 640, 480);
    test::write_picture(pictures() / "b.png", 300, 500);
    test::write_picture(pictures() / "c.jpg", 640, 480, 6); // stored sideways, upright 480 x 640
    // The extension is that of a picture, so the scan counts this file ("Found 4 images.") and the
    // failure comes later, when it is decoded. That is what puts it in the skipped list with a
    // reason.
    test::write_text(pictures() / "d.jpg", "not a picture");

    Recorder rec;
    const fs::path doc_path = analyze(pictures().string(), "16:9", project(),
                                      tav::project::ExportMode::Sequence, false, rec.callbacks());
    // The document takes its name from the input, here the folder "in", and not from the project
    // folder it is written to.
    EXPECT_EQ(doc_path, project() / "in_tavelorin.json");
    const Json doc = project::read_project(doc_path);
    EXPECT_EQ(doc["input_kind"], "folder");
    EXPECT_EQ(doc["export_mode"], "sequence");
    ASSERT_EQ(doc["images"].size(), 3u);
    // The third pair is swapped against the 640 x 480 that was stored: the document holds the size
    // after the orientation has been applied.
    const std::vector<std::pair<int, int>> sizes = {{640, 480}, {300, 500}, {480, 640}};
    for (std::size_t i = 0; i < 3; ++i) {
        const Json& e = doc["images"][i];
        // Ids count from 1 while order_index counts from 0. The thumbnail number follows
        // order_index, so the picture with id 1 has thumbs/0000.png.
        EXPECT_EQ(e["id"], i + 1);
        EXPECT_EQ(e["order_index"], i);
        EXPECT_EQ(e["source_width"], sizes[i].first) << i;
        EXPECT_EQ(e["source_height"], sizes[i].second) << i;
        EXPECT_EQ(e["thumb_path"],
                  (project() / "thumbs" / ("000" + std::to_string(i) + ".png")).string());
        EXPECT_TRUE(fs::exists(e["thumb_path"].get<std::string>()));
        EXPECT_EQ(e["description"], "");
    }
    ASSERT_EQ(doc["skipped"].size(), 1u);
    EXPECT_EQ(doc["skipped"][0]["source_path"], (pictures() / "d.jpg").string());
    EXPECT_FALSE(doc["skipped"][0]["reason"].get<std::string>().empty());

    EXPECT_TRUE(rec.logged("Found 4 images."));
    // The count covers pictures dealt with, not pictures kept: the unreadable one is part of 4/4.
    // The line ends in a time that changes from run to run, hence the match on a part of it.
    EXPECT_TRUE(rec.logged_part("  Imported 4/4 images in "));
    EXPECT_TRUE(rec.logged("Project saved: " + doc_path.string()));
    EXPECT_EQ(rec.logs().back(), "  1 image(s) skipped (unreadable or API error).");
    EXPECT_EQ(rec.statuses().front(), "Loading images...");
    EXPECT_EQ(rec.fractions().back(), 1.0);
    EXPECT_EQ(rec.events_of("image", "done").size(), 3u);
    EXPECT_EQ(rec.events_of("text", "imported").size(), 3u);
    // The "text" phase reports the outcome of a picture even when no descriptions were asked for:
    // "imported" for the three good ones and "error" for the bad one. A "start" would mean that a
    // description had been requested.
    const auto errors = rec.events_of("text", "error");
    ASSERT_EQ(errors.size(), 1u);
    // The id is the place in the scan, counted from 1, so d.jpg is 4 although it never gets an
    // entry in the document.
    EXPECT_EQ(errors[0].id, 4);
    EXPECT_TRUE(rec.events_of("text", "start").empty());
}

TEST_F(AnalyzeTest, OnePictureSaysImageWithoutPluralS) {
    test::write_picture(pictures() / "x.png", 64, 48);
    Recorder rec;
    const fs::path doc_path = analyze((pictures() / "x.png").string(), "1:1", project(),
                                      tav::project::ExportMode::PerImage, false, rec.callbacks());
    EXPECT_EQ(doc_path.filename(), "x_tavelorin.json");
    EXPECT_TRUE(rec.logged("Found 1 image."));
    // Unlike the "Found" line, this one keeps the plural for a single picture.
    EXPECT_TRUE(rec.logged_part("  Imported 1/1 images in "));
    const Json doc = project::read_project(doc_path);
    EXPECT_EQ(doc["input_kind"], "single");
    EXPECT_EQ(doc["images"][0]["thumb_path"], (project() / "thumbs" / "0000.png").string());
}

TEST_F(AnalyzeTest, LimitsAndEmptyInputFailBeforeAnyPictureIsLoaded) {
    for (int i = 0; i < 4; ++i) {
        test::write_picture(pictures() / ("p" + std::to_string(i) + ".png"), 32, 32);
    }
    // One below the four pictures written above, so the limit is passed by the smallest possible
    // amount.
    config::set("MAX_PROJECT_IMAGES", 3);
    Recorder rec;
    try {
        analyze(pictures().string(), "16:9", project(), tav::project::ExportMode::PerImage, false,
                rec.callbacks());
        // FAIL() records the failure and returns from the test; it does not throw, so the catch
        // below cannot mistake it for the expected exception.
        FAIL() << "the limit was not applied";
    } catch (const std::exception& e) {
        EXPECT_STREQ(e.what(),
                     "That's 4 images \u2014 the limit is 3 per project. Split the folder up.");
    }
    // No event at all means that no picture was begun. The thumbs folder is there but empty,
    // because it is created before the limit is checked.
    EXPECT_TRUE(rec.events().empty());
    EXPECT_TRUE(fs::is_directory(project() / "thumbs"));
    EXPECT_TRUE(fs::is_empty(project() / "thumbs"));

    fs::create_directories(dir / "empty");
    try {
        // With empty callbacks the exception is the one way the caller hears of the problem.
        analyze((dir / "empty").string(), "16:9", project(), tav::project::ExportMode::PerImage,
                false, {});
        FAIL() << "an empty folder was accepted";
    } catch (const std::exception& e) {
        EXPECT_STREQ(e.what(), "No supported image files found.");
    }
}

TEST_F(AnalyzeTest, CancelKeepsOnlyWhatFinishedInScanOrder) {
    // Two decoders: one finishes and cancels while the other may finish one more and start a
    // last one; whatever the machine's size, nothing after that is touched.
    constexpr std::size_t kWorkers = 2;
    // Fixing the number of workers makes the bounds below independent of the machine's processor
    // count.
    config::set("IMPORT_CONCURRENCY", static_cast<long long>(kWorkers));
    for (int i = 0; i < 10; ++i) {
        test::write_picture(pictures() / ("p" + std::to_string(i) + ".jpg"), 400, 300);
    }
    Recorder rec;
    Callbacks cb = rec.callbacks();
    // Atomic, because the flag may be set in a progress callback on one thread while another
    // thread asks for it through cb.cancel.
    std::atomic<bool> cancel{false};
    // The recorder's own callback is copied before the wrapper replaces it. The wrapper calls this
    // copy; calling cb.image_progress instead would make it call itself without end.
    auto events = cb.image_progress;
    cb.image_progress = [&](long long id, const std::string& phase, const std::string& state,
                            const Json& info) {
        events(id, phase, state, info);
        if (state == "imported") {
            cancel = true;
        }
    };
    cb.cancel = [&] { return cancel.load(); };
    const Json doc = project::read_project(analyze(pictures().string(), "16:9", project(),
                                                   tav::project::ExportMode::PerImage, false, cb));
    const auto& images = doc["images"];
    EXPECT_GE(images.size(), 1u);
    // With two workers the most that can be kept is three: the picture that set the flag, the one
    // the other worker was finishing, and one more which that worker had begun before it saw the
    // flag.
    EXPECT_LE(images.size(), kWorkers + 1);
    for (std::size_t i = 1; i < images.size(); ++i) {
        // Workers may finish in any order, but the entries must still rise in scan order. Gaps are
        // allowed, since a cancelled picture simply has no entry.
        EXPECT_LT(images[i - 1]["order_index"], images[i]["order_index"]);
    }
    EXPECT_LE(rec.events_of("image", "done").size(), kWorkers + 1)
        << "pictures not started are never loaded";
    EXPECT_EQ(rec.fractions().back(), 1.0);
}

TEST_F(AnalyzeTest, AFailureOutsideThePicturesStepsReachesTheCaller) {
    for (int i = 0; i < 6; ++i) {
        test::write_picture(pictures() / ("p" + std::to_string(i) + ".png"), 64, 64);
    }
    Callbacks cb;
    // This throws from the caller's own callback, not from decoding. Such a failure must not be
    // booked as a skipped picture; it has to end the run and arrive with its message unchanged.
    // Without descriptions the first "text" event is the one that reports an import.
    cb.image_progress = [](long long, const std::string& phase, const std::string&, const Json&) {
        if (phase == "text") {
            throw std::runtime_error("the window is gone");
        }
    };
    try {
        analyze(pictures().string(), "16:9", project(), tav::project::ExportMode::PerImage, false,
                cb);
        FAIL() << "the failure was swallowed";
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "the window is gone");
    }
}

// Every file of the folder that the project does not hold is named with its reason: the files
// that are not pictures, then the pictures that could not be read.
TEST_F(AnalyzeTest, NotImportedNamesEveryFileLeftOut) {
    test::write_picture(pictures() / "a.jpg", 64, 48);
    test::write_text(pictures() / "notes.txt", "a list");
    test::write_text(pictures() / ".DS_Store", "finder's own");
    test::write_text(pictures() / "broken.jpg", "not a picture");
    fs::create_directories(pictures() / "sub");
    const fs::path doc_path =
        analyze(pictures().string(), "16:9", project(), tav::project::ExportMode::PerImage, false);
    const auto left_out = not_imported(pictures().string(), project::read_project(doc_path));
    // Two of the four things beside a.jpg are named. The hidden .DS_Store and the folder "sub" are
    // left out, as the user would not expect them to be imported.
    ASSERT_EQ(left_out.size(), 2u);
    // The groups decide the order, not the names: notes.txt comes before broken.jpg. The failed
    // flag tells them apart, false for a file that was never a candidate and true for a picture
    // that was tried and could not be read.
    EXPECT_EQ(left_out[0].path, pictures() / "notes.txt");
    EXPECT_EQ(left_out[0].reason, "not a picture file");
    EXPECT_FALSE(left_out[0].failed);
    EXPECT_EQ(left_out[1].path, pictures() / "broken.jpg");
    EXPECT_FALSE(left_out[1].reason.empty());
    EXPECT_TRUE(left_out[1].failed);
}

// Adds a stub Gemini session opened with a test key. It starts after the base has reset the
// configuration and ends before the base resets it again, so no session lives across a reset.
// Cases about a refused or missing key replace the cached key after this setup has run.
class AnalyzeWithTextTest : public AnalyzeTest {
protected:
    void SetUp() override {
        AnalyzeTest::SetUp();
        stub = std::make_unique<test::GeminiSession>(kKey);
    }
    void TearDown() override {
        stub.reset();
        AnalyzeTest::TearDown();
    }
    static constexpr const char* kKey = "test-key-for-analysis";
    std::unique_ptr<test::GeminiSession> stub;
};

TEST_F(AnalyzeWithTextTest, DescribesEveryPictureWithTheRunsModel) {
    // Wider than the 1024 pixels checked below, so the test fails if the picture is sent at full
    // size. The second picture is already small enough.
    test::write_picture(pictures() / "a.jpg", 2000, 1500);
    test::write_picture(pictures() / "b.jpg", 640, 480);
    Recorder rec;
    const Json doc =
        project::read_project(analyze(pictures().string(), "16:9", project(),
                                      tav::project::ExportMode::PerImage, true, rec.callbacks()));
    ASSERT_EQ(doc["images"].size(), 2u);
    for (const auto& e : doc["images"]) {
        EXPECT_FALSE(e["description"].get<std::string>().empty());
    }
    EXPECT_EQ(doc["gemini_model"], config::get_string("GEMINI_MODEL"));
    // One request per picture; a higher count would mean retries or pictures asked about twice.
    EXPECT_EQ(stub->count(test::GeminiStub::Kind::Describe), 2);
    for (const auto& r : stub->requests()) {
        EXPECT_LE(r.image_width, 1024);
    }
    EXPECT_EQ(rec.events_of("text", "start").size(), 2u);
    const auto done = rec.events_of("text", "done");
    ASSERT_EQ(done.size(), 2u);
    EXPECT_TRUE(done[0].info.contains("description"));
    EXPECT_TRUE(done[0].info.contains("thumb_path"));
    EXPECT_TRUE(rec.logged_part("  Identified 2/2 images in "));
}

// A key the service refuses would fail every picture: the run stops with that one error, without
// retries and without a project listing every picture as skipped.
TEST_F(AnalyzeWithTextTest, ARefusedKeyStopsTheRunWithOneError) {
    services::set_api_key_cache_for_tests("a-key-the-service-refuses");
    // A pause that returns at once. If the run did retry, the test would show it as extra requests
    // and not as a long wait.
    services::set_pause_function([](double) {});
    for (int i = 0; i < 8; ++i) {
        test::write_picture(pictures() / ("p" + std::to_string(i) + ".jpg"), 64, 48);
    }
    try {
        analyze(pictures().string(), "16:9", project(), tav::project::ExportMode::PerImage, true,
                {});
        // ADD_FAILURE lets the test go on, where FAIL would return here and leave the empty pause
        // function in place for the tests that follow.
        ADD_FAILURE() << "the run went on";
    } catch (const std::exception& e) {
        EXPECT_NE(std::string(e.what()).find("API key not valid"), std::string::npos) << e.what();
    }
    services::set_pause_function({});
    // Eight pictures are waiting, yet the count may not pass the number of workers: each may have
    // one request under way when the first refusal comes back, and none may take another picture
    // after it.
    EXPECT_LE(stub->count(test::GeminiStub::Kind::Describe), config::get_int("GEMINI_CONCURRENCY"))
        << "each picture in flight was asked once, and no worker took another";
}

TEST_F(AnalyzeWithTextTest, MissingKeyFailsBeforeAnyPicture) {
    services::set_api_key_cache_for_tests(std::nullopt);
    test::write_picture(pictures() / "a.jpg", 64, 48);
    Recorder rec;
    EXPECT_THROW(analyze(pictures().string(), "16:9", project(), tav::project::ExportMode::PerImage,
                         true, rec.callbacks()),
                 std::runtime_error);
    // The key is looked up before the import begins, so there is neither a progress event nor a
    // request.
    EXPECT_TRUE(rec.events().empty());
    EXPECT_EQ(stub->count(test::GeminiStub::Kind::Describe), 0);
}

} // namespace
} // namespace tav::pipeline
