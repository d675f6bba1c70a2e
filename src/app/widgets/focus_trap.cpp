/*
 * Filters key presses on a fixed list of widgets and moves the focus round that list in place of
 * Qt's tab order. The filter is a child of the dialog, which deletes it. It keeps raw pointers, so
 * the listed widgets must stay alive while it handles keys.
 */
#include "app/widgets/focus_trap.h"

#include <QApplication>
#include <QKeyEvent>
#include <QWidget>

namespace tav::widgets {

namespace {

class FocusTrap : public QObject {
public:
    FocusTrap(QWidget* dialog, QWidgetList widgets)
        : QObject(dialog), widgets_(std::move(widgets)) {
        for (QWidget* w : widgets_) {
            w->installEventFilter(this);
        }
    }

protected:
    bool eventFilter(QObject* watched, QEvent* event) override {
        if (event->type() != QEvent::KeyPress) {
            return false;
        }
        auto* key = static_cast<QKeyEvent*>(event);
        // Shift+Tab can arrive as Backtab or as Tab with the Shift modifier.
        const bool back = key->key() == Qt::Key_Backtab ||
                          (key->key() == Qt::Key_Tab && key->modifiers() & Qt::ShiftModifier);
        if (!back && key->key() != Qt::Key_Tab) {
            return false;
        }
        (void)watched;
        const auto n = static_cast<int>(widgets_.size());
        const int at = position(QApplication::focusWidget());
        // Unlisted focus gives at = -1, so Tab lands on 0. Adding n repairs a negative remainder:
        // with n = 3, Shift+Tab from 0 gives (-1 + 3) % 3 = 2.
        const int next = ((back ? at - 1 : at + 1) % n + n) % n;
        widgets_[next]->setFocus(back ? Qt::BacktabFocusReason : Qt::TabFocusReason);
        return true;
    }

private:
    int position(QWidget* focus) const {
        for (int i = 0; i < widgets_.size(); ++i) {
            if (focus != nullptr && (focus == widgets_[i] || widgets_[i]->isAncestorOf(focus))) {
                return i;
            }
        }
        return -1;
    }
    QWidgetList widgets_;
};

} // namespace

void trap_focus(QWidget* dialog, const QWidgetList& focusable) {
    if (focusable.isEmpty()) {
        return;
    }
    new FocusTrap(dialog, focusable);
}

} // namespace tav::widgets
