// The review panel: the middle of the main window, a view of the project model. It shows one row
// per picture in a grid and turns the user's gestures on the list (selection, reordering,
// deletion) into the model's operations; an undo or redo rebuilds only the rows it changed.
// Only the rows near the viewport (and the first and last, and any row that holds state of its
// own) are built as widgets; the others are their height in the list until they come near the
// viewport or take the keyboard focus, and every list-wide operation works on the model.
#pragma once

#include "app/project_model.h"
#include "app/ui_post.h"
#include "core/project/document.h"
#include "core/temp_folder.h"

#include <QImage>
#include <QPointer>
#include <QThreadPool>
#include <QWidget>
#include <atomic>
#include <deque>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

class QLabel;
class QPushButton;
class QScrollArea;
class QTimer;
class QFrame;

namespace tav::review {

using Json = nlohmann::ordered_json;

class ImageRow;
class KeyFilter;
} // namespace tav::review

namespace tav::platform {
class PlaybackHandle;
}

namespace tav::review {

class ReviewPanel : public QWidget {
    Q_OBJECT

public:
    // The rows the viewport shows are built at once; those within a viewport's height above and
    // below follow this many at a time, one batch per turn of the event loop.
    static constexpr int kBatchRows = 2;
    // Built rows further than this many viewport heights from the viewport go back to their
    // height alone, unless they hold state of their own.
    static constexpr int kKeepScreens = 3;
    static constexpr int kCoverLiftMs = 110;
    // Finished thumbnails shown per turn of the event loop.
    static constexpr int kThumbsPerTurn = 8;

    // `is_busy` answers true while a background job runs; it must be given.
    ReviewPanel(app::ProjectModel& model, std::function<bool()> is_busy, QWidget* master = nullptr);
    ~ReviewPanel() override;

    // ---- The project. ----

    // Shows a project document (its images sorted by order_index) stored at review_path.
    void load_project(Json data, const std::filesystem::path& review_path);
    // Adopts the document a finished import or description run wrote, keeping the live rows
    // when they line up with its entries.
    void reconcile_after_identify(Json data, const std::filesystem::path& review_path);
    // Prepares for an import of these pictures.
    void begin_identify(const std::vector<std::string>& paths, const std::string& aspect_ratio,
                        bool with_text);
    // Appends finished entries (thumbnails made) as rows at the end; one undo step.
    void append_imported(std::vector<Json> entries);
    // The paths not yet in the project, in order, without repeats; none without a project.
    std::vector<std::string> filter_new_paths(const std::vector<std::string>& paths) const;
    // One per-picture progress event of a job, delivered on the interface thread.
    void on_image_progress(long long image_id, const std::string& phase, const std::string& state,
                           const Json& info);
    // Forgets the project and shows the large add button.
    void show_empty_state();
    // Tears down rows and timers; leaves the model to the caller.
    void clear_project();
    // At least one picture and a project path.
    bool has_project() const { return model_.has_project(); }
    app::ProjectModel& model() const { return model_; }
    // Non-rejected pictures without a description.
    int count_missing_text() const;

    void set_project_name(const std::string& name);
    // Refreshes the header and the position labels too.
    void set_export_mode(project::ExportMode mode);
    // The window's job state; re-evaluates the Generate-All button.
    void set_busy(bool busy);
    // Enables or disables the two add buttons.
    void set_add_enabled(bool enabled);
    // Re-frames the project for another ratio; thumbnails are redone on a worker.
    void apply_aspect_ratio(const std::string& ratio);
    // True while thumbnails are being redone for a ratio change.
    bool reframe_running() const;
    // Runs `then` on the interface thread once no re-framing runs (at once when none does).
    // New, Open and Save As go through here so that no walk writes into a project being left.
    void after_reframe(std::function<void()> then);

    // The framing editor's Done for one picture: one undo step, the framing members written into
    // its entry, its thumbnail redone on the re-framing worker, the autosave armed.
    void apply_framing(long long id, const Json& framed);

    // ---- Rows. ----

    void stop_all_audio();
    // Before a sound starts: stops the rows' narration and the window's music preview, so only
    // one sound plays at a time.
    void stop_any_sound();
    // True while a row's own description or narration is being made.
    bool rows_generating() const;
    // Runs a row's generation on the rows' workers; `done` gets the error text (empty on success)
    // on the interface thread, unless the panel is gone by then.
    void run_row_work(std::function<void()> work, std::function<void(const QString&)> done);
    // Set once the panel is going: a row's request on a worker gives up at once.
    std::shared_ptr<std::atomic<bool>> closing_flag() const { return closing_; }
    // Stops a sound on a worker: stopping waits for the player to end, the interface never does.
    void release_sound(std::unique_ptr<platform::PlaybackHandle> sound);
    // Where synthesised voice auditions are kept for the rest of the session.
    std::filesystem::path audition_folder();
    // The project's speech engine, voice and model (model empty for the system engine).
    project::SpeechSettings tts_params() const;
    // Where the project's narration takes live.
    std::filesystem::path clips_dir() const;
    // Scrolls the list by a wheel (raw = eighths of a degree, 120 a notch, sign up-positive) or a
    // trackpad (raw = pixels).
    void scroll_list(int raw, bool touchpad);
    // The frame at the right end of the header, for the window's ratio and frame-rate pickers.
    QWidget* header_controls() const { return header_controls_; }
    // Built rows in display order: the rows near the viewport, the first and the last, and rows
    // that hold state of their own. The others are built when they come near the viewport.
    const std::vector<ImageRow*>& rows() const { return rows_; }
    // The stored description of entry `id`.
    QString description_text(long long id) const;
    // Tab or Shift+Tab leaving `row` past its last (first) control: focuses the neighbouring
    // row's first (last) control, building that row when needed. False when the row is not
    // left, or when no row lies beyond it.
    bool focus_beyond(ImageRow* row, bool next);
    int entry_count() const { return model_.size(); }
    bool is_busy() const;
    // A row's text changed: re-evaluates the Generate-All button.
    void text_changed();
    // The user typed into the description box of entry `id`.
    void description_typed(long long id);
    // A row's Create button.
    void create_one(const Json& entry) { Q_EMIT create_one_requested(entry); }
    // The name of a step on the pictures with these ids ("Reject Picture 3").
    std::string step_name(std::string_view verb, const std::vector<long long>& ids) const;
    // Reads the system voices of the project's language again (the language changed).
    void refresh_voices() { start_voice_list(); }
    // The system voices, read once per load on a worker; empty until they arrive.
    const std::vector<std::string>& system_voices() const { return system_voices_; }
    // Where a row's relative thumbnail path is resolved.
    std::filesystem::path project_dir() const;
    // Loads a thumbnail on the panel's workers: the file when `file` is set, else the framing
    // rendered from the full source. `done` runs on the interface thread with the image fitted
    // into a box of `box` pixels (null on failure), unless `guard` is gone by then.
    void load_thumbnail(QObject* guard, std::filesystem::path file, Json entry, std::string ratio,
                        int box, std::function<void(QImage)> done);

    // ---- Selection, reordering and undo. ----

    void select_only(ImageRow* row);
    void toggle_select(ImageRow* row);
    void select_range(ImageRow* row);
    void clear_selection();
    std::vector<Json> selected_entries() const;
    const std::vector<long long>& selected_ids() const { return selected_ids_; }
    bool delete_selected();
    bool move_selected(int delta);
    void move_to_gap(ImageRow* row, int gap);
    // The insertion gap for a pointer at global y.
    int drop_gap(int y_global) const;
    void update_drop_indicator(int y_global);
    void hide_drop_indicator();
    // Every left click in the application: clears the selection unless it hit the selection
    // bar or a row's handle.
    void global_click(QWidget* clicked);

    bool cover_visible() const;
    // The Generate-All button.
    QPushButton* generate_all_button() const { return generate_all_; }
    QString header_text() const;
    QString hint_text() const;
    QWidget* selection_bar() const { return selection_bar_; }
    QScrollArea* scroll_area() const { return scroll_; }
    // The entry with this id (or among the import's placeholders); null when no entry has the id.
    // The pointer is good only until that entry next changes.
    const Json* entry_for(long long id) const { return model_.find(id); }

    // Builds the remaining rows near the viewport now (the append path and tests use it).
    void finish_building();

Q_SIGNALS:
    // The user typed into the description box of entry `id`.
    void description_edited(long long id);
    // The empty-state button or "Add more images" was clicked.
    void add_images_requested();
    // The Generate-All button was clicked.
    void generate_all_requested();
    // The selection bar's "Generate Text": copies of the selected entries, in list order.
    void generate_selected_requested(const std::vector<tav::review::Json>& entries);
    // A row's Create button: render this one picture's video.
    void create_one_requested(const tav::review::Json& entry);
    // The set of pictures changed (append, adoption of an import, delete, undo).
    void project_changed();
    // Before a sound starts: the window stops its music preview.
    void stop_music_requested();
    // Every row of the current project is in place, those near the viewport built.
    void rows_built();
    // The rows filling the viewport are built and the cover is about to lift.
    void first_rows_built();

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    void build_widgets();
    void set_header();
    void refresh_generate_all();
    void show_list_message(const QString& text, int font_size);
    void cover_list();
    void schedule_cover_lift();
    void lift_cover();
    void tear_down_rows();
    void start_building();
    void build_batch();
    // The built row at `position`, built now when it is not.
    ImageRow* build_row(std::size_t position);
    // Builds the rows the viewport shows, queues those near it, and lets go of the far ones.
    void fit_rows_to_view();
    // The rows from `first` to `last` that the viewport shows and those near it to build.
    std::pair<int, int> shown_positions() const;
    std::pair<int, int> near_positions() const;
    // Lets a built row go back to its height alone, its state written into its entry.
    void let_go(ImageRow* row);
    // Display position of entry `id`, -1 when it has none.
    int position_of(long long id) const { return model_.position_of(id); }
    // The handle's top and height within any row.
    std::pair<int, int> handle_band() const;
    void sort_rows();
    void place_rows();
    void layout_content();
    int row_top(int position) const;
    void regrid();
    void refresh_positions();
    void apply_selection();
    // The rows after entries went or changed: the rows of `rebuild` and of entries gone are torn
    // down, the others keep their state and move to their places; empty state when none is left.
    void rebuild_rows(const std::vector<long long>& rebuild);
    // An undo or redo: the rows it changed are built again, the others keep their state.
    void on_restored(const app::Restored& what);
    void show_ready_thumbnails();
    void ensure_position_visible(int position);
    ImageRow* row_for(long long id) const;
    // After the entries were put in a new order: rows follow, autosave armed.
    void entries_reordered();
    // Rewrites the thumbnails of these entries on the re-framing worker (one at a time, so two
    // writes of one file never overlap) and reloads their rows.
    void redo_thumbnails(const std::vector<Json>& entries);
    void start_voice_list();
    void set_list_message(QWidget* message);
    void show_empty_button();

    app::ProjectModel& model_;
    std::function<bool()> is_busy_;
    std::vector<ImageRow*> rows_;
    std::map<long long, ImageRow*> rows_by_id_;
    // Rows exist for the entries (built or not) between a start_building and a tear-down.
    bool rows_live_ = false;
    // Entries whose description or narration a job is making: a row built meanwhile shows it.
    std::set<long long> text_working_;
    std::set<long long> voice_working_;
    // Entries whose last description failed ({reason, summary}): a row built later shows it.
    std::map<long long, std::pair<std::string, std::string>> text_failures_;
    std::string project_name_;
    bool identify_with_text_ = true;
    bool busy_ = false;
    bool importing_ = false;
    int importing_count_ = 0;
    std::vector<long long> selected_ids_;
    std::optional<long long> sel_anchor_id_;
    std::vector<std::string> system_voices_;
    unsigned load_generation_ = 0;

    QLabel* header_label_ = nullptr;
    QPushButton* generate_all_ = nullptr;
    QLabel* hint_label_ = nullptr;
    QWidget* header_controls_ = nullptr;
    QWidget* selection_bar_ = nullptr;
    QLabel* selection_label_ = nullptr;
    QWidget* list_cell_ = nullptr;
    QScrollArea* scroll_ = nullptr;
    QWidget* column_headers_ = nullptr;
    QWidget* content_ = nullptr;
    QWidget* list_message_ = nullptr;
    QPushButton* empty_button_ = nullptr;
    QPushButton* add_more_ = nullptr;
    QFrame* cover_ = nullptr;
    QFrame* drop_bar_ = nullptr;
    QTimer* batch_timer_ = nullptr;
    QTimer* cover_timer_ = nullptr;
    QTimer* thumbs_timer_ = nullptr;
    std::deque<std::function<void()>> thumbs_ready_;
    KeyFilter* key_filter_ = nullptr;
    bool rows_signalled_ = false;

    std::unique_ptr<TempFolder> auditions_;
    // Fallback thumbnails render here; the pool waits for its tasks when the panel goes.
    QThreadPool workers_;
    // Rows' descriptions, takes and auditions, and the stopping of sounds: one thread each, so
    // that rows never wait for one another or for a thumbnail.
    QThreadPool row_workers_;
    std::shared_ptr<std::atomic<bool>> closing_ = std::make_shared<std::atomic<bool>>(false);
    // Re-framing: one worker, a generation counter that makes an older walk stop and post
    // nothing, and what waits for the walk to end.
    QThreadPool reframe_pool_;
    std::shared_ptr<std::atomic<unsigned>> reframe_generation_;
    int reframe_walks_ = 0;
    std::vector<std::function<void()>> after_reframe_;
    // Last: closed first when the panel goes, so no worker's post reaches a half-destroyed panel.
    app::UiPostOwner post_{this};
};

} // namespace tav::review
