// The settings sheet's model-server sections against the OpenAI-compatible stand-in, and the whole
// window road with no Gemini key: settings typed into the sheet, pictures described by the server,
// narrated by the server, and made into a sequence video.
#include "workflow_support.h"

#include "app/api_key.h"
#include "app/jobs.h"
#include "app/main_window.h"
#include "app/review/panel.h"
#include "app/server_settings.h"
#include "app/settings_sheet.h"
#include "app/widgets/message_box.h"
#include "app/widgets/toggle.h"
#include "core/config.h"
#include "core/project/document.h"
#include "core/services/keystore.h"
#include "core/services/openai.h"
#include "support/openai_stub.h"
#include "wait_until.h"
#include "window_fixtures.h"

#include <QComboBox>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QTest>
#include <gtest/gtest.h>

namespace fs = std::filesystem;
using tav::app::ServerSettings;
using tav::app::SettingsSheet;
using tav::test::OpenAIStub;
using tav::test::wait_until;
using Json = nlohmann::ordered_json;

namespace {

class ServerSettingsTest : public ::testing::Test {
protected:
    void SetUp() override {
        tav::config::reset_to_defaults();
        // No Gemini key, and no token for the stand-in, without asking any keyring.
        tav::services::set_api_key_cache_for_tests(std::nullopt);
        tav::services::set_server_token_cache_for_tests(
            tav::services::check_server_url(server.base_url(), "").origin, std::nullopt);
    }
    void TearDown() override {
        // With `false` the cache forgets its answer instead of remembering "no key", so the next
        // reader goes to the key store again.
        tav::services::set_api_key_cache_for_tests(std::nullopt, false);
        tav::services::clear_server_token_cache_for_tests();
        tav::config::reset_to_defaults();
    }
    // Clears the field first, since key clicks add to the text already there, and then types as a
    // user would, so the edit signals are sent.
    static void type(QLineEdit* edit, const QString& text) {
        edit->clear();
        QTest::keyClicks(edit, text);
    }
    // Clicks `button` and waits for the worker's answer to show.
    static QString answer(ServerSettings* s, QPushButton* button, QLabel* result) {
        // The count is taken before the click. Waiting for it to grow tells a new answer from the
        // text an earlier test left in the same label, even when both read alike.
        const int before = s->results();
        QTest::mouseClick(button, Qt::LeftButton);
        EXPECT_TRUE(wait_until([&] { return s->results() > before; }, 30000));
        return result->text();
    }
    // Constructed with the fixture, before `SetUp` asks for its address.
    OpenAIStub server;
};

// Goes through the sheet's answers one after another on the same sheet: a working model, an
// unknown one, the voice list, an unknown voice, a refused token, and an apply that must not take
// effect.
TEST_F(ServerSettingsTest, TestSaysWhatFailedInWordsAndApplyRefusesWhatCannotWork) {
    std::vector<QString> errors;
    SettingsSheet sheet(nullptr);
    QObject::connect(&sheet, &SettingsSheet::error_shown,
                     [&](const QString& e) { errors.push_back(e); });
    ServerSettings* s = sheet.servers();
    ASSERT_NE(s, nullptr);
    EXPECT_FALSE(s->description_test()->isEnabled()) << "Gemini describes until chosen otherwise";
    // Enables the description test at once, but this is only the sheet's choice: the setting is
    // still "gemini" at the end of this test.
    s->provider_menu()->setCurrentText(ServerSettings::kServerProvider);
    EXPECT_TRUE(s->description_test()->isEnabled());

    type(s->description_address(), QString::fromStdString(server.base_url()));
    type(s->description_model(), "vision-model");
    EXPECT_EQ(answer(s, s->description_test(), s->description_result()),
              "Works: the model described a test picture.");
    type(s->description_model(), "llava:13b");
    // Only the beginning is compared, so the message may go on after the model's name.
    EXPECT_TRUE(answer(s, s->description_test(), s->description_result())
                    .startsWith("Failed: The server has no model named 'llava:13b'"));

    type(s->speech_address(), QString::fromStdString(server.base_url()));
    EXPECT_EQ(answer(s, s->speech_list_voices(), s->speech_result()),
              "The server offers 2 voices.");
    // The server's two voices have replaced whatever the menu held before.
    EXPECT_EQ(s->speech_voice()->count(), 2);
    // A name outside the list can be set only because the menu is editable; on a fixed list Qt
    // would ignore the call and the test would try a listed voice.
    s->speech_voice()->setCurrentText("onyx");
    EXPECT_TRUE(answer(s, s->speech_test(), s->speech_result())
                    .startsWith("Failed: The server has no voice named 'onyx'"));

    // A token typed for a server on the network over plain http is refused and leaves the entry.
    type(s->speech_address(), "http://192.168.1.20:8880/v1");
    // The address is on a private network, yet plain http is still enough to refuse the token.
    type(s->speech_token(), "secret-token");
    EXPECT_TRUE(answer(s, s->speech_save_token(), s->speech_result())
                    .startsWith("A token is kept only for an https:// server"));
    // The field is emptied after a refusal too, so the token does not stay in the widget.
    EXPECT_TRUE(s->speech_token()->text().isEmpty());

    // Apply checks the addresses first and changes nothing when one is refused.
    type(s->description_address(), "http://8.8.8.8/v1");
    // The description address is now a public one over plain http, which is refused. The provider
    // chosen above would have been valid, so its unchanged setting shows that the checks run
    // before any assignment.
    EXPECT_FALSE(sheet.apply_settings());
    // An assertion, because `back()` on an empty list is undefined.
    ASSERT_FALSE(errors.empty());
    EXPECT_TRUE(errors.back().contains("Use https://")) << errors.back().toStdString();
    EXPECT_EQ(tav::config::get_string("DESCRIPTION_PROVIDER"), "gemini");

    // Every control is named for a screen reader and reachable by keyboard.
    for (QWidget* w : std::initializer_list<QWidget*>{
             s->provider_menu(), s->description_address(), s->description_model(),
             s->description_token(), s->description_save_token(), s->description_delete_token(),
             s->description_test(), s->speech_address(), s->speech_model(), s->speech_voice(),
             s->speech_list_voices(), s->speech_token(), s->speech_save_token(),
             s->speech_delete_token(), s->speech_test()}) {
        EXPECT_FALSE(w->accessibleName().isEmpty());
        // `TabFocus` is one bit of the focus policy, so the mask also accepts controls that take
        // focus by click or wheel.
        EXPECT_NE(w->focusPolicy() & Qt::TabFocus, 0) << w->accessibleName().toStdString();
    }
}

// Each stage waits for the one before it: settings, connection check, opening the pictures,
// describing them, and the sequence video. A failure therefore names the stage that broke.
TEST_F(ServerSettingsTest, TheWholeWindowRoadWithTheServerAndNoGeminiKey) {
    tav::test::PrivateDocuments documents;
    tav::test::TempDir dir;
    // Preferences saved by an earlier run would otherwise be there when the window is created, so
    // the file is removed first.
    fs::remove(tav::config::prefs_path());
    // Drops prepared message box answers that an earlier test did not use, so none is given to a
    // question asked here.
    tav::widgets::MessageBox::clear_answers();
    auto window = std::make_unique<tav::app::MainWindow>();
    window->show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(window.get()));

    // The settings, typed into the sheet.
    window->open_settings();
    SettingsSheet* sheet = window->settings_sheet();
    ServerSettings* s = sheet->servers();
    s->provider_menu()->setCurrentText(ServerSettings::kServerProvider);
    type(s->description_address(), QString::fromStdString(server.base_url()));
    type(s->description_model(), "vision-model");
    // The engine menu belongs to the sheet itself, while the address and voice below belong to its
    // server section; one apply handles both.
    sheet->menu("TTS engine:")->setCurrentText(tav::app::kServerEngineLabel);
    type(s->speech_address(), QString::fromStdString(server.base_url()));
    s->speech_voice()->setCurrentText("nova");
    // An assertion, because everything after this needs the server settings in force.
    ASSERT_TRUE(sheet->apply_settings());
    // The sheet closes itself after applying; the window takes input again.
    ASSERT_TRUE(wait_until([&] { return window->settings_sheet() == nullptr; }, 10000));
    EXPECT_EQ(tav::config::get_string("DESCRIPTION_PROVIDER"), "openai");
    // The configuration stores a short word, "server", and not the label that was chosen in the
    // menu.
    EXPECT_EQ(tav::config::get_string("TTS_ENGINE"), "server");
    // The light now speaks for the model server, which answers.
    ASSERT_TRUE(wait_until([&] { return window->api_key()->status() == "ok"; }, 30000))
        << window->api_key()->last_probe_failure().toStdString();

    tav::test::make_pictures(dir.path() / "Walk", 2);
    window->open_paths({QString::fromStdString((dir.path() / "Walk").string())});
    ASSERT_TRUE(wait_until([&] { return window->panel()->has_project(); }, 60000));
    // The project can be on show while the opening job is still running, so the test waits for the
    // job to end before it starts another.
    ASSERT_TRUE(wait_until([&] { return !window->jobs()->running(); }, 60000));
    QTest::mouseClick(window->panel()->generate_all_button(), Qt::LeftButton);
    ASSERT_TRUE(wait_until([&] { return !window->jobs()->running(); }, 60000));
    // A finished job is not a successful one: `running()` turns false on failure too, so the error
    // text is checked separately.
    ASSERT_TRUE(window->jobs()->last_error().isEmpty())
        << window->jobs()->last_error().toStdString();
    ASSERT_EQ(window->model()->size(), 2);
    for (const tav::app::EntryPtr& e : window->model()->entries()) {
        EXPECT_EQ((*e)["description"], "A stand-in description of a 120x80 picture.");
    }

    // Set on the open project's own document, which is why it comes after opening. The small frame
    // keeps the encoding short.
    window->model()->set_member("output_resolution", Json::array({320, 180}));
    window->export_toggle()->set("Sequence");
    QTest::mouseClick(window->create_button(), Qt::LeftButton);
    ASSERT_TRUE(wait_until([&] { return !window->jobs()->running(); }, 120000));
    ASSERT_TRUE(window->jobs()->last_error().isEmpty())
        << window->jobs()->last_error().toStdString();
    // One speech request for each of the two pictures, so neither was skipped nor narrated twice.
    EXPECT_EQ(server.count(OpenAIStub::Kind::Speech), 2);
    const fs::path folder = window->model()->review_path()->parent_path();
    // The start of the video's name is not fixed here, so the folder is searched for the ending
    // alone.
    bool made = false;
    for (const auto& f : fs::directory_iterator(folder)) {
        made = made || f.path().filename().string().ends_with("_sequence.mp4");
    }
    EXPECT_TRUE(made) << "no sequence video in " << folder;
    for (const tav::app::EntryPtr& shared : window->model()->entries()) {
        const Json& e = *shared;
        // `value` with an empty default makes a missing field fail the comparison instead of
        // throwing.
        EXPECT_EQ(e.value("audio_engine", ""), "server");
        EXPECT_EQ(e.value("audio_voice", ""), "nova");
    }
    for (const auto& r : server.requests()) {
        EXPECT_EQ(r.shape_error, "");
    }
    // Still no key at the end, so no step along the way stored or needed one.
    EXPECT_FALSE(tav::services::get_api_key().has_value());
    window.reset();
}

} // namespace
