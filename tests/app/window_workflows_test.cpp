// The workflows inside the real main window: paths from the command line import or open, the
// create button renders, and the status light starts grey.
#include "workflow_support.h"

#include "app/api_key.h"
#include "app/export.h"
#include "app/jobs.h"
#include "app/main_window.h"
#include "app/projects.h"
#include "app/review/panel.h"
#include "app/widgets/message_box.h"
#include "window_fixtures.h"

#include <QComboBox>
#include <QFrame>
#include <QLabel>
#include <QPushButton>
#include <gtest/gtest.h>

namespace fs = std::filesystem;

namespace {

using tav::app::MainWindow;
using Json = nlohmann::ordered_json;

// Drives a real MainWindow against throwaway folders. The documents member redirects
// XDG_CONFIG_HOME in its constructor, which runs before SetUp, so the window is built with the
// private folders already in place. Members are destroyed after TearDown, so those folders outlive
// the window.
class WindowWorkflowsTest : public ::testing::Test {
protected:
    tav::test::PrivateDocuments documents;
    tav::test::TempDir dir;
    std::unique_ptr<MainWindow> window;

    // Defaults, preferences file and prepared message box answers are all cleared before the
    // window is built, so no state from an earlier test reaches it. A window that is not exposed
    // within the wait fails here, and the test body is then not run.
    void SetUp() override {
        tav::config::reset_to_defaults();
        fs::remove(tav::config::prefs_path());
        tav::widgets::MessageBox::clear_answers();
        window = std::make_unique<MainWindow>();
        window->show();
        ASSERT_TRUE(QTest::qWaitForWindowExposed(window.get()));
    }
    void TearDown() override {
        // The window goes first, while the configuration and the private folders it was built with
        // still exist.
        window.reset();
        tav::config::reset_to_defaults();
    }
    // Waits up to 60 s for the job to end, then runs the events posted by its end, so that buttons
    // and panel are up to date. A failed ASSERT here leaves just this helper; the calling test
    // goes on.
    void wait_idle() {
        ASSERT_TRUE(QTest::qWaitFor([&] { return !window->jobs()->running(); }, 60000));
        QApplication::processEvents();
    }
};

TEST_F(WindowWorkflowsTest, AFolderFromTheCommandLineIsImportedAndRendered) {
    EXPECT_EQ(window->api_button()->text(), "● API");
    tav::config::set("TTS_ENGINE", "macos");
    tav::test::make_pictures(dir.path() / "Walk", 2);
    window->open_paths({QString::fromStdString((dir.path() / "Walk").string())});
    ASSERT_TRUE(QTest::qWaitFor([&] { return window->panel()->has_project(); }, 60000));
    wait_idle();
    EXPECT_EQ(window->panel()->entry_count(), 2);
    EXPECT_TRUE(window->create_button()->isEnabled());
    ASSERT_TRUE(window->model()->review_path().has_value());
    EXPECT_EQ(window->model()->review_path()->parent_path().parent_path(),
              documents.projects_root());

    window->model()->set_member("output_resolution", Json::array({320, 180}));
    // Neither picture has a description: the window asks before making silent videos.
    tav::widgets::MessageBox::set_next_answer(0);
    QTest::mouseClick(window->create_button(), Qt::LeftButton);
    EXPECT_EQ(tav::widgets::MessageBox::last_text(),
              "None of the 2 pictures has a description yet. Create silent videos anyway?");
    ASSERT_TRUE(window->jobs()->running());
    wait_idle();
    ASSERT_TRUE(window->jobs()->last_error().isEmpty())
        << window->jobs()->last_error().toStdString();
    const fs::path folder = window->model()->review_path()->parent_path();
    EXPECT_TRUE(fs::exists(folder / "p00_slideshow.mp4"));
    EXPECT_TRUE(fs::exists(folder / "p01_slideshow.mp4"));
    EXPECT_TRUE(window->output_strip()->isVisible());
    EXPECT_TRUE(window->create_button()->isEnabled());
}

TEST_F(WindowWorkflowsTest, AProjectFromTheCommandLineOpens) {
    const auto project = tav::test::make_project_on_disk(dir.path(), 3);
    // Its pictures lie outside its folder: Open asks once, as it would for the chooser's choice.
    tav::widgets::MessageBox::set_next_answer(1);
    window->open_paths({QString::fromStdString(project.document.string())});
    ASSERT_TRUE(QTest::qWaitFor([&] { return window->panel()->has_project(); }, 20000));
    EXPECT_EQ(window->panel()->entry_count(), 3);
    EXPECT_EQ(*window->model()->review_path(), fs::absolute(project.document));
}

// After a failed job the window is idle again: the error shows with Details, and the buttons,
// menus and the create pair are back to what they are without a job.
TEST_F(WindowWorkflowsTest, NoFailedJobLeavesTheWindowStuck) {
    const auto idle = [&](bool with_project) {
        EXPECT_TRUE(window->jobs()->last_error().startsWith("ERROR: "))
            << window->jobs()->last_error().toStdString();
        EXPECT_TRUE(window->jobs()->details_button()->isVisible());
        EXPECT_FALSE(window->jobs()->cancel_button()->isVisible());
        EXPECT_TRUE(window->new_button()->isEnabled());
        EXPECT_TRUE(window->settings_button()->isEnabled());
        EXPECT_TRUE(window->music_picker()->isEnabled());
        EXPECT_EQ(window->create_button()->isEnabled(), with_project);
        EXPECT_EQ(window->create_in_button()->isEnabled(), with_project);
        EXPECT_EQ(window->save_as_button()->isEnabled(), with_project);
        EXPECT_EQ(window->save_as_action()->isEnabled(), with_project);
    };

    // An import the driver refuses outright.
    tav::test::make_pictures(dir.path() / "Three", 3);
    tav::config::set("MAX_PROJECT_IMAGES", 2);
    window->open_paths({QString::fromStdString((dir.path() / "Three").string())});
    wait_idle();
    idle(false);
    EXPECT_EQ(window->panel()->header_text(), "  No project");

    // An import in which every picture fails gives a project without pictures.
    tav::config::set("MAX_PROJECT_IMAGES", 2000);
    for (const char* name : {"a.jpg", "b.png"}) {
        tav::test::write_text(dir.path() / "Broken" / name, "not a picture");
    }
    window->open_paths({QString::fromStdString((dir.path() / "Broken").string())});
    wait_idle();
    EXPECT_FALSE(window->panel()->has_project());
    EXPECT_FALSE(window->create_button()->isEnabled());
    EXPECT_TRUE(window->new_button()->isEnabled());

    // A render whose destination cannot be a folder.
    window->projects()->new_project();
    tav::config::set("TTS_ENGINE", "macos");
    tav::test::make_pictures(dir.path() / "Two", 2);
    window->open_paths({QString::fromStdString((dir.path() / "Two").string())});
    ASSERT_TRUE(QTest::qWaitFor([&] { return window->panel()->has_project(); }, 60000));
    wait_idle();
    tav::test::write_text(dir.path() / "a-file", "x");
    tav::widgets::MessageBox::set_next_answer(0); // silent videos, yes
    window->exporter()->run_compose(dir.path() / "a-file" / "videos");
    wait_idle();
    idle(true);
}

} // namespace
