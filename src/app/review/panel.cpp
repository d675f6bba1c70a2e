/*
 * Shows the project's pictures as a scrolling list in which a row is a widget only while it is
 * near the viewport, is the first or last, or holds state of its own. The model owns the entries;
 * rows are found by entry id and sit at position times the fixed row height. Scrolling, resizing
 * and list changes end in fit_rows_to_view, which builds what is shown, drops what is far and
 * leaves the near rows to timed batches. Slow work runs on thread pools and comes back through
 * post_, where counters tell stale results from current ones. Progress goes into the model and
 * into id-keyed records, from which build_row restores rows built later.
 */
#include "app/review/panel.h"

#include "app/review/image_row.h"
#include "app/review/key_filter.h"
#include "app/review/thumb_jobs.h"
#include "app/widgets/colours.h"
#include "app/widgets/label.h"
#include "core/config.h"
#include "core/imaging/framing.h"
#include "core/platform/platform.h"
#include "core/project/entry.h"
#include "core/services/speech.h"

#include <QApplication>
#include <QFrame>
#include <QGridLayout>
#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>
#include <QResizeEvent>
#include <QScrollArea>
#include <QScrollBar>
#include <QTimer>
#include <QVBoxLayout>
#include <algorithm>
#include <cmath>
#include <set>

namespace tav::review {

namespace fs = std::filesystem;
using widgets::colour;
using widgets::ColourPair;
using widgets::plain_label;
using widgets::Role;

namespace {

// What a thumbnail worker needs of each entry that has a thumbnail. Entries never change once
// made, so the worker may read them while the document moves on.
struct ThumbJob {
    // The result is delivered by id, because the row may have been dropped or rebuilt by the time
    // the worker has finished.
    long long id;
    // Holding the shared pointer keeps this entry alive even when the model has replaced it.
    app::EntryPtr entry;
    // Already joined to the project folder when the entry names a relative path, so the worker
    // needs nothing from the model.
    fs::path thumb;
};

// Makes the jobs in list order. Entries with an empty thumbnail path, such as the placeholders
// begin_identify makes, are left out because there is no file to write.
std::vector<ThumbJob> thumb_jobs(const std::vector<app::EntryPtr>& entries,
                                 const fs::path& project_dir) {
    std::vector<ThumbJob> jobs;
    for (const app::EntryPtr& entry : entries) {
        const std::string thumb = project::EntryView(*entry).thumb_path();
        if (thumb.empty()) {
            continue;
        }
        fs::path path = thumb;
        if (path.is_relative()) {
            path = project_dir / path;
        }
        jobs.push_back({project::EntryView(*entry).id(), entry, path});
    }
    return jobs;
}

ColourPair secondary() {
    return colour(Role::Hint);
}
ColourPair accent() {
    return colour(Role::Accent);
}

// Adds an "s" for every count but 1: "1 image", "0 images", "3 images".
QString plural(long long n, const QString& word) {
    return QString::number(n) + " " + word + (n == 1 ? "" : "s");
}

// Starts from the button's own palette, so roles other than the two set here stay as they are. The
// pair is resolved to one colour now, which is why the colours have to be painted again when the
// theme changes.
void paint_button(QPushButton* button, const ColourPair& background, const ColourPair& text) {
    QPalette palette = button->palette();
    palette.setColor(QPalette::Button, widgets::resolve(background));
    palette.setColor(QPalette::ButtonText, widgets::resolve(text));
    button->setPalette(palette);
}

void paint_text(QWidget* widget, const ColourPair& colour) {
    QPalette palette = widget->palette();
    palette.setColor(QPalette::WindowText, widgets::resolve(colour));
    widget->setPalette(palette);
}

} // namespace

// The order matters: the widgets must exist before show_empty_state fills them, and the model's
// signals are connected last, so what the model emits while show_empty_state closes it does not
// reach these handlers.
ReviewPanel::ReviewPanel(app::ProjectModel& model, std::function<bool()> is_busy, QWidget* master)
    : QWidget(master), model_(model), is_busy_(std::move(is_busy)),
      reframe_generation_(std::make_shared<std::atomic<unsigned>>(0)) {
    if (!is_busy_) {
        throw std::invalid_argument("ReviewPanel needs to know when a job runs");
    }
    // Two threads share thumbnail decoding and the listing of voices.
    workers_.setMaxThreadCount(2);
    // Full re-framing walks and single redone thumbnails both queue here. With one thread they run
    // one after another, so two jobs never work on the same thumbnail file at once.
    reframe_pool_.setMaxThreadCount(1);
    // Generations mostly wait for the network or the speech engine: many rows may wait at once.
    row_workers_.setMaxThreadCount(16);
    build_widgets();
    key_filter_ = new KeyFilter(this);
    qApp->installEventFilter(key_filter_);
    show_empty_state();
    connect(&model_, &app::ProjectModel::restored, this, &ReviewPanel::on_restored);
    connect(&model_, &app::ProjectModel::entry_changed, this, [this](long long id) {
        // A picture without a built row needs nothing here: the row reads the current entry from
        // the model when it is built.
        if (ImageRow* row = row_for(id)) {
            row->entry_changed();
        }
    });
}

// Shuts down in order: stop the keys, cancel the re-framing walk, close the way back to the panel,
// silence the rows, then wait for the pools. The waits are needed because work in the pools
// captures this panel; closing post_ before them keeps results that arrive meanwhile from running
// on a panel that is going.
ReviewPanel::~ReviewPanel() {
    qApp->removeEventFilter(key_filter_);
    // An older walk stops after its current picture; queued posts die with the panel.
    ++*reframe_generation_;
    *closing_ = true;
    post_.close();
    // Rows hand their sounds to the workers as they go, so they go first.
    for (ImageRow* row : rows_) {
        row->tear_down();
    }
    reframe_pool_.waitForDone();
    workers_.waitForDone();
    // Waited for after the rows are torn down, because release_sound queues the stopping of their
    // sounds in this pool.
    row_workers_.waitForDone();
}

// ---- Widgets. ----

void ReviewPanel::build_widgets() {
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(0);

    auto* header = new QWidget(this);
    auto* header_layout = new QHBoxLayout(header);
    header_layout->setContentsMargins(10, 0, 0, 0);
    header_label_ = plain_label({}, 13, true, header);
    generate_all_ = new QPushButton("Generate All Text", header);
    generate_all_->setFixedSize(150, 26);
    generate_all_->hide();
    connect(generate_all_, &QPushButton::clicked, this, &ReviewPanel::generate_all_requested);
    hint_label_ = plain_label({}, 11, false, header);
    header_controls_ = new QWidget(header);
    auto* controls_layout = new QHBoxLayout(header_controls_);
    controls_layout->setContentsMargins(0, 0, 0, 0);
    header_layout->addWidget(header_label_);
    header_layout->addWidget(generate_all_);
    header_layout->addStretch(1);
    header_layout->addWidget(hint_label_);
    header_layout->addWidget(header_controls_);
    layout->addWidget(header);
    layout->addSpacing(5);

    // The selection bar sits in a strip of fixed height: were it to come and go as a row of the
    // layout, the list below would move with it.
    auto* strip = new QWidget(this);
    strip->setFixedHeight(32);
    auto* strip_layout = new QHBoxLayout(strip);
    strip_layout->setContentsMargins(0, 0, 0, 0);
    strip_layout->setSpacing(0);
    selection_bar_ = new QWidget(strip);
    auto* bar_layout = new QHBoxLayout(selection_bar_);
    bar_layout->setContentsMargins(12, 2, 0, 2);
    selection_label_ = plain_label({}, 12, true, selection_bar_);
    auto* generate_selected = new QPushButton("Generate Text", selection_bar_);
    generate_selected->setFixedSize(120, 26);
    auto* delete_button = new QPushButton("Delete", selection_bar_);
    delete_button->setFixedSize(80, 26);
    auto* deselect = new QPushButton("Deselect", selection_bar_);
    deselect->setFixedSize(90, 26);
    generate_selected->setAccessibleName("Generate text for the selected pictures");
    delete_button->setAccessibleName("Delete the selected pictures");
    deselect->setAccessibleName("Deselect all pictures");
    bar_layout->addWidget(selection_label_);
    bar_layout->addSpacing(14);
    bar_layout->addWidget(generate_selected);
    bar_layout->addWidget(delete_button);
    bar_layout->addWidget(deselect);
    bar_layout->addStretch(1);
    connect(generate_selected, &QPushButton::clicked, this, [this] {
        // The selection is read at the click, not when the button is made; an empty one sends no
        // signal.
        const std::vector<Json> entries = selected_entries();
        if (!entries.empty()) {
            Q_EMIT generate_selected_requested(entries);
        }
    });
    connect(delete_button, &QPushButton::clicked, this, [this] { delete_selected(); });
    connect(deselect, &QPushButton::clicked, this, [this] { clear_selection(); });
    selection_bar_->hide();
    strip_layout->addWidget(selection_bar_);
    layout->addWidget(strip);

    list_cell_ = new QWidget(this);
    auto* grid = new QGridLayout(list_cell_);
    grid->setContentsMargins(0, 0, 0, 0);
    grid->setSpacing(0);
    column_headers_ = new QWidget(list_cell_);
    auto* headers = new QHBoxLayout(column_headers_);
    headers->setContentsMargins(4, 0, 6, 0);
    headers->setSpacing(0);
    headers->addSpacing(28);
    auto* image_header = plain_label("Image", 11, true, column_headers_);
    image_header->setFixedWidth(211);
    headers->addWidget(image_header);
    headers->addWidget(plain_label("Description", 11, true, column_headers_), 1);
    headers->addSpacing(204);
    grid->addWidget(column_headers_, 0, 0);
    scroll_ = new QScrollArea(list_cell_);
    // layout_content sizes the content by hand from the number of entries, so the scroll area must
    // not resize it to the viewport.
    scroll_->setWidgetResizable(false);
    scroll_->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    scroll_->setFrameShape(QFrame::NoFrame);
    // A click on the list gives it focus for the grid's keys, so a screen reader needs something
    // to call it; Tab passes it by and goes straight to the rows' controls.
    scroll_->setAccessibleName("Pictures");
    scroll_->setFocusPolicy(Qt::ClickFocus);
    scroll_->verticalScrollBar()->setSingleStep(30);
    content_ = new QWidget();
    scroll_->setWidget(content_);
    // The viewport's own size is watched, not the panel's, because the width of the rows follows
    // the viewport, which also changes when the scroll bar comes or goes.
    scroll_->viewport()->installEventFilter(this);
    // Each scroll movement builds the rows that come into view and lets far ones go; without this
    // connection the list would show blank space beyond the rows built first.
    connect(scroll_->verticalScrollBar(), &QScrollBar::valueChanged, this,
            &ReviewPanel::fit_rows_to_view);
    grid->addWidget(scroll_, 1, 0);
    // The cover shares the grid cell of the scroll area, so it lies exactly over the list and
    // hides it without moving anything.
    cover_ = new QFrame(list_cell_);
    cover_->setAutoFillBackground(true);
    grid->addWidget(cover_, 1, 0);
    cover_->hide();
    layout->addWidget(list_cell_, 1);

    add_more_ = new QPushButton(QStringLiteral("＋  Add more images"), this);
    add_more_->setFixedHeight(30);
    add_more_->hide();
    connect(add_more_, &QPushButton::clicked, this, &ReviewPanel::add_images_requested);
    layout->addSpacing(6);
    layout->addWidget(add_more_);

    cover_timer_ = new QTimer(this);
    cover_timer_->setSingleShot(true);
    cover_timer_->setInterval(kCoverLiftMs);
    connect(cover_timer_, &QTimer::timeout, this, &ReviewPanel::lift_cover);
    // An interval of 0 makes the timer fire on a later turn of the event loop. Batches therefore
    // alternate with input and painting instead of holding them up until all near rows are built.
    batch_timer_ = new QTimer(this);
    batch_timer_->setSingleShot(true);
    batch_timer_->setInterval(0);
    connect(batch_timer_, &QTimer::timeout, this, &ReviewPanel::build_batch);
    thumbs_timer_ = new QTimer(this);
    thumbs_timer_->setSingleShot(true);
    thumbs_timer_->setInterval(0);
    connect(thumbs_timer_, &QTimer::timeout, this, &ReviewPanel::show_ready_thumbnails);

    // The three selection buttons are locals, so the handler captures their pointers; the other
    // widgets are reached through members.
    widgets::Theme::instance().follow(this, [this, generate_selected, delete_button, deselect] {
        paint_text(hint_label_, secondary());
        paint_button(generate_all_, accent(), colour(Role::OnColour));
        paint_button(generate_selected, accent(), colour(Role::OnColour));
        paint_button(delete_button, colour(Role::Error), colour(Role::OnColour));
        paint_button(deselect, colour(Role::Secondary), colour(Role::OnColour));
        paint_button(add_more_, colour(Role::Add), colour(Role::OnColour));
        QPalette palette = cover_->palette();
        const QColor list_colour = scroll_->viewport()->palette().color(QPalette::Window);
        // The cover must be opaque. If the list's background has any transparency the rows would
        // show through it, so the theme's list colour is used instead.
        palette.setColor(QPalette::Window, list_colour.alpha() == 255
                                               ? list_colour
                                               : widgets::resolve(colour(Role::ListBackground)));
        cover_->setPalette(palette);
        // The empty-list button comes and goes with its message, so it may be absent when the
        // theme changes.
        if (empty_button_ != nullptr) {
            paint_button(empty_button_, colour(Role::EmptyButton), colour(Role::EmptyButtonText));
        }
    });
}

bool ReviewPanel::eventFilter(QObject* watched, QEvent* event) {
    // Only watches: the event goes on to the base class, so the viewport still handles its resize.
    if (watched == scroll_->viewport() && event->type() == QEvent::Resize) {
        layout_content();
    }
    return QWidget::eventFilter(watched, event);
}

// ---- Header and Generate-All. ----

bool ReviewPanel::is_busy() const {
    // A callback that throws counts as no job running, so the exception does not escape into the
    // code that updates the header.
    try {
        return is_busy_();
    } catch (...) {
        return false;
    }
}

void ReviewPanel::set_header() {
    const int n = entry_count();
    QString text;
    // Tested before the count, because during an import without text the model holds no entries
    // yet and the header would otherwise read "No project".
    if (importing_) {
        text = "  Importing " + plural(importing_count_, "image") + "…";
    } else if (n == 0) {
        text = "No project";
    } else {
        text = plural(n, "image");
        if (!project_name_.empty()) {
            text = QString::fromStdString(project_name_) + QStringLiteral("  ·  ") + text;
        }
        if (model_.export_mode() == project::ExportMode::Sequence) {
            text += QStringLiteral("  —  sequence order (drag ⠿ or use ▲▼)");
        }
    }
    header_label_->setText(text);
    hint_label_->setText(n > 0 ? "Click an image to crop / reframe" : "");
    refresh_generate_all();
}

QString ReviewPanel::header_text() const {
    return header_label_->text();
}
QString ReviewPanel::hint_text() const {
    return hint_label_->text();
}

int ReviewPanel::count_missing_text() const {
    int missing = 0;
    for (const app::EntryPtr& entry : model_.entries()) {
        if (project::EntryView(*entry).rejected()) {
            continue;
        }
        // The comparison adds 1 for a description that is empty after strip_text, and 0 otherwise.
        // Rejected pictures were skipped above.
        missing += project::strip_text(project::EntryView(*entry).description()).empty();
    }
    return missing;
}

// Called whenever texts, rejections or the busy state may have changed. The button is offered only
// when no job runs and at least one picture that is not rejected lacks text.
void ReviewPanel::refresh_generate_all() {
    const int n = entry_count();
    const int missing = n > 0 ? count_missing_text() : 0;
    // Both busy sources are asked: busy_ is what set_busy was last told, is_busy() asks the
    // callback now.
    if (n == 0 || busy_ || is_busy() || missing == 0) {
        generate_all_->hide();
        return;
    }
    int counted = 0;
    for (const app::EntryPtr& entry : model_.entries()) {
        counted += project::EntryView(*entry).rejected() ? 0 : 1;
    }
    // Rejected pictures count on neither side. With five pictures, one rejected and two lacking
    // text, missing is 2 and counted is 4, so the button says "Missing"; with all four lacking
    // text it says "All".
    generate_all_->setText(missing < counted ? "Generate Missing Text" : "Generate All Text");
    generate_all_->setEnabled(true);
    generate_all_->show();
}

void ReviewPanel::description_typed(long long id) {
    Q_EMIT description_edited(id);
    text_changed();
}

void ReviewPanel::text_changed() {
    refresh_generate_all();
}

void ReviewPanel::set_project_name(const std::string& name) {
    project_name_ = name;
    set_header();
}

// The model takes the mode first, because both calls after it read the mode back from the model.
void ReviewPanel::set_export_mode(project::ExportMode mode) {
    model_.set_export_mode(mode);
    set_header();
    refresh_positions();
}

void ReviewPanel::set_busy(bool busy) {
    busy_ = busy;
    if (!busy) {
        // A job that ended without a last word for a picture leaves nothing working.
        text_working_.clear();
        voice_working_.clear();
    }
    refresh_generate_all();
}

void ReviewPanel::set_add_enabled(bool enabled) {
    add_more_->setEnabled(enabled);
    // This second button exists only while the empty list shows it; show_empty_button copies the
    // enabled state when it makes a new one.
    if (empty_button_ != nullptr) {
        empty_button_->setEnabled(enabled);
    }
}

fs::path ReviewPanel::project_dir() const {
    return model_.project_dir();
}

fs::path ReviewPanel::clips_dir() const {
    // Without a folder named by the model, clips go to "tts_clips" inside the project folder.
    return model_.tts_dir().value_or(project_dir() / "tts_clips");
}

project::SpeechSettings ReviewPanel::tts_params() const {
    return project::project_speech(model_.top());
}

std::string ReviewPanel::step_name(std::string_view verb, const std::vector<long long>& ids) const {
    std::vector<int> positions;
    for (long long id : ids) {
        positions.push_back(position_of(id));
    }
    return app::step_name(verb, positions);
}

void ReviewPanel::stop_all_audio() {
    for (ImageRow* row : rows_) {
        row->stop_audio();
    }
}

void ReviewPanel::stop_any_sound() {
    stop_all_audio();
    Q_EMIT stop_music_requested();
}

bool ReviewPanel::rows_generating() const {
    // Looks at built rows only. That is enough as long as holds_own_state() counts work under way,
    // because let_go then keeps such a row.
    return std::any_of(rows_.begin(), rows_.end(), [](const ImageRow* row) { return row->busy(); });
}

void ReviewPanel::run_row_work(std::function<void()> work,
                               std::function<void(const QString&)> done) {
    app::run_on_worker(row_workers_, post_.handle(), std::move(work), std::move(done));
}

// Takes ownership of the sound and stops it on a worker, so the caller does not wait for stop().
// The destructor waits for this pool, so the stop is finished before the panel is gone. Null is
// accepted and ignored.
void ReviewPanel::release_sound(std::unique_ptr<platform::PlaybackHandle> sound) {
    if (!sound) {
        return;
    }
    // A function object must be copyable, so the handle travels in a shared pointer.
    std::shared_ptr<platform::PlaybackHandle> shared(std::move(sound));
    row_workers_.start([shared] { shared->stop(); });
}

fs::path ReviewPanel::audition_folder() {
    // Made on first use and then kept, so later calls get the same folder.
    if (!auditions_) {
        auditions_ = std::make_unique<TempFolder>("tavelorin-auditions");
    }
    return auditions_->path();
}

// ---- The list: messages, cover and placement. ----

void ReviewPanel::set_list_message(QWidget* message) {
    // Hidden at once, because deleteLater removes the old message only when control returns to the
    // event loop. Until then both messages would be visible.
    if (list_message_ != nullptr) {
        list_message_->deleteLater();
        list_message_->hide();
    }
    list_message_ = message;
    // Finds the button inside the message, if it has one. For a plain label or no message this
    // becomes null, which clears the pointer to a button about to be deleted.
    empty_button_ = message != nullptr ? message->findChild<QPushButton*>() : nullptr;
    if (message != nullptr) {
        message->show();
    }
    layout_content();
}

void ReviewPanel::show_list_message(const QString& text, int font_size) {
    auto* label = plain_label(text, font_size, false, content_);
    label->setAlignment(Qt::AlignLeft | Qt::AlignTop);
    // The margins follow the size of the text: 14 points and up get 40 left and 60 above, smaller
    // text gets 20 and 40.
    label->setContentsMargins(font_size >= 14 ? 40 : 20, font_size >= 14 ? 60 : 40, 0, 0);
    paint_text(label, secondary());
    set_list_message(label);
}

void ReviewPanel::show_empty_button() {
    auto* holder = new QWidget(content_);
    auto* holder_layout = new QVBoxLayout(holder);
    holder_layout->setContentsMargins(40, 40, 40, 40);
    auto* button = new QPushButton(QStringLiteral("＋\n\nClick here to add images"), holder);
    button->setAccessibleName("Add images");
    button->setFixedHeight(180);
    QFont font = button->font();
    font.setPointSize(15);
    button->setFont(font);
    paint_button(button, colour(Role::EmptyButton), colour(Role::EmptyButtonText));
    // The button is new, so it has missed earlier calls of set_add_enabled; the permanent add
    // button remembers their last value.
    button->setEnabled(add_more_->isEnabled());
    connect(button, &QPushButton::clicked, this, &ReviewPanel::add_images_requested);
    holder_layout->addWidget(button);
    holder_layout->addStretch(1);
    set_list_message(holder);
}

int ReviewPanel::row_top(int position) const {
    return position * ImageRow::kHeight;
}

// Sizes the content for every entry, built or not, so the scroll bar covers the whole list: ten
// entries make it 1800 pixels high. The size is set first because place_rows takes its width from
// the content, and the rows shown depend on the scroll range.
void ReviewPanel::layout_content() {
    const int width = scroll_->viewport()->width();
    const int rows_height = row_top(entry_count());
    const int message_height = list_message_ != nullptr ? list_message_->sizeHint().height() : 0;
    // The height is at least 1, also for an empty list without a message.
    content_->resize(width, std::max({rows_height, message_height, 1}));
    if (list_message_ != nullptr) {
        list_message_->setGeometry(0, 0, width, std::max(message_height, 1));
    }
    place_rows();
    fit_rows_to_view();
}

void ReviewPanel::place_rows() {
    const int width = content_->width();
    for (ImageRow* row : rows_) {
        // Uses the position stored in each row, so after a change of order sort_rows has to run
        // before this.
        row->setGeometry(0, row_top(row->grid_row()), width, ImageRow::kHeight);
    }
}

void ReviewPanel::cover_list() {
    cover_->show();
    cover_->raise();
    // Cancels a lift scheduled earlier, which would otherwise uncover the list while it is being
    // rebuilt.
    cover_timer_->stop();
}

void ReviewPanel::schedule_cover_lift() {
    if (cover_->isVisible()) {
        // Starting a running timer restarts it, so a second call puts the lift off by a full
        // interval.
        cover_timer_->start();
    }
}

void ReviewPanel::lift_cover() {
    cover_timer_->stop();
    cover_->hide();
}

bool ReviewPanel::cover_visible() const {
    // Asks whether the cover itself was hidden, not whether it is on screen, so the answer does
    // not depend on the panel being shown.
    return !cover_->isHidden();
}

// ---- Rows. ----

void ReviewPanel::tear_down_rows() {
    // Building stops before anything is removed. set_list_message at the end lays the content out
    // again, and with rows_live_ still true fit_rows_to_view would build rows for the entries the
    // model still holds.
    batch_timer_->stop();
    rows_live_ = false;
    for (ImageRow* row : rows_) {
        // The row object lives on until the event loop deletes it, so it is marked as gone first;
        // callbacks that arrive in between can tell from destroyed().
        row->tear_down();
        row->hide();
        row->deleteLater();
    }
    rows_.clear();
    rows_by_id_.clear();
    if (drop_bar_ != nullptr) {
        drop_bar_->deleteLater();
        drop_bar_ = nullptr;
    }
    set_list_message(nullptr);
}

void ReviewPanel::clear_project() {
    tear_down_rows();
    selected_ids_.clear();
    sel_anchor_id_.reset();
    selection_bar_->hide();
    add_more_->hide();
    importing_ = false;
    text_working_.clear();
    voice_working_.clear();
    text_failures_.clear();
    // Raising the number makes a voice list still being read for the previous project count as
    // stale when it arrives.
    ++load_generation_;
}

void ReviewPanel::show_empty_state() {
    lift_cover();
    // The rows go before the model closes, because a row looks its entry up in the model at each
    // access.
    clear_project();
    model_.close();
    project_name_.clear();
    header_label_->setText("  No project");
    hint_label_->clear();
    refresh_generate_all();
    add_more_->hide();
    column_headers_->hide();
    show_empty_button();
}

// Covers the list, removes the old rows and only then gives the model the new document. The
// header, the voice list and the rows read from the model, so they follow the open;
// start_voice_list also relies on the generation that clear_project has just raised.
void ReviewPanel::load_project(Json data, const fs::path& review_path) {
    cover_list();
    clear_project();
    model_.open(std::move(data), review_path);
    importing_ = false;
    column_headers_->show();
    set_header();
    add_more_->show();
    start_voice_list();
    if (entry_count() > 0) {
        start_building();
    } else {
        show_list_message("No images.", 11);
        schedule_cover_lift();
    }
}

void ReviewPanel::start_voice_list() {
    // One voice list per load, read on a worker: listing runs the speech engine.
    system_voices_.clear();
    const unsigned generation = load_generation_;
    app::UiPost post = post_.handle();
    // The system voices offered are those of the project's language.
    const std::string language = project::description_language(model_.top());
    // The language and generation are copied on the UI thread; the worker reads no member of the
    // panel. The members are touched in the posted function, which runs back on the panel's side.
    workers_.start([this, post, generation, language] {
        std::vector<std::string> voices;
        try {
            voices = services::list_language_voices(language);
        } catch (const std::exception&) {
            // A failed listing ends as an empty list and is delivered like any other.
            voices.clear();
        }
        post([this, generation, voices = std::move(voices)] {
            // Another project was loaded while this list was being read, and that load started a
            // listing of its own.
            if (generation != load_generation_) {
                return;
            }
            system_voices_ = voices;
            // The list is stored in either case, but with the Gemini engine the pickers do not
            // depend on it, so the rows are left alone.
            if (tts_params().engine != project::SpeechEngine::Gemini) {
                for (ImageRow* row : rows_) {
                    row->fill_voices();
                }
            }
        });
    });
}

void ReviewPanel::start_building() {
    rows_signalled_ = false;
    // Must be set before the layout: fit_rows_to_view returns at once while it is false, and no
    // row would be built.
    rows_live_ = true;
    layout_content();
    // The rows the viewport shows came first, built at once; those near it follow in batches.
    Q_EMIT first_rows_built();
    // Rows sit at their final places from the start, so the cover can lift at once.
    schedule_cover_lift();
    // fit_rows_to_view starts the timer when a near row is missing. If none is, nothing would call
    // build_batch and rows_built would never be sent, so it is called directly.
    if (!batch_timer_->isActive()) {
        build_batch();
    }
}

// Gives the first and last position touching the viewport. With the scroll at 0 and a height of
// 360 this is 0 and 359 / 180 = 1; without the -1 the row starting exactly at the lower edge would
// count as shown. The clamps keep both inside the list, and an empty list gives 0 and 0.
std::pair<int, int> ReviewPanel::shown_positions() const {
    const int top = scroll_->verticalScrollBar()->value();
    const int height = std::max(scroll_->viewport()->height(), 1);
    const int last = std::max(entry_count() - 1, 0);
    return {std::clamp(top / ImageRow::kHeight, 0, last),
            std::clamp((top + height - 1) / ImageRow::kHeight, 0, last)};
}

// Adds one screen on each side: if 5 to 8 are shown, a screen is 4 rows and the range is 1 to 12,
// cut at the ends of the list. For an empty list the last position is -1, so loops over the range
// do nothing.
std::pair<int, int> ReviewPanel::near_positions() const {
    const auto [first, last] = shown_positions();
    const int screen = last - first + 1;
    return {std::max(first - screen, 0), std::min(last + screen, entry_count() - 1)};
}

// The central step after scrolling, resizing or a changed list. Visible rows are built immediately
// so that no gap is seen; the rest of the near range is only requested from the timer. Repeated
// calls cost little, since build_row returns a row that already exists.
void ReviewPanel::fit_rows_to_view() {
    if (!rows_live_ || entry_count() == 0) {
        return;
    }
    const int n = entry_count();
    const auto [first, last] = shown_positions();
    // The first and last rows stay built: Tab into the list from the controls before it, and
    // Shift+Tab from those after it, land in them.
    build_row(0);
    for (int p = first; p <= last; ++p) {
        build_row(static_cast<std::size_t>(p));
    }
    build_row(static_cast<std::size_t>(n - 1));
    // Rows far from the viewport let go of their widgets, unless a dialog or popup is open
    // (it may belong to a row) or the row holds state of its own.
    if (QApplication::activeModalWidget() == nullptr &&
        QApplication::activePopupWidget() == nullptr) {
        // The keeping distance is counted in rows: the rows on screen times kKeepScreens.
        const int keep = (last - first + 1) * kKeepScreens;
        // Collected first and dropped afterwards, because let_go erases from rows_ and would
        // invalidate the loop that walks it.
        std::vector<ImageRow*> far;
        for (ImageRow* row : rows_) {
            const int p = row->grid_row();
            if (p != 0 && p != n - 1 && (p < first - keep || p > last + keep)) {
                far.push_back(row);
            }
        }
        for (ImageRow* row : far) {
            let_go(row);
        }
    }
    const auto [near_first, near_last] = near_positions();
    for (int p = near_first; p <= near_last; ++p) {
        // One missing row is reason enough to start the timer; build_batch searches the whole near
        // range again.
        if (row_for(model_.id_at(static_cast<std::size_t>(p))) == nullptr) {
            batch_timer_->start();
            break;
        }
    }
}

// Builds at most kBatchRows missing rows of the near range, then yields to the event loop. The
// range is worked out anew at each call, so a batch follows the user's scrolling rather than the
// place where building began.
void ReviewPanel::build_batch() {
    if (!rows_live_) {
        return;
    }
    const auto [near_first, near_last] = near_positions();
    int built = 0;
    for (int p = near_first; p <= near_last && built < kBatchRows; ++p) {
        const std::size_t position = static_cast<std::size_t>(p);
        if (row_for(model_.id_at(position)) == nullptr) {
            build_row(position);
            ++built;
        }
    }
    // A full batch may mean more are missing. If it happened to be the last one, the next turn
    // builds nothing and falls through to the signal.
    if (built == kBatchRows) {
        batch_timer_->start();
        return;
    }
    // rows_built goes out once per start_building, although scrolling keeps calling this function
    // afterwards.
    if (!rows_signalled_) {
        rows_signalled_ = true;
        refresh_positions();
        Q_EMIT rows_built();
    }
}

// Does the pending batches in one go. The near rows are built directly, so the build_batch at the
// end finds none missing and only sends rows_built if that is still due. append_imported uses this
// to settle the current list before it grows.
void ReviewPanel::finish_building() {
    if (batch_timer_->isActive()) {
        batch_timer_->stop();
        const auto [near_first, near_last] = near_positions();
        for (int p = near_first; p <= near_last; ++p) {
            build_row(static_cast<std::size_t>(p));
        }
        build_batch();
    }
}

// Returns the row at this position, making it if needed, so callers may ask for the same position
// repeatedly. A new row gets back whatever happened while it had no widget: selection, work in
// progress and the last failure.
ImageRow* ReviewPanel::build_row(std::size_t position) {
    const long long id = model_.id_at(position);
    if (ImageRow* built = row_for(id)) {
        return built;
    }
    auto* row = new ImageRow(this, content_, id, static_cast<int>(position), model_.aspect_ratio(),
                             !identify_with_text_);
    row->set_zebra(position % 2 == 0);
    if (std::find(selected_ids_.begin(), selected_ids_.end(), id) != selected_ids_.end()) {
        row->set_selected(true);
    }
    // A pending row is left in the state its constructor gave it.
    if (!row->pending()) {
        // Running work goes before an older failure, so the row does not show an error for an
        // attempt that has been replaced.
        if (text_working_.count(id) != 0) {
            row->set_text_state("working");
        } else if (const auto failed = text_failures_.find(id); failed != text_failures_.end()) {
            row->generation_failed(failed->second.first, failed->second.second);
        }
        if (voice_working_.count(id) != 0) {
            row->set_voice_state("working");
        }
    }
    // The label counts from 1, the grid position from 0.
    row->set_position(static_cast<int>(position) + 1,
                      model_.export_mode() == project::ExportMode::Sequence);
    row->setGeometry(0, row_top(static_cast<int>(position)), content_->width(), ImageRow::kHeight);
    row->show();
    // The row joins the Tab order between its built neighbours.
    const auto after =
        std::upper_bound(rows_.begin(), rows_.end(), static_cast<int>(position),
                         [](int p, const ImageRow* other) { return p < other->grid_row(); });
    if (after != rows_.begin()) {
        row->chain_focus((*std::prev(after))->create_button());
    } else if (after != rows_.end()) {
        // No built row lies above, so the row goes after whatever precedes the next row's handle
        // in the focus chain.
        row->chain_focus((*after)->handle()->previousInFocusChain());
    }
    // Inserting here keeps rows_ sorted by position, which the binary search above depends on.
    // Nothing between the search and this line may change rows_, or the iterator would be invalid.
    rows_.insert(after, row);
    rows_by_id_[id] = row;
    return row;
}

// Drops one row unless it has something to lose. It leaves both rows_ and rows_by_id_ before
// deletion, so the next build_row for the same id makes a new widget instead of returning a dying
// one.
void ReviewPanel::let_go(ImageRow* row) {
    if (row->holds_own_state()) {
        return;
    }
    row->tear_down();
    rows_.erase(std::find(rows_.begin(), rows_.end(), row));
    rows_by_id_.erase(row->id());
    row->hide();
    row->deleteLater();
}

// Takes each row's position from the model and restores the order of rows_ after entries moved.
// Looking up by id works because a row keeps its id wherever it goes.
void ReviewPanel::sort_rows() {
    for (ImageRow* row : rows_) {
        row->set_grid_row(position_of(row->id()));
    }
    std::stable_sort(rows_.begin(), rows_.end(), [](const ImageRow* a, const ImageRow* b) {
        return a->grid_row() < b->grid_row();
    });
}

QString ReviewPanel::description_text(long long id) const {
    return QString::fromStdString(project::strip_text(model_.description(id)));
}

// Moves the focus to another row when Tab leaves this one, and returns true if it did. Needed
// because the next row in the list may have no widgets yet, so the ordinary focus chain would jump
// to the next built one.
bool ReviewPanel::focus_beyond(ImageRow* row, bool next) {
    if (row->tab_neighbour(QApplication::focusWidget(), next) != nullptr) {
        return false;
    }
    const int from = position_of(row->id());
    if (!rows_live_ || from < 0) {
        return false;
    }
    // The nearest row with a control that takes Tab (a picture still being imported may have
    // none).
    const int step = next ? 1 : -1;
    for (int p = from + step; p >= 0 && p < entry_count(); p += step) {
        // Rows are built along the way, one at a time, until one offers a control. Asking with
        // nullptr gives its first control for Tab and its last for Shift+Tab.
        ImageRow* target = build_row(static_cast<std::size_t>(p));
        if (QWidget* control = target->tab_neighbour(nullptr, next)) {
            control->setFocus(next ? Qt::TabFocusReason : Qt::BacktabFocusReason);
            // If this scrolls the list, the scroll bar's signal runs fit_rows_to_view and fills in
            // the surroundings of the new row.
            scroll_->ensureWidgetVisible(control);
            return true;
        }
    }
    return false;
}

void ReviewPanel::refresh_positions() {
    const bool show = model_.export_mode() == project::ExportMode::Sequence;
    for (ImageRow* row : rows_) {
        row->set_position(row->grid_row() + 1, show);
    }
}

// Brings the built rows in line with a changed order: positions first, then stripes, Tab chain,
// geometry and labels, all of which read the new positions. Building comes last, because it
// compares those positions with the viewport.
void ReviewPanel::regrid() {
    sort_rows();
    // The first row is chained only among its own controls; each later one follows the last
    // control of the row before.
    QWidget* last = nullptr;
    for (ImageRow* row : rows_) {
        row->set_zebra(row->grid_row() % 2 == 0);
        // Tab follows the display order, every control of every built row included.
        last = row->chain_focus(last);
    }
    place_rows();
    refresh_positions();
    fit_rows_to_view();
}

ImageRow* ReviewPanel::row_for(long long id) const {
    // Null means that no widget is built, not that the picture is missing; entry_for answers the
    // latter.
    const auto found = rows_by_id_.find(id);
    return found == rows_by_id_.end() ? nullptr : found->second;
}

// ---- Imports and progress. ----

void ReviewPanel::begin_identify(const std::vector<std::string>& paths,
                                 const std::string& aspect_ratio, bool with_text) {
    lift_cover();
    clear_project();
    model_.close();
    // Set before any row is built, since build_row passes it on to the row's constructor.
    identify_with_text_ = with_text;
    const int count = static_cast<int>(paths.size());
    if (!with_text) {
        // Without descriptions there are no placeholder rows: the model opens empty and a message
        // stands in for the list until the result is loaded.
        model_.open_placeholders({}, aspect_ratio);
        importing_ = true;
        importing_count_ = count;
        set_header();
        column_headers_->hide();
        show_list_message("Importing " + plural(count, "image") + "…", 14);
        hint_label_->clear();
        add_more_->hide();
        return;
    }
    const imaging::Crop full;
    std::vector<Json> placeholders;
    for (int i = 0; i < count; ++i) {
        Json entry = Json::object();
        // Ids count from 1 and order_index from 0, so the third path gets id 3 and index 2.
        // on_image_progress finds pictures by these ids and reconcile_after_identify compares them
        // with the finished document, so they must match the ids used by the import.
        entry["id"] = i + 1;
        entry["order_index"] = i;
        entry["source_path"] = project::clean_text(paths[static_cast<std::size_t>(i)]);
        entry["thumb_path"] = "";
        entry["description"] = "";
        // Pending marks a picture still to be filled in: success turns it into approved, a failed
        // text into rejected.
        entry["status"] = "pending";
        entry["source_width"] = 0;
        entry["source_height"] = 0;
        entry["fit_mode"] = config::get_string("DEFAULT_FIT_MODE");
        entry["crop"] = full.to_json();
        entry["scale"] = 1.0;
        entry["pad_style"] = config::get_string("DEFAULT_PAD_STYLE");
        entry["pad_color"] = config::get_string("PAD_COLOR");
        entry["tts_ms"] = nullptr;
        entry["segment_ms"] = nullptr;
        placeholders.push_back(std::move(entry));
    }
    model_.open_placeholders(std::move(placeholders), aspect_ratio);
    column_headers_->show();
    set_header();
    add_more_->show();
    if (count > 0) {
        start_building();
    }
}

// Applies one progress report to the model, to the records of running work and, if it is built, to
// the row. The model comes before the row throughout, because the row draws from its entry. A
// missing row is normal for pictures far from the viewport and must not stop the model from being
// updated.
void ReviewPanel::on_image_progress(long long image_id, const std::string& phase,
                                    const std::string& state, const Json& info) {
    ImageRow* row = row_for(image_id);
    const bool known = entry_for(image_id) != nullptr;
    const bool has_info = info.is_object() && !info.empty();
    // Looks the entry up at each call, because a change to the model replaces the entry and an
    // earlier pointer would show the old status.
    const auto status = [&] {
        const Json* entry = entry_for(image_id);
        return entry == nullptr ? std::string() : project::EntryView(*entry).status();
    };
    if (phase == "image" && state == "done") {
        if (known && has_info) {
            model_.set_facts(image_id, info);
        }
        if (row != nullptr) {
            row->apply_thumbnail();
        }
    } else if (phase == "text" && state == "start") {
        // Remembered by id as well, so that a row built halfway through the work still shows it. A
        // new attempt also wipes the previous failure.
        text_working_.insert(image_id);
        text_failures_.erase(image_id);
        if (row != nullptr) {
            row->set_text_state("working");
        }
    } else if (phase == "text" && state == "done") {
        text_working_.erase(image_id);
        if (known && has_info) {
            // A report may bring facts without a description; the text already in the model then
            // stays.
            if (info.contains("description") && info["description"].is_string()) {
                model_.set_description(image_id, info["description"].get<std::string>());
            }
            model_.set_facts(image_id, info);
            // A picture rejected while its description was being made stays rejected.
            const bool rejected = status() == "rejected" || (row != nullptr && row->rejected());
            model_.set_status(image_id, rejected ? "rejected" : "approved");
        }
        if (row != nullptr) {
            row->apply_identified();
        }
        refresh_generate_all();
    } else if (phase == "text" && state == "imported") {
        text_working_.erase(image_id);
        if (known) {
            if (has_info) {
                model_.set_facts(image_id, info);
            }
            // Only a waiting picture is approved, so one rejected during the import stays
            // rejected.
            if (status() == "pending") {
                model_.set_status(image_id, "approved");
            }
        }
        if (row != nullptr) {
            row->apply_imported();
        }
        refresh_generate_all();
    } else if (phase == "text" && state == "error") {
        text_working_.erase(image_id);
        const std::string reason = has_info ? project::entry_string(info, "reason") : "";
        const std::string summary = has_info ? project::entry_string(info, "summary") : "";
        // Keeps the failure for build_row to show later, as there is no row to hold it. This test
        // must come before the branches below, which turn pending into rejected and would make a
        // failed import look like a failed retry.
        if (row == nullptr && known && status() != "pending") {
            text_failures_[image_id] = {reason, summary};
        }
        // A picture that never got as far as being usable is rejected. One that was already filled
        // in, handled in the next branch, keeps its status and text and only reports the failed
        // attempt.
        if (row != nullptr && row->pending()) {
            if (known) {
                model_.set_status(image_id, "rejected");
            }
            row->mark_failed(reason);
        } else if (row != nullptr) {
            row->generation_failed(reason, summary);
        } else if (known && status() == "pending") {
            // A picture whose row is not built fails as a built row does: rejected.
            model_.set_status(image_id, "rejected");
        }
        refresh_generate_all();
    } else if (phase == "voice" && state == "start") {
        voice_working_.insert(image_id);
        if (row != nullptr) {
            row->set_voice_state("working");
        }
    } else if (phase == "voice" && state == "done") {
        voice_working_.erase(image_id);
        // A new take is on disk at once, so that a render that is killed or fails after it
        // resumes from it instead of paying for it again.
        if (known && has_info && model_.record_take(image_id, info)) {
            model_.write_soon();
        }
        if (row != nullptr) {
            row->set_voice_state("done");
            // After record_take, so the badge and the status line reflect the new take.
            row->refresh_badge();
            row->show_resting_status();
        }
    } else if (phase == "voice" && state == "error") {
        voice_working_.erase(image_id);
        if (row != nullptr) {
            row->set_voice_state("none");
        }
    } else if (phase == "render" && state == "done") {
        // A picture without text has nothing to be spoken, so its voice state is left alone when
        // its render ends.
        if (row != nullptr && known && !project::strip_text(model_.description(image_id)).empty()) {
            row->set_voice_state("done");
        }
    }
}

// Takes over the finished document after begin_identify showed placeholders. If the ids line up
// one by one with the list, the rows stay and are bound to the new entries, which keeps the
// widgets and the scroll position; otherwise the project is loaded from scratch.
void ReviewPanel::reconcile_after_identify(Json data, const fs::path& review_path) {
    std::vector<long long> ids;
    if (data.is_object() && data.contains("images") && data["images"].is_array()) {
        std::vector<std::pair<double, long long>> order;
        for (const Json& entry : data["images"]) {
            // A missing order_index counts as 0. A missing id becomes -1, which cannot match a
            // placeholder, since those count from 1, and so leads to a full load.
            order.emplace_back(project::entry_number(entry, "order_index").value_or(0),
                               project::EntryView(entry).id_if_any().value_or(-1));
        }
        // Entries with equal order_index keep the order they have in the document.
        std::stable_sort(order.begin(), order.end(),
                         [](const auto& a, const auto& b) { return a.first < b.first; });
        for (const auto& item : order) {
            ids.push_back(item.second);
        }
    }
    bool line_up = rows_live_ && !ids.empty() && static_cast<int>(ids.size()) == entry_count();
    // Stops at the first difference. Placeholders 1, 2, 3 against a document ordered 1, 3, 2 fail
    // at the second item; a document with only two pictures already failed on the count.
    for (std::size_t i = 0; line_up && i < ids.size(); ++i) {
        line_up = ids[i] == model_.id_at(i);
    }
    if (!line_up) {
        load_project(std::move(data), review_path);
        return;
    }
    model_.open(std::move(data), review_path);
    importing_ = false;
    // This path skips clear_project, so the number is raised here; otherwise a voice list still on
    // its way would count as current beside the one started below.
    ++load_generation_;
    for (ImageRow* row : rows_) {
        row->rebind();
        row->set_aspect_ratio(model_.aspect_ratio());
    }
    column_headers_->show();
    add_more_->show();
    set_header();
    refresh_positions();
    start_voice_list();
    Q_EMIT project_changed();
}

std::vector<std::string>
ReviewPanel::filter_new_paths(const std::vector<std::string>& paths) const {
    std::vector<std::string> fresh;
    // Without an open project file nothing is accepted as new.
    if (!model_.review_path()) {
        return fresh;
    }
    std::set<std::string> seen;
    for (const app::EntryPtr& entry : model_.entries()) {
        seen.insert(entry_source_file(*entry).native());
    }
    for (const std::string& path : paths) {
        // insert reports whether the path was absent, which removes both files already in the list
        // and repeats within the request: with a in the list, the paths a, b, b give just b. Paths
        // are compared as plain strings.
        if (seen.insert(path).second) {
            fresh.push_back(path);
        }
    }
    return fresh;
}

void ReviewPanel::append_imported(std::vector<Json> entries) {
    if (entries.empty()) {
        return;
    }
    finish_building();
    cover_list();
    // The step is recorded before the list changes, so it stands for the state without the new
    // pictures.
    model_.push_step(app::step_name("Add", entries.size()));
    model_.append(std::move(entries));
    // Rows were not live, so a message may be standing in the list's place. Removing it while
    // rows_live_ is still false only adjusts sizes; the rows are built by the layout below.
    if (!rows_live_) {
        set_list_message(nullptr);
        column_headers_->show();
    }
    rows_live_ = true;
    // The new last row is built; the others are built as they come near the viewport.
    layout_content();
    add_more_->show();
    set_header();
    refresh_positions();
    schedule_cover_lift();
    Q_EMIT project_changed();
}

// ---- Re-framing. ----

void ReviewPanel::apply_aspect_ratio(const std::string& ratio) {
    // Stores the ratio and renders all thumbnails again in one background walk. A newer call makes
    // the older walk stop, so after several quick changes only the last ratio is worked through to
    // the end.
    if (entry_count() == 0) {
        return;
    }
    model_.set_aspect_ratio(ratio);
    for (ImageRow* row : rows_) {
        row->set_aspect_ratio(ratio);
    }
    set_header();

    // The worker gets the entries as they are now; later changes make new ones.
    std::vector<ThumbJob> jobs = thumb_jobs(model_.entries(), project_dir());
    // The counter is shared with the worker, which compares it before each picture; its posts
    // compare it again, because they may run after a later call.
    const unsigned generation = ++*reframe_generation_;
    // Counts walks whose closing post has not run, including overtaken ones. Two quick calls make
    // it 2, the abandoned walk brings it to 1, and the second walk to 0, which releases the
    // waiting functions.
    ++reframe_walks_;
    app::UiPost post = post_.handle();
    auto current = reframe_generation_;
    reframe_pool_.start([this, post, current, generation, ratio, jobs = std::move(jobs)] {
        for (const ThumbJob& job : jobs) {
            if (current->load() != generation) {
                break;
            }
            try {
                regenerate_thumbnail(*job.entry, ratio, job.thumb);
            } catch (const std::exception&) {
                // The row then shows the old file or renders one in memory.
            }
            // Posted even after a failure, so the row reloads in either case, and picture by
            // picture, so the list updates as the walk goes on.
            post([this, current, generation, id = job.id] {
                if (current->load() != generation) {
                    return;
                }
                if (ImageRow* row = row_for(id)) {
                    row->reload_thumbnail();
                }
            });
        }
        post([this, current, generation] {
            // Only the walk that is still current writes the project, and only if the project has
            // a file.
            if (current->load() == generation && model_.review_path()) {
                model_.write_at_once();
            }
            if (--reframe_walks_ == 0) {
                std::vector<std::function<void()>> waiting;
                // Emptied before the calls, because a waiting function may start another walk or
                // register again; adding to the vector being looped over would invalidate the
                // loop.
                waiting.swap(after_reframe_);
                for (auto& then : waiting) {
                    then();
                }
            }
        });
    });
}

bool ReviewPanel::reframe_running() const {
    return reframe_walks_ > 0;
}

void ReviewPanel::after_reframe(std::function<void()> then) {
    // With no walk running the function is called before this returns, so callers must be ready
    // for both cases. Thumbnails queued by redo_thumbnails do not raise the counter and are not
    // waited for.
    if (reframe_walks_ == 0) {
        then();
        return;
    }
    after_reframe_.push_back(std::move(then));
}

void ReviewPanel::apply_framing(long long id, const Json& framed) {
    const Json* entry = entry_for(id);
    // An unknown id or a framing equal to the present one leaves no step behind and renders
    // nothing.
    if (entry == nullptr || !app::framing_differs(*entry, framed)) {
        return;
    }
    model_.push_step(step_name("Frame", {id}));
    model_.set_framing(id, framed);
    // The entry is looked up again: set_framing has replaced it, and the pointer from above shows
    // the old framing.
    redo_thumbnails({*entry_for(id)});
    model_.schedule_autosave();
}

void ReviewPanel::redo_thumbnails(const std::vector<Json>& entries) {
    std::vector<app::EntryPtr> shared;
    for (const Json& entry : entries) {
        // Copies each entry, so the worker has its own data whatever the model does next.
        shared.push_back(std::make_shared<const Json>(entry));
    }
    std::vector<ThumbJob> jobs = thumb_jobs(shared, project_dir());
    app::UiPost post = post_.handle();
    // There is no generation check here: these few jobs run to the end. If the ratio changes
    // meanwhile, the walk is queued behind them in the same single thread and renders the files
    // again.
    reframe_pool_.start([this, post, ratio = model_.aspect_ratio(), jobs = std::move(jobs)] {
        for (const ThumbJob& job : jobs) {
            try {
                regenerate_thumbnail(*job.entry, ratio, job.thumb);
            } catch (const std::exception&) {
                // The row then renders its thumbnail in memory.
            }
            post([this, id = job.id] {
                if (ImageRow* row = row_for(id)) {
                    row->reload_thumbnail();
                }
            });
        }
    });
}

void ReviewPanel::load_thumbnail(QObject* guard, fs::path file, Json entry, std::string ratio,
                                 int box, std::function<void(QImage)> done) {
    // Decoding even a small PNG costs more than building half a row, so it happens here too.
    app::UiPost post = post_.handle();
    // The guard is usually shorter-lived than the work. The pointer becomes null when its object
    // is deleted, and it is tested just before done runs, not on the worker.
    QPointer<QObject> target(guard);
    workers_.start([this, post, target, file = std::move(file), entry = std::move(entry),
                    ratio = std::move(ratio), box, done = std::move(done)] {
        QImage image;
        try {
            // A named file is decoded; an empty path means the thumbnail is rendered in memory
            // from the entry and the ratio.
            if (!file.empty()) {
                image.load(QString::fromStdString(file.string()));
            } else {
                const std::string png = render_thumbnail_png(entry, ratio);
                image.loadFromData(reinterpret_cast<const uchar*>(png.data()),
                                   static_cast<int>(png.size()), "PNG");
            }
        } catch (const std::exception&) {
            // A failure still ends in a call of done, with a null image, so the caller is not left
            // waiting.
            image = QImage();
        }
        // Shrinks but never enlarges: for a box of 150, a 300 by 200 picture becomes 150 by 100,
        // and a 90 by 60 one stays as it is.
        if (!image.isNull() && (image.width() > box || image.height() > box)) {
            image = image.scaled(box, box, Qt::KeepAspectRatio, Qt::SmoothTransformation);
        }
        post([this, target, done, image] {
            // Workers finish faster than pictures can be shown; applying a burst of results in
            // one go would stall the event loop, so they are shown a few per turn.
            thumbs_ready_.push_back([target, done, image] {
                if (target) {
                    done(image);
                }
            });
            if (!thumbs_timer_->isActive()) {
                thumbs_timer_->start();
            }
        });
    });
}

// Applies at most kThumbsPerTurn results in order of arrival, then starts the timer again if some
// are left, so input and painting get their turn in between.
void ReviewPanel::show_ready_thumbnails() {
    for (int k = 0; k < kThumbsPerTurn && !thumbs_ready_.empty(); ++k) {
        // Taken out of the queue before it is called, so the queue is already consistent if the
        // call adds to it.
        const std::function<void()> apply = std::move(thumbs_ready_.front());
        thumbs_ready_.pop_front();
        apply();
    }
    if (!thumbs_ready_.empty()) {
        thumbs_timer_->start();
    }
}

// ---- Scrolling. ----

void ReviewPanel::scroll_list(int raw, bool touchpad) {
    QScrollBar* bar = scroll_->verticalScrollBar();
    // The whole list fits the viewport, so there is nothing to move.
    if (bar->maximum() <= bar->minimum()) {
        return;
    }
    // A trackpad moves the list by the pointer's own distance; a wheel by one step a notch, and
    // a high-resolution wheel by its share of a notch (never nothing).
    long long pixels =
        touchpad ? raw : std::llround(static_cast<double>(raw) * bar->singleStep() / 120.0);
    if (pixels == 0 && raw != 0) {
        pixels = raw > 0 ? 1 : -1;
    }
    // Positive values move towards the top, hence the minus. The scroll bar limits the result to
    // its range, and a real change runs fit_rows_to_view through its signal.
    bar->setValue(bar->value() - static_cast<int>(pixels));
}

} // namespace tav::review
