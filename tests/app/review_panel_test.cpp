// The review panel driven as a person would: real rows, real pictures and thumbnails, real files.
#include "review_support.h"

#include <QAccessible>
#include <QComboBox>
#include <QLabel>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QScrollArea>
#include <QScrollBar>
#include <QSignalSpy>
#include <chrono>
#include <gtest/gtest.h>
#include <set>
#include <sys/stat.h>

namespace {

using tav::review::ImageRow;
using tav::review::ReviewPanel;
using tav::test::Json;
using tav::test::ReviewProject;
using tav::test::ShownPanel;
namespace fs = std::filesystem;

// The inode stands for one version of the file: the autosave test counts how many different ones
// appear, which works because a save puts a new file in place of the old one. When stat fails the
// result is 0, so a file that is briefly absent also compares as different from the original.
ino_t inode_of(const fs::path& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 ? st.st_ino : 0;
}

// The point is in the handle's own coordinates. Without modifiers the click selects the one row
// and sets the anchor, Shift extends from that anchor, and Control toggles the row.
void click_handle(ImageRow* row, Qt::KeyboardModifiers mods = Qt::NoModifier) {
    QTest::mouseClick(row->handle(), Qt::LeftButton, mods, QPoint(10, 40));
}

// Focus goes to the handle first, and the event loop runs so that the change is delivered before
// the key. The order matters because keys pressed while a description box has focus edit its text
// and do not reach the grid.
void press_key_on_handle(ImageRow* row, Qt::Key key) {
    row->handle()->setFocus();
    QApplication::processEvents();
    QTest::keyClick(row->handle(), key);
}

TEST(ReviewPanel, LoadShowsRowsInOrderIndexOrderWithTiesInStoredOrder) {
    ReviewProject project({"first", "second", "third", "fourth"});
    // Stored order 0..3 with order_index 2, 0, 1, 0: shown as 2nd, 4th, 3rd, 1st.
    const int order[] = {2, 0, 1, 0};
    // The order is changed in the document in memory before it is loaded, so the panel has to do
    // the sorting itself.
    for (int i = 0; i < 4; ++i) {
        project.data["images"][static_cast<std::size_t>(i)]["order_index"] = order[i];
    }
    ShownPanel shown;
    shown.load(project);
    // Ids count from 1 in stored order. Ids 2 and 4 both have order_index 0 and keep their stored
    // order, then comes id 3 with 1 and id 1 with 2. An unstable sort could swap 2 and 4.
    EXPECT_EQ(shown.ids(), (std::vector<long long>{2, 4, 3, 1}));
    EXPECT_EQ(shown.row(0)->description()->toPlainText(), "second");
    EXPECT_EQ(shown.panel->header_text(), "4 images");
    EXPECT_EQ(shown.panel->hint_text(), "Click an image to crop / reframe");
    EXPECT_TRUE(shown.panel->has_project());
    // Thumbnails are shown from their files, no larger than the 150 box.
    ASSERT_TRUE(
        QTest::qWaitFor([&] { return !shown.row(0)->thumbnail()->pixmap().isNull(); }, 30000));
    const QPixmap pixmap = shown.row(0)->thumbnail()->pixmap();
    EXPECT_EQ(pixmap.width(), 150);
    // Rows sit one under another at fixed height, by hand.
    EXPECT_EQ(shown.row(2)->y(), 2 * ImageRow::kHeight);
}

// The header is put together from the optional project name, the count with its singular form, and
// a hint that is there in sequence mode alone. Each setter has to refresh it at once, as nothing
// is loaded again between the checks.
TEST(ReviewPanel, HeaderCountsAndName) {
    ShownPanel shown;
    {
        ReviewProject one({"a"});
        shown.load(one);
        EXPECT_EQ(shown.panel->header_text(), "1 image");
        shown.panel->set_project_name("Trip");
        EXPECT_EQ(shown.panel->header_text(), "Trip  ·  1 image");
        shown.panel->set_export_mode(tav::project::ExportMode::Sequence);
        EXPECT_EQ(shown.panel->header_text(),
                  "Trip  ·  1 image  —  sequence order (drag ⠿ or use ▲▼)");
        EXPECT_EQ(shown.row(0)->position_label()->text(), "#1");
        // Position numbers mean something in sequence mode only, so leaving that mode has to blank
        // the labels on rows that already exist.
        shown.panel->set_export_mode(tav::project::ExportMode::PerImage);
        EXPECT_EQ(shown.row(0)->position_label()->text(), "");
    }
    // A document with an empty image list counts as no project, although a real file path comes
    // with it. The same panel is used again, so the name "Trip" set earlier must not show up in
    // this header either.
    ReviewProject none({});
    shown.panel->load_project(none.data, none.file);
    EXPECT_EQ(shown.panel->header_text(), "No project");
    EXPECT_FALSE(shown.panel->has_project());
    const auto labels = shown.panel->findChildren<QLabel*>();
    EXPECT_TRUE(std::any_of(labels.begin(), labels.end(), [](const QLabel* l) {
        return l->text() == "No images." && l->isVisible();
    }));
}

// The button follows the number of empty descriptions: with 3 of 3 missing it offers all, with 2
// of 3 missing it offers the missing ones, and with none missing it hides. Real key presses are
// used so that the path from the text box to the panel is tested as well.
TEST(ReviewPanel, TypingChangesTheGenerateAllButton) {
    ReviewProject project({"", "", ""});
    ShownPanel shown;
    shown.load(project);
    QPushButton* button = shown.panel->generate_all_button();
    EXPECT_TRUE(button->isVisible());
    EXPECT_EQ(button->text(), "Generate All Text");
    EXPECT_EQ(shown.panel->count_missing_text(), 3);

    QTest::keyClicks(shown.row(0)->description(), "A red boat");
    EXPECT_EQ(button->text(), "Generate Missing Text");
    // The text chip shows "+" for a row without text and "↻" once there is text to replace. The
    // voice chip needs words to speak, so it is enabled and disabled along with the text.
    EXPECT_EQ(shown.row(0)->text_chip()->text(), "↻");
    EXPECT_TRUE(shown.row(0)->voice_chip()->isEnabled());

    QTest::keyClicks(shown.row(1)->description(), "Sea");
    QTest::keyClicks(shown.row(2)->description(), "Sky");
    EXPECT_FALSE(button->isVisible());

    // Clearing a box brings it back; a running job hides it.
    shown.row(2)->description()->selectAll();
    QTest::keyClick(shown.row(2)->description(), Qt::Key_Backspace);
    EXPECT_TRUE(button->isVisible());
    EXPECT_EQ(shown.row(2)->text_chip()->text(), "+");
    EXPECT_FALSE(shown.row(2)->voice_chip()->isEnabled());
    shown.panel->set_busy(true);
    EXPECT_FALSE(button->isVisible());
    shown.panel->set_busy(false);
    // One description is still empty, so the end of the job shows the button again and this click
    // can land on it. The recorder then counts exactly one request.
    QTest::mouseClick(button, Qt::LeftButton);
    EXPECT_EQ(shown.recorder.generate_all, 1);
}

// A selected block moves as one, and each key press is one step on the undo stack, whether or not
// it changed the order.
TEST(ReviewPanel, ShiftSelectMoveDownAndUndo) {
    ReviewProject project({"a", "b", "c", "d", "e"});
    ShownPanel shown;
    shown.load(project);
    click_handle(shown.row(1));
    // The plain click on row 1 set the anchor, so Shift takes in rows 1 to 3, which hold ids 2, 3
    // and 4.
    click_handle(shown.row(3), Qt::ShiftModifier);
    EXPECT_EQ(shown.panel->selected_ids(), (std::vector<long long>{2, 3, 4}));
    EXPECT_TRUE(shown.panel->selection_bar()->isVisible());

    // The key goes to one selected row but moves the whole selection. Id 5, just below the block,
    // ends up above it, so 1 2 3 4 5 becomes 1 5 2 3 4.
    press_key_on_handle(shown.row(3), Qt::Key_Down);
    EXPECT_EQ(shown.ids(), (std::vector<long long>{1, 5, 2, 3, 4}));
    EXPECT_TRUE(shown.model->can_undo());
    // A block at the bottom edge stays, but the key still counts as a step to undo.
    press_key_on_handle(shown.row(4), Qt::Key_Down);
    EXPECT_EQ(shown.ids(), (std::vector<long long>{1, 5, 2, 3, 4}));

    // The first undo takes back the press that moved nothing and the second takes back the real
    // move. The stack is then empty, which the can_undo() check below confirms.
    ASSERT_TRUE(shown.model->undo());
    ASSERT_TRUE(shown.model->undo());
    // Undo can build the rows again, so the test waits before it reads ids from them.
    shown.wait_built();
    EXPECT_EQ(shown.ids(), (std::vector<long long>{1, 2, 3, 4, 5}));
    EXPECT_FALSE(shown.model->can_undo());
    // Undo writes at once.
    const Json saved = project.read();
    EXPECT_EQ(saved["images"][1]["id"], 2);
    EXPECT_EQ(saved["images"][1]["order_index"], 1);
}

TEST(ReviewPanel, ToggleAndPlainClicksAndGlobalClick) {
    ReviewProject project({"a", "b", "c"});
    ShownPanel shown;
    shown.load(project);
    click_handle(shown.row(2), Qt::ShiftModifier); // no anchor: just this row
    EXPECT_EQ(shown.panel->selected_ids(), (std::vector<long long>{3}));
    // Control adds ids in the order they were clicked, so row 0 comes after row 2 and the list is
    // 3, 1. It is not sorted into display order.
    click_handle(shown.row(0), Qt::ControlModifier);
    EXPECT_EQ(shown.panel->selected_ids(), (std::vector<long long>{3, 1}));
    click_handle(shown.row(0), Qt::ControlModifier);
    EXPECT_EQ(shown.panel->selected_ids(), (std::vector<long long>{3}));
    // A click elsewhere (here a description box) clears the selection; the window routes every
    // click of the application to the panel.
    QTest::mouseClick(shown.row(1)->description()->viewport(), Qt::LeftButton);
    // The mouse click above cleared nothing by itself, because in this test the panel hears of
    // clicks elsewhere only through global_click. The selection bar and a row's handle count as
    // part of selecting and keep the selection; a description box does not.
    shown.panel->global_click(shown.panel->selection_bar());
    EXPECT_EQ(shown.panel->selected_ids(), (std::vector<long long>{3}));
    shown.panel->global_click(shown.row(1)->handle());
    EXPECT_EQ(shown.panel->selected_ids(), (std::vector<long long>{3}));
    shown.panel->global_click(shown.row(1)->description()->viewport());
    EXPECT_TRUE(shown.panel->selected_ids().empty());
    EXPECT_FALSE(shown.panel->selection_bar()->isVisible());
}

// Gap n lies just above row n, counting from 0 with the dragged row still in its place. A row
// therefore touches two gaps, its own and the next, and a drop in the next one leaves it where it
// is.
TEST(ReviewPanel, DragReordersThroughTheDropGap) {
    ReviewProject project({"a", "b", "c"});
    ShownPanel shown;
    shown.load(project);
    ImageRow* first = shown.row(0);
    // Five pixels above the top of the third row's handle is still within reach of the gap between
    // the second and third rows, which is gap 2.
    const int gap_between_2_and_3 = shown.row(2)->handle()->mapToGlobal(QPoint(0, 0)).y() - 5;
    EXPECT_EQ(shown.panel->drop_gap(gap_between_2_and_3), 2);
    const int undo_before = shown.recorder.undo_changed;
    // Row 0 lies between gaps 0 and 1, so this drop changes nothing. It must not push an undo
    // step, unlike an arrow key at the edge of the list, which does.
    shown.panel->move_to_gap(first, 1); // just below itself: nothing
    EXPECT_EQ(shown.recorder.undo_changed, undo_before);
    // Gap 2 is above the row with id 3. With id 1 taken out and put back there, the order is 2, 1,
    // 3.
    shown.panel->move_to_gap(first, 2);
    EXPECT_EQ(shown.ids(), (std::vector<long long>{2, 1, 3}));
    // Accessible names carry the position, so a move has to number the rows again; id 1 is now
    // picture 2.
    EXPECT_EQ(shown.row(1)->description()->accessibleName(), "Description of picture 2");
}

TEST(ReviewPanel, DeleteSelectedRowsAndUndo) {
    ReviewProject project({"a", "b", "c", "d"});
    ShownPanel shown;
    shown.load(project);
    click_handle(shown.row(0));
    click_handle(shown.row(2), Qt::ControlModifier);
    // Delete on one selected row removes the whole selection, here ids 1 and 3, and the result is
    // on disk without a call to save.
    press_key_on_handle(shown.row(2), Qt::Key_Delete);
    shown.wait_built();
    EXPECT_EQ(shown.ids(), (std::vector<long long>{2, 4}));
    Json saved = project.read();
    ASSERT_EQ(saved["images"].size(), 2u);
    // The order indexes are closed up after a deletion: id 4, now the second entry, gets 1.
    EXPECT_EQ(saved["images"][1]["order_index"], 1);

    ASSERT_TRUE(shown.model->undo());
    shown.wait_built();
    EXPECT_EQ(shown.ids(), (std::vector<long long>{1, 2, 3, 4}));
    EXPECT_EQ(project.read()["images"].size(), 4u);

    // Deleting everything leaves the empty-state button and an empty list on disk; undo
    // brings the rows back.
    for (ImageRow* row : shown.panel->rows()) {
        // The undo may have built new rows, so they are fetched from the panel again and not kept
        // from before it. Toggling each one builds up a selection of all four.
        shown.panel->toggle_select(row);
    }
    ASSERT_TRUE(shown.panel->delete_selected());
    EXPECT_TRUE(project.read()["images"].empty());
    EXPECT_FALSE(shown.panel->has_project());
    const auto buttons = shown.panel->findChildren<QPushButton*>();
    EXPECT_TRUE(std::any_of(buttons.begin(), buttons.end(), [](const QPushButton* b) {
        return b->text().endsWith("Click here to add images") && b->isVisible();
    }));
    ASSERT_TRUE(shown.model->undo());
    shown.wait_built();
    EXPECT_EQ(shown.ids().size(), 4u);
}

// An undo step holds the export mode along with the entries, so going back can change the mode
// too. The window has to be told, since it did not ask for that change.
TEST(ReviewPanel, UndoRestoresRejectAndDescriptionAndTellsTheExportMode) {
    ReviewProject project({"kept words", "b"});
    ShownPanel shown;
    shown.load(project);
    shown.panel->set_export_mode(tav::project::ExportMode::Sequence);
    // This click pushes the undo step while the mode is still Sequence. The switch to PerImage
    // below comes after the step, so undo has to bring Sequence back.
    QTest::mouseClick(shown.row(0)->reject_button(), Qt::LeftButton);
    EXPECT_EQ(shown.row(0)->reject_button()->text(), "Rejected");
    // Rejecting locks the text but leaves framing available.
    EXPECT_FALSE(shown.row(0)->description()->isEnabled());
    EXPECT_TRUE(shown.row(0)->frame_button()->isEnabled());
    shown.panel->set_export_mode(tav::project::ExportMode::PerImage);
    ASSERT_TRUE(shown.model->undo());
    shown.wait_built();
    EXPECT_EQ(shown.row(0)->reject_button()->text(), "Reject");
    EXPECT_EQ(shown.row(0)->description()->toPlainText(), "kept words");
    EXPECT_EQ(shown.model->export_mode(), tav::project::ExportMode::Sequence);
    EXPECT_EQ(shown.recorder.modes_restored, (std::vector<std::string>{"sequence"}));
}

TEST(ReviewPanel, UndoStackKeepsTwenty) {
    ReviewProject project({"a", "b"});
    ShownPanel shown;
    shown.load(project);
    // 21 steps, each after one more picture's text changed: the oldest step (no "x" yet) is
    // dropped, so undoing all that is left stops at the state after the first change.
    for (int i = 0; i < 21; ++i) {
        // The step is pushed before the change, so step i holds the text from before edit i: step
        // 0 holds "a", step 1 holds "x0", step 20 holds "x19". Dropping step 0 makes "x0" the
        // oldest text that can be reached.
        shown.model->push_step("Edit");
        shown.model->set_description(shown.row(0)->id(), "x" + std::to_string(i));
        // The text was set on the model, past the row, so the row is told to read its entry again.
        shown.row(0)->rebind();
    }
    int undone = 0;
    // undo() returns false once the stack is empty, which ends the loop. The number of rounds is
    // the number of steps that were kept.
    while (shown.model->undo()) {
        ++undone;
    }
    EXPECT_EQ(undone, tav::app::ProjectModel::kUndoLimit);
    shown.wait_built();
    EXPECT_EQ(shown.row(0)->entry()["description"], "x0");
}

// Each schedule_autosave call starts the quiet period again, and the write follows once it has run
// out. The test watches the file itself, not the model, so an extra write cannot go unnoticed.
TEST(ReviewPanel, AutosaveWritesOnceAfterQuietAndNeverDuringAJob) {
    ReviewProject project({"a", "b"});
    ShownPanel shown;
    shown.load(project);
    const ino_t original = inode_of(project.file);
    std::set<ino_t> seen;
    // It runs the event loop in slices of 20 ms, which lets the model's timers fire, and looks at
    // the file after each one. Every inode other than the original goes into the set, so two
    // writes seen apart would leave two members.
    const auto watch_for = [&](int ms) {
        const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
        while (std::chrono::steady_clock::now() < end) {
            QTest::qWait(20);
            if (inode_of(project.file) != original) {
                seen.insert(inode_of(project.file));
            }
        }
    };
    shown.row(0)->description()->moveCursor(QTextCursor::End);
    QTest::keyClicks(shown.row(0)->description(), " more");
    shown.model->schedule_autosave();
    watch_for(600);
    shown.model->schedule_autosave(); // pushes the write back
    watch_for(900);                   // 1500 ms after the first call, 900 after the last
    EXPECT_TRUE(seen.empty());
    // The watch now reaches 1800 ms after the last call, which is long enough for the write. A set
    // of size 1 shows that the first call did not lead to a write of its own.
    watch_for(900);
    EXPECT_EQ(seen.size(), 1u);
    EXPECT_EQ(project.read()["images"][0]["description"], "a more");
    EXPECT_FALSE(shown.model->dirty());

    // During a job the write waits, and follows within 750 ms after the job.
    seen.clear();
    // The first write replaced the file, so the inode to compare with is read again here.
    const ino_t before = inode_of(project.file);
    shown.recorder.busy = true;
    shown.row(1)->description()->moveCursor(QTextCursor::End);
    QTest::keyClicks(shown.row(1)->description(), "!");
    shown.model->schedule_autosave();
    // 2500 ms is well beyond the 1800 ms within which the idle write arrived. An unchanged inode
    // therefore means that the job is holding the write back, not that the quiet period is still
    // running.
    QTest::qWait(2500);
    EXPECT_EQ(inode_of(project.file), before);
    EXPECT_TRUE(shown.model->dirty());
    shown.recorder.busy = false;
    // The end of the job is not announced to the model by any call here, so it has to notice by
    // itself that the job is over. The long limit is there for slow machines and is not the
    // expected delay.
    EXPECT_TRUE(QTest::qWaitFor([&] { return inode_of(project.file) != before; }, 30000));
    EXPECT_EQ(project.read()["images"][1]["description"], "b!");
}

TEST(ReviewPanel, FailedAutosaveReportsOnceAndWaitsForTheNextEdit) {
    ReviewProject project({"a"});
    ShownPanel shown;
    // The project file's folder is a regular file: every write fails.
    tav::test::write_text(project.dir.path() / "blocker", "not a folder");
    // load_project is called directly because the path has to differ from the project's own file.
    shown.panel->load_project(project.data, project.dir.path() / "blocker" / "p_tavelorin.json");
    shown.wait_built();
    shown.model->schedule_autosave();
    EXPECT_TRUE(QTest::qWaitFor([&] { return shown.recorder.persist_errors == 1; }, 30000));
    // This wait is longer than the quiet period, so a repeated attempt would have shown up as a
    // second error. The document stays dirty, so the change that could not be written is not taken
    // for saved.
    QTest::qWait(2000);
    EXPECT_EQ(shown.recorder.persist_errors, 1);
    EXPECT_TRUE(shown.model->dirty());
}

// The row is selected first, so keys that slipped through to the grid would move or delete it and
// change the ids checked below.
TEST(ReviewPanel, KeysPassOnWhileADescriptionHasFocus) {
    ReviewProject project({"alpha", "beta", "gamma"});
    ShownPanel shown;
    shown.load(project);
    click_handle(shown.row(1));
    QPlainTextEdit* box = shown.row(1)->description();
    box->setFocus();
    QApplication::processEvents();
    box->moveCursor(QTextCursor::End);
    QTest::keyClick(box, Qt::Key_Up);
    QTest::keyClick(box, Qt::Key_Down);
    box->moveCursor(QTextCursor::End);
    // Backspace at the end turns "beta" into "bet", and Delete at the start turns that into "et".
    // Both edits belong to the text box and push no step on the panel's undo stack.
    QTest::keyClick(box, Qt::Key_Backspace);
    box->moveCursor(QTextCursor::Start);
    QTest::keyClick(box, Qt::Key_Delete);
    EXPECT_EQ(shown.ids(), (std::vector<long long>{1, 2, 3}));
    EXPECT_EQ(box->toPlainText(), "et");
    EXPECT_FALSE(shown.model->can_undo());

    // The same keys reach the grid from the handle, but not while a job runs.
    shown.recorder.busy = true;
    // Row 1 is still selected from the click at the start. While a job runs the key must leave the
    // order alone; the same press after the job moves the row up.
    press_key_on_handle(shown.row(1), Qt::Key_Up);
    EXPECT_EQ(shown.ids(), (std::vector<long long>{1, 2, 3}));
    shown.recorder.busy = false;
    press_key_on_handle(shown.row(1), Qt::Key_Up);
    EXPECT_EQ(shown.ids(), (std::vector<long long>{2, 1, 3}));
}

TEST(ReviewPanel, NewIdsNeverReuseAnIdAnUndoCanBringBack) {
    ReviewProject project({"a", "b", "c"});
    // With ids 1, 2 and 7 the next one has to be 8. Taking the number of rows plus one would give
    // 4, and filling gaps would give 3.
    project.data["images"][2]["id"] = 7;
    ShownPanel shown;
    shown.load(project);
    const auto fresh = [&](int n) {
        std::vector<Json> entries;
        for (int i = 0; i < n; ++i) {
            Json e = project.data["images"][0];
            // New pictures arrive without an id or a status. append_imported has to supply both,
            // along with an order_index that follows the last row.
            e.erase("id");
            e.erase("status");
            e["source_path"] = "/new/" + std::to_string(i) + ".jpg";
            entries.push_back(e);
        }
        return entries;
    };
    shown.panel->append_imported(fresh(2));
    EXPECT_EQ(shown.ids(), (std::vector<long long>{1, 2, 7, 8, 9}));
    // Five rows are numbered from 0, so the last one gets 4.
    EXPECT_EQ(shown.panel->rows().back()->entry()["order_index"], 4);
    EXPECT_EQ(shown.panel->rows().back()->entry()["status"], "approved");
    // Delete id 9: the undo stack still holds it, so the next picture gets 10.
    shown.panel->select_only(shown.panel->rows().back());
    shown.panel->delete_selected();
    shown.wait_built();
    shown.panel->append_imported(fresh(1));
    // The largest id still in the document is 8, so counting from the document alone would hand
    // out 9 again. An undo would then bring back a second picture with that id.
    EXPECT_EQ(shown.ids().back(), 10);

    // "/new/0.jpg" is already the source of a picture in the document and drops out. "/x.jpg" is
    // new but given twice, so it is returned once.
    EXPECT_TRUE(shown.panel->filter_new_paths({"/new/0.jpg", "/x.jpg", "/x.jpg"}) ==
                std::vector<std::string>{"/x.jpg"});
}

TEST(ReviewPanel, ProgressEventsReachEntriesAndRows) {
    ReviewProject project({"", "words"});
    ShownPanel shown;
    shown.load(project);
    Json take = {{"audio_path", "/elsewhere/tts_img0002.wav"},
                 {"audio_text", "words"},
                 {"audio_engine", "macos"},
                 {"audio_voice", "English (America)"},
                 {"audio_model", nullptr},
                 {"audio_sha256", "ab12"},
                 {"tts_ms", 1500}};
    // The event finds its picture by id, not by position, and copies the fields of the take into
    // that entry.
    shown.panel->on_image_progress(2, "voice", "done", take);
    const Json& entry = shown.row(1)->entry();
    EXPECT_EQ(entry["audio_sha256"], "ab12");
    EXPECT_EQ(entry["tts_ms"], 1500);
    take.erase("tts_ms");
    take["audio_text"] = "other";
    shown.panel->on_image_progress(2, "voice", "done", take);
    // A take that comes without a duration leaves the earlier one standing: fields are merged in,
    // and those missing from the event are not erased.
    EXPECT_EQ(shown.row(1)->entry()["tts_ms"], 1500);

    shown.panel->on_image_progress(1, "text", "start", nullptr);
    EXPECT_EQ(shown.row(0)->text_state(), "working");
    // A failure shows its reason and puts the chip back to what the text calls for. The
    // description is still empty, so the state is "none" and the picture can be tried again.
    shown.panel->on_image_progress(1, "text", "error", {{"reason", "quota"}});
    EXPECT_EQ(shown.row(0)->status_label()->text(), "Text failed: quota");
    EXPECT_EQ(shown.row(0)->text_state(), "none");
    // The text is trimmed before it is stored and shown. The other picture already has words, so
    // nothing is missing any more and the button hides.
    shown.panel->on_image_progress(1, "text", "done", {{"description", "  A harbour. "}});
    EXPECT_EQ(shown.row(0)->description()->toPlainText(), "A harbour.");
    EXPECT_FALSE(shown.panel->generate_all_button()->isVisible());
    // An unknown id changes nothing.
    const Json before = shown.model->document();
    // The whole document is compared with the copy taken before, so a stray entry or field made
    // for id 99 would be caught as well as a changed row.
    shown.panel->on_image_progress(99, "text", "done", {{"description", "x"}});
    shown.panel->on_image_progress(99, "voice", "done", take);
    EXPECT_EQ(shown.model->document(), before);
    EXPECT_EQ(shown.row(0)->description()->toPlainText(), "A harbour.");
    EXPECT_EQ(shown.row(1)->description()->toPlainText(), "words");
}

// A take a render makes is on disk while the render still runs: a render killed after it, with
// the window, resumes from it instead of buying it again.
TEST(ReviewPanel, ATakeFromARenderIsSavedAtOnce) {
    ReviewProject project({"words", "more words"});
    ShownPanel shown;
    shown.load(project);
    const Json take = {{"audio_path", "/p/tts_clips/tts_img0002.wav"},
                       {"audio_text", "more words"},
                       {"audio_engine", "macos"},
                       {"audio_voice", "English (America)"},
                       {"audio_model", nullptr},
                       {"audio_sha256", "ab12"},
                       {"audio_rate", 100},
                       {"tts_ms", 1500}};
    shown.panel->on_image_progress(2, "voice", "start", nullptr);
    // Nothing in this test asks for a save, so the write has to come from handling this event.
    shown.panel->on_image_progress(2, "voice", "done", take);
    // value() gives an empty string while the field is not there yet, so the file can be read over
    // and over until the take appears.
    EXPECT_TRUE(QTest::qWaitFor(
        [&] { return project.read()["images"][1].value("audio_sha256", "") == "ab12"; }, 5000));
    const Json saved = project.read()["images"][1];
    // Each field is compared by its own key, the null model included, so a take saved in part
    // would fail and name the field that differs.
    for (const auto& item : take.items()) {
        EXPECT_EQ(saved[item.key()], item.value()) << item.key();
    }
    EXPECT_FALSE(project.read()["images"][0].contains("audio_path"));
}

TEST(ReviewPanel, PlaceholdersFillInAndFailures) {
    ShownPanel shown;
    tav::test::TempDir dir;
    // No project is loaded at this point. The flag true asks for a placeholder row for each path,
    // with ids 1 and 2 in path order, and that is how the error event below finds the second row.
    shown.panel->begin_identify({"/a.jpg", "/b.jpg"}, "16:9", true);
    shown.wait_built();
    ASSERT_EQ(shown.panel->rows().size(), 2u);
    EXPECT_EQ(shown.row(0)->description()->toPlainText(), "Describing…");
    EXPECT_FALSE(shown.row(0)->reject_button()->isEnabled());
    EXPECT_EQ(shown.row(0)->thumbnail()->text(), "…");
    shown.panel->on_image_progress(2, "text", "error", {{"reason", "unreadable"}});
    EXPECT_EQ(shown.row(1)->description()->toPlainText(), "(Identification failed: unreadable)");
    // A picture that could not be described is marked rejected, and its box holds the reason in
    // place of a description.
    EXPECT_EQ(shown.row(1)->entry()["status"], "rejected");

    // With the flag false just the header tells of the import. The placeholder rows from the run
    // before have to go as well.
    shown.panel->begin_identify({"/a.jpg", "/b.jpg", "/c.jpg"}, "16:9", false);
    EXPECT_EQ(shown.panel->header_text(), "  Importing 3 images…");
    EXPECT_TRUE(shown.panel->rows().empty());
}

TEST(ReviewPanel, ReconcileKeepsRowsThatLineUp) {
    ReviewProject project({"a", "b"});
    ShownPanel shown;
    shown.load(project);
    ImageRow* first = shown.row(0);
    Json done = project.data;
    done["images"][0]["description"] = "described";
    shown.panel->reconcile_after_identify(done, project.file);
    // The comparison is of pointers: the same widget must still be there, now with the new text.
    // Building the rows again would give the same words but lose the state of the text box.
    EXPECT_EQ(shown.row(0), first);
    EXPECT_EQ(first->description()->toPlainText(), "described");
    // One picture fewer: a full load.
    done["images"].erase(1);
    shown.panel->reconcile_after_identify(done, project.file);
    shown.wait_built();
    EXPECT_EQ(shown.panel->rows().size(), 1u);
}

TEST(ReviewPanel, ReframeRedoesThumbnailsOnAWorkerThenWritesOnce) {
    ReviewProject project({"a", "b"});
    // The second picture has a custom crop, so the test can also show that a ratio change leaves
    // such a crop as it was.
    project.data["images"][1]["fit_mode"] = "custom";
    project.data["images"][1]["crop"] = {{"x", 0.1}, {"y", 0.1}, {"w", 0.5}, {"h", 0.5}};
    ShownPanel shown;
    shown.load(project);
    const fs::path thumb = project.data["images"][0]["thumb_path"].get<std::string>();
    shown.panel->set_project_name("p");
    shown.panel->apply_aspect_ratio("1:1");
    // A second change supersedes the first walk.
    shown.panel->apply_aspect_ratio("9:16");
    EXPECT_TRUE(shown.panel->reframe_running());
    bool waited = false;
    // The callback runs when no walk is left, so waiting for it covers both changes. Reading the
    // thumbnail or the project file sooner could find an unfinished state.
    shown.panel->after_reframe([&] { waited = true; });
    EXPECT_TRUE(QTest::qWaitFor([&] { return waited; }, 20000));
    EXPECT_FALSE(shown.panel->reframe_running());
    const vips::VImage image = vips::VImage::new_from_file(thumb.c_str());
    // At 9:16 a height of 200 gives a width of 200 × 9 / 16 = 112.5, stored as 112. A late result
    // from the first change would be square.
    EXPECT_EQ(image.width(), 112);
    EXPECT_EQ(image.height(), 200);
    const Json saved = project.read();
    EXPECT_EQ(saved["aspect_ratio"], "9:16");
    EXPECT_EQ(saved["output_resolution"], Json::array({1080, 1920}));
    EXPECT_EQ(saved["images"][1]["crop"]["w"], 0.5);
    // No temporary thumbnail is left behind.
    for (const auto& item : fs::directory_iterator(thumb.parent_path())) {
        EXPECT_EQ(item.path().filename().string().find(".tmp"), std::string::npos);
    }
}

// Undoing a step made before a ratio change brings its entries back framed for the ratio in
// force: preset crops are made again, a custom crop stays.
TEST(ReviewPanel, UndoAfterARatioChangeKeepsPresetCropsForTheNewRatio) {
    ReviewProject project({"a", "b"});
    project.data["images"][0]["fit_mode"] = "fill";
    project.data["images"][1]["fit_mode"] = "custom";
    project.data["images"][1]["crop"] = {{"x", 0.1}, {"y", 0.1}, {"w", 0.5}, {"h", 0.5}};
    ShownPanel shown;
    shown.load(project);
    shown.panel->set_project_name("p");
    // The step pushed here holds both entries with the crops from before the ratio change.
    QTest::mouseClick(shown.row(0)->reject_button(), Qt::LeftButton); // one undo step
    shown.panel->apply_aspect_ratio("9:16");
    bool waited = false;
    shown.panel->after_reframe([&] { waited = true; });
    ASSERT_TRUE(QTest::qWaitFor([&] { return waited; }, 20000));
    // This is read after the reframing is done, so it is the fill crop for 9:16. Undo has to give
    // back the old status but arrive at this same crop, not the one kept in the step.
    const Json fill_crop = shown.row(0)->entry()["crop"];
    ASSERT_TRUE(shown.model->undo());
    shown.wait_built();
    EXPECT_FALSE(shown.row(0)->rejected());
    EXPECT_EQ(shown.row(0)->entry()["crop"], fill_crop);
    EXPECT_EQ(shown.row(1)->entry()["crop"]["w"], 0.5);
}

// Rows never keep pointers into the document: a foreign document whose member list has to grow
// (and so moves in memory) still gets every row's change.
TEST(ReviewPanel, RowsFollowTheirEntriesWhenTheDocumentGrows) {
    ReviewProject project({"a", "b"});
    // The loop tops the document up to 32 top-level members, however many it starts with.
    for (int i = 0; project.data.size() < 32; ++i) {
        project.data["x_foreign_" + std::to_string(i)] = i;
    }
    ShownPanel shown;
    shown.load(project);
    // New top-level members: the member list grows past its capacity.
    for (int i = 0; i < 40; ++i) {
        // Forty more members take it from at least 32 to at least 72, so a list that grows by
        // doubling has to move. A row holding a reference from before would then write to memory
        // that is no longer the document.
        shown.model->set_member("z_added_" + std::to_string(i), i);
    }
    QTest::mouseClick(shown.row(1)->reject_button(), Qt::LeftButton);
    shown.row(0)->description()->setPlainText("changed");
    // Saving at once flushes what the rows have changed, without waiting for the autosave.
    shown.model->save_now();
    const Json saved = project.read();
    EXPECT_EQ(saved["images"][1]["status"], "rejected");
    EXPECT_EQ(saved["images"][0]["description"], "changed");
    EXPECT_EQ(shown.row(0)->id(), saved["images"][0]["id"]);
}

TEST(ReviewPanel, MissingThumbnailRendersOnAWorker) {
    ReviewProject project({"a", "b"}, "16:9", false);
    // With a source width of 0 the second picture keeps its placeholder. The wait for the first
    // picture's thumbnail gives the worker time before that is checked.
    project.data["images"][1]["source_width"] = 0;
    ShownPanel shown;
    shown.load(project);
    EXPECT_TRUE(
        QTest::qWaitFor([&] { return !shown.row(0)->thumbnail()->pixmap().isNull(); }, 10000));
    EXPECT_EQ(shown.row(1)->thumbnail()->text(), "…");
}

// The row is held by pointer throughout. That works because it is the last one, and the only move
// in this test swaps the two rows above it.
TEST(ReviewPanel, RowControlsAreNamedAndTabInReadingOrder) {
    ReviewProject project({"a", "b", "c"});
    ShownPanel shown;
    shown.load(project);
    ImageRow* row = shown.row(2);
    EXPECT_EQ(row->description()->accessibleName(), "Description of picture 3");
    EXPECT_EQ(row->reject_button()->accessibleName(), "Reject picture 3");
    EXPECT_EQ(row->create_button()->accessibleName(), "Create video of picture 3");
    EXPECT_EQ(row->handle()->accessibleName(), "Move picture 3");
    // The handle is a button that says how the keyboard moves the picture, and its press selects.
    QAccessibleInterface* handle = QAccessible::queryAccessibleInterface(row->handle());
    EXPECT_EQ(handle->role(), QAccessible::Button);
    EXPECT_TRUE(handle->text(QAccessible::Description).contains("Up and Down arrow keys"));
    // This goes through the accessibility interface and not the mouse, so a screen reader's press
    // has to select the row just as a click does.
    handle->actionInterface()->doAction(QAccessibleActionInterface::pressAction());
    EXPECT_EQ(shown.panel->selected_ids().size(), 1u);
    shown.panel->clear_selection();
    EXPECT_TRUE(row->thumbnail()->accessibleName().contains("framing editor"));
    // Tab walks every row in reading order, its description box included, and on to the next
    // row; after a move the order follows the new places.
    const auto walk = [&](const std::vector<ImageRow*>& rows) {
        std::vector<QWidget*> order;
        for (ImageRow* r : rows) {
            for (QWidget* w : std::initializer_list<QWidget*>{
                     r->handle(), r->description(), r->frame_button(), r->text_chip(),
                     r->voice_chip(), r->play_button(), r->voice_picker(), r->reject_button(),
                     r->create_button()}) {
                order.push_back(w);
            }
        }
        // Each control is checked against the one before it, so the last button of a row must lead
        // to the handle of the next. Widgets in the focus chain that do not take Tab are stepped
        // over; the search stops at the expected control or at the first other one that takes Tab.
        for (std::size_t i = 1; i < order.size(); ++i) {
            QWidget* next = order[i - 1]->nextInFocusChain();
            while (next != order[i] && !(next->focusPolicy() & Qt::TabFocus)) {
                next = next->nextInFocusChain();
            }
            EXPECT_EQ(next, order[i]) << i << " " << order[i]->accessibleName().toStdString();
        }
    };
    walk(shown.panel->rows());
    shown.panel->select_only(shown.row(0));
    // The first row moves down one place, so the second walk goes over a new order and fails if
    // the focus chain was left as it was first built.
    ASSERT_TRUE(shown.panel->move_selected(1));
    walk(shown.panel->rows());
    // Real Tab presses land on the box, as the focus chain says (each press moves once).
    shown.panel->window()->activateWindow();
    // Qt reports a focus widget only while the application has an active window, so the key
    // presses below depend on this wait.
    ASSERT_TRUE(QTest::qWaitForWindowActive(shown.panel->window()));
    row->handle()->setFocus(Qt::TabFocusReason);
    QTest::keyClick(QApplication::focusWidget(), Qt::Key_Tab);
    EXPECT_EQ(QApplication::focusWidget(), row->description());
    QTest::keyClick(QApplication::focusWidget(), Qt::Key_Tab);
    EXPECT_EQ(QApplication::focusWidget(), row->frame_button());
    // Tab inside a description box moves on; it never types a tab. An empty box says what to do.
    EXPECT_TRUE(row->description()->tabChangesFocus());
    EXPECT_EQ(row->description()->placeholderText(),
              "Type a description, or generate one with Text ＋");
    // Every interactive control of every row has a name.
    for (QWidget* w : shown.panel->findChildren<QWidget*>()) {
        // The class test also makes the cast below valid. A button passes with either an
        // accessible name or a text of its own.
        if (w->isVisible() && (w->focusPolicy() & Qt::TabFocus) && w->inherits("QAbstractButton")) {
            EXPECT_FALSE(w->accessibleName().isEmpty() &&
                         static_cast<QAbstractButton*>(w)->text().isEmpty())
                << w->metaObject()->className();
        }
    }
}

TEST(ReviewPanel, LargeProjectBuildsViewportFirstThenRowsNearIt) {
    std::vector<std::string> texts(400, "words");
    ReviewProject project(texts, "16:9", false);
    ShownPanel shown;
    bool first_seen = false;
    bool cover_up_after_first = false;
    std::size_t built_at_first = 0;
    // The signal comes from inside load_project, so the handler has to be connected first. What it
    // sees is kept in locals, because rows and cover go on changing afterwards.
    QObject::connect(shown.panel.get(), &ReviewPanel::first_rows_built, [&] {
        first_seen = true;
        cover_up_after_first = shown.panel->cover_visible();
        built_at_first = shown.panel->rows().size();
    });
    QSignalSpy all_built(shown.panel.get(), &ReviewPanel::rows_built);
    shown.panel->load_project(project.data, project.file);
    // The event loop has not run since load_project returned, so this shows that the first rows
    // are built within the call itself.
    EXPECT_TRUE(first_seen);
    EXPECT_TRUE(cover_up_after_first);
    // The rows the viewport shows, and the first and last.
    EXPECT_GE(built_at_first, 4u);
    EXPECT_LT(built_at_first, 12u);
    // The cover lifts long before the rest.
    EXPECT_TRUE(QTest::qWaitFor([&] { return !shown.panel->cover_visible(); }, 30000));
    // The building is over at this point, yet fewer than 40 of the 400 rows exist as widgets: rows
    // far from the viewport are not made. From here on, rows() is not the same as the list of
    // pictures.
    EXPECT_TRUE(QTest::qWaitFor([&] { return all_built.count() == 1; }, 30000));
    EXPECT_LT(shown.panel->rows().size(), 40u);
    EXPECT_EQ(shown.panel->rows().back()->id(), project.data["images"][399]["id"]);
    // The content is as high as if every row existed, so the scroll bar covers the whole project
    // from the start.
    EXPECT_EQ(shown.panel->scroll_area()->widget()->height(), 400 * ImageRow::kHeight);
}

} // namespace
