// One row of the review grid: chips, badge, narration take, status line, rebind, scrolling.
#include "review_support.h"

#include "app/widgets/motion.h"
#include "core/config.h"

#include <QLabel>
#include <QPushButton>
#include <QScrollArea>
#include <QScrollBar>
#include <QWheelEvent>
#include <gtest/gtest.h>

namespace {

using tav::review::ImageRow;
using tav::test::Json;
using tav::test::ReviewProject;
using tav::test::ShownPanel;
namespace fs = std::filesystem;

// The words are separated by single spaces with none at the end, so the count is exact: 3 gives
// "word word word" and 0 gives an empty string.
std::string words(int n) {
    std::string text;
    for (int i = 0; i < n; ++i) {
        text += i == 0 ? "word" : " word";
    }
    return text;
}

TEST(ReviewRow, BadgeEstimatesFromWordsAndWarnsPastSixtySeconds) {
    // At 150 words a minute one second holds 2.5 words, so 3 words take 1.2 s and show as 1. 151
    // words take 60.4 s, which also shows as 60, but the warning looks at the value before
    // rounding. The speed is set here so that the cases do not depend on the configured one.
    tav::config::set("NARRATION_WPM", 150);
    const struct {
        int words;
        const char* badge;
        const char* spoken; // what a screen reader says for it
    } cases[] = {{0, "~0s", "About 0 seconds of narration, estimated"},
                 {3, "~1s", "About 1 seconds of narration, estimated"},
                 {150, "~60s", "About 60 seconds of narration, estimated"},
                 {151, "~60s  ⚠", "About 60 seconds of narration, estimated, longer than advised"}};
    for (const auto& c : cases) {
        ReviewProject project({words(c.words)});
        ShownPanel shown;
        shown.load(project);
        EXPECT_EQ(shown.row(0)->badge()->text(), QString::fromUtf8(c.badge)) << c.words;
        EXPECT_EQ(shown.row(0)->badge()->accessibleName(), c.spoken);
        const QColor colour = shown.row(0)->badge()->palette().color(QPalette::WindowText);
        // The check works both ways: the warning colour has to appear for 151 words and must not
        // appear for 150.
        EXPECT_EQ(colour == QColor("#a35f00"), c.words == 151) << c.words;
    }
}

TEST(ReviewRow, ATakeGoesStaleWithOneMoreCharacterAndCurrentWhenItIsRemoved) {
    ReviewProject project({"Hello"});
    // A take is current while its text, engine and voice match the entry and the project. All of
    // them are made to match here, so each later change can break the match by itself.
    project.data["tts_engine"] = "macos";
    project.data["voice"] = "English (America)";
    const fs::path clips = project.dir.path() / "tts_clips";
    fs::create_directories(clips);
    // Four bytes are enough, since the row enables its play button without decoding the audio.
    tav::test::write_text(clips / "tts_img0001.wav", "RIFF");
    Json& entry = project.data["images"][0];
    entry["audio_path"] = (clips / "tts_img0001.wav").string();
    entry["audio_text"] = "Hello";
    entry["audio_engine"] = "macos";
    entry["audio_voice"] = "English (America)";
    entry["audio_model"] = nullptr;
    entry["tts_ms"] = 2400;
    ShownPanel shown;
    shown.load(project);
    ImageRow* row = shown.row(0);
    EXPECT_TRUE(row->take_current());
    // The length comes from tts_ms, 2400 ms shown as 2 s. The note sign in place of "~" tells a
    // real take from an estimate.
    EXPECT_EQ(row->badge()->text(), "♪ 2s");
    EXPECT_EQ(row->badge()->accessibleName(), "Narration 2 seconds");
    EXPECT_EQ(row->voice_state(), "done");
    EXPECT_TRUE(row->play_button()->isEnabled());

    row->description()->moveCursor(QTextCursor::End);
    QTest::keyClicks(row->description(), "!");
    EXPECT_FALSE(row->take_current());
    EXPECT_EQ(row->voice_state(), "none");
    EXPECT_FALSE(row->play_button()->isEnabled());
    // Staleness is worked out by comparing texts and is not a flag set on editing, so putting the
    // old text back makes the same take usable again.
    QTest::keyClick(row->description(), Qt::Key_Backspace);
    EXPECT_TRUE(row->take_current());
    EXPECT_EQ(row->voice_state(), "done");

    // Another voice for the project makes it stale too.
    shown.model->set_member("voice", "English (Scotland)");
    // The row is not rebound in between: take_current() has to look at the project's voice as it
    // is now.
    EXPECT_FALSE(row->take_current());
}

TEST(ReviewRow, StatusHoldDoesNotClearALaterStatus) {
    ReviewProject project({"a"});
    ShownPanel shown;
    shown.load(project);
    ImageRow* row = shown.row(0);
    row->set_status("Ready", false, 200, "ready");
    // This replaces a status that was due to clear after 200 ms, and its own hold of 0 means that
    // it stays. The wait of 400 ms goes past the first deadline, so an old timer still running
    // would have blanked it.
    row->set_status("Failed", false, 0, "err");
    QTest::qWait(400);
    EXPECT_EQ(row->status_label()->text(), "Failed");
    row->set_status("Ready", false, 100, "ready");
    EXPECT_TRUE(QTest::qWaitFor([&] { return row->status_label()->text().isEmpty(); }, 1000));
}

TEST(ReviewRow, ReducedMotionShowsStillGlyphs) {
    // The setting is shared by the whole process, so the test turns it off again before it ends;
    // otherwise later tests would run without animation.
    tav::widgets::set_prefers_reduced_motion(true);
    ReviewProject project({"a"});
    ShownPanel shown;
    shown.load(project);
    ImageRow* row = shown.row(0);
    row->set_text_state("working");
    EXPECT_EQ(row->text_chip()->text(), "⠿");
    EXPECT_FALSE(row->text_chip()->isEnabled());
    row->set_status("Reading image", true, 0, "gray");
    EXPECT_EQ(row->status_label()->text(), "Reading image…");
    tav::widgets::set_prefers_reduced_motion(false);
    // Setting the state again starts the animation under the new setting. The glyph is then only
    // required to change, since which frame comes first is not fixed here.
    row->set_text_state("working");
    const QString first = row->text_chip()->text();
    EXPECT_TRUE(QTest::qWaitFor([&] { return row->text_chip()->text() != first; }, 1000));
    row->set_text_state("done");
    EXPECT_EQ(row->text_chip()->text(), "↻");
}

TEST(ReviewRow, RebindWithTheSameContentKeepsTheBoxAndItsHistory) {
    ReviewProject project({"same text"});
    ShownPanel shown;
    shown.load(project);
    ImageRow* row = shown.row(0);
    row->description()->moveCursor(QTextCursor::End);
    QTest::keyClicks(row->description(), "x");
    // The text is back to what it was, but the box now has edits to undo. That history is what the
    // test watches: QPlainTextEdit drops it when its whole text is set, so a rebind must leave the
    // box alone if the text is equal.
    QTest::keyClick(row->description(), Qt::Key_Backspace);
    EXPECT_TRUE(row->description()->document()->isUndoAvailable());
    shown.panel->reconcile_after_identify(project.data, project.file);
    EXPECT_EQ(shown.row(0), row);
    EXPECT_TRUE(row->description()->document()->isUndoAvailable());
    EXPECT_EQ(row->description()->toPlainText(), "same text");
}

TEST(ReviewRow, CreateHandsTheEntryOverUnlessRejectedOrBusy) {
    ReviewProject project({"a"});
    ShownPanel shown;
    shown.load(project);
    ImageRow* row = shown.row(0);
    QTest::mouseClick(row->create_button(), Qt::LeftButton);
    ASSERT_EQ(shown.recorder.created.size(), 1u);
    EXPECT_EQ(shown.recorder.created[0]["id"], 1);
    shown.recorder.busy = true;
    QTest::mouseClick(row->create_button(), Qt::LeftButton);
    // The count is still 1 from the first click, so a click during a job hands nothing over.
    EXPECT_EQ(shown.recorder.created.size(), 1u);
    shown.recorder.busy = false;
    QTest::mouseClick(row->reject_button(), Qt::LeftButton);
    EXPECT_FALSE(row->create_button()->isEnabled());
    // The state is in the name, which holds the text shown ("Rejected").
    EXPECT_EQ(row->reject_button()->accessibleName(), "Rejected picture 1");
    // The rejection reaches the document at the next flush.
    shown.model->save_now();
    EXPECT_EQ(project.read()["images"][0]["status"], "rejected");
}

TEST(ReviewRow, WheelOverAShortDescriptionScrollsTheList) {
    std::vector<std::string> texts(8, "short");
    ReviewProject project(texts);
    // A height of 500 is too little for eight rows, which gives the list something to scroll. The
    // ASSERT below stops the test if that ever ceases to hold.
    ShownPanel shown(1180, 500);
    shown.load(project);
    QScrollBar* bar = shown.panel->scroll_area()->verticalScrollBar();
    ASSERT_GT(bar->maximum(), 0);
    // Over a description box: a trackpad moves the list by the pointer's distance (downwards for
    // a negative delta), a wheel notch by one step, a high-resolution wheel by its share.
    QWidget* viewport = shown.row(0)->description()->viewport();
    const auto send = [&](QPoint pixels, QPoint angle) {
        QWheelEvent wheel(QPointF(5, 5), viewport->mapToGlobal(QPointF(5, 5)), pixels, angle,
                          Qt::NoButton, Qt::NoModifier, Qt::NoScrollPhase, false);
        QApplication::sendEvent(viewport, &wheel);
    };
    // Both deltas are given, as a trackpad does, and the pixel one decides: the list moves by
    // exactly 45.
    send(QPoint(0, -45), QPoint(0, -45));
    EXPECT_EQ(bar->value(), 45);
    send(QPoint(), QPoint(0, -120));
    EXPECT_EQ(bar->value(), 45 + bar->singleStep());
    // A full notch is 120, so 15 is an eighth of one. Adding 4 before dividing by 8 rounds the
    // eighth of a step to the nearest pixel.
    send(QPoint(), QPoint(0, -15));
    EXPECT_EQ(bar->value(), 45 + bar->singleStep() + (bar->singleStep() + 4) / 8);
    // A movement smaller than a pixel still moves it.
    shown.panel->scroll_list(-1, false);
    // The expected value is the earlier one with 45 raised to 46, a move of a single pixel.
    EXPECT_EQ(bar->value(), 46 + bar->singleStep() + (bar->singleStep() + 4) / 8);
}

TEST(ReviewRow, AListThatFitsNeverScrolls) {
    ReviewProject project({"a"});
    ShownPanel shown;
    shown.load(project);
    shown.panel->scroll_list(-5, false);
    EXPECT_EQ(shown.panel->scroll_area()->verticalScrollBar()->value(), 0);
}

TEST(ReviewRow, EmptyStateWhileRowsAreBuiltIsNotCovered) {
    std::vector<std::string> texts(200, "a");
    ReviewProject project(texts, "16:9", false);
    ShownPanel shown;
    shown.panel->load_project(project.data, project.file);
    // The load is still going on, as nothing has waited for it. Showing the empty state has to
    // lift the cover and call off the rows still to be built.
    shown.panel->show_empty_state();
    EXPECT_FALSE(shown.panel->cover_visible());
    // The event loop runs for 200 ms, so building work left in the queue would get its turn and
    // put rows back into the empty panel.
    QTest::qWait(200);
    EXPECT_TRUE(shown.panel->rows().empty());
    EXPECT_EQ(shown.panel->header_text(), "  No project");
}

} // namespace
