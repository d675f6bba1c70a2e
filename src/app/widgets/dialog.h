// The conventions every modal dialog of the window follows: Escape cancels, Return takes the
// default action when there is one, and a choice closes softly — every button is disabled at once
// (so a press reads as accepted and can't fire twice) and the dialog closes a moment later.
#pragma once

#include <QDialog>
#include <functional>

namespace tav::widgets {

class Dialog : public QDialog {
    Q_OBJECT
public:
    // The dialog is modal over `parent`, which Qt also centres it on.
    explicit Dialog(QWidget* parent, const QString& title);

    // Return runs `on_enter` (nothing when unset); Escape runs `on_escape`, or soft-closes with
    // QDialog::Rejected when unset.
    void set_on_enter(std::function<void()> fn) { on_enter_ = std::move(fn); }
    void set_on_escape(std::function<void()> fn) { on_escape_ = std::move(fn); }

    // Does nothing when the dialog is already closing; otherwise disables every button inside it
    // and ends it with `result` after `delay_ms`.
    void soft_close(int result, int delay_ms = kSoftCloseMs);

    // Set from the first soft close on: every choice handler checks it and does nothing.
    bool closing() const { return closing_; }

    // What Escape does (also what a test calls to answer "cancel").
    void escape();

    static constexpr int kSoftCloseMs = 180;

protected:
    void keyPressEvent(QKeyEvent* event) override;

private:
    std::function<void()> on_enter_;
    std::function<void()> on_escape_;
    bool closing_ = false;
};

// Says `text` to a screen reader as it appears in `within` (a dialog's message line): for a
// moment it is the description of the control that has the focus there, and a screen reader
// speaks a change of the focused control's description. The control's own comes back after.
inline constexpr int kAnnounceMs = 1500;
void announce(QWidget* within, const QString& text);

} // namespace tav::widgets
