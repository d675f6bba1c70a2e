#include "app/jobs.h"

#include "app/widgets/colours.h"
#include "app/widgets/dialog.h"
#include "app/widgets/motion.h"
#include "core/config.h"
#include "core/heap.h"
#include "core/media/process.h"
#include "core/media/tools.h"
#include "core/platform/platform.h"

#include <QAccessible>
#include <QAccessibleWidget>
#include <QApplication>
#include <QClipboard>
#include <QHBoxLayout>
#include <QLabel>
#include <QPlainTextEdit>
#include <QProgressBar>
#include <QPushButton>
#include <QThreadPool>
#include <QTimer>
#include <QVBoxLayout>
#include <array>
#include <chrono>
#include <cstdio>
#include <thread>

namespace tav::app {

namespace {

using widgets::button_css;
using widgets::colour;
using widgets::css;
using widgets::Role;

const widgets::ColourPair kStatusOk = colour(Role::Text);
const widgets::ColourPair kStatusErr = colour(Role::Error);
const widgets::ColourPair kRed = colour(Role::Danger);
const widgets::ColourPair kRedHover = colour(Role::DangerHover);
const widgets::ColourPair kGrey = colour(Role::Secondary);
const widgets::ColourPair kGreyHover = colour(Role::SecondaryHover);

// Statuses that mark the start of real work; they ring the bell when sounds are on.
constexpr std::array<const char*, 6> kBellKeywords = {"Loading",    "Exporting",   "Assembling",
                                                      "Generating", "Identifying", "Re-framing"};

// The status line as a screen reader should meet it: a status bar (so "read the status bar"
// finds it) whose name is its text.
class StatusLineAccessible : public QAccessibleWidget {
public:
    explicit StatusLineAccessible(QWidget* widget)
        : QAccessibleWidget(widget, QAccessible::StatusBar) {}
    // The text is read from the label at each query, so it cannot lag behind what is shown; other
    // kinds of text fall through to the base class.
    QString text(QAccessible::Text t) const override {
        if (t == QAccessible::Name || t == QAccessible::Value) {
            return static_cast<const QLabel*>(widget())->text();
        }
        return QAccessibleWidget::text(t);
    }
};

// Qt asks installed factories about objects of many kinds, so this one answers only for the widget
// named "statusLine"; null leaves the object to the other factories.
QAccessibleInterface* status_line_interface(const QString&, QObject* object) {
    if (object != nullptr && object->isWidgetType() &&
        object->objectName() == QLatin1String("statusLine")) {
        return new StatusLineAccessible(static_cast<QWidget*>(object));
    }
    return nullptr;
}

// The label is named before it holds any text: its accessible interface is made (and kept) the
// first time the text changes.
QLabel* make_status_line(QWidget* parent) {
    static const bool installed = [] {
        QAccessible::installFactory(status_line_interface);
        return true;
    }();
    (void)installed;
    auto* line = new QLabel(parent);
    line->setObjectName("statusLine");
    line->setText("Ready");
    return line;
}

} // namespace

Jobs::Jobs(QWidget* parent)
    : QWidget(parent), status_(make_status_line(this)),
      details_(new QPushButton("ⓘ Details", this)), cancel_button_(new QPushButton("Cancel", this)),
      progress_(new QProgressBar(this)) {
    auto* row = new QHBoxLayout(this);
    row->setContentsMargins(0, 0, 0, 0);
    row->setSpacing(0);
    // Plain text keeps Qt from reading a message that happens to contain tags as rich text.
    status_->setTextFormat(Qt::PlainText);
    status_->setAlignment(Qt::AlignLeft | Qt::AlignVCenter);
    // No fixed accessible name: a screen reader reads a label by its name, which is then its text.
    QFont font = status_->font();
    font.setPointSize(11);
    status_->setFont(font);
    row->addWidget(status_, 1);
    row->addSpacing(8);
    details_->setFixedSize(80, 22);
    details_->setAccessibleName("Show error details");
    row->addWidget(details_);
    row->addSpacing(8);
    row->addSpacing(10);
    cancel_button_->setFixedSize(80, 24);
    cancel_button_->setAccessibleName("Cancel the running job");
    row->addWidget(cancel_button_);
    row->addSpacing(6);
    row->addSpacing(10);
    progress_->setFixedSize(200, 12);
    progress_->setTextVisible(false);
    progress_->setAccessibleName("Job progress");
    row->addWidget(progress_, 0, Qt::AlignRight | Qt::AlignVCenter);
    details_->hide();
    cancel_button_->hide();
    progress_->hide();
    ready_timer_ = new QTimer(this);
    ready_timer_->setSingleShot(true);
    ready_timer_->setInterval(kReadyAfterMs);
    connect(ready_timer_, &QTimer::timeout, this, [this] {
        // Checked again when the timer fires: an error can arrive within the three seconds without
        // stopping the timer, and "Ready" must not cover it.
        if (!running_ && !error_shown_) {
            apply_status("Ready");
        }
    });
    connect(details_, &QPushButton::clicked, this, &Jobs::show_error_details);
    connect(cancel_button_, &QPushButton::clicked, this, &Jobs::cancel);
    widgets::Theme::instance().follow(this, [this] { restyle(); });
}

Jobs::~Jobs() {
    post_.close();
    if (worker_.joinable()) {
        // The flag goes first so that work polling it stops, and the child programs are killed so
        // that work waiting on one can go on; the join could otherwise last as long as the job. A
        // std::thread destroyed while still joinable ends the program.
        cancel_ = true;
        media::kill_all();
        worker_.join();
    }
}

// The label's colour follows error_shown_, so callers set that flag before calling this.
void Jobs::restyle() {
    status_->setStyleSheet(
        QString("QLabel { color: %1; }").arg(css(error_shown_ ? kStatusErr : kStatusOk)));
    details_->setStyleSheet(button_css(kRed, kRedHover));
    cancel_button_->setStyleSheet(button_css(kGrey, kGreyHover));
}

bool Jobs::run(std::function<void()> body) {
    if (running_) {
        set_status("Already processing. Please wait.");
        return false;
    }
    if (worker_.joinable()) {
        worker_.join(); // the previous job posted its end already; its thread is finishing
    }
    running_ = true;
    cancel_ = false;
    ready_timer_->stop();
    clear_error();
    Q_EMIT running_changed(true);
    cancel_button_->show();
    // No tenth is known yet, so "Processing…" stands without a percentage until the first progress
    // report.
    percent_ = -1;
    set_status("Processing…");
    progress_->setRange(0, 0);
    progress_->show();
    UiPost post = post_.handle();
    // An exception leaving a std::thread's function ends the whole program, so both handlers turn
    // it into a logged error and a flag.
    worker_ = std::thread([this, post, body = std::move(body)] {
        bool threw = false;
        try {
            body();
        } catch (const std::exception& e) {
            threw = true;
            log(std::string("ERROR: ") + e.what());
        } catch (...) {
            threw = true;
            log("ERROR: The job stopped with an unexpected failure.");
        }
        // What the job's decoders kept for reuse goes back to the system while the window idles.
        return_freed_memory();
        // Posted after log() has posted its error, so set_error() runs first and on_complete(true)
        // can leave its text standing.
        post([this, threw] { on_complete(threw); });
    });
    return true;
}

void Jobs::on_complete(bool threw) {
    if (worker_.joinable()) {
        worker_.join();
    }
    running_ = false;
    cancel_ = false;
    percent_ = -1;
    Q_EMIT running_changed(false);
    cancel_button_->hide();
    progress_->setRange(0, 1000);
    progress_->hide();
    ring();
    QString message;
    QString details;
    {
        std::lock_guard lock(completion_mutex_);
        message.swap(completion_);
        details.swap(completion_details_);
    }
    if (threw) {
        // The error stays in the status line: a job that failed is never shown as done.
    } else if (!lasting_error_.isEmpty()) {
        // Nor is one whose work could not be saved.
        set_error(lasting_error_);
    } else if (message.isEmpty()) {
        apply_status("Ready");
    } else if (!details.isEmpty()) {
        // Part of the work failed: that stays in view, and Details names each failure.
        set_error(message, details);
    } else {
        apply_status(message);
        ready_timer_->start();
    }
    Q_EMIT finished();
}

void Jobs::cancel() {
    if (!running_) {
        return;
    }
    // exchange() returns the old value: the first press finds false and only asks, while a second
    // finds true and goes on to kill the child programs. on_complete() resets the flag.
    if (!cancel_.exchange(true)) {
        set_status("Cancelling…");
        return;
    }
    set_status("Force cancelling…");
    media::kill_all();
}

Callbacks Jobs::callbacks(ImageProgressCallback image_progress) {
    Callbacks cb;
    cb.progress = [this](const std::string& line) { log(line); };
    cb.status = [this](const std::string& text) { set_status(QString::fromStdString(text)); };
    cb.progress_value = [this](double fraction) { set_progress(fraction); };
    cb.cancel = [this] { return cancel_requested(); };
    cb.image_progress = std::move(image_progress);
    return cb;
}

void Jobs::set_status(const QString& text) {
    post_([this, text] { apply_status(text); });
}

// Takes the line back from an error by clearing error_shown_, but leaves last_error_ and the
// Details button, so the error can still be read until clear_error().
void Jobs::apply_status(const QString& text) {
    error_shown_ = false;
    restyle();
    status_text_ = text;
    show_status();
    for (const char* word : kBellKeywords) {
        if (text.contains(QLatin1String(word))) {
            ring();
            break;
        }
    }
}

void Jobs::set_progress(double fraction) {
    post_([this, fraction] { apply_progress(fraction); });
}

void Jobs::apply_progress(double fraction) {
    // Each tenth of the way is told in the status line too, which a screen reader can read out
    // at any moment; the bar alone says nothing to it.
    const int percent = running_ ? static_cast<int>(std::clamp(fraction, 0.0, 1.0) * 10) * 10 : -1;
    // The label is rewritten only when the tenth changes: 0.37 and 0.39 both give 30, and only a
    // full 1.0 gives 100. A report that arrives after the job's end gives -1, which keeps the
    // percentage off.
    if (percent != percent_) {
        percent_ = percent;
        if (!error_shown_) {
            show_status();
        }
    }
    // Below 1.0 the bar counts in thousandths, so 0.37 sets 370. At 1.0 it turns busy, unless
    // reduced motion is preferred, when it stands full.
    if (fraction < 1.0 || widgets::prefers_reduced_motion()) {
        progress_->setRange(0, 1000);
        progress_->setValue(static_cast<int>(std::clamp(fraction, 0.0, 1.0) * 1000));
    } else {
        progress_->setRange(0, 0); // a moving bar while the job finishes up
    }
}

void Jobs::show_status() {
    status_->setText(percent_ < 0 ? status_text_
                                  : QString("%1 (%2%)").arg(status_text_).arg(percent_));
}

void Jobs::log(const std::string& line) {
    // Only lines that begin with "ERROR" are shown, since rfind with position 0 tests just the
    // start. Other lines go no further.
    if (line.rfind("ERROR", 0) == 0) {
        const QString text = QString::fromStdString(line);
        post_([this, text] { set_error(text); });
    }
}

void Jobs::set_completion_message(const QString& text, const QString& details) {
    std::lock_guard lock(completion_mutex_);
    completion_ = text;
    completion_details_ = details;
}

void Jobs::set_error(const QString& text, const QString& details) {
    last_error_ = details.isEmpty() ? text : text + "\n\n" + details;
    const QString shown =
        text.size() <= kShownErrorChars ? text : text.left(kShownErrorChars - 3) + "…";
    error_shown_ = true;
    restyle();
    status_->setText(shown);
    details_->show();
}

void Jobs::set_lasting_error(const QString& text) {
    lasting_error_ = text;
    set_error(text);
}

void Jobs::show_save_error(const std::string& what) {
    if (lasting_error_.isEmpty()) {
        set_lasting_error(QString::fromStdString("ERROR: " + what));
    }
}

void Jobs::clear_lasting_error() {
    if (lasting_error_.isEmpty()) {
        return;
    }
    // Worked out before the text is cleared. If a different error has taken the line since, it
    // stays and only the lasting one is forgotten.
    const bool shown = error_shown_ && last_error_ == lasting_error_;
    lasting_error_.clear();
    if (shown) {
        clear_error();
        apply_status(running_ ? QString("Processing…") : QString("Project saved."));
    }
}

// The label's text is left as it was, so callers follow up with a new status.
void Jobs::clear_error() {
    last_error_.clear();
    details_->hide();
    error_shown_ = false;
    restyle();
}

void Jobs::ring() {
    if (!config::get_bool("ACCESSIBILITY_SOUNDS")) {
        return;
    }
    ++rings_;
    // A shipped sound: the X bell is usually muted and Wayland has none. It plays through the
    // core's player on a pool thread, not Qt Multimedia, whose sample cache can deadlock at exit
    // while a sound is still loading.
    const auto sound = media::find_resource("assets/sounds/bell.wav");
    if (sound.empty()) {
        QApplication::beep();
        return;
    }
    QThreadPool::globalInstance()->start([sound] {
        const auto playing = platform::play_audio_file(sound);
        // Keeps the handle until the sound ends or 50 waits of 100 ms, about five seconds, have
        // passed; then the handle goes and the pool thread is free.
        for (int waited = 0; waited < 50 && playing->running(); ++waited) {
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
    });
}

void Jobs::show_error_details() {
    auto* dialog = new widgets::Dialog(window(), "Error details");
    dialog->setAttribute(Qt::WA_DeleteOnClose);
    dialog->resize(580, 340);
    auto* layout = new QVBoxLayout(dialog);
    auto* title = new QLabel("Most recent error:", dialog);
    QFont bold = title->font();
    bold.setPointSize(13);
    bold.setBold(true);
    title->setFont(bold);
    layout->addWidget(title);
    auto* text = new QPlainTextEdit(dialog);
    text->setReadOnly(true);
    text->setPlainText(last_error_.isEmpty() ? QString("(no error)") : last_error_);
    text->setAccessibleName("Most recent error");
    QFont body = text->font();
    body.setPointSize(12);
    text->setFont(body);
    layout->addWidget(text, 1);
    auto* row = new QHBoxLayout();
    auto* copy = new QPushButton("Copy", dialog);
    copy->setFixedWidth(90);
    copy->setAccessibleName("Copy the error");
    auto* close = new QPushButton("Close", dialog);
    close->setFixedWidth(90);
    close->setStyleSheet(button_css(kGrey, kGreyHover));
    row->addWidget(copy);
    row->addStretch(1);
    row->addWidget(close);
    layout->addLayout(row);
    // Copied because the dialog does not block and last_error_ can change while it is open; Copy
    // must give the text on show.
    const QString full = last_error_;
    connect(copy, &QPushButton::clicked, dialog, [dialog, full] {
        if (!dialog->closing()) {
            QApplication::clipboard()->setText(full);
        }
    });
    connect(close, &QPushButton::clicked, dialog,
            [dialog] { dialog->soft_close(QDialog::Accepted); });
    dialog->set_on_enter([dialog] { dialog->soft_close(QDialog::Accepted); });
    close->setFocus();
    dialog->open();
}

} // namespace tav::app

// Compiled here rather than in the shared moc unit, so this file links on its own.
#include "moc_jobs.cpp"
