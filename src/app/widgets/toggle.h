// A compact segmented toggle: the selection is a raised pill that glides to the option chosen
// (or jumps, when the user asked the desktop to reduce motion).
#pragma once

#include <QFrame>
#include <QStringList>
#include <functional>
#include <vector>

class QLabel;
class QTimer;

namespace tav::widgets {

class PillToggle : public QFrame {
    Q_OBJECT
public:
    static constexpr int kInset = 3;
    static constexpr int kStepMs = 12;

    // Shows the first value, enabled. `command` is called with the text the user selects.
    PillToggle(QWidget* parent, const QStringList& values,
               std::function<void(const QString&)> command = {}, int seg_width = 92,
               int height = 30);

    // The selected option's text.
    QString get() const { return values_[idx_]; }
    int index() const { return idx_; }

    // Selects `value` at once, without gliding and without calling the command; a text that is not
    // an option is ignored. Works while disabled too.
    void set(const QString& value);

    // "normal" (true) or "disabled" (false): a disabled toggle ignores clicks and keys.
    void set_active(bool active);
    bool active() const { return active_; }

    // The pill's left edge inside the track (tests).
    int pill_x() const;
    int x_for(int index) const { return kInset + index * seg_w_ + 2; }

protected:
    void keyPressEvent(QKeyEvent* event) override;
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    // Arrows, Space and Enter choose; true when the key was used.
    bool use_key(QKeyEvent* event);
    void select(int index);
    // Shows the chosen option on the pill and tells screen readers.
    void show_choice();
    void animate_to(int target);
    void step();
    void place_pill(int x);
    void restyle();

    QStringList values_;
    std::function<void(const QString&)> command_;
    int seg_w_;
    int height_;
    int idx_ = 0;
    bool active_ = true;
    bool focused_ = false;
    std::vector<QLabel*> ghosts_;
    QFrame* pill_;
    QLabel* pill_label_;
    double pos_ = 0;
    int target_ = 0;
    QTimer* anim_;
};

} // namespace tav::widgets
