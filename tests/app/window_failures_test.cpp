// The real window against a Gemini stand-in that fails: what the status line, the rows (as a
// screen reader reads them) and the API light say when the service is overloaded or the project
// names a model the service does not have.
#include "support/gemini_stub.h"
#include "workflow_support.h"

#include "app/api_key.h"
#include "app/jobs.h"
#include "app/main_window.h"
#include "app/project_model.h"
#include "app/review/image_row.h"
#include "app/review/panel.h"
#include "app/widgets/message_box.h"
#include "core/services/gemini.h"

#include <QAccessible>
#include <QPushButton>
#include <QSignalSpy>
#include <gtest/gtest.h>

namespace fs = std::filesystem;

namespace {

using tav::app::MainWindow;
using tav::test::GeminiSession;
using tav::test::GeminiStub;

QString accessible(QWidget* widget, QAccessible::Text kind) {
    return QAccessible::queryAccessibleInterface(widget)->text(kind);
}

class WindowFailuresTest : public ::testing::Test {
protected:
    tav::test::PrivateDocuments documents;
    tav::test::TempDir dir;
    std::unique_ptr<GeminiSession> gemini;
    std::unique_ptr<MainWindow> window;

    void SetUp() override {
        tav::config::reset_to_defaults();
        fs::remove(tav::config::prefs_path());
        tav::widgets::MessageBox::clear_answers();
        tav::services::set_pause_function([](double) {});
        gemini = std::make_unique<GeminiSession>("AIza-window-failures");
    }
    void TearDown() override {
        window.reset();
        gemini.reset();
        tav::services::set_pause_function({});
        tav::config::reset_to_defaults();
    }
    // The window as the program starts it: shown, then the key check.
    void start_window() {
        window = std::make_unique<MainWindow>();
        window->show();
        ASSERT_TRUE(QTest::qWaitForWindowExposed(window.get()));
        QSignalSpy probed(window->api_key(), &tav::app::ApiKey::probe_finished);
        window->api_key()->check_on_startup();
        ASSERT_TRUE(probed.wait(10000));
    }
    void import_pictures(int count) {
        tav::test::make_pictures(dir.path() / "Walk", count);
        window->open_paths({QString::fromStdString((dir.path() / "Walk").string())});
        ASSERT_TRUE(QTest::qWaitFor([&] { return window->panel()->has_project(); }, 60000));
        wait_idle();
        ASSERT_TRUE(QTest::qWaitFor(
            [&] { return static_cast<int>(window->panel()->rows().size()) == count; }, 20000));
    }
    void wait_idle() {
        ASSERT_TRUE(QTest::qWaitFor([&] { return !window->jobs()->running(); }, 60000));
        QApplication::processEvents();
    }
    QString status() const { return window->jobs()->status_label()->text(); }
};

// Every request is answered "503 The model is overloaded": nothing is reported as done, each row
// keeps its reason where a screen reader finds it, and the light does not blame the key.
TEST_F(WindowFailuresTest, AnOverloadedServiceIsSaidAsSuchEverywhere) {
    const int pictures = 3;
    const int attempts = static_cast<int>(tav::config::get_int("GEMINI_MAX_RETRIES"));
    gemini->fail_next(GeminiStub::Fault::Overloaded, 1 + pictures * attempts);
    start_window();
    QPushButton* light = window->api_button();
    EXPECT_EQ(light->text(), "● API");
    EXPECT_EQ(light->accessibleName(),
              "API key: not checked, the service is unavailable right now");

    import_pictures(pictures);
    QTest::mouseClick(window->panel()->generate_all_button(), Qt::LeftButton);
    ASSERT_TRUE(window->jobs()->running());
    wait_idle();
    const QString said =
        "Generated text for 3 images; 0 described, 3 failed: The model is overloaded (503)";
    EXPECT_EQ(status(), said);
    EXPECT_EQ(accessible(window->jobs()->status_label(), QAccessible::Name), said);
    EXPECT_TRUE(window->jobs()->details_button()->isVisible());
    EXPECT_TRUE(window->jobs()->last_error().contains(
        "p00.jpg: Gemini API call failed after 3 retries: Gemini API error: HTTP 503 UNAVAILABLE: "
        "The model is overloaded. Please try again later."))
        << window->jobs()->last_error().toStdString();

    // Longer than a row used to show its failure: every row still says why.
    QTest::qWait(5500);
    const QString row_said = "Text failed: The model is overloaded (503)";
    for (tav::review::ImageRow* row : window->panel()->rows()) {
        EXPECT_EQ(accessible(row->status_label(), QAccessible::Name), row_said);
        EXPECT_TRUE(accessible(row->status_label(), QAccessible::Description).contains("HTTP 503"));
        EXPECT_EQ(accessible(row->description(), QAccessible::Description), row_said);
        EXPECT_EQ(row->text_failure(), row_said);
        EXPECT_TRUE(row->description()->toPlainText().isEmpty());
    }
    EXPECT_EQ(status(), said) << "the failure gave way to another message";
    EXPECT_EQ(light->text(), "● API");
    EXPECT_NE(light->accessibleName(), "API key: check failed");

    // The service is back: the next attempt clears the reasons and says what it did.
    QTest::mouseClick(window->panel()->generate_all_button(), Qt::LeftButton);
    wait_idle();
    EXPECT_EQ(status(), "Generated text for 3 images");
    EXPECT_FALSE(window->jobs()->details_button()->isVisible());
    for (tav::review::ImageRow* row : window->panel()->rows()) {
        EXPECT_TRUE(row->text_failure().isEmpty());
        EXPECT_TRUE(accessible(row->description(), QAccessible::Description).isEmpty());
        EXPECT_FALSE(row->description()->toPlainText().isEmpty());
    }
}

// A model the service does not have would refuse every picture: one request, one error for the
// run, and only the picture that met it shows it.
TEST_F(WindowFailuresTest, AnUnknownModelStopsTheRunWithOneMessage) {
    gemini->refuse_model("no-such-model");
    start_window();
    EXPECT_EQ(window->api_button()->text(), "● API ✓");
    import_pictures(3);
    window->model()->set_member("gemini_model", "no-such-model");
    QTest::mouseClick(window->panel()->generate_all_button(), Qt::LeftButton);
    wait_idle();
    EXPECT_EQ(gemini->count(GeminiStub::Kind::Describe), 1);
    EXPECT_TRUE(window->jobs()->last_error().startsWith(
        "ERROR: Gemini API error: HTTP 404 NOT_FOUND: models/no-such-model is not found"))
        << window->jobs()->last_error().toStdString();
    EXPECT_TRUE(window->jobs()->details_button()->isVisible());
    const auto rows = window->panel()->rows();
    EXPECT_TRUE(
        rows[0]->text_failure().startsWith("Text failed: models/no-such-model is not found"))
        << rows[0]->text_failure().toStdString();
    for (std::size_t i = 1; i < rows.size(); ++i) {
        EXPECT_TRUE(rows[i]->text_failure().isEmpty()) << i;
        EXPECT_TRUE(rows[i]->status_label()->text().isEmpty()) << i;
        EXPECT_EQ(rows[i]->text_state(), "none") << i;
    }
    EXPECT_EQ(window->api_button()->text(), "● API ✓") << "the key is fine";
}

} // namespace
