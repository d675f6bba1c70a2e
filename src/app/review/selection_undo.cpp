// The review panel's selection, reordering and deletion, and how an undo or redo reaches the rows.
#include "app/review/image_row.h"
#include "app/review/panel.h"
#include "app/widgets/colours.h"
#include "core/project/entry.h"

#include <QApplication>
#include <QFrame>
#include <QLabel>
#include <QPushButton>
#include <QScrollArea>
#include <QScrollBar>
#include <QTimer>
#include <algorithm>

namespace tav::review {

namespace {

// The search is linear and the order of the ids does not matter, so the callers below may hold the
// selection in click order.
bool contains(const std::vector<long long>& ids, long long id) {
    return std::find(ids.begin(), ids.end(), id) != ids.end();
}

} // namespace

// ---- Selection. ----

void ReviewPanel::apply_selection() {
    // Only rows that are built get the highlight, while the count below comes from the ids and so
    // includes pictures whose row is not built.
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

// The clicked row becomes the anchor for a later range even when this click took it out of the
// selection.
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
    // The range runs over the entries, built rows or not.
    const int anchor = sel_anchor_id_ ? position_of(*sel_anchor_id_) : -1;
    // With no anchor, or an id that no longer has a position, this falls back to a plain single
    // selection. Otherwise the anchor stays where it is, so a further range turns around the same
    // row: anchor 5 and a click on 2 select 2 to 5, and a next click on 7 selects 5 to 7.
    const int clicked = position_of(row->id());
    if (anchor < 0 || clicked < 0) {
        select_only(row);
        return;
    }
    // The bindings refer to the two named ints rather than to copies of them, so the arguments
    // must not become temporaries.
    const auto [first, last] = std::minmax(anchor, clicked);
    selected_ids_.clear();
    for (int p = first; p <= last; ++p) {
        selected_ids_.push_back(model_.id_at(static_cast<std::size_t>(p)));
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
    // Walking the entries instead of the ids gives the result in list order, whatever order the
    // rows were clicked in, and drops ids without an entry. The caller gets copies.
    for (const app::EntryPtr& entry : model_.entries()) {
        if (contains(selected_ids_, project::EntryView(*entry).id())) {
            entries.push_back(*entry);
        }
    }
    return entries;
}

void ReviewPanel::global_click(QWidget* clicked) {
    if (selected_ids_.empty() || clicked == nullptr) {
        return;
    }
    // The walk goes from the clicked widget up through its parents. A click inside the selection
    // bar or on a row's handle, or on a child of either, keeps the selection, because those act on
    // it; a click elsewhere ends at the top-level widget and clears it.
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
    model_.schedule_autosave();
}

// Where the handle sits inside a row, as top and height, measured on the first built row because
// rows share one layout. Without a built row the whole row height stands in.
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
    // This case has to come first: integer division rounds towards zero, so a pointer just above
    // the first middle would otherwise count as gap 1. If rows were 100 high with the middle at
    // 40, y 39 gives 0, y 40 gives 1 and y 140 gives 2. The upper limit is the gap after the last
    // entry.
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
    // Gap 0 is drawn above row 0, and each other gap below the row before it: with five entries,
    // gap 5 refers to row 4.
    const int reference = gap == 0 ? 0 : std::min(gap, n) - 1;
    // The bar is made at the first drag and only hidden afterwards. As a child of the content
    // widget it scrolls with the rows and is deleted with them.
    if (drop_bar_ == nullptr) {
        drop_bar_ = new QFrame(content_);
        drop_bar_->setAutoFillBackground(true);
        drop_bar_->setAccessibleName("Drop position");
        QPalette palette = drop_bar_->palette();
        palette.setColor(QPalette::Window, widgets::resolve(widgets::colour(widgets::Role::Drop)));
        drop_bar_->setPalette(palette);
    }
    // The first built row supplies the box's offset and height, and row_top() the position, so the
    // reference row itself need not be built.
    const QWidget* box = rows_.front()->description();
    const int box_top = row_top(reference) + box->y();
    const int y = gap == 0 ? std::max(0, box_top - 4) : box_top + box->height() + 2;
    drop_bar_->setGeometry(4, y, content_->width() * 97 / 100, 4);
    drop_bar_->show();
    // Rows built after the bar would lie above it in the stacking order.
    drop_bar_->raise();
}

void ReviewPanel::hide_drop_indicator() {
    if (drop_bar_ != nullptr) {
        drop_bar_->hide();
    }
}

void ReviewPanel::move_to_gap(ImageRow* row, int gap) {
    // A drop that changes nothing must leave no undo step. For a real move the step is pushed
    // first, so that it records the order before the move.
    if (!model_.moves(row->id(), gap)) {
        return;
    }
    model_.push_step(step_name("Move", {row->id()}));
    model_.move_to(row->id(), gap);
    entries_reordered();
}

bool ReviewPanel::move_selected(int delta) {
    if (selected_ids_.empty() || is_busy()) {
        return false;
    }
    std::vector<long long> present;
    // Ids without an entry are left out, so neither the step's name nor the move refers to a
    // picture that is gone.
    for (long long id : selected_ids_) {
        if (entry_for(id) != nullptr) {
            present.push_back(id);
        }
    }
    if (present.empty()) {
        return false;
    }
    // A block at an edge stays, but the key still counts as a step.
    model_.push_step(step_name("Move", present));
    model_.nudge(present, delta);
    entries_reordered();
    // Scrolling waits for the next turn of the event loop, after the regrid above has returned,
    // and is dropped if the panel is destroyed first. Moving up follows the first selected entry
    // and moving down the last, the one leading the move: with 3 and 6 selected, up shows 3 and
    // down shows 6.
    QTimer::singleShot(0, this, [this, up = delta < 0] {
        int target = -1;
        for (int p = 0; p < entry_count(); ++p) {
            const long long id = model_.id_at(static_cast<std::size_t>(p));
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

void ReviewPanel::ensure_position_visible(int position) {
    const auto [handle_top, height] = handle_band();
    const int top = row_top(position) + handle_top;
    const int content_height = content_->height();
    const int visible = scroll_->viewport()->height();
    if (content_height <= visible || content_height <= 1 || visible <= 1) {
        return;
    }
    // The view scrolls just far enough to show the handle with its margin. With a view 400 high at
    // 0 and a handle at 500 that is 20 high, the bar goes to 500 + 20 + 12 - 400 = 132, as long as
    // the content is tall enough.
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

// ---- Deleting, undo and redo. ----

bool ReviewPanel::delete_selected() {
    if (selected_ids_.empty()) {
        return false;
    }
    // The step is pushed while the entries still exist, so that undo can bring them back. The ids
    // are copied because clear_selection() empties the list they come from, and the entries go
    // before rebuild_rows(), which recognises a deleted row by its missing entry.
    model_.push_step(step_name("Delete", selected_ids_));
    const std::vector<long long> gone = selected_ids_;
    clear_selection();
    model_.remove(gone);
    rebuild_rows({});
    model_.write_at_once();
    return true;
}

void ReviewPanel::on_restored(const app::Restored& what) {
    // The selection keeps the pictures that are still there.
    std::vector<long long> kept;
    for (long long id : selected_ids_) {
        if (entry_for(id) != nullptr) {
            kept.push_back(id);
        }
    }
    selected_ids_ = std::move(kept);
    if (sel_anchor_id_ && entry_for(*sel_anchor_id_) == nullptr) {
        sel_anchor_id_.reset();
    }
    // A row whose own description or narration is under way is built again too: its result
    // belongs to the state the step left.
    std::vector<long long> rebuild = what.changed;
    for (const ImageRow* row : rows_) {
        if (row->busy()) {
            rebuild.push_back(row->id());
        }
    }
    rebuild_rows(rebuild);
    if (!what.reframed.empty()) {
        redo_thumbnails(what.reframed);
    }
    // This comes last because rows built again above start without the selection's highlight.
    apply_selection();
}

void ReviewPanel::rebuild_rows(const std::vector<long long>& rebuild) {
    // Rows whose entry went or changed go; the others keep their widgets and state.
    std::vector<ImageRow*> going;
    for (ImageRow* row : rows_) {
        if (entry_for(row->id()) == nullptr || contains(rebuild, row->id())) {
            going.push_back(row);
        }
    }
    for (ImageRow* row : going) {
        row->tear_down();
        rows_.erase(std::find(rows_.begin(), rows_.end(), row));
        rows_by_id_.erase(row->id());
        row->hide();
        // Deletion waits for the event loop, so the row is hidden at once and its id can still be
        // read here. It also leaves a row intact when one of its own signals led to this call.
        row->deleteLater();
    }
    if (entry_count() == 0) {
        // The project path stays: the emptied project is still written where it was.
        tear_down_rows();
        header_label_->setText("  No project");
        hint_label_->clear();
        refresh_generate_all();
        column_headers_->hide();
        show_empty_button();
        add_more_->hide();
    } else {
        // The message that stood in for the list is taken away once, when the first entries
        // appear.
        if (!rows_live_) {
            set_list_message(nullptr);
            rows_live_ = true;
        }
        column_headers_->show();
        add_more_->show();
        // The header re-evaluates the Generate-All button too.
        set_header();
        // The order must be settled before the layout and the regrid place rows by position.
        sort_rows();
        // The content takes its new height and the rows near the viewport are built.
        layout_content();
        regrid();
    }
    Q_EMIT project_changed();
}

} // namespace tav::review
