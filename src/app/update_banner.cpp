/*
 * Runs the update banner: it checks for a release, offers it, downloads it on request and reports
 * each outcome through the hooks. Checks and downloads follow one pattern: the public method
 * starts a worker in threads_, the worker calls the blocking update function, and everything that
 * touches a widget or member is sent back through a UiPost handle. The shared state is pending_,
 * the release on offer, and retry_check_, which decides whether the main button repeats a failed
 * check or starts the download. Both belong to the interface thread, so workers carry copies and
 * leave them alone.
 */
#include "app/update_banner.h"

#include "app/widgets/colours.h"
#include "core/config.h"
#include "core/platform/platform.h"

#include <QGridLayout>
#include <QLabel>
#include <QProgressBar>
#include <QPushButton>
#include <QRegularExpression>
#include <algorithm>
#include <iostream>
#include <thread>

namespace tav::app {

namespace {

using widgets::colour;
using widgets::ColourPair;
using widgets::css;
using widgets::Role;

// The settings sheet's label beside its "Check for Updates" button.
const ColourPair kHint = colour(Role::Hint);
// These pairs are built during static initialisation. That works because colour() reads just
// literals and a constexpr table, and needs neither the application object nor another file's
// globals.
const ColourPair kGreen = colour(Role::Primary);
const ColourPair kError = colour(Role::Error);

// Finer than one step per percent, so set_fraction() can show parts of a percent.
constexpr int kBarSteps = 1000;

// Accepts null, which is what a QPointer yields once the settings sheet is gone. The pair becomes
// a fixed colour here, for the appearance in use at the time of the call.
void set_label(QLabel* label, const QString& text, const ColourPair& colour) {
    if (label != nullptr) {
        label->setText(text);
        label->setStyleSheet(QString("color: %1;").arg(css(colour)));
    }
}

QString version_text() {
    return QString::fromStdString(update::get_current_version());
}

} // namespace

// Fills in missing hooks first, so the rest of the class calls them without testing. The banner
// starts hidden and appears through show_banner() or show_check_failed().
UpdateBanner::UpdateBanner(QWidget* parent, Hooks hooks)
    : QFrame(parent), hooks_(std::move(hooks)), label_(new QLabel(this)),
      progress_(new QProgressBar(this)), download_(new QPushButton("Download Update", this)),
      dismiss_(new QPushButton("Dismiss", this)) {
    // Calling an empty std::function throws, so an unset hook becomes one that does nothing. The
    // loop goes over pointers so that the assignment reaches the members of hooks_ and not copies.
    for (auto* hook : {&hooks_.set_status, &hooks_.show_error}) {
        if (!*hook) {
            *hook = [](const QString&) {};
        }
    }
    if (!hooks_.log) {
        hooks_.log = [](const QString& line) { std::cout << line.toStdString() << std::endl; };
    }
    if (!hooks_.reveal) {
        hooks_.reveal = [](const std::filesystem::path& path) { platform::reveal_path(path); };
    }
    // The window styles the banner by these names, with its own button style.
    setObjectName("updateBanner");
    label_->setObjectName("updateBannerText");
    download_->setObjectName("updateDownload");
    dismiss_->setObjectName("updateDismiss");
    setAccessibleName("Update available");
    auto* grid = new QGridLayout(this);
    grid->setContentsMargins(12, 6, 8, 6);
    grid->setHorizontalSpacing(8);

    // Release notes come from the update host: never read as markup.
    label_->setTextFormat(Qt::PlainText);
    label_->setAlignment(Qt::AlignLeft | Qt::AlignVCenter);
    label_->setWordWrap(false);
    QFont bold = label_->font();
    bold.setPointSize(12);
    bold.setBold(true);
    label_->setFont(bold);
    // Ignored drops the label's width hint, so a long offer line cannot force the window wider.
    // The stretch on column 0 then gives the label whatever width the fixed-size widgets leave.
    label_->setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Preferred);
    grid->addWidget(label_, 0, 0);
    grid->setColumnStretch(0, 1);

    progress_->setFixedSize(160, 10);
    progress_->setRange(0, kBarSteps);
    progress_->setTextVisible(false);
    progress_->setAccessibleName("Update download progress");
    progress_->hide();
    grid->addWidget(progress_, 0, 1);

    download_->setFixedSize(130, 26);
    download_->setAccessibleName("Download Update");
    download_->setAutoDefault(false);
    grid->addWidget(download_, 0, 2);
    dismiss_->setFixedSize(80, 26);
    dismiss_->setAccessibleName("Dismiss the update notice");
    dismiss_->setAutoDefault(false);
    grid->addWidget(dismiss_, 0, 3);
    // One button serves two jobs, chosen at click time. After a failed check it repeats the check
    // with the sheet widgets remembered by show_check_failed(), which are null by now if the sheet
    // has closed.
    connect(download_, &QPushButton::clicked, this, [this] {
        if (retry_check_) {
            check_manually(retry_label_, retry_button_);
        } else {
            download();
        }
    });
    connect(dismiss_, &QPushButton::clicked, this, [this] { dismiss(); });

    hide();
}

QString UpdateBanner::offer_text(const update::UpdateInfo& info) {
    // simplified() folds every run of white space, line breaks included, into one space.
    QString notes = QString::fromStdString(info.release_notes).simplified();
    // Counted and cut in code points, not UTF-16 units, so an emoji stored as a surrogate pair is
    // never split. Notes of 110 code points stay whole; notes of 111 become the first 107 plus the
    // ellipsis, 108 in all.
    const QList<uint> chars = notes.toUcs4();
    if (chars.size() > kNotesShownChars) {
        notes = QString::fromUcs4(reinterpret_cast<const char32_t*>(chars.constData()),
                                  kNotesCutChars) +
                QStringLiteral("…");
    }
    QString text = QString("Tavelorin v%1 is available").arg(QString::fromStdString(info.version));
    if (!notes.isEmpty()) {
        text += QStringLiteral(" — ") + notes;
    }
    return text;
}

// Resets the button's text, accessible name and enabled state, because a failed check or an
// earlier download may have left them changed. Clearing retry_check_ turns the button back into
// the download button.
void UpdateBanner::show_banner() {
    if (!pending_) {
        return;
    }
    retry_check_ = false;
    setAccessibleName("Update available");
    label_->setText(offer_text(*pending_));
    download_->setAccessibleName("Download Update");
    download_->setEnabled(true);
    download_->setText("Download Update");
    show();
}

// Only hides widgets. pending_ and running threads are untouched, so a download carries on and
// still calls the reveal hook when it succeeds.
void UpdateBanner::dismiss() {
    progress_->hide();
    hide();
}

void UpdateBanner::offer(const update::UpdateInfo& info) {
    pending_ = info;
    show_banner();
}

// Posted calls run only while the banner lives (UiPost), so they may use `this`. The threads are
// the banner's own: when it goes, their requests are stopped and they are joined.
void UpdateBanner::check_in_background() {
    if (!config::get_bool("UPDATE_CHECK_ENABLED")) {
        return;
    }
    // The handle is taken here on the interface thread, and the worker keeps its own copy to post
    // with.
    const UiPost post = post_.handle();
    threads_.start([this, post](std::stop_token stop) {
        // Must be declared before on_stop: locals are destroyed in reverse order, so the flag
        // outlives the callback that writes to it. The callback turns the thread's stop request
        // into the plain flag the update functions take.
        std::atomic<bool> abort = false;
        const std::stop_callback on_stop(stop, [&abort] { abort = true; });
        try {
            if (auto offered =
                    update::fetch_update_info(std::nullopt, 5, log_poster(post), &abort)) {
                // An empty result posts nothing, so a quiet check that finds no release leaves the
                // banner as it was. The release is copied into the call, since `offered` is gone
                // by the time it runs.
                post([this, info = *offered] { offer(info); });
            }
        } catch (const std::exception& e) {
            post([this, error = QString::fromStdString(e.what())] {
                hooks_.log("Update check failed: " + error);
            });
        }
    });
}

// Two lambdas for two threads: the outer one runs on the worker and copies the line, the inner one
// runs on the interface thread and is the one that calls the hook.
ProgressCallback UpdateBanner::log_poster(const UiPost& post) {
    return [this, post](const std::string& line) {
        post([this, text = QString::fromStdString(line)] { hooks_.log(text); });
    };
}

// Ends in one of three ways, decided in the posted call: an error, an offered release, or up to
// date. The settings label and the status or error line follow along, but the banner itself
// changes only for an offer or a failure, or when it was already showing a failed check.
void UpdateBanner::check_manually(QLabel* settings_label, QPushButton* settings_button) {
    // The sheet may be closed while the request runs. A QPointer turns null when its widget is
    // destroyed, where a raw pointer captured by the worker would dangle.
    QPointer<QLabel> sheet_label(settings_label);
    QPointer<QPushButton> sheet_button(settings_button);
    // "Up to date" would claim a check that never happened.
    if (!config::get_bool("UPDATE_CHECK_ENABLED")) {
        set_label(sheet_label, "This build does not check for updates", kHint);
        hooks_.set_status("This build does not check for updates.");
        return;
    }
    // Takes back the "Retry" caption that show_check_failed() may have put on this button.
    if (sheet_button) {
        sheet_button->setText("Check for Updates");
        sheet_button->setAccessibleName("Check for Updates");
    }
    // The banner joins in only when it shows a failed check; an offer on display stays readable
    // and clickable during the check.
    if (retry_check_) {
        label_->setText(QStringLiteral("Checking for updates…"));
        download_->setEnabled(false);
    }
    set_label(sheet_label, QStringLiteral("Checking…"), kHint);
    hooks_.set_status(QStringLiteral("Checking for updates…"));
    const UiPost post = post_.handle();
    threads_.start([this, post, sheet_label, sheet_button](std::stop_token stop) {
        std::atomic<bool> abort = false;
        const std::stop_callback on_stop(stop, [&abort] { abort = true; });
        std::optional<update::UpdateInfo> offered;
        QString error;
        try {
            offered = update::fetch_update_info(std::nullopt, 5, log_poster(post), &abort);
        } catch (const std::exception& e) {
            error = QString::fromStdString(e.what());
        }
        post([this, sheet_label, sheet_button, offered, error] {
            if (!error.isEmpty()) {
                hooks_.log("Update check failed: " + error);
                set_label(sheet_label, "Check failed: " + error, kError);
                hooks_.show_error("Update check failed: " + error);
                show_check_failed(sheet_label, sheet_button);
            } else if (offered) {
                set_label(sheet_label,
                          "Update available: v" + QString::fromStdString(offered->version), kGreen);
                offer(*offered);
            } else {
                // Nothing newer was found, so the failure notice comes down. When retry_check_ is
                // false, the banner may be showing an earlier offer and is left alone.
                if (retry_check_) {
                    retry_check_ = false;
                    hide();
                }
                set_label(sheet_label, "You're up to date (v" + version_text() + ")", kHint);
                hooks_.set_status("You're up to date (v" + version_text() + ").");
            }
        });
    });
}

// Remembers the sheet's widgets so that a retry from the banner reports into the same sheet.
// pending_ is kept, but while retry_check_ is set the button repeats the check instead of
// downloading.
void UpdateBanner::show_check_failed(QLabel* settings_label, QPushButton* settings_button) {
    retry_check_ = true;
    retry_label_ = settings_label;
    retry_button_ = settings_button;
    if (settings_button != nullptr) {
        settings_button->setText("Retry");
        settings_button->setAccessibleName("Retry the update check");
    }
    progress_->hide();
    setAccessibleName("Update check failed");
    label_->setText(QStringLiteral("Update check failed — see ⓘ Details."));
    download_->setText("Retry");
    download_->setAccessibleName("Retry the update check");
    download_->setEnabled(true);
    show();
}

// Maps 0.25 to step 250 of 1000. Values outside 0 to 1 are clamped, so 1.2 gives a full bar.
void UpdateBanner::set_fraction(double fraction) {
    progress_->setValue(static_cast<int>(std::clamp(fraction, 0.0, 1.0) * kBarSteps));
}

// With version 1.2, "Downloading 25% done" has "25" as the last word before the sign, so the bar
// goes to 250 and the label reads "v1.2: Downloading 25% done". "12.5%" is no whole number, so the
// bar goes to zero and the line is shown as it is. A line with neither "%" nor "Verifying" changes
// nothing.
void UpdateBanner::apply_download_line(const QString& version, const QString& line) {
    const auto percent = line.indexOf('%');
    if (percent >= 0) {
        // The whole number just before the first "%": the last word of the text before it.
        const QStringList words = line.left(percent).split(' ', Qt::SkipEmptyParts);
        // Stays false when there is no word before the "%", which then takes the same path as an
        // unreadable number.
        bool ok = false;
        const int value = words.isEmpty() ? 0 : words.back().toInt(&ok);
        if (ok) {
            set_fraction(value / 100.0);
            label_->setText("v" + version + ": " + line);
        } else {
            set_fraction(0);
            label_->setText(line);
        }
    } else if (line.contains("Verifying")) {
        set_fraction(1);
        label_->setText("v" + version + QStringLiteral(": verifying integrity…"));
    }
}

void UpdateBanner::download() {
    if (!pending_ || pending_->url.empty()) {
        return;
    }
    // A copy, because a later check may replace pending_ while this download is still running.
    const update::UpdateInfo info = *pending_;
    const QString version = QString::fromStdString(info.version);
    download_->setEnabled(false);
    set_fraction(0);
    progress_->show();
    label_->setText("Downloading v" + version + QStringLiteral("…"));
    const UiPost post = post_.handle();
    threads_.start([this, post, info, version](std::stop_token stop) {
        std::atomic<bool> abort = false;
        const std::stop_callback on_stop(stop, [&abort] { abort = true; });
        std::filesystem::path path;
        QString error;
        try {
            path = update::download_and_verify(
                info,
                [&](const std::string& line) {
                    post([this, version, text = QString::fromStdString(line)] {
                        apply_download_line(version, text);
                    });
                },
                &abort);
        } catch (const std::exception& e) {
            error = QString::fromStdString(e.what());
        }
        post([this, path, error, version] {
            progress_->hide();
            if (!error.isEmpty()) {
                hooks_.log("ERROR: " + error);
                label_->setText(QStringLiteral("Download failed — see ⓘ Details."));
                hooks_.show_error(error);
                // This path leaves retry_check_ alone. While it is false, the next click calls
                // download() again for the release in pending_.
                download_->setText("Retry");
                download_->setAccessibleName("Retry the download");
                download_->setEnabled(true);
                return;
            }
            // On success the button stays disabled, until show_banner() or show_check_failed()
            // enables it again.
            hooks_.log("Update downloaded and verified: " + QString::fromStdString(path.string()));
            // An archive opened by its default handler installs nothing, and opening downloaded
            // content is not ours to do: the file is shown where it landed.
            label_->setText("Downloaded v" + version +
                            QStringLiteral(" — shown in your Downloads folder"));
            hooks_.reveal(path);
        });
    });
}

} // namespace tav::app
