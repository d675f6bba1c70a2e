/*
 * Checks that a cgroup quota line becomes a processor count and that usable_processors follows the
 * affinity mask, which one test narrows and then restores.
 */
#include "core/processors.h"

#include <gtest/gtest.h>
#include <sched.h>
#include <thread>

namespace tav {
namespace {

TEST(Processors, CgroupQuotaRoundsUpAndNoLimitIsZero) {
    // The first number over the second, rounded up: 150000 / 100000 gives 2. Zero means no limit,
    // also for empty, malformed, negative or zero-period input.
    const std::vector<std::pair<std::string, std::size_t>> cases = {
        {"max 100000", 0},   {"200000 100000", 2},   {"150000 100000", 2},
        {"50000 100000", 1}, {"400000 100000\n", 4}, {"", 0},
        {"garbage", 0},      {"-1 100000", 0},       {"100000 0", 0}};
    for (const auto& [line, processors] : cases) {
        EXPECT_EQ(processors_of_cpu_max(line), processors) << line;
    }
}

// taskset works by the affinity mask: a process limited to one processor counts one, however many
// the machine has.
TEST(Processors, TheAffinityMaskLimitsTheCount) {
    cpu_set_t before;
    ASSERT_EQ(::sched_getaffinity(0, sizeof before, &before), 0);
    int first = 0;
    while (!CPU_ISSET(first, &before)) {
        ++first;
    }
    cpu_set_t one;
    CPU_ZERO(&one);
    CPU_SET(first, &one);
    ASSERT_EQ(::sched_setaffinity(0, sizeof one, &one), 0);
    const std::size_t limited = usable_processors();
    // The old mask goes back before the first EXPECT, so later code isn't left pinned to one
    // processor.
    ASSERT_EQ(::sched_setaffinity(0, sizeof before, &before), 0);
    EXPECT_EQ(limited, 1u);
    EXPECT_LE(usable_processors(), static_cast<std::size_t>(CPU_COUNT(&before)));
    EXPECT_GE(usable_processors(), 1u);
}

} // namespace
} // namespace tav
