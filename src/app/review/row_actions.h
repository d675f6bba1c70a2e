// What a row does for its own picture without a job of the window: a new description (with
// optional guidance, asked in the dialog below), a narration take, a voice of its own with an
// audition, and playing its take. The actions are members of ImageRow, defined in row_actions.cpp;
// this header holds the guidance dialog.
#pragma once

#include "app/widgets/dialog.h"

#include <functional>
#include <string>

class QPlainTextEdit;
class QPushButton;

namespace tav::review {

// "Redo Description": optional guidance for the next description of a picture.
class GuidanceDialog : public widgets::Dialog {
    Q_OBJECT
public:
    using OnConfirm = std::function<void(const std::string& guidance)>;

    // Shows the dialog over `window`; `on_confirm` gets the guidance without the white space
    // around it (possibly empty) when the user confirms.
    static GuidanceDialog* ask(QWidget* window, OnConfirm on_confirm);
    // The dialog on screen, or null (tests).
    static GuidanceDialog* current();

    QPlainTextEdit* guidance_box() const { return box_; }
    QPushButton* regenerate_button() const { return regenerate_; }
    QPushButton* cancel_button() const { return cancel_; }

    void confirm();

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    GuidanceDialog(QWidget* window, OnConfirm on_confirm);
    void place();

    OnConfirm on_confirm_;
    QPlainTextEdit* box_ = nullptr;
    QPushButton* regenerate_ = nullptr;
    QPushButton* cancel_ = nullptr;
};

} // namespace tav::review
