/*
 * Runs the update banner against a real loopback host, from the signed manifest to the downloaded
 * archive, first alone and then inside the main window. The base fixture points the configuration
 * and the home directory at temporary data, and publish() puts a release on the host. Checks and
 * downloads finish later on the event loop, so tests start one, wait for a visible result and then
 * read labels, buttons and recorded hook calls. Configuration and environment are shared by the
 * whole process, so TearDown has to put both back.
 */
#include "app/jobs.h"
#include "app/main_window.h"
#include "app/settings_sheet.h"
#include "app/update_banner.h"
#include "core/config.h"
#include "core/update/release_key.h"
#include "support/temp_dir.h"
#include "support/update_host.h"
#include "wait_until.h"

#include <QAction>
#include <QLabel>
#include <QMenuBar>
#include <QProgressBar>
#include <QPushButton>
#include <QTest>
#include <cstdlib>
#include <fstream>
#include <gtest/gtest.h>

namespace tav::app {
namespace {

namespace fs = std::filesystem;

// Used both for serving the manifest and for UPDATE_CHECK_URL, so the two cannot drift apart.
constexpr const char* kManifestPath = "/tavelorin/updates/latest.json";

// A loopback update host trusted through UPDATE_CA_FILE, a release key, and a private home.
class UpdateHostTest : public ::testing::Test {
protected:
    // The directories must exist before HOME and TMPDIR point at them. With HOME moved, a finished
    // download lands in the temporary Downloads folder and not in that of whoever runs the tests.
    void SetUp() override {
        fs::create_directories(dir / "home" / "Downloads");
        fs::create_directories(dir / "tmp");
        remember("HOME", dir / "home");
        remember("XDG_CONFIG_HOME", dir / "home" / ".config");
        remember("TMPDIR", dir / "tmp");
        // Lower than the 0.2.0 that publish() offers, so a check finds an update unless a test
        // raises it.
        config::set("APP_VERSION", "0.1.6");
        config::set("UPDATE_CHECK_URL", host.url(kManifestPath));
        config::set("UPDATE_CA_FILE", host.ca_file().string());
        config::set("UPDATE_PUBLIC_KEY", key.public_key_b64());
        // Derived from the same public key as the line above; a test that swaps the key has to set
        // both.
        config::set("UPDATE_TEAM_ID", update::key_id(key.public_key_b64()));
        config::set("UPDATE_CHECK_ENABLED", true);
    }
    void TearDown() override {
        config::reset_to_defaults();
        // An empty optional means the variable did not exist before, so it is removed rather than
        // set to an empty string.
        for (const auto& [name, value] : saved) {
            value ? ::setenv(name, value->c_str(), 1) : ::unsetenv(name);
        }
    }
    // Saves the old value, then overwrites it. Use it once per name: the restore runs from first
    // to last, so a second entry would put the temporary value back. Only the name's pointer is
    // stored, so pass a string literal.
    void remember(const char* name, const fs::path& value) {
        const char* old = std::getenv(name);
        saved.emplace_back(name, old ? std::optional<std::string>(old) : std::nullopt);
        ::setenv(name, value.c_str(), 1);
    }

    // Offers 0.2.0 with `notes`; the archive's signature is genuine unless `good_signature` is
    // false.
    void publish(const std::string& notes, bool good_signature = true) {
        const fs::path archive = dir / "Tavelorin-0.2.0.tar.gz";
        test::write_release_archive(archive, "0.2.0");
        std::ifstream in(archive, std::ios::binary);
        host.serve("/releases/Tavelorin-0.2.0.tar.gz",
                   std::string((std::istreambuf_iterator<char>(in)), {}));
        // A bad signature is a genuine one by the same key over a different archive. The manifest
        // stays correctly signed and its hash still matches the served file, so the check succeeds
        // and the fault shows up only when the download's signature is verified.
        const fs::path other = dir / "other.tar.gz";
        test::write_release_archive(other, "0.3.0");
        host.serve("/releases/Tavelorin-0.2.0.tar.gz.sig",
                   key.sign_archive(good_signature ? archive : other));
        update::Json payload = {{"version", "0.2.0"},
                                {"url", host.url("/releases/Tavelorin-0.2.0.tar.gz")},
                                {"size_mb", 1},
                                {"sha256", update::to_hex(update::sha256_of_file(archive))},
                                {"release_notes", notes}};
        // The manifest is signed last because its payload carries the hash of the finished
        // archive.
        host.serve(kManifestPath, key.sign_manifest(payload));
    }

    // Shared limit for conditions that depend on the network and the event loop. The result has to
    // be asserted, or a test would carry on after a timeout.
    bool wait_for(const std::function<bool()>& condition) {
        return test::wait_until(condition, 20000);
    }

    // Declared first because the host and the key are built from this directory; members are
    // destroyed in reverse, so it also outlives them.
    test::TempDir dir;
    std::vector<std::pair<const char*, std::optional<std::string>>> saved;
    test::UpdateHost host{dir.path()};
    update::SigningKey key = update::SigningKey::generate(dir / "release.pem");
};

// The banner on its own, with the window's hooks recorded.
class UpdateBannerTest : public UpdateHostTest {
protected:
    void SetUp() override {
        // The base has to run first to set the configuration and the private home. The window is
        // then shown because a child widget's isVisible() stays false while its parent is hidden.
        UpdateHostTest::SetUp();
        window.resize(900, 200);
        window.show();
    }

    // Declared before the window so that they outlive it and the banner inside it, whose hooks
    // write to these lists.
    QStringList logs, statuses, errors;
    std::vector<fs::path> revealed;
    QWidget window;
    // Built with the fixture, before SetUp changes the configuration. The tests therefore count on
    // settings being read when a check starts and not when the banner is created.
    UpdateBanner* banner =
        new UpdateBanner(&window, {[this](const QString& s) { logs << s; },
                                   [this](const QString& s) { statuses << s; },
                                   [this](const QString& s) { errors << s; },
                                   [this](const fs::path& p) { revealed.push_back(p); }});
};

TEST_F(UpdateBannerTest, OfferedReleaseShowsNotesOnOneCutLine) {
    // Three lines, 200 characters, with markup that must stay text.
    const std::string notes = "<b>Faster</b> renders.\n" + std::string(120, 'x') + "\n\n  " +
                              std::string(200 - 23 - 120 - 4, 'y');
    publish(notes);
    QLabel sheet_label;
    banner->check_manually(&sheet_label);
    // Read with no wait: the label and the status line must change within the call, before the
    // host has answered.
    EXPECT_EQ(sheet_label.text(), QStringLiteral("Checking…"));
    EXPECT_EQ(statuses.value(0), QStringLiteral("Checking for updates…"));
    ASSERT_TRUE(wait_for([&] { return banner->isVisible(); }));
    // Joining the lines leaves 197 characters: 22 of the first line, a space, 120 x, a space and
    // 53 y. The cut at 107 keeps the first line, the space and 84 x, and the ellipsis comes on top
    // of that.
    const QString shown = QString::fromStdString(notes).simplified().left(107);
    EXPECT_EQ(banner->label()->text(),
              QStringLiteral("Tavelorin v0.2.0 is available — ") + shown + QStringLiteral("…"));
    EXPECT_EQ(banner->label()->textFormat(), Qt::PlainText);
    EXPECT_EQ(sheet_label.text(), QStringLiteral("Update available: v0.2.0"));
    EXPECT_TRUE(banner->download_button()->isEnabled());
    EXPECT_TRUE(errors.isEmpty());

    QTest::mouseClick(banner->dismiss_button(), Qt::LeftButton);
    EXPECT_FALSE(banner->isVisible());
    // Dismissing hides the banner but does not forget the release it offered.
    ASSERT_TRUE(banner->pending().has_value());
    // A later check shows it again.
    banner->check_manually();
    EXPECT_TRUE(wait_for([&] { return banner->isVisible(); }));
}

TEST_F(UpdateBannerTest, DownloadIsShownInTheFileManagerNotOpened) {
    publish("Short notes.");
    banner->check_in_background();
    ASSERT_TRUE(wait_for([&] { return banner->isVisible(); }));
    EXPECT_EQ(banner->label()->text(),
              QStringLiteral("Tavelorin v0.2.0 is available — Short notes."));
    QTest::mouseClick(banner->download_button(), Qt::LeftButton);
    // The button goes off within the click, so a second click cannot start another download while
    // one is running.
    EXPECT_FALSE(banner->download_button()->isEnabled());
    // The hook stands in for the file manager and records the path. The label, bar and log are
    // read right after it with no further wait, so they must be up to date by then.
    ASSERT_TRUE(wait_for([&] { return !revealed.empty(); }));
    EXPECT_EQ(revealed.front(), dir / "home" / "Downloads" / "Tavelorin-0.2.0.tar.gz");
    EXPECT_EQ(banner->label()->text(),
              QStringLiteral("Downloaded v0.2.0 — shown in your Downloads folder"));
    EXPECT_FALSE(banner->progress_bar()->isVisible());
    EXPECT_TRUE(logs.contains("Update downloaded and verified: " +
                              QString::fromStdString(revealed.front().string())));
}

TEST_F(UpdateBannerTest, FailedDownloadOffersRetry) {
    publish("Notes.", false);
    banner->check_manually();
    // The banner still appears, as the manifest itself is genuine; the rejection comes after the
    // click below.
    ASSERT_TRUE(wait_for([&] { return banner->isVisible(); }));
    QTest::mouseClick(banner->download_button(), Qt::LeftButton);
    ASSERT_TRUE(wait_for([&] { return !errors.isEmpty(); }));
    EXPECT_EQ(banner->label()->text(), QStringLiteral("Download failed — see ⓘ Details."));
    // Only the start is compared, because the reason in the parentheses comes from the verifier.
    EXPECT_TRUE(errors.front().startsWith(
        QStringLiteral("Download rejected — the update failed authenticity checks (")))
        << errors.front().toStdString();
    EXPECT_EQ(banner->download_button()->text(), "Retry");
    EXPECT_TRUE(banner->download_button()->isEnabled());
    EXPECT_FALSE(banner->progress_bar()->isVisible());
    EXPECT_TRUE(logs.contains("ERROR: " + errors.front()));
    EXPECT_TRUE(revealed.empty());
    // A rejected archive must leave nothing behind where the user might open it, not even a
    // partial file.
    EXPECT_TRUE(fs::is_empty(dir / "home" / "Downloads"));
}

TEST_F(UpdateBannerTest, ProgressLinesMapOntoTheBar) {
    struct Case {
        QString line;
        int bar; // in thousandths
        QString label;
    };
    // The bar counts thousandths, so 42% becomes 420 and 250% is held at 1000 while the label
    // keeps the text as sent. A percent sign without a number gives 0 and the bare line, with no
    // version in front. As the case before it leaves the bar at 1000, this also shows that the bar
    // is reset. Both checking steps fill the bar and share one label.
    const std::vector<Case> cases = {
        {"Downloading... 42% (4.2/10.0 MB)", 420, "v0.2.0: Downloading... 42% (4.2/10.0 MB)"},
        {"Downloading... 250% (x)", 1000, "v0.2.0: Downloading... 250% (x)"},
        {"odd%", 0, "odd%"},
        {"Verifying download integrity...", 1000, QStringLiteral("v0.2.0: verifying integrity…")},
        {"Confirming the update is newer than this version...", 1000,
         QStringLiteral("v0.2.0: verifying integrity…")},
    };
    for (const auto& c : cases) {
        banner->apply_download_line("0.2.0", c.line);
        EXPECT_EQ(banner->progress_bar()->value(), c.bar) << c.line.toStdString();
        EXPECT_EQ(banner->label()->text(), c.label) << c.line.toStdString();
    }
}

TEST_F(UpdateBannerTest, QuietCheckWithoutNetworkOnlyLogs) {
    config::set("UPDATE_CHECK_URL", "https://localhost:1/tavelorin/updates/latest.json");
    banner->check_in_background();
    ASSERT_TRUE(wait_for([&] { return !logs.isEmpty(); }));
    // Gives a second log line or a late error time to arrive before the counts are checked.
    QTest::qWait(50);
    ASSERT_EQ(logs.size(), 1);
    EXPECT_TRUE(logs.front().startsWith("Update check failed: Could not reach update server: "));
    EXPECT_FALSE(banner->isVisible());
    EXPECT_TRUE(errors.isEmpty());
    EXPECT_TRUE(statuses.isEmpty());

    // Asked for by hand, the same failure is shown beside the button, in the error line and on the
    // banner, and both the banner and the settings button offer Retry.
    QLabel failed_label;
    QPushButton settings_button("Check for Updates");
    banner->check_manually(&failed_label, &settings_button);
    ASSERT_TRUE(wait_for([&] { return !errors.isEmpty(); }));
    EXPECT_TRUE(errors.front().startsWith("Update check failed: Could not reach update server: "));
    // The prefix "Update check failed: " is 21 characters long, so the label shows its own shorter
    // prefix followed by the same reason.
    EXPECT_EQ(failed_label.text(), "Check failed: " + errors.front().mid(21));
    EXPECT_TRUE(banner->isVisible());
    EXPECT_EQ(banner->label()->text(), QStringLiteral("Update check failed — see ⓘ Details."));
    EXPECT_EQ(banner->download_button()->text(), "Retry");
    EXPECT_EQ(settings_button.text(), "Retry");
    // Retry on the banner runs the check again; this time the host answers with a release.
    publish("");
    // Changed between the failure and the click, so Retry has to read the address again and not
    // repeat the old request.
    config::set("UPDATE_CHECK_URL", host.url(kManifestPath));
    QTest::mouseClick(banner->download_button(), Qt::LeftButton);
    // Waits on the text, since the banner is already visible from the failure and isVisible()
    // would be true at once.
    ASSERT_TRUE(wait_for([&] { return banner->label()->text().startsWith("Tavelorin v0.2.0"); }));
    EXPECT_EQ(banner->download_button()->text(), "Download Update");
    // The settings button was not passed in again, yet a check that succeeds through the banner's
    // Retry also gives it back its own text.
    EXPECT_EQ(settings_button.text(), "Check for Updates");
    // Hides the banner and empties the records, so that what follows can be compared with whole
    // lists.
    banner->dismiss();
    logs.clear();
    statuses.clear();

    // Checks built off: no request at all, and no claim to be up to date.
    config::set("UPDATE_CHECK_URL", host.url(kManifestPath));
    config::set("UPDATE_CHECK_ENABLED", false);
    banner->check_in_background();
    QLabel sheet_label;
    banner->check_manually(&sheet_label);
    // Comparing the whole list also shows that the quiet check said nothing and that "Checking for
    // updates…" was not shown first.
    EXPECT_EQ(statuses, QStringList{"This build does not check for updates."});
    EXPECT_EQ(sheet_label.text(), "This build does not check for updates");
    const int requests = host.request_count();
    // Lets the event loop run, so that a request still on its way would reach the host and raise
    // the count.
    QTest::qWait(200);
    EXPECT_EQ(host.request_count(), requests);
    EXPECT_TRUE(logs.isEmpty());
    EXPECT_FALSE(banner->isVisible());
}

TEST_F(UpdateBannerTest, UpToDateSaysSo) {
    publish("");
    // Equal to the offered version, which is then not newer and must not be offered.
    config::set("APP_VERSION", "0.2.0");
    banner->check_manually();
    // Two lines are expected: the "Checking for updates…" notice and then the answer.
    ASSERT_TRUE(wait_for([&] { return statuses.size() == 2; }));
    EXPECT_EQ(statuses.back(), QStringLiteral("You're up to date (v0.2.0)."));
    EXPECT_FALSE(banner->isVisible());
    EXPECT_TRUE(errors.isEmpty());
}

// The banner inside the main window: the quiet check after start-up and the Help menu's check.
class UpdateWindowTest : public UpdateHostTest {
protected:
    void TearDown() override {
        // The window goes first, while the configuration and environment it was running with are
        // still in place.
        window.reset();
        UpdateHostTest::TearDown();
    }
    // Sets the configuration's effect in motion, so publish or change settings before calling it.
    // A failed assertion here leaves this helper but not the test that called it.
    void open_window() {
        window = std::make_unique<MainWindow>();
        window->show();
        ASSERT_TRUE(QTest::qWaitForWindowExposed(window.get()));
    }
    // Searches all actions below the menu bar, submenus included, for the exact text with its
    // ellipsis. Returns null when none matches, so callers assert on the result before using it.
    QAction* menu_action(const QString& text) const {
        for (QAction* action : window->menuBar()->findChildren<QAction*>()) {
            if (action->text() == text) {
                return action;
            }
        }
        return nullptr;
    }

    std::unique_ptr<MainWindow> window;
};

TEST_F(UpdateWindowTest, StartUpCheckShowsTheBannerAfterAWhile) {
    publish("Notes.");
    // Nothing is asked before the event loop runs the start-up timer.
    window = std::make_unique<MainWindow>();
    EXPECT_EQ(host.request_count(), 0);
    // isHidden() looks at the banner's own state; isVisible() would be false here anyway, as the
    // window has not been shown.
    EXPECT_TRUE(window->update_banner()->isHidden());
    window->show();
    ASSERT_TRUE(wait_for([&] { return window->update_banner()->isVisible(); }));
    EXPECT_EQ(window->update_banner()->label()->text(),
              QStringLiteral("Tavelorin v0.2.0 is available — Notes."));
    EXPECT_TRUE(window->jobs()->last_error().isEmpty());
}

TEST_F(UpdateWindowTest, HelpMenuCheckReportsThroughTheStatusLine) {
    config::set("UPDATE_CHECK_URL", "https://localhost:1/tavelorin/updates/latest.json");
    open_window();
    QAction* check = menu_action(QStringLiteral("Check for Updates…"));
    ASSERT_NE(check, nullptr);
    // "Checking for updates…" is replaced at once here, as nothing listens on that port.
    check->trigger();
    ASSERT_TRUE(wait_for([&] { return !window->jobs()->last_error().isEmpty(); }));
    EXPECT_TRUE(window->jobs()->last_error().startsWith(
        "Update check failed: Could not reach update server: "));
    EXPECT_EQ(window->update_banner()->download_button()->text(), "Retry");

    publish("");
    config::set("UPDATE_CHECK_URL", host.url(kManifestPath));
    // The same menu action works again after a failure and replaces the Retry message with the
    // offer.
    check->trigger();
    EXPECT_TRUE(wait_for(
        [&] { return window->update_banner()->label()->text().startsWith("Tavelorin v0.2.0"); }));

    // A build without its own update host and key says so, and asks nothing.
    config::set("UPDATE_CHECK_ENABLED", false);
    // Counted before the trigger, so a request sent by it would show as a difference once the
    // status text has appeared.
    const int requests = host.request_count();
    check->trigger();
    EXPECT_TRUE(wait_for([&] {
        return window->jobs()->status_label()->text() ==
               QStringLiteral("This build does not check for updates.");
    }));
    EXPECT_EQ(host.request_count(), requests);
}

TEST_F(UpdateWindowTest, SettingsSheetButtonChecksAndAnswersBesideIt) {
    publish("Notes.");
    open_window();
    window->open_settings();
    SettingsSheet* sheet = window->settings_sheet();
    ASSERT_NE(sheet, nullptr);
    QTest::mouseClick(sheet->updates_button(), Qt::LeftButton);
    ASSERT_TRUE(wait_for([&] { return window->update_banner()->isVisible(); }));
    // The answer appears in two places: the banner in the main window and the version label next
    // to the button that was pressed.
    EXPECT_EQ(sheet->version_label()->text(), QStringLiteral("Update available: v0.2.0"));
    sheet->close();
}

} // namespace
} // namespace tav::app
