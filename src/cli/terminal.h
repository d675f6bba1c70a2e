// What tavelorin-cli shows on the terminal while a driver runs, and how Ctrl-C reaches it.
#pragma once

#include "core/callbacks.h"

#include <atomic>
#include <functional>
#include <mutex>
#include <string>
#include <thread>

namespace tav::cli {

// Outside text (a server's or a file's) made safe to print on a terminal: control characters,
// which could move the cursor, rewrite earlier lines, retitle the window or change the terminal's
// settings, are shown escaped ("\x1b", "\u009b"), and so is the backslash; bytes that are not
// UTF-8 become U+FFFD.
std::string terminal_text(const std::string& text);

// Log lines go to stderr as the drivers word them (through terminal_text); when stderr is a
// terminal, the status and the fraction are drawn as one progress line that the log lines scroll
// past.
class Reporter {
public:
    explicit Reporter(bool interactive);
    ~Reporter();
    void log(const std::string& line);
    void status(const std::string& text);
    void fraction(double value);
    // Removes the progress line before the program prints its result.
    void finish();

private:
    void clear_line_locked();
    void draw_line_locked();

    bool interactive_;
    std::mutex mutex_;
    std::string status_;
    double fraction_ = -1.0;
    bool line_shown_ = false;
};

// Ctrl-C (or SIGTERM) once asks the running driver to cancel; a second time also kills every
// tracked child at once.
class Interrupts {
public:
    Interrupts();
    ~Interrupts();
    Interrupts(const Interrupts&) = delete;
    Interrupts& operator=(const Interrupts&) = delete;
    bool cancelled() const { return count_.load() > 0; }
    // Lets the reporter say what happened (may be empty).
    void set_reporter(Reporter* reporter) { reporter_ = reporter; }
    // What a second Ctrl-C does after killing the children, for a command that has more to stop
    // than its children (called on the watching thread).
    void set_stop_now(std::function<void()> stop_now);

private:
    void watch();

    std::atomic<int> count_{0};
    std::atomic<Reporter*> reporter_{nullptr};
    std::mutex stop_now_mutex_;
    std::function<void()> stop_now_;
    int pipe_[2] = {-1, -1};
    std::thread watcher_;
};

// Callbacks that report through `reporter` and cancel through `interrupts`.
Callbacks make_callbacks(Reporter& reporter, Interrupts& interrupts);

} // namespace tav::cli
