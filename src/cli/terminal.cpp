/*
 * Escapes outside text for the terminal, draws a progress line on standard error and turns signals
 * into cancellation. A signal handler writes one byte into a pipe; a watching thread reads it,
 * counts it and does the work a handler may not do, such as locking and logging. Driver threads
 * and the watching thread can both call the Reporter, so its public methods take one mutex and the
 * helpers ending in _locked expect it held. make_callbacks ties both halves to a driver, which
 * polls for cancellation.
 */
#include "cli/terminal.h"

#include "core/json_io.h"
#include "core/media/process.h"

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <fcntl.h>
#include <unistd.h>

namespace tav::cli {

namespace {

// The write end of the interrupt pipe, for the signal handler (only write() is safe there).
std::atomic<int> g_signal_fd{-1};

// Runs in the middle of whatever the thread was doing, so errno is put back: a write that fails
// here must not change the error the interrupted code is about to read.
void on_signal(int) {
    const int saved = errno;
    const int fd = g_signal_fd.load();
    if (fd >= 0) {
        const char byte = 1;
        [[maybe_unused]] auto n = ::write(fd, &byte, 1);
    }
    errno = saved;
}

void write_err(const std::string& text) {
    std::fwrite(text.data(), 1, text.size(), stderr);
    std::fflush(stderr);
}

} // namespace

// Newlines and tabs are escaped too, so the result is always a single line: "a\nb" becomes a\x0ab.
// Repairing the UTF-8 first means a 0xc2 byte below always starts a two-byte character.
std::string terminal_text(const std::string& text) {
    const std::string clean = repair_utf8(text);
    std::string out;
    for (std::size_t i = 0; i < clean.size(); ++i) {
        const auto c = static_cast<unsigned char>(clean[i]);
        char buffer[8];
        if (c == '\\') {
            out += "\\\\";
        } else if (c < 0x20 || c == 0x7f) {
            std::snprintf(buffer, sizeof buffer, "\\x%02x", c);
            out += buffer;
        } else if (c == 0xc2 && i + 1 < clean.size() &&
                   static_cast<unsigned char>(clean[i + 1]) >= 0x80 &&
                   static_cast<unsigned char>(clean[i + 1]) <= 0x9f) {
            // The C1 controls, U+0080 to U+009F.
            std::snprintf(buffer, sizeof buffer, "\\u%04x",
                          static_cast<unsigned char>(clean[i + 1]));
            out += buffer;
            // Skips the second byte of the pair, which the escape already stands for.
            ++i;
        } else {
            out += static_cast<char>(c);
        }
    }
    return out;
}

Reporter::Reporter(bool interactive) : interactive_(interactive) {}

Reporter::~Reporter() {
    finish();
}

// Clearing, writing and redrawing happen under one lock, so no other thread can draw a progress
// line into the middle of the log line.
void Reporter::log(const std::string& line) {
    std::lock_guard lock(mutex_);
    clear_line_locked();
    write_err(terminal_text(line) + "\n");
    draw_line_locked();
}

void Reporter::status(const std::string& text) {
    std::lock_guard lock(mutex_);
    status_ = terminal_text(text);
    if (interactive_) {
        draw_line_locked();
    }
}

void Reporter::fraction(double value) {
    std::lock_guard lock(mutex_);
    fraction_ = value;
    if (interactive_) {
        draw_line_locked();
    }
}

void Reporter::finish() {
    std::lock_guard lock(mutex_);
    clear_line_locked();
    status_.clear();
    // A negative fraction means no bar; 0 would draw an empty one.
    fraction_ = -1.0;
}

void Reporter::clear_line_locked() {
    if (interactive_ && line_shown_) {
        write_err("\r\033[K");
        line_shown_ = false;
    }
}

void Reporter::draw_line_locked() {
    if (!interactive_ || (status_.empty() && fraction_ < 0)) {
        return;
    }
    std::string line = "\r\033[K";
    if (fraction_ >= 0) {
        const double f = fraction_ > 1.0 ? 1.0 : fraction_;
        const int width = 30;
        // Adding 0.5 rounds to the nearest cell: 0.25 gives 7.5 + 0.5 = 8 filled cells and 22
        // dashes, shown as 25%. The cap at 1.0 keeps the count of dashes from going negative.
        const int filled = static_cast<int>(f * width + 0.5);
        line += "[" + std::string(filled, '#') + std::string(width - filled, '-') + "] ";
        char pct[8];
        std::snprintf(pct, sizeof pct, "%3d%% ", static_cast<int>(f * 100 + 0.5));
        line += pct;
    }
    line += status_;
    write_err(line);
    line_shown_ = true;
}

Interrupts::Interrupts() {
    // Without a pipe no handler is installed and both ends stay -1, which the destructor takes as
    // nothing to undo. O_CLOEXEC keeps the pipe out of programs started later.
    if (::pipe2(pipe_, O_CLOEXEC) != 0) {
        return;
    }
    // Stored before the handlers are installed, so the first signal already finds the pipe; its
    // byte waits there until the thread reads it.
    g_signal_fd.store(pipe_[1]);
    struct sigaction action {};
    action.sa_handler = on_signal;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESTART;
    sigaction(SIGINT, &action, nullptr);
    sigaction(SIGTERM, &action, nullptr);
    watcher_ = std::thread([this] { watch(); });
}

Interrupts::~Interrupts() {
    if (pipe_[1] < 0) {
        return;
    }
    // Order matters: the handlers go first, then the descriptor, then a 0 byte ends the thread.
    // The pipe is closed only after the join, so the thread never reads a closed descriptor.
    signal(SIGINT, SIG_DFL);
    signal(SIGTERM, SIG_DFL);
    g_signal_fd.store(-1);
    const char stop = 0;
    [[maybe_unused]] auto n = ::write(pipe_[1], &stop, 1);
    if (watcher_.joinable()) {
        watcher_.join();
    }
    ::close(pipe_[0]);
    ::close(pipe_[1]);
}

void Interrupts::watch() {
    for (;;) {
        char byte = 0;
        const ssize_t n = ::read(pipe_[0], &byte, 1);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0 || byte == 0) {
            return;
        }
        const int count = ++count_;
        Reporter* reporter = reporter_.load();
        if (count == 1) {
            if (reporter) {
                reporter->log("Cancelling after the current step (press Ctrl-C again to stop at "
                              "once)...");
            }
        } else {
            // Runs again for a third and each later signal, which catches children started since
            // the last one.
            media::kill_all();
            if (reporter) {
                reporter->log("Stopping now.");
            }
            std::function<void()> stop_now;
            {
                // Copied under the lock and called outside it, so the function may itself call
                // set_stop_now without a deadlock.
                std::lock_guard lock(stop_now_mutex_);
                stop_now = stop_now_;
            }
            if (stop_now) {
                stop_now();
            }
        }
    }
}

void Interrupts::set_stop_now(std::function<void()> stop_now) {
    std::lock_guard lock(stop_now_mutex_);
    stop_now_ = std::move(stop_now);
}

// The callbacks hold references, so both objects must outlive every copy of them.
Callbacks make_callbacks(Reporter& reporter, Interrupts& interrupts) {
    Callbacks cb;
    cb.progress = [&reporter](const std::string& line) { reporter.log(line); };
    cb.status = [&reporter](const std::string& text) { reporter.status(text); };
    cb.progress_value = [&reporter](double value) { reporter.fraction(value); };
    cb.cancel = [&interrupts] { return interrupts.cancelled(); };
    return cb;
}

} // namespace tav::cli
