// Posting work from any thread onto the interface thread. Workers never touch a widget; they post
// a function instead, and the functions run on the interface thread in the order they were posted.
#pragma once

#include <QMetaObject>
#include <QObject>
#include <QString>
#include <QThreadPool>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>

namespace tav::app {

// A copyable handle that workers keep. Once its owner is gone, posting does nothing, so a late
// callback from a worker never reaches a destroyed window.
class UiPost {
public:
    UiPost() = default;

    // Queues `fn` to run on the target's thread after everything posted before it.
    void operator()(std::function<void()> fn) const {
        if (!state_) {
            return;
        }
        std::lock_guard lock(state_->mutex);
        if (state_->target != nullptr) {
            QMetaObject::invokeMethod(state_->target, std::move(fn), Qt::QueuedConnection);
        }
    }

    // True while the owner lives (a hint only: it may close right after).
    bool open() const {
        if (!state_) {
            return false;
        }
        std::lock_guard lock(state_->mutex);
        return state_->target != nullptr;
    }

private:
    friend class UiPostOwner;
    struct State {
        std::mutex mutex;
        QObject* target = nullptr;
    };
    explicit UiPost(std::shared_ptr<State> state) : state_(std::move(state)) {}
    std::shared_ptr<State> state_;
};

// Held by the object that receives the posts (a member of a window or panel). Its destruction
// closes every handle under the lock, and Qt drops the calls still queued for the target.
class UiPostOwner {
public:
    explicit UiPostOwner(QObject* target) : state_(std::make_shared<UiPost::State>()) {
        state_->target = target;
    }
    ~UiPostOwner() { close(); }
    UiPostOwner(const UiPostOwner&) = delete;
    UiPostOwner& operator=(const UiPostOwner&) = delete;

    UiPost handle() const { return UiPost(state_); }
    void operator()(std::function<void()> fn) const { handle()(std::move(fn)); }

    // Stops every later post; calls already queued still run unless the target is destroyed.
    void close() {
        std::lock_guard lock(state_->mutex);
        state_->target = nullptr;
    }

private:
    std::shared_ptr<UiPost::State> state_;
};

// Runs `work` on `pool`; `done` then gets the error's sentence (empty on success) on the
// interface thread, unless the owner of `post` is gone by then.
inline void run_on_worker(QThreadPool& pool, const UiPost& post, std::function<void()> work,
                          std::function<void(const QString&)> done) {
    pool.start([post, work = std::move(work), done = std::move(done)] {
        QString error;
        try {
            work();
        } catch (const std::exception& e) {
            error = QString::fromUtf8(e.what());
            if (error.isEmpty()) {
                error = "unknown error";
            }
        }
        post([done, error] { done(error); });
    });
}

} // namespace tav::app
