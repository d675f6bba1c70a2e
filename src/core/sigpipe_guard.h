// Keeping SIGPIPE from ending the program while a network library writes to a closed socket.
#pragma once

#include <cerrno>
#include <csignal>
#include <ctime>
#include <pthread.h>

namespace tav {

// Writing to a socket the peer has closed raises SIGPIPE in the writing thread; curl's own guard
// changes the process-wide handler, which races between threads, so block it here instead.
class SigpipeGuard {
public:
    SigpipeGuard() {
        sigset_t set;
        sigemptyset(&set);
        sigaddset(&set, SIGPIPE);
        sigpending(&pending_before_);
        active_ = pthread_sigmask(SIG_BLOCK, &set, &old_) == 0;
    }
    ~SigpipeGuard() {
        if (!active_) {
            return;
        }
        if (!sigismember(&pending_before_, SIGPIPE)) {
            sigset_t pending;
            sigpending(&pending);
            if (sigismember(&pending, SIGPIPE)) {
                sigset_t set;
                sigemptyset(&set);
                sigaddset(&set, SIGPIPE);
                const timespec zero{0, 0};
                while (sigtimedwait(&set, nullptr, &zero) == -1 && errno == EINTR) {
                }
            }
        }
        pthread_sigmask(SIG_SETMASK, &old_, nullptr);
    }
    SigpipeGuard(const SigpipeGuard&) = delete;
    SigpipeGuard& operator=(const SigpipeGuard&) = delete;

private:
    sigset_t old_{};
    sigset_t pending_before_{};
    bool active_ = false;
};

} // namespace tav
