// The one application event filter of the review grid's keys: Up and Down move the selected rows,
// Delete and Backspace delete them. The keys pass on untouched while a job runs, while focus is in
// a text field, an entry, a list or a menu, or while another window (a dialog) is in front.
#pragma once

#include <QObject>

class QWidget;

namespace tav::review {

class ReviewPanel;

class KeyFilter : public QObject {
    Q_OBJECT
public:
    explicit KeyFilter(ReviewPanel* panel);

    // True when keyboard focus is in a control that uses these keys itself.
    static bool focus_takes_keys(const QWidget* focus);

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    ReviewPanel* panel_;
};

} // namespace tav::review
