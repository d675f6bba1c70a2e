// A row's own work: a new description with guidance through its dialog, a narration take that
// the next render reuses, a failed take that leaves the earlier one whole, voices of its own with
// their audition, and playback of one sound at a time.
#include "review_support.h"

#include "app/review/row_actions.h"
#include "core/config.h"
#include "core/pipeline/compose.h"
#include "core/services/vision.h"
#include "support/gemini_stub.h"
#include "wait_until.h"

#include <QLabel>
#include <QPlainTextEdit>
#include <QPushButton>
#include <cstdlib>
#include <gtest/gtest.h>

namespace {

namespace fs = std::filesystem;
using tav::review::GuidanceDialog;
using tav::review::ImageRow;
using tav::test::GeminiStub;
using tav::test::Json;
using tav::test::ReviewProject;
using tav::test::ShownPanel;
using tav::test::wait_until;

// Returns false if the row is still busy after 30 seconds. Callers assert on it, because the
// checks that follow would otherwise read a half-finished row.
bool wait_idle(const ImageRow* row) {
    return wait_until([row] { return !row->busy(); }, 30000);
}

// The configuration is shared by the whole process, so it is reset both before and after each
// test, and no setting leaks into the next one.
class RowActions : public ::testing::Test {
protected:
    void SetUp() override {
        tav::config::reset_to_defaults();
        // Has to follow the reset, which would otherwise put the default number of retries back.
        tav::config::set("GEMINI_MAX_RETRIES", 1);
        // Players run against a silent audio device, in real time, on machines without sound.
        setenv("SDL_AUDIODRIVER", "dummy", 1);
    }
    void TearDown() override { tav::config::reset_to_defaults(); }
};

// Follows the description request from the chip to the undo step, then covers the two cases that
// send the plain prompt: a row without text, and a dialog confirmed with no guidance.
TEST_F(RowActions, GuidanceGoesWithTheCurrentTextAndTheNewTextLandsInTheRow) {
    tav::test::GeminiSession gemini("row-key");
    ReviewProject project({"An old description.", ""});
    ShownPanel shown;
    shown.load(project);
    ImageRow* row = shown.row(0);

    // Row 0 already has text, so its chip opens the dialog and no request goes out yet.
    QTest::mouseClick(row->text_chip(), Qt::LeftButton);
    GuidanceDialog* dialog = GuidanceDialog::current();
    ASSERT_NE(dialog, nullptr);
    EXPECT_EQ(dialog->windowTitle(), "Redo Description");
    EXPECT_TRUE(wait_until([dialog] { return dialog->guidance_box()->hasFocus(); }));
    // The spaces around the words are there to be trimmed: the prompt compared below is built from
    // "read the sign" alone.
    QTest::keyClicks(dialog->guidance_box(), "  read the sign  ");
    QTest::keyClick(dialog->guidance_box(), Qt::Key_Return, Qt::ControlModifier);
    // Checked without waiting, so the row must be marked busy inside the key press itself.
    // Otherwise `wait_idle` could return before the work has begun.
    EXPECT_TRUE(row->busy());
    EXPECT_EQ(row->text_state(), "working");
    ASSERT_TRUE(wait_idle(row));
    EXPECT_EQ(row->description()->toPlainText(), "A stand-in description of a 96x64 RGB picture.");
    EXPECT_EQ(row->status_label()->text(), "Ready");
    // An assertion, since `requests().back()` on an empty list would be undefined.
    ASSERT_EQ(gemini.count(GeminiStub::Kind::Describe), 1);
    const std::string prompt = gemini.requests().back().prompt;
    EXPECT_EQ(prompt, tav::services::build_prompt("read the sign", "An old description."));
    EXPECT_NE(prompt.find("\n---\n"), std::string::npos);
    // One undo step brings the old text back.
    EXPECT_TRUE(shown.model->undo());
    // The row is fetched from the panel again, so the check does not depend on the undo having
    // kept the same row object.
    EXPECT_EQ(shown.row(0)->description()->toPlainText(), "An old description.");

    // A row without text asks nothing and sends the plain prompt; so does an empty guidance.
    QTest::mouseClick(shown.row(1)->text_chip(), Qt::LeftButton);
    // With no text to redo, the click starts the request directly and no dialog is open.
    EXPECT_EQ(GuidanceDialog::current(), nullptr);
    ASSERT_TRUE(wait_idle(shown.row(1)));
    EXPECT_EQ(gemini.requests().back().prompt, tav::services::base_prompt());
    QTest::mouseClick(shown.row(0)->text_chip(), Qt::LeftButton);
    ASSERT_NE(GuidanceDialog::current(), nullptr);
    // Row 0 has its old text again after the undo, yet empty guidance leaves that text out of the
    // prompt.
    GuidanceDialog::current()->regenerate_button()->click();
    ASSERT_TRUE(wait_idle(shown.row(0)));
    EXPECT_EQ(gemini.requests().back().prompt, tav::services::base_prompt());
}

// A reply that arrives after the user has typed must not overwrite the typing; the row says so in
// its status and still counts as done.
TEST_F(RowActions, TextTypedWhileTheRequestRunsIsKept) {
    tav::test::GeminiSession gemini("row-key");
    gemini.set_hang_seconds(1.0);
    gemini.fail_next(GeminiStub::Fault::Hang);
    ReviewProject project({""});
    ShownPanel shown;
    shown.load(project);
    ImageRow* row = shown.row(0);
    QTest::mouseClick(row->text_chip(), Qt::LeftButton);
    ASSERT_TRUE(row->busy());
    QTest::keyClicks(row->description(), "My own words");
    ASSERT_TRUE(wait_idle(row));
    // The request did reach the server, so the kept text is a decision about the reply and not a
    // request that was never sent.
    EXPECT_EQ(gemini.count(GeminiStub::Kind::Describe), 1);
    EXPECT_EQ(row->description()->toPlainText(), "My own words");
    EXPECT_EQ(row->status_label()->text(), "Kept your edit");
    EXPECT_EQ(row->text_state(), "done");
}

// Covers both reasons to refuse work, a job of the window and the row's own request, and then
// shows that the autosave is put off, not lost.
TEST_F(RowActions, WhileAJobOrTheRowItselfWorksTheChipsDoNothing) {
    tav::test::GeminiSession gemini("row-key");
    ReviewProject project({"Some words here."});
    ShownPanel shown;
    shown.load(project);
    ImageRow* row = shown.row(0);
    shown.recorder.busy = true;
    // The methods are called directly instead of clicking, so the refusal has to come from the row
    // itself and not from a disabled chip.
    row->text_chip_clicked();
    row->generate_take();
    EXPECT_EQ(GuidanceDialog::current(), nullptr);
    EXPECT_FALSE(row->busy());
    shown.recorder.busy = false;

    // The hang must outlast the autosave delay plus the 200 ms waited below, or the row would be
    // idle again before the check that nothing was saved.
    gemini.set_hang_seconds(2.5);
    gemini.fail_next(GeminiStub::Fault::Hang);
    // Goes past the dialog with the guidance already given, so the later checks for no dialog are
    // about the refused click alone.
    row->regenerate_text("shorter");
    ASSERT_TRUE(row->busy());
    EXPECT_TRUE(shown.panel->rows_generating());
    row->generate_take();
    row->text_chip_clicked();
    EXPECT_EQ(GuidanceDialog::current(), nullptr);
    // The autosave waits for the row.
    shown.model->schedule_autosave();
    // By now the autosave timer has run out. The model is still dirty because its busy check
    // includes `rows_generating`, which is true for this row.
    QTest::qWait(tav::app::ProjectModel::kAutosaveDebounceMs + 200);
    EXPECT_TRUE(row->busy());
    EXPECT_TRUE(shown.model->dirty());
    ASSERT_TRUE(wait_idle(row));
    EXPECT_EQ(gemini.count(GeminiStub::Kind::Describe), 1);
    // The take asked for during the request was dropped and not queued: no speech request follows
    // once the row is idle.
    EXPECT_EQ(gemini.count(GeminiStub::Kind::Speech), 0);
    EXPECT_TRUE(wait_until([&] { return !shown.model->dirty(); }, 30000));
    // Read from disk, so the late reply went through the row and the model into the saved
    // document.
    EXPECT_EQ(project.read()["images"][0]["description"], "LATE stand-in reply");
}

// Follows one take from the chip to the file, to the entry's fields, and on to a render that must
// not synthesise it again.
TEST_F(RowActions, ATakeIsWrittenShownAndReusedByTheNextRender) {
    tav::test::GeminiSession gemini("row-key");
    ReviewProject project({"Hello there friend", ""});
    // These edits change only `data`; the document on disk gets them at `save_now` further down.
    project.data["tts_engine"] = "gemini";
    // The ids are chosen for the file names: 7 is padded to four digits as `tts_img0007.wav`,
    // while 12345 is longer than the padding and stays whole.
    project.data["images"][0]["id"] = 7;
    project.data["images"][1]["id"] = 12345;
    project.data["images"][1]["description"] = "Five digits";
    ShownPanel shown;
    shown.load(project);
    ImageRow* row = shown.row(0);
    QTest::mouseClick(row->voice_chip(), Qt::LeftButton);
    EXPECT_EQ(row->voice_state(), "working");
    ASSERT_TRUE(wait_idle(row));
    const fs::path take = project.dir.path() / "tts_clips" / "tts_img0007.wav";
    ASSERT_TRUE(fs::is_regular_file(take));
    const Json& entry = row->entry();
    EXPECT_EQ(entry["audio_path"], take.string());
    EXPECT_EQ(entry["tts_ms"], 900); // three words at 0.3 s each
    EXPECT_EQ(entry["audio_engine"], "gemini");
    // The digest in the entry matches the file's bytes, so a take can be tied to the exact file it
    // was made as.
    EXPECT_EQ(entry["audio_sha256"], tav::project::file_sha256(take));
    // The 900 ms take appears as one second, so the badge rounds and does not cut off.
    EXPECT_EQ(row->badge()->text(), "♪ 1s");
    EXPECT_EQ(row->voice_state(), "done");
    EXPECT_TRUE(row->play_button()->isEnabled());
    QTest::mouseClick(shown.row(1)->voice_chip(), Qt::LeftButton);
    ASSERT_TRUE(wait_idle(shown.row(1)));
    EXPECT_TRUE(fs::is_regular_file(project.dir.path() / "tts_clips" / "tts_img12345.wav"));
    ASSERT_EQ(gemini.count(GeminiStub::Kind::Speech), 2);

    // `compose` works from the document on disk, so the new take has to be saved before the render
    // can find it.
    shown.model->save_now();
    std::vector<std::string> log;
    tav::Callbacks callbacks;
    callbacks.progress = [&log](const std::string& line) { log.push_back(line); };
    tav::pipeline::ComposeOptions options;
    // Limits the render to the entry with id 7, which is why one result is expected from a project
    // of two pictures.
    options.only_ids = std::set<long long>{7};
    const auto made = tav::pipeline::compose(project.file, project.dir.path(), options, callbacks);
    EXPECT_EQ(made.size(), 1u);
    // Still the two requests made by the chips: the render took the finished file and asked for no
    // speech.
    EXPECT_EQ(gemini.count(GeminiStub::Kind::Speech), 2);
    // The log counts pictures by position, so the entry with id 7 is called image 1.
    EXPECT_NE(std::find(log.begin(), log.end(), "  Using approved audio for image 1"), log.end());
}

// A take is replaced only by one that succeeded. After a failure the old file, its fields and its
// folder must be as they were.
TEST_F(RowActions, AFailedTakeLeavesTheEarlierTakeWhole) {
    tav::test::GeminiSession gemini("row-key");
    ReviewProject project({"Keep this take"});
    project.data["tts_engine"] = "gemini";
    ShownPanel shown;
    shown.load(project);
    ImageRow* row = shown.row(0);
    row->generate_take();
    ASSERT_TRUE(wait_idle(row));
    // A copy of the entry, because the row's own entry changes below and is then compared with
    // this one.
    const Json before = row->entry();
    const fs::path take = before["audio_path"].get<std::string>();
    const std::string digest = tav::project::file_sha256(take);

    // Another voice makes the take stale; its synthesis fails.
    gemini.fail_next(GeminiStub::Fault::ServerError, 6);
    row->voice_picker()->fill();
    // For an index out of range Qt returns an empty string, so the next assertion stops the test
    // if the picker offers fewer than two voices.
    const QString other = row->voice_picker()->itemText(1);
    ASSERT_FALSE(other.isEmpty());
    // Only the entry's chosen voice changes here. The file and `audio_voice` still belong to the
    // earlier take, so the take is no longer current and cannot be played.
    row->pick_voice(other);
    EXPECT_EQ(row->entry()["gemini_voice"], other.toStdString());
    EXPECT_FALSE(row->take_current());
    EXPECT_FALSE(row->play_button()->isEnabled());
    row->generate_take();
    ASSERT_TRUE(wait_idle(row));
    EXPECT_EQ(row->status_label()->text(), "Failed");
    // The same digest as before proves that the failed synthesis neither truncated nor replaced
    // the file.
    EXPECT_EQ(tav::project::file_sha256(take), digest);
    for (const char* key : {"audio_path", "audio_voice", "audio_sha256", "tts_ms"}) {
        EXPECT_EQ(row->entry()[key], before[key]) << key;
    }
    // Anything besides the take in this folder would be a partial file that the failed attempt did
    // not remove.
    for (const auto& file : fs::directory_iterator(take.parent_path())) {
        EXPECT_EQ(file.path(), take) << "left behind";
    }
    // Back on the take's own voice, it is current again.
    row->pick_voice(QString::fromStdString(before["audio_voice"].get<std::string>()));
    // The take is judged by comparing its recorded voice with the chosen one, so choosing the old
    // voice makes it valid again without a new synthesis.
    EXPECT_TRUE(row->take_current());
}

// The first audition costs one speech request. A second one for the same voice plays what the
// first produced.
TEST_F(RowActions, AGeminiVoiceWithoutASampleIsAuditionedFromAShortSynthesis) {
    tav::test::GeminiSession gemini("row-key");
    ReviewProject project({"Words"});
    project.data["tts_engine"] = "gemini";
    ShownPanel shown;
    shown.load(project);
    ImageRow* row = shown.row(0);
    row->pick_voice("Puck");
    ASSERT_TRUE(wait_until([&] { return gemini.count(GeminiStub::Kind::Speech) == 1; }, 10000));
    EXPECT_EQ(gemini.requests().back().voice, "Puck");
    EXPECT_TRUE(wait_until([&] { return row->sample_playing(); }, 10000));
    // The second audition of the same voice is not synthesised again.
    shown.panel->stop_all_audio();
    // Must be false before the second pick, or the wait below could be met by the first playback
    // still running.
    EXPECT_FALSE(row->sample_playing());
    row->pick_voice("Puck");
    EXPECT_TRUE(wait_until([&] { return row->sample_playing(); }, 10000));
    // Checked after the sound has started, when a second synthesis would already have been
    // counted.
    EXPECT_EQ(gemini.count(GeminiStub::Kind::Speech), 1);
}

// Covers the ways a clip ends: its own button, another row's button, its natural end, and typing
// in the description.
TEST_F(RowActions, PlayStopsOtherSoundsAndTheButtonFollowsTheClip) {
    tav::test::GeminiSession gemini("row-key");
    // Each word lasts 0.3 s: a long clip for row 0, a short one for row 1.
    ReviewProject project(
        {"one two three four five six seven eight nine ten eleven twelve", "short"});
    project.data["tts_engine"] = "gemini";
    ShownPanel shown;
    shown.load(project);
    ImageRow* first = shown.row(0);
    ImageRow* second = shown.row(1);
    first->generate_take();
    second->generate_take();
    // Both rows work at the same time; a busy row blocks its own chips, not those of its
    // neighbour.
    ASSERT_TRUE(wait_idle(first));
    ASSERT_TRUE(wait_idle(second));

    QTest::mouseClick(first->play_button(), Qt::LeftButton);
    EXPECT_EQ(first->play_button()->text(), "⏹");
    EXPECT_TRUE(first->clip_playing());
    // The same button stops its clip. The take stays current, so the button remains enabled and
    // can start it again.
    QTest::mouseClick(first->play_button(), Qt::LeftButton);
    EXPECT_FALSE(first->clip_playing());
    EXPECT_EQ(first->play_button()->text(), "▶");
    EXPECT_TRUE(first->play_button()->isEnabled());

    QTest::mouseClick(first->play_button(), Qt::LeftButton);
    ASSERT_TRUE(first->clip_playing());
    // Row 1 is started without stopping row 0 first, so the panel has to stop the other sound, and
    // row 0's button has to change back.
    QTest::mouseClick(second->play_button(), Qt::LeftButton);
    EXPECT_FALSE(first->clip_playing());
    EXPECT_EQ(first->play_button()->text(), "▶");
    EXPECT_EQ(second->play_button()->text(), "⏹");
    // The short clip ends by itself and the button comes back.
    EXPECT_TRUE(wait_until([&] { return second->play_button()->text() == "▶"; }, 10000));

    // Typing stops the clip and makes the take stale.
    QTest::mouseClick(first->play_button(), Qt::LeftButton);
    ASSERT_TRUE(first->clip_playing());
    // Puts the typed character after the existing text, whatever place the cursor was left in.
    first->description()->moveCursor(QTextCursor::End);
    QTest::keyClicks(first->description(), "!");
    EXPECT_FALSE(first->clip_playing());
    // The description no longer matches what was spoken, so the button is disabled and not merely
    // back to its play sign.
    EXPECT_FALSE(first->play_button()->isEnabled());
}

} // namespace
