#include "core/pipeline/decode_gate.h"

#include "core/config.h"
#include "core/processors.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <gtest/gtest.h>
#include <mutex>
#include <thread>
#include <vector>

namespace tav::pipeline {
namespace {

// Many decodes of mixed sizes through a gate of two slots and 100 bytes: at no moment do more
// than two run or their estimates add up past the budget, except a picture larger than the whole
// budget, which runs with nothing beside it; every one of them gets through.
TEST(DecodeGate, HoldsSlotsAndBudgetAndLetsAnOversizedPictureRunAlone) {
    DecodeGate gate(2, 100);
    std::mutex mutex;
    std::size_t running = 0;
    std::uint64_t held = 0;
    bool broken = false;
    std::size_t most_running = 0;
    std::atomic<int> done{0};
    const std::vector<std::uint64_t> sizes = {60, 30, 50, 250, 40, 70, 10, 90, 20, 180, 35, 65};
    std::vector<std::thread> threads;
    for (const std::uint64_t bytes : sizes) {
        threads.emplace_back([&, bytes] {
            const DecodeGate::Pass pass(gate, bytes);
            {
                std::lock_guard lock(mutex);
                ++running;
                held += bytes;
                most_running = std::max(most_running, running);
                const bool alone_and_oversized = running == 1 && bytes > 100;
                if (running > 2 || (held > 100 && !alone_and_oversized)) {
                    broken = true;
                }
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
            {
                std::lock_guard lock(mutex);
                --running;
                held -= bytes;
            }
            ++done;
        });
    }
    for (auto& thread : threads) {
        thread.join();
    }
    EXPECT_FALSE(broken);
    EXPECT_EQ(most_running, 2u);
    EXPECT_EQ(done.load(), static_cast<int>(sizes.size()));
}

TEST(DecodeGate, EstimatesAndFreeMemory) {
    EXPECT_GT(available_memory_bytes(), 0u);
    // A 24-megapixel photo: about 72 MB of coefficients while it decodes.
    EXPECT_EQ(decode_peak_bytes(6000, 4000), 72'000'000u);
    EXPECT_GT(decode_peak_bytes(0, -5), 0u);
    // A baseline JPEG shrunk on load never holds the whole picture.
    EXPECT_EQ(decode_peak_bytes(6000, 4000, true), 18'000'000u);
}

// The import's decoders follow the setting when one is chosen, and otherwise the processors the
// process may use, up to a few; their memory stays under a fixed budget on any machine.
TEST(DecodeGate, ImportWorkersAndBudgetDoNotGrowWithTheMachine) {
    config::reset_to_defaults();
    EXPECT_GE(import_workers(), 1u);
    EXPECT_LE(import_workers(), std::min<std::size_t>(usable_processors(), 3));
    config::set("IMPORT_CONCURRENCY", 7);
    EXPECT_EQ(import_workers(), 7u);
    config::reset_to_defaults();
    EXPECT_LE(decode_budget_bytes(), 160ull << 20);
    EXPECT_GT(decode_budget_bytes(), 0u);
}

} // namespace
} // namespace tav::pipeline
