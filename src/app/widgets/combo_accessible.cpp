/*
 * Tells assistive technology more about combo boxes that are not editable: the chosen text as
 * value and as read-only text, the popup's state, labels elsewhere in the window, and actions that
 * open the menu. install_combo_accessibility() registers combo_interface() with Qt, which calls it
 * when it needs an object's interface; it answers with a ComboAccessible or leaves the object to
 * Qt. The chosen text is not stored, so each query reads it from the combo box.
 */
#include "app/widgets/combo_accessible.h"

#include <QAbstractItemView>
#include <QAccessible>
#include <QAccessibleWidget>
#include <QComboBox>
#include <QLabel>
#include <algorithm>

namespace tav::widgets {

namespace {

class ComboAccessible : public QAccessibleWidget, public QAccessibleTextInterface {
public:
    explicit ComboAccessible(QComboBox* combo) : QAccessibleWidget(combo, QAccessible::ComboBox) {}

    // The result is a void pointer, so the cast to the text base has to happen here: with two base
    // classes, the address of that base differs from the object's own.
    void* interface_cast(QAccessible::InterfaceType type) override {
        return type == QAccessible::TextInterface ? static_cast<QAccessibleTextInterface*>(this)
                                                  : QAccessibleWidget::interface_cast(type);
    }

    QString text(QAccessible::Text t) const override {
        // An accessible name set on the combo box is left to the base class; without one, the
        // chosen text serves as the name too.
        if (t == QAccessible::Value ||
            (t == QAccessible::Name && combo()->accessibleName().isEmpty())) {
            return combo()->currentText();
        }
        return QAccessibleWidget::text(t);
    }

    QAccessible::State state() const override {
        QAccessible::State s = QAccessibleWidget::state();
        s.hasPopup = true;
        s.expandable = true;
        s.expanded = combo()->view()->isVisible();
        return s;
    }

    // A label may sit in another container than its combo box (beside a Test button, say); Qt
    // looks only among the combo box's siblings.
    QList<QPair<QAccessibleInterface*, QAccessible::Relation>>
    relations(QAccessible::Relation match) const override {
        auto found = QAccessibleWidget::relations(match);
        if (!(match & QAccessible::Label)) {
            return found;
        }
        for (QLabel* label : combo()->window()->findChildren<QLabel*>()) {
            if (label->buddy() != combo()) {
                continue;
            }
            QAccessibleInterface* iface = QAccessible::queryAccessibleInterface(label);
            // Labels that the base class already found are not listed twice.
            const bool known = std::any_of(found.begin(), found.end(), [iface](const auto& pair) {
                return pair.first == iface;
            });
            if (iface != nullptr && !known) {
                found.append({iface, QAccessible::Label});
            }
        }
        return found;
    }

    QStringList actionNames() const override { return {showMenuAction(), pressAction()}; }
    void doAction(const QString& action) override {
        // A menu that is off (during a job) stays shut, as it does for a click.
        if ((action == showMenuAction() || action == pressAction()) && combo()->isEnabled()) {
            combo()->showPopup();
        }
    }

    // The chosen text, read-only.
    void selection(int, int* start, int* end) const override { *start = *end = 0; }
    int selectionCount() const override { return 0; }
    void addSelection(int, int) override {}
    void removeSelection(int) override {}
    void setSelection(int, int, int) override {}
    int cursorPosition() const override { return 0; }
    void setCursorPosition(int) override {}
    // The end is exclusive: 2 to 5 of "English" is mid(2, 3), which gives "gli". Offsets count
    // UTF-16 units, as characterCount() does.
    QString text(int start, int end) const override {
        return combo()->currentText().mid(start, end - start);
    }
    int characterCount() const override { return static_cast<int>(combo()->currentText().size()); }
    QRect characterRect(int) const override { return {}; }
    int offsetAtPoint(const QPoint&) const override { return -1; }
    void scrollToSubstring(int, int) override {}
    QString attributes(int offset, int* start, int* end) const override {
        *start = *end = offset;
        return {};
    }

private:
    // The cast is valid because the constructor takes nothing but a QComboBox.
    QComboBox* combo() const { return static_cast<QComboBox*>(widget()); }
};

// The class name is ignored, as the cast accepts subclasses too. Null lets Qt go on to its other
// factories, so an editable combo box keeps Qt's own interface.
QAccessibleInterface* combo_interface(const QString&, QObject* object) {
    auto* combo = qobject_cast<QComboBox*>(object);
    if (combo != nullptr && !combo->isEditable()) {
        return new ComboAccessible(combo);
    }
    return nullptr;
}

} // namespace

void install_combo_accessibility() {
    // A static local is initialised once, so repeated calls do not register the factory again.
    static const bool installed = [] {
        QAccessible::installFactory(combo_interface);
        return true;
    }();
    (void)installed;
}

} // namespace tav::widgets
