/*
 * Keeps the API light and the key dialog in step with the key store and the service. Startup reads
 * the store on a worker and leads either to a probe or to the dialog, and a successful save leads
 * to a probe as well. Workers hand plain values back through a post handle, and the posted lambdas
 * change the members and widgets. The light's look comes from state_ and key_missing_ together, so
 * key_missing_ has to be right before set_status draws it. The dialog's widget pointers are usable
 * just while the dialog exists.
 */
#include "app/api_key.h"

#include "app/jobs.h"
#include "app/widgets/colours.h"
#include "app/widgets/dialog.h"
#include "app/widgets/focus_trap.h"
#include "core/config.h"
#include "core/services/failure.h"
#include "core/services/gemini.h"
#include "core/services/keystore.h"
#include "core/services/openai.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QVBoxLayout>
#include <thread>

namespace tav::app {

namespace {

using widgets::colour;
using widgets::css;
using widgets::Role;

const widgets::ColourPair kGreen = colour(Role::Primary);
const widgets::ColourPair kRed = colour(Role::Danger);
const widgets::ColourPair kGrey = colour(Role::Unknown);
const widgets::ColourPair kErrorText = colour(Role::Error);
const widgets::ColourPair kSkip = colour(Role::Secondary);
const widgets::ColourPair kSkipHover = colour(Role::SecondaryHover);

// Doubles as a marker: refresh_status compares the failure text with this constant to tell a
// missing key from a failed check, so a changed wording must stay shared by both places.
constexpr const char* kNoKey = "No Gemini API key is stored.";

// What a screen reader says for the light: its state in words, not in glyphs.
QString light_name(const std::string& state, bool key_missing) {
    if (state == "ok") {
        return "API key: working";
    }
    // The flag matters in this state alone; the other states ignore it.
    if (state == "error") {
        return key_missing ? "API key: not set" : "API key: check failed";
    }
    if (state == "checking") {
        return "API key: checking…";
    }
    if (state == "unavailable") {
        return "API key: not checked, the service is unavailable right now";
    }
    return "API key: not checked yet";
}

// A state without a branch here, such as "unavailable" or the initial "unknown", gets the bare
// label, and light_colour gives it grey in the same way.
QString light_text(const std::string& state) {
    if (state == "ok") {
        return "● API ✓";
    }
    if (state == "error") {
        return "● API ✕";
    }
    if (state == "checking") {
        return "● API …";
    }
    return "● API";
}

// The returned reference outlives the call because it points at one of the constants above.
const widgets::ColourPair& light_colour(const std::string& state) {
    if (state == "ok") {
        return kGreen;
    }
    if (state == "error") {
        return kRed;
    }
    return kGrey;
}

// A key of whitespace alone counts as missing: for " \n" the search finds no other character and
// yields npos. An empty optional stops at the first test and is not dereferenced.
bool has_key(const std::optional<std::string>& key) {
    return key && key->find_first_not_of(" \t\r\n") != std::string::npos;
}

} // namespace

ApiKey::ApiKey(QWidget* window, QPushButton* light, Jobs* jobs)
    : QObject(window), window_(window), light_(light), jobs_(jobs),
      saver_([](const std::string& key) { services::save_api_key(key); }) {
    // The style sheets are built from colours as text, so a theme change has to build them again.
    widgets::Theme::instance().follow(this, [this] { restyle(); });
}

// Affects saves started later; one already running works with the copy it took.
void ApiKey::set_key_saver(std::function<void(const std::string&)> saver) {
    saver_ = std::move(saver);
}

// Success proves there is a key and clears key_missing_. For "error" the flag is left as it is, so
// a caller must set it first or the light's spoken name tells the wrong reason.
void ApiKey::set_status(const std::string& state) {
    state_ = state;
    if (state == "ok") {
        key_missing_ = false;
    }
    restyle();
}

// Redraws everything from the current members, so it can be called at any moment: after a state
// change, a theme change or the building of the dialog. message_ and skip_ are null while no
// dialog exists. Once the light's button is gone there is nothing left to style and the call ends
// early.
void ApiKey::restyle() {
    if (!light_) {
        return;
    }
    light_->setText(light_text(state_));
    light_->setAccessibleName(light_name(state_, key_missing_));
    light_->setAccessibleDescription("Opens the key settings");
    light_->setStyleSheet(
        QString("QPushButton { background: %1; color: white; border: none; border-radius: 6px;"
                " padding: 0 8px; } QPushButton:focus { border: 2px solid %2; }")
            .arg(css(light_colour(state_)), css(colour(Role::FocusRing))));
    if (message_ != nullptr) {
        message_->setStyleSheet(QString("color: %1;").arg(css(kErrorText)));
    }
    if (skip_ != nullptr) {
        skip_->setStyleSheet(
            QString("QPushButton { background: %1; color: white; border: none; border-radius: 6px;"
                    " padding: 4px 8px; } QPushButton:hover { background: %2; }"
                    " QPushButton:focus { border: 2px solid %3; }")
                .arg(css(kSkip), css(kSkipHover), css(colour(Role::FocusRing))));
    }
}

// Shows "checking" at once, then probes on a worker. The worker boils the outcome down to two
// values, a failure text that is empty on success and an outage flag, and the posted lambda turns
// them into the light's state.
void ApiKey::refresh_status() {
    set_status("checking");
    const UiPost post = post_.handle();
    threads_.start([this, post](std::stop_token stop) {
        std::string failure;
        bool outage = false;
        try {
            const auto key = services::get_api_key();
            if (services::description_uses_server()) {
                // The light speaks for the description service in use.
                failure = services::test_description_server(
                    config::get_string("DESCRIPTION_SERVER_URL"),
                    config::get_string("DESCRIPTION_SERVER_MODEL"));
            } else if (!has_key(key)) {
                failure = kNoKey;
            } else {
                // The key just read is handed to the service layer before a client is asked for,
                // so the probe tests what the store holds now.
                services::configure_api(key);
                // Closing the window aborts the probe instead of waiting for the service.
                std::atomic<bool> abort = false;
                // Declared after abort, so it is destroyed first and cannot write to a flag that
                // no longer exists.
                const std::stop_callback on_stop(stop, [&abort] { abort = true; });
                services::get_client()->generate_text(config::get_string("GEMINI_MODEL"), "Say OK",
                                                      &abort);
            }
        } catch (const std::exception& e) {
            failure = e.what();
            // An empty text means success further down, so an exception without a message needs
            // words of its own.
            if (failure.empty()) {
                failure = "The service did not answer.";
            }
            // A busy or unreachable service says nothing about the key.
            outage = services::failure_scope(e) == services::FailureScope::Outage;
        }
        // Runs only while this object lives: the handle closes with it.
        post([this, failure, outage] {
            probe_failure_.clear();
            // Set before set_status, which reads it when it names the light.
            key_missing_ = failure == kNoKey;
            if (failure.empty()) {
                set_status("ok");
            } else {
                // The outage flag is raised for exceptions alone: a failure text returned by the
                // description server's test shows as "error".
                set_status(outage ? "unavailable" : "error");
                probe_failure_ = QString::fromStdString("API check failed: " + failure);
                if (jobs_ != nullptr) {
                    jobs_->log(probe_failure_.toStdString());
                }
            }
            // Comes last, so a slot can already read the new status and last_probe_failure.
            Q_EMIT probe_finished();
        });
    });
}

// The worker only answers whether a key is needed and present. The choice between probe and dialog
// is made in the posted lambda, because widgets may be touched on the UI thread alone.
void ApiKey::check_on_startup() {
    const UiPost post = post_.handle();
    threads_.start([this, post](std::stop_token) {
        // With a model server describing, no Gemini key is asked for.
        const bool stored = services::description_uses_server() || has_key(services::get_api_key());
        post([this, stored] {
            if (stored) {
                refresh_status();
                return;
            }
            // No probe runs on this path, so the flag that makes the light say "not set" is raised
            // by hand.
            key_missing_ = true;
            set_status("error");
            show_dialog();
        });
    });
}

// Builds the dialog afresh for each showing; while one is open, a further call just brings it to
// the front. The dialog deletes itself on closing.
void ApiKey::show_dialog() {
    if (dialog_) {
        dialog_->raise();
        dialog_->activateWindow();
        return;
    }
    auto* dialog = new widgets::Dialog(window_, "Gemini API Key");
    dialog->setAttribute(Qt::WA_DeleteOnClose);
    dialog->setFixedSize(500, 270);
    dialog_ = dialog;
    // A new dialog starts with an enabled Save button, and a flag left over from an earlier one
    // would make it ignore presses.
    saving_ = false;

    auto* layout = new QVBoxLayout(dialog);
    layout->setContentsMargins(20, 16, 20, 16);
    layout->setSpacing(8);

    auto* heading = new QLabel("Welcome to Tavelorin", dialog);
    QFont heading_font = heading->font();
    heading_font.setPointSize(16);
    heading_font.setBold(true);
    heading->setFont(heading_font);
    heading->setAlignment(Qt::AlignCenter);
    layout->addWidget(heading);

    auto* text = new QLabel("Enter your Gemini API key to get started.\n"
                            "It will be saved securely in your system keyring.\n"
                            "You can skip this and still import images (a key is only needed to "
                            "generate text or audio).",
                            dialog);
    text->setTextFormat(Qt::PlainText);
    text->setAlignment(Qt::AlignCenter);
    text->setWordWrap(true);
    layout->addWidget(text);

    entry_ = new QLineEdit(dialog);
    entry_->setEchoMode(QLineEdit::Password);
    // The mask character is "*" on every style.
    entry_->setStyleSheet("lineedit-password-character: 42;");
    entry_->setPlaceholderText("Paste your Gemini API key here");
    entry_->setAccessibleName("Gemini API key");
    entry_->setFixedWidth(400);
    layout->addWidget(entry_, 0, Qt::AlignHCenter);

    message_ = new QLabel(dialog);
    message_->setTextFormat(Qt::PlainText);
    message_->setAlignment(Qt::AlignCenter);
    message_->setWordWrap(true);
    // No fixed accessible name: a screen reader reads a label by its name, which is then its text.
    layout->addWidget(message_);

    auto* buttons = new QHBoxLayout();
    buttons->addStretch(1);
    skip_ = new QPushButton("Skip for now", dialog);
    skip_->setFixedWidth(120);
    // With auto-default on, Qt would let Enter click the focused button. Enter belongs to
    // set_on_enter below, which saves.
    skip_->setAutoDefault(false);
    // "&&" shows one ampersand; a single one would make the next letter a mnemonic.
    save_ = new QPushButton("Save && Continue", dialog);
    save_->setFixedWidth(150);
    save_->setAutoDefault(false);
    buttons->addWidget(skip_);
    buttons->addSpacing(10);
    buttons->addWidget(save_);
    buttons->addStretch(1);
    layout->addLayout(buttons);

    connect(save_, &QPushButton::clicked, this, [this] { save_from_dialog(); });
    connect(skip_, &QPushButton::clicked, this, [this] { skip_dialog(); });
    dialog->set_on_enter([this] { save_from_dialog(); });
    dialog->set_on_escape([this] { skip_dialog(); });
    widgets::trap_focus(dialog, {entry_, skip_, save_});
    // dialog_ is a QPointer and clears itself, but these are plain pointers to the dialog's
    // children and would dangle.
    connect(dialog, &QObject::destroyed, this, [this] {
        entry_ = nullptr;
        message_ = nullptr;
        skip_ = nullptr;
        save_ = nullptr;
    });
    connect(dialog, &QDialog::finished, this, [this] { Q_EMIT dialog_closed(); });
    // The message label and the Skip button get their colours there, so this has to follow their
    // creation.
    restyle();
    dialog->open();
    entry_->setFocus();
}

// Reached from the button and from Enter, which a disabled button does not stop; saving_ is what
// holds back a second save.
void ApiKey::save_from_dialog() {
    if (!dialog_ || dialog_->closing() || saving_) {
        return;
    }
    // Pasted text often brings a line break along. Trimming removes it, and input of blanks alone
    // ends up empty and is refused without starting a worker.
    const std::string key = entry_->text().trimmed().toStdString();
    if (key.empty()) {
        message_->setText("Please enter a key.");
        widgets::announce(dialog_, message_->text());
        return;
    }
    // The store may wait for an unlock prompt: it is written on a worker, and the dialog stays
    // open (and deaf to a second press) until it answers.
    saving_ = true;
    message_->clear();
    save_->setEnabled(false);
    const UiPost post = post_.handle();
    // The key and the saver are copied into the worker, which therefore reads neither the entry
    // field nor saver_ while the UI may change them.
    threads_.start([this, post, key, saver = saver_](std::stop_token) {
        std::string failure;
        try {
            saver(key);
        } catch (const std::exception& e) {
            failure = e.what();
            if (failure.empty()) {
                failure = "The key could not be saved.";
            }
        }
        post([this, failure] {
            saving_ = false;
            if (!failure.empty()) {
                // Skip stays enabled during a save, so the dialog may be closing or gone when the
                // answer arrives, and its widgets with it.
                if (dialog_ && !dialog_->closing()) {
                    save_->setEnabled(true);
                    message_->setText(QString::fromStdString(failure));
                    widgets::announce(dialog_, message_->text());
                }
                return;
            }
            if (dialog_) {
                dialog_->soft_close(QDialog::Accepted);
            }
            // Runs even if the dialog was closed meanwhile: the store has a new key and the light
            // should speak for it.
            refresh_status();
        });
    });
}

// Does not look at saving_: a save under way carries on after the dialog closes.
void ApiKey::skip_dialog() {
    if (!dialog_ || dialog_->closing()) {
        return;
    }
    dialog_->soft_close(QDialog::Rejected);
    if (jobs_ != nullptr) {
        jobs_->set_status(kSkipStatus);
    }
}

} // namespace tav::app

// Compiled here rather than in the shared moc unit, so this file links on its own.
#include "moc_api_key.cpp"
