// Questions and notices of the window. Every one goes through here, so that a test can queue the
// answer to the next one; the dialog is still built, shown and answered through its own button.
#pragma once

#include <QString>
#include <QStringList>

class QWidget;

namespace tav::widgets {

class MessageBox {
public:
    // Answer index meaning "closed without a choice" (Escape or the window manager).
    static constexpr int kCancelled = -1;

    // A modal question with one button per choice, left to right. The default choice has the
    // keyboard focus and answers Return; Escape answers `cancel_choice`. The text is shown as
    // plain text. Returns the index of the choice.
    static int ask(QWidget* parent, const QString& title, const QString& text,
                   const QStringList& choices, int default_choice, int cancel_choice);

    // "Yes" / "No"; Escape means no.
    static bool question(QWidget* parent, const QString& title, const QString& text);

    // One "OK" button.
    static void notice(QWidget* parent, const QString& title, const QString& text);

    // Tests: the next dialog is answered with this choice (its button is pressed once the dialog
    // shows; kCancelled presses Escape). Answers queue up in order.
    static void set_next_answer(int choice);
    // Tests: drops answers nobody asked for.
    static void clear_answers();

    // The text of the last dialog shown, and how many were shown (tests).
    static QString last_text();
    static int shown_count();
};

} // namespace tav::widgets
