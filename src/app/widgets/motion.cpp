/*
 * Fetches a yes/no preference on a worker thread and caches it. Until the result is ready, callers
 * poll with a zero wait and get false.
 */
#include "app/widgets/motion.h"

#include "core/platform/platform.h"

#include <chrono>
#include <future>
#include <optional>

namespace tav::widgets {

namespace {

std::optional<bool> g_answer;
std::future<bool> g_query;

} // namespace

void start_reduced_motion_query() {
    // A pending query must not be replaced: assigning over its std::async future would block until
    // the task ended.
    if (g_answer || g_query.valid()) {
        return;
    }
    g_query = std::async(std::launch::async, [] {
        try {
            return platform::read_reduce_motion();
        } catch (...) {
            return false;
        }
    });
}

bool prefers_reduced_motion() {
    if (g_answer) {
        return *g_answer;
    }
    start_reduced_motion_query();
    if (g_query.valid() && g_query.wait_for(std::chrono::seconds(0)) == std::future_status::ready) {
        // get() leaves the future invalid; from here g_answer is what prevents a second query.
        g_answer = g_query.get();
        return *g_answer;
    }
    return false;
}

void set_prefers_reduced_motion(bool reduce) {
    g_answer = reduce;
}

} // namespace tav::widgets
