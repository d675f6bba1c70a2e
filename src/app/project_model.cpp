/*
 * Holds the open project in memory and brings it to disk. top_ keeps the document's members,
 * entries_ the pictures in their order as shared, read-only JSON objects, and index_ maps ids to
 * positions. An edit replaces an entry with a changed copy, so undo steps can share the entries
 * they have in common with the present. The editing methods neither record history nor save: the
 * caller uses push_step before a change and one of the saving methods after it. document() joins
 * the parts again, and each write goes through to_disk, which reports failure by signal and
 * exception.
 */
#include "app/project_model.h"

#include "core/config.h"
#include "core/imaging/framing.h"
#include "core/project/document.h"
#include "core/project/entry.h"

#include <QTimer>
#include <algorithm>
#include <array>
#include <iostream>
#include <stdexcept>
#include <unordered_map>

namespace tav::app {

namespace fs = std::filesystem;

namespace {

// These members together count as an entry's framing. framing_differs compares them and
// set_framing copies them, so a key added here takes part in both.
const std::array<const char*, 5> kFramingKeys = {"fit_mode", "crop", "scale", "pad_style",
                                                 "pad_color"};

// An entry without a usable order_index counts as 0 and so sorts ahead of those with positive
// numbers.
double order_of(const EntryPtr& entry) {
    return project::entry_number(*entry, "order_index").value_or(0);
}

long long id_of(const Json& entry) {
    return project::EntryView(entry).id();
}

} // namespace

// Positions count from 0 but labels from 1: with the verb "Remove", {4} gives "Remove Picture 5",
// while {1, 3, 4} gives "Remove 3 Pictures".
std::string step_name(std::string_view verb, const std::vector<int>& positions) {
    if (positions.size() == 1) {
        return std::string(verb) + " Picture " + std::to_string(positions.front() + 1);
    }
    return step_name(verb, positions.size());
}

std::string step_name(std::string_view verb, std::size_t count) {
    return std::string(verb) + " " + std::to_string(count) +
           (count == 1 ? " Picture" : " Pictures");
}

// Returns a changed copy, or nothing when the entry can stay as it is: its mode is neither "fit"
// nor "fill", or its crop already suits the ratio. Callers rely on the empty result to avoid
// replacing entries needlessly.
std::optional<Json> refit_preset_crop(const Json& entry, const std::string& ratio) {
    const std::string mode = project::entry_string(entry, "fit_mode");
    if (mode != "fit" && mode != "fill") {
        return std::nullopt;
    }
    const double w = project::entry_number(entry, "source_width").value_or(0);
    const double h = project::entry_number(entry, "source_height").value_or(0);
    // An unknown width or height is taken as 1, so an entry with neither is cropped as a square
    // picture.
    Json crop = imaging::preset_crop(w > 0 ? w : 1, h > 0 ? h : 1, ratio, mode).to_json();
    if (entry.contains("crop") && entry["crop"] == crop) {
        return std::nullopt;
    }
    Json refitted = entry;
    refitted["crop"] = std::move(crop);
    return refitted;
}

// A missing key reads as null, so an entry without "pad_color" equals one where it is null.
bool framing_differs(const Json& a, const Json& b) {
    for (const char* key : kFramingKeys) {
        if (a.value(key, Json()) != b.value(key, Json())) {
            return true;
        }
    }
    return false;
}

ProjectModel::ProjectModel(std::function<bool()> write_held, QObject* parent)
    : QObject(parent), write_held_(std::move(write_held)),
      aspect_ratio_(config::get_string("DEFAULT_ASPECT_RATIO")) {
    // autosave_fired calls this function without testing it, so an empty one is refused here
    // rather than failing later inside a timer.
    if (!write_held_) {
        throw std::invalid_argument("ProjectModel needs to know when the autosave must wait");
    }
    autosave_timer_ = new QTimer(this);
    autosave_timer_->setSingleShot(true);
    connect(autosave_timer_, &QTimer::timeout, this, &ProjectModel::autosave_fired);
}

ProjectModel::~ProjectModel() = default;

// ---- The project. ----

void ProjectModel::open(Json data, const fs::path& review_path) {
    // Clears the previous project's entries, ids, history and pending autosave first; its unsaved
    // changes are dropped, so they have to be saved before this call.
    close();
    if (!data.is_object()) {
        data = Json::object();
    }
    // A missing "images" member, or one that is not an array, opens as a project without pictures.
    Json images = data.contains("images") && data["images"].is_array() ? std::move(data["images"])
                                                                       : Json::array();
    // The member keeps its place in the document; its entries live in entries_.
    data["images"] = Json::array();
    top_ = std::move(data);
    entries_.reserve(images.size());
    for (Json& entry : images) {
        entries_.push_back(std::make_shared<const Json>(std::move(entry)));
    }
    // Stable, so entries with equal or missing order_index keep their order from the file.
    std::stable_sort(entries_.begin(), entries_.end(), [](const EntryPtr& a, const EntryPtr& b) {
        return order_of(a) < order_of(b);
    });
    reindex();
    note_ids(entries_);
    // Lets document() write "export_mode"; placeholders leave this off.
    in_document_ = true;
    review_path_ = review_path;
    tts_dir_ = fs::absolute(review_path).parent_path() / "tts_clips";
    aspect_ratio_ =
        project::entry_string(top_, "aspect_ratio", config::get_string("DEFAULT_ASPECT_RATIO"));
}

// Shows entries that have no document yet. With no review_path_ set, push_step, write_soon and
// schedule_autosave do nothing.
void ProjectModel::open_placeholders(std::vector<Json> entries, const std::string& aspect_ratio) {
    close();
    for (Json& entry : entries) {
        entries_.push_back(std::make_shared<const Json>(std::move(entry)));
    }
    reindex();
    note_ids(entries_);
    aspect_ratio_ = aspect_ratio;
}

void ProjectModel::close() {
    // The timer stops first, so an autosave armed for this project cannot fire into the next one.
    cancel_autosave();
    top_ = Json::object();
    entries_.clear();
    index_.clear();
    max_id_ = 0;
    in_document_ = false;
    review_path_.reset();
    tts_dir_.reset();
    dirty_ = false;
    clear_history();
}

void ProjectModel::moved_to(const fs::path& path) {
    review_path_ = path;
    tts_dir_ = path.parent_path() / "tts_clips";
}

fs::path ProjectModel::project_dir() const {
    return review_path_ ? review_path_->parent_path() : fs::path();
}

// ---- Reading. ----

long long ProjectModel::id_at(std::size_t position) const {
    return id_of(at(position));
}

// The pointer is borrowed: an update of the same entry puts a new object in its place and may free
// this one. Use shared() to hold an entry across changes.
const Json* ProjectModel::find(long long id) const {
    const auto found = index_.find(id);
    return found == index_.end() ? nullptr : entries_[found->second].get();
}

EntryPtr ProjectModel::shared(long long id) const {
    const auto found = index_.find(id);
    return found == index_.end() ? nullptr : entries_[found->second];
}

int ProjectModel::position_of(long long id) const {
    const auto found = index_.find(id);
    return found == index_.end() ? -1 : static_cast<int>(found->second);
}

std::string ProjectModel::description(long long id) const {
    const Json* entry = find(id);
    return entry == nullptr ? std::string() : project::EntryView(*entry).description();
}

// Builds a full copy for writing. order_index is numbered afresh from the position, so moving
// entries needs no edit to them, and the value stored inside an entry may be out of date until
// then.
Json ProjectModel::document() const {
    Json doc = top_;
    Json images = Json::array();
    for (std::size_t i = 0; i < entries_.size(); ++i) {
        Json entry = *entries_[i];
        entry["order_index"] = static_cast<long long>(i);
        images.push_back(std::move(entry));
    }
    doc["images"] = std::move(images);
    if (in_document_) {
        doc["export_mode"] = project::key_of(export_mode_);
    }
    return doc;
}

// ---- Writing. ----

void ProjectModel::reindex() {
    // Has to run after any change to the order or membership of entries_, since lookups trust
    // these positions. Entries without an id are left out, and of two with the same id the first
    // is the one found.
    index_.clear();
    index_.reserve(entries_.size());
    for (std::size_t i = 0; i < entries_.size(); ++i) {
        if (const auto id = project::EntryView(*entries_[i]).id_if_any()) {
            index_.emplace(*id, i);
        }
    }
}

void ProjectModel::note_ids(const std::vector<EntryPtr>& entries) {
    for (const EntryPtr& entry : entries) {
        // The maximum is raised but not lowered when entries are removed, so a removed picture's
        // id stays counted and undo can bring it back without a clash.
        max_id_ = std::max(max_id_, id_of(*entry));
    }
}

// Returns false, without a signal, when the id is unknown or the edit changed nothing. The edit
// must leave the id alone, because index_ is not rebuilt here.
bool ProjectModel::update(long long id, const std::function<void(Json&)>& edit) {
    const auto found = index_.find(id);
    if (found == index_.end()) {
        return false;
    }
    EntryPtr& slot = entries_[found->second];
    // Works on a copy because undo steps may hold the same object; changing it in place would
    // change the past too.
    Json copy = *slot;
    edit(copy);
    if (copy == *slot) {
        return false;
    }
    slot = std::make_shared<const Json>(std::move(copy));
    Q_EMIT entry_changed(id);
    return true;
}

void ProjectModel::set_description(long long id, std::string_view text) {
    const std::string value = project::clean_description(project::strip_text(text));
    update(id, [&value](Json& entry) { entry["description"] = value; });
}

void ProjectModel::set_status(long long id, const std::string& status) {
    update(id, [&status](Json& entry) { entry["status"] = status; });
}

void ProjectModel::set_facts(long long id, const Json& info) {
    if (!info.is_object()) {
        return;
    }
    update(id, [&info](Json& entry) {
        for (const char* key : {"thumb_path", "source_width", "source_height"}) {
            // Values that count as empty are skipped, so an incomplete result cannot wipe a
            // thumbnail path or size already known.
            if (info.contains(key) && project::truth_value(info[key])) {
                entry[key] = info[key];
            }
        }
    });
}

bool ProjectModel::record_take(long long id, const Json& take) {
    if (!take.is_object()) {
        return false;
    }
    return update(id, [&take](Json& entry) { project::adopt_narration_take(entry, take); });
}

void ProjectModel::set_voice(long long id, project::SpeechEngine engine, const std::string& voice) {
    // Each engine has its own member, so choosing a voice for one keeps the choice made for the
    // other.
    const char* key = engine == project::SpeechEngine::Gemini ? "gemini_voice" : "macos_voice";
    update(id, [key, &voice](Json& entry) { entry[key] = voice; });
}

bool ProjectModel::set_framing(long long id, const Json& framed) {
    const Json* entry = find(id);
    if (entry == nullptr || !framing_differs(*entry, framed)) {
        return false;
    }
    // A key missing from `framed` may count as a difference above but is not erased here, so
    // update can still find nothing changed and return false.
    return update(id, [&framed](Json& e) {
        for (const char* key : kFramingKeys) {
            if (framed.contains(key)) {
                e[key] = framed[key];
            }
        }
    });
}

void ProjectModel::append(std::vector<Json> entries) {
    // Read once before the loop, as max_id_ is raised only at the end. With next_id() at 8 and
    // five entries present, two new ones get ids 8 and 9 and order_index 5 and 6; ids they came
    // with are overwritten.
    const long long first_id = next_id();
    const std::size_t before = entries_.size();
    for (std::size_t k = 0; k < entries.size(); ++k) {
        Json& entry = entries[k];
        entry["id"] = first_id + static_cast<long long>(k);
        entry["order_index"] = static_cast<long long>(before + k);
        if (!entry.contains("status")) {
            entry["status"] = "approved";
        }
        entries_.push_back(std::make_shared<const Json>(std::move(entry)));
    }
    reindex();
    note_ids(entries_);
}

void ProjectModel::remove(const std::vector<long long>& ids) {
    const auto gone = [&ids](const EntryPtr& entry) {
        return std::find(ids.begin(), ids.end(), id_of(*entry)) != ids.end();
    };
    entries_.erase(std::remove_if(entries_.begin(), entries_.end(), gone), entries_.end());
    reindex();
}

namespace {

// Where an entry at `from` lands when dropped into the gap before `gap` among `n` entries.
int landing(int from, int gap, int n) {
    // Taking the entry out shifts later gaps down by one. Among 5 entries, 1 dropped into gap 4
    // lands at 3, and 3 into gap 1 lands at 1; gaps 2 and 3 both leave entry 2 in place. Gaps out
    // of range are clamped to the ends.
    return std::clamp(from < gap ? gap - 1 : gap, 0, n - 1);
}

} // namespace

bool ProjectModel::moves(long long id, int gap) const {
    const int idx = position_of(id);
    return idx >= 0 && landing(idx, gap, size()) != idx;
}

bool ProjectModel::move_to(long long id, int gap) {
    if (!moves(id, gap)) {
        return false;
    }
    const int idx = position_of(id);
    // From here on `gap` is the final position, no longer a gap, and differs from idx because
    // moves() said so.
    gap = landing(idx, gap, size());
    const auto from = entries_.begin() + idx;
    const auto to = entries_.begin() + gap;
    if (gap < idx) {
        // Only the stretch between the two positions shifts: moving D to position 1 in A B C D E
        // gives A D B C E.
        std::rotate(to, from, from + 1);
    } else {
        std::rotate(from, from + 1, to + 1);
    }
    reindex();
    return true;
}

// Moves the chosen entries one place, earlier for a negative delta and later otherwise; its size
// does not matter.
void ProjectModel::nudge(const std::vector<long long>& ids, int delta) {
    const auto chosen = [&](std::size_t p) {
        return std::find(ids.begin(), ids.end(), id_of(*entries_[p])) != ids.end();
    };
    std::vector<std::size_t> positions;
    for (std::size_t p = 0; p < entries_.size(); ++p) {
        if (chosen(p)) {
            positions.push_back(p);
        }
    }
    if (delta < 0) {
        // Goes from the front so that neighbours move as a block: with B and C chosen in A B C D,
        // B passes A, then C passes A, giving B C A D. A chosen entry at the front stays, and so
        // does one right behind it, so the block does not change its inner order.
        for (std::size_t i : positions) {
            if (i > 0 && !chosen(i - 1)) {
                std::swap(entries_[i], entries_[i - 1]);
            }
        }
    } else {
        // The same from the back, so that the entry nearest the end makes room first.
        for (auto it = positions.rbegin(); it != positions.rend(); ++it) {
            if (*it + 1 < entries_.size() && !chosen(*it + 1)) {
                std::swap(entries_[*it], entries_[*it + 1]);
            }
        }
    }
    reindex();
}

void ProjectModel::set_aspect_ratio(const std::string& ratio) {
    aspect_ratio_ = ratio;
    top_["aspect_ratio"] = ratio;
    const imaging::Size dims = imaging::target_dims(ratio);
    // The pixel size is derived from the ratio, so both members are written together.
    top_["output_resolution"] = Json::array({dims.width, dims.height});
    for (EntryPtr& entry : entries_) {
        if (std::optional<Json> refitted = refit_preset_crop(*entry, ratio)) {
            entry = std::make_shared<const Json>(std::move(*refitted));
            // Sent inside the loop over entries_, so a listener must not add or remove entries.
            Q_EMIT entry_changed(id_of(*entry));
        }
    }
}

void ProjectModel::set_export_mode(project::ExportMode mode) {
    export_mode_ = mode;
}

void ProjectModel::set_member(const std::string& key, Json value) {
    // Pictures live in entries_; an "images" value put here would be replaced by document()
    // anyway.
    if (key != "images") {
        top_[key] = std::move(value);
    }
}

// Gives the edit the whole document and takes it apart again. Every entry becomes a new object,
// pointers from find() may no longer hold, and no entry_changed is sent.
void ProjectModel::edit_document(const std::function<void(Json&)>& edit) {
    Json doc = document();
    edit(doc);
    Json images = doc.contains("images") && doc["images"].is_array() ? std::move(doc["images"])
                                                                     : Json::array();
    doc["images"] = Json::array();
    top_ = std::move(doc);
    entries_.clear();
    for (Json& entry : images) {
        entries_.push_back(std::make_shared<const Json>(std::move(entry)));
    }
    reindex();
    note_ids(entries_);
}

// ---- History. ----

void ProjectModel::push_step(const std::string& label) {
    if (!review_path_) {
        return;
    }
    // Records the state as it is now, so this must run before the change it names; undo puts this
    // state back.
    undo_.push_back({state(), label});
    ++steps_recorded_;
    redo_.clear(); // a new change ends what could be redone
    // At the limit the oldest step is given up.
    if (static_cast<int>(undo_.size()) > kUndoLimit) {
        undo_.erase(undo_.begin());
    }
    Q_EMIT history_changed();
}

std::string ProjectModel::undo_label() const {
    return undo_.empty() ? std::string() : undo_.back().label;
}

std::string ProjectModel::redo_label() const {
    return redo_.empty() ? std::string() : redo_.back().label;
}

void ProjectModel::clear_history() {
    undo_.clear();
    redo_.clear();
    Q_EMIT history_changed();
}

bool ProjectModel::undo() {
    return take_step(undo_, true);
}

bool ProjectModel::redo() {
    return take_step(redo_, false);
}

bool ProjectModel::take_step(std::vector<Step>& from, bool undo) {
    if (from.empty()) {
        return false;
    }
    Step step = std::move(from.back());
    from.pop_back();
    restore(std::move(step), undo);
    return true;
}

// Undo and redo share this: the present state goes onto the other stack, then the step's state
// takes its place.
void ProjectModel::restore(Step step, bool undo) {
    // What the step replaces can come back the other way, under the same name.
    std::vector<Step>& other = undo ? redo_ : undo_;
    other.push_back({state(), step.label});
    if (static_cast<int>(other.size()) > kUndoLimit) {
        other.erase(other.begin());
    }
    Restored what;
    what.label = step.label;
    what.undo = undo;
    what.export_mode_changed = step.state.export_mode != export_mode_;
    // Holds borrowed pointers to the present entries, so the comparison below has to finish before
    // entries_ is replaced.
    std::unordered_map<long long, const Json*> now;
    now.reserve(entries_.size());
    for (const EntryPtr& entry : entries_) {
        now.emplace(id_of(*entry), entry.get());
    }
    for (EntryPtr& entry : step.state.entries) {
        // The restored entries may come from before a ratio change: their preset crops are made
        // again for the ratio in force.
        if (!aspect_ratio_.empty()) {
            if (std::optional<Json> refitted = refit_preset_crop(*entry, aspect_ratio_)) {
                // A new object again, because other steps may share the old one.
                entry = std::make_shared<const Json>(std::move(*refitted));
            }
        }
        const long long id = id_of(*entry);
        // An id not present now is a picture coming back, listed as changed. For the rest, the
        // same pointer means the same content, which spares comparing the JSON. Entries that
        // disappear are not listed.
        const auto found = now.find(id);
        if (found == now.end()) {
            what.changed.push_back(id);
        } else if (found->second != entry.get() && *found->second != *entry) {
            what.changed.push_back(id);
            // Thumbnail files follow the framing they show.
            if (framing_differs(*found->second, *entry)) {
                what.reframed.push_back(*entry);
            }
        }
    }
    entries_ = std::move(step.state.entries);
    export_mode_ = step.state.export_mode;
    reindex();
    note_ids(entries_);
    // A failed write is caught inside, so the signals below go out either way and the views follow
    // the restored state.
    write_at_once();
    Q_EMIT restored(what);
    Q_EMIT history_changed();
}

// ---- Saving. ----

void ProjectModel::to_disk(const std::optional<fs::path>& path) {
    // Without a path this writes the project's own file; with neither there is nothing to write,
    // and it returns quietly.
    const std::optional<fs::path> target = path ? path : review_path_;
    if (!target) {
        return;
    }
    try {
        project::write_project(*target, document());
    } catch (const std::exception& e) {
        // Nothing is lost: the document stays dirty, the failure is shown until a save
        // succeeds, and the autosave tries again after the next change or in a while.
        dirty_ = true;
        save_failing_ = true;
        // While autosave is suspended no retry is armed; dirty_ is set, so resuming schedules one.
        if (!autosave_suspended_) {
            arm_autosave(kSaveFailedRetryMs);
        }
        Q_EMIT save_failed(QString::fromStdString(e.what()));
        // Thrown on so that callers skip clearing dirty_.
        throw;
    }
    // A copy saved elsewhere does not show that the project's own file can be written again, so
    // the failure stands until that file succeeds.
    if (save_failing_ && (!path || *path == review_path_)) {
        save_failing_ = false;
        Q_EMIT save_recovered();
    }
}

void ProjectModel::save_now(const std::optional<fs::path>& path) {
    to_disk(path);
    // Reached only when to_disk did not throw. A timer still running then finds nothing dirty and
    // does nothing.
    dirty_ = false;
}

void ProjectModel::write_at_once() {
    try {
        to_disk();
    } catch (const std::exception& e) {
        // The change stays in memory and dirty, so the next autosave tries again.
        dirty_ = true;
        std::cout << "Tavelorin: save failed: " << e.what() << std::endl;
        Q_EMIT persist_failed();
    }
}

// Several calls before control returns to the event loop lead to one write, which takes the state
// as it is by then.
void ProjectModel::write_soon() {
    if (!review_path_ || write_pending_) {
        return;
    }
    write_pending_ = true;
    QTimer::singleShot(0, this, [this] {
        // Cleared before writing, so a change made by a listener during the write can ask for
        // another.
        write_pending_ = false;
        // The project may have been closed since the call.
        if (review_path_) {
            write_at_once();
        }
    });
}

void ProjectModel::arm_autosave(int ms) {
    // Starting a running timer restarts it, so steady changes keep pushing the autosave back until
    // there is a pause.
    autosave_timer_->start(ms);
}

void ProjectModel::schedule_autosave() {
    if (!review_path_) {
        return;
    }
    // Marked before the suspension check, so that suspend_autosave(false) knows there is something
    // to save.
    dirty_ = true;
    if (autosave_suspended_) {
        return;
    }
    arm_autosave(kAutosaveDebounceMs);
}

void ProjectModel::cancel_autosave() {
    autosave_timer_->stop();
}

void ProjectModel::suspend_autosave(bool on) {
    autosave_suspended_ = on;
    if (on) {
        cancel_autosave();
    } else if (dirty_) {
        schedule_autosave();
    }
}

void ProjectModel::autosave_fired() {
    if (autosave_suspended_) {
        arm_autosave(kAutosaveRetryMs);
        return;
    }
    if (!dirty_ || !review_path_) {
        return;
    }
    // While the write is held the change stays dirty and the timer tries again later, so nothing
    // is dropped.
    if (write_held_()) {
        arm_autosave(kAutosaveRetryMs);
        return;
    }
    try {
        // On failure to_disk has already kept dirty_ set and armed the retry, which leaves the
        // handler only to report it.
        to_disk();
        dirty_ = false;
    } catch (const std::exception& e) {
        std::cout << "Tavelorin: autosave failed: " << e.what() << std::endl;
        Q_EMIT persist_failed();
    }
}

} // namespace tav::app
