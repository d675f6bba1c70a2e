// The settings sheet: Apply checks every field before it assigns any, a good apply saves the
// preferences and reaches the open project's document on disk, the key buttons work against the
// stored key only (through a Gemini stand-in), and every control is named.
#include "app/book_switches.h"
#include "app/jobs.h"
#include "app/live_controls.h"
#include "app/main_window.h"
#include "app/review/panel.h"
#include "app/settings_sheet.h"
#include "app/widgets/message_box.h"
#include "core/config.h"
#include "core/media/music.h"
#include "core/media/process.h"
#include "core/platform/platform.h"
#include "core/project/document.h"
#include "core/services/keystore.h"
#include "support/gemini_stub.h"
#include "support/private_keyring.h"
#include "wait_until.h"
#include "window_fixtures.h"

#include <QCheckBox>
#include <QComboBox>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QSignalSpy>
#include <QSlider>
#include <QTest>
#include <QThreadPool>
#include <cstdlib>
#include <fstream>
#include <gtest/gtest.h>
#include <memory>

namespace fs = std::filesystem;
using tav::app::SettingsSheet;
using tav::test::wait_until;

namespace {

// A sheet on its own, with hooks that record what it told the window.
struct Sheet {
    std::vector<QString> errors;
    std::vector<std::string> log;
    std::vector<std::string> key_states;
    int pushes = 0;
    // Declared last, so the sheet is destroyed first and can still report to the lists above while
    // it goes. The connections hold `this`, so a `Sheet` must not be moved.
    std::unique_ptr<SettingsSheet> sheet;

    // Most tests need no sound and leave `music` null; the music test passes a window's live
    // controls to play the previews.
    explicit Sheet(tav::app::LiveControls* music = nullptr) {
        sheet = std::make_unique<SettingsSheet>(nullptr, music);
        QObject::connect(sheet.get(), &SettingsSheet::render_settings_changed,
                         [this] { ++pushes; });
        QObject::connect(sheet.get(), &SettingsSheet::error_shown,
                         [this](const QString& e) { errors.push_back(e); });
        QObject::connect(sheet.get(), &SettingsSheet::logged,
                         [this](const std::string& line) { log.push_back(line); });
        QObject::connect(sheet.get(), &SettingsSheet::key_status_changed,
                         [this](const std::string& s) { key_states.push_back(s); });
        // Shown only after the hooks are connected, so anything reported on showing is recorded.
        sheet->show();
    }
    // Replaces the text in one step without key presses. The assertion leaves only this function
    // when the label is unknown; the calling test goes on, already marked as failed.
    void set(const QString& label, const QString& text) {
        QLineEdit* edit = sheet->entry(label);
        ASSERT_NE(edit, nullptr) << label.toStdString();
        edit->setText(text);
    }
};

// Every test starts from default settings, no preferences file and a cached "no key", so neither
// the user's preferences nor their keyring decides a result.
class SettingsSheetTest : public ::testing::Test {
protected:
    void SetUp() override {
        tav::config::reset_to_defaults();
        fs::remove(tav::config::prefs_path());
        // `true` makes "no key" the remembered answer, so the sheet does not ask the keyring.
        // `TearDown` passes `false` to forget that answer again.
        tav::services::set_api_key_cache_for_tests(std::nullopt, true);
    }
    void TearDown() override {
        tav::config::reset_to_defaults();
        tav::services::set_api_key_cache_for_tests(std::nullopt, false);
    }
};

TEST_F(SettingsSheetTest, AFailedApplyChangesNothingAndNamesTheField) {
    // One wrong entry: the field's label, the text put into it, and the end of the error message
    // expected.
    struct Case {
        QString label;
        QString text;
        QString message;
    };
    // The cases cover values below and above a range, text that is no number, "700.0" where a
    // whole number is required although its value is whole, and a model name with path characters.
    // The blank image hold appears twice because a bad number and a number out of range have
    // different messages.
    const std::vector<Case> cases = {
        {"Transition length (ms):", "40", "Transition must be 50–10000 ms"},
        {"Blank image hold (s):", "0.5", "Blank image hold must be 1–60 seconds"},
        {"Blank image hold (s):", "soon", "Blank image hold must be a number of seconds"},
        {"API call delay (s):", "6", "API delay must be 0–5 seconds"},
        {"Pre-silence (ms):", "700.0", "Pre-silence (ms): \"700.0\" is not a whole number"},
        {"Gemini Model:", "../v1/files",
         "Gemini Model may use only letters, digits, dots, "
         "underscores and hyphens (at most 80)"},
    };
    for (const Case& c : cases) {
        // A new sheet for each case starts with an empty error list and fields filled from the
        // defaults.
        Sheet s;
        // The engine menu writes its setting as soon as it changes, without Apply. The value is
        // read back on the next line so that the later check can tell this from the apply.
        s.sheet->menu("TTS engine:")->setCurrentText("System voice (free, offline)");
        const std::string engine_after_switch = tav::config::get_string("TTS_ENGINE");
        // This field and the next hold valid new values. If Apply assigned fields while still
        // checking others, one of them would show up in the configuration.
        s.set("Post-silence (ms):", "1234");
        s.set("Gemini TTS model:", "other-tts-model");
        s.set(c.label, c.text);
        EXPECT_FALSE(s.sheet->apply_settings()) << c.text.toStdString();
        ASSERT_FALSE(s.errors.empty());
        // Comparing the whole message makes sure that the wrong field is the one named, and not
        // one of the two valid changes.
        EXPECT_EQ(s.errors.back(), "ERROR applying settings: " + c.message);
        // Nothing of the apply was assigned; the engine switch acted at once and stays.
        EXPECT_EQ(tav::config::get("POST_SILENCE_MS"),
                  tav::config::default_value("POST_SILENCE_MS"));
        EXPECT_EQ(tav::config::get_string("GEMINI_TTS_MODEL"),
                  tav::config::default_value("GEMINI_TTS_MODEL").get<std::string>());
        EXPECT_EQ(tav::config::get_string("TTS_ENGINE"), engine_after_switch);
        // The label for the system voice is stored as "macos", whatever platform the test runs on.
        EXPECT_EQ(engine_after_switch, "macos");
        // The sheet stays open after a refusal, and is not on its way to closing either, so the
        // user can correct the field.
        EXPECT_TRUE(s.sheet->isVisible());
        EXPECT_FALSE(s.sheet->closing());
        // Undoes the engine switch before the next case builds its sheet.
        tav::config::reset_to_defaults();
    }
}

// Shows how typed text becomes a stored value, and that one apply leads to one push of the render
// settings, one saved file and a closed sheet.
TEST_F(SettingsSheetTest, AGoodApplyAssignsSavesAndCloses) {
    Sheet s;
    // Typed in seconds and stored in milliseconds: 2.25 becomes 2250.
    s.set("Blank image hold (s):", "2.25");
    // A field with only spaces counts as empty and gives the black default, not an error.
    s.set("Filler color (hex):", "  ");
    // Spaces around a whole number and a leading plus sign are accepted, so this is stored as 700.
    s.set("Pre-silence (ms):", " +700 ");
    // The lowest value allowed, so the range 50 to 10000 includes its ends.
    s.set("Transition length (ms):", "50");
    s.sheet->menu("Frame rate:")->setCurrentText("25 (PAL broadcast)");
    s.sheet->menu("Sequence between:")->setCurrentText("Fade to black");
    // Read after the fields and menus are set, so only pushes caused by Apply itself are counted.
    const int pushes = s.pushes;
    ASSERT_TRUE(s.sheet->apply_settings());
    EXPECT_EQ(tav::config::get_int("BLANK_IMAGE_DURATION_MS"), 2250);
    EXPECT_EQ(tav::config::get_string("PAD_COLOR"), "#000000");
    EXPECT_EQ(tav::config::get_int("PRE_SILENCE_MS"), 700);
    EXPECT_EQ(tav::config::get_int("TRANSITION_MS"), 50);
    EXPECT_EQ(tav::config::get_string("OUTPUT_FPS"), "25");
    // The menu's wording is turned into the short code that the configuration keeps.
    EXPECT_EQ(tav::config::get_string("SEQUENCE_TRANSITION"), "ftb");
    EXPECT_EQ(s.pushes, pushes + 1);
    EXPECT_TRUE(s.errors.empty());
    // The button confirms and is disabled at once, while the sheet closes a little later. That is
    // why these two checks need no wait and the last one does.
    EXPECT_EQ(s.sheet->apply_button()->text(), "✓ Applied");
    EXPECT_FALSE(s.sheet->apply_button()->isEnabled());
    const auto saved = tav::project::read_project(tav::config::prefs_path());
    // Stored as the number 700 and not as the text that was typed.
    EXPECT_EQ(saved["PRE_SILENCE_MS"], 700);
    EXPECT_TRUE(wait_until([&] { return !s.sheet->isVisible(); }, 30000));
}

// The language acts as soon as it is chosen and takes the system voice with it, while detail and
// speaking rate wait for Apply.
TEST_F(SettingsSheetTest, TheLanguageIsOfferedByItsOwnNameAndTheSystemVoicesFollowIt) {
    Sheet s;
    // Voice lists are fetched in the background. Waiting for the first one means that the count of
    // two below can only come from the change of language.
    ASSERT_TRUE(wait_until([&] { return s.sheet->voice_lists_done() == 1; }, 20000));
    QComboBox* language = s.sheet->menu("Language:");
    ASSERT_NE(language, nullptr);
    EXPECT_EQ(language->currentText(), "English");
    // `findText` returns -1 for a name that is not there, so zero or more means the language is
    // offered.
    EXPECT_GE(language->findText(QString::fromUtf8("日本語")), 0);
    // A keyboard user steps from English to the next language, Deutsch.
    language->setFocus();
    QTest::keyClick(language, Qt::Key_Down);
    EXPECT_EQ(language->currentText(), "Deutsch");
    // No apply has run yet, so the menu itself wrote this setting.
    EXPECT_EQ(tav::config::get_string("DESCRIPTION_LANGUAGE"), "de");
    ASSERT_TRUE(wait_until([&] { return s.sheet->voice_lists_done() == 2; }, 20000));
    // Read only after the second list has arrived, because the new voice is chosen from that list.
    EXPECT_EQ(tav::config::get_string("TTS_VOICE"), "German");
    QComboBox* voices = s.sheet->menu("System voice:");
    EXPECT_EQ(voices->currentText(), "German");
    // The list was replaced and not extended: the voices of the earlier language are gone.
    EXPECT_EQ(voices->findText("English (America)"), -1);
    // The voice is already in the preferences file before any apply, so it survives closing the
    // sheet with Escape.
    EXPECT_EQ(tav::project::read_project(tav::config::prefs_path())["TTS_VOICE"], "German");

    // Detail and rate take effect on apply; a rate outside 75-150 is refused.
    s.sheet->menu("Detail:")->setCurrentText("Detailed");
    s.set("Speaking rate (%):", "160");
    // The rate of 160 is above the limit, and the valid change of detail made with it is held back
    // as well.
    EXPECT_FALSE(s.sheet->apply_settings());
    EXPECT_EQ(s.errors.back(), "ERROR applying settings: Speaking rate must be 75–150 %");
    EXPECT_EQ(tav::config::get_string("DESCRIPTION_DETAIL"), "standard");
    // Only the wrong field is corrected. The detail chosen before the refusal is still in the menu
    // and is applied now.
    s.set("Speaking rate (%):", "80");
    ASSERT_TRUE(s.sheet->apply_settings());
    EXPECT_EQ(tav::config::get_int("SPEECH_RATE"), 80);
    EXPECT_EQ(tav::config::get_string("DESCRIPTION_DETAIL"), "detailed");
    const auto saved = tav::project::read_project(tav::config::prefs_path());
    EXPECT_EQ(saved["DESCRIPTION_LANGUAGE"], "de");
    // The file now holds both kinds of setting: the language saved when it was chosen, and the
    // rate saved by Apply.
    EXPECT_EQ(saved["SPEECH_RATE"], 80);
}

// Goes through three states in order: no stored key, a stored key that works, and a stored key
// that the service rejects.
TEST_F(SettingsSheetTest, TheStoredKeyIsNeverInAWidgetAndTestUsesTheStoredKey) {
    {
        // No stored key: a typed but unsaved key is not what Test tries.
        Sheet s;
        s.sheet->key_entry()->setText("typed-not-saved");
        s.sheet->key_test()->click();
        ASSERT_TRUE(wait_until([&] { return s.sheet->key_test()->text() == "No Key"; }));
        // Without a key there was nothing to judge, so no key state is reported to the window.
        EXPECT_TRUE(s.key_states.empty());
        EXPECT_EQ(s.sheet->key_state()->text(), "No key is saved yet.");
        s.sheet->key_entry()->clear();
        // An empty entry is refused directly in the click, so the message can be read without
        // waiting.
        s.sheet->key_save()->click();
        EXPECT_EQ(s.sheet->key_state()->text(), "No API key entered.");
    }
    // Created only after the first sheet is gone, since that one had to find no stored key.
    tav::test::GeminiSession gemini("stored-secret-key");
    {
        Sheet s;
        ASSERT_TRUE(wait_until(
            [&] { return s.sheet->key_state()->text().contains("saved in your system keyring"); }));
        // Looks through all line edits under the sheet, including those inside editable menus, not
        // just the key's own field.
        for (QLineEdit* edit : s.sheet->findChildren<QLineEdit*>()) {
            EXPECT_FALSE(edit->text().contains("stored-secret-key"));
        }
        s.sheet->key_test()->click();
        ASSERT_TRUE(wait_until([&] { return s.sheet->key_test()->text() == "OK"; }));
        // One click makes exactly one request, and `key_ok` below shows that it carried the stored
        // key.
        ASSERT_EQ(gemini.count(tav::test::GeminiStub::Kind::Text), 1);
        EXPECT_EQ(gemini.requests().back().prompt, "Say OK");
        EXPECT_TRUE(gemini.requests().back().key_ok);
        EXPECT_EQ(s.key_states, std::vector<std::string>{"ok"});

        gemini.fail_next(tav::test::GeminiStub::Fault::WrongKey);
        s.sheet->key_test()->click();
        ASSERT_TRUE(wait_until([&] { return s.sheet->key_test()->text() == "Failed"; }));
        EXPECT_EQ(s.key_states.back(), "error");
        ASSERT_FALSE(s.log.empty());
        // `rfind` from position 0 finds only a match at the very start, so this is a test of the
        // line's beginning.
        EXPECT_EQ(s.log.back().rfind("API test failed: ", 0), 0u);
        // The failure is described in the log without quoting the key.
        EXPECT_EQ(s.log.back().find("stored-secret-key"), std::string::npos);
    }
}

// A voice test is a convenience, so its failure adds one line to the log and raises no error in
// the sheet.
TEST_F(SettingsSheetTest, AFailedVoiceTestOnlyReachesTheLog) {
    // No key and no bundled sample: the Gemini test fails on its worker.
    tav::config::set("GEMINI_API_BASE", "http://127.0.0.1:9");
    Sheet s;
    s.sheet->test_voice(tav::project::SpeechEngine::Gemini);
    // The count grows for a failed test too, which makes it a dependable sign that the worker has
    // finished.
    ASSERT_TRUE(wait_until([&] { return s.sheet->voice_tests_done() == 1; }, 20000));
    // Exactly one line, and an assertion, because the next check reads element 0.
    ASSERT_EQ(s.log.size(), 1u);
    EXPECT_EQ(s.log[0].rfind("Voice test failed: ", 0), 0u);
    EXPECT_TRUE(s.errors.empty());
}

// Arrowing through the voices auditions one voice at a time: each pick stops the one playing,
// and closing the sheet stops the last. (The system voice here never ends on its own.)
TEST_F(SettingsSheetTest, OneVoiceAuditionAtATime) {
    // A small script stands in for the speech program: calls with `--voices` are passed on to the
    // real one, and any other call sleeps for 30 seconds. An audition therefore stays active until
    // something stops it.
    tav::test::TempDir tools;
    // Voice lists come from the real engine; speaking goes on until it is stopped.
    tav::test::write_text(tools.path() / "espeak-ng",
                          "#!/bin/sh\ncase \"$*\" in *--voices*) exec /usr/bin/espeak-ng \"$@\";; "
                          "esac\nexec sleep 30\n");
    // The script was written as a plain text file and has to be made executable before it can be
    // started.
    fs::permissions(tools.path() / "espeak-ng", fs::perms::owner_all);
    // The override is shared by the whole process, so a destructor takes it back even when an
    // assertion leaves the test early. It is declared after the folder, so it ends before the
    // folder does.
    struct Tools {
        explicit Tools(const fs::path& folder) { tav::platform::set_tool_folder_for_tests(folder); }
        ~Tools() { tav::platform::set_tool_folder_for_tests(std::nullopt); }
    } in_use(tools.path());
    {
        Sheet s;
        // Three tests are started without a pause, so each one meets its predecessor before that
        // could have ended.
        for (int i = 0; i < 3; ++i) {
            s.sheet->test_voice(tav::project::SpeechEngine::System);
        }
        // Of the three, the first two have been stopped and count as done, and the third is the
        // one still running.
        ASSERT_TRUE(wait_until([&] { return s.sheet->voice_tests_done() == 2; }, 10000));
        ASSERT_TRUE(wait_until([&] { return tav::media::active_count() == 1; }, 30000));
        // A pause before counting again, so that a stopped audition which started its process late
        // would be noticed.
        QTest::qWait(300);
        EXPECT_EQ(tav::media::active_count(), 1u);
        // The running audition holds no thread of the shared pool, so a long sample does not take
        // a worker away from other tasks.
        EXPECT_EQ(QThreadPool::globalInstance()->activeThreadCount(), 0);
        s.sheet->close();
        // Read straight after `close`, so the last audition is counted as ended within that call.
        // The process itself may take a moment longer, hence the wait that follows.
        EXPECT_EQ(s.sheet->voice_tests_done(), 3);
        EXPECT_TRUE(wait_until([&] { return tav::media::active_count() == 0; }, 30000));
    }
}

TEST_F(SettingsSheetTest, EveryControlIsNamedAndEscapeAppliesNothing) {
    Sheet s;
    // The controls are found by searching the sheet, so one added later is covered without
    // changing this test.
    for (QWidget* w : s.sheet->findChildren<QWidget*>()) {
        // Leaves out what a screen reader user does not meet as a control of the sheet: widgets
        // without focus, hidden ones, the lists inside menus, and Qt's own inner parts, whose
        // names begin with `qt_`.
        if (w->focusPolicy() != Qt::NoFocus && w->isVisibleTo(s.sheet.get()) &&
            !w->inherits("QAbstractItemView") && !w->objectName().startsWith("qt_")) {
            EXPECT_FALSE(w->accessibleName().isEmpty()) << w->metaObject()->className();
        }
    }
    s.set("Pre-silence (ms):", "900");
    // Sent to the field being edited, so the key has to work from there and not only when the
    // sheet itself has the focus.
    QTest::keyClick(s.sheet->entry("Pre-silence (ms):"), Qt::Key_Escape);
    EXPECT_TRUE(wait_until([&] { return !s.sheet->isVisible(); }, 30000));
    // The 900 was valid, so the unchanged default shows that closing with Escape dropped it
    // without an apply.
    EXPECT_EQ(tav::config::get("PRE_SILENCE_MS"), tav::config::default_value("PRE_SILENCE_MS"));
}

// Distinctive, so that a search of the keyring's files finds nothing but this source.
const std::string kKeyringKey = "tavelorin-sheet-key-not-real-3Jd8Qw1Zt6";

// Run in a fresh process whose session bus is the private keyring's (see below).
TEST(SettingsKeysChild, DISABLED_SaveTestDelete) {
    // Even when disabled tests are switched on by hand, this one stops here unless the parent test
    // has set the variable, and so it does not save to or delete from the user's own keyring.
    if (std::getenv("TAV_SHEET_KEY_STEP") == nullptr) {
        GTEST_SKIP() << "run by SettingsSheetKeys in a fresh process";
    }
    tav::config::reset_to_defaults();
    tav::test::GeminiStub gemini(kKeyringKey);
    tav::config::set("GEMINI_API_BASE", gemini.base_url());
    // Removes the wait between requests, which the short test calls here do not need.
    tav::config::set("GEMINI_API_DELAY_SECONDS", 0.0);
    {
        Sheet s;
        // The sheet looks up the stored key in the background, so the first state must have
        // arrived before typing begins.
        ASSERT_TRUE(wait_until(
            [&] { return s.sheet->key_state()->text() == "No key is saved yet."; }, 20000));
        // The spaces around the key must be trimmed on saving; with them, the check of `key_ok` in
        // the second part would fail.
        QTest::keyClicks(s.sheet->key_entry(), " " + QString::fromStdString(kKeyringKey) + " ");
        s.sheet->key_save()->click();
        ASSERT_TRUE(wait_until(
            [&] { return s.sheet->key_state()->text() == "API key saved to your system keyring."; },
            20000));
        // The field is emptied once the key is stored, so the key stays in no widget.
        EXPECT_TRUE(s.sheet->key_entry()->text().isEmpty());
        // Saving reports one empty state: the new key is there but has not been tested, so it is
        // neither "ok" nor "error".
        EXPECT_EQ(s.key_states, std::vector<std::string>{""});
    }
    // What was saved is what the store holds: the cache forgets it, the next read asks the store.
    tav::services::set_api_key_cache_for_tests(std::nullopt, false);
    {
        Sheet s;
        // A new sheet with an empty cache can show this text only after finding the key in the
        // keyring.
        ASSERT_TRUE(wait_until(
            [&] {
                return s.sheet->key_state()->text() == "A key is saved in your system keyring.";
            },
            20000));
        s.sheet->key_test()->click();
        ASSERT_TRUE(wait_until([&] { return s.sheet->key_test()->text() == "OK"; }, 20000));
        ASSERT_EQ(gemini.count(tav::test::GeminiStub::Kind::Text), 1);
        // Together with the count of one, this shows that the key from the keyring was the one
        // sent.
        EXPECT_TRUE(gemini.requests().back().key_ok);
        // Delete asks first: "No" keeps the key, "Yes" deletes it.
        tav::widgets::MessageBox::set_next_answer(1);
        // The prepared answer is 1, the "No" button, so the dialog returns at once and the state
        // below can be read without waiting.
        s.sheet->key_delete()->click();
        EXPECT_EQ(tav::widgets::MessageBox::last_text(),
                  "Delete the Gemini API key from your system keyring?");
        EXPECT_EQ(s.sheet->key_state()->text(), "A key is saved in your system keyring.");
        // A prepared answer serves one question, so the second click needs its own; 0 is the "Yes"
        // button.
        tav::widgets::MessageBox::set_next_answer(0);
        s.sheet->key_delete()->click();
        ASSERT_TRUE(wait_until(
            [&] {
                return s.sheet->key_state()->text() == "API key deleted from your system keyring.";
            },
            20000));
        s.sheet->key_test()->click();
        ASSERT_TRUE(wait_until([&] { return s.sheet->key_test()->text() == "No Key"; }, 20000));
        // Still one request: with the key gone, the test stops before it contacts the service.
        EXPECT_EQ(gemini.count(tav::test::GeminiStub::Kind::Text), 1);
    }
    // Forgets the cached answer once more, so the last check asks the keyring itself and not the
    // memory of the deletion.
    tav::services::set_api_key_cache_for_tests(std::nullopt, false);
    EXPECT_FALSE(tav::services::get_api_key().has_value());
}

// The child process is needed because the session bus is taken from the environment at its start.
// This parent sets up the private keyring, runs the child against it, and then searches both the
// output and the keyring's files for the key.
TEST(SettingsSheetKeys, SaveTestAndDeleteWorkAgainstAPrivateSecretService) {
    std::unique_ptr<tav::test::PrivateKeyring> keyring;
    // The constructor throws when the keyring cannot be started. The test then fails with a hint
    // on what to install, and does not pass without having checked anything.
    try {
        keyring = std::make_unique<tav::test::PrivateKeyring>();
    } catch (const std::exception& e) {
        FAIL() << "no private Secret Service (scripts/install-deps installs dbus and "
                  "gnome-keyring): "
               << e.what();
    }
    auto env = keyring->environment();
    // This variable lets the child past its guard; without it the child would only report a skip.
    env.emplace_back("TAV_SHEET_KEY_STEP", "1");
    // The child opens real widgets but has no need of a display.
    env.emplace_back("QT_QPA_PLATFORM", "offscreen");
    const auto result = tav::test::run_self("SettingsKeysChild.DISABLED_SaveTestDelete", env, 120);
    // Both streams are joined, so the search for the key below covers errors as well as normal
    // output.
    const std::string out = result.stdout_data.value_or("") + result.stderr_data.value_or("");
    EXPECT_EQ(result.exit_status, 0) << out;
    // The exit status alone is not enough: a run in which the test was skipped, or matched no
    // name, also ends with 0 but reports no passed test.
    EXPECT_NE(out.find("[  PASSED  ] 1 test"), std::string::npos) << out;
    EXPECT_EQ(out.find(kKeyringKey), std::string::npos) << "the key reached the output";
    // The keyring's files on disk never hold the key in the clear.
    for (const auto& file : fs::recursive_directory_iterator(keyring->root())) {
        // Folders and sockets in the keyring's directory cannot be read like files, so they are
        // passed over.
        if (file.is_regular_file()) {
            // Opened as binary so that the bytes are compared exactly as they are on disk.
            std::ifstream in(file.path(), std::ios::binary);
            const std::string bytes((std::istreambuf_iterator<char>(in)), {});
            EXPECT_EQ(bytes.find(kKeyringKey), std::string::npos) << file.path();
        }
    }
}

// The checks build on each other: each compares the running count of `music_changed` with the
// steps before it, so a step added in between shifts the later numbers.
TEST_F(SettingsSheetTest, MusicChoicesActAtOnceAndThePreviewFollowsItsButton) {
    // Players run against a silent audio device, in real time, on machines without sound.
    setenv("SDL_AUDIODRIVER", "dummy", 1);
    tav::test::TempDir dir;
    // The window's live controls play the sheet's previews.
    auto window = std::make_unique<tav::app::MainWindow>();
    // Declared after the window, so the sheet is destroyed first and the live controls it plays
    // through are still there.
    Sheet s(window->live_controls());
    QSignalSpy changed(s.sheet.get(), &SettingsSheet::music_changed);
    QSignalSpy started(s.sheet.get(), &SettingsSheet::music_preview_started);
    QComboBox* menu = s.sheet->music_menu();
    ASSERT_NE(menu, nullptr);
    EXPECT_EQ(menu->currentText(), SettingsSheet::kMusicNone);
    // The entry for adding a file comes last in the menu, after all the tracks.
    EXPECT_EQ(menu->itemText(menu->count() - 1), SettingsSheet::kMusicAdd);
    // A track that comes with the program must be on offer, since the rest of the test plays and
    // copies it.
    ASSERT_GE(menu->findText("Evening Glow"), 0);

    const int pushes = s.pushes;
    // One choice does three things at once: it stores the track, tells the window, and starts the
    // preview.
    s.sheet->choose_music("Evening Glow");
    EXPECT_EQ(tav::config::get_string("MUSIC_TRACK"), "Evening Glow");
    EXPECT_EQ(s.pushes, pushes + 1);
    EXPECT_EQ(changed.count(), 1);
    EXPECT_EQ(started.count(), 1);
    EXPECT_TRUE(s.sheet->music_previewing());
    EXPECT_EQ(s.sheet->music_play_button()->text(), "⏹");
    // While a preview runs the same button stops it; the chosen track stays in the configuration.
    s.sheet->music_play_button()->click();
    EXPECT_FALSE(s.sheet->music_previewing());
    EXPECT_EQ(s.sheet->music_play_button()->text(), "▶");

    // Adding a file: a cancelled chooser changes nothing; a chosen one joins the library.
    s.sheet->choose_music_file = [](QWidget*) { return QString(); };
    s.sheet->choose_music(SettingsSheet::kMusicAdd);
    // The "add" entry is an action and not a track, so after a cancelled chooser the menu shows
    // the earlier choice again.
    EXPECT_EQ(menu->currentText(), "Evening Glow");
    EXPECT_EQ(changed.count(), 1);
    const fs::path song = dir.path() / "Song Of Tests.wav";
    // Copies a real track, so the file added is one the program can play. `value()` throws if the
    // track cannot be found.
    fs::copy_file(tav::media::resolve_track_path("Evening Glow").value(), song);
    // The path is captured by value, because the sheet keeps this function beyond the current
    // statement.
    s.sheet->choose_music_file = [song](QWidget*) { return QString::fromStdString(song.string()); };
    s.sheet->choose_music(SettingsSheet::kMusicAdd);
    // The file joins the library in the background, so the second change arrives some time after
    // the call returns.
    ASSERT_TRUE(wait_until([&] { return changed.count() == 2; }, 10000));
    // The track is named after the file without its extension.
    EXPECT_EQ(tav::config::get_string("MUSIC_TRACK"), "Song Of Tests");
    EXPECT_EQ(menu->currentText(), "Song Of Tests");
    EXPECT_TRUE(fs::exists(tav::media::user_music_dir() / "Song Of Tests.wav"));
    // The copy went into the user's music folder and not into this test's own, so it is removed
    // here by hand.
    fs::remove(tav::media::user_music_dir() / "Song Of Tests.wav");

    // "(None)" clears the track; the volume acts at once.
    s.sheet->choose_music(SettingsSheet::kMusicNone);
    EXPECT_EQ(tav::config::get_string("MUSIC_TRACK"), "");
    // Choosing no music also ends the preview of the added song.
    EXPECT_FALSE(s.sheet->music_previewing());
    s.sheet->volume_slider()->setValue(50);
    // The slider counts in percent and the setting is a fraction, so 50 is stored as 0.5.
    EXPECT_DOUBLE_EQ(tav::config::get_float("MUSIC_VOLUME"), 0.5);
    EXPECT_EQ(s.sheet->volume_label()->text(), "50%");
    // Four changes in all: the first track, the added song, "(None)" and the volume. Stopping a
    // preview and cancelling the chooser are not among them.
    EXPECT_EQ(changed.count(), 4);

    // Closing the sheet ends its preview.
    s.sheet->choose_music("Evening Glow");
    // Makes sure that a preview is running, or the check after closing would pass without showing
    // anything.
    ASSERT_TRUE(s.sheet->music_previewing());
    s.sheet->escape();
    EXPECT_TRUE(wait_until([&] { return !s.sheet->isVisible(); }, 30000));
    EXPECT_FALSE(s.sheet->music_previewing());
}

// Follows an apply through the whole window: from the fields to the configuration, the export
// row's switches, the open project's file and the status line.
TEST_F(SettingsSheetTest, TheWindowOpensOneSheetAndApplyReachesTheProjectOnDisk) {
    tav::test::TempDir dir;
    auto window = std::make_unique<tav::app::MainWindow>();
    window->show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(window.get()));
    auto project = tav::test::make_project_on_disk(dir.path(), 2);
    // The answer has to be prepared before `open_paths`, which asks its question while opening.
    tav::widgets::MessageBox::set_next_answer(1); // open the project from elsewhere
    window->open_paths({QString::fromStdString(project.document.string())});
    ASSERT_TRUE(wait_until([&] { return window->panel()->has_project(); }, 10000));

    window->settings_button()->click();
    SettingsSheet* sheet = window->settings_sheet();
    ASSERT_NE(sheet, nullptr);
    // A second click while the sheet is open must bring no second sheet; both the number of sheets
    // and the pointer are compared.
    window->settings_button()->click();
    EXPECT_EQ(window->findChildren<SettingsSheet*>().size(), 1);
    EXPECT_EQ(window->settings_sheet(), sheet);

    // The changes are made in fields, menus and boxes alike, so every kind of control takes part
    // in the one apply.
    sheet->entry("Post-silence (ms):")->setText("1500");
    sheet->menu("Frame rate:")->setCurrentText("25 (PAL broadcast)");
    sheet->captions_box()->setChecked(false);
    sheet->loudness_box()->setChecked(false);
    // Checks the starting state first: if the box were already clear, clearing it would send no
    // change and prove nothing.
    ASSERT_TRUE(sheet->web_page_box()->isChecked());
    sheet->web_page_box()->setChecked(false);
    ASSERT_FALSE(sheet->audiobook_box()->isChecked());
    ASSERT_TRUE(sheet->book_music_box()->isChecked());
    sheet->audiobook_box()->setChecked(true);
    sheet->epub_box()->setChecked(true);
    // Return in a text field applies the sheet, as the Apply button does.
    QTest::keyClick(sheet->entry("Post-silence (ms):"), Qt::Key_Return);
    EXPECT_FALSE(tav::config::get_bool("WRITE_WEB_PAGE"));
    EXPECT_TRUE(tav::config::get_bool("WRITE_AUDIOBOOK"));
    EXPECT_TRUE(tav::config::get_bool("WRITE_EPUB"));
    // The MP3 choice was left alone, so it keeps its value although the audiobook itself was
    // switched on.
    EXPECT_FALSE(tav::config::get_bool("AUDIOBOOK_MP3"));
    // The export row's switches show what the sheet applied.
    EXPECT_TRUE(window->book_switches()->audiobook_box()->isChecked());
    EXPECT_TRUE(window->book_switches()->epub_box()->isChecked());
    // Read without waiting, so the apply has to write the open project before the key press
    // returns.
    const auto on_disk = tav::project::read_project(project.document);
    EXPECT_EQ(on_disk["post_silence_ms"], 1500);
    EXPECT_EQ(on_disk["fps"], "25");
    EXPECT_EQ(on_disk["captions"], false);
    // Chapters were not touched in the sheet, so their value stays on while captions beside them
    // are switched off.
    EXPECT_EQ(on_disk["chapters"], true);
    EXPECT_EQ(on_disk["loudness_normalize"], false);
    EXPECT_TRUE(
        wait_until([&] { return window->jobs()->status_label()->text() == "Settings applied."; }));
    // The window forgets the sheet once it has closed, so that the settings button can open a new
    // one.
    EXPECT_TRUE(wait_until([&] { return window->settings_sheet() == nullptr; }, 30000));
    // Destroys the window before the temporary folder that holds its open project.
    window.reset();
}

} // namespace
