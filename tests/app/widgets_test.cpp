// The shared pieces of the window: theme colours, posting to the interface thread, the dialog
// seam and the hover tip.
#include "app/ui_post.h"
#include "app/widgets/colours.h"
#include "app/widgets/dialog.h"
#include "app/widgets/message_box.h"
#include "app/widgets/tooltip.h"

#include "wait_until.h"
#include <QAbstractItemView>
#include <QAccessible>
#include <QApplication>
#include <QComboBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>
#include <QSignalSpy>
#include <QTest>
#include <QTimer>
#include <atomic>
#include <gtest/gtest.h>
#include <memory>
#include <thread>
#include <vector>

namespace {

using namespace tav::widgets;

// X11 greys are percentages of 255, but halves do not round one way: gray10 is 25.5 and becomes 26
// (1a), while gray90 is 229.5 and becomes 229 (e5). Rounding halves up would give e6 for gray90.
TEST(Colours, GreyNamesFollowTheX11Table) {
    const struct {
        const char* name;
        const char* hex;
    } cases[] = {{"gray10", "#1a1a1a"}, {"gray35", "#595959"}, {"gray70", "#b3b3b3"},
                 {"gray90", "#e5e5e5"}, {"grey92", "#ebebeb"}, {"#b3261e", "#b3261e"}};
    for (const auto& c : cases) {
        EXPECT_EQ(named_colour(c.name).name(), c.hex) << c.name;
    }
    // Well formed but past 100, so the number needs a range check as well as the name.
    EXPECT_FALSE(named_colour("gray101").isValid());
    EXPECT_FALSE(named_colour("blue-ish").isValid());
}

TEST(Colours, PairsResolveToTheChosenAppearance) {
    Theme& theme = Theme::instance();
    const ColourPair ok = pair("gray10", "gray90");
    QObject context;
    int followed = 0;
    // follow() also calls back at once, so a follower gets its first colours without waiting for a
    // change.
    theme.follow(&context, [&] { ++followed; });
    EXPECT_EQ(followed, 1);

    theme.set_mode("dark");
    EXPECT_TRUE(theme.dark());
    // The first colour of a pair is for light and the second for dark. The same pair is resolved
    // again on each css() call, so it needs no rebuilding after a switch.
    EXPECT_EQ(css(ok), "#e5e5e5");
    EXPECT_LT(QApplication::palette().color(QPalette::Window).lightness(), 128);

    theme.set_mode("light");
    EXPECT_FALSE(theme.dark());
    EXPECT_EQ(css(ok), "#1a1a1a");
    EXPECT_GE(QApplication::palette().color(QPalette::Window).lightness(), 128);

    // "system": the desktop portal's answer wins over the palette.
    theme.set_mode("system");
    // 1 reads as dark and 2 as light.
    theme.set_portal_scheme(1);
    EXPECT_TRUE(theme.dark());
    theme.set_portal_scheme(2);
    EXPECT_FALSE(theme.dark());
    theme.set_portal_scheme(-1);
    theme.set_mode("nonsense");
    // The mode was "system" already, so this holds whether an unknown name is ignored or falls
    // back to "system".
    EXPECT_EQ(theme.mode(), "system");
    // The call made by follow() and the seven setter calls could give 8; the bound lets one of
    // them pass without a notice.
    EXPECT_GE(followed, 7);
    // The theme is one instance for the whole test program, so a fixed mode is left for the tests
    // that run next.
    theme.set_mode("light");
}

TEST(UiPost, RunsWorkerPostsInOrderOnTheInterfaceThread) {
    // Both are held by pointer so that the test can destroy them midway, in a chosen order, while
    // the handle lives on.
    auto target = std::make_unique<QObject>();
    auto owner = std::make_unique<tav::app::UiPostOwner>(target.get());
    tav::app::UiPost post = owner->handle();
    std::vector<int> seen;
    std::atomic<bool> wrong_thread = false;
    std::thread worker([&] {
        for (int i = 0; i < 200; ++i) {
            // i is copied because the loop has moved on, or the thread has ended, by the time the
            // post runs. seen needs no lock as long as posts run on the interface thread alone.
            post([&, i] {
                wrong_thread = wrong_thread || QThread::currentThread() != qApp->thread();
                seen.push_back(i);
            });
        }
    });
    // The interface thread is blocked here and runs no events, so the posts pile up and are
    // delivered by the wait below.
    worker.join();
    ASSERT_TRUE(tav::test::wait_until([&] { return seen.size() == size_t{200}; }));
    for (int i = 0; i < 200; ++i) {
        ASSERT_EQ(seen[static_cast<size_t>(i)], i);
    }
    EXPECT_FALSE(wrong_thread);

    // Posts queued before the target goes, and posts after its owner went, never run.
    int late = 0;
    // No events are processed between this post and the two resets, so it is still queued when the
    // target is destroyed.
    post([&] { ++late; });
    owner.reset();
    target.reset();
    post([&] { ++late; });
    EXPECT_FALSE(post.open());
    QCoreApplication::processEvents();
    QTest::qWait(20);
    EXPECT_EQ(late, 0);
}

TEST(MessageBox, QueuedAnswersPressTheDialogsOwnButtons) {
    MessageBox::clear_answers();
    // The count runs on across tests, so only the difference is checked.
    const int before = MessageBox::shown_count();
    // An answer is the index of a button: 1 is "Replace" in the list below.
    MessageBox::set_next_answer(1);
    EXPECT_EQ(MessageBox::ask(nullptr, "Replace", "Replace <b>these</b>?",
                              {"Keep", "Replace", "Cancel"}, 0, 2),
              1);
    // For a yes/no question a cancel counts as no; index 0 further down is yes.
    MessageBox::set_next_answer(MessageBox::kCancelled);
    EXPECT_FALSE(MessageBox::question(nullptr, "Quit", "Stop the running job and quit?"));
    MessageBox::set_next_answer(0);
    EXPECT_TRUE(MessageBox::question(nullptr, "Quit", "Stop the running job and quit?"));
    EXPECT_EQ(MessageBox::shown_count(), before + 3);
    EXPECT_EQ(MessageBox::last_text(), "Stop the running job and quit?");
}

TEST(MessageBox, TextIsPlainAndReturnTakesTheDefault) {
    MessageBox::clear_answers();
    int answer = -5;
    QString shown;
    // ask() blocks until the dialog is answered, so the key press is scheduled first and runs
    // inside the dialog's own event loop. With no answer queued, the real key handling is tested.
    QTimer::singleShot(0, [&] {
        auto* dialog = qobject_cast<Dialog*>(QApplication::activeModalWidget());
        ASSERT_NE(dialog, nullptr);
        shown = dialog->findChild<QLabel*>()->text();
        EXPECT_EQ(dialog->findChild<QLabel*>()->textFormat(), Qt::PlainText);
        QTest::keyClick(dialog, Qt::Key_Return);
    });
    // The 1 after the buttons is the default, so Return gives "Yes".
    answer = MessageBox::ask(nullptr, "T", "<i>name</i>.jpg", {"No", "Yes"}, 1, 0);
    EXPECT_EQ(answer, 1);
    EXPECT_EQ(shown, "<i>name</i>.jpg");
}

TEST(Dialog, ASecondPressDuringTheSoftCloseDoesNothing) {
    Dialog dialog(nullptr, "Choose");
    auto* first = new QPushButton("First", &dialog);
    auto* second = new QPushButton("Second", &dialog);
    int presses = 0;
    for (QPushButton* b : {first, second}) {
        QObject::connect(b, &QPushButton::clicked, &dialog, [&] {
            // soft_close() returns while the dialog is still open, so a handler has to check
            // closing() itself before acting.
            if (dialog.closing()) {
                return;
            }
            ++presses;
            dialog.soft_close(QDialog::Accepted);
        });
    }
    QSignalSpy finished(&dialog, &QDialog::finished);
    dialog.show();
    first->click();
    EXPECT_FALSE(first->isEnabled());
    EXPECT_FALSE(second->isEnabled());
    // click() on a disabled button emits nothing, and the escape that follows must not replace the
    // Accepted result already chosen.
    second->click();
    dialog.escape();
    EXPECT_EQ(presses, 1);
    // finished comes only once the delayed close is over, so the result is read after a wait.
    EXPECT_TRUE(finished.isEmpty());
    ASSERT_TRUE(finished.wait(1000));
    EXPECT_EQ(finished.first().first().toInt(), QDialog::Accepted);
}

TEST(Tooltip, ShowsTheCurrentTextAsPlainTextAndHidesOnPress) {
    QWidget window;
    window.resize(300, 200);
    auto* button = new QPushButton("In…", &window);
    button->setGeometry(250, 20, 46, 26);
    QString text = "Choose where to save the videos…";
    // The tip keeps a function, not a string, and asks it at each show; clearing text below is
    // therefore enough to leave the tip with nothing to show.
    Tooltip* tip = Tooltip::attach(button, [&] { return text; });
    window.show();
    tip->show_now();
    ASSERT_NE(tip->label(), nullptr);
    EXPECT_EQ(tip->label()->textFormat(), Qt::PlainText);
    EXPECT_EQ(tip->label()->text(), text);
    // Near the right edge the tip is moved left to end 2 px inside the window.
    EXPECT_EQ(tip->label()->geometry().right() + 1, window.width() - 2);
    // The button's top, its height and a 4 px gap put the tip at y = 50.
    EXPECT_EQ(tip->label()->y(), 20 + 26 + 4);
    QTest::mouseClick(button, Qt::LeftButton);
    EXPECT_EQ(tip->label(), nullptr);

    text.clear();
    tip->show_now();
    EXPECT_EQ(tip->label(), nullptr);

    // Qt guesses whether a tooltip is rich text, so the text is escaped to show its tags as typed.
    set_plain_tooltip(button, "<b>a & b</b>");
    EXPECT_EQ(button->toolTip(), Qt::convertFromPlainText("<b>a & b</b>"));
}

} // namespace

// A screen reader reads a menu by its label, wherever the label sits, and by the text chosen in
// it; its press opens the list.
TEST(ComboAccessibility, AMenuSaysItsLabelAndItsChoice) {
    QWidget window;
    auto* label = new QLabel("Frame rate:", &window);
    // The combo sits in a cell of its own, so the label is not its sibling and only the buddy link
    // joins them.
    auto* cell = new QWidget(&window);
    auto* combo = new QComboBox(cell);
    combo->addItems({"25", "29.97", "30"});
    combo->setCurrentText("29.97");
    label->setBuddy(combo);
    auto* layout = new QHBoxLayout(&window);
    layout->addWidget(label);
    layout->addWidget(cell);
    window.show();
    QAccessibleInterface* iface = QAccessible::queryAccessibleInterface(combo);
    ASSERT_NE(iface, nullptr);
    EXPECT_EQ(iface->role(), QAccessible::ComboBox);
    ASSERT_NE(iface->textInterface(), nullptr);
    EXPECT_EQ(iface->textInterface()->text(0, iface->textInterface()->characterCount()), "29.97");
    combo->setCurrentText("30");
    // The interface obtained earlier reports the new choice without being queried again.
    EXPECT_EQ(iface->text(QAccessible::Value), "30");
    const auto labels = iface->relations(QAccessible::Label);
    ASSERT_EQ(labels.size(), 1);
    EXPECT_EQ(labels[0].first->object(), label);
    // A press through accessibility must respect the disabled state, as a mouse press does.
    combo->setEnabled(false);
    iface->actionInterface()->doAction(QAccessibleActionInterface::pressAction());
    EXPECT_FALSE(combo->view()->isVisible());
    combo->setEnabled(true);
    iface->actionInterface()->doAction(QAccessibleActionInterface::pressAction());
    EXPECT_TRUE(combo->view()->isVisible());
    combo->hidePopup();
}
