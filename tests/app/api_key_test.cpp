// The API status light and the key dialog: the store is read and written on workers (a seam
// stands in for the store's write, so no test touches a real keyring), and the probe goes to the
// Gemini stand-in.
#include "support/gemini_stub.h"

#include "app/api_key.h"
#include "app/jobs.h"
#include "app/widgets/dialog.h"
#include "core/config.h"
#include "core/services/keystore.h"
#include "wait_until.h"

#include <QApplication>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QSignalSpy>
#include <QTest>
#include <QVBoxLayout>
#include <chrono>
#include <filesystem>
#include <gtest/gtest.h>
#include <iterator>
#include <stdexcept>

namespace {

using tav::app::ApiKey;
using tav::test::GeminiSession;
using tav::test::GeminiStub;

class ApiKeyTest : public ::testing::Test {
protected:
    void SetUp() override {
        tav::config::reset_to_defaults();
        window.resize(700, 400);
        auto* layout = new QVBoxLayout(&window);
        light = new QPushButton("● API", &window);
        jobs = new tav::app::Jobs(&window);
        layout->addWidget(light);
        layout->addWidget(jobs);
        api = new ApiKey(&window, light, jobs);
        window.show();
    }
    void TearDown() override {
        tav::services::set_api_key_cache_for_tests(std::nullopt, false);
        tav::config::reset_to_defaults();
    }

    // Starts the check with no key stored and waits for the dialog.
    void open_dialog() {
        tav::services::set_api_key_cache_for_tests(std::nullopt, true);
        api->check_on_startup();
        ASSERT_TRUE(QTest::qWaitFor([&] { return api->dialog() != nullptr; }, 30000));
    }

    void wait_closed() {
        ASSERT_TRUE(QTest::qWaitFor([&] { return api->dialog() == nullptr; }, 30000));
    }

    QWidget window;
    QPushButton* light = nullptr;
    tav::app::Jobs* jobs = nullptr;
    ApiKey* api = nullptr;
};

TEST_F(ApiKeyTest, TheLightShowsEachStateWithItsGlyph) {
    EXPECT_EQ(light->text(), "● API");
    // A screen reader hears the state in words, never the glyph alone.
    const struct {
        const char* state;
        const char* text;
        const char* name;
    } cases[] = {{"ok", "● API ✓", "API key: working"},
                 {"error", "● API ✕", "API key: check failed"},
                 {"checking", "● API …", "API key: checking…"},
                 {"unknown", "● API", "API key: not checked yet"},
                 {"anything", "● API", "API key: not checked yet"}};
    for (const auto& c : cases) {
        api->set_status(c.state);
        EXPECT_EQ(light->text(), c.text) << c.state;
        EXPECT_EQ(light->accessibleName(), c.name) << c.state;
        EXPECT_TRUE(light->accessibleName().contains("API")); // the visible label's word
    }
}

TEST_F(ApiKeyTest, NoStoredKeyOpensTheDialogAndTheLightGoesRed) {
    open_dialog();
    EXPECT_EQ(light->text(), "● API ✕");
    EXPECT_EQ(light->accessibleName(), "API key: not set");
    auto* dialog = api->dialog();
    EXPECT_EQ(dialog->windowTitle(), "Gemini API Key");
    EXPECT_EQ(dialog->size(), QSize(500, 270));
    EXPECT_TRUE(dialog->isModal());
    EXPECT_EQ(api->dialog_entry()->echoMode(), QLineEdit::Password);
    EXPECT_EQ(api->dialog_entry()->placeholderText(), "Paste your Gemini API key here");
    bool keyring_sentence = false;
    for (auto* label : dialog->findChildren<QLabel*>()) {
        keyring_sentence |= label->text().contains("saved securely in your system keyring.");
    }
    EXPECT_TRUE(keyring_sentence);

    // Tab and Shift+Tab stay among the entry and the two buttons.
    api->dialog_entry()->setFocus();
    QTest::keyClick(api->dialog_entry(), Qt::Key_Tab);
    EXPECT_EQ(QApplication::focusWidget(), api->skip_button());
    QTest::keyClick(api->skip_button(), Qt::Key_Tab);
    EXPECT_EQ(QApplication::focusWidget(), api->save_button());
    QTest::keyClick(api->save_button(), Qt::Key_Tab);
    EXPECT_EQ(QApplication::focusWidget(), api->dialog_entry());
    QTest::keyClick(api->dialog_entry(), Qt::Key_Tab, Qt::ShiftModifier);
    EXPECT_EQ(QApplication::focusWidget(), api->save_button());

    // An empty (or blank) key is refused and the dialog stays.
    QTest::keyClicks(api->dialog_entry(), "   ");
    QTest::keyClick(api->dialog_entry(), Qt::Key_Return);
    EXPECT_EQ(api->dialog_message()->text(), "Please enter a key.");
    // A screen reader hears it at once, through the focused control's description, which then
    // goes back to what it was.
    QWidget* focused = QApplication::focusWidget();
    ASSERT_TRUE(dialog->isAncestorOf(focused));
    EXPECT_EQ(focused->accessibleDescription(), "Please enter a key.");
    EXPECT_TRUE(tav::test::wait_until(
        [&] { return focused->accessibleDescription() != "Please enter a key."; },
        tav::widgets::kAnnounceMs + 2000));
    EXPECT_FALSE(api->dialog()->closing());
}

TEST_F(ApiKeyTest, SkipClosesTheDialogAndLeavesTheLightRed) {
    open_dialog();
    QSignalSpy closed(api, &ApiKey::dialog_closed);
    QTest::mouseClick(api->skip_button(), Qt::LeftButton);
    EXPECT_FALSE(api->save_button()->isEnabled());
    wait_closed();
    EXPECT_EQ(closed.count(), 1);
    EXPECT_EQ(light->text(), "● API ✕");
    EXPECT_TRUE(QTest::qWaitFor([&] { return jobs->status_label()->text() == ApiKey::kSkipStatus; },
                                30000));

    // Escape skips too.
    open_dialog();
    QTest::keyClick(api->dialog_entry(), Qt::Key_Escape);
    wait_closed();
}

TEST_F(ApiKeyTest, AFailedSaveShowsTheStoresSentenceAndKeepsTheDialog) {
    open_dialog();
    const std::string sentence =
        "No system keyring is running: install and unlock GNOME Keyring or KeePassXC.";
    api->set_key_saver([sentence](const std::string&) { throw std::runtime_error(sentence); });
    QTest::keyClicks(api->dialog_entry(), "AIza-key");
    QTest::mouseClick(api->save_button(), Qt::LeftButton);
    ASSERT_TRUE(QTest::qWaitFor(
        [&] { return api->dialog_message()->text() == QString::fromStdString(sentence); }, 30000));
    EXPECT_FALSE(api->dialog()->closing());
    EXPECT_TRUE(api->save_button()->isEnabled());
    EXPECT_EQ(light->text(), "● API ✕");
}

TEST_F(ApiKeyTest, ASavedKeyIsTrimmedStoredAndProbed) {
    open_dialog();
    GeminiStub stub("AIza-good");
    tav::config::set("GEMINI_API_BASE", stub.base_url());
    std::string saved;
    api->set_key_saver([&saved](const std::string& key) {
        saved = key;
        tav::services::set_api_key_cache_for_tests(key);
    });
    QSignalSpy probed(api, &ApiKey::probe_finished);
    QTest::keyClicks(api->dialog_entry(), "  AIza-good \t");
    QTest::keyClick(api->dialog_entry(), Qt::Key_Return);
    wait_closed();
    ASSERT_TRUE(QTest::qWaitFor([&] { return probed.count() == 1; }, 10000));
    EXPECT_EQ(saved, "AIza-good");
    EXPECT_EQ(light->text(), "● API ✓");
    ASSERT_EQ(stub.count(GeminiStub::Kind::Text), 1);
    EXPECT_EQ(stub.requests().front().prompt, "Say OK");
    EXPECT_EQ(stub.requests().front().model, tav::config::get_string("GEMINI_MODEL"));
}

TEST_F(ApiKeyTest, AStoredKeyIsOnlyProbed) {
    GeminiSession session("AIza-stored");
    QSignalSpy probed(api, &ApiKey::probe_finished);
    api->check_on_startup();
    ASSERT_TRUE(QTest::qWaitFor([&] { return light->text() == "● API …"; }, 30000));
    ASSERT_TRUE(probed.wait(10000));
    EXPECT_EQ(light->text(), "● API ✓");
    EXPECT_EQ(api->dialog(), nullptr);
    EXPECT_TRUE(api->last_probe_failure().isEmpty());

    // A busy service says nothing about the key: the light stays grey and says why.
    session.fail_next(GeminiStub::Fault::Overloaded);
    api->refresh_status();
    ASSERT_TRUE(probed.wait(10000));
    EXPECT_EQ(light->text(), "● API");
    EXPECT_EQ(api->status(), "unavailable");
    EXPECT_EQ(light->accessibleName(),
              "API key: not checked, the service is unavailable right now");
    EXPECT_TRUE(api->last_probe_failure().contains("HTTP 503 UNAVAILABLE"));

    // A refused key only turns the light red and logs why; no dialog opens.
    session.fail_next(GeminiStub::Fault::WrongKey, 10);
    api->refresh_status();
    ASSERT_TRUE(probed.wait(10000));
    EXPECT_EQ(light->text(), "● API ✕");
    EXPECT_TRUE(api->last_probe_failure().startsWith("API check failed: "));
    EXPECT_EQ(api->dialog(), nullptr);
    EXPECT_TRUE(jobs->last_error().isEmpty());
}

// A probe waiting on a service that does not answer is the light's own thread: when the light
// goes, the request is aborted and the thread joined, so nothing of it outlives the window.
TEST_F(ApiKeyTest, APendingProbeIsStoppedAndJoinedWhenTheLightGoes) {
    GeminiSession session("AIza-slow");
    session.set_hang_seconds(30);
    session.fail_next(GeminiStub::Fault::Hang);
    const auto threads = [] {
        return std::distance(std::filesystem::directory_iterator("/proc/self/task"),
                             std::filesystem::directory_iterator());
    };
    const auto before = threads();
    api->refresh_status();
    ASSERT_TRUE(QTest::qWaitFor([&] { return session.count(GeminiStub::Kind::Text) == 1; }, 30000));
    EXPECT_GT(threads(), before);
    // Counted while the probe waits: the stand-in's own worker threads exist by now (its server
    // may start them after it first answers "ready"), so only the probe's end can lower this.
    const auto during = threads();
    const auto started = std::chrono::steady_clock::now();
    delete api;
    api = nullptr;
    // Far less than the 30 s the service would keep it waiting.
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(10));
    EXPECT_LT(threads(), during) << "the probe's thread was joined with the light";
}

} // namespace
