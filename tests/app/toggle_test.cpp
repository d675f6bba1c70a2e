// The segmented export toggle and the dialog focus trap.
#include "app/widgets/focus_trap.h"
#include "app/widgets/motion.h"
#include "app/widgets/toggle.h"

#include "wait_until.h"
#include <QAccessible>
#include <QApplication>
#include <QLabel>
#include <QLineEdit>
#include <QTest>
#include <gtest/gtest.h>

namespace {

using tav::widgets::PillToggle;

// Fixture with a two-option toggle in a shown window. The toggle's callback appends to chosen, so
// a test can tell a choice that was reported from a value that changed silently.
class ToggleTest : public ::testing::Test {
protected:
    void SetUp() override {
        // The motion preference lives outside the toggle and outlasts a test, so it is set before
        // the toggle is built and put back to false in TearDown. The glide tests need it off, or
        // the pill would jump.
        tav::widgets::set_prefers_reduced_motion(false);
        toggle = new PillToggle(&window, {"Per image", "Sequence"},
                                [this](const QString& v) { chosen << v; });
        window.show();
        toggle->setFocus();
    }
    void TearDown() override { tav::widgets::set_prefers_reduced_motion(false); }
    // Finds an option's label by its place among the toggle's direct QLabel children, so 0 is "Per
    // image" and 1 is "Sequence". The index is not checked and must name an existing label.
    QLabel* ghost(int i) const {
        return toggle->findChildren<QLabel*>(Qt::FindDirectChildrenOnly)[i];
    }

    QWidget window;
    PillToggle* toggle = nullptr;
    QStringList chosen;
};

TEST_F(ToggleTest, GeometryFollowsTheSegments) {
    // Two segments of 92 plus 6 give a width of 190. The same 92 separates the pill positions: 5
    // for the first option, 5 + 92 = 97 for the second.
    EXPECT_EQ(toggle->size(), QSize(2 * 92 + 6, 30));
    EXPECT_EQ(toggle->pill_x(), 5);
    EXPECT_EQ(toggle->x_for(1), 97);
}

TEST_F(ToggleTest, KeysStopAtTheEndsAndSpaceWraps) {
    QTest::keyClick(toggle, Qt::Key_Right);
    EXPECT_EQ(toggle->get(), "Sequence");
    // Right on the last option changes nothing and reports nothing, which is why chosen below
    // holds four entries for five key presses. Space and Return step on and wrap from the last
    // option to the first.
    QTest::keyClick(toggle, Qt::Key_Right);
    EXPECT_EQ(toggle->get(), "Sequence");
    QTest::keyClick(toggle, Qt::Key_Space);
    EXPECT_EQ(toggle->get(), "Per image");
    QTest::keyClick(toggle, Qt::Key_Return);
    QTest::keyClick(toggle, Qt::Key_Left);
    EXPECT_EQ(toggle->get(), "Per image");
    EXPECT_EQ(chosen, (QStringList{"Sequence", "Per image", "Sequence", "Per image"}));
    // The glide lands exactly on the option.
    ASSERT_TRUE(tav::test::wait_until([&] { return toggle->pill_x() == 5; }));
}

TEST_F(ToggleTest, AGlideInterruptedEndsOnTheLastChoice) {
    QTest::mouseClick(ghost(1), Qt::LeftButton);
    // Long enough for the pill to leave 5 but too short for it to reach 97, so the next click
    // lands in the middle of a glide.
    QTest::qWait(30);
    EXPECT_GT(toggle->pill_x(), 5);
    EXPECT_LT(toggle->pill_x(), 97);
    QTest::mouseClick(ghost(0), Qt::LeftButton);
    ASSERT_TRUE(tav::test::wait_until([&] { return toggle->pill_x() == 5; }));
    // Reaching 5 once is not enough: if the first glide were still running, it would pull the pill
    // back towards 97 during this wait.
    QTest::qWait(50);
    EXPECT_EQ(toggle->pill_x(), 5);
    EXPECT_EQ(chosen, (QStringList{"Sequence", "Per image"}));
    // Pressing the selected option does nothing.
    QTest::mouseClick(ghost(0), Qt::LeftButton);
    EXPECT_EQ(chosen.size(), 2);
}

TEST_F(ToggleTest, ReducedMotionJumpsAndDisabledIgnoresInputButNotSet) {
    tav::widgets::set_prefers_reduced_motion(true);
    QTest::keyClick(toggle, Qt::Key_Right);
    // Read with no wait after the key press, so the pill must already be at its end position.
    EXPECT_EQ(toggle->pill_x(), 97);

    toggle->set_active(false);
    QTest::keyClick(toggle, Qt::Key_Left);
    QTest::mouseClick(ghost(0), Qt::LeftButton);
    EXPECT_EQ(toggle->get(), "Sequence");
    EXPECT_TRUE(ghost(0)->styleSheet().contains("#656a70"));
    // set() works on a disabled toggle and moves the pill, but does not call the callback. A value
    // that is not among the options leaves the selection as it was.
    toggle->set("Per image");
    EXPECT_EQ(toggle->get(), "Per image");
    EXPECT_EQ(toggle->pill_x(), 5);
    toggle->set("Slideshow");
    EXPECT_EQ(toggle->get(), "Per image");
    EXPECT_EQ(chosen, (QStringList{"Sequence"}));
}

// What a screen reader sees and does: two named radio buttons whose press chooses like a click.
TEST_F(ToggleTest, ScreenReadersSeeTheOptionsAsRadioButtonsAndPressThem) {
    QAccessibleInterface* per_image = QAccessible::queryAccessibleInterface(ghost(0));
    QAccessibleInterface* sequence = QAccessible::queryAccessibleInterface(ghost(1));
    ASSERT_NE(per_image, nullptr);
    ASSERT_NE(sequence, nullptr);
    EXPECT_EQ(sequence->role(), QAccessible::RadioButton);
    EXPECT_EQ(sequence->text(QAccessible::Name), "Sequence");
    EXPECT_TRUE(per_image->state().checked);
    EXPECT_FALSE(sequence->state().checked);
    QAccessibleActionInterface* press = sequence->actionInterface();
    ASSERT_NE(press, nullptr);
    ASSERT_TRUE(press->actionNames().contains(QAccessibleActionInterface::pressAction()));

    // The press must take the same path as a click: the value changes, both checked states swap
    // and the callback runs once.
    press->doAction(QAccessibleActionInterface::pressAction());
    EXPECT_EQ(toggle->get(), "Sequence");
    EXPECT_TRUE(sequence->state().checked);
    EXPECT_FALSE(per_image->state().checked);
    EXPECT_EQ(chosen, (QStringList{"Sequence"}));

    toggle->set_active(false);
    EXPECT_TRUE(per_image->state().disabled);
    // Disabling has to block the accessible press too, since it arrives without a mouse or key
    // event.
    per_image->actionInterface()->doAction(QAccessibleActionInterface::pressAction());
    EXPECT_EQ(toggle->get(), "Sequence");
    EXPECT_EQ(chosen, (QStringList{"Sequence"}));
}

// A radio group's one Tab stop: focus sits on the chosen option and follows it under the arrows,
// so a screen reader says the option that is chosen, with its state.
TEST_F(ToggleTest, FocusSitsOnTheChosenOptionAndFollowsTheArrows) {
    window.activateWindow();
    // QApplication::focusWidget() is null while no window of the application is active, so the
    // focus checks have to wait for activation.
    ASSERT_TRUE(QTest::qWaitForWindowActive(&window));
    toggle->setFocus();
    EXPECT_EQ(QApplication::focusWidget(), ghost(0));
    // The option not chosen takes no focus at all, which keeps the group to a single Tab stop. The
    // policies swap when the choice moves.
    EXPECT_EQ(ghost(1)->focusPolicy(), Qt::NoFocus);
    QTest::keyClick(QApplication::focusWidget(), Qt::Key_Down);
    EXPECT_EQ(toggle->get(), "Sequence");
    EXPECT_EQ(QApplication::focusWidget(), ghost(1));
    EXPECT_TRUE(QAccessible::queryAccessibleInterface(ghost(1))->state().focused);
    EXPECT_EQ(ghost(0)->focusPolicy(), Qt::NoFocus);
    QTest::keyClick(QApplication::focusWidget(), Qt::Key_Up);
    EXPECT_EQ(QApplication::focusWidget(), ghost(0));
    // A choice made from code also carries the focus along, yet adds nothing to chosen.
    toggle->set("Sequence");
    EXPECT_EQ(QApplication::focusWidget(), ghost(1));
    EXPECT_EQ(chosen, (QStringList{"Sequence", "Per image"}));
    // Tab leaves the group in one step, to the next control.
    auto* after = new QLineEdit(&window);
    // A second field after the first gives a Tab that goes one step too far somewhere else to
    // land.
    auto* further = new QLineEdit(&window);
    after->show();
    further->show();
    QWidget::setTabOrder(toggle, after);
    QWidget::setTabOrder(after, further);
    QTest::keyClick(QApplication::focusWidget(), Qt::Key_Tab);
    EXPECT_EQ(QApplication::focusWidget(), after);
}

TEST(FocusTrap, TabAndShiftTabWrapInsideTheListedControls) {
    QWidget dialog;
    auto* a = new QLineEdit(&dialog);
    auto* b = new QLineEdit(&dialog);
    auto* c = new QLineEdit(&dialog);
    auto* outside = new QLineEdit(&dialog);
    // The fourth field is left out of the list. Without the trap, Tab from c would go on to it, as
    // it was created next.
    tav::widgets::trap_focus(&dialog, {a, b, c});
    dialog.show();
    QApplication::setActiveWindow(&dialog);
    c->setFocus();
    QTest::keyClick(c, Qt::Key_Tab);
    EXPECT_EQ(QApplication::focusWidget(), a);
    QTest::keyClick(a, Qt::Key_Backtab, Qt::ShiftModifier);
    EXPECT_EQ(QApplication::focusWidget(), c);
    // The trap acts on Tab and Shift+Tab; focus set from code can still go to a control outside
    // the list.
    outside->setFocus();
    EXPECT_EQ(QApplication::focusWidget(), outside);
}

} // namespace
