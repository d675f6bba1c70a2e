// New Project, Open with its checks and the question about projects from elsewhere, the opened
// project's settings, and Save As moving the whole folder — in the real main window.
#include "workflow_support.h"

#include "app/main_window.h"
#include "app/project_folders.h"
#include "app/projects.h"
#include "app/widgets/message_box.h"
#include "app/widgets/toggle.h"
#include "window_fixtures.h"

#include <QComboBox>
#include <algorithm>
#include <fstream>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

namespace fs = std::filesystem;

namespace {

using tav::app::MainWindow;
using tav::app::Projects;
using tav::widgets::MessageBox;
using Json = nlohmann::ordered_json;

// Gives each test its own main window and temporary folder. The settings and the prepared message
// box answers outlive a window, so both are reset before and after each test to keep one test from
// steering the next.
class ProjectsTest : public ::testing::Test {
protected:
    tav::test::PrivateDocuments documents;
    tav::test::TempDir dir;
    std::unique_ptr<MainWindow> window;

    void SetUp() override {
        tav::config::reset_to_defaults();
        MessageBox::clear_answers();
        window = std::make_unique<MainWindow>();
        window->show();
        // A fatal failure here makes the test framework skip the test body; TearDown still runs.
        ASSERT_TRUE(QTest::qWaitForWindowExposed(window.get()));
    }
    void TearDown() override {
        // The window goes first, so any setting it might change while being destroyed is wiped by
        // the reset below.
        window.reset();
        MessageBox::clear_answers();
        tav::config::reset_to_defaults();
    }
    // Opens `path` as Open does and waits for the end.
    void open(const fs::path& path) {
        // The wait counts only signals that arrive after it starts, so open_finished has to come
        // through the event loop and not from inside open_path. A failed assertion ends just this
        // helper, not the test, so tests that need the project assert has_project() themselves.
        QSignalSpy done(window->projects(), &Projects::open_finished);
        window->projects()->open_path(path);
        ASSERT_TRUE(done.wait(20000));
        QApplication::processEvents();
    }
    // Returns almost at once when no job is running. The extra round of events lets queued updates
    // from the end of the job reach the window.
    void wait_idle() {
        ASSERT_TRUE(QTest::qWaitFor([&] { return !window->jobs()->running(); }, 60000));
        QApplication::processEvents();
    }
    // Pending events are handled first, so a queued change of the label is seen.
    std::string status() {
        QApplication::processEvents();
        return window->jobs()->status_label()->text().toStdString();
    }
};

TEST_F(ProjectsTest, OpenRefusesFilesThatAreNotProjectsWithTheExactErrors) {
    const fs::path big = dir.path() / "big_tavelorin.json";
    { std::ofstream(big) << "{}"; }
    // The block above closes the stream, so its two bytes are written before the size is set. 60 ×
    // 1024 × 1024 is 62,914,560 bytes, over the limit whether 50MB is read as 50,000,000 or
    // 52,428,800.
    fs::resize_file(big, 60ull * 1024 * 1024);
    // Each file fails at a different check: valid JSON naming another app, the right app with an
    // object where the list of images belongs, and JSON cut off inside a string.
    tav::test::write_text(dir.path() / "other.json", R"({"app": "other", "images": []})");
    tav::test::write_text(dir.path() / "malformed.json", R"({"app": "tavelorin", "images": {}})");
    tav::test::write_text(dir.path() / "broken.json", R"({"app": "tavel)");
    const struct {
        const char* file;
        const char* error;
    } cases[] = {
        {"big_tavelorin.json",
         "ERROR: That project file is unreasonably large (over 50MB) — refusing to open it."},
        {"other.json", "ERROR: That file is not a Tavelorin project."},
        {"malformed.json", "ERROR: That project file is malformed."},
        {"broken.json", "ERROR: Could not read project: "},
    };
    for (const auto& c : cases) {
        open(dir.path() / c.file);
        // Only the start is compared, because the message for unreadable JSON goes on with details
        // after the colon.
        EXPECT_TRUE(window->jobs()->last_error().startsWith(c.error))
            << c.file << ": " << window->jobs()->last_error().toStdString();
        EXPECT_FALSE(window->panel()->has_project());
    }
}

TEST_F(ProjectsTest, AProjectFromElsewhereIsApprovedOnceAndItsFilesComeFromItsOwnFolder) {
    auto project = tav::test::make_project_on_disk(dir.path(), 2);
    // Copied from another machine: its cached paths name that machine's folders.
    Json data = project.data;
    for (Json& entry : data["images"]) {
        // Only the folder changes. The file name stays, which is what lets the thumbnail be found
        // again in the project's own thumbs folder.
        entry["thumb_path"] = "/elsewhere/Trip/thumbs/" +
                              fs::path(entry["thumb_path"].get<std::string>()).filename().string();
    }
    data["fps"] = 30;
    data["export_mode"] = "sequence";
    data["open_dissolve"] = false;
    tav::project::write_project(project.document, data);

    // Answer 0 declines and answer 1 goes ahead. The pictures lie in a folder beside the project
    // folder, not in it, and that is what raises the question.
    MessageBox::set_next_answer(0);
    open(project.document);
    EXPECT_EQ(status(), "Open cancelled.");
    EXPECT_FALSE(window->panel()->has_project());
    EXPECT_TRUE(MessageBox::last_text().contains(
        QString::fromStdString("•  " + (dir.path() / "pictures").string() + "   (2 images)")));

    MessageBox::set_next_answer(1);
    open(project.document);
    ASSERT_TRUE(window->panel()->has_project());
    EXPECT_EQ(status(), "Opened “Trip” — 2 images.");
    for (const tav::app::EntryPtr& shared : window->model()->entries()) {
        const Json& entry = *shared;
        EXPECT_EQ(fs::path(entry["thumb_path"].get<std::string>()).parent_path(),
                  project.folder / "thumbs");
    }
    // The project's settings replace the defaults on opening: the number 30 reads back as the text
    // "30", and the stored "sequence" shows as "Sequence" on the toggle.
    EXPECT_EQ(tav::config::get("OUTPUT_FPS"), "30");
    EXPECT_FALSE(tav::config::get_bool("OPEN_DISSOLVE"));
    EXPECT_EQ(window->export_toggle()->get(), "Sequence");
    const auto known = tav::app::known_projects();
    ASSERT_FALSE(known.empty());
    // The list holds the resolved path, with the latest project at the end. Comparing with the
    // canonical form keeps this true when the temporary folder is reached through a symbolic link.
    EXPECT_EQ(known.back(), fs::canonical(project.document).string());

    // Known now: no question the second time.
    const int asked = MessageBox::shown_count();
    // Closing the project first makes sure that has_project() below can only be true because of
    // the second opening.
    window->projects()->new_project();
    EXPECT_EQ(status(), "New project. Click “＋ Add images” to begin.");
    EXPECT_FALSE(window->panel()->has_project());
    open(project.document);
    EXPECT_EQ(MessageBox::shown_count(), asked);
    EXPECT_TRUE(window->panel()->has_project());
}

TEST_F(ProjectsTest, TheQuestionListsEightOfTenOutsideFoldersAndCountsTheRest) {
    auto project = tav::test::make_project_on_disk(dir.path(), 10);
    Json data = project.data;
    std::vector<std::string> folders;
    for (Json& entry : data["images"]) {
        const fs::path source = entry["source_path"].get<std::string>();
        const fs::path folder = dir.path() / ("f" + source.stem().string());
        fs::create_directories(folder);
        // Each picture really moves into a folder of its own, so ten pictures give ten outside
        // folders with one image each.
        fs::rename(source, folder / source.filename());
        entry["source_path"] = (folder / source.filename()).string();
        folders.push_back(folder.string());
    }
    // The question lists folders in sorted order, and the index test below depends on having the
    // same order.
    std::sort(folders.begin(), folders.end());
    tav::project::write_project(project.document, data);

    MessageBox::set_next_answer(0);
    open(project.document);
    EXPECT_EQ(status(), "Open cancelled.");
    const QString text = MessageBox::last_text();
    for (std::size_t i = 0; i < folders.size(); ++i) {
        const QString line = QString::fromStdString("•  " + folders[i] + "   (1 image)");
        // Indexes 0 to 7 must be listed and 8 and 9 must not, which leaves 10 − 8 = 2 for the
        // closing line. The count after the folder name keeps a name from matching as the
        // beginning of a longer one.
        EXPECT_EQ(text.contains(line), i < 8) << folders[i];
    }
    EXPECT_TRUE(text.endsWith("\n•  … and 2 more folders")) << text.toStdString();
    EXPECT_FALSE(window->panel()->has_project());
}

TEST_F(ProjectsTest, OpeningKeepsAnInstalledVoiceAndTakesOverTheLanguageAndRate) {
    auto project = tav::test::make_project_on_disk(dir.path(), 1);
    Json data = project.data;
    // An older project: no language, detail or rate, and a system voice other than the default.
    for (const char* key : {"description_language", "description_detail", "speech_rate"}) {
        data.erase(key);
    }
    data["voice"] = "English (Scotland)";
    tav::project::write_project(project.document, data);
    // Both values differ from what the project must end up with. Keys missing from the file are to
    // become "en" and 100, not whatever the settings held before.
    tav::config::set("DESCRIPTION_LANGUAGE", "fr");
    tav::config::set("SPEECH_RATE", 150);
    MessageBox::set_next_answer(1);
    open(project.document);
    ASSERT_TRUE(window->panel()->has_project());
    EXPECT_EQ(window->model()->document()["voice"], "English (Scotland)");
    EXPECT_EQ(tav::config::get_string("TTS_VOICE"), "English (Scotland)");
    EXPECT_EQ(tav::config::get_string("DESCRIPTION_LANGUAGE"), "en");
    EXPECT_EQ(tav::config::get_int("SPEECH_RATE"), 100);

    window->projects()->new_project();
    data["description_language"] = "de";
    data["voice"] = "German";
    data["speech_rate"] = 80;
    tav::project::write_project(project.document, data);
    // No answer is prepared this time: the first opening was approved, so the project is already
    // known. Now the file names all three values, and they win over those left by the first
    // opening.
    open(project.document);
    ASSERT_TRUE(window->panel()->has_project());
    EXPECT_EQ(tav::config::get_string("DESCRIPTION_LANGUAGE"), "de");
    EXPECT_EQ(tav::config::get_string("TTS_VOICE"), "German");
    EXPECT_EQ(tav::config::get_int("SPEECH_RATE"), 80);
}

TEST_F(ProjectsTest, SaveAsMovesTheFolderAndTheDocumentFollowsItsName) {
    auto project = tav::test::make_project_on_disk(dir.path(), 2);
    // Pictures inside the project folder: no question.
    fs::rename(dir.path() / "pictures", project.folder / "pictures");
    Json data = project.data;
    for (Json& entry : data["images"]) {
        entry["source_path"] = (project.folder / "pictures" /
                                fs::path(entry["source_path"].get<std::string>()).filename())
                                   .string();
    }
    tav::project::write_project(project.document, data);
    const int asked = MessageBox::shown_count();
    open(project.document);
    ASSERT_TRUE(window->panel()->has_project());
    EXPECT_EQ(MessageBox::shown_count(), asked) << "pictures inside the project need no question";

    fs::create_directories(dir.path() / "taken");
    // Stands in for the user's choice of a new folder. Both refusals are checked straight after
    // the call, without waiting for a job, and the document must still be in place afterwards.
    tav::app::set_next_project_path(QString::fromStdString((dir.path() / "taken").string()));
    window->projects()->save_project_as();
    EXPECT_EQ(window->jobs()->last_error(), "ERROR: That folder already exists — pick a new name.");
    tav::app::set_next_project_path(QString::fromStdString((project.folder / "inner").string()));
    window->projects()->save_project_as();
    EXPECT_EQ(window->jobs()->last_error(), "ERROR: Can't move a project inside itself.");
    EXPECT_TRUE(fs::exists(project.document));

    const fs::path moved = dir.path() / "Holiday";
    tav::app::set_next_project_path(QString::fromStdString(moved.string()));
    window->projects()->save_project_as();
    wait_idle();
    EXPECT_EQ(status(), "Saved as “Holiday”.");
    EXPECT_FALSE(fs::exists(project.folder));
    // The document is named after its folder: Holiday gives Holiday_tavelorin.json, and the file
    // under the old name must not travel along.
    EXPECT_TRUE(fs::exists(moved / "Holiday_tavelorin.json"));
    EXPECT_FALSE(fs::exists(moved / project.document.filename()));
    EXPECT_TRUE(fs::exists(moved / "thumbs"));
    // The open window has to follow the move too, or later saves would go to the old folder.
    EXPECT_EQ(*window->model()->review_path(), moved / "Holiday_tavelorin.json");
    EXPECT_EQ(window->project_dir(), moved);
    // Read from disk and not from the model, to show that the rewritten thumbnail paths were
    // saved.
    const Json saved = tav::project::read_project(moved / "Holiday_tavelorin.json");
    EXPECT_EQ(fs::path(saved["images"][0]["thumb_path"].get<std::string>()).parent_path(),
              moved / "thumbs");
    EXPECT_EQ(tav::app::known_projects().back(),
              fs::canonical(moved / "Holiday_tavelorin.json").string());
}

// While a re-framing walk writes thumbnails into the project folder, the project neither moves
// nor closes: Save As and New say why and wait for the user to try again.
TEST_F(ProjectsTest, SaveAsAndNewWaitForARunningReframe) {
    auto project = tav::test::make_project_on_disk(dir.path(), 3);
    MessageBox::set_next_answer(1);
    open(project.document);
    ASSERT_TRUE(window->panel()->has_project());
    window->panel()->apply_aspect_ratio("1:1");
    // Everything up to the wait below means something only while the walk is still running.
    ASSERT_TRUE(window->panel()->reframe_running());
    const fs::path moved = dir.path() / "Elsewhere";
    // Set once for both attempts: the refused one leaves this path unused, and the Save As after
    // the walk still lands in Elsewhere.
    tav::app::set_next_project_path(QString::fromStdString(moved.string()));
    window->projects()->save_project_as();
    EXPECT_EQ(status(), "A picture's narration, description or framing is still being made. "
                        "Please wait.");
    EXPECT_FALSE(window->jobs()->running());
    window->projects()->new_project();
    EXPECT_TRUE(window->panel()->has_project());
    bool waited = false;
    window->panel()->after_reframe([&] { waited = true; });
    ASSERT_TRUE(QTest::qWaitFor([&] { return waited; }, 20000));
    // The refused Save As was not queued. With the walk over, nothing has moved until the command
    // is given again.
    EXPECT_FALSE(fs::exists(moved));
    EXPECT_TRUE(fs::exists(project.document));
    // Once the walk has ended, Save As goes ahead.
    window->projects()->save_project_as();
    wait_idle();
    EXPECT_TRUE(fs::exists(moved / "Elsewhere_tavelorin.json"));
}

// Across file systems the project is copied beside its new place and renamed in when whole; a
// copy that fails leaves nothing at the target and the project where it was.
TEST(MoveProjectFolder, AcrossFileSystemsItIsWholeOrNotThereAtAll) {
    std::error_code ec;
    const fs::path other = "/dev/shm";
    tav::test::TempDir dir;
    struct stat here {};
    struct stat there {};
    // A plain rename works only within one file system, so differing device numbers are what force
    // the copy. On a single device, or when either folder cannot be examined, the test would prove
    // nothing and is skipped.
    if (::stat(dir.path().c_str(), &here) != 0 || ::stat(other.c_str(), &there) != 0 ||
        here.st_dev == there.st_dev) {
        GTEST_SKIP() << "no second file system at /dev/shm";
    }
    const fs::path source = dir.path() / "Trip";
    tav::test::write_text(source / "Trip_tavelorin.json", "{}");
    tav::test::write_text(source / "thumbs" / "0001.png", "png");
    // The process id keeps test runs going on at the same time apart; a leftover under the same
    // name is cleared first.
    const fs::path target = other / ("tavelorin-move-test-" + std::to_string(::getpid()));
    fs::remove_all(target, ec);
    std::vector<double> shares;
    tav::app::move_project_folder(source, target, [&](double share) { shares.push_back(share); });
    EXPECT_FALSE(fs::exists(source));
    EXPECT_TRUE(fs::exists(target / "thumbs" / "0001.png"));
    ASSERT_FALSE(shares.empty());
    // Progress is reported as a share of the whole and has to end at exactly 1.0.
    EXPECT_EQ(shares.back(), 1.0);

    // A special file cannot be copied: the move fails and leaves the source untouched.
    ASSERT_EQ(::mkfifo((target / "pipe").c_str(), 0600), 0);
    const fs::path back = dir.path() / "Back";
    EXPECT_THROW(tav::app::move_project_folder(target, back), std::runtime_error);
    EXPECT_FALSE(fs::exists(back));
    // The copy grows under this hidden name beside the target and takes the final name only when
    // whole, so a failure must clear it away as well.
    EXPECT_FALSE(fs::exists(dir.path() / ".Back.moving"));
    EXPECT_TRUE(fs::exists(target / "Trip_tavelorin.json"));
    // This folder lies outside the temporary one, so nothing else in the test removes it.
    fs::remove_all(target, ec);
}

} // namespace
