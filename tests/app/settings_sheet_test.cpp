// The settings sheet: Apply checks every field before it assigns any, a good apply saves the
// preferences and reaches the open project's document on disk, the key buttons work against the
// stored key only (through a Gemini stand-in), and every control is named.
#include "app/jobs.h"
#include "app/main_window.h"
#include "app/review/panel.h"
#include "app/settings_sheet.h"
#include "core/config.h"
#include "core/project/document.h"
#include "core/services/keystore.h"
#include "support/gemini_stub.h"
#include "wait_until.h"
#include "window_fixtures.h"

#include <QCheckBox>
#include <QComboBox>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QTest>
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
    std::unique_ptr<SettingsSheet> sheet;

    Sheet() {
        SettingsSheet::Hooks hooks;
        hooks.push_render_settings = [this] { ++pushes; };
        hooks.show_error = [this](const QString& e) { errors.push_back(e); };
        hooks.log = [this](const std::string& line) { log.push_back(line); };
        hooks.key_status = [this](const std::string& s) { key_states.push_back(s); };
        sheet = std::make_unique<SettingsSheet>(nullptr, std::move(hooks));
        sheet->show();
    }
    void set(const QString& label, const QString& text) {
        QLineEdit* edit = sheet->entry(label);
        ASSERT_NE(edit, nullptr) << label.toStdString();
        edit->setText(text);
    }
};

class SettingsSheetTest : public ::testing::Test {
protected:
    void SetUp() override {
        tav::config::reset_to_defaults();
        fs::remove(tav::config::prefs_path());
        tav::services::set_api_key_cache_for_tests(std::nullopt, true);
    }
    void TearDown() override {
        tav::config::reset_to_defaults();
        tav::services::set_api_key_cache_for_tests(std::nullopt, false);
    }
};

TEST_F(SettingsSheetTest, AFailedApplyChangesNothingAndNamesTheField) {
    struct Case {
        QString label;
        QString text;
        QString message;
    };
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
        Sheet s;
        s.sheet->menu("TTS engine:")->setCurrentText("System voice (free, offline)");
        const std::string engine_after_switch = tav::config::get_string("TTS_ENGINE");
        s.set("Post-silence (ms):", "1234");
        s.set("Gemini TTS model:", "other-tts-model");
        s.set(c.label, c.text);
        EXPECT_FALSE(s.sheet->apply_settings()) << c.text.toStdString();
        ASSERT_FALSE(s.errors.empty());
        EXPECT_EQ(s.errors.back(), "ERROR applying settings: " + c.message);
        // Nothing of the apply was assigned; the engine switch acted at once and stays.
        EXPECT_EQ(tav::config::get("POST_SILENCE_MS"),
                  tav::config::default_value("POST_SILENCE_MS"));
        EXPECT_EQ(tav::config::get_string("GEMINI_TTS_MODEL"),
                  tav::config::default_value("GEMINI_TTS_MODEL").get<std::string>());
        EXPECT_EQ(tav::config::get_string("TTS_ENGINE"), engine_after_switch);
        EXPECT_EQ(engine_after_switch, "macos");
        EXPECT_TRUE(s.sheet->isVisible());
        EXPECT_FALSE(s.sheet->closing());
        tav::config::reset_to_defaults();
    }
}

TEST_F(SettingsSheetTest, AGoodApplyAssignsSavesAndCloses) {
    Sheet s;
    s.set("Blank image hold (s):", "2.25");
    s.set("Filler color (hex):", "  ");
    s.set("Pre-silence (ms):", " +700 ");
    s.set("Transition length (ms):", "50");
    s.sheet->menu("Frame rate:")->setCurrentText("25 (PAL broadcast)");
    s.sheet->menu("Sequence between:")->setCurrentText("Fade to black");
    const int pushes = s.pushes;
    ASSERT_TRUE(s.sheet->apply_settings());
    EXPECT_EQ(tav::config::get_int("BLANK_IMAGE_DURATION_MS"), 2250);
    EXPECT_EQ(tav::config::get_string("PAD_COLOR"), "#000000");
    EXPECT_EQ(tav::config::get_int("PRE_SILENCE_MS"), 700);
    EXPECT_EQ(tav::config::get_int("TRANSITION_MS"), 50);
    EXPECT_EQ(tav::config::get_string("OUTPUT_FPS"), "25");
    EXPECT_EQ(tav::config::get_string("SEQUENCE_TRANSITION"), "ftb");
    EXPECT_EQ(s.pushes, pushes + 1);
    EXPECT_TRUE(s.errors.empty());
    EXPECT_EQ(s.sheet->apply_button()->text(), "✓ Applied");
    EXPECT_FALSE(s.sheet->apply_button()->isEnabled());
    const auto saved = tav::project::read_project(tav::config::prefs_path());
    EXPECT_EQ(saved["PRE_SILENCE_MS"], 700);
    EXPECT_TRUE(wait_until([&] { return !s.sheet->isVisible(); }, 3000));
}

TEST_F(SettingsSheetTest, TheLanguageIsOfferedByItsOwnNameAndTheSystemVoicesFollowIt) {
    Sheet s;
    ASSERT_TRUE(wait_until([&] { return s.sheet->voice_lists_done() == 1; }, 20000));
    QComboBox* language = s.sheet->menu("Language:");
    ASSERT_NE(language, nullptr);
    EXPECT_EQ(language->currentText(), "English");
    EXPECT_GE(language->findText(QString::fromUtf8("日本語")), 0);
    // A keyboard user steps from English to the next language, Deutsch.
    language->setFocus();
    QTest::keyClick(language, Qt::Key_Down);
    EXPECT_EQ(language->currentText(), "Deutsch");
    EXPECT_EQ(tav::config::get_string("DESCRIPTION_LANGUAGE"), "de");
    ASSERT_TRUE(wait_until([&] { return s.sheet->voice_lists_done() == 2; }, 20000));
    EXPECT_EQ(tav::config::get_string("TTS_VOICE"), "German");
    QComboBox* voices = s.sheet->menu("System voice:");
    EXPECT_EQ(voices->currentText(), "German");
    EXPECT_EQ(voices->findText("English (America)"), -1);
    EXPECT_EQ(tav::project::read_project(tav::config::prefs_path())["TTS_VOICE"], "German");

    // Detail and rate take effect on apply; a rate outside 75-150 is refused.
    s.sheet->menu("Detail:")->setCurrentText("Detailed");
    s.set("Speaking rate (%):", "160");
    EXPECT_FALSE(s.sheet->apply_settings());
    EXPECT_EQ(s.errors.back(), "ERROR applying settings: Speaking rate must be 75–150 %");
    EXPECT_EQ(tav::config::get_string("DESCRIPTION_DETAIL"), "standard");
    s.set("Speaking rate (%):", "80");
    ASSERT_TRUE(s.sheet->apply_settings());
    EXPECT_EQ(tav::config::get_int("SPEECH_RATE"), 80);
    EXPECT_EQ(tav::config::get_string("DESCRIPTION_DETAIL"), "detailed");
    const auto saved = tav::project::read_project(tav::config::prefs_path());
    EXPECT_EQ(saved["DESCRIPTION_LANGUAGE"], "de");
    EXPECT_EQ(saved["SPEECH_RATE"], 80);
}

TEST_F(SettingsSheetTest, TheStoredKeyIsNeverInAWidgetAndTestUsesTheStoredKey) {
    {
        // No stored key: a typed but unsaved key is not what Test tries.
        Sheet s;
        s.sheet->key_entry()->setText("typed-not-saved");
        s.sheet->key_test()->click();
        ASSERT_TRUE(wait_until([&] { return s.sheet->key_test()->text() == "No Key"; }));
        EXPECT_TRUE(s.key_states.empty());
        EXPECT_EQ(s.sheet->key_state()->text(), "No key is saved yet.");
        s.sheet->key_entry()->clear();
        s.sheet->key_save()->click();
        EXPECT_EQ(s.sheet->key_state()->text(), "No API key entered.");
    }
    tav::test::GeminiSession gemini("stored-secret-key");
    {
        Sheet s;
        ASSERT_TRUE(wait_until(
            [&] { return s.sheet->key_state()->text().contains("saved in your system keyring"); }));
        for (QLineEdit* edit : s.sheet->findChildren<QLineEdit*>()) {
            EXPECT_FALSE(edit->text().contains("stored-secret-key"));
        }
        s.sheet->key_test()->click();
        ASSERT_TRUE(wait_until([&] { return s.sheet->key_test()->text() == "OK"; }));
        ASSERT_EQ(gemini.count(tav::test::GeminiStub::Kind::Text), 1);
        EXPECT_EQ(gemini.requests().back().prompt, "Say OK");
        EXPECT_TRUE(gemini.requests().back().key_ok);
        EXPECT_EQ(s.key_states, std::vector<std::string>{"ok"});

        gemini.fail_next(tav::test::GeminiStub::Fault::WrongKey);
        s.sheet->key_test()->click();
        ASSERT_TRUE(wait_until([&] { return s.sheet->key_test()->text() == "Failed"; }));
        EXPECT_EQ(s.key_states.back(), "error");
        ASSERT_FALSE(s.log.empty());
        EXPECT_EQ(s.log.back().rfind("API test failed: ", 0), 0u);
        EXPECT_EQ(s.log.back().find("stored-secret-key"), std::string::npos);
    }
}

TEST_F(SettingsSheetTest, AFailedVoiceTestOnlyReachesTheLog) {
    // No key and no bundled sample: the Gemini test fails on its worker.
    tav::config::set("GEMINI_API_BASE", "http://127.0.0.1:9");
    Sheet s;
    s.sheet->test_voice("gemini");
    ASSERT_TRUE(wait_until([&] { return s.sheet->voice_tests_done() == 1; }, 20000));
    ASSERT_EQ(s.log.size(), 1u);
    EXPECT_EQ(s.log[0].rfind("Voice test failed: ", 0), 0u);
    EXPECT_TRUE(s.errors.empty());
}

TEST_F(SettingsSheetTest, EveryControlIsNamedAndEscapeAppliesNothing) {
    Sheet s;
    for (QWidget* w : s.sheet->findChildren<QWidget*>()) {
        if (w->focusPolicy() != Qt::NoFocus && w->isVisibleTo(s.sheet.get()) &&
            !w->inherits("QAbstractItemView") && !w->objectName().startsWith("qt_")) {
            EXPECT_FALSE(w->accessibleName().isEmpty()) << w->metaObject()->className();
        }
    }
    s.set("Pre-silence (ms):", "900");
    QTest::keyClick(s.sheet->entry("Pre-silence (ms):"), Qt::Key_Escape);
    EXPECT_TRUE(wait_until([&] { return !s.sheet->isVisible(); }, 3000));
    EXPECT_EQ(tav::config::get("PRE_SILENCE_MS"), tav::config::default_value("PRE_SILENCE_MS"));
}

TEST_F(SettingsSheetTest, TheWindowOpensOneSheetAndApplyReachesTheProjectOnDisk) {
    tav::test::TempDir dir;
    auto window = std::make_unique<tav::app::MainWindow>();
    window->show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(window.get()));
    auto project = tav::test::make_project_on_disk(dir.path(), 2);
    window->open_document(project.document);
    ASSERT_TRUE(wait_until([&] { return window->panel()->has_project(); }, 10000));

    window->settings_button()->click();
    SettingsSheet* sheet = window->settings_sheet();
    ASSERT_NE(sheet, nullptr);
    window->settings_button()->click();
    EXPECT_EQ(window->findChildren<SettingsSheet*>().size(), 1);
    EXPECT_EQ(window->settings_sheet(), sheet);

    sheet->entry("Post-silence (ms):")->setText("1500");
    sheet->menu("Frame rate:")->setCurrentText("25 (PAL broadcast)");
    QTest::keyClick(sheet->entry("Post-silence (ms):"), Qt::Key_Return);
    const auto on_disk = tav::project::read_project(project.document);
    EXPECT_EQ(on_disk["post_silence_ms"], 1500);
    EXPECT_EQ(on_disk["fps"], "25");
    EXPECT_TRUE(
        wait_until([&] { return window->jobs()->status_label()->text() == "Settings applied."; }));
    EXPECT_TRUE(wait_until([&] { return window->settings_sheet() == nullptr; }, 3000));
    window.reset();
}

} // namespace
