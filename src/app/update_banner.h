// The update banner across the main window, and the checks that fill it: a quiet check shortly
// after start-up, a check by hand (Help menu, settings sheet), and the verified download of the
// offered release. Network work runs on threads of its own; widgets change only on the interface
// thread.
#pragma once

#include "app/owned_threads.h"
#include "app/ui_post.h"
#include "core/update/updater.h"

#include <QFrame>
#include <QPointer>
#include <QString>
#include <filesystem>
#include <functional>
#include <optional>

class QLabel;
class QProgressBar;
class QPushButton;

namespace tav::app {

class UpdateBanner : public QFrame {
    Q_OBJECT
public:
    // What the banner asks of the window it sits in. Each is called on the interface thread.
    struct Hooks {
        std::function<void(const QString&)> log; // the window's log (default: standard output)
        std::function<void(const QString&)> set_status; // the status line
        std::function<void(const QString&)> show_error; // the error line, with its Details
        // Shows the downloaded file in the file manager (default: platform::reveal_path).
        std::function<void(const std::filesystem::path&)> reveal;
    };

    static constexpr int kBackgroundCheckDelayMs = 3000;
    static constexpr int kNotesShownChars = 110;
    static constexpr int kNotesCutChars = 107;

    UpdateBanner(QWidget* parent, Hooks hooks);

    // The quiet check: failures only reach the log. A build without an update host asks nothing.
    void check_in_background();
    // The check the user asked for. `settings_label` (the settings sheet's, when it is open) shows
    // the progress and the result; after a failure the banner and `settings_button` offer Retry.
    void check_manually(QLabel* settings_label = nullptr, QPushButton* settings_button = nullptr);
    // Shows the pending release, if any.
    void show_banner();
    // Hides the banner; the pending release stays for a later check to show again.
    void dismiss();
    // Downloads and verifies the pending release, then shows it in the file manager.
    void download();

    const std::optional<update::UpdateInfo>& pending() const { return pending_; }

    // The banner's line for a release: its notes on one line, cut to 107 characters plus "…".
    static QString offer_text(const update::UpdateInfo& info);

    QLabel* label() const { return label_; }
    QProgressBar* progress_bar() const { return progress_; }
    QPushButton* download_button() const { return download_; }
    QPushButton* dismiss_button() const { return dismiss_; }

    // A progress line of the download, as the banner shows it (interface thread).
    void apply_download_line(const QString& version, const QString& line);

private:
    void set_fraction(double fraction);
    void show_check_failed(QLabel* settings_label, QPushButton* settings_button);
    // Hands the core's log lines to the window's log on the interface thread.
    ProgressCallback log_poster(const UiPost& post);
    void offer(const update::UpdateInfo& info);

    Hooks hooks_;
    QLabel* label_;
    QProgressBar* progress_;
    QPushButton* download_;
    QPushButton* dismiss_;
    std::optional<update::UpdateInfo> pending_;
    // Set while the banner shows a failed check: its button then runs the check again.
    bool retry_check_ = false;
    QPointer<QLabel> retry_label_;
    QPointer<QPushButton> retry_button_;
    OwnedThreads threads_;
    UiPostOwner post_{this};
};

} // namespace tav::app
