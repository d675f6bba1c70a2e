// The main window driven as a user drives it: start-up state, a loaded project, the export
// toggle, undo, jobs and their enabling rules, the folder-missing banner, About, closing.
#include "app/api_key.h"
#include "app/book_switches.h"
#include "app/jobs.h"
#include "app/main_window.h"
#include "app/project_model.h"
#include "app/review/crop_editor.h"
#include "app/review/image_row.h"
#include "app/review/panel.h"
#include "app/review/row_actions.h"
#include "app/settings_sheet.h"
#include "app/widgets/colours.h"
#include "app/widgets/message_box.h"
#include "app/widgets/toggle.h"
#include "app/workflow_host.h"
#include "core/config.h"
#include "core/media/process.h"
#include "core/media/tools.h"
#include "core/platform/platform.h"
#include "core/services/speech.h"
#include "support/gemini_stub.h"
#include "window_fixtures.h"

#include "wait_until.h"
#include <QAbstractButton>
#include <QAbstractSlider>
#include <QAbstractSpinBox>
#include <QAccessible>
#include <QAction>
#include <QApplication>
#include <QCheckBox>
#include <QComboBox>
#include <QDialog>
#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QMenuBar>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QRegularExpression>
#include <QScreen>
#include <QSignalSpy>
#include <QTest>
#include <QTextEdit>
#include <QTimer>
#include <atomic>
#include <fstream>
#include <gtest/gtest.h>
#include <memory>
#include <thread>

namespace fs = std::filesystem;
using tav::app::Jobs;
using tav::app::MainWindow;
using tav::widgets::MessageBox;

namespace {

class WindowTest : public ::testing::Test {
protected:
    void SetUp() override {
        tav::config::reset_to_defaults();
        // A window kept open past its start-up check must not reach for the real update host.
        tav::config::set("UPDATE_CHECK_ENABLED", false);
        fs::remove(tav::config::prefs_path());
        MessageBox::clear_answers();
        window = std::make_unique<MainWindow>();
        window->show();
        ASSERT_TRUE(QTest::qWaitForWindowExposed(window.get()));
    }
    void TearDown() override {
        if (window && window->jobs()->running()) {
            window->jobs()->cancel();
            window->jobs()->cancel();
            ASSERT_TRUE(tav::test::wait_until([&] { return !window->jobs()->running(); }, 10000));
        }
        window.reset();
        MessageBox::clear_answers();
        tav::config::reset_to_defaults();
    }

    // Opens a project of `count` pictures the way the command line does and waits for its rows.
    tav::test::ProjectOnDisk open(int count) {
        auto project = tav::test::make_project_on_disk(dir.path(), count);
        tav::widgets::MessageBox::set_next_answer(1); // open the project from elsewhere
        window->open_paths({QString::fromStdString(project.document.string())});
        EXPECT_TRUE(tav::test::wait_until([&] { return window->panel()->has_project(); }, 10000));
        window->panel()->finish_building();
        // The question about a project from elsewhere had the focus; the window takes it back.
        QApplication::setActiveWindow(window.get());
        return project;
    }

    // Starts a job that waits for `release` and returns once it is running.
    void start_waiting_job(std::atomic<bool>& release) {
        ASSERT_TRUE(window->jobs()->run([&release] {
            while (!release) {
                std::this_thread::sleep_for(std::chrono::milliseconds(2));
            }
        }));
    }

    tav::test::TempDir dir;
    std::unique_ptr<MainWindow> window;
};

TEST_F(WindowTest, StartsEmptyWithProjectControlsDisabled) {
    EXPECT_EQ(window->windowTitle(), "Tavelorin 0.1.6");
    // 1180 x 900, or the screen's free area when that is smaller (the test screen is 800 x 800).
    const QRect free = window->screen()->availableGeometry();
    EXPECT_EQ(window->size(), QSize(std::min(1180, free.width()), std::min(900, free.height())));
    EXPECT_EQ(window->minimumSize(),
              QSize(std::min(1024, free.width()), std::min(720, free.height())));
    EXPECT_FALSE(window->panel()->has_project());
    EXPECT_FALSE(window->save_as_button()->isEnabled());
    EXPECT_FALSE(window->save_as_action()->isEnabled());
    EXPECT_FALSE(window->reveal_action()->isEnabled());
    EXPECT_FALSE(window->undo_action()->isEnabled());
    EXPECT_FALSE(window->create_button()->isEnabled());
    EXPECT_FALSE(window->create_in_button()->isEnabled());
    EXPECT_FALSE(window->export_toggle()->active());
    EXPECT_EQ(window->export_toggle()->get(), "Per image");
    EXPECT_EQ(window->jobs()->status_label()->text(), "Ready");
    EXPECT_FALSE(window->folder_banner()->isVisible());
}

TEST_F(WindowTest, SavedPreferencesShowInTheControlsAtStart) {
    window.reset();
    tav::config::set("MUSIC_TRACK", "Calm Piano");
    tav::config::set("OUTPUT_FPS", "25");
    tav::config::set("OPEN_DISSOLVE", true);
    tav::config::set("CLOSE_DISSOLVE", true);
    tav::config::set("WRITE_EPUB", true);
    tav::config::save_prefs();
    tav::config::reset_to_defaults();
    window = std::make_unique<MainWindow>();
    EXPECT_EQ(window->music_picker()->currentText(), "Calm Piano");
    auto* fps = window->panel()->header_controls()->findChildren<QComboBox*>()[1];
    EXPECT_EQ(fps->currentText(), "25");
    int ticked = 0;
    for (auto* box : window->findChildren<QCheckBox*>()) {
        ticked += box->isChecked() ? 1 : 0;
    }
    // The two dissolves, and on the export row the videos (always, at start) and the EPUB.
    EXPECT_EQ(ticked, 4);
    EXPECT_TRUE(window->book_switches()->epub_box()->isChecked());
    EXPECT_FALSE(window->book_switches()->audiobook_box()->isChecked());
    fs::remove(tav::config::prefs_path());
}

TEST_F(WindowTest, ALoadedFolderProjectEnablesItsControlsAndTheExportToggle) {
    open(3);
    EXPECT_TRUE(window->panel()->header_text().contains("3 images"))
        << window->panel()->header_text().toStdString();
    EXPECT_TRUE(window->save_as_button()->isEnabled());
    EXPECT_TRUE(window->save_as_action()->isEnabled());
    EXPECT_TRUE(window->reveal_action()->isEnabled());
    EXPECT_TRUE(window->create_button()->isEnabled());
    EXPECT_TRUE(window->create_in_button()->isEnabled());
    EXPECT_TRUE(window->export_toggle()->active());
    EXPECT_EQ(window->export_mode(), tav::project::ExportMode::PerImage);

    window->export_toggle()->setFocus();
    QTest::keyClick(window->export_toggle(), Qt::Key_Right);
    EXPECT_EQ(window->export_mode(), tav::project::ExportMode::Sequence);
    EXPECT_EQ(window->model()->export_mode(), tav::project::ExportMode::Sequence);
}

TEST_F(WindowTest, ASinglePictureProjectAlwaysExportsPerImage) {
    open(1);
    EXPECT_FALSE(window->export_toggle()->active());
    EXPECT_EQ(window->export_toggle()->get(), "Per image");
    EXPECT_EQ(window->export_mode(), tav::project::ExportMode::PerImage);
    // After a job the toggle stays disabled for a single picture.
    std::atomic<bool> release = true;
    QSignalSpy finished(window->jobs(), &Jobs::finished);
    start_waiting_job(release);
    ASSERT_TRUE(finished.wait(5000));
    EXPECT_FALSE(window->export_toggle()->active());
    EXPECT_TRUE(window->create_button()->isEnabled());
}

TEST_F(WindowTest, UndoThatRestoresTheExportModeAlsoSetsTheToggle) {
    open(3);
    auto* panel = window->panel();
    ASSERT_EQ(panel->rows().size(), 3u);
    panel->select_only(panel->rows()[0]);
    ASSERT_TRUE(panel->delete_selected());
    EXPECT_TRUE(window->undo_action()->isEnabled());
    window->export_toggle()->setFocus();
    QTest::keyClick(window->export_toggle(), Qt::Key_Right);
    ASSERT_EQ(window->export_mode(), tav::project::ExportMode::Sequence);

    window->undo_action()->trigger();
    EXPECT_EQ(panel->entry_count(), 3);
    EXPECT_EQ(window->model()->export_mode(), tav::project::ExportMode::PerImage);
    EXPECT_EQ(window->export_toggle()->get(), "Per image");
    EXPECT_EQ(window->export_mode(), tav::project::ExportMode::PerImage);

    // Ctrl+Z with nothing left to undo says so.
    window->jobs()->status_label()->setFocus();
    QTest::keyClick(window.get(), Qt::Key_Z, Qt::ControlModifier);
    ASSERT_TRUE(tav::test::wait_until(
        [&] { return window->jobs()->status_label()->text() == QString("Nothing to undo."); }));
}

TEST_F(WindowTest, CtrlZInADescriptionBoxUndoesTheTypingNotTheGrid) {
    open(3);
    auto* panel = window->panel();
    panel->select_only(panel->rows()[1]);
    ASSERT_TRUE(panel->delete_selected());
    auto* box = panel->findChildren<QPlainTextEdit*>().value(0);
    ASSERT_NE(box, nullptr);
    box->setFocus();
    box->moveCursor(QTextCursor::End);
    const QString before = box->toPlainText();
    QTest::keyClicks(box, " Extra");
    ASSERT_EQ(box->toPlainText(), before + " Extra");
    QTest::keyClick(box, Qt::Key_Z, Qt::ControlModifier);
    EXPECT_EQ(box->toPlainText(), before);
    EXPECT_EQ(panel->entry_count(), 2);
    EXPECT_TRUE(window->model()->can_undo());
}

TEST_F(WindowTest, AClickOutsideTheRowsClearsTheSelection) {
    open(3);
    auto* panel = window->panel();
    panel->select_only(panel->rows()[1]);
    ASSERT_EQ(panel->selected_ids().size(), 1u);
    QTest::mouseClick(window->jobs()->status_label(), Qt::LeftButton);
    EXPECT_TRUE(panel->selected_ids().empty());
}

TEST_F(WindowTest, DuringAJobTheEnablingRulesHoldAndUndoDoesNothing) {
    open(3);
    auto* panel = window->panel();
    panel->select_only(panel->rows()[2]);
    ASSERT_TRUE(panel->delete_selected());
    std::atomic<bool> release = false;
    QSignalSpy finished(window->jobs(), &Jobs::finished);
    start_waiting_job(release);
    EXPECT_FALSE(window->new_button()->isEnabled());
    EXPECT_FALSE(window->settings_button()->isEnabled());
    EXPECT_FALSE(window->export_toggle()->active());
    EXPECT_FALSE(window->music_picker()->isEnabled());
    EXPECT_FALSE(window->create_button()->isEnabled());
    EXPECT_FALSE(window->undo_action()->isEnabled());
    window->do_undo();
    EXPECT_EQ(panel->entry_count(), 2);
    EXPECT_TRUE(window->jobs()->run([] {}) == false);

    release = true;
    ASSERT_TRUE(finished.wait(5000));
    EXPECT_TRUE(window->new_button()->isEnabled());
    EXPECT_TRUE(window->export_toggle()->active());
    EXPECT_TRUE(window->create_button()->isEnabled());
    EXPECT_TRUE(window->undo_action()->isEnabled());
}

TEST_F(WindowTest, TheFolderMissingBannerShowsOnceAfterTheFolderIsMovedAway) {
    const auto project = open(3);
    fs::rename(project.folder, dir.path() / "Moved");
    QTest::mouseClick(window->jobs()->status_label(), Qt::LeftButton);
    ASSERT_TRUE(tav::test::wait_until([&] { return window->folder_banner()->isVisible(); }, 30000));

    window->reveal_action()->trigger();
    EXPECT_EQ(window->jobs()->last_error(),
              "This project's folder was moved or deleted — start a New Project.");

    for (auto* b : window->folder_banner()->findChildren<QPushButton*>()) {
        if (b->text() == "Dismiss") {
            QTest::mouseClick(b, Qt::LeftButton);
        }
    }
    EXPECT_FALSE(window->folder_banner()->isVisible());
    QTest::mouseClick(window->jobs()->status_label(), Qt::LeftButton);
    QTest::qWait(MainWindow::kFolderCheckMs + 100);
    EXPECT_FALSE(window->folder_banner()->isVisible());

    // The folder back, then gone again: the banner stays dismissed for this project.
    fs::rename(dir.path() / "Moved", project.folder);
    window->check_project_folder();
    fs::rename(project.folder, dir.path() / "Moved");
    window->check_project_folder();
    EXPECT_FALSE(window->folder_banner()->isVisible());
}

TEST_F(WindowTest, AboutShowsTheVersionAndClosesSoftly) {
    window->show_about();
    auto* about = qobject_cast<QDialog*>(QApplication::activeModalWidget());
    ASSERT_NE(about, nullptr);
    EXPECT_EQ(about->windowTitle(), "About Tavelorin");
    EXPECT_EQ(about->size(), QSize(320, 160));
    QStringList texts;
    for (auto* label : about->findChildren<QLabel*>()) {
        texts << label->text();
    }
    EXPECT_TRUE(texts.contains("Version 0.1.6"));
    EXPECT_TRUE(texts.contains("Audio-described videos from photos"));
    QSignalSpy finished(about, &QDialog::finished);
    QTest::keyClick(about, Qt::Key_Escape);
    ASSERT_TRUE(finished.wait(1000));
}

TEST_F(WindowTest, ClosingSavesTheProjectAndThePreferences) {
    const auto project = open(3);
    window->panel()->select_only(window->panel()->rows()[0]);
    ASSERT_TRUE(window->panel()->delete_selected());
    tav::config::set("MUSIC_VOLUME", 37);
    ASSERT_TRUE(window->close());
    const auto saved = tav::project::read_project(project.document);
    EXPECT_EQ(saved["images"].size(), 2u);
    ASSERT_TRUE(fs::exists(tav::config::prefs_path()));
    tav::config::reset_to_defaults();
    tav::config::load_prefs();
    EXPECT_EQ(tav::config::get_int("MUSIC_VOLUME"), 37);
    fs::remove(tav::config::prefs_path());
}

TEST_F(WindowTest, ClosingDuringAJobAsksThenStopsItAndLeavesNoThreadOrChild) {
    // The status bell plays in a short-lived child of its own; this counts the job's children.
    tav::config::set("ACCESSIBILITY_SOUNDS", false);
    const auto project = open(3);
    std::atomic<bool> child_started = false;
    std::atomic<bool> body_ended = false;
    ASSERT_TRUE(window->jobs()->run([&] {
        // A driver's shape: items one after another, each a child program, cancel checked between.
        for (int i = 0; i < 50 && !window->jobs()->cancel_requested(); ++i) {
            child_started = true;
            tav::media::run_tracked({"sleep", "30"});
        }
        body_ended = true;
    }));
    ASSERT_TRUE(tav::test::wait_until([&] { return child_started.load(); }));
    QTest::qWait(50);

    MessageBox::set_next_answer(1); // "No": keep running
    EXPECT_FALSE(window->close());
    EXPECT_EQ(MessageBox::last_text(), "Stop the running job and quit?");
    EXPECT_TRUE(window->isVisible());
    EXPECT_TRUE(window->jobs()->running());
    EXPECT_FALSE(body_ended);

    window->panel()->select_only(window->panel()->rows()[0]);
    ASSERT_TRUE(window->panel()->delete_selected());
    MessageBox::set_next_answer(0); // "Yes"
    window->close();
    EXPECT_TRUE(window->jobs()->cancel_requested());
    ASSERT_TRUE(tav::test::wait_until([&] { return !window->isVisible(); }, 30000));
    EXPECT_TRUE(body_ended);
    EXPECT_FALSE(window->jobs()->running());
    EXPECT_EQ(tav::media::active_count(), 0u);
    // Then the normal save path ran.
    EXPECT_EQ(tav::project::read_project(project.document)["images"].size(), 2u);
    window.reset(); // no thread left to join or to post into the destroyed window
}

// The job ends while "Stop the running job and quit?" is open: "Yes" then closes at once, and
// nothing is left killing children afterwards.
TEST_F(WindowTest, AJobThatEndsWhileTheQuitQuestionIsOpenClosesAtOnce) {
    tav::config::set("ACCESSIBILITY_SOUNDS", false);
    const auto project = open(2);
    std::atomic<bool> release = false;
    start_waiting_job(release);
    bool answered = false;
    QTimer::singleShot(50, [&] {
        release = true;
        ASSERT_TRUE(tav::test::wait_until([&] { return !window->jobs()->running(); }, 30000));
        auto* dialog = qobject_cast<QDialog*>(QApplication::activeModalWidget());
        ASSERT_NE(dialog, nullptr);
        for (auto* button : dialog->findChildren<QPushButton*>()) {
            if (button->text() == "Yes") {
                button->click();
                answered = true;
            }
        }
    });
    window->close();
    ASSERT_TRUE(answered);
    ASSERT_TRUE(tav::test::wait_until([&] { return !window->isVisible(); }, 30000));
    // A child started afterwards (the next render, a row's narration) is left alone.
    std::atomic<bool> child_done = false;
    std::thread child([&] {
        try {
            tav::media::run_tracked({"sleep", "0.6"});
            child_done = true;
        } catch (const std::exception&) {
        }
    });
    QTest::qWait(900);
    child.join();
    EXPECT_TRUE(child_done);
    EXPECT_EQ(tav::project::read_project(project.document)["images"].size(), 2u);
}

// A project whose input folder is on a drive that is not plugged in keeps its kind: it is still
// a folder project, and a save keeps its sequence.
TEST_F(WindowTest, AnUnpluggedInputFolderKeepsTheProjectASequence) {
    auto project = tav::test::make_project_on_disk(dir.path(), 3);
    project.data["input_path"] = (dir.path() / "unplugged-drive" / "Trip").string();
    project.data["input_kind"] = "folder";
    project.data["export_mode"] = "sequence";
    tav::project::write_project(project.document, project.data);
    MessageBox::set_next_answer(1);
    window->open_paths({QString::fromStdString(project.document.string())});
    ASSERT_TRUE(tav::test::wait_until([&] { return window->panel()->has_project(); }, 10000));
    EXPECT_TRUE(window->is_multi());
    EXPECT_EQ(window->export_mode(), tav::project::ExportMode::Sequence);
    window->model()->save_now();
    EXPECT_EQ(tav::project::read_project(project.document)["export_mode"], "sequence");
}

// A job that ends with a message leaves "Ready" for later; a job started meanwhile is never
// shown as "Ready" while it runs.
TEST_F(WindowTest, AnEarlierJobsReadyNeverReplacesARunningJobsStatus) {
    open(1);
    ASSERT_TRUE(window->jobs()->run([this] { window->jobs()->set_completion_message("Done"); }));
    ASSERT_TRUE(tav::test::wait_until([&] { return !window->jobs()->running(); }, 30000));
    std::atomic<bool> release = false;
    start_waiting_job(release);
    window->jobs()->set_status("Generating text...");
    QTest::qWait(Jobs::kReadyAfterMs + 400);
    EXPECT_EQ(window->jobs()->status_label()->text(), "Generating text...");
    release = true;
    ASSERT_TRUE(tav::test::wait_until([&] { return !window->jobs()->running(); }, 30000));
}

// A save that fails is shown until a save succeeds; the autosave keeps trying after the next
// change.
TEST_F(WindowTest, AFailedSaveStaysInTheErrorLineUntilASaveSucceeds) {
    const auto project = open(2);
    fs::remove(project.document);
    fs::create_directory(project.document);
    QTest::mouseClick(window->panel()->rows()[0]->reject_button(), Qt::LeftButton);
    ASSERT_TRUE(tav::test::wait_until(
        [&] { return window->jobs()->last_error().contains("could not be saved"); }, 30000));
    EXPECT_TRUE(window->jobs()->details_button()->isVisible());
    // A job that ends meanwhile does not hide it.
    ASSERT_TRUE(window->jobs()->run([this] { window->jobs()->set_completion_message("Done"); }));
    ASSERT_TRUE(tav::test::wait_until([&] { return !window->jobs()->running(); }, 30000));
    EXPECT_TRUE(window->jobs()->details_button()->isVisible());
    EXPECT_NE(window->jobs()->status_label()->text(), "Done");

    fs::remove(project.document);
    QTest::mouseClick(window->panel()->rows()[1]->reject_button(), Qt::LeftButton);
    ASSERT_TRUE(
        tav::test::wait_until([&] { return fs::is_regular_file(project.document); }, 30000));
    const auto saved = tav::project::read_project(project.document);
    EXPECT_EQ(saved["images"][0]["status"], "rejected");
    EXPECT_EQ(saved["images"][1]["status"], "rejected");
    EXPECT_FALSE(window->jobs()->details_button()->isVisible());
}

// Testing the key in the settings sheet lights the API light, and a theme switch keeps its
// colour.
TEST_F(WindowTest, TheSheetsKeyTestReachesTheApiLightAndThemesKeepItsColour) {
    tav::test::GeminiSession session("AIza-test");
    window->open_settings();
    ASSERT_NE(window->settings_sheet(), nullptr);
    window->settings_sheet()->key_test()->click();
    ASSERT_TRUE(tav::test::wait_until([&] { return window->api_key()->status() == "ok"; }, 10000));
    const QString lit = window->api_button()->styleSheet();
    tav::widgets::Theme::instance().set_mode("dark");
    tav::widgets::Theme::instance().set_mode("light");
    EXPECT_EQ(window->api_button()->styleSheet(), lit);
    window->settings_sheet()->close();
}

// The desktop's keys: Ctrl+Q quits (as closing does), Ctrl+, opens the settings, F1 the guide;
// and each button's name holds its visible label.
TEST_F(WindowTest, DesktopKeysAndNamesThatHoldTheVisibleLabels) {
    const auto action = [&](const char* name) {
        auto* found = window->findChild<QAction*>(name);
        EXPECT_NE(found, nullptr) << name;
        return found;
    };
    EXPECT_EQ(action("quitAction")->shortcut(), QKeySequence(QKeySequence::Quit));
    EXPECT_EQ(action("settingsAction")->shortcut(), QKeySequence("Ctrl+,"));
    // Every button's and check box's name holds the words it shows (glyphs aside), so that
    // voice control finds it by what the user sees: in the window with rows, and in the sheet.
    const auto words = [](QString text) {
        text = text.remove('&').toLower();
        text.replace(QRegularExpression("[^\\p{L}\\p{N}]+"), " ");
        return text.simplified();
    };
    const auto names_lacking_labels = [&](QWidget* root) {
        QStringList faults;
        for (QAbstractButton* button : root->findChildren<QAbstractButton*>()) {
            const QString shown = words(button->text());
            const QString name = button->accessibleName();
            if (!shown.isEmpty() && !name.isEmpty() && !words(name).contains(shown)) {
                faults << button->text() + " / " + name;
            }
        }
        return faults.join("; ").toStdString();
    };
    const auto project = open(2);
    EXPECT_EQ(names_lacking_labels(window.get()), "");
    action("settingsAction")->trigger();
    ASSERT_NE(window->settings_sheet(), nullptr);
    EXPECT_EQ(names_lacking_labels(window->settings_sheet()), "");
    window->settings_sheet()->close();
    window->panel()->select_only(window->panel()->rows()[0]);
    ASSERT_TRUE(window->panel()->delete_selected());
    action("quitAction")->trigger();
    EXPECT_FALSE(window->isVisible());
    EXPECT_EQ(tav::project::read_project(project.document)["images"].size(), 1u);
}

// An undo pressed once too often is not final: Redo (Ctrl+Shift+Z or Ctrl+Y) brings back what
// it replaced, until a new change.
TEST_F(WindowTest, RedoBringsBackWhatAnUndoReplacedUntilANewChange) {
    open(3);
    auto* panel = window->panel();
    panel->select_only(panel->rows()[0]);
    ASSERT_TRUE(panel->delete_selected());
    EXPECT_FALSE(window->redo_action()->isEnabled());
    window->undo_action()->trigger();
    EXPECT_EQ(panel->entry_count(), 3);
    EXPECT_TRUE(window->redo_action()->isEnabled());
    window->jobs()->status_label()->setFocus();
    QTest::keyClick(window.get(), Qt::Key_Z, Qt::ControlModifier | Qt::ShiftModifier);
    EXPECT_EQ(panel->entry_count(), 2);
    EXPECT_TRUE(window->undo_action()->isEnabled());
    QTest::keyClick(window.get(), Qt::Key_Y, Qt::ControlModifier);
    EXPECT_TRUE(tav::test::wait_until(
        [&] { return window->jobs()->status_label()->text() == QString("Nothing to redo."); }));
    // Undone again, then a new change: there is nothing left to redo.
    window->undo_action()->trigger();
    ASSERT_EQ(panel->entry_count(), 3);
    panel->finish_building();
    panel->rows()[1]->reject_button()->click();
    EXPECT_FALSE(window->redo_action()->isEnabled());
    EXPECT_FALSE(window->model()->redo());
}

// The window checks that it wired every part it shares with its workflows: one left out would
// make a workflow quietly do nothing.
TEST(WorkflowHostTest, NamesEveryPartLeftUnwired) {
    tav::app::WorkflowHost host;
    const std::vector<std::string> all = host.unwired();
    EXPECT_EQ(all.size(), 25u);
    EXPECT_NE(std::find(all.begin(), all.end(), "ask_for_key"), all.end());
    host.ask_for_key = [] {};
    const std::vector<std::string> rest = host.unwired();
    EXPECT_EQ(rest.size(), 24u);
    EXPECT_EQ(std::find(rest.begin(), rest.end(), "ask_for_key"), rest.end());
}

// The Edit menu names the step Undo and Redo would take; the status line (what a screen reader
// hears) says what was undone; the selection survives the undo.
TEST_F(WindowTest, UndoAndRedoNameTheirStepAndTheSelectionIsKept) {
    open(3);
    auto* panel = window->panel();
    panel->finish_building();
    const QString key = QKeySequence(QKeySequence::Undo).toString(QKeySequence::NativeText);
    EXPECT_EQ(window->undo_action()->text(), "Undo last change\t" + key);
    panel->select_only(panel->rows()[0]);
    panel->toggle_select(panel->rows()[1]);
    window->setFocus();
    QTest::keyClick(window.get(), Qt::Key_Down);
    EXPECT_EQ(window->undo_action()->text(), "Undo Move 2 Pictures\t" + key);
    panel->rows()[0]->reject_button()->click();
    EXPECT_EQ(window->undo_action()->text(), "Undo Reject Picture 1\t" + key);

    window->undo_action()->trigger();
    EXPECT_FALSE(panel->rows()[0]->rejected());
    EXPECT_TRUE(tav::test::wait_until([&] {
        return window->jobs()->status_label()->text() == QString("Undone: Reject Picture 1");
    }));
    EXPECT_EQ(window->undo_action()->text(), "Undo Move 2 Pictures\t" + key);
    EXPECT_EQ(window->redo_action()->text(), "Redo Reject Picture 1\tCtrl+Shift+Z");
    window->undo_action()->trigger();
    EXPECT_EQ(panel->selected_ids(), (std::vector<long long>{1, 2}));
    EXPECT_TRUE(panel->selection_bar()->isVisibleTo(panel));
    window->redo_action()->trigger();
    EXPECT_TRUE(tav::test::wait_until([&] {
        return window->jobs()->status_label()->text() == QString("Redone: Move 2 Pictures");
    }));
    EXPECT_EQ(panel->selected_ids(), (std::vector<long long>{1, 2}));
}

// A language chosen in the settings sheet reaches the rows' voice menus; the sheet closes with
// its own Close button.
TEST_F(WindowTest, ALanguageChangeInTheSheetRefreshesTheRowsVoices) {
    tav::config::set("TTS_ENGINE", "macos");
    open(2);
    const auto german = tav::services::list_language_voices("de");
    if (german.empty()) {
        GTEST_SKIP() << "espeak-ng has no German voice here";
    }
    window->open_settings();
    auto* sheet = window->settings_sheet();
    ASSERT_NE(sheet, nullptr);
    QComboBox* language = nullptr;
    for (auto* combo : sheet->findChildren<QComboBox*>()) {
        if (combo->accessibleName() == "Language") {
            language = combo;
        }
    }
    ASSERT_NE(language, nullptr);
    language->setCurrentText("Deutsch");
    Q_EMIT language->textActivated("Deutsch");
    EXPECT_TRUE(
        tav::test::wait_until([&] { return window->panel()->system_voices() == german; }, 20000));
    ASSERT_NE(sheet->close_button(), nullptr);
    sheet->close_button()->click();
    EXPECT_TRUE(tav::test::wait_until([&] { return window->settings_sheet() == nullptr; }, 30000));
}

TEST_F(WindowTest, AFailingProjectFileIsReportedInTheErrorLine) {
    tav::test::write_text(dir.path() / "Broken_tavelorin.json", "{ not json");
    window->open_paths({QString::fromStdString((dir.path() / "Broken_tavelorin.json").string())});
    ASSERT_TRUE(tav::test::wait_until([&] { return window->jobs()->details_button()->isVisible(); },
                                      30000));
    EXPECT_TRUE(window->jobs()->last_error().startsWith("ERROR: "));
    EXPECT_FALSE(window->panel()->has_project());
}

// The controls under `root` that a person can reach but a screen reader could not name.
QStringList unnamed_controls(QWidget* root) {
    QStringList missing;
    for (QWidget* w : root->findChildren<QWidget*>()) {
        const bool interactive =
            qobject_cast<QAbstractButton*>(w) || qobject_cast<QComboBox*>(w) ||
            qobject_cast<QLineEdit*>(w) || qobject_cast<QPlainTextEdit*>(w) ||
            qobject_cast<QTextEdit*>(w) || qobject_cast<QAbstractSlider*>(w) ||
            qobject_cast<QAbstractSpinBox*>(w) ||
            (w->focusPolicy() != Qt::NoFocus && !qobject_cast<QLabel*>(w) &&
             !w->inherits("QScrollArea") && !w->inherits("QMenuBar") && !w->inherits("QMenu") &&
             !w->inherits("QScrollBar") && w->parentWidget() != nullptr &&
             !qobject_cast<QComboBox*>(w->parentWidget()) &&
             !w->parentWidget()->inherits("QAbstractScrollArea"));
        // Scroll bars are reached through their scroll areas; "qt_" widgets are Qt's own parts.
        if (!interactive || w->inherits("QScrollBar") || w->objectName().startsWith("qt_")) {
            continue;
        }
        QAccessibleInterface* a = QAccessible::queryAccessibleInterface(w);
        const QString name = a != nullptr ? a->text(QAccessible::Name).trimmed() : QString();
        if (name.isEmpty()) {
            missing << QString("%1 '%2' under %3")
                           .arg(w->metaObject()->className(), w->objectName(),
                                w->parentWidget()->metaObject()->className());
        }
    }
    return missing;
}

// Every control a person can reach, anywhere in the window (hidden banners included) and in the
// dialogs it opens (a row's guidance dialog, the framing editor, the settings sheet), has a name
// a screen reader can speak on its own.
TEST_F(WindowTest, EveryInteractiveControlHasAnAccessibleName) {
    open(3);
    QStringList missing = unnamed_controls(window.get());
    for (QAction* action : window->menuBar()->actions()) {
        for (QAction* item : action->menu()->actions()) {
            if (!item->isSeparator() && item->text().trimmed().isEmpty()) {
                missing << "menu item without text";
            }
        }
    }
    EXPECT_TRUE(missing.isEmpty()) << missing.join("\n").toStdString();

    tav::review::ImageRow* row = window->panel()->rows().at(0);
    // On Linux a combo box is heard by its value, so the row's voice picker is linked to its label.
    const auto labels =
        QAccessible::queryAccessibleInterface(row->voice_picker())->relations(QAccessible::Label);
    ASSERT_EQ(labels.size(), 1);
    EXPECT_EQ(labels.front().first->text(QAccessible::Name), "Read by");

    row->text_chip()->click();
    auto* guidance = tav::review::GuidanceDialog::current();
    ASSERT_NE(guidance, nullptr);
    EXPECT_EQ(unnamed_controls(guidance), QStringList()) << "guidance dialog";
    guidance->escape();
    ASSERT_TRUE(tav::test::wait_until([] { return !tav::review::GuidanceDialog::current(); }));

    row->frame_button()->click();
    ASSERT_TRUE(tav::test::wait_until([] { return tav::review::CropEditor::current(); }, 10000));
    auto* editor = tav::review::CropEditor::current();
    EXPECT_EQ(unnamed_controls(editor), QStringList()) << "framing editor";
    editor->cancel();
    ASSERT_TRUE(tav::test::wait_until([] { return !tav::review::CropEditor::current(); }));

    window->open_settings();
    ASSERT_NE(window->settings_sheet(), nullptr);
    EXPECT_EQ(unnamed_controls(window->settings_sheet()), QStringList()) << "settings sheet";
    window->settings_sheet()->escape();
    EXPECT_TRUE(tav::test::wait_until([&] { return window->settings_sheet() == nullptr; }));
}

// Help ▸ User Guide hands the guide of the build tree to the desktop's opener.
TEST_F(WindowTest, UserGuideOpensTheShippedGuide) {
    const fs::path tools = dir.path() / "tools";
    const fs::path record = dir.path() / "opened.txt";
    tav::test::write_text(tools / "xdg-open", "#!/bin/sh\nprintf '%s' \"$1\" > \"" +
                                                  record.string() + ".part\" && mv \"" +
                                                  record.string() + ".part\" \"" + record.string() +
                                                  "\"\n");
    fs::permissions(tools / "xdg-open", fs::perms::owner_all);
    tav::platform::set_tool_folder_for_tests(tools);
    QAction* guide = nullptr;
    for (QAction* menu : window->menuBar()->actions()) {
        for (QAction* item : menu->menu()->actions()) {
            if (menu->text() == "&Help" && item->text() == "User Guide") {
                guide = item;
            }
        }
    }
    ASSERT_NE(guide, nullptr);
    guide->trigger();
    const bool opened = tav::test::wait_until([&] { return fs::exists(record); }, 10000);
    tav::platform::set_tool_folder_for_tests(std::nullopt);
    ASSERT_TRUE(opened);
    std::ifstream in(record);
    const std::string path((std::istreambuf_iterator<char>(in)), {});
    EXPECT_EQ(fs::canonical(path), fs::canonical(fs::path(TAV_SOURCE_DIR) / "assets/help.html"));
    // Found beside the program, as an installed program finds its own.
    EXPECT_EQ(fs::path(path).lexically_normal(),
              (fs::path(TAV_BIN_DIR) / "../assets/help.html").lexically_normal());
}

} // namespace
