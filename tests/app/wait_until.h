// Waiting for the event loop in a GoogleTest case. QTest's QTRY_* macros report to QTest's own
// log and only return from the function, so a GoogleTest case would pass on a failed wait; this
// returns whether the condition came true, for ASSERT_TRUE / EXPECT_TRUE.
#pragma once

#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QTest>

namespace tav::test {

template <class Condition> bool wait_until(Condition condition, int timeout_ms = 30000) {
    QDeadlineTimer deadline(timeout_ms);
    while (!condition()) {
        if (deadline.hasExpired()) {
            return false;
        }
        QTest::qWait(5);
    }
    return true;
}

} // namespace tav::test
