// libvips (through glib) first: glib uses `signals` as a name, which Qt defines as a keyword.
#include "core/imaging/intake.h"
#include "core/services/vision.h"

#include "app/review/row_actions.h"

#include "app/review/image_row.h"
#include "app/review/panel.h"
#include "app/widgets/colours.h"
#include "app/widgets/label.h"
#include "core/config.h"
#include "core/pipeline/describe.h"
#include "core/pipeline/segment.h"
#include "core/platform/platform.h"
#include "core/project/document.h"
#include "core/services/failure.h"
#include "core/services/gemini.h"
#include "core/services/speech.h"

#include <QHBoxLayout>
#include <QKeyEvent>
#include <QLabel>
#include <QPlainTextEdit>
#include <QPointer>
#include <QPushButton>
#include <QTextCursor>
#include <QTimer>
#include <QVBoxLayout>
#include <iostream>
#include <optional>

namespace tav::review {

namespace fs = std::filesystem;

namespace {

// A playing clip is checked with a single-shot timer that poll_clip starts again, so the play
// button returns at most about a quarter of a second after the clip ends.
constexpr int kPollMs = 250;
const char* const kSystemSample = "Voice sample.";
// Spoken for a Gemini voice that has no shipped audition file.
const char* const kGeminiSample = "This is a sample of the selected voice for audio description.";

// At most one guidance dialog is shown at a time. The dialog deletes itself on closing, and the
// QPointer then turns null, so ask() and current() never hand out a dangling pointer.
QPointer<GuidanceDialog> shown_dialog;

void console(const std::string& what, const QString& error) {
    std::cout << "Tavelorin: " << what << " failed: " << error.toStdString() << std::endl;
}

// A file name made of the voice's and model's letters and digits only: both may come from a
// project document.
std::string audition_name(const std::string& voice, const std::string& model) {
    std::string name = "sample_";
    for (char c : voice + "_" + model) {
        // Hyphens and dots are kept as well, since model names use them; a path separator becomes
        // an underscore, so the result stays one file name. Voice "Ana/1" with model "m-2.5" gives
        // "sample_Ana_1_m-2.5.wav". A non-ASCII letter turns into one underscore per UTF-8 byte.
        const bool plain = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
                           (c >= '0' && c <= '9') || c == '-' || c == '.';
        name += plain ? c : '_';
    }
    return name + ".wav";
}

} // namespace

// ---- The guidance dialog. ----

GuidanceDialog* GuidanceDialog::ask(QWidget* window, OnConfirm on_confirm) {
    // A second request only brings the open dialog forward. That dialog keeps the callback it was
    // made with, and the new one is dropped.
    if (shown_dialog) {
        shown_dialog->raise();
        return shown_dialog;
    }
    auto* dialog = new GuidanceDialog(window, std::move(on_confirm));
    dialog->setAttribute(Qt::WA_DeleteOnClose);
    shown_dialog = dialog;
    // Placed before it is shown, so it does not jump. open() returns at once instead of waiting
    // for the user, so the answer comes through on_confirm and not through the returned pointer.
    dialog->place();
    dialog->open();
    dialog->box_->setFocus();
    return dialog;
}

GuidanceDialog* GuidanceDialog::current() {
    return shown_dialog.data();
}

GuidanceDialog::GuidanceDialog(QWidget* window, OnConfirm on_confirm)
    : widgets::Dialog(window, QStringLiteral("Redo Description")),
      on_confirm_(std::move(on_confirm)) {
    setAccessibleName(windowTitle());
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(16, 16, 16, 16);
    layout->setSpacing(0);
    QLabel* title =
        widgets::plain_label("Optional guidance for re-describing this image:", 13, true, this);
    layout->addWidget(title);
    layout->addSpacing(2);
    QLabel* hint = widgets::plain_label(
        "e.g. \"focus on the headline text\", \"read the values in the chart\",\n"
        "\"ignore the people in the background\". Leave blank to just "
        "regenerate.",
        11, false, this);
    hint->setAlignment(Qt::AlignLeft);
    layout->addWidget(hint);
    layout->addSpacing(8);
    box_ = new QPlainTextEdit(this);
    box_->setFixedSize(460, 90);
    // Tab leaves the box for the buttons instead of typing a tab character, which keeps the dialog
    // usable from the keyboard.
    box_->setTabChangesFocus(true);
    QFont box_font = box_->font();
    box_font.setPointSize(12);
    box_->setFont(box_font);
    box_->setAccessibleName("Guidance for the new description");
    // The box has the focus and receives key presses before the dialog does, so Ctrl+Enter has to
    // be caught by a filter on the box.
    box_->installEventFilter(this);
    title->setBuddy(box_);
    layout->addWidget(box_);
    layout->addSpacing(4);
    QLabel* note = widgets::plain_label(
        "The image, the current description, and your guidance are sent together.", 10, false,
        this);
    layout->addWidget(note);
    layout->addSpacing(14);
    auto* buttons = new QHBoxLayout;
    buttons->addStretch(1);
    cancel_ = new QPushButton("Cancel", this);
    cancel_->setFixedWidth(90);
    // Qt makes push buttons in a dialog auto-default; with that off on both buttons, Enter does
    // not trigger one of them.
    cancel_->setAutoDefault(false);
    regenerate_ = new QPushButton("Regenerate", this);
    regenerate_->setFixedWidth(130);
    regenerate_->setAutoDefault(false);
    buttons->addWidget(cancel_);
    buttons->addWidget(regenerate_);
    layout->addLayout(buttons);
    connect(cancel_, &QPushButton::clicked, this, [this] { soft_close(QDialog::Rejected, 0); });
    connect(regenerate_, &QPushButton::clicked, this, &GuidanceDialog::confirm);
    // The style sheets are built inside the callback, so each call uses the colours then in force.
    // The captured labels are children of this dialog and live as long as it does.
    widgets::Theme::instance().follow(this, [this, hint, note] {
        const QString grey = "color: " + widgets::css(widgets::colour(widgets::Role::Hint)) + ";";
        hint->setStyleSheet(grey);
        note->setStyleSheet(grey);
        const auto paint = [](QPushButton* b, const widgets::ColourPair& c) {
            // A style sheet replaces the native drawing of the button, its focus mark included, so
            // the focus border has to be drawn here.
            b->setStyleSheet("QPushButton { background: " + widgets::css(c) +
                             "; color: white; border-radius: 6px; padding: 4px; }"
                             " QPushButton:focus { border: 2px solid " +
                             widgets::css(widgets::colour(widgets::Role::FocusRing)) + "; }");
        };
        paint(cancel_, widgets::colour(widgets::Role::Secondary));
        paint(regenerate_, widgets::colour(widgets::Role::Go));
    });
    // Must come after every widget is in the layout, or the hint would be too small; place()
    // relies on the resulting width.
    setFixedSize(sizeHint());
}

// Centres the dialog across the top-level window, 130 pixels below its top. With the window at
// left 100 and 1000 wide, a dialog 500 wide goes to 100 + (1000 - 500) / 2 = 350. Without a parent
// the position is left alone.
void GuidanceDialog::place() {
    QWidget* main = parentWidget() != nullptr ? parentWidget()->window() : nullptr;
    if (main == nullptr) {
        return;
    }
    const QRect frame = main->geometry();
    move(frame.left() + (frame.width() - width()) / 2, frame.top() + 130);
}

void GuidanceDialog::confirm() {
    // The button and Ctrl+Enter both lead here; once the dialog is closing, a repeat is ignored,
    // because the callback has already been moved out.
    if (closing()) {
        return;
    }
    const std::string guidance = project::strip_text(box_->toPlainText().toStdString());
    // Moved to a local before closing, because closing can delete the dialog. After soft_close
    // only locals are used. Empty guidance is passed on too and means a plain regeneration.
    OnConfirm then = std::move(on_confirm_);
    soft_close(QDialog::Accepted, 0);
    if (then) {
        then(guidance);
    }
}

bool GuidanceDialog::eventFilter(QObject* watched, QEvent* event) {
    if (watched == box_ && event->type() == QEvent::KeyPress) {
        const auto* key = static_cast<QKeyEvent*>(event);
        const bool enter = key->key() == Qt::Key_Return || key->key() == Qt::Key_Enter;
        // Ctrl with either Enter key confirms, and returning true keeps the key from the box.
        // Enter alone falls through and starts a new line.
        if (enter && (key->modifiers() & Qt::ControlModifier)) {
            confirm();
            return true;
        }
    }
    return widgets::Dialog::eventFilter(watched, event);
}

// ---- Descriptions. ----

void ImageRow::text_chip_clicked() {
    if (destroyed_ || busy_ || rejected_ || pending_ || panel_->is_busy()) {
        return;
    }
    // With no description there is nothing to refine, so the request starts without asking for
    // guidance.
    if (!has_text()) {
        regenerate_text({});
        return;
    }
    // The dialog does not block, so the row may be torn down before the user confirms; the
    // callback then does nothing.
    QPointer<ImageRow> self(this);
    GuidanceDialog::ask(window(), [self](const std::string& guidance) {
        if (self && !self->destroyed()) {
            self->regenerate_text(guidance);
        }
    });
}

void ImageRow::regenerate_text(const std::string& guidance) {
    // Checked again although the chip's handler did so: a job may have started while the guidance
    // dialog was open.
    if (destroyed_ || busy_ || rejected_ || pending_ || panel_->is_busy()) {
        return;
    }
    // The undo step is pushed before anything changes. A step pushed when the answer arrives would
    // come too late to cover typing done meanwhile.
    panel_->model().push_step(panel_->step_name("Generate Text for", {id_}));
    stop_audio();
    busy_ = true;
    set_text_state("working");
    voice_chip_->setEnabled(false);
    play_->setEnabled(false);
    set_status("Reading image", true, 0, "gray");

    // Everything the worker needs is taken here; it touches no widget and no entry.
    const QString before = box_->toPlainText();
    // Both are set or both stay empty: guidance is sent together with the description it refers
    // to, while a plain regeneration sends neither.
    std::optional<std::string> prior;
    std::optional<std::string> wanted;
    if (!guidance.empty()) {
        prior = project::strip_text(before.toStdString());
        wanted = guidance;
    }
    const Json& document = panel_->model().top();
    // The project's own model wins; the configured one is used only when the document names none.
    std::string model = project::entry_string(document, "gemini_model");
    if (model.empty()) {
        model = config::get_string("GEMINI_MODEL");
    }
    const services::DescriptionStyle style{project::description_language(document),
                                           project::description_detail(document)};
    const fs::path source = entry_source_file(entry());
    // Shared between the worker, which fills them, and the completion callback, which reads them
    // afterwards; they stay valid even if the row goes away in between.
    auto text = std::make_shared<std::string>();
    auto summary = std::make_shared<std::string>();
    QPointer<ImageRow> self(this);
    const auto closing = panel_->closing_flag();
    panel_->run_row_work(
        [source, model, style, wanted, prior, text, summary, closing] {
            try {
                const auto describer = services::make_describer(model);
                *text = project::clean_description(project::strip_text(
                    pipeline::describe_picture(describer, source, style, wanted, prior,
                                               [closing] { return closing->load(); })));
            } catch (const std::exception& e) {
                *summary = services::failure_summary(e);
                // Caught only to derive the short summary while the exception's type is still
                // known; rethrown so that the completion callback still receives the error text.
                throw;
            }
        },
        [self, before, text, summary](const QString& error) {
            if (self) {
                self->text_arrived(before, *text, error, *summary);
            }
        });
}

// Ends a request in one of three ways: failure leaves the box as it is, an edit made meanwhile is
// kept, and otherwise the new text replaces the old.
void ImageRow::text_arrived(const QString& before, const std::string& text, const QString& error,
                            const std::string& summary) {
    busy_ = false;
    if (destroyed_) {
        return;
    }
    if (!error.isEmpty()) {
        refresh_text_chip(true);
        // The summary is empty when what was thrown is not a std::exception; the full error text
        // then stands in for it.
        show_text_failure(error, summary.empty() ? error : QString::fromStdString(summary));
        refresh_audio_controls();
        panel_->text_changed();
        console("redo text", error);
        return;
    }
    // Text typed while the request ran is the user's newest word: it is never overwritten.
    const bool edited = box_->toPlainText() != before;
    // The whole text is compared with the copy taken at the start, so typing that was undone again
    // by now does not count as an edit.
    if (!edited) {
        // Replaced as one edit of the box, so the box's own undo brings the old text back.
        QTextCursor cursor(box_->document());
        cursor.select(QTextCursor::Document);
        cursor.insertText(QString::fromStdString(text));
    }
    refresh_text_chip(true);
    if (edited) {
        set_status("Kept your edit", false, 4000, "err");
        std::cout << "Tavelorin: redo text not applied: the description was edited meanwhile"
                  << std::endl;
    } else {
        set_status("Ready", false, 2000, "ready");
    }
    refresh_badge();
    refresh_audio_controls();
    panel_->model().schedule_autosave();
    panel_->text_changed();
}

// ---- Narration takes. ----

void ImageRow::generate_take() {
    if (destroyed_ || busy_ || rejected_ || pending_ || panel_->is_busy()) {
        return;
    }
    const std::string text =
        project::clean_description(project::strip_text(box_->toPlainText().toStdString()));
    // Text that is blank after cleaning makes no request. The folder is tested here because it is
    // dereferenced below.
    if (text.empty() || !panel_->model().tts_dir()) {
        return;
    }
    stop_audio();
    busy_ = true;
    set_voice_state("working");
    set_status("Generating", true, 0, "gray");
    project::SpeechSettings used = panel_->tts_params();
    used.voice = row_voice();
    // Drops the project's model name for an engine that does not use one, so the settings given to
    // the take carry no unrelated model.
    if (!project::speaks_with_model(used.engine)) {
        used.model.clear();
    }
    const fs::path folder = *panel_->model().tts_dir();
    const long long picture = id();
    auto take = std::make_shared<Json>();
    QPointer<ImageRow> self(this);
    panel_->run_row_work(
        [text, folder, picture, used, take] {
            *take = pipeline::make_narration_take(text, folder, picture, used);
        },
        [self, take](const QString& error) {
            if (self) {
                self->take_arrived(*take, error);
            }
        });
}

// Runs on the interface thread. The entry is changed only on success, and the take is recorded
// before the controls and badge are refreshed, so that they can reflect it.
void ImageRow::take_arrived(const Json& take, const QString& error) {
    busy_ = false;
    if (destroyed_) {
        return;
    }
    if (!error.isEmpty()) {
        // The earlier take, if any, is untouched and shows as current or stale as usual.
        set_status("Failed", false, 4000, "err");
        refresh_audio_controls();
        console("audio generation", error);
        return;
    }
    panel_->model().record_take(id_, take);
    set_status("Ready", false, 2500, "ready");
    refresh_audio_controls();
    refresh_badge();
    panel_->model().schedule_autosave();
}

// ---- Voices. ----

void ImageRow::pick_voice(const QString& voice) {
    if (destroyed_ || voice.isEmpty()) {
        return;
    }
    const project::SpeechSettings speech = panel_->tts_params();
    // Stored before the refreshes below, which have to see the new voice; the sample then lets the
    // user hear the choice.
    panel_->model().set_voice(id_, speech.engine, voice.toStdString());
    refresh_badge();
    refresh_audio_controls();
    play_voice_sample(voice.toStdString());
    panel_->model().schedule_autosave();
}

// Picks the source by engine: nothing for a speech server, live speech for the system voices, and
// for Gemini a shipped file or else a synthesised one. Whatever was playing stops first in each
// case.
void ImageRow::play_voice_sample(const std::string& voice) {
    panel_->stop_any_sound();
    const project::SpeechSettings speech = panel_->tts_params();
    if (speech.engine == project::SpeechEngine::Server) {
        return; // a speech server's voice is chosen in the settings, with its own Test
    }
    if (speech.engine != project::SpeechEngine::Gemini) {
        start_sample(platform::speak_now(voice, kSystemSample));
        return;
    }
    if (const auto sample = services::voice_sample_path(voice)) {
        start_sample(platform::play_audio_file(*sample));
        return;
    }
    // No audition file ships for this voice: a short sample is synthesised once per session and
    // played unless another sound started meanwhile.
    fs::path file;
    // This runs on the interface thread inside a user action, so a failure to get the folder is
    // logged here and only costs the sample.
    try {
        file = panel_->audition_folder() / audition_name(voice, speech.model);
    } catch (const std::exception& e) {
        console("voice sample", QString::fromUtf8(e.what()));
        return;
    }
    // Taken after stop_any_sound above, which can raise the serial itself. If it is 4 now and
    // stop_clip makes it 5 before the synthesis ends, the finished sample is kept on disk but not
    // played.
    const unsigned serial = sound_serial_;
    QPointer<ImageRow> self(this);
    panel_->run_row_work(
        [file, voice, model = speech.model] {
            std::error_code ec;
            // A file left by an earlier request is reused. With the error code, a path that cannot
            // be examined counts as absent instead of throwing.
            if (fs::is_regular_file(file, ec)) {
                return;
            }
            // Written under another name and renamed when complete, so the check above never takes
            // a half-written file for a finished one. Only the last extension is cut:
            // "sample_Ana_m-2.5.wav" becomes "sample_Ana_m-2.5.partial.wav".
            const std::string partial = file.stem().string() + ".partial.wav";
            services::synthesize_gemini(kGeminiSample, file.parent_path(), partial, voice, model);
            fs::rename(file.parent_path() / partial, file);
        },
        [self, file, serial](const QString& error) {
            if (!self || self->destroyed()) {
                return;
            }
            if (!error.isEmpty()) {
                console("voice sample", error);
                return;
            }
            // Compared before stop_any_sound is called, since that call may raise the serial.
            if (serial == self->sound_serial_) {
                self->panel_->stop_any_sound();
                self->start_sample(platform::play_audio_file(file));
            }
        });
}

// Takes ownership of a handle that must not be null. Callers stop other sounds first; a player
// that did not start is dropped and sample_ keeps its value.
void ImageRow::start_sample(std::unique_ptr<platform::PlaybackHandle> sample) {
    if (!sample->running()) {
        console("voice sample", "the player could not start");
        return;
    }
    sample_ = std::move(sample);
}

// The handle stays in sample_ after the sound has ended, so holding one does not by itself mean
// that it plays.
bool ImageRow::sample_playing() const {
    return sample_ && sample_->running();
}

// ---- Playback. ----

bool ImageRow::clip_playing() const {
    return clip_ && clip_->running();
}

// A press during playback only stops the clip. Otherwise it plays only when the take is current.
void ImageRow::toggle_play() {
    if (destroyed_) {
        return;
    }
    if (clip_playing()) {
        stop_clip();
        return;
    }
    if (!take_current()) {
        return;
    }
    panel_->stop_any_sound();
    const fs::path clips = panel_->clips_dir();
    // Only the file name of the stored path counts: "old/place/7.wav" is looked up as "7.wav" in
    // the project's clips folder, whatever folder the document names.
    const fs::path file = clips / fs::path(project::entry_string(entry(), "audio_path")).filename();
    auto clip = platform::play_audio_file(file);
    if (!clip->running()) {
        console("playback", "the player could not start");
        return;
    }
    clip_ = std::move(clip);
    show_stop_button();
    // Made at the first playback, then reused; the row owns it as its parent.
    if (poll_timer_ == nullptr) {
        poll_timer_ = new QTimer(this);
        poll_timer_->setSingleShot(true);
        poll_timer_->setInterval(kPollMs);
        connect(poll_timer_, &QTimer::timeout, this, &ImageRow::poll_clip);
    }
    poll_timer_->start();
}

void ImageRow::poll_clip() {
    if (destroyed_) {
        return;
    }
    if (clip_playing()) {
        poll_timer_->start();
        return;
    }
    // Moving the handle out leaves clip_ null, so the row no longer counts as playing when the
    // button is reset.
    panel_->release_sound(std::move(clip_));
    reset_play_button();
}

void ImageRow::stop_clip() {
    // Raised before the early return below, so a sample still being synthesised is called off even
    // when no clip is playing.
    ++sound_serial_;
    if (poll_timer_ != nullptr) {
        poll_timer_->stop();
    }
    if (!clip_) {
        return;
    }
    panel_->release_sound(std::move(clip_));
    reset_play_button();
}

// Stops both of the row's sounds. sample_ is handed over without a test, so release_sound has to
// accept a null handle.
void ImageRow::stop_audio() {
    stop_clip();
    panel_->release_sound(std::move(sample_));
}

} // namespace tav::review

// Compiled here rather than in the shared moc unit, so this file links on its own.
#include "moc_row_actions.cpp"
