// The background job runner and its status line: one job at a time, errors shown and kept in
// Details, the two-stage cancel, the bell and the progress bar.
#include "app/jobs.h"
#include "app/widgets/motion.h"
#include "core/config.h"
#include "core/media/process.h"

#include "wait_until.h"
#include <QAccessible>
#include <QApplication>
#include <QClipboard>
#include <QLabel>
#include <QPlainTextEdit>
#include <QProgressBar>
#include <QPushButton>
#include <QSignalSpy>
#include <QTest>
#include <atomic>
#include <chrono>
#include <gtest/gtest.h>

namespace {

using tav::app::Jobs;

// Drives a real job runner inside a shown window and checks what its label, bar, buttons and
// counters show while jobs run and after they end. A body runs off the test's thread; several
// tests hold it open with an atomic flag, look at the running state, then set the flag and wait
// for the finished signal. Bodies capture test locals by reference, so the job must end before the
// test returns. Text set through the runner may reach the label only once events are handled,
// hence the many polling waits. The configuration is shared by the process, so the fixture resets
// it on both sides of each test.
class JobsTest : public ::testing::Test {
protected:
    void SetUp() override {
        tav::config::reset_to_defaults();
        window.resize(800, 60);
        jobs = new Jobs(&window);
        jobs->resize(800, 30);
        // Shown after the runner is created: a child added to a visible window stays hidden until
        // shown itself, and the isVisible() checks need every ancestor visible.
        window.show();
    }
    void TearDown() override { tav::config::reset_to_defaults(); }

    // Runs a job and waits until its end has been handled.
    void run_to_end(std::function<void()> body) {
        // The spy exists before the job starts, so even an empty body cannot finish unnoticed.
        QSignalSpy finished(jobs, &Jobs::finished);
        ASSERT_TRUE(jobs->run(std::move(body)));
        ASSERT_TRUE(finished.wait(10000));
    }

    QWidget window;
    Jobs* jobs = nullptr;
};

TEST_F(JobsTest, OneJobAtATimeAndTheCompletionMessageGivesWayToReady) {
    tav::config::set("ACCESSIBILITY_SOUNDS", true);
    std::atomic<bool> release = false;
    QSignalSpy running(jobs, &Jobs::running_changed);
    QSignalSpy finished(jobs, &Jobs::finished);
    // The loop keeps the job running until the test sets the flag, so the checks below see a busy
    // runner however slow the machine is.
    ASSERT_TRUE(jobs->run([&] {
        while (!release) {
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
        jobs->set_completion_message("Imported 3 images");
    }));
    EXPECT_TRUE(jobs->cancel_button()->isVisible());
    EXPECT_TRUE(jobs->progress_bar()->isVisible());
    int second_ran = 0;
    // A refused body is dropped, not queued: run returns false, and the counter is still 0 after
    // the first job has ended.
    EXPECT_FALSE(jobs->run([&] { ++second_ran; }));
    ASSERT_TRUE(tav::test::wait_until([&] {
        return jobs->status_label()->text() == QString("Already processing. Please wait.");
    }));
    release = true;
    ASSERT_TRUE(finished.wait(5000));
    EXPECT_EQ(second_ran, 0);
    EXPECT_FALSE(jobs->running());
    // One change for the start and one for the end; the refused second call adds none.
    EXPECT_EQ(running.count(), 2);
    EXPECT_EQ(jobs->status_label()->text(), "Imported 3 images");
    EXPECT_EQ(jobs->rings(), 1);
    EXPECT_FALSE(jobs->cancel_button()->isVisible());
    EXPECT_FALSE(jobs->progress_bar()->isVisible());
    // The completion message stays only for a while; the label must fall back to Ready within four
    // seconds.
    ASSERT_TRUE(tav::test::wait_until(
        [&] { return jobs->status_label()->text() == QString("Ready"); }, 4000));

    // The next job sets no message, so it must end on Ready at once and not show the earlier job's
    // message again.
    run_to_end([] {});
    EXPECT_EQ(jobs->status_label()->text(), "Ready");
}

// A job that did only part of its work ends in the error colour, and its message stays until the
// next job instead of giving way to "Ready"; Details name each failure.
TEST_F(JobsTest, AJobThatPartlyFailedKeepsItsMessageWithTheFailuresInDetails) {
    const QString message =
        "Generated text for 3 images; 1 described, 2 failed: The model is overloaded (503)";
    run_to_end([&] { jobs->set_completion_message(message, "Failed:\na.jpg: …\nb.jpg: …"); });
    EXPECT_EQ(jobs->status_label()->text(), message);
    EXPECT_TRUE(jobs->details_button()->isVisible());
    EXPECT_EQ(jobs->last_error(), message + "\n\nFailed:\na.jpg: …\nb.jpg: …");
    QTest::qWait(Jobs::kReadyAfterMs + 300);
    EXPECT_EQ(jobs->status_label()->text(), message) << "the failure gave way to Ready";

    run_to_end([&] { jobs->set_completion_message("Imported 2 images"); });
    EXPECT_EQ(jobs->status_label()->text(), "Imported 2 images");
    EXPECT_FALSE(jobs->details_button()->isVisible());
}

TEST_F(JobsTest, AThrowingJobShowsItsErrorAndDetailsHoldTheWholeText) {
    const std::string long_error(120, 'x');
    run_to_end([&] { throw std::runtime_error("The folder holds no pictures " + long_error); });
    // The runner puts "ERROR: " before the exception's text, giving 7 + 29 + 120 = 156 characters.
    // The label keeps the first 87 and adds a one-character ellipsis, while last_error keeps all
    // 156.
    const QString full =
        QString::fromStdString("ERROR: The folder holds no pictures " + long_error);
    EXPECT_EQ(jobs->last_error(), full);
    // Never shown as success: the error stays in the status line, shortened to 90 characters.
    EXPECT_EQ(jobs->status_label()->text(), full.left(87) + "…");
    // A screen reader reads the same line.
    EXPECT_EQ(QAccessible::queryAccessibleInterface(jobs->status_label())->text(QAccessible::Name),
              full.left(87) + "…");
    EXPECT_TRUE(jobs->details_button()->isVisible());

    jobs->details_button()->click();
    // The click returns with the dialog still open, so the test can find it as the active modal
    // widget and work on it.
    QWidget* dialog = QApplication::activeModalWidget();
    ASSERT_NE(dialog, nullptr);
    EXPECT_EQ(dialog->findChild<QPlainTextEdit*>()->toPlainText(), full);
    for (QPushButton* b : dialog->findChildren<QPushButton*>()) {
        if (b->text() == "Copy") {
            b->click();
        }
    }
    EXPECT_EQ(QApplication::clipboard()->text(), full);
    QTest::keyClick(dialog, Qt::Key_Escape);
    ASSERT_TRUE(
        tav::test::wait_until([&] { return QApplication::activeModalWidget() == nullptr; }));

    // A job that reports its own error ends "Ready" in the normal colour with Details still there.
    run_to_end([&] { jobs->log("ERROR: one picture failed"); });
    EXPECT_EQ(jobs->status_label()->text(), "Ready");
    EXPECT_TRUE(jobs->details_button()->isVisible());
    // A logged line that starts with "ERROR:" is kept as the last error even though the body
    // returns normally.
    EXPECT_EQ(jobs->last_error(), "ERROR: one picture failed");

    // Outside text is shown as it is, never read as markup.
    jobs->set_error("ERROR: <b>photo</b>.jpg");
    EXPECT_EQ(jobs->status_label()->textFormat(), Qt::PlainText);
    EXPECT_EQ(jobs->status_label()->text(), "ERROR: <b>photo</b>.jpg");

    // A new job clears the error.
    std::atomic<bool> release = false;
    QSignalSpy finished(jobs, &Jobs::finished);
    ASSERT_TRUE(jobs->run([&] {
        while (!release) {
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
    }));
    // Checked without waiting, while the new job is still held open: run itself clears the old
    // error, not the job's end.
    EXPECT_FALSE(jobs->details_button()->isVisible());
    EXPECT_TRUE(jobs->last_error().isEmpty());
    release = true;
    ASSERT_TRUE(finished.wait(5000));
}

// A screen reader meets the status line as a status bar whose name is the text it shows, and
// follows it as it changes.
TEST_F(JobsTest, TheStatusLineIsAStatusBarNamedByItsText) {
    // The interface is fetched once and read again after each change, so the name has to follow
    // the label's present text.
    QAccessibleInterface* line = QAccessible::queryAccessibleInterface(jobs->status_label());
    ASSERT_NE(line, nullptr);
    EXPECT_EQ(line->role(), QAccessible::StatusBar);
    jobs->set_status("Generating text...");
    QApplication::processEvents();
    EXPECT_EQ(line->text(QAccessible::Name), "Generating text...");
    jobs->set_error("ERROR: one picture failed");
    EXPECT_EQ(line->text(QAccessible::Name), "ERROR: one picture failed");
}

// Each tenth of a job's way is told in words in the status bar, which a screen reader reads on
// demand; steps inside a tenth change nothing, and the end drops the figure.
TEST_F(JobsTest, TheStatusBarTellsEachTenthOfTheWay) {
    QAccessibleInterface* line = QAccessible::queryAccessibleInterface(jobs->status_label());
    // Starts equal to the body's own last value, so no progress is sent before the loop below
    // stores its first fraction.
    std::atomic<double> fraction = -1;
    std::atomic<bool> release = false;
    QSignalSpy finished(jobs, &Jobs::finished);
    ASSERT_TRUE(jobs->run([&] {
        jobs->set_status("Creating videos…");
        double last = -1;
        while (!release) {
            if (fraction != last) {
                last = fraction;
                jobs->set_progress(last);
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
    }));
    QStringList said;
    // The fractions fall into four tenths: 0.0 and 0.04 give 0%, 0.1 and 0.19 give 10%, 0.55 gives
    // 50%, and 0.999 gives 90% because tenths are cut off, not rounded.
    for (double f : {0.0, 0.04, 0.1, 0.19, 0.55, 0.999}) {
        fraction = f;
        const int tenth = static_cast<int>(f * 10) * 10;
        // The bar counts in thousandths, so 0.19 shows as 190. Waiting for that value makes sure
        // the step has arrived before the name is read.
        ASSERT_TRUE(tav::test::wait_until(
            [&] { return jobs->progress_bar()->value() == static_cast<int>(f * 1000); }));
        said << line->text(QAccessible::Name);
        EXPECT_EQ(said.last(), QString("Creating videos… (%1%)").arg(tenth));
    }
    said.removeDuplicates();
    EXPECT_EQ(said.size(), 4);
    release = true;
    ASSERT_TRUE(finished.wait(5000));
    EXPECT_EQ(jobs->status_label()->text(), "Ready");
}

TEST_F(JobsTest, TheSecondCancelKillsARunningChild) {
    std::atomic<bool> child_ended = false;
    std::string failure;
    QSignalSpy finished(jobs, &Jobs::finished);
    ASSERT_TRUE(jobs->run([&] {
        try {
            tav::media::RunOptions options;
            // With this set, a child that is killed comes back as an exception, whose text the
            // test checks at the end.
            options.check = true;
            tav::media::run_tracked({"sleep", "30"}, options);
        } catch (const std::exception& e) {
            failure = e.what();
        }
        child_ended = true;
        // The request still stands after the child has died, so no completion message is set and
        // the job ends on Ready.
        if (!jobs->cancel_requested()) {
            jobs->set_completion_message("not cancelled");
        }
    }));
    // Gives the worker time to start the child, so that the presses meet a running process.
    QTest::qWait(150);
    jobs->cancel_button()->click();
    ASSERT_TRUE(tav::test::wait_until(
        [&] { return jobs->status_label()->text() == QString("Cancelling…"); }));
    EXPECT_FALSE(child_ended); // the first press only asks
    const auto pressed = std::chrono::steady_clock::now();
    jobs->cancel_button()->click();
    ASSERT_TRUE(finished.wait(5000));
    // The child would sleep for 30 seconds; ending within three shows that the second press cut it
    // short.
    EXPECT_LT(std::chrono::steady_clock::now() - pressed, std::chrono::seconds(3));
    EXPECT_TRUE(child_ended);
    EXPECT_FALSE(failure.empty());
    EXPECT_EQ(jobs->status_label()->text(), "Ready");
}

TEST_F(JobsTest, BellKeywordsRingOnlyWithSoundsOn) {
    tav::config::set("ACCESSIBILITY_SOUNDS", true);
    jobs->set_status("Generating video (1/3)...");
    jobs->set_status("Importing 3 images…");
    ASSERT_TRUE(tav::test::wait_until(
        [&] { return jobs->status_label()->text() == QString("Importing 3 images…"); }));
    // Two texts were set with sounds on, but only one of them rings.
    EXPECT_EQ(jobs->rings(), 1);
    tav::config::set("ACCESSIBILITY_SOUNDS", false);
    jobs->set_status("Exporting…");
    // Running an empty job to its end lets the status set before it be handled, so the unchanged
    // count covers both.
    run_to_end([] {});
    EXPECT_EQ(jobs->rings(), 1);
}

TEST_F(JobsTest, AFullBarMovesUnlessMotionIsReduced) {
    std::atomic<int> step = 0;
    std::atomic<bool> release = false;
    QSignalSpy finished(jobs, &Jobs::finished);
    ASSERT_TRUE(jobs->run([&] {
        jobs->set_progress(0.5);
        step = 1;
        while (!release) {
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
    }));
    ASSERT_TRUE(tav::test::wait_until([&] { return jobs->progress_bar()->value() == 500; }));
    EXPECT_EQ(jobs->progress_bar()->maximum(), 1000);
    tav::widgets::set_prefers_reduced_motion(false);
    jobs->set_progress(1.0);
    // A maximum of 0 is Qt's busy state, in which the bar moves without showing a value.
    ASSERT_TRUE(tav::test::wait_until([&] { return jobs->progress_bar()->maximum() == 0; }));
    tav::widgets::set_prefers_reduced_motion(true);
    // The full value is sent again after the switch; now the bar must return to its 0 to 1000
    // range and stand still at 1000.
    jobs->set_progress(1.0);
    ASSERT_TRUE(tav::test::wait_until([&] { return jobs->progress_bar()->value() == 1000; }));
    EXPECT_EQ(jobs->progress_bar()->maximum(), 1000);
    // The motion setting is not part of the fixture's own state, so it is put back by hand.
    tav::widgets::set_prefers_reduced_motion(false);
    release = true;
    ASSERT_TRUE(finished.wait(5000));
}

} // namespace
