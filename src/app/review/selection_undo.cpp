// The review panel's selection, reordering, deletion and undo.
#include "app/review/image_row.h"
#include "app/review/panel.h"
#include "app/widgets/colours.h"

#include <QApplication>
#include <QFrame>
#include <QLabel>
#include <QPushButton>
#include <QScrollArea>
#include <QScrollBar>
#include <QTimer>
#include <algorithm>
#include <iostream>

namespace tav::review {

namespace {

bool contains(const std::vector<long long>& ids, long long id) {
    return std::find(ids.begin(), ids.end(), id) != ids.end();
}

} // namespace

// ---- Selection. ----

void ReviewPanel::apply_selection() {
    // selected_ids_ is the truth and the rows only show it, so every method here that changes it
    // ends with this call. rows_ holds just the built rows, while the count below also covers
    // selected entries without one.
    for (ImageRow* row : rows_) {
        row->set_selected(contains(selected_ids_, row->id()));
    }
    selection_label_->setText(QString::number(selected_ids_.size()) + " selected");
    selection_bar_->setVisible(!selected_ids_.empty());
}

void ReviewPanel::select_only(ImageRow* row) {
    selected_ids_ = {row->id()};
    sel_anchor_id_ = row->id();
    apply_selection();
}

// Flips one row and leaves the others alone. The anchor moves here even when the row was just
// deselected, so a following range starts from it.
void ReviewPanel::toggle_select(ImageRow* row) {
    const long long id = row->id();
    const auto found = std::find(selected_ids_.begin(), selected_ids_.end(), id);
    if (found != selected_ids_.end()) {
        selected_ids_.erase(found);
    } else {
        selected_ids_.push_back(id);
    }
    sel_anchor_id_ = id;
    apply_selection();
}

// Selects from the anchor to the clicked row in either direction: anchor at position 5, click at
// 2, and positions 2 to 5 are selected. The anchor stays, so a next click at 7 gives 5 to 7 rather
// than a larger block. Without an anchor, or when its entry is gone, the click selects one row and
// sets a new anchor.
void ReviewPanel::select_range(ImageRow* row) {
    // The range runs over the entries, built rows or not.
    const int anchor = sel_anchor_id_ ? position_of(*sel_anchor_id_) : -1;
    const int clicked = position_of(row->id());
    if (anchor < 0 || clicked < 0) {
        select_only(row);
        return;
    }
    const auto [first, last] = std::minmax(anchor, clicked);
    selected_ids_.clear();
    for (int p = first; p <= last; ++p) {
        selected_ids_.push_back(
            project::entry_int(images()[static_cast<std::size_t>(p)], "id").value_or(0));
    }
    apply_selection();
}

void ReviewPanel::clear_selection() {
    selected_ids_.clear();
    sel_anchor_id_.reset();
    apply_selection();
}

// Walks the list rather than selected_ids_, which is in click order, so the copies come back in
// list order.
std::vector<Json> ReviewPanel::selected_entries() const {
    std::vector<Json> entries;
    for (const Json& entry : images()) {
        if (contains(selected_ids_, project::entry_int(entry, "id").value_or(0))) {
            entries.push_back(entry);
        }
    }
    return entries;
}

// Clears the selection unless the click landed in the selection bar or on a row's handle. It
// climbs through the parents because the widget hit may be a child of either; a handle is
// recognised only as a direct child of its ImageRow.
void ReviewPanel::global_click(QWidget* clicked) {
    if (selected_ids_.empty() || clicked == nullptr) {
        return;
    }
    for (const QWidget* w = clicked; w != nullptr; w = w->parentWidget()) {
        if (w == selection_bar_) {
            return;
        }
        const auto* row = qobject_cast<const ImageRow*>(w->parentWidget());
        if (row != nullptr && row->handle() == w) {
            return;
        }
    }
    clear_selection();
}

// ---- Moving. ----

void ReviewPanel::entries_reordered() {
    // Rows find their entries by id, wherever they now lie; the built ones move to their places.
    regrid();
    schedule_autosave();
}

// Top and height of the handle inside a row, measured on the first built row and used for all of
// them. Without built rows the whole row height stands in.
std::pair<int, int> ReviewPanel::handle_band() const {
    if (rows_.empty()) {
        return {0, ImageRow::kHeight};
    }
    const QLabel* handle = rows_.front()->handle();
    return {handle->y(), handle->height()};
}

int ReviewPanel::drop_gap(int y_global) const {
    // Rows share one height: the gap counts the handles whose middle lies above the pointer.
    const int y = content_->mapFromGlobal(QPoint(0, y_global)).y();
    const auto [handle_top, handle_height] = handle_band();
    const int mid = handle_top + handle_height / 2;
    // This case cannot be left to the division, which rounds toward zero and would give gap 1 just
    // above the first middle. Two and a half row heights below that middle, it gives 2 and the gap
    // is 3: handles 0, 1 and 2 lie above.
    if (y < mid) {
        return 0;
    }
    return std::min(entry_count(), (y - mid) / ImageRow::kHeight + 1);
}

void ReviewPanel::update_drop_indicator(int y_global) {
    const int n = entry_count();
    if (n == 0 || rows_.empty()) {
        return;
    }
    const int gap = drop_gap(y_global);
    // Gap 0 is drawn above the box of row 0, any other gap below the box of the row before it: gap
    // 3 hangs under row 2.
    const int reference = gap == 0 ? 0 : std::min(gap, n) - 1;
    if (drop_bar_ == nullptr) {
        drop_bar_ = new QFrame(content_);
        drop_bar_->setAutoFillBackground(true);
        drop_bar_->setAccessibleName("Drop position");
        QPalette palette = drop_bar_->palette();
        palette.setColor(QPalette::Window, widgets::resolve(widgets::pair("#1a8a1a", "#3fbf3f")));
        drop_bar_->setPalette(palette);
    }
    const QWidget* box = rows_.front()->description();
    const int box_top = row_top(reference) + box->y();
    const int y = gap == 0 ? std::max(0, box_top - 4) : box_top + box->height() + 2;
    drop_bar_->setGeometry(4, y, content_->width() * 97 / 100, 4);
    drop_bar_->show();
    drop_bar_->raise();
}

void ReviewPanel::hide_drop_indicator() {
    if (drop_bar_ != nullptr) {
        drop_bar_->hide();
    }
}

// A gap is counted with the row still in place, so gaps behind it shrink by one once it is lifted
// out. Row 1 dropped in gap 4 ends at index 3: A B C D E becomes A C D B E. Gaps 1 and 2 both mean
// "where it already is" and return before an undo step is made.
void ReviewPanel::move_to_gap(ImageRow* row, int gap) {
    const int idx = position_of(row->id());
    if (idx < 0) {
        return;
    }
    const int n = entry_count();
    if (idx < gap) {
        --gap;
    }
    gap = std::clamp(gap, 0, n - 1);
    if (gap == idx) {
        return;
    }
    push_undo("Reorder");
    auto& list = images().get_ref<Json::array_t&>();
    const auto from = list.begin() + idx;
    const auto to = list.begin() + gap;
    // Rotating only the stretch between the two places shifts the entries there by one and keeps
    // their order.
    if (gap < idx) {
        std::rotate(to, from, from + 1);
    } else {
        std::rotate(from, from + 1, to + 1);
    }
    entries_reordered();
}

bool ReviewPanel::move_selected(int delta) {
    if (selected_ids_.empty() || is_busy()) {
        return false;
    }
    auto& list = images().get_ref<Json::array_t&>();
    const auto selected_at = [&](std::size_t p) {
        return contains(selected_ids_, project::entry_int(list[p], "id").value_or(0));
    };
    std::vector<std::size_t> positions;
    for (std::size_t p = 0; p < list.size(); ++p) {
        if (selected_at(p)) {
            positions.push_back(p);
        }
    }
    if (positions.empty()) {
        return false;
    }
    push_undo("Reorder");
    const auto swap = [&](std::size_t a, std::size_t b) { std::swap(list[a], list[b]); };
    if (delta < 0) {
        // Moving up goes from the front, and each test reads the list as already changed. With C
        // and D selected in A B C D, C swaps with B, then D finds B before it and swaps too: A C D
        // B. A block already at the top stays, because its second entry sees a selected neighbour.
        for (std::size_t i : positions) {
            if (i > 0 && !selected_at(i - 1)) {
                swap(i, i - 1);
            }
        }
    } else {
        // Moving down needs the reverse order, or the first entry of a block would be held back by
        // the selected one behind it.
        for (auto it = positions.rbegin(); it != positions.rend(); ++it) {
            if (*it + 1 < list.size() && !selected_at(*it + 1)) {
                swap(*it, *it + 1);
            }
        }
    }
    entries_reordered();
    // Scrolling waits for the next turn of the event loop, after the rows have been put in their
    // new places. It follows the leading edge of the move: the first selected entry going up, the
    // last going down.
    QTimer::singleShot(0, this, [this, up = delta < 0] {
        int target = -1;
        for (int p = 0; p < entry_count(); ++p) {
            const long long id =
                project::entry_int(images()[static_cast<std::size_t>(p)], "id").value_or(0);
            if (contains(selected_ids_, id)) {
                target = p;
                if (up) {
                    break;
                }
            }
        }
        if (target >= 0) {
            ensure_position_visible(target);
        }
    });
    return true;
}

// Scrolls just far enough to show the handle with a margin. With content 2000 high, a viewport of
// 500 at 0 and a handle 40 high at 600, the bar goes to 600 + 40 + 12 - 500 = 152. If everything
// fits there is nothing to scroll.
void ReviewPanel::ensure_position_visible(int position) {
    const auto [handle_top, height] = handle_band();
    const int top = row_top(position) + handle_top;
    const int content_height = content_->height();
    const int visible = scroll_->viewport()->height();
    if (content_height <= visible || content_height <= 1 || visible <= 1) {
        return;
    }
    constexpr int kMargin = 12;
    QScrollBar* bar = scroll_->verticalScrollBar();
    const int view_top = bar->value();
    if (top - kMargin < view_top) {
        bar->setValue(std::max(0, top - kMargin));
    } else if (top + height + kMargin > view_top + visible) {
        bar->setValue(
            std::max(0, std::min(content_height - visible, top + height + kMargin - visible)));
    }
}

// ---- Deleting and undo. ----

void ReviewPanel::write_at_once() {
    // A failed save is logged and reported but not passed on, so deleting and restoring still
    // finish their work in memory. An exception from the callback is swallowed for the same
    // reason.
    try {
        to_disk();
    } catch (const std::exception& e) {
        // The change stays in memory and dirty, so the next autosave tries again.
        dirty_ = true;
        std::cout << "Tavelorin: save failed: " << e.what() << std::endl;
        if (callbacks_.on_persist_error) {
            try {
                callbacks_.on_persist_error();
            } catch (...) {
            }
        }
    }
}

bool ReviewPanel::delete_selected() {
    if (selected_ids_.empty()) {
        return false;
    }
    push_undo("Delete");
    // push_undo flushes too, but returns early when there is no review path; without this flush,
    // text typed in the remaining rows could be lost in the rebuild.
    flush_rows_to_data();
    Json kept = Json::array();
    for (const Json& entry : images()) {
        if (!contains(selected_ids_, project::entry_int(entry, "id").value_or(0))) {
            kept.push_back(entry);
        }
    }
    clear_selection();
    rebuild_from(std::move(kept));
    write_at_once();
    refresh_generate_all();
    return true;
}

// Call this before the change: it stores a full copy of the entries as they are now, including
// what the rows have not yet written back. Without a review path nothing is recorded.
void ReviewPanel::push_undo(const std::string& label) {
    if (!review_path_) {
        return;
    }
    flush_rows_to_data();
    undo_stack_.push_back({images(), export_mode_, label});
    ++undo_pushes_;
    redo_stack_.clear(); // a new change ends what could be redone
    if (static_cast<int>(undo_stack_.size()) > kUndoLimit) {
        undo_stack_.erase(undo_stack_.begin());
    }
    if (callbacks_.on_undo_changed) {
        callbacks_.on_undo_changed();
    }
}

void ReviewPanel::clear_undo() {
    undo_stack_.clear();
    redo_stack_.clear();
    if (callbacks_.on_undo_changed) {
        callbacks_.on_undo_changed();
    }
}

// Swaps the present state for the last snapshot. The present goes to the redo stack under the same
// label, so redo names the same action; restore announces the change once both stacks are settled.
bool ReviewPanel::undo() {
    if (undo_stack_.empty()) {
        return false;
    }
    Snapshot snapshot = std::move(undo_stack_.back());
    undo_stack_.pop_back();
    // What the undo replaces can come back with Redo.
    flush_rows_to_data();
    redo_stack_.push_back({images(), export_mode_, snapshot.label});
    restore(std::move(snapshot));
    return true;
}

bool ReviewPanel::redo() {
    if (redo_stack_.empty()) {
        return false;
    }
    Snapshot snapshot = std::move(redo_stack_.back());
    redo_stack_.pop_back();
    flush_rows_to_data();
    undo_stack_.push_back({images(), export_mode_, snapshot.label});
    if (static_cast<int>(undo_stack_.size()) > kUndoLimit) {
        undo_stack_.erase(undo_stack_.begin());
    }
    restore(std::move(snapshot));
    return true;
}

void ReviewPanel::restore(Snapshot snapshot) {
    clear_selection();
    const bool mode_changed = snapshot.export_mode != export_mode_;
    export_mode_ = snapshot.export_mode;
    // The restored entries may come from before a ratio change: their preset crops are made
    // again for the ratio in force (custom crops are the user's and stay).
    if (!aspect_ratio_.empty()) {
        refit_preset_crops(snapshot.images, aspect_ratio_);
    }
    // Thumbnail files follow the framing they show: a restored framing redoes its file.
    flush_rows_to_data();
    // Compared while the present entries are still in place, since rebuild_from replaces them.
    // Entries that exist only in the snapshot, such as deleted ones coming back, have no
    // counterpart and are not redone here.
    std::vector<Json> reframed;
    for (const Json& before : snapshot.images) {
        const long long id = project::entry_int(before, "id").value_or(-1);
        const Json* now = entry_for(id);
        if (now != nullptr && framing_differs(*now, before)) {
            reframed.push_back(before);
        }
    }
    rebuild_from(std::move(snapshot.images));
    if (!reframed.empty()) {
        redo_thumbnails(reframed);
    }
    if (in_document_) {
        // Set before the write below, so the saved document carries the restored mode.
        data_["export_mode"] = export_mode_;
    }
    write_at_once();
    refresh_generate_all();
    if (mode_changed && callbacks_.on_export_mode_restored) {
        callbacks_.on_export_mode_restored(export_mode_);
    }
    if (callbacks_.on_undo_changed) {
        callbacks_.on_undo_changed();
    }
}

// Replaces the whole list and its rows; the old rows are torn down before the entries they look up
// are exchanged. Anything but an array counts as an empty list.
void ReviewPanel::rebuild_from(Json entries) {
    cover_list();
    tear_down_rows();
    if (!entries.is_array()) {
        entries = Json::array();
    }
    // The stored index must match the position, so gaps left by a deletion are closed: 0, 2, 3
    // becomes 0, 1, 2.
    for (std::size_t i = 0; i < entries.size(); ++i) {
        entries[i]["order_index"] = static_cast<long long>(i);
    }
    images() = std::move(entries);
    if (entry_count() == 0) {
        // The project path stays: the emptied project is still written where it was.
        header_label_->setText("  No project");
        hint_label_->clear();
        refresh_generate_all();
        column_headers_->hide();
        show_empty_button();
        add_more_->hide();
        schedule_cover_lift();
    } else {
        column_headers_->show();
        set_header();
        add_more_->show();
        start_building();
    }
    if (callbacks_.on_project_changed) {
        callbacks_.on_project_changed();
    }
}

} // namespace tav::review
