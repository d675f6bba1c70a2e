/*
 * Builds and runs one picture's row in the review list: a drag handle, a thumbnail, an editable
 * description, and a column of controls for framing, text, narration, voice, rejecting and
 * creating. The row looks its entry up by id through the panel instead of keeping a copy, sends
 * typing to the panel's model, and hands loading, selecting, moving and creating to the panel.
 * Flags for pending, rejected and busy, with the text and voice states, decide what is enabled,
 * which glyphs and colours show, and what assistive technology hears. Handlers that leave the
 * pending state clear that flag first, because the refresh methods read it. Once tear_down has set
 * its flag, late timers and callbacks find the row closed and return.
 */
#include "app/review/image_row.h"

#include "app/review/crop_editor.h"

#include "app/review/panel.h"
#include "app/widgets/colours.h"
#include "app/widgets/label.h"
#include "app/widgets/motion.h"
#include "app/widgets/tooltip.h"
#include "core/config.h"
#include "core/imaging/framing.h"
#include "core/pipeline/takes.h"
#include "core/platform/platform.h"
#include "core/project/document.h"
#include "core/project/entry.h"

#include <QAccessible>
#include <QAccessibleWidget>
#include <QApplication>
#include <QComboBox>
#include <QCoreApplication>
#include <QHBoxLayout>
#include <QImage>
#include <QKeyEvent>
#include <QLabel>
#include <QMouseEvent>
#include <QPointer>
#include <QPushButton>
#include <QScrollBar>
#include <QTimer>
#include <QVBoxLayout>
#include <QWheelEvent>
#include <algorithm>
#include <array>
#include <filesystem>
#include <sstream>

namespace tav::review {

namespace fs = std::filesystem;
using widgets::colour;
using widgets::ColourPair;
using widgets::Role;

namespace {

// The drag handle, to a screen reader: a button that selects its picture (as Space does) and
// says how the keyboard moves it.
class MoveHandleAccessible : public QAccessibleWidget {
public:
    // The handle is a plain QLabel, so the Button role is given here; without it a screen reader
    // would meet it as a piece of text.
    explicit MoveHandleAccessible(QWidget* handle)
        : QAccessibleWidget(handle, QAccessible::Button) {}
    // Only the description is replaced. The name still comes from the base class, so the
    // accessible name that set_grid_row gives the handle keeps working.
    QString text(QAccessible::Text t) const override {
        if (t == QAccessible::Description) {
            return QStringLiteral("Space selects the picture; the Up and Down arrow keys then "
                                  "move it. Shift or Control with Space selects more.");
        }
        return QAccessibleWidget::text(t);
    }
    // Press is the one action offered, and doAction ignores other names, so an action added here
    // needs its own branch there.
    QStringList actionNames() const override { return {pressAction()}; }
    // The press is turned into a real key event sent to the handle, so it passes through
    // ImageRow::eventFilter and handle_key like a typed Space. It carries no modifiers and
    // therefore selects this row alone. sendEvent delivers before it returns, which is why the
    // event can live on the stack.
    void doAction(const QString& action) override {
        if (action == pressAction()) {
            QKeyEvent space(QEvent::KeyPress, Qt::Key_Space, Qt::NoModifier, QStringLiteral(" "));
            QCoreApplication::sendEvent(widget(), &space);
        }
    }
};

// Qt offers its factories many kinds of object. The handle's class is just QLabel, so the object
// name has to pick it out; null leaves other objects to the remaining factories and Qt's defaults.
QAccessibleInterface* move_handle_interface(const QString&, QObject* object) {
    if (object->objectName() == QLatin1String("moveHandle") && object->isWidgetType()) {
        return new MoveHandleAccessible(static_cast<QWidget*>(object));
    }
    return nullptr;
}

// The chip shows "+" while there is nothing yet and the redo arrow once there is a result. The
// third glyph stands still in place of the spinner when reduced motion is preferred.
const QString kGenGlyph = QStringLiteral("+");
const QString kRedoGlyph = QStringLiteral("↻");
const QString kWorkingGlyph = QStringLiteral("⠿");
const std::array<QString, 10> kSpinFrames = {
    QStringLiteral("⠋"), QStringLiteral("⠙"), QStringLiteral("⠹"), QStringLiteral("⠸"),
    QStringLiteral("⠼"), QStringLiteral("⠴"), QStringLiteral("⠦"), QStringLiteral("⠧"),
    QStringLiteral("⠇"), QStringLiteral("⠏")};
// Ten frames at 90 ms give one turn of the spinner in 900 ms.
constexpr int kSpinMs = 90;
// The dots go one, two, three and back to one, so a full cycle takes 1200 ms.
constexpr int kStatusDotsMs = 400;

ColourPair secondary() {
    return colour(Role::Hint);
}
// Only "ready" and "err" have colours of their own; other keys, such as "gray", fall through to
// the hint colour.
ColourPair status_colour(const QString& key) {
    if (key == "ready") {
        return colour(Role::Success);
    }
    if (key == "err") {
        return colour(Role::Error);
    }
    return secondary();
}
ColourPair zebra(bool even) {
    return even ? colour(Role::RowEven) : colour(Role::RowOdd);
}
ColourPair accent() {
    return colour(Role::Accent);
}
// The style paints buttons lighter than their colour in the light appearance: the chips take the
// deeper blue there too, so that their white glyphs stay readable.
ColourPair chip_blue() {
    return colour(Role::AccentDeep);
}
ColourPair reject_grey() {
    return colour(Role::Secondary);
}
ColourPair error_red() {
    return colour(Role::Error);
}
ColourPair create_green() {
    return colour(Role::Go);
}
ColourPair play_grey() {
    return colour(Role::Neutral);
}

QString to_q(const std::string& text) {
    return QString::fromStdString(text);
}

// Palettes rather than style sheets: a style sheet on each of 2000 rows costs a style pass per
// widget, a palette costs nothing until paint.
void set_role(QWidget* widget, QPalette::ColorRole role, const QColor& colour) {
    // The colour compared may be one inherited from the parent. When it matches, nothing is set
    // and the widget goes on following its parent's palette.
    if (widget->palette().color(role) == colour) {
        return;
    }
    QPalette palette = widget->palette();
    palette.setColor(role, colour);
    widget->setPalette(palette);
}

void set_text_colour(QWidget* widget, const ColourPair& colour) {
    set_role(widget, QPalette::WindowText, widgets::resolve(colour));
}

void set_button_colour(QPushButton* button, const ColourPair& background) {
    if (button->palette().color(QPalette::Button) == widgets::resolve(background)) {
        return;
    }
    QPalette palette = button->palette();
    palette.setColor(QPalette::Button, widgets::resolve(background));
    palette.setColor(QPalette::ButtonText,
                     widgets::resolve(widgets::colour(widgets::Role::OnColour)));
    // Must follow the ButtonText line above: setColor without a group writes all the groups and
    // would overwrite the disabled colour.
    palette.setColor(QPalette::Disabled, QPalette::ButtonText,
                     widgets::resolve(widgets::colour(widgets::Role::OnColourOff)));
    button->setPalette(palette);
}

QPushButton* button(const QString& text, int width, int height, QWidget* parent) {
    auto* b = new QPushButton(text, parent);
    b->setFixedSize(width, height);
    return b;
}

// Callers cast the frame's layout() back to QHBoxLayout with static_cast, so the layout made here
// has to stay of that type.
QFrame* line_frame(QWidget* parent) {
    auto* frame = new QFrame(parent);
    auto* layout = new QHBoxLayout(frame);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(4);
    return frame;
}

// Setting a label's or button's text, even the same text, makes its row lay itself out again;
// with thousands of rows refreshed at once that is a long pause, so unchanged text is left alone.
template <typename Widget> void set_text(Widget* widget, const QString& text) {
    if (widget->text() != text) {
        widget->setText(text);
    }
}

// Each name change is announced to assistive technology, so unchanged names are not set again.
void set_name(QWidget* widget, const QString& name) {
    if (widget->accessibleName() != name) {
        widget->setAccessibleName(name);
    }
}

// Counts runs of characters between white space, so "a  b" followed by a line break and "c" gives
// 3, and empty text gives 0. refresh_badge turns the count into an estimated length.
int word_count(const std::string& text) {
    std::istringstream in(text);
    std::string word;
    int n = 0;
    while (in >> word) {
        ++n;
    }
    return n;
}

} // namespace

// Emitted after the base class has handled the key, for each release, including keys that change
// no text, such as the arrows. Saving the text does not depend on it; textChanged does that.
void DescriptionBox::keyReleaseEvent(QKeyEvent* event) {
    QPlainTextEdit::keyReleaseEvent(event);
    Q_EMIT edited();
}

// The row answers this signal by scheduling an autosave.
void DescriptionBox::focusOutEvent(QFocusEvent* event) {
    QPlainTextEdit::focusOutEvent(event);
    Q_EMIT left();
}

// The event is accepted whatever happens, so it does not also travel up to the parent widgets. A
// pixel delta marks a touchpad and is passed on in pixels; a wheel reports 120 units a notch, so
// 240 gives a raw value of 2, while the list receives the full 240. A box whose text overflows
// moves one step per event and keeps the wheel even at its top or bottom; otherwise the list
// scrolls.
void DescriptionBox::wheelEvent(QWheelEvent* event) {
    event->accept();
    const bool touchpad = !event->pixelDelta().isNull();
    const int raw = touchpad ? event->pixelDelta().y() : event->angleDelta().y() / 120;
    QScrollBar* bar = verticalScrollBar();
    const bool overflows = bar->maximum() > 0;
    if (overflows) {
        // The box's own text goes first while it does not fit.
        bar->setValue(bar->value() + (event->angleDelta().y() > 0 || raw > 0 ? -1 : 1));
        return;
    }
    if (panel != nullptr) {
        panel->scroll_list(touchpad ? raw : event->angleDelta().y(), touchpad);
    }
}

ImageRow::ImageRow(ReviewPanel* panel, QWidget* parent, long long id, int position,
                   const std::string& aspect_ratio, bool import_pending)
    : QFrame(parent), panel_(panel), id_(id), aspect_ratio_(aspect_ratio), position_(position) {
    // These flags are set before build(), which reads pending_ and import_pending_ to choose the
    // words the box starts with.
    const std::string status = project::EntryView(entry()).status();
    rejected_ = status == "rejected";
    pending_ = status == "pending";
    // The caller's import flag counts only while the entry itself is still pending.
    import_pending_ = pending_ && import_pending;
    text_state_ = pending_ && !import_pending_ ? "working" : "none";
    build();
    set_grid_row(position);
    if (pending_) {
        // The controls stay off until apply_identified, apply_imported, rebind or mark_failed ends
        // the pending state.
        set_controls_enabled(false);
        box_->setEnabled(false);
        set_text_state(import_pending_ ? "none" : "working");
    } else {
        apply_reject_look();
        refresh_text_chip();
        refresh_badge();
        refresh_audio_controls();
    }
    widgets::Theme::instance().follow(this, [this] { restyle(); });
}

// tear_down may have run before; a second call returns at once.
ImageRow::~ImageRow() {
    tear_down();
}

// The entry is looked up afresh on each call, since it can change or leave the document between
// calls. Use the reference straight away and do not keep it across a change to the document.
const Json& ImageRow::entry() const {
    const Json* found = panel_->entry_for(id_);
    if (found == nullptr) {
        // The entry left the document before the row did: the row reads a rejected stand-in.
        orphan_ = Json{{"id", id_}, {"status", "rejected"}};
        return orphan_;
    }
    return *found;
}

// Runs once, from the constructor. It creates the widgets from left to right, connects them, links
// the row's own tab order and finally asks for the thumbnail, which needs thumb_ to exist.
void ImageRow::build() {
    setFixedHeight(kHeight);
    auto* layout = new QHBoxLayout(this);
    layout->setContentsMargins(4, 3, 6, 3);
    layout->setSpacing(0);

    // The first row installs the factory and later rows skip it, because a static's initialiser
    // runs once. It has to be in place before the handle gets its text.
    static const bool handle_interface_installed = [] {
        QAccessible::installFactory(move_handle_interface);
        return true;
    }();
    (void)handle_interface_installed;
    // Named before it has any text: setting text asks for its accessible interface, which the
    // name chooses.
    handle_ = new QLabel(this);
    handle_->setObjectName("moveHandle");
    handle_->setText(QStringLiteral("⠿"));
    handle_->setFixedWidth(26);
    handle_->setAlignment(Qt::AlignCenter);
    handle_->setCursor(Qt::PointingHandCursor);
    handle_->setFocusPolicy(Qt::StrongFocus);
    // A child widget does not paint its own Window colour without this, and the zebra and
    // selection shades of the handle would not show.
    handle_->setAutoFillBackground(true);
    QFont handle_font = handle_->font();
    handle_font.setPointSize(18);
    handle_->setFont(handle_font);
    // The handle has no subclass of its own: its mouse and key events reach handle_press,
    // handle_move, handle_release and handle_key through this filter.
    handle_->installEventFilter(this);
    layout->addWidget(handle_);
    layout->addSpacing(2);

    thumb_cell_ = new QFrame(this);
    thumb_cell_->setFixedWidth(200);
    thumb_cell_->setAutoFillBackground(true);
    auto* thumb_layout = new QVBoxLayout(thumb_cell_);
    thumb_layout->setContentsMargins(0, 4, 0, 0);
    thumb_layout->setSpacing(2);
    thumb_ = new QLabel(thumb_cell_);
    thumb_->setTextFormat(Qt::PlainText);
    thumb_->setAlignment(Qt::AlignCenter);
    thumb_->setFixedHeight(kThumbBox);
    thumb_->setCursor(Qt::PointingHandCursor);
    thumb_->installEventFilter(this);
    position_label_ = widgets::plain_label({}, 11, false, thumb_cell_);
    badge_ = widgets::plain_label({}, 11, true, thumb_cell_);
    thumb_layout->addWidget(thumb_);
    auto* under = new QHBoxLayout();
    under->setContentsMargins(4, 0, 4, 0);
    under->addWidget(position_label_);
    under->addStretch(1);
    under->addWidget(badge_);
    thumb_layout->addLayout(under);
    thumb_layout->addStretch(1);
    layout->addWidget(thumb_cell_);
    layout->addSpacing(5 + 6);

    box_ = new DescriptionBox(this);
    box_->panel = panel_;
    box_->setFixedHeight(118);
    // Tab leaves the box instead of typing a tab character, which the keyboard walk through the
    // row's controls relies on.
    box_->setTabChangesFocus(true);
    box_->setPlaceholderText("Type a description, or generate one with Text ＋");
    box_->setWordWrapMode(QTextOption::WrapAtWordBoundaryOrAnywhere);
    QFont box_font = box_->font();
    box_font.setPointSize(12);
    box_->setFont(box_font);
    // The first text goes in before textChanged is connected below, so building a row writes
    // nothing to the document.
    if (pending_) {
        show_text(import_pending_ ? "Loading…" : "Describing…");
    } else {
        show_text(to_q(project::strip_text(project::EntryView(entry()).description())));
    }
    // Every change of the text reaches the document as it happens; the keys the user pressed are
    // what counts as typing.
    connect(box_, &QPlainTextEdit::textChanged, this, &ImageRow::write_text);
    connect(box_, &DescriptionBox::edited, this, &ImageRow::on_edited);
    connect(box_, &DescriptionBox::left, this, [this] {
        if (!destroyed_) {
            panel_->model().schedule_autosave();
        }
    });
    // The only stretching column: the box takes the width that the fixed handle, thumbnail and
    // controls leave over.
    layout->addWidget(box_, 1);
    layout->addSpacing(6);

    controls_ = new QFrame(this);
    controls_->setFixedWidth(198);
    controls_->setAutoFillBackground(true);
    auto* inner = new QVBoxLayout(controls_);
    inner->setContentsMargins(10, 12, 10, 10);
    inner->setSpacing(0);

    frame_button_ = button("Crop / Frame", 178, 26, controls_);
    connect(frame_button_, &QPushButton::clicked, this, &ImageRow::open_framing);
    inner->addWidget(frame_button_);
    inner->addSpacing(18);

    QFrame* chips = line_frame(controls_);
    auto* chips_layout = static_cast<QHBoxLayout*>(chips->layout());
    chips_layout->addWidget(widgets::plain_label("Text", 10, false, chips));
    text_chip_ = button(kGenGlyph, 30, 26, chips);
    chips_layout->addWidget(text_chip_);
    chips_layout->addStretch(1);
    chips_layout->addWidget(widgets::plain_label("Voice", 10, false, chips));
    voice_chip_ = button(kGenGlyph, 30, 26, chips);
    chips_layout->addWidget(voice_chip_);
    play_ = button(QStringLiteral("▶"), 30, 26, chips);
    // Play stays off until reset_play_button finds a take that matches the current text and
    // settings.
    play_->setEnabled(false);
    // One font object for every row's glyph buttons: copies share it instead of each holding its
    // own.
    static const QFont glyph_font = [this] {
        QFont font = text_chip_->font();
        font.setPointSize(13);
        font.setBold(true);
        return font;
    }();
    for (QPushButton* glyph : {text_chip_, voice_chip_, play_}) {
        glyph->setFont(glyph_font);
    }
    chips_layout->addWidget(play_);
    inner->addWidget(chips);
    inner->addSpacing(6);

    QFrame* voice_line = line_frame(controls_);
    auto* voice_layout = static_cast<QHBoxLayout*>(voice_line->layout());
    QLabel* read_by = widgets::plain_label("Read by", 10, false, voice_line);
    voice_layout->addWidget(read_by);
    voice_layout->addStretch(1);
    voice_picker_ = new VoicePicker(voice_line);
    // On Linux a combo box is heard by its value; the label linked here says what it chooses.
    read_by->setBuddy(voice_picker_);
    // The picker calls this only when it is opened or focused. Until then it holds just the row's
    // own voice, so building many rows does not gather the list of voices for each.
    voice_picker_->items = [this] { return voice_items(); };
    voice_picker_->setFixedSize(120, 26);
    voice_layout->addWidget(voice_picker_);
    inner->addWidget(voice_line);
    inner->addSpacing(8);
    fill_voices();

    status_ = widgets::plain_label({}, 10, false, controls_);
    status_->setFixedSize(178, 14);
    inner->addWidget(status_);
    inner->addSpacing(2);

    QFrame* actions = line_frame(controls_);
    auto* actions_layout = static_cast<QHBoxLayout*>(actions->layout());
    reject_ = button("Reject", 85, 26, actions);
    create_ = button("Create", 85, 26, actions);
    actions_layout->addWidget(reject_);
    actions_layout->addStretch(1);
    actions_layout->addWidget(create_);
    connect(reject_, &QPushButton::clicked, this, &ImageRow::on_reject);
    connect(create_, &QPushButton::clicked, this, &ImageRow::on_create);
    connect(text_chip_, &QPushButton::clicked, this, &ImageRow::text_chip_clicked);
    connect(voice_chip_, &QPushButton::clicked, this, &ImageRow::generate_take);
    connect(play_, &QPushButton::clicked, this, &ImageRow::toggle_play);
    // textActivated reports only a choice made by the user, so refilling the picker from code does
    // not count as picking a voice.
    connect(voice_picker_, &QComboBox::textActivated, this, &ImageRow::pick_voice);
    inner->addWidget(actions);
    inner->addStretch(1);
    layout->addWidget(controls_);

    // The tooltips are functions because their words depend on the chip's state when the tip
    // appears.
    widgets::Tooltip::attach(text_chip_, [this] { return chip_tip(true); });
    widgets::Tooltip::attach(voice_chip_, [this] { return chip_tip(false); });
    widgets::Tooltip::attach(create_, QStringLiteral("Create just this video now"));

    chain_focus(nullptr);
    reload_thumbnail();
}

// chain_focus and tab_neighbour both use this order, so a control added to the row must be added
// here to be reached by Tab in its right place. The thumbnail is not part of it.
std::array<QWidget*, 9> ImageRow::tab_controls() const {
    // The keyboard walks a row in reading order: handle, description, then the controls.
    return {handle_, box_,          frame_button_, text_chip_, voice_chip_,
            play_,   voice_picker_, reject_,       create_};
}

// Links the row's controls after `previous` and returns the last of them, so a caller can pass
// that on to the next row and chain the rows together. With null the row is linked only within
// itself.
QWidget* ImageRow::chain_focus(QWidget* previous) {
    // Each link is set again in order, since Qt moves only the second widget of a link.
    QWidget* last = previous;
    for (QWidget* widget : tab_controls()) {
        if (last != nullptr) {
            setTabOrder(last, widget);
        }
        last = widget;
    }
    return last;
}

// Finds the next control in the given direction that would take the focus. A null `from` starts at
// the row's edge: the handle going forward, Create going back. Null is returned when no control is
// left that way. In a visible rejected row, for example, forward from "Crop / Frame" skips the
// disabled chips, play button and picker and lands on Reject; forward from Reject skips Create and
// gives null.
QWidget* ImageRow::tab_neighbour(QWidget* from, bool next) const {
    std::array<QWidget*, 9> order = tab_controls();
    if (!next) {
        std::reverse(order.begin(), order.end());
    }
    auto it = order.begin();
    if (from != nullptr) {
        // The focus may sit in a widget inside a control, so an ancestor of `from` counts as a
        // match too.
        it = std::find_if(order.begin(), order.end(),
                          [from](QWidget* w) { return w == from || w->isAncestorOf(from); });
        if (it == order.end()) {
            return from; // not one of the row's controls: Qt's own order applies
        }
        ++it;
    }
    const auto takes_tab = [](QWidget* w) {
        return (w->focusPolicy() & Qt::TabFocus) != 0 && w->isEnabled() && w->isVisible();
    };
    const auto found = std::find_if(it, order.end(), takes_tab);
    return found == order.end() ? nullptr : *found;
}

// When the panel returns false, the step falls back to Qt's own tab order.
bool ImageRow::focusNextPrevChild(bool next) {
    // Leaving the row by Tab reaches the neighbouring row even when it is not built yet.
    if (!destroyed_ && panel_->focus_beyond(this, next)) {
        return true;
    }
    return QFrame::focusNextPrevChild(next);
}

// Tells whether the row holds something that could not be shown again from its entry alone: work
// under way, audio, a press on the handle, a status message, the focus, an open window, or text
// that differs from the entry's.
bool ImageRow::holds_own_state() const {
    if (busy_ || clip_ || sample_ || !press_mode_.isEmpty() || !status_base_.isEmpty()) {
        return true;
    }
    const QWidget* focus = QApplication::focusWidget();
    if (focus != nullptr && (focus == this || isAncestorOf(focus))) {
        return true;
    }
    // A visible popup or dialog with a parent inside this row would be destroyed along with it.
    for (const QWidget* child : findChildren<QWidget*>()) {
        if (child->isWindow() && child->isVisible()) {
            return true;
        }
    }
    // A picture still being imported is shown again from its entry, as it is.
    if (pending_) {
        return false;
    }
    if (text_state_ == "working" || voice_state_ == "working") {
        return true;
    }
    // Only the entry's side is stripped, so extra white space around the box's text also counts as
    // a difference.
    return box_->toPlainText() !=
           to_q(project::strip_text(project::EntryView(entry()).description()));
}

void ImageRow::restyle() {
    set_zebra(even_);
    // set_selected leaves a box alone when it already has a style sheet, so the old one is cleared
    // first to have it built again with the new accent.
    if (selected_) {
        box_->setStyleSheet({}); // the accent border follows the appearance
    }
    set_selected(selected_);
    // Labels take the secondary grey from the row; only the status and badge have their own.
    set_text_colour(this, secondary());
    // The appearance can change during a plain press on the handle, which keeps its green until
    // the button is released.
    set_text_colour(handle_, press_mode_ == "plain" ? create_green() : secondary());
    set_text_colour(status_, status_colour(status_colour_key_));
    set_button_colour(text_chip_, chip_blue());
    set_button_colour(voice_chip_, chip_blue());
    set_button_colour(create_, create_green());
    // Grey comes first; apply_reject_look below refreshes the audio controls of an idle, kept row,
    // which turns the button green again when its take can be played.
    set_button_colour(play_, play_grey());
    apply_reject_look();
    refresh_badge();
}

// `position` counts from zero and the spoken names from one, so position 0 reads "Move picture 1".
// Call this whenever the row changes place, or screen readers hear the old number.
void ImageRow::set_grid_row(int position) {
    position_ = position;
    const QString n = QString::number(position + 1);
    set_name(handle_, "Move picture " + n);
    set_name(thumb_, "Picture " + n + ": open the framing editor");
    set_name(box_, "Description of picture " + n);
    set_name(frame_button_, "Crop / Frame picture " + n);
    set_name(text_chip_, chip_tip(true) + " of picture " + n);
    set_name(voice_chip_, chip_tip(false) + " of picture " + n);
    set_name(play_, (clip_ ? "Stop narration of picture " : "Play narration of picture ") + n);
    set_name(voice_picker_, "Read by, picture " + n);
    set_name(reject_, (rejected_ ? "Rejected picture " : "Reject picture ") + n);
    set_name(create_, "Create video of picture " + n);
}

// The number is shown exactly as given, without the one that set_grid_row adds for the spoken
// names.
void ImageRow::set_position(int pos, bool show) {
    set_text(position_label_, show ? "#" + QString::number(pos) : QString());
}

void ImageRow::set_selected(bool selected) {
    selected_ = selected;
    set_role(handle_, QPalette::Window,
             selected ? widgets::resolve(accent()) : widgets::resolve(zebra(even_)));
    // Only selected rows carry a style sheet, so an ordinary row costs no style pass.
    if (selected == !box_->styleSheet().isEmpty()) {
        return;
    }
    box_->setStyleSheet(selected
                            ? "QPlainTextEdit { border: 2px solid " + widgets::css(accent()) + "; }"
                            : QString());
}

void ImageRow::set_zebra(bool even) {
    even_ = even;
    const QColor shade = widgets::resolve(zebra(even));
    set_role(thumb_cell_, QPalette::Window, shade);
    set_role(controls_, QPalette::Window, shade);
    // A selected handle keeps its accent. set_selected(false) later gives it the shade from even_,
    // which is already up to date.
    if (!selected_) {
        set_role(handle_, QPalette::Window, shade);
    }
}

// Reads the box and not the entry, so what has just been typed counts at once.
bool ImageRow::has_text() const {
    return !project::strip_text(box_->toPlainText().toStdString()).empty();
}

// The same words serve as the tooltip and as the start of the accessible name: state "done" in the
// third row reads "Redo description of picture 3". New wording has to work in both places.
QString ImageRow::chip_tip(bool text_chip) const {
    const std::string& state = text_chip ? text_state_ : voice_state_;
    if (text_chip) {
        return state == "working" ? "Generating description…"
               : state == "done"  ? "Redo description"
                                  : "Generate description";
    }
    return state == "working" ? "Generating audio…"
           : state == "done"  ? "Redo audio"
                              : "Generate audio";
}

// A blanket switch that ignores rejection and the state of the take. Callers that turn the
// controls on follow it with apply_reject_look, which turns off again what the row may not use.
// The handle and the description box are not included.
void ImageRow::set_controls_enabled(bool enabled) {
    for (QWidget* w : std::array<QWidget*, 7>{frame_button_, voice_picker_, text_chip_, voice_chip_,
                                              reject_, create_, play_}) {
        w->setEnabled(enabled);
    }
}

// ---- Thumbnail. ----

void ImageRow::show_thumb_text(const QString& text) {
    // A QLabel holds either a pixmap or a text, and setting one clears the other, so the pixmap
    // goes before the text is set. It also leaves the pixmap null, which reload_thumbnail tests.
    thumb_->setPixmap({});
    set_text(thumb_, text);
    set_text_colour(thumb_, secondary());
}

void ImageRow::show_thumb_image(const QImage& image) {
    if (image.isNull()) {
        show_thumb_text("[image]");
        return;
    }
    set_text(thumb_, {});
    thumb_->setPixmap(QPixmap::fromImage(image));
}

void ImageRow::reload_thumbnail() {
    if (destroyed_) {
        return;
    }
    // Each load gets a number, and its answer is used only while that number is still the newest.
    // If loads 4 and 5 are both running and 4 answers last, its picture is dropped.
    ++thumb_serial_;
    const std::string thumb = project::EntryView(entry()).thumb_path();
    // rebind compares the entry's path with this one to decide whether a new load is needed.
    shown_thumb_ = thumb;
    fs::path path = thumb;
    // Relative paths are taken from the project's folder, not from the process's working
    // directory.
    if (!thumb.empty() && path.is_relative()) {
        path = panel_->project_dir() / path;
    }
    std::error_code ec;
    // With the error code overload an unreadable path counts as no file instead of throwing.
    const bool has_file = !thumb.empty() && fs::is_regular_file(path, ec);
    // Without a file the picture has to be rendered from its source. That cannot be asked for
    // while the entry is pending or has no source width; a missing width counts as 0.
    if (!has_file && (pending_ || project::entry_int(entry(), "source_width").value_or(0) <= 0)) {
        show_thumb_text("…");
        return;
    }
    // The file is decoded, or the framed picture rendered from the full source when the file is
    // missing, on the panel's workers; "…" shows meanwhile unless a picture already does.
    if (thumb_->pixmap().isNull()) {
        show_thumb_text("…");
    }
    const unsigned serial = thumb_serial_;
    panel_->load_thumbnail(this, has_file ? path : fs::path(), entry(), aspect_ratio_, kThumbBox,
                           [this, serial](const QImage& image) {
                               if (!destroyed_ && serial == thumb_serial_) {
                                   show_thumb_image(image);
                               }
                           });
}

void ImageRow::apply_thumbnail() {
    reload_thumbnail();
}

// ---- Event reactions. ----

void ImageRow::apply_identified() {
    // Cleared first: refresh_text_chip returns early while the row is pending, and several
    // controls would stay disabled.
    pending_ = false;
    import_pending_ = false;
    // A picture rejected while its description was being made stays rejected.
    rejected_ = rejected_ || project::EntryView(entry()).rejected();
    // The model gets the status too, so that the entry itself no longer reads as pending.
    panel_->model().set_status(id_, rejected_ ? "rejected" : "approved");
    set_controls_enabled(true);
    box_->setEnabled(true);
    show_text(to_q(project::strip_text(project::EntryView(entry()).description())));
    reload_thumbnail();
    apply_reject_look();
    // Forced, because the chip is still in its "working" state, which an ordinary refresh leaves
    // alone.
    refresh_text_chip(true);
    refresh_badge();
    refresh_audio_controls();
}

void ImageRow::apply_imported() {
    pending_ = false;
    import_pending_ = false;
    // Only an entry that is still pending becomes approved; one that already has another status
    // keeps it, and rejected_ is then read from the entry.
    if (project::EntryView(entry()).pending()) {
        panel_->model().set_status(id_, "approved");
    }
    rejected_ = project::EntryView(entry()).rejected();
    set_controls_enabled(true);
    box_->setEnabled(true);
    show_text(to_q(project::strip_text(project::EntryView(entry()).description())));
    reload_thumbnail();
    apply_reject_look();
    // No force is needed after an import: the constructor gives a row waiting for one the text
    // state "none", not "working".
    refresh_text_chip();
    refresh_badge();
    refresh_audio_controls();
}

void ImageRow::rebind() {
    pending_ = false;
    import_pending_ = false;
    rejected_ = project::EntryView(entry()).rejected();
    box_->setEnabled(true);
    const QString text = to_q(project::strip_text(project::EntryView(entry()).description()));
    // Setting the text again would lose the cursor position and the undo history, so the box is
    // refilled only when the entry's text differs.
    if (box_->toPlainText().trimmed() != text) {
        show_text(text);
    }
    set_controls_enabled(true);
    const std::string new_thumb = project::EntryView(entry()).thumb_path();
    // An empty or unchanged path keeps the picture on screen. A file rewritten under the same path
    // is not noticed here; apply_thumbnail reloads in any case.
    if (!new_thumb.empty() && new_thumb != shown_thumb_) {
        reload_thumbnail();
    }
    apply_reject_look();
    refresh_badge();
}

// The reason appears in the box but is not written to the entry, since show_text holds write_text
// back. The rejection is set on the row only; the model's status is not touched here.
void ImageRow::mark_failed(const std::string& reason) {
    pending_ = false;
    import_pending_ = false;
    // Comes after pending_ is cleared and stops the spinner that has been turning since the row
    // was built.
    set_text_state("done");
    box_->setEnabled(true);
    show_text(to_q("(Identification failed: " + reason + ")"));
    box_->setEnabled(false);
    rejected_ = true;
    set_controls_enabled(true);
    apply_reject_look();
    set_status("Failed", false, 6000, "err");
}

// `reason` is the full text and `summary` a shorter one for the status line; an empty summary is
// replaced by the reason. The chip and audio controls are refreshed before the failure is shown,
// so its message has the last word on the status line.
void ImageRow::generation_failed(const std::string& reason, const std::string& summary) {
    busy_ = false;
    if (destroyed_) {
        return;
    }
    refresh_text_chip(true);
    refresh_audio_controls();
    show_text_failure(to_q(reason), to_q(summary.empty() ? reason : summary));
}

void ImageRow::show_text_failure(const QString& reason, const QString& summary) {
    const QString said = summary.isEmpty() ? QString("Text failed") : "Text failed: " + summary;
    // Goes first, because set_status blanks the line's accessible texts and writes the full
    // message. The shortened text and the failure's own descriptions are then put on top. A hold
    // of 0 ms leaves the message up until another status replaces it.
    set_status(said, false, 0, "err");
    text_failure_ = said;
    text_failure_reason_ = reason;
    // The line shows what fits; the tooltip and the accessible texts hold all of it.
    set_text(status_, status_->fontMetrics().elidedText(said, Qt::ElideRight, status_->width()));
    set_name(status_, said);
    status_->setAccessibleDescription(reason);
    box_->setAccessibleDescription(said);
    text_chip_->setAccessibleDescription(said);
    // The tooltip is attached once per row; it reads the stored failure each time it is shown, so
    // later failures need no new one.
    if (!failure_tip_) {
        failure_tip_ = true;
        widgets::Tooltip::attach(status_, [this] {
            // The line's accessible name is no longer the failure once another status has taken
            // over, and the tip then stays empty.
            if (text_failure_.isEmpty() || status_->accessibleName() != text_failure_) {
                return QString();
            }
            // With the summary "timed out" and the reason "no answer in 30 s", the tip reads "Text
            // failed: timed out" with the reason on a second line. An empty or identical reason is
            // not added.
            return text_failure_reason_ == text_failure_ || text_failure_reason_.isEmpty()
                       ? text_failure_
                       : text_failure_ + "\n" + text_failure_reason_;
        });
    }
}

void ImageRow::clear_text_failure() {
    if (text_failure_.isEmpty()) {
        return;
    }
    // Worked out before the members are cleared, since it compares with them. The line is wiped
    // only if it still shows the failure, so a newer status survives.
    const bool shown = !status_->text().isEmpty() && status_->accessibleName() == text_failure_;
    text_failure_.clear();
    text_failure_reason_.clear();
    box_->setAccessibleDescription({});
    text_chip_->setAccessibleDescription({});
    if (shown) {
        set_status({}, false, 0, "gray");
    }
}

// ---- Chips. ----

void ImageRow::set_text_state(const std::string& state) {
    // "working" spins, "done" offers a redo and "none" offers a first generation. The chip stays
    // disabled while the row is pending or rejected, so a caller that ends either state must
    // change the flag before calling this.
    text_state_ = state;
    if (state == "working") {
        clear_text_failure(); // the next attempt is under way
        text_frame_ = 0;
        text_chip_->setEnabled(false);
        // Draws the first frame at once and starts the timer, so the chip does not wait 90 ms to
        // react.
        spin_step(true);
    } else {
        if (text_spin_timer_ != nullptr) {
            text_spin_timer_->stop();
        }
        set_text(text_chip_, state == "done" ? kRedoGlyph : kGenGlyph);
        text_chip_->setEnabled(!rejected_ && !pending_);
    }
    set_name(text_chip_, chip_tip(true) + " of picture " + QString::number(position_ + 1));
}

// The play button follows the voice state: only "done" can enable it, and the other states put
// back a grey, disabled play glyph. Calling this during playback therefore replaces the stop
// button.
void ImageRow::set_voice_state(const std::string& state) {
    voice_state_ = state;
    if (state == "working") {
        voice_frame_ = 0;
        voice_chip_->setEnabled(false);
        spin_step(false);
    } else {
        if (voice_spin_timer_ != nullptr) {
            voice_spin_timer_->stop();
        }
        set_text(voice_chip_, state == "done" ? kRedoGlyph : kGenGlyph);
        voice_chip_->setEnabled(!rejected_);
    }
    if (state == "done") {
        reset_play_button();
    } else {
        set_text(play_, QStringLiteral("▶"));
        set_button_colour(play_, play_grey());
        play_->setEnabled(false);
    }
    set_name(voice_chip_, chip_tip(false) + " of picture " + QString::number(position_ + 1));
}

// Whether the take can be played is worked out afresh, since the text, voice or project settings
// may have changed after it was made.
void ImageRow::reset_play_button() {
    if (destroyed_) {
        return;
    }
    const bool playable = !busy_ && !rejected_ && take_current();
    set_text(play_, QStringLiteral("▶"));
    set_button_colour(play_, playable ? create_green() : play_grey());
    play_->setEnabled(playable);
    set_name(play_, "Play narration of picture " + QString::number(position_ + 1));
}

// reset_play_button undoes all three changes made here: glyph, colour and spoken name.
void ImageRow::show_stop_button() {
    set_text(play_, QStringLiteral("⏹"));
    set_button_colour(play_, colour(Role::Danger));
    set_name(play_, "Stop narration of picture " + QString::number(position_ + 1));
}

// Draws one frame for either chip and is called again by that chip's timer. Leaving "working"
// stops the timer in set_text_state or set_voice_state; the check below catches a tick that still
// arrives.
void ImageRow::spin_step(bool text_chip) {
    QPushButton* chip = text_chip ? text_chip_ : voice_chip_;
    const std::string& state = text_chip ? text_state_ : voice_state_;
    if (destroyed_ || state != "working") {
        return;
    }
    // One still glyph is enough here, so no timer is started.
    if (widgets::prefers_reduced_motion()) {
        set_text(chip, kWorkingGlyph);
        return;
    }
    // A reference, as is the timer below, so that the members of the chosen chip are the ones
    // changed.
    int& frame = text_chip ? text_frame_ : voice_frame_;
    // The counter keeps growing and wraps by remainder: frame 12 of 10 shows index 2, "⠹".
    set_text(chip, kSpinFrames[static_cast<std::size_t>(frame) % kSpinFrames.size()]);
    ++frame;
    QTimer*& timer = text_chip ? text_spin_timer_ : voice_spin_timer_;
    if (timer == nullptr) {
        timer = new QTimer(this);
        timer->setInterval(kSpinMs);
        connect(timer, &QTimer::timeout, this, [this, text_chip] { spin_step(text_chip); });
    }
    if (!timer->isActive()) {
        timer->start();
    }
}

// The state depends only on whether the box holds text, so a description typed by hand also offers
// a redo. A spinning chip is left alone unless `force` says that the work has ended.
void ImageRow::refresh_text_chip(bool force) {
    if (pending_ || destroyed_) {
        return;
    }
    if (text_state_ == "working" && !force) {
        return;
    }
    set_text_state(has_text() ? "done" : "none");
}

// take_current compares a take's voice with this one, and the picker lists it first, so both agree
// on the voice the row uses.
std::string ImageRow::row_voice() const {
    const project::SpeechSettings project = panel_->tts_params();
    return project::entry_voice(entry(), project.engine, project.voice);
}

// A take is current only if its clip file exists and its text, length, engine, voice, rate and,
// where it applies, model all match what would be asked for now. A single difference makes it
// stale: a take recorded at rate 100 stops counting when the project's rate becomes 120, and the
// voice chip goes back to "+". The text compared is the box's, so an edit counts at once.
bool ImageRow::take_current() const {
    const project::SpeechSettings wanted = panel_->tts_params();
    const Json& e = entry();
    const std::string audio_path = project::entry_string(e, "audio_path");
    if (audio_path.empty()) {
        return false;
    }
    // The clip is looked up by its name in the project's own clip folder, never where the
    // document points; hashing every clip on each keystroke is left to the renderer.
    std::error_code ec;
    const fs::path clips = panel_->clips_dir();
    // For example, an audio_path of "old/place/a.wav" is looked for as "a.wav" in the clip folder.
    if (!fs::is_regular_file(clips / fs::path(audio_path).filename(), ec)) {
        return false;
    }
    // Compared as the take records it, so that what a render would speak matches.
    if (project::entry_string(e, "audio_text") !=
        project::clean_description(project::strip_text(box_->toPlainText().toStdString()))) {
        return false;
    }
    // A missing or zero length means there is nothing to play.
    if (project::EntryView(e).tts_ms().value_or(0) == 0) {
        return false;
    }
    if (project::entry_string(e, "audio_engine") != project::key_of(wanted.engine) ||
        project::entry_string(e, "audio_voice") != row_voice()) {
        return false;
    }
    // A take made at another speaking rate is stale; takes from before rates count as 100.
    if (project::entry_int(e, "audio_rate").value_or(100) != wanted.rate) {
        return false;
    }
    // The model matters only to engines that speak with one; for the others a recorded model is
    // ignored.
    return !project::speaks_with_model(wanted.engine) ||
           project::entry_string(e, "audio_model") == wanted.model;
}

// The note on the status line is brought up to date even for rejected or busy rows; only the
// buttons are left alone there.
void ImageRow::refresh_audio_controls() {
    show_resting_status();
    if (rejected_ || destroyed_ || busy_) {
        return;
    }
    if (!has_text()) {
        set_voice_state("none");
        // set_voice_state has just enabled the chip, so it is switched off afterwards: without
        // text there is nothing to speak.
        voice_chip_->setEnabled(false);
        return;
    }
    set_voice_state(take_current() ? "done" : "none");
}

// Shows the real length of a current take or an estimate from the word count, and flags a long
// one. A busy row keeps the badge it has.
void ImageRow::refresh_badge() {
    if (busy_ || destroyed_) {
        return;
    }
    double seconds = 0;
    QString text;
    if (take_current()) {
        seconds = static_cast<double>(project::EntryView(entry()).tts_ms().value_or(0)) / 1000.0;
        text = QStringLiteral("♪ ");
    } else {
        // The project's speaking rate paces the estimate as it paces the narration.
        const double wpm = static_cast<double>(std::max(1LL, config::get_int("NARRATION_WPM"))) *
                           panel_->tts_params().rate / 100.0;
        // 75 words at 150 words a minute and rate 100 give 75 / 150 * 60 = 30 s; at rate 120 the
        // pace is 180 and the result 25 s. The lower bound of 1 on the configured pace keeps a
        // setting of zero from reaching this division.
        seconds = static_cast<double>(word_count(box_->toPlainText().toStdString())) / wpm * 60.0;
        text = QStringLiteral("~");
    }
    text += QString::number(imaging::round_half_even(seconds)) + "s";
    // Compares the unrounded length, so with a limit of 60 a take of 60.4 s shows "60s" together
    // with the warning.
    const bool long_one = seconds > static_cast<double>(config::get_int("LONG_NARRATION_WARN_S"));
    if (long_one) {
        text += QStringLiteral("  ⚠");
    }
    set_text(badge_, text);
    set_text_colour(badge_, long_one ? colour(Role::Warning) : secondary());
    // The glyphs in words: "♪" is a narration made, "~" an estimate, "⚠" a long one.
    const long long whole = imaging::round_half_even(seconds);
    QString words = take_current() ? QString("Narration %1 seconds").arg(whole)
                                   : QString("About %1 seconds of narration, estimated").arg(whole);
    if (long_one) {
        words += ", longer than advised";
    }
    set_name(badge_, words);
}

// ---- Status line. ----

void ImageRow::set_status(const QString& text, bool animate, int hold_ms,
                          const QString& colour_key) {
    if (destroyed_) {
        return;
    }
    // Marks every earlier status as outdated, so a hold timer started for one of them cannot wipe
    // the new text when it fires.
    ++status_serial_;
    // Any earlier failure's words leave the line with it (a failure sets them again after this).
    set_name(status_, {});
    status_->setAccessibleDescription({});
    // While this is not empty, show_resting_status leaves the line alone.
    status_base_ = text;
    status_anim_ = animate;
    status_colour_key_ = colour_key;
    status_->setAccessibleName({});
    status_->setToolTip({});
    // An empty text means that no status is up, and the line goes back to the take's own note, if
    // it has one.
    if (text.isEmpty()) {
        show_resting_status();
        return;
    }
    set_text_colour(status_, status_colour(colour_key));
    if (status_timer_ != nullptr) {
        status_timer_->stop();
    }
    if (animate) {
        if (widgets::prefers_reduced_motion()) {
            status_->setText(text + "…");
            return;
        }
        status_dots_ = 1;
        status_->setText(text + ".");
        if (status_timer_ == nullptr) {
            status_timer_ = new QTimer(this);
            status_timer_->setInterval(kStatusDotsMs);
            connect(status_timer_, &QTimer::timeout, this, [this] {
                // An animation started earlier also ends here when a status without animation, or
                // an empty one, has cleared the flag. busy_ has to be true by the first tick, 400
                // ms after the start, or the dots stop there.
                if (destroyed_ || !status_anim_ || !busy_) {
                    status_timer_->stop();
                    return;
                }
                // Runs 1, 2, 3, 1: from three dots, 3 % 3 + 1 gives one.
                status_dots_ = status_dots_ % 3 + 1;
                status_->setText(status_base_ + QString(status_dots_, '.'));
            });
        }
        status_timer_->start();
        return;
    }
    status_->setText(text);
    if (hold_ms > 0) {
        const unsigned serial = status_serial_;
        QTimer::singleShot(hold_ms, this, [this, serial] {
            if (!destroyed_ && serial == status_serial_) {
                // The base text is emptied first; otherwise show_resting_status would take the old
                // status as still showing and leave it.
                status_base_.clear();
                show_resting_status();
            }
        });
    }
}

// The note the line carries when no other status is up, made from the reason recorded with a take
// that another engine spoke. Without a recorded reason it is empty.
QString ImageRow::resting_status() const {
    const Json& e = entry();
    const std::string reason = project::entry_string(e, "audio_fallback");
    // Only while the take stands in for the project's engine: a take of the engine now chosen
    // is no stand-in, whatever it once was.
    if (reason.empty() ||
        project::entry_string(e, "audio_engine") == project::key_of(panel_->tts_params().engine)) {
        return {};
    }
    return to_q(pipeline::fallback_note(reason));
}

void ImageRow::show_resting_status() {
    if (destroyed_) {
        return;
    }
    const QString note = resting_status();
    // Set before the check below, so the picker's description stays correct even while another
    // status covers the note.
    voice_picker_->setAccessibleDescription(note);
    if (!status_base_.isEmpty()) {
        return; // a status of its own is up; the note comes back when it goes
    }
    status_colour_key_ = "err";
    set_text_colour(status_, status_colour(status_colour_key_));
    // The line is cut to its width; the accessible name and the tooltip keep the whole note.
    status_->setText(status_->fontMetrics().elidedText(note, Qt::ElideRight, status_->width()));
    status_->setAccessibleName(note);
    // Tooltips may read text as markup, so the note is converted to show its characters as they
    // are.
    status_->setToolTip(note.isEmpty() ? QString() : Qt::convertFromPlainText(note));
}

// ---- Actions. ----

void ImageRow::show_text(const QString& text) {
    // setPlainText emits textChanged before it returns, and this flag makes write_text ignore the
    // change. Text shown by the program is thus not written back as if the user had typed it.
    showing_ = true;
    box_->setPlainText(text);
    showing_ = false;
}

// Runs on every change of the box. Placeholders such as "Describing…" stay out of the document
// because the row is pending then, and a rejected picture's text is not written either.
void ImageRow::write_text() {
    if (showing_ || pending_ || rejected_ || destroyed_) {
        return;
    }
    panel_->model().set_description(id_, box_->toPlainText().toStdString());
}

void ImageRow::entry_changed() {
    if (destroyed_ || pending_ || busy_) {
        return;
    }
    refresh_badge();
    // Refreshing during playback would turn the stop button back into a play button while the clip
    // still sounds.
    if (!clip_) {
        refresh_audio_controls();
    }
}

void ImageRow::on_edited() {
    if (destroyed_) {
        return;
    }
    // The clip speaks the old text, so it stops before the controls are refreshed, and the play
    // button then shows the state of the edited text.
    stop_clip();
    refresh_badge();
    refresh_text_chip();
    refresh_audio_controls();
    panel_->description_typed(id_);
}

void ImageRow::open_framing() {
    if (pending_ || destroyed_) {
        return;
    }
    // The editor loads on a worker and stays open after this method returns, so the row may be
    // gone when it answers. The guarded pointer covers a deleted row, and destroyed_ one that is
    // torn down but not yet deleted.
    QPointer<ImageRow> self(this);
    // The editor takes the entry by value and works on its own copy. The document changes only
    // when the new framing comes back and the panel applies it.
    CropEditor::open_editor(
        this, entry(), aspect_ratio_,
        [self](const Json& framed) {
            if (self && !self->destroyed_) {
                self->panel_->apply_framing(self->id(), framed);
            }
        },
        [self](const QString& message) {
            if (self && !self->destroyed_) {
                self->set_status("Can't open: " + message, false, 6000, "err");
            }
        });
}

void ImageRow::on_reject() {
    if (pending_) {
        return;
    }
    // Before the flag flips, since the step's name depends on the old value: a rejected picture
    // gives "Restore".
    panel_->model().push_step(panel_->step_name(rejected_ ? "Restore" : "Reject", {id_}));
    // write_text below does nothing while this is true, so the box's text is written when a
    // picture is restored and not when it is rejected.
    rejected_ = !rejected_;
    panel_->model().set_status(id_, rejected_ ? "rejected" : "approved");
    // A picture taken back keeps the text its box shows.
    write_text();
    apply_reject_look();
    panel_->model().schedule_autosave();
}

void ImageRow::on_create() {
    if (pending_ || rejected_ || busy_ || panel_->is_busy()) {
        return;
    }
    panel_->create_one(entry());
}

// Brings the buttons in line with rejected_. It can be called repeatedly and is the last word on
// what is enabled after set_controls_enabled(true).
void ImageRow::apply_reject_look() {
    // A screen reader hears the state in the name, which holds the button's text as shown.
    set_name(reject_, (rejected_ ? "Rejected picture " : "Reject picture ") +
                          QString::number(position_ + 1));
    reject_->setAccessibleDescription(rejected_ ? "Rejected; press to keep the picture" : "");
    if (rejected_) {
        set_text(reject_, "Rejected");
        set_button_colour(reject_, error_red());
        // The handle, the framing button and Reject itself are not in this list, so a rejected
        // picture can still be selected, framed and taken back.
        for (QWidget* w : std::array<QWidget*, 6>{box_, text_chip_, voice_chip_, play_,
                                                  voice_picker_, create_}) {
            w->setEnabled(false);
        }
        stop_audio();
        return;
    }
    set_text(reject_, "Reject");
    set_button_colour(reject_, reject_grey());
    for (QWidget* w : std::array<QWidget*, 3>{box_, voice_picker_, create_}) {
        w->setEnabled(!pending_);
    }
    text_chip_->setEnabled(!pending_ && text_state_ != "working");
    // A busy row keeps its chips and play button as the running work has set them.
    if (!busy_) {
        refresh_text_chip();
        refresh_audio_controls();
    }
}

// Lists the row's own voice first and then the others without repeating it: for a row using B and
// the voices A, B and C, the list is B, A, C.
QStringList ImageRow::voice_items() const {
    const project::SpeechSettings speech = panel_->tts_params();
    const std::string first = row_voice();
    // A speech server's one voice is the settings'; the row offers no other.
    std::vector<std::string> voices =
        speech.engine == project::SpeechEngine::Gemini   ? config::get_strings("GEMINI_TTS_VOICES")
        : speech.engine == project::SpeechEngine::Server ? std::vector<std::string>{}
                                                         : panel_->system_voices();
    // Reached for a speech server, and also when the configured or system list is empty, so the
    // project's voice is still on offer.
    if (voices.empty()) {
        voices.push_back(speech.voice);
    }
    QStringList items{to_q(first)};
    for (const std::string& voice : voices) {
        if (voice != first) {
            items.push_back(to_q(voice));
        }
    }
    return items;
}

// Puts only the current voice in the picker; the full list waits for VoicePicker::fill.
void ImageRow::fill_voices() {
    voice_picker_->reset(to_q(row_voice()));
}

// Goes back to a single item and forgets the full list, so the next opening or focus asks for the
// voices again and picks up changed settings. Signals are blocked because clearing and adding
// items would report index changes.
void VoicePicker::reset(const QString& first) {
    const QSignalBlocker blocker(this);
    clear();
    addItem(first);
    setCurrentIndex(0);
    filled_ = false;
}

// Fills the list once; later calls return until reset is called.
void VoicePicker::fill() {
    if (filled_ || !items) {
        return;
    }
    filled_ = true;
    const QSignalBlocker blocker(this);
    // Kept before clear() empties the picker, so that the same voice can be selected again below.
    const QString current = currentText();
    clear();
    addItems(items());
    // findText gives -1 for a voice that is not in the list; the picker then falls back to the
    // first item, which is the row's voice.
    setCurrentIndex(std::max(0, findText(current)));
}

void VoicePicker::showPopup() {
    fill();
    QComboBox::showPopup();
}

// Focus fills the list too, because the arrow keys can change the value without opening the popup.
void VoicePicker::focusInEvent(QFocusEvent* event) {
    fill();
    QComboBox::focusInEvent(event);
}

// Silences the row ahead of its deletion: audio and timers stop, and later callbacks see the flag.
// Timers are made on first use, so some may be null.
void ImageRow::tear_down() {
    if (destroyed_) {
        return;
    }
    // Set before the audio is stopped, so that methods reached from there, such as
    // reset_play_button, leave the widgets alone.
    destroyed_ = true;
    status_anim_ = false;
    stop_audio();
    for (QTimer* timer : {text_spin_timer_, voice_spin_timer_, status_timer_, poll_timer_}) {
        if (timer != nullptr) {
            timer->stop();
        }
    }
}

// ---- Handle gestures. ----

bool ImageRow::eventFilter(QObject* watched, QEvent* event) {
    // Mouse events on the handle end here, so neither the label nor the row handles them again.
    // For keys, handle_key's result decides.
    if (watched == handle_) {
        switch (event->type()) {
        case QEvent::MouseButtonPress:
            handle_press(static_cast<QMouseEvent*>(event));
            return true;
        case QEvent::MouseMove:
            handle_move(static_cast<QMouseEvent*>(event));
            return true;
        case QEvent::MouseButtonRelease:
            handle_release(static_cast<QMouseEvent*>(event));
            return true;
        case QEvent::KeyPress:
            // Other keys go on untouched: a key marked ignored here would travel on to the row
            // after the handle had used it (Tab would move the focus twice).
            return handle_key(static_cast<QKeyEvent*>(event));
        default:
            break;
        }
    } else if (watched == thumb_ && event->type() == QEvent::MouseButtonRelease) {
        // Acts on the release and only with the left button; the event then goes on to the base
        // class as usual.
        if (static_cast<QMouseEvent*>(event)->button() == Qt::LeftButton && !pending_) {
            open_framing();
        }
    }
    return QFrame::eventFilter(watched, event);
}

// Records the kind of press and nothing more; selecting or moving waits for handle_release.
void ImageRow::handle_press(QMouseEvent* event) {
    if (event->button() != Qt::LeftButton || pending_) {
        return;
    }
    const Qt::KeyboardModifiers mods = event->modifiers();
    // Shift wins when both modifiers are held, and handle_key keeps the same order.
    press_mode_ = (mods & Qt::ShiftModifier)     ? "range"
                  : (mods & Qt::ControlModifier) ? "toggle"
                                                 : "plain";
    // Screen coordinates, so the distance stays right even if the row itself moves under the
    // pointer.
    press_y_ = static_cast<int>(event->globalPosition().y());
    moved_ = false;
    if (press_mode_ == "plain") {
        set_text_colour(handle_, create_green());
    }
}

// Only a plain press can become a drag; a range or toggle press ignores movement.
void ImageRow::handle_move(QMouseEvent* event) {
    if (press_mode_ != "plain" || !(event->buttons() & Qt::LeftButton)) {
        return;
    }
    const int y = static_cast<int>(event->globalPosition().y());
    // A press at 300 that moves to 304 is still a click, while 305 starts a drag. Once set, the
    // flag stays on even if the pointer comes back.
    if (std::abs(y - press_y_) > 4) {
        moved_ = true;
    }
    if (moved_) {
        panel_->update_drop_indicator(y);
    }
}

void ImageRow::handle_release(QMouseEvent* event) {
    if (event->button() != Qt::LeftButton) {
        return;
    }
    const QString mode = press_mode_;
    // Cleared before the panel is called, so that holds_own_state no longer counts a press as
    // under way. The local copy keeps the mode for the decisions below.
    press_mode_.clear();
    // An empty mode means that no press was recorded, for instance because the row was still
    // pending when the button went down.
    if (pending_ || mode.isEmpty()) {
        return;
    }
    set_text_colour(handle_, secondary());
    panel_->hide_drop_indicator();
    // A plain press without enough movement falls through to the last branch and selects just this
    // row.
    if (mode == "plain" && moved_) {
        panel_->move_to_gap(this, panel_->drop_gap(static_cast<int>(event->globalPosition().y())));
    } else if (mode == "range") {
        panel_->select_range(this);
    } else if (mode == "toggle") {
        panel_->toggle_select(this);
    } else {
        panel_->select_only(this);
    }
}

// The handle's keyboard path: Space selects the row, Shift+Space extends the range from the
// anchor, Ctrl+Space adds or removes it.
bool ImageRow::handle_key(QKeyEvent* event) {
    // False lets the event filter pass the key on, so Tab and the arrow keys still reach their
    // usual handlers.
    if (event->key() != Qt::Key_Space || pending_) {
        return false;
    }
    event->accept();
    if (event->modifiers() & Qt::ShiftModifier) {
        panel_->select_range(this);
    } else if (event->modifiers() & Qt::ControlModifier) {
        panel_->toggle_select(this);
    } else {
        panel_->select_only(this);
    }
    return true;
}

} // namespace tav::review
