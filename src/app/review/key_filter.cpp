/*
 * Decides whether a press of Up, Down, Delete or Backspace belongs to the review list or to
 * whatever has focus. eventFilter runs its checks in turn, and the first that fails returns false,
 * so the key goes on as usual. When all pass, the panel moves or deletes the selection, and its
 * answer says whether the key was used up.
 */
#include "app/review/key_filter.h"

#include "app/review/panel.h"

#include <QAbstractItemView>
#include <QAbstractSpinBox>
#include <QApplication>
#include <QComboBox>
#include <QKeyEvent>
#include <QLineEdit>
#include <QMenu>
#include <QPlainTextEdit>
#include <QTextEdit>

namespace tav::review {

KeyFilter::KeyFilter(ReviewPanel* panel) : QObject(panel), panel_(panel) {}

bool KeyFilter::focus_takes_keys(const QWidget* focus) {
    // Parents are checked too, because focus can sit in an inner child, such as the line edit
    // inside a combo box.
    for (const QWidget* w = focus; w != nullptr; w = w->parentWidget()) {
        if (qobject_cast<const QLineEdit*>(w) != nullptr ||
            qobject_cast<const QPlainTextEdit*>(w) != nullptr ||
            qobject_cast<const QTextEdit*>(w) != nullptr ||
            qobject_cast<const QAbstractSpinBox*>(w) != nullptr ||
            qobject_cast<const QAbstractItemView*>(w) != nullptr ||
            qobject_cast<const QComboBox*>(w) != nullptr ||
            qobject_cast<const QMenu*>(w) != nullptr) {
            return true;
        }
    }
    return false;
}

bool KeyFilter::eventFilter(QObject* watched, QEvent* event) {
    // Installed on the application, the filter also sees objects that are not widgets; the cast
    // below relies on this test.
    if (!watched->isWidgetType()) {
        return false;
    }
    auto* widget = static_cast<QWidget*>(watched);
    if (event->type() != QEvent::KeyPress) {
        return false;
    }
    auto* key = static_cast<QKeyEvent*>(event);
    const int code = key->key();
    if (code != Qt::Key_Up && code != Qt::Key_Down && code != Qt::Key_Delete &&
        code != Qt::Key_Backspace) {
        return false;
    }
    // Only the first receiver decides; the key then travels up to the parents unchanged.
    QWidget* focus = QApplication::focusWidget();
    if (widget != (focus != nullptr ? focus : QApplication::activeWindow())) {
        return false;
    }
    // Arrow keys can carry the keypad flag with nothing held down, so it is masked out; Shift or
    // Ctrl still lets the key pass.
    if ((key->modifiers() & ~Qt::KeypadModifier) != Qt::NoModifier) {
        return false;
    }
    if (!panel_->isVisible() || widget->window() != panel_->window() ||
        QApplication::activePopupWidget() != nullptr || focus_takes_keys(focus) ||
        panel_->is_busy()) {
        return false;
    }
    if (code == Qt::Key_Up || code == Qt::Key_Down) {
        return panel_->move_selected(code == Qt::Key_Up ? -1 : 1);
    }
    return panel_->delete_selected();
}

} // namespace tav::review
