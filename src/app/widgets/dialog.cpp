/*
 * Routes a modal dialog's keys and its delayed close through one latch, closing_: the first
 * soft_close sets it, nothing clears it, and later soft closes return at once. Escape gets there
 * directly or through its handler, while Return only runs the enter handler. announce stands apart
 * and borrows the focused widget's accessible description for a while.
 */
#include "app/widgets/dialog.h"

#include <QAbstractButton>
#include <QApplication>
#include <QKeyEvent>
#include <QPointer>
#include <QTimer>

namespace tav::widgets {

Dialog::Dialog(QWidget* parent, const QString& title) : QDialog(parent) {
    setWindowTitle(title);
    setModal(true);
}

void Dialog::soft_close(int result, int delay_ms) {
    if (closing_) {
        return;
    }
    closing_ = true;
    for (QAbstractButton* button : findChildren<QAbstractButton*>()) {
        button->setEnabled(false);
    }
    // With the dialog as the timer's context, destroying it during the delay drops the call.
    QTimer::singleShot(delay_ms, this, [this, result] { done(result); });
}

void Dialog::escape() {
    if (on_escape_) {
        on_escape_();
    } else {
        soft_close(QDialog::Rejected);
    }
}

void Dialog::keyPressEvent(QKeyEvent* event) {
    switch (event->key()) {
    case Qt::Key_Escape:
        escape();
        event->accept();
        return;
    case Qt::Key_Return:
    case Qt::Key_Enter:
        if (on_enter_ && !closing_) {
            on_enter_();
        }
        // Accepted even when no handler ran, so QDialog never sees Return and can't click a
        // default button itself.
        event->accept();
        return;
    default:
        QDialog::keyPressEvent(event);
    }
}

void announce(QWidget* within, const QString& text) {
    QWidget* focus = QApplication::focusWidget();
    if (within == nullptr || text.isEmpty() || focus == nullptr ||
        (focus != within && !within->isAncestorOf(focus))) {
        return;
    }
    const QString own = focus->accessibleDescription();
    focus->setAccessibleDescription(text);
    QTimer::singleShot(kAnnounceMs, focus, [focus = QPointer<QWidget>(focus), own, text] {
        // A description set by someone else in the meantime is kept.
        if (focus && focus->accessibleDescription() == text) {
            focus->setAccessibleDescription(own);
        }
    });
}

} // namespace tav::widgets

// Compiled here rather than in the shared moc unit, so this file links on its own.
#include "moc_dialog.cpp"
