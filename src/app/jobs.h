// One background job at a time on a worker thread, and the status line that shows its status
// text, progress, errors and the two-stage Cancel.
#pragma once

#include "app/ui_post.h"
#include "core/callbacks.h"

#include <QString>
#include <QWidget>
#include <atomic>
#include <functional>
#include <mutex>
#include <thread>

class QLabel;
class QProgressBar;
class QPushButton;
class QTimer;

namespace tav::app {

class Jobs : public QWidget {
    Q_OBJECT
public:
    explicit Jobs(QWidget* parent);
    // A worker still running is cancelled, its children killed, and the thread joined: no thread
    // outlives the window.
    ~Jobs() override;

    // Starts `body` on a new worker. While a job runs: "Already processing. Please wait." and
    // false. The body may throw; its error is then shown as "ERROR: {message}".
    bool run(std::function<void()> body);
    bool running() const { return running_; }

    // First press asks the job to stop after the item in progress; later presses also kill every
    // tracked child program.
    void cancel();
    // Thread-safe.
    bool cancel_requested() const { return cancel_.load(); }

    // The callbacks a driver gets: each only posts to the interface thread, so any thread may call
    // them.
    Callbacks callbacks(ImageProgressCallback image_progress = {});

    // Any thread: always posted, so they run in call order.
    void set_status(const QString& text);
    void set_progress(double fraction);
    void log(const std::string& line);
    // The message the running job leaves for its end (any thread). With `details` (what failed,
    // one line each) the job did not do everything: its message then stays, in the error colour
    // with Details showing them, instead of giving way to "Ready".
    void set_completion_message(const QString& text, const QString& details = {});

    // Interface thread only. `details` follow the text in the Details dialog.
    void set_error(const QString& text, const QString& details = {});
    void clear_error();
    // A failure that lasts until it is mended (a project that could not be saved): shown now,
    // and again at the end of every job, until clear_lasting_error().
    void set_lasting_error(const QString& text);
    void clear_lasting_error();
    QString lasting_error() const { return lasting_error_; }
    // A save that failed: shown unless the lasting error already says so.
    void show_save_error(const std::string& what);
    void show_error_details();
    QString last_error() const { return last_error_; }

    // Rings the status bell when status sounds are on.
    void ring();
    int rings() const { return rings_; }

    UiPost poster() const { return post_.handle(); }

    QLabel* status_label() const { return status_; }
    QPushButton* details_button() const { return details_; }
    QPushButton* cancel_button() const { return cancel_button_; }
    QProgressBar* progress_bar() const { return progress_; }

    static constexpr int kReadyAfterMs = 3000;
    static constexpr int kShownErrorChars = 90;

Q_SIGNALS:
    // A job started (true) or ended (false): the window applies its enabling rules.
    void running_changed(bool running);
    // After a job's end has been handled.
    void finished();

private:
    void on_complete(bool threw);
    void apply_status(const QString& text);
    void apply_progress(double fraction);
    // The status text, with the job's progress in tens of percent after it while it is known.
    void show_status();
    void restyle();

    QLabel* status_;
    QPushButton* details_;
    QPushButton* cancel_button_;
    QProgressBar* progress_;
    bool running_ = false;
    bool error_shown_ = false;
    int rings_ = 0;
    QString last_error_;
    QString lasting_error_;
    QString status_text_;
    int percent_ = -1; // the last tenth of the job's progress shown, or -1 when none is
    QTimer* ready_timer_ = nullptr;
    std::atomic<bool> cancel_ = false;
    std::mutex completion_mutex_;
    QString completion_;
    QString completion_details_;
    std::thread worker_;
    UiPostOwner post_{this};
};

} // namespace tav::app
