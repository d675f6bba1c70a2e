// The API status light on the top bar and the dialog that welcomes a user who has no Gemini key
// stored yet. The key store and the network are only ever reached from workers.
#pragma once

#include "app/owned_threads.h"
#include "app/ui_post.h"
#include "app/widgets/dialog.h"

#include <QObject>
#include <QPointer>
#include <QString>
#include <functional>
#include <string>

class QLabel;
class QLineEdit;
class QPushButton;
class QWidget;

namespace tav::app {

class Jobs;

class ApiKey : public QObject {
    Q_OBJECT
public:
    // `light` is the top bar's "● API" button; `jobs` gets the log lines and the skip status.
    ApiKey(QWidget* window, QPushButton* light, Jobs* jobs);

    // "ok", "error", "checking"; anything else shows the plain grey light ("unavailable": the
    // service was busy or out of reach, so the key could not be checked).
    void set_status(const std::string& state);
    const std::string& status() const { return state_; }
    // The last probe's failure as logged ("API check failed: …"), empty after a success.
    const QString& last_probe_failure() const { return probe_failure_; }

    // Probes the stored key in the background and sets the light: "ok", "error" for a key that
    // is missing or refused, "unavailable" when the service is busy, failing or out of reach.
    void refresh_status();

    // Reads the store on a worker; with a key only probes it, without one shows the key dialog.
    void check_on_startup();

    // The open key dialog, or null.
    widgets::Dialog* dialog() const { return dialog_; }
    QLineEdit* dialog_entry() const { return entry_; }
    QLabel* dialog_message() const { return message_; }
    QPushButton* skip_button() const { return skip_; }
    QPushButton* save_button() const { return save_; }

    // Tests: how a key is stored (the real store by default). It runs on a worker.
    void set_key_saver(std::function<void(const std::string&)> saver);

    static constexpr int kStartupDelayMs = 500;
    static inline const QString kSkipStatus =
        "No API key yet — you can import images; add a key in Settings to generate text/audio.";

Q_SIGNALS:
    // The probe ended (the light shows its answer).
    void probe_finished();
    // The key dialog closed, saved or skipped.
    void dialog_closed();

private:
    void show_dialog();
    void save_from_dialog();
    void skip_dialog();
    void restyle();

    QWidget* window_;
    QPointer<QPushButton> light_;
    QPointer<Jobs> jobs_;
    std::string state_ = "unknown";
    // The last check found no key at all (the light then says "not set").
    bool key_missing_ = false;
    QPointer<widgets::Dialog> dialog_;
    QLineEdit* entry_ = nullptr;
    QLabel* message_ = nullptr;
    QPushButton* skip_ = nullptr;
    QPushButton* save_ = nullptr;
    QString probe_failure_;
    bool saving_ = false;
    std::function<void(const std::string&)> saver_;
    // Last but one: the posts close first, then the threads are stopped and joined.
    OwnedThreads threads_;
    UiPostOwner post_{this};
};

} // namespace tav::app
