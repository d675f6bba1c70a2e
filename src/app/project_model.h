// The open project in memory, and its only writer: the document, the undo and redo history, the
// autosave, the ids and the lookup by id. The review panel and its rows are views of it; they and
// the window's workflows change it through the named operations below and hear of changes through
// its signals, so what a user typed is in the document the moment it is typed.
//
// Entries are shared, immutable values: a change replaces one entry with an edited copy, and a step
// of the history keeps the list as it was. Unchanged entries are shared by the document and every
// step, so twenty steps of a 2000-picture project hold twenty lists of pointers and the entries
// that really changed, not twenty copies of the project.
#pragma once

#include "core/project/choices.h"

#include <QObject>
#include <QString>
#include <filesystem>
#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

class QTimer;

namespace tav::app {

using Json = nlohmann::ordered_json;
// One picture's entry. It never changes once made: hold it as long as you like.
using EntryPtr = std::shared_ptr<const Json>;

// What an undo or a redo changed, for the views.
struct Restored {
    // The step's name, as the Edit menu showed it: "Reject Picture 3".
    std::string label;
    bool undo = true;
    // Entries that differ from what the list held before (new ones included).
    std::vector<long long> changed;
    // Of those, the ones whose framing differs: their thumbnail files are made again.
    std::vector<Json> reframed;
    bool export_mode_changed = false;
};

class ProjectModel : public QObject {
    Q_OBJECT

public:
    static constexpr int kUndoLimit = 20;
    static constexpr int kAutosaveDebounceMs = 1200;
    static constexpr int kAutosaveRetryMs = 750;
    // After a failed write the autosave tries again this much later (or after the next change).
    static constexpr int kSaveFailedRetryMs = 30000;

    // `write_held` answers true while the autosave must wait (a job, or a row's own generation,
    // is under way). It must be given.
    explicit ProjectModel(std::function<bool()> write_held, QObject* parent = nullptr);
    ~ProjectModel() override;

    // ---- The project. ----

    // Adopts a document stored at `review_path`: its entries sorted by order_index, its ratio and
    // export mode; the history starts empty.
    void open(Json data, const std::filesystem::path& review_path);
    // Entries of an import that has no document yet (no path: nothing is saved or undone).
    void open_placeholders(std::vector<Json> entries, const std::string& aspect_ratio);
    // Forgets the project: no document, no path, no entries, no history.
    void close();
    bool in_document() const { return in_document_; }
    // At least one picture and a project path.
    bool has_project() const { return !entries_.empty() && review_path_.has_value(); }
    const std::optional<std::filesystem::path>& review_path() const { return review_path_; }
    // Save As moved the project: later saves go to `path`, the takes live in its "tts_clips".
    void moved_to(const std::filesystem::path& path);
    // The "tts_clips" folder beside the document; absent without one.
    const std::optional<std::filesystem::path>& tts_dir() const { return tts_dir_; }
    // The folder the document's relative paths start from.
    std::filesystem::path project_dir() const;
    const std::string& aspect_ratio() const { return aspect_ratio_; }
    project::ExportMode export_mode() const { return export_mode_; }

    // ---- Reading. ----

    int size() const { return static_cast<int>(entries_.size()); }
    // The entries in display order.
    const std::vector<EntryPtr>& entries() const { return entries_; }
    const Json& at(std::size_t position) const { return *entries_.at(position); }
    long long id_at(std::size_t position) const;
    // The entry with this id, or null; good until that entry next changes.
    const Json* find(long long id) const;
    EntryPtr shared(long long id) const;
    // Display position of `id`, -1 when no entry has it.
    int position_of(long long id) const;
    // The document's members other than its pictures (its "images" here is not kept current).
    const Json& top() const { return top_; }
    // The whole document as it is written: the entries in display order, order_index their
    // position, the export mode in force.
    Json document() const;
    // The description of `id` as stored (empty when there is none).
    std::string description(long long id) const;
    // One more than any id the project has given out, so that an undo or redo can never bring
    // back an entry whose id was given away again.
    long long next_id() const { return max_id_ + 1; }

    // ---- Writing. Each change of an entry is told by `entry_changed`. ----

    // Stores the text as a description: white space around it removed, made fit for a document.
    void set_description(long long id, std::string_view text);
    // "approved", "rejected" or "pending".
    void set_status(long long id, const std::string& status);
    // What a finished picture brought: thumb_path, source_width and source_height when set.
    void set_facts(long long id, const Json& info);
    // Makes a finished narration take the entry's (every take member travels together, its
    // digest included, so that the next render can reuse it); true when the entry changed.
    bool record_take(long long id, const Json& take);
    // The picture's own voice under `engine`.
    void set_voice(long long id, project::SpeechEngine engine, const std::string& voice);
    // The framing members of `framed`; false (and nothing changed) when they are the same.
    bool set_framing(long long id, const Json& framed);
    // Adds entries at the end, numbered after every id given out so far (approved unless they
    // say otherwise).
    void append(std::vector<Json> entries);
    void remove(const std::vector<long long>& ids);
    // Whether moving `id` into the gap before position `gap` (0 … size) would move it.
    bool moves(long long id, int gap) const;
    // Moves one entry into the gap before position `gap`; false when it stays.
    bool move_to(long long id, int gap);
    // Moves each of `ids` one place up (delta < 0) or down past an entry not among them.
    void nudge(const std::vector<long long>& ids, int delta);
    // Re-frames the project for another ratio: its ratio and output size, and every "fit" and
    // "fill" crop (custom crops are the user's and stay).
    void set_aspect_ratio(const std::string& ratio);
    void set_export_mode(project::ExportMode mode);
    // A top-level member of the document (a render setting the window mirrors).
    void set_member(const std::string& key, Json value);
    // Applies `edit` to the whole document as it is written (Save As rewrites its paths); the
    // history stays.
    void edit_document(const std::function<void(Json&)>& edit);

    // ---- History. ----

    // Records the state before an edit as a step named `label`; without a project path nothing is
    // recorded. A new step ends what could be redone.
    void push_step(const std::string& label);
    bool undo();
    bool redo();
    bool can_undo() const { return !undo_.empty(); }
    bool can_redo() const { return !redo_.empty(); }
    // The name of the step Undo (Redo) would take back; empty when there is none.
    std::string undo_label() const;
    std::string redo_label() const;
    std::size_t undo_depth() const { return undo_.size(); }
    // How many steps were ever recorded (tests follow the history with it).
    long long steps_recorded() const { return steps_recorded_; }
    void clear_history();

    // ---- Saving. ----

    // Writes the document atomically to `path`, or to the project path; nothing without either.
    // Failures throw (and are reported through save_failed).
    void to_disk(const std::optional<std::filesystem::path>& path = std::nullopt);
    // Writes and clears the dirty flag. Failures throw.
    void save_now(const std::optional<std::filesystem::path>& path = std::nullopt);
    // Writes now; a failure leaves the change in memory and dirty, reported like an autosave's.
    void write_at_once();
    // Writes once the events queued now are handled: takes that arrive together during a render
    // are written together.
    void write_soon();
    void schedule_autosave();
    void cancel_autosave();
    void suspend_autosave(bool on);
    bool dirty() const { return dirty_; }

Q_SIGNALS:
    // An entry's members changed.
    void entry_changed(long long id);
    // An undo or redo replaced the entries; the document was written.
    void restored(const tav::app::Restored& what);
    // The history changed: what Undo and Redo would do, or whether they can.
    void history_changed();
    // A write of the document failed (the message says why); it stays unsaved and the autosave
    // tries again.
    void save_failed(const QString& message);
    // A write succeeded after one had failed.
    void save_recovered();
    // An autosave or an immediate write failed: the window checks whether the folder is gone.
    void persist_failed();

private:
    struct State {
        std::vector<EntryPtr> entries;
        project::ExportMode export_mode;
    };
    struct Step {
        State state;
        std::string label;
    };

    State state() const { return {entries_, export_mode_}; }
    // Replaces entry `id` by a copy that `edit` changed; false when no entry has the id.
    bool update(long long id, const std::function<void(Json&)>& edit);
    void reindex();
    void note_ids(const std::vector<EntryPtr>& entries);
    // Takes the newest step off `from` (the undo or the redo list) and restores it.
    bool take_step(std::vector<Step>& from, bool undo);
    void restore(Step step, bool undo);
    void arm_autosave(int ms);
    void autosave_fired();

    std::function<bool()> write_held_;
    Json top_ = Json::object();
    std::vector<EntryPtr> entries_;
    std::unordered_map<long long, std::size_t> index_;
    long long max_id_ = 0;
    bool in_document_ = false;
    std::optional<std::filesystem::path> review_path_;
    std::optional<std::filesystem::path> tts_dir_;
    std::string aspect_ratio_;
    project::ExportMode export_mode_ = project::ExportMode::PerImage;

    std::vector<Step> undo_;
    std::vector<Step> redo_;
    long long steps_recorded_ = 0;

    bool dirty_ = false;
    bool save_failing_ = false;
    bool autosave_suspended_ = false;
    bool write_pending_ = false;
    QTimer* autosave_timer_ = nullptr;
};

// The name of a step that acts on the pictures at these display positions (from 0): "Reject
// Picture 3" for one, "Move 2 Pictures" for more, "Add 5 Pictures" for ones not yet placed.
std::string step_name(std::string_view verb, const std::vector<int>& positions);
std::string step_name(std::string_view verb, std::size_t count);

// The entry with its "fit" or "fill" crop re-fitted to `ratio`; null when it already fits.
std::optional<Json> refit_preset_crop(const Json& entry, const std::string& ratio);

// True when two entries differ in a framing member (fit_mode, crop, scale, pad_style, pad_color).
bool framing_differs(const Json& a, const Json& b);

} // namespace tav::app
