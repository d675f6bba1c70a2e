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

void ReviewPanel::select_range(ImageRow* row) {
    const auto anchor =
        sel_anchor_id_
            ? std::find_if(rows_.begin(), rows_.end(),
                           [this](const ImageRow* r) { return r->id() == *sel_anchor_id_; })
            : rows_.end();
    const auto clicked = std::find(rows_.begin(), rows_.end(), row);
    if (anchor == rows_.end() || clicked == rows_.end()) {
        select_only(row);
        return;
    }
    const auto [first, last] = std::minmax(anchor, clicked);
    selected_ids_.clear();
    for (auto it = first; it <= last; ++it) {
        selected_ids_.push_back((*it)->id());
    }
    apply_selection();
}

void ReviewPanel::clear_selection() {
    selected_ids_.clear();
    sel_anchor_id_.reset();
    apply_selection();
}

std::vector<Json> ReviewPanel::selected_entries() const {
    std::vector<Json> entries;
    for (const Json& entry : images()) {
        if (contains(selected_ids_, project::entry_int(entry, "id").value_or(0))) {
            entries.push_back(entry);
        }
    }
    return entries;
}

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

void ReviewPanel::order_entries_as_rows() {
    // The entries follow their rows: the list is put in the rows' new order (rows find their
    // entries by id, wherever they now lie).
    auto& list = images().get_ref<Json::array_t&>();
    Json::array_t reordered;
    reordered.reserve(list.size());
    for (ImageRow* row : rows_) {
        reordered.push_back(std::move(row->entry()));
    }
    for (std::size_t i = rows_.size(); i < list.size(); ++i) {
        reordered.push_back(std::move(list[i]));
    }
    list = std::move(reordered);
    regrid();
    schedule_autosave();
}

int ReviewPanel::drop_gap(int y_global) const {
    int gap = 0;
    for (const ImageRow* row : rows_) {
        const QLabel* handle = row->handle();
        const int mid = handle->mapToGlobal(QPoint(0, handle->height() / 2)).y();
        if (mid <= y_global) {
            ++gap;
        }
    }
    return gap;
}

void ReviewPanel::update_drop_indicator(int y_global) {
    const int n = static_cast<int>(rows_.size());
    if (n == 0) {
        return;
    }
    const int gap = drop_gap(y_global);
    const ImageRow* reference =
        rows_[static_cast<std::size_t>(gap == 0 ? 0 : std::min(gap, n) - 1)];
    if (drop_bar_ == nullptr) {
        drop_bar_ = new QFrame(content_);
        drop_bar_->setAutoFillBackground(true);
        drop_bar_->setAccessibleName("Drop position");
        QPalette palette = drop_bar_->palette();
        palette.setColor(QPalette::Window, widgets::resolve(widgets::pair("#1a8a1a", "#3fbf3f")));
        drop_bar_->setPalette(palette);
    }
    const int box_top = reference->y() + reference->description()->y();
    const int y =
        gap == 0 ? std::max(0, box_top - 4) : box_top + reference->description()->height() + 2;
    drop_bar_->setGeometry(4, y, content_->width() * 97 / 100, 4);
    drop_bar_->show();
    drop_bar_->raise();
}

void ReviewPanel::hide_drop_indicator() {
    if (drop_bar_ != nullptr) {
        drop_bar_->hide();
    }
}

void ReviewPanel::move_to_gap(ImageRow* row, int gap) {
    const auto found = std::find(rows_.begin(), rows_.end(), row);
    if (found == rows_.end()) {
        return;
    }
    const int n = static_cast<int>(rows_.size());
    const int idx = static_cast<int>(found - rows_.begin());
    if (idx < gap) {
        --gap;
    }
    gap = std::clamp(gap, 0, n - 1);
    if (gap == idx) {
        return;
    }
    push_undo("Reorder");
    rows_.erase(found);
    rows_.insert(rows_.begin() + gap, row);
    order_entries_as_rows();
}

bool ReviewPanel::move_selected(int delta) {
    if (selected_ids_.empty() || is_busy()) {
        return false;
    }
    std::vector<std::size_t> positions;
    for (std::size_t p = 0; p < rows_.size(); ++p) {
        if (contains(selected_ids_, rows_[p]->id())) {
            positions.push_back(p);
        }
    }
    if (positions.empty()) {
        return false;
    }
    push_undo("Reorder");
    const auto swap = [&](std::size_t a, std::size_t b) { std::swap(rows_[a], rows_[b]); };
    const auto selected_at = [&](std::size_t p) { return contains(selected_ids_, rows_[p]->id()); };
    if (delta < 0) {
        for (std::size_t i : positions) {
            if (i > 0 && !selected_at(i - 1)) {
                swap(i, i - 1);
            }
        }
    } else {
        for (auto it = positions.rbegin(); it != positions.rend(); ++it) {
            if (*it + 1 < rows_.size() && !selected_at(*it + 1)) {
                swap(*it, *it + 1);
            }
        }
    }
    order_entries_as_rows();
    QTimer::singleShot(0, this, [this, up = delta < 0] {
        ImageRow* target = nullptr;
        for (ImageRow* row : rows_) {
            if (contains(selected_ids_, row->id())) {
                if (up) {
                    target = row;
                    break;
                }
                target = row;
            }
        }
        if (target != nullptr) {
            ensure_row_visible(target);
        }
    });
    return true;
}

void ReviewPanel::ensure_row_visible(ImageRow* row) {
    const int top = row->y() + row->handle()->y();
    const int height = row->handle()->height();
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

void ReviewPanel::rebuild_from(Json entries) {
    cover_list();
    tear_down_rows();
    if (!entries.is_array()) {
        entries = Json::array();
    }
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
