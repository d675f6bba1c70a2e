#include "app/widgets/toggle.h"

#include "app/widgets/colours.h"
#include "app/widgets/motion.h"

#include <QAccessible>
#include <QAccessibleWidget>
#include <QCoreApplication>
#include <QKeyEvent>
#include <QLabel>
#include <QMouseEvent>
#include <QTimer>
#include <cmath>

namespace tav::widgets {

namespace {

const ColourPair kTrack = colour(Role::ToggleTrack);
const ColourPair kPill = colour(Role::TogglePill);
const ColourPair kPillDisabled = colour(Role::TogglePillOff);
const ColourPair kPillText = colour(Role::TogglePillText);
const ColourPair kOffText = colour(Role::ToggleText);
const ColourPair kDisabledText = colour(Role::ToggleTextOff);
const ColourPair kFocusRing = colour(Role::Focus);

// Screen readers see each option as a radio button that says whether it is chosen; their press
// acts as a click on it, so a disabled toggle ignores it the same way.
class OptionAccessible : public QAccessibleWidget {
public:
    explicit OptionAccessible(QLabel* option)
        : QAccessibleWidget(option, QAccessible::RadioButton) {}

    QString text(QAccessible::Text t) const override {
        return t == QAccessible::Name ? label()->text() : QAccessibleWidget::text(t);
    }
    QAccessible::State state() const override {
        QAccessible::State s = QAccessibleWidget::state();
        s.checkable = true;
        s.checked = toggle()->get() == label()->text();
        s.disabled = s.disabled || !toggle()->active();
        return s;
    }
    QStringList actionNames() const override { return {pressAction()}; }
    void doAction(const QString& action) override {
        if (action != pressAction()) {
            return;
        }
        const QPointF centre = label()->rect().center();
        QMouseEvent press(QEvent::MouseButtonPress, centre, label()->mapToGlobal(centre),
                          Qt::LeftButton, Qt::LeftButton, Qt::NoModifier);
        QCoreApplication::sendEvent(label(), &press);
    }

private:
    QLabel* label() const { return static_cast<QLabel*>(widget()); }
    const PillToggle* toggle() const { return static_cast<const PillToggle*>(widget()->parent()); }
};

// The toggle's only direct label children are its options (the pill's label sits in the pill).
// They are asked for while being made, before any other mark could be put on them.
QAccessibleInterface* option_accessible(const QString&, QObject* object) {
    auto* label = qobject_cast<QLabel*>(object);
    if (label != nullptr && qobject_cast<PillToggle*>(label->parent()) != nullptr) {
        return new OptionAccessible(label);
    }
    return nullptr;
}

} // namespace

PillToggle::PillToggle(QWidget* parent, const QStringList& values,
                       std::function<void(const QString&)> command, int seg_width, int height)
    : QFrame(parent), values_(values.isEmpty() ? QStringList{QString()} : values),
      command_(std::move(command)), seg_w_(seg_width), height_(height), pill_(new QFrame(this)),
      pill_label_(new QLabel(pill_)), anim_(new QTimer(this)) {
    setObjectName("pillTrack");
    setFixedSize(static_cast<int>(values_.size()) * seg_w_ + 2 * kInset, height_);
    // Focus goes to the chosen option itself (a radio group's one Tab stop), so a screen reader
    // says that option and its state; the track passes the focus on to it.
    setFocusPolicy(Qt::StrongFocus);
    static const bool factory_installed = [] {
        QAccessible::installFactory(option_accessible);
        return true;
    }();
    (void)factory_installed;
    QFont normal = font();
    normal.setPointSize(12);
    QFont bold = normal;
    bold.setBold(true);
    for (int i = 0; i < values_.size(); ++i) {
        auto* ghost = new QLabel(values_[i], this);
        ghost->setTextFormat(Qt::PlainText);
        ghost->setAlignment(Qt::AlignCenter);
        ghost->setFont(normal);
        ghost->setGeometry(kInset + i * seg_w_, 0, seg_w_, height_);
        ghost->setFocusPolicy(i == 0 ? Qt::StrongFocus : Qt::NoFocus);
        ghost->installEventFilter(this);
        ghosts_.push_back(ghost);
    }
    pill_->setObjectName("pill");
    pill_->resize(seg_w_ - 4, height_ - 2 * kInset);
    pill_label_->setTextFormat(Qt::PlainText);
    pill_label_->setAlignment(Qt::AlignCenter);
    pill_label_->setFont(bold);
    pill_label_->setGeometry(0, 0, pill_->width(), pill_->height());
    // The pill reacts to nothing: pressing the selected option does nothing.
    pill_->setAttribute(Qt::WA_TransparentForMouseEvents);
    pill_->raise();
    anim_->setInterval(kStepMs);
    connect(anim_, &QTimer::timeout, this, &PillToggle::step);
    pos_ = x_for(0);
    place_pill(x_for(0));
    setFocusProxy(ghosts_[0]);
    pill_label_->setText(values_[0]);
    setAccessibleDescription(values_[0]);
    Theme::instance().follow(this, [this] { restyle(); });
}

int PillToggle::pill_x() const {
    return pill_->x();
}

void PillToggle::set(const QString& value) {
    const auto index = values_.indexOf(value);
    if (index < 0) {
        return;
    }
    anim_->stop();
    idx_ = static_cast<int>(index);
    show_choice();
    pos_ = x_for(idx_);
    place_pill(x_for(idx_));
}

void PillToggle::set_active(bool active) {
    active_ = active;
    restyle();
}

void PillToggle::select(int index) {
    if (!active_ || index == idx_ || index < 0 || index >= values_.size()) {
        return;
    }
    idx_ = index;
    show_choice();
    animate_to(x_for(idx_));
    if (command_) {
        command_(values_[idx_]);
    }
}

void PillToggle::show_choice() {
    // Only the chosen option takes focus; when the old one had it, the focus follows the choice.
    QLabel* chosen = ghosts_[static_cast<size_t>(idx_)];
    const bool had_focus = focused_;
    chosen->setFocusPolicy(Qt::StrongFocus);
    setFocusProxy(chosen);
    if (had_focus) {
        chosen->setFocus(Qt::TabFocusReason);
    }
    for (QLabel* ghost : ghosts_) {
        if (ghost != chosen) {
            ghost->setFocusPolicy(Qt::NoFocus);
        }
    }
    pill_label_->setText(values_[idx_]);
    setAccessibleDescription(values_[idx_]);
    // Screen readers keep the options' states; both options' checked states have changed.
    for (QLabel* ghost : ghosts_) {
        QAccessible::State changed;
        changed.checked = true;
        QAccessibleStateChangeEvent event(ghost, changed);
        QAccessible::updateAccessibility(&event);
    }
}

void PillToggle::animate_to(int target) {
    anim_->stop();
    target_ = target;
    if (prefers_reduced_motion()) {
        pos_ = target;
        place_pill(target);
        return;
    }
    step();
}

void PillToggle::step() {
    const double dx = target_ - pos_;
    if (std::abs(dx) <= 1.0) {
        pos_ = target_;
        place_pill(target_);
        anim_->stop();
        return;
    }
    pos_ += 0.34 * dx;
    place_pill(static_cast<int>(std::lround(pos_)));
    if (!anim_->isActive()) {
        anim_->start();
    }
}

void PillToggle::place_pill(int x) {
    pill_->move(x, kInset);
}

void PillToggle::restyle() {
    const QString text = css(active_ ? kOffText : kDisabledText);
    for (QLabel* ghost : ghosts_) {
        ghost->setStyleSheet(QString("QLabel { color: %1; background: transparent; }").arg(text));
    }
    pill_label_->setStyleSheet(QString("QLabel { color: %1; background: transparent; }")
                                   .arg(css(active_ ? kPillText : kDisabledText)));
    pill_->setStyleSheet(QString("QFrame#pill { background: %1; border-radius: 7px; }")
                             .arg(css(active_ ? kPill : kPillDisabled)));
    setStyleSheet(QString("QFrame#pillTrack { background: %1; border-radius: 9px;"
                          " border: %2px solid %3; }")
                      .arg(css(kTrack))
                      .arg(focused_ ? 2 : 0)
                      .arg(css(kFocusRing)));
}

bool PillToggle::eventFilter(QObject* watched, QEvent* event) {
    switch (event->type()) {
    case QEvent::KeyPress:
        // Keys it does not use go on untouched (Tab moves the focus once, from the option).
        return use_key(static_cast<QKeyEvent*>(event));
    case QEvent::FocusIn:
    case QEvent::FocusOut:
        focused_ = event->type() == QEvent::FocusIn;
        restyle();
        break;
    default:
        break;
    }
    if (event->type() == QEvent::MouseButtonPress &&
        static_cast<QMouseEvent*>(event)->button() == Qt::LeftButton) {
        for (size_t i = 0; i < ghosts_.size(); ++i) {
            if (watched == ghosts_[i]) {
                setFocus(Qt::MouseFocusReason);
                select(static_cast<int>(i));
                return true;
            }
        }
    }
    return QFrame::eventFilter(watched, event);
}

bool PillToggle::use_key(QKeyEvent* event) {
    const int n = static_cast<int>(values_.size());
    switch (event->key()) {
    case Qt::Key_Left:
    case Qt::Key_Up:
        select(std::max(0, idx_ - 1));
        break;
    case Qt::Key_Right:
    case Qt::Key_Down:
        select(std::min(n - 1, idx_ + 1));
        break;
    case Qt::Key_Space:
    case Qt::Key_Return:
    case Qt::Key_Enter:
        select((idx_ + 1) % n);
        break;
    default:
        return false;
    }
    event->accept();
    return true;
}

void PillToggle::keyPressEvent(QKeyEvent* event) {
    if (!use_key(event)) {
        QFrame::keyPressEvent(event);
    }
}

} // namespace tav::widgets

// Compiled here rather than in the shared moc unit, so this file links on its own.
#include "moc_toggle.cpp"
