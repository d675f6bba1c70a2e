// Threads a window object starts for work the interface must never wait for (the keyring, the
// network). They are owned, not detached: when the owner goes, each is asked to stop (its stop
// token) and joined, so no thread outlives the window or runs into the program's exit.
#pragma once

#include <atomic>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <stop_token>
#include <thread>

namespace tav::app {

class OwnedThreads {
public:
    OwnedThreads() = default;
    OwnedThreads(const OwnedThreads&) = delete;
    OwnedThreads& operator=(const OwnedThreads&) = delete;
    ~OwnedThreads() { stop_and_join(); }

    void start(std::function<void(std::stop_token)> work) {
        std::lock_guard lock(mutex_);
        // Threads that have ended are joined now (at once), so the list stays short.
        threads_.remove_if([](const Entry& entry) { return entry.done->load(); });
        auto done = std::make_shared<std::atomic<bool>>(false);
        threads_.push_back(
            Entry{done, std::jthread([work = std::move(work), done](std::stop_token stop) {
                      work(stop);
                      *done = true;
                  })});
    }

    // Asks every thread to stop and waits for all of them.
    void stop_and_join() {
        std::list<Entry> ending;
        {
            std::lock_guard lock(mutex_);
            ending.swap(threads_);
        }
        for (Entry& entry : ending) {
            entry.thread.request_stop();
        }
        ending.clear();
    }

private:
    struct Entry {
        std::shared_ptr<std::atomic<bool>> done;
        std::jthread thread;
    };
    std::mutex mutex_;
    std::list<Entry> threads_;
};

} // namespace tav::app
