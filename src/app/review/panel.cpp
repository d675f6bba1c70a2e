#include "app/review/panel.h"

#include "app/review/image_row.h"
#include "app/review/key_filter.h"
#include "app/review/thumb_jobs.h"
#include "app/widgets/colours.h"
#include "core/config.h"
#include "core/imaging/framing.h"
#include "core/platform/platform.h"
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
#include <iostream>
#include <set>

namespace tav::review {

namespace fs = std::filesystem;
using widgets::ColourPair;
using widgets::pair;

namespace {

// What a thumbnail worker needs of each entry that has a thumbnail: copies made on the interface
// thread, so the worker never reads the live document.
struct ThumbJob {
    long long id;
    Json entry;
    fs::path thumb;
};

template <typename Entries>
std::vector<ThumbJob> thumb_jobs(const Entries& entries, const fs::path& project_dir) {
    std::vector<ThumbJob> jobs;
    for (const Json& entry : entries) {
        const std::string thumb = project::entry_string(entry, "thumb_path");
        if (thumb.empty()) {
            continue;
        }
        fs::path path = thumb;
        if (path.is_relative()) {
            path = project_dir / path;
        }
        jobs.push_back({project::entry_int(entry, "id").value_or(0), entry, path});
    }
    return jobs;
}

ColourPair secondary() {
    return pair("gray35", "gray70");
}
ColourPair accent() {
    return pair("#3b8ed0", "#1f6aa5");
}

QString plural(long long n, const QString& word) {
    return QString::number(n) + " " + word + (n == 1 ? "" : "s");
}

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

QLabel* plain_label(const QString& text, int size, bool bold, QWidget* parent) {
    auto* label = new QLabel(text, parent);
    label->setTextFormat(Qt::PlainText);
    QFont font = label->font();
    font.setPointSize(size);
    font.setBold(bold);
    label->setFont(font);
    return label;
}

double order_of(const Json& entry) {
    return project::entry_number(entry, "order_index").value_or(0);
}

} // namespace

ReviewPanel::ReviewPanel(QWidget* master, Callbacks callbacks)
    : QWidget(master), callbacks_(std::move(callbacks)),
      aspect_ratio_(config::get_string("DEFAULT_ASPECT_RATIO")),
      reframe_generation_(std::make_shared<std::atomic<unsigned>>(0)) {
    workers_.setMaxThreadCount(2);
    reframe_pool_.setMaxThreadCount(1);
    // Generations mostly wait for the network or the speech engine: many rows may wait at once.
    row_workers_.setMaxThreadCount(16);
    build_widgets();
    key_filter_ = new KeyFilter(this);
    qApp->installEventFilter(key_filter_);
    show_empty_state();
}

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
    connect(generate_all_, &QPushButton::clicked, this, [this] {
        if (callbacks_.on_generate_all_text) {
            callbacks_.on_generate_all_text();
        }
    });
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
        const std::vector<Json> entries = selected_entries();
        if (!entries.empty() && callbacks_.on_generate_selected) {
            callbacks_.on_generate_selected(entries);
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
    scroll_->viewport()->installEventFilter(this);
    connect(scroll_->verticalScrollBar(), &QScrollBar::valueChanged, this,
            &ReviewPanel::fit_rows_to_view);
    grid->addWidget(scroll_, 1, 0);
    cover_ = new QFrame(list_cell_);
    cover_->setAutoFillBackground(true);
    grid->addWidget(cover_, 1, 0);
    cover_->hide();
    layout->addWidget(list_cell_, 1);

    add_more_ = new QPushButton(QStringLiteral("＋  Add more images"), this);
    add_more_->setFixedHeight(30);
    add_more_->hide();
    connect(add_more_, &QPushButton::clicked, this, [this] {
        if (callbacks_.on_add_images) {
            callbacks_.on_add_images();
        }
    });
    layout->addSpacing(6);
    layout->addWidget(add_more_);

    cover_timer_ = new QTimer(this);
    cover_timer_->setSingleShot(true);
    cover_timer_->setInterval(kCoverLiftMs);
    connect(cover_timer_, &QTimer::timeout, this, &ReviewPanel::lift_cover);
    batch_timer_ = new QTimer(this);
    batch_timer_->setSingleShot(true);
    batch_timer_->setInterval(0);
    connect(batch_timer_, &QTimer::timeout, this, &ReviewPanel::build_batch);
    thumbs_timer_ = new QTimer(this);
    thumbs_timer_->setSingleShot(true);
    thumbs_timer_->setInterval(0);
    connect(thumbs_timer_, &QTimer::timeout, this, &ReviewPanel::show_ready_thumbnails);
    autosave_timer_ = new QTimer(this);
    autosave_timer_->setSingleShot(true);
    connect(autosave_timer_, &QTimer::timeout, this, &ReviewPanel::autosave_fired);

    widgets::Theme::instance().follow(this, [this, generate_selected, delete_button, deselect] {
        paint_text(hint_label_, secondary());
        paint_button(generate_all_, accent(), pair("#ffffff"));
        paint_button(generate_selected, accent(), pair("#ffffff"));
        paint_button(delete_button, pair("#b3261e", "#ff6666"), pair("#ffffff"));
        paint_button(deselect, pair("#666666", "#555555"), pair("#ffffff"));
        paint_button(add_more_, pair("#3a7a3a", "#2d6e2d"), pair("#ffffff"));
        QPalette palette = cover_->palette();
        const QColor list_colour = scroll_->viewport()->palette().color(QPalette::Window);
        palette.setColor(QPalette::Window, list_colour.alpha() == 255
                                               ? list_colour
                                               : widgets::resolve(pair("gray92", "gray14")));
        cover_->setPalette(palette);
        if (empty_button_ != nullptr) {
            paint_button(empty_button_, pair("gray85", "gray22"), pair("gray25", "gray80"));
        }
    });
}

bool ReviewPanel::eventFilter(QObject* watched, QEvent* event) {
    if (watched == scroll_->viewport() && event->type() == QEvent::Resize) {
        layout_content();
    }
    return QWidget::eventFilter(watched, event);
}

// ---- Header and Generate-All. ----

int ReviewPanel::entry_count() const {
    return static_cast<int>(images().size());
}

// The list is looked up each time: the window adds members to the document, and an insertion can
// move the document's members in memory (the entries themselves stay where they are).
Json& ReviewPanel::images() {
    return in_document_ ? data_["images"] : empty_images_;
}
const Json& ReviewPanel::images() const {
    return in_document_ ? data_.at("images") : empty_images_;
}

bool ReviewPanel::is_busy() const {
    if (!callbacks_.is_busy) {
        return false;
    }
    try {
        return callbacks_.is_busy();
    } catch (...) {
        return false;
    }
}

void ReviewPanel::set_header() {
    const int n = entry_count();
    QString text;
    if (importing_) {
        text = "  Importing " + plural(importing_count_, "image") + "…";
    } else if (n == 0) {
        text = "No project";
    } else {
        text = plural(n, "image");
        if (!project_name_.empty()) {
            text = QString::fromStdString(project_name_) + QStringLiteral("  ·  ") + text;
        }
        if (export_mode_ == "sequence") {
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
    for (const Json& entry : images()) {
        if (project::entry_string(entry, "status") == "rejected") {
            continue;
        }
        const auto found = rows_by_id_.find(project::entry_int(entry, "id").value_or(-1));
        const bool has =
            found != rows_by_id_.end()
                ? found->second->has_text()
                : !project::strip_text(project::entry_string(entry, "description")).empty();
        missing += has ? 0 : 1;
    }
    return missing;
}

void ReviewPanel::refresh_generate_all() {
    const int n = entry_count();
    const int missing = n > 0 ? count_missing_text() : 0;
    if (n == 0 || busy_ || is_busy() || missing == 0) {
        generate_all_->hide();
        return;
    }
    int counted = 0;
    for (const Json& entry : images()) {
        counted += project::entry_string(entry, "status") == "rejected" ? 0 : 1;
    }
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

void ReviewPanel::set_export_mode(const std::string& mode) {
    export_mode_ = mode;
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
    if (empty_button_ != nullptr) {
        empty_button_->setEnabled(enabled);
    }
}

bool ReviewPanel::has_project() const {
    return entry_count() > 0 && review_path_.has_value();
}

fs::path ReviewPanel::project_dir() const {
    return review_path_ ? review_path_->parent_path() : fs::path();
}

project::SpeechSettings ReviewPanel::tts_params() const {
    return project::project_speech(data_);
}

void ReviewPanel::create_one(const Json& entry) {
    if (callbacks_.on_create_one) {
        callbacks_.on_create_one(entry);
    }
}

void ReviewPanel::stop_all_audio() {
    for (ImageRow* row : rows_) {
        row->stop_audio();
    }
}

void ReviewPanel::stop_any_sound() {
    stop_all_audio();
    if (callbacks_.stop_music_preview) {
        callbacks_.stop_music_preview();
    }
}

bool ReviewPanel::rows_generating() const {
    return std::any_of(rows_.begin(), rows_.end(), [](const ImageRow* row) { return row->busy(); });
}

void ReviewPanel::run_row_work(std::function<void()> work,
                               std::function<void(const QString&)> done) {
    app::run_on_worker(row_workers_, post_.handle(), std::move(work), std::move(done));
}

void ReviewPanel::release_sound(std::unique_ptr<platform::PlaybackHandle> sound) {
    if (!sound) {
        return;
    }
    // A function object must be copyable, so the handle travels in a shared pointer.
    std::shared_ptr<platform::PlaybackHandle> shared(std::move(sound));
    row_workers_.start([shared] { shared->stop(); });
}

fs::path ReviewPanel::audition_folder() {
    if (!auditions_) {
        auditions_ = std::make_unique<TempFolder>("tavelorin-auditions");
    }
    return auditions_->path();
}

// ---- The list: messages, cover and placement. ----

void ReviewPanel::set_list_message(QWidget* message) {
    if (list_message_ != nullptr) {
        list_message_->deleteLater();
        list_message_->hide();
    }
    list_message_ = message;
    empty_button_ = message != nullptr ? message->findChild<QPushButton*>() : nullptr;
    if (message != nullptr) {
        message->show();
    }
    layout_content();
}

void ReviewPanel::show_list_message(const QString& text, int font_size) {
    auto* label = plain_label(text, font_size, false, content_);
    label->setAlignment(Qt::AlignLeft | Qt::AlignTop);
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
    paint_button(button, pair("gray85", "gray22"), pair("gray25", "gray80"));
    button->setEnabled(add_more_->isEnabled());
    connect(button, &QPushButton::clicked, this, [this] {
        if (callbacks_.on_add_images) {
            callbacks_.on_add_images();
        }
    });
    holder_layout->addWidget(button);
    holder_layout->addStretch(1);
    set_list_message(holder);
}

int ReviewPanel::row_top(int position) const {
    return position * ImageRow::kHeight;
}

void ReviewPanel::layout_content() {
    const int width = scroll_->viewport()->width();
    const int rows_height = row_top(entry_count());
    const int message_height = list_message_ != nullptr ? list_message_->sizeHint().height() : 0;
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
        row->setGeometry(0, row_top(row->grid_row()), width, ImageRow::kHeight);
    }
}

void ReviewPanel::cover_list() {
    cover_->show();
    cover_->raise();
    cover_timer_->stop();
}

void ReviewPanel::schedule_cover_lift() {
    if (cover_->isVisible()) {
        cover_timer_->start();
    }
}

void ReviewPanel::lift_cover() {
    cover_timer_->stop();
    cover_->hide();
}

bool ReviewPanel::cover_visible() const {
    return !cover_->isHidden();
}

// ---- Rows. ----

void ReviewPanel::tear_down_rows() {
    batch_timer_->stop();
    rows_live_ = false;
    for (ImageRow* row : rows_) {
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
    cancel_autosave();
    tear_down_rows();
    in_document_ = false;
    empty_images_ = Json::array();
    dirty_ = false;
    selected_ids_.clear();
    sel_anchor_id_.reset();
    selection_bar_->hide();
    add_more_->hide();
    importing_ = false;
    text_working_.clear();
    voice_working_.clear();
    text_failures_.clear();
    ++load_generation_;
}

void ReviewPanel::show_empty_state() {
    lift_cover();
    clear_project();
    project_name_.clear();
    review_path_.reset();
    tts_dir.reset();
    data_ = Json::object();
    header_label_->setText("  No project");
    hint_label_->clear();
    refresh_generate_all();
    add_more_->hide();
    column_headers_->hide();
    show_empty_button();
}

void ReviewPanel::sort_images() {
    auto& list = images().get_ref<Json::array_t&>();
    std::stable_sort(list.begin(), list.end(),
                     [](const Json& a, const Json& b) { return order_of(a) < order_of(b); });
}

void ReviewPanel::adopt(Json data, const fs::path& review_path) {
    data_ = std::move(data);
    if (!data_.is_object()) {
        data_ = Json::object();
    }
    review_path_ = review_path;
    aspect_ratio_ =
        project::entry_string(data_, "aspect_ratio", config::get_string("DEFAULT_ASPECT_RATIO"));
    if (!data_.contains("images") || !data_["images"].is_array()) {
        data_["images"] = Json::array();
    }
    in_document_ = true;
    sort_images();
    tts_dir = fs::absolute(review_path).parent_path() / "tts_clips";
    importing_ = false;
}

void ReviewPanel::load_project(Json data, const fs::path& review_path) {
    cover_list();
    clear_project();
    clear_undo();
    adopt(std::move(data), review_path);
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
    const std::string language = project::description_language(data_);
    workers_.start([this, post, generation, language] {
        std::vector<std::string> voices;
        try {
            voices = services::list_language_voices(language);
        } catch (const std::exception&) {
            voices.clear();
        }
        post([this, generation, voices = std::move(voices)] {
            if (generation != load_generation_) {
                return;
            }
            system_voices_ = voices;
            if (tts_params().engine != "gemini") {
                for (ImageRow* row : rows_) {
                    row->fill_voices();
                }
            }
        });
    });
}

void ReviewPanel::start_building() {
    rows_signalled_ = false;
    rows_live_ = true;
    layout_content();
    // The rows the viewport shows came first, built at once; those near it follow in batches.
    Q_EMIT first_rows_built();
    // Rows sit at their final places from the start, so the cover can lift at once.
    schedule_cover_lift();
    if (!batch_timer_->isActive()) {
        build_batch();
    }
}

std::pair<int, int> ReviewPanel::shown_positions() const {
    const int top = scroll_->verticalScrollBar()->value();
    const int height = std::max(scroll_->viewport()->height(), 1);
    const int last = std::max(entry_count() - 1, 0);
    return {std::clamp(top / ImageRow::kHeight, 0, last),
            std::clamp((top + height - 1) / ImageRow::kHeight, 0, last)};
}

std::pair<int, int> ReviewPanel::near_positions() const {
    const auto [first, last] = shown_positions();
    const int screen = last - first + 1;
    return {std::max(first - screen, 0), std::min(last + screen, entry_count() - 1)};
}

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
        const int keep = (last - first + 1) * kKeepScreens;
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
        if (row_for(project::entry_int(images()[static_cast<std::size_t>(p)], "id").value_or(0)) ==
            nullptr) {
            batch_timer_->start();
            break;
        }
    }
}

void ReviewPanel::build_batch() {
    if (!rows_live_) {
        return;
    }
    const auto [near_first, near_last] = near_positions();
    int built = 0;
    for (int p = near_first; p <= near_last && built < kBatchRows; ++p) {
        const std::size_t position = static_cast<std::size_t>(p);
        if (row_for(project::entry_int(images()[position], "id").value_or(0)) == nullptr) {
            build_row(position);
            ++built;
        }
    }
    if (built == kBatchRows) {
        batch_timer_->start();
        return;
    }
    if (!rows_signalled_) {
        rows_signalled_ = true;
        refresh_positions();
        Q_EMIT rows_built();
    }
}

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

ImageRow* ReviewPanel::build_row(std::size_t position) {
    const long long id = project::entry_int(images()[position], "id").value_or(0);
    if (ImageRow* built = row_for(id)) {
        return built;
    }
    auto* row = new ImageRow(this, content_, id, static_cast<int>(position), aspect_ratio_,
                             !identify_with_text_);
    row->set_zebra(position % 2 == 0);
    if (std::find(selected_ids_.begin(), selected_ids_.end(), id) != selected_ids_.end()) {
        row->set_selected(true);
    }
    if (!row->pending()) {
        if (text_working_.count(id) != 0) {
            row->set_text_state("working");
        } else if (const auto failed = text_failures_.find(id); failed != text_failures_.end()) {
            row->generation_failed(failed->second.first, failed->second.second);
        }
        if (voice_working_.count(id) != 0) {
            row->set_voice_state("working");
        }
    }
    row->set_position(static_cast<int>(position) + 1, export_mode_ == "sequence");
    row->setGeometry(0, row_top(static_cast<int>(position)), content_->width(), ImageRow::kHeight);
    row->show();
    // The row joins the Tab order between its built neighbours.
    const auto after =
        std::upper_bound(rows_.begin(), rows_.end(), static_cast<int>(position),
                         [](int p, const ImageRow* other) { return p < other->grid_row(); });
    if (after != rows_.begin()) {
        row->chain_focus((*std::prev(after))->create_button());
    } else if (after != rows_.end()) {
        row->chain_focus((*after)->handle()->previousInFocusChain());
    }
    rows_.insert(after, row);
    rows_by_id_[id] = row;
    return row;
}

void ReviewPanel::let_go(ImageRow* row) {
    row->apply_to_data();
    if (row->holds_own_state()) {
        return;
    }
    row->tear_down();
    rows_.erase(std::find(rows_.begin(), rows_.end(), row));
    rows_by_id_.erase(row->id());
    row->hide();
    row->deleteLater();
}

int ReviewPanel::position_of(long long id) {
    if (entry_for(id) == nullptr) {
        return -1;
    }
    return static_cast<int>(entry_index_.at(id));
}

void ReviewPanel::sort_rows() {
    for (ImageRow* row : rows_) {
        row->set_grid_row(position_of(row->id()));
    }
    std::stable_sort(rows_.begin(), rows_.end(), [](const ImageRow* a, const ImageRow* b) {
        return a->grid_row() < b->grid_row();
    });
}

QString ReviewPanel::description_text(long long id) {
    if (const ImageRow* row = row_for(id)) {
        return row->description()->toPlainText();
    }
    const Json* entry = entry_for(id);
    return entry == nullptr ? QString()
                            : QString::fromStdString(project::strip_text(
                                  project::entry_string(*entry, "description")));
}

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
        ImageRow* target = build_row(static_cast<std::size_t>(p));
        if (QWidget* control = target->tab_neighbour(nullptr, next)) {
            control->setFocus(next ? Qt::TabFocusReason : Qt::BacktabFocusReason);
            scroll_->ensureWidgetVisible(control);
            return true;
        }
    }
    return false;
}

void ReviewPanel::refresh_positions() {
    const bool show = export_mode_ == "sequence";
    for (ImageRow* row : rows_) {
        row->set_position(row->grid_row() + 1, show);
    }
}

void ReviewPanel::regrid() {
    sort_rows();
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
    const auto found = rows_by_id_.find(id);
    return found == rows_by_id_.end() ? nullptr : found->second;
}

Json* ReviewPanel::entry_for(long long id) {
    Json& list = images();
    const auto at = [&]() -> Json* {
        const auto found = entry_index_.find(id);
        if (found == entry_index_.end() || found->second >= list.size() ||
            project::entry_int(list[found->second], "id") != id) {
            return nullptr;
        }
        return &list[found->second];
    };
    if (Json* entry = at()) {
        return entry;
    }
    // The list changed since the index was made (sorted, grown, replaced): make it again.
    entry_index_.clear();
    for (std::size_t i = 0; i < list.size(); ++i) {
        if (const auto entry_id = project::entry_int(list[i], "id")) {
            entry_index_.emplace(*entry_id, i);
        }
    }
    return at();
}

// ---- Imports and progress. ----

void ReviewPanel::begin_identify(const std::vector<std::string>& paths,
                                 const std::string& aspect_ratio, bool with_text) {
    lift_cover();
    clear_project();
    clear_undo();
    review_path_.reset();
    tts_dir.reset();
    data_ = Json::object();
    aspect_ratio_ = aspect_ratio;
    identify_with_text_ = with_text;
    const int count = static_cast<int>(paths.size());
    if (!with_text) {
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
    for (int i = 0; i < count; ++i) {
        Json entry = Json::object();
        entry["id"] = i + 1;
        entry["order_index"] = i;
        entry["source_path"] = project::clean_text(paths[static_cast<std::size_t>(i)]);
        entry["thumb_path"] = "";
        entry["description"] = "";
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
        empty_images_.push_back(std::move(entry));
    }
    column_headers_->show();
    set_header();
    add_more_->show();
    if (count > 0) {
        start_building();
    }
}

void ReviewPanel::on_image_progress(long long image_id, const std::string& phase,
                                    const std::string& state, const Json& info) {
    ImageRow* row = row_for(image_id);
    Json* entry = entry_for(image_id);
    const bool has_info = info.is_object() && !info.empty();
    const auto copy_facts = [&] {
        for (const char* key : {"thumb_path", "source_width", "source_height"}) {
            if (info.contains(key) && project::truth_value(info[key])) {
                (*entry)[key] = info[key];
            }
        }
    };
    if (phase == "image" && state == "done") {
        if (entry != nullptr && has_info) {
            copy_facts();
        }
        if (row != nullptr) {
            row->apply_thumbnail();
        }
    } else if (phase == "text" && state == "start") {
        text_working_.insert(image_id);
        text_failures_.erase(image_id);
        if (row != nullptr) {
            row->set_text_state("working");
        }
    } else if (phase == "text" && state == "done") {
        text_working_.erase(image_id);
        if (entry != nullptr && has_info) {
            if (info.contains("description")) {
                (*entry)["description"] = info["description"];
            }
            copy_facts();
            // A picture rejected while its description was being made stays rejected.
            const bool rejected = project::entry_string(*entry, "status") == "rejected" ||
                                  (row != nullptr && row->rejected());
            (*entry)["status"] = rejected ? "rejected" : "approved";
        }
        if (row != nullptr) {
            row->apply_identified();
        }
        refresh_generate_all();
    } else if (phase == "text" && state == "imported") {
        text_working_.erase(image_id);
        if (entry != nullptr) {
            if (has_info) {
                copy_facts();
            }
            if (project::entry_string(*entry, "status") == "pending") {
                (*entry)["status"] = "approved";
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
        if (row == nullptr && entry != nullptr &&
            project::entry_string(*entry, "status") != "pending") {
            text_failures_[image_id] = {reason, summary};
        }
        if (row != nullptr && row->pending()) {
            if (entry != nullptr) {
                (*entry)["status"] = "rejected";
            }
            row->mark_failed(reason);
        } else if (row != nullptr) {
            row->generation_failed(reason, summary);
        } else if (entry != nullptr && project::entry_string(*entry, "status") == "pending") {
            // A picture whose row is not built fails as a built row does: rejected.
            (*entry)["status"] = "rejected";
        }
        refresh_generate_all();
    } else if (phase == "voice" && state == "start") {
        voice_working_.insert(image_id);
        if (row != nullptr) {
            row->set_voice_state("working");
        }
    } else if (phase == "voice" && state == "done") {
        voice_working_.erase(image_id);
        // Every member of a take travels together, its digest included, so that a take made
        // here can be reused by the next render; a new take is on disk at once, so that a render
        // that is killed or fails after it resumes from it instead of paying for it again.
        if (entry != nullptr && has_info && project::adopt_narration_take(*entry, info)) {
            save_takes_soon();
        }
        if (row != nullptr) {
            row->set_voice_state("done");
            row->refresh_badge();
            row->show_resting_status();
        }
    } else if (phase == "voice" && state == "error") {
        voice_working_.erase(image_id);
        if (row != nullptr) {
            row->set_voice_state("none");
        }
    } else if (phase == "render" && state == "done") {
        if (row != nullptr && entry != nullptr &&
            !project::strip_text(project::entry_string(*entry, "description")).empty()) {
            row->set_voice_state("done");
        }
    }
}

void ReviewPanel::reconcile_after_identify(Json data, const fs::path& review_path) {
    Json sorted = data.is_object() && data.contains("images") && data["images"].is_array()
                      ? data["images"]
                      : Json::array();
    auto& list = sorted.get_ref<Json::array_t&>();
    std::stable_sort(list.begin(), list.end(),
                     [](const Json& a, const Json& b) { return order_of(a) < order_of(b); });
    bool line_up = rows_live_ && !list.empty() && static_cast<int>(list.size()) == entry_count();
    for (std::size_t i = 0; line_up && i < list.size(); ++i) {
        line_up = project::entry_int(list[i], "id") == project::entry_int(images()[i], "id");
    }
    if (!line_up) {
        load_project(std::move(data), review_path);
        return;
    }
    clear_undo();
    adopt(std::move(data), review_path);
    ++load_generation_;
    empty_images_ = Json::array();
    for (ImageRow* row : rows_) {
        row->rebind();
        row->set_aspect_ratio(aspect_ratio_);
    }
    column_headers_->show();
    add_more_->show();
    set_header();
    refresh_positions();
    start_voice_list();
    if (callbacks_.on_project_changed) {
        callbacks_.on_project_changed();
    }
}

std::vector<std::string>
ReviewPanel::filter_new_paths(const std::vector<std::string>& paths) const {
    std::vector<std::string> fresh;
    if (!review_path_) {
        return fresh;
    }
    std::set<std::string> seen;
    for (const Json& entry : images()) {
        seen.insert(entry_source_file(entry).native());
    }
    for (const std::string& path : paths) {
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
    push_undo("Add images");
    const long long first_id = next_id();
    const int before = entry_count();
    for (std::size_t k = 0; k < entries.size(); ++k) {
        Json& entry = entries[k];
        entry["id"] = first_id + static_cast<long long>(k);
        entry["order_index"] = before + static_cast<int>(k);
        if (!entry.contains("status")) {
            entry["status"] = "approved";
        }
        images().push_back(std::move(entry));
    }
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
    if (callbacks_.on_project_changed) {
        callbacks_.on_project_changed();
    }
}

long long ReviewPanel::next_id() const {
    long long largest = 0;
    const auto scan = [&largest](const Json& list) {
        for (const Json& entry : list) {
            largest = std::max(largest, project::entry_int(entry, "id").value_or(0));
        }
    };
    scan(images());
    for (const Snapshot& snapshot : undo_stack_) {
        scan(snapshot.images);
    }
    return largest + 1;
}

// ---- Re-framing. ----

void ReviewPanel::apply_aspect_ratio(const std::string& ratio) {
    if (entry_count() == 0) {
        return;
    }
    flush_rows_to_data();
    aspect_ratio_ = ratio;
    data_["aspect_ratio"] = ratio;
    const imaging::Size dims = imaging::target_dims(ratio);
    data_["output_resolution"] = Json::array({dims.width, dims.height});
    refit_preset_crops(images(), ratio);
    for (ImageRow* row : rows_) {
        row->set_aspect_ratio(ratio);
    }
    set_header();

    // The worker gets copies made here; it never reads the live document.
    std::vector<ThumbJob> jobs = thumb_jobs(images(), project_dir());
    const unsigned generation = ++*reframe_generation_;
    ++reframe_walks_;
    app::UiPost post = post_.handle();
    auto current = reframe_generation_;
    reframe_pool_.start([this, post, current, generation, ratio, jobs = std::move(jobs)] {
        for (const ThumbJob& job : jobs) {
            if (current->load() != generation) {
                break;
            }
            try {
                regenerate_thumbnail(job.entry, ratio, job.thumb);
            } catch (const std::exception&) {
                // The row then shows the old file or renders one in memory.
            }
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
            if (current->load() == generation && review_path_) {
                try {
                    to_disk();
                } catch (const std::exception& e) {
                    std::cout << "Tavelorin: re-frame save failed: " << e.what() << std::endl;
                    if (callbacks_.on_persist_error) {
                        try {
                            callbacks_.on_persist_error();
                        } catch (...) {
                        }
                    }
                }
            }
            if (--reframe_walks_ == 0) {
                std::vector<std::function<void()>> waiting;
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
    if (reframe_walks_ == 0) {
        then();
        return;
    }
    after_reframe_.push_back(std::move(then));
}

namespace {
const std::array<const char*, 5> kFramingKeys = {"fit_mode", "crop", "scale", "pad_style",
                                                 "pad_color"};
} // namespace

void refit_preset_crops(Json& entries, const std::string& ratio) {
    for (Json& entry : entries) {
        const std::string mode = project::entry_string(entry, "fit_mode");
        if (mode == "fit" || mode == "fill") {
            const double w = project::entry_number(entry, "source_width").value_or(0);
            const double h = project::entry_number(entry, "source_height").value_or(0);
            entry["crop"] =
                imaging::preset_crop(w > 0 ? w : 1, h > 0 ? h : 1, ratio, mode).to_json();
        }
    }
}

bool framing_differs(const Json& a, const Json& b) {
    for (const char* key : kFramingKeys) {
        if (a.value(key, Json()) != b.value(key, Json())) {
            return true;
        }
    }
    return false;
}

void ReviewPanel::apply_framing(long long id, const Json& framed) {
    Json* entry = entry_for(id);
    if (entry == nullptr || !framing_differs(*entry, framed)) {
        return;
    }
    push_undo("Framing");
    for (const char* key : kFramingKeys) {
        if (framed.contains(key)) {
            (*entry)[key] = framed[key];
        }
    }
    redo_thumbnails({*entry});
    schedule_autosave();
}

void ReviewPanel::redo_thumbnails(const std::vector<Json>& entries) {
    std::vector<ThumbJob> jobs = thumb_jobs(entries, project_dir());
    app::UiPost post = post_.handle();
    reframe_pool_.start([this, post, ratio = aspect_ratio_, jobs = std::move(jobs)] {
        for (const ThumbJob& job : jobs) {
            try {
                regenerate_thumbnail(job.entry, ratio, job.thumb);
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
    QPointer<QObject> target(guard);
    workers_.start([this, post, target, file = std::move(file), entry = std::move(entry),
                    ratio = std::move(ratio), box, done = std::move(done)] {
        QImage image;
        try {
            if (!file.empty()) {
                image.load(QString::fromStdString(file.string()));
            } else {
                const std::string png = render_thumbnail_png(entry, ratio);
                image.loadFromData(reinterpret_cast<const uchar*>(png.data()),
                                   static_cast<int>(png.size()), "PNG");
            }
        } catch (const std::exception&) {
            image = QImage();
        }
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

void ReviewPanel::show_ready_thumbnails() {
    for (int k = 0; k < kThumbsPerTurn && !thumbs_ready_.empty(); ++k) {
        const std::function<void()> apply = std::move(thumbs_ready_.front());
        thumbs_ready_.pop_front();
        apply();
    }
    if (!thumbs_ready_.empty()) {
        thumbs_timer_->start();
    }
}

// ---- Saving. ----

void ReviewPanel::flush_rows_to_data() {
    if (entry_count() == 0) {
        return;
    }
    for (ImageRow* row : rows_) {
        row->apply_to_data();
    }
    // The list is in display order, so position is the list index.
    for (std::size_t i = 0; i < images().size(); ++i) {
        (images())[i]["order_index"] = static_cast<long long>(i);
    }
    if (in_document_) {
        data_["export_mode"] = export_mode_;
    }
}

void ReviewPanel::to_disk(const std::optional<fs::path>& path) {
    const std::optional<fs::path> target = path ? path : review_path_;
    if (!target) {
        return;
    }
    try {
        project::write_project(*target, data_);
    } catch (const std::exception& e) {
        // Nothing is lost: the document stays dirty, the failure is shown until a save
        // succeeds, and the autosave tries again after the next change or in a while.
        dirty_ = true;
        save_failing_ = true;
        if (!autosave_suspended_) {
            arm_autosave(kSaveFailedRetryMs);
        }
        if (callbacks_.on_save_failed) {
            callbacks_.on_save_failed(e.what());
        }
        throw;
    }
    if (save_failing_ && (!path || *path == review_path_)) {
        save_failing_ = false;
        if (callbacks_.on_save_recovered) {
            callbacks_.on_save_recovered();
        }
    }
}

void ReviewPanel::save_takes_soon() {
    if (!review_path_ || takes_save_pending_) {
        return;
    }
    // Takes that arrive together are written together, once the events queued now are handled.
    takes_save_pending_ = true;
    QTimer::singleShot(0, this, [this] {
        takes_save_pending_ = false;
        if (review_path_) {
            write_at_once();
        }
    });
}

void ReviewPanel::save_now(const std::optional<fs::path>& path) {
    flush_rows_to_data();
    to_disk(path);
    dirty_ = false;
}

void ReviewPanel::arm_autosave(int ms) {
    autosave_timer_->start(ms);
}

void ReviewPanel::schedule_autosave() {
    if (!review_path_) {
        return;
    }
    dirty_ = true;
    if (autosave_suspended_) {
        return;
    }
    arm_autosave(kAutosaveDebounceMs);
}

void ReviewPanel::cancel_autosave() {
    autosave_timer_->stop();
}

void ReviewPanel::suspend_autosave(bool on) {
    autosave_suspended_ = on;
    if (on) {
        cancel_autosave();
    } else if (dirty_) {
        schedule_autosave();
    }
}

void ReviewPanel::autosave_fired() {
    if (autosave_suspended_) {
        arm_autosave(kAutosaveRetryMs);
        return;
    }
    if (!dirty_ || !review_path_) {
        return;
    }
    if (is_busy() || rows_generating()) {
        arm_autosave(kAutosaveRetryMs);
        return;
    }
    try {
        flush_rows_to_data();
        to_disk();
        dirty_ = false;
    } catch (const std::exception& e) {
        std::cout << "Tavelorin: autosave failed: " << e.what() << std::endl;
        if (callbacks_.on_persist_error) {
            try {
                callbacks_.on_persist_error();
            } catch (...) {
            }
        }
    }
}

// ---- Scrolling. ----

void ReviewPanel::scroll_list(int raw, bool touchpad) {
    QScrollBar* bar = scroll_->verticalScrollBar();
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
    bar->setValue(bar->value() - static_cast<int>(pixels));
}

} // namespace tav::review
