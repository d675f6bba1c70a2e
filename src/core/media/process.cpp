#include "core/media/process.h"

#include "core/unique_fd.h"

#include "core/json_io.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <functional>
#include <mutex>
#include <poll.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <system_error>
#include <thread>
#include <unistd.h>

extern char** environ;

namespace tav::media {

namespace {

// The children that are running, for kill_all. Made once and never destroyed: a detached
// thread (a desktop call) may still start or reap a child while the process exits.
struct ActiveChildren {
    // Guards pids, and is also held while a program is being spawned.
    std::mutex mutex;
    std::vector<pid_t> pids;
};

ActiveChildren& active_children() {
    static ActiveChildren* const children = new ActiveChildren;
    return *children;
}

using Clock = std::chrono::steady_clock;

// How long the pipes are still read after a timed-out child was killed; only a process that left
// the group could hold them open longer.
constexpr auto kDrainGrace = std::chrono::seconds(5);
// Without a pidfd the child's exit is noticed by looking this often.
constexpr int kExitPollMs = 20;

// Used for messages. A command ending in a slash has no file name, so its full text is shown
// instead.
std::string program_name(const std::vector<std::string>& command) {
    if (command.empty()) {
        return "(empty command)";
    }
    const std::string name = std::filesystem::path(command[0]).filename().string();
    return name.empty() ? command[0] : name;
}

// A folder can pass the X_OK test as well, so the regular-file check is needed. stat follows
// links, so a link to a program counts.
bool is_executable_file(const std::filesystem::path& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) &&
           ::access(path.c_str(), X_OK) == 0;
}

// The last non-empty line of a child's error output, shortened, for a one-sentence message.
std::string last_line(const std::string& text) {
    std::size_t end = text.find_last_not_of(" \t\r\n");
    if (end == std::string::npos) {
        return {};
    }
    // A carriage return also ends a line, because progress output rewrites its line with it. From
    // "start\nbad input \r\n" this returns "bad input".
    std::size_t start = text.find_last_of("\r\n", end);
    start = start == std::string::npos ? 0 : start + 1;
    std::string line = text.substr(start, end - start + 1);
    if (line.size() > 300) {
        line = line.substr(0, 300) + "...";
    }
    // The cut at 300 counts bytes and may split a character, so the repair has to come after it.
    return repair_utf8(line);
}

std::string format_seconds(double seconds) {
    char buf[32];
    // %g drops needless zeros: 30.0 reads "30" and 2.5 reads "2.5".
    std::snprintf(buf, sizeof buf, "%g", seconds);
    return buf;
}

// Takes the list's mutex, so it must not be called with that lock held. A pid that is not listed
// is no error.
void remove_from_active(pid_t pid) {
    ActiveChildren& active = active_children();
    std::lock_guard lock(active.mutex);
    std::erase(active.pids, pid);
}

// The pid must belong to a child not yet reaped, or the signal could reach a stranger; 0 would hit
// the caller's own group. Errors are ignored, as the process may have ended already.
void signal_group(pid_t pid) {
    // The group reaches the child's own children; the direct kill covers a child that is not a
    // group leader (handed to register_child by someone else).
    ::kill(-pid, SIGKILL);
    ::kill(pid, SIGKILL);
}

// Owns a started child until it is reaped, so that no path (time-out, exception) leaves it
// running or unreaped.
class Child {
public:
    explicit Child(pid_t pid) : pid_(pid) {
        // On a kernel without pidfd_open this holds -1, and run_tracked falls back to looking for
        // the exit at short intervals.
        pidfd_ = UniqueFd(static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)));
    }
    Child(const Child&) = delete;
    Child& operator=(const Child&) = delete;
    ~Child() {
        // Reached with the child unreaped when an exception leaves run_tracked. The kill comes
        // first, so the wait that follows does not last as long as the program would have run.
        if (!reaped_) {
            signal_group(pid_);
            wait_exit_and_reap();
        }
    }

    // Gives the child up while it runs: it leaves the active list (a forced cancel no longer
    // reaches it) and a background thread reaps it when it ends.
    void release() {
        remove_from_active(pid_);
        // Marks the child as dealt with, so that the destructor neither kills it nor waits for it.
        reaped_ = true;
        pidfd_.reset();
        // The thread gets its own copy of the pid because this object is gone long before the
        // child ends. Without the wait the ended child would remain as a zombie.
        std::thread([pid = pid_] {
            int status = 0;
            while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
            }
        }).detach();
    }

    pid_t pid() const { return pid_; }
    int pidfd() const { return pidfd_.get(); }

    // True once the child has exited; it is not reaped, so its pid stays ours.
    bool exited() {
        // Must start zeroed: with WNOHANG, waitid also succeeds while the child is running, and
        // then si_pid stays 0.
        siginfo_t info{};
        while (::waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOHANG | WNOWAIT) != 0) {
            if (errno != EINTR) {
                // An error other than an interruption means there is no child to wait for, so it
                // counts as exited and the caller's loop can end.
                return true;
            }
        }
        return info.si_pid != 0;
    }

    // Leaves the active list first, then reaps, so kill_all can never signal a recycled pid.
    int wait_exit_and_reap() {
        siginfo_t info{};
        // WNOWAIT waits for the exit but leaves the child unreaped, which keeps its pid reserved.
        // Until then the pid stays listed, so kill_all can still end a child that this call is
        // waiting for.
        while (::waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOWAIT) != 0 &&
               errno == EINTR) {
        }
        remove_from_active(pid_);
        int status = 0;
        while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
        }
        reaped_ = true;
        pidfd_.reset();
        if (WIFEXITED(status)) {
            return WEXITSTATUS(status);
        }
        if (WIFSIGNALED(status)) {
            // Follows the shell's convention: an exit code of 3 stays 3, and death by SIGKILL (9)
            // gives 137.
            return 128 + WTERMSIG(status);
        }
        return 1;
    }

private:
    pid_t pid_;
    UniqueFd pidfd_;
    bool reaped_ = false;
};

// Inherited entries whose name is overridden are dropped before the new ones are added; with two
// entries of one name it would be up to the child which value counts.
std::vector<std::string> build_environment(const RunOptions& options) {
    std::vector<std::string> env;
    for (char** e = environ; e != nullptr && *e != nullptr; ++e) {
        std::string entry(*e);
        const std::string key = entry.substr(0, entry.find('='));
        const bool overridden = std::any_of(options.environment.begin(), options.environment.end(),
                                            [&](const auto& kv) { return kv.first == key; });
        if (!overridden) {
            env.push_back(std::move(entry));
        }
    }
    for (const auto& [key, value] : options.environment) {
        env.push_back(key + "=" + value);
    }
    return env;
}

// Everything the child does between vfork and exec, prepared beforehand: the child shares the
// parent's memory until it execs, so it may only make system calls and read this.
struct ChildPlan {
    const char* program = nullptr;
    char* const* argv = nullptr;
    char* const* envp = nullptr;
    int stdin_fd = -1;
    int stdout_fd = -1; // -1: inherit ours
    int stderr_fd = -1;
    // A parent-death signal: the child is killed when the thread that started it ends, however
    // it ends (a crash or SIGKILL included), so no encoder writes on for a render that is gone.
    bool die_with_parent = false;
    pid_t parent = 0;
    const sigset_t* default_signals = nullptr;
    volatile int* exec_errno = nullptr; // set when the program could not be started
};

void move_fd(int from, int to) {
    if (from == to) {
        ::fcntl(to, F_SETFD, 0); // keep it open across exec
    } else {
        ::dup2(from, to);
    }
}

[[noreturn]] void become_child(const ChildPlan& plan) noexcept {
    // Handlers belong to the parent's code: every caught signal, and the ones asked for, go back
    // to their default action (the child has its own copy of the table).
    for (int sig = 1; sig < NSIG; ++sig) {
        struct sigaction current {};
        if (::sigaction(sig, nullptr, &current) != 0) {
            continue;
        }
        const bool caught = current.sa_handler != SIG_DFL && current.sa_handler != SIG_IGN;
        if (caught || sigismember(plan.default_signals, sig) == 1) {
            struct sigaction reset {};
            reset.sa_handler = SIG_DFL;
            sigemptyset(&reset.sa_mask);
            ::sigaction(sig, &reset, nullptr);
        }
    }
    ::setpgid(0, 0);
    if (plan.die_with_parent) {
        ::prctl(PR_SET_PDEATHSIG, SIGKILL);
        if (::getppid() != plan.parent) {
            _exit(127); // the parent died before the signal was armed
        }
    }
    move_fd(plan.stdin_fd, STDIN_FILENO);
    if (plan.stdout_fd >= 0) {
        move_fd(plan.stdout_fd, STDOUT_FILENO);
    }
    if (plan.stderr_fd >= 0) {
        move_fd(plan.stderr_fd, STDERR_FILENO);
    }
    // Descriptors opened elsewhere without close-on-exec must not leak into the child.
    if (::syscall(SYS_close_range, 3U, ~0U, 0U) != 0) {
        for (int fd = 3; fd < 65536; ++fd) {
            ::close(fd);
        }
    }
    sigset_t none;
    sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    ::execve(plan.program, plan.argv, plan.envp);
    *plan.exec_errno = errno;
    _exit(127);
}

// Starts the child with vfork, which posix_spawn also uses, because only a step of our own
// between fork and exec can arm the parent-death signal. Every signal stays blocked in the
// starting thread until the child has exec'd, so no handler of ours runs in the child.
pid_t start_child(ChildPlan plan) {
    volatile int exec_errno = 0;
    plan.exec_errno = &exec_errno;
    plan.parent = ::getpid();
    sigset_t all, saved;
    sigfillset(&all);
    ::pthread_sigmask(SIG_SETMASK, &all, &saved);
    const pid_t pid = ::vfork();
    if (pid == 0) {
        become_child(plan);
    }
    const int fork_errno = errno;
    ::pthread_sigmask(SIG_SETMASK, &saved, nullptr);
    if (pid < 0) {
        throw std::system_error(fork_errno, std::generic_category(),
                                std::string("Couldn't start ") + plan.program);
    }
    if (exec_errno != 0) {
        int status = 0;
        while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
        }
        throw std::system_error(exec_errno, std::generic_category(),
                                std::string("Couldn't start ") + plan.program);
    }
    return pid;
}

// Expects a non-blocking descriptor. Closing it is how this function tells the loop in run_tracked
// that the stream is finished.
void read_available(UniqueFd& fd, std::string& sink) {
    char buf[65536];
    for (;;) {
        const ssize_t n = ::read(fd.get(), buf, sizeof buf);
        if (n > 0) {
            sink.append(buf, static_cast<std::size_t>(n));
            // A short read means the pipe was most likely emptied; if more arrives, the next poll
            // reports it.
            if (static_cast<std::size_t>(n) < sizeof buf) {
                return;
            }
            continue;
        }
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            return;
        }
        fd.reset(); // end of stream, or an error that ends it
        return;
    }
}

} // namespace

// The base class is initialised first, so the message is built while command and stderr_data are
// still intact; just afterwards are they moved into the members.
ProcessError::ProcessError(std::vector<std::string> command, int exit_status,
                           std::string stdout_data, std::string stderr_data)
    : std::runtime_error([&] {
          std::string message =
              program_name(command) + " failed with exit status " + std::to_string(exit_status);
          const std::string detail = last_line(stderr_data);
          if (!detail.empty()) {
              message += ": " + detail;
          }
          return message;
      }()),
      command_(std::move(command)), exit_status_(exit_status), stdout_(std::move(stdout_data)),
      stderr_(std::move(stderr_data)) {}

std::filesystem::path find_on_path(const std::string& name) {
    // A name with a slash is a path, not something to search for, and gives an empty result like a
    // program that is not found.
    if (name.empty() || name.find('/') != std::string::npos) {
        return {};
    }
    const char* env = std::getenv("PATH");
    const std::string path_list = env != nullptr ? env : "/usr/local/bin:/usr/bin:/bin";
    std::size_t start = 0;
    // For "/usr/bin:/bin" (13 characters) start goes 0, 9, 14 and the loop ends. Equality is let
    // through for an empty last entry, which is then skipped like other empty ones.
    while (start <= path_list.size()) {
        std::size_t end = path_list.find(':', start);
        if (end == std::string::npos) {
            end = path_list.size();
        }
        const std::string dir = path_list.substr(start, end - start);
        // An empty or relative entry would make the result depend on the working folder.
        if (!dir.empty() && dir.front() == '/') {
            const std::filesystem::path candidate = std::filesystem::path(dir) / name;
            if (is_executable_file(candidate)) {
                return candidate;
            }
        }
        start = end + 1;
    }
    return {};
}

RunResult run_tracked(const std::vector<std::string>& command, const RunOptions& options) {
    if (command.empty() || command[0].empty()) {
        throw std::invalid_argument("No program was given to run.");
    }
    std::filesystem::path program;
    if (command[0].find('/') != std::string::npos) {
        program = std::filesystem::absolute(command[0]);
    } else {
        program = find_on_path(command[0]);
        if (program.empty()) {
            throw std::system_error(ENOENT, std::generic_category(),
                                    "Couldn't start " + command[0] + " (not found on PATH)");
        }
    }

    UniqueFd devnull(::open("/dev/null", O_RDWR | O_CLOEXEC));
    if (!devnull.open()) {
        throw std::system_error(errno, std::generic_category(), "Couldn't open /dev/null");
    }
    UniqueFd out_read, out_write, err_read, err_write;
    if (options.capture) {
        int fds[2];
        if (::pipe2(fds, O_CLOEXEC) != 0) {
            throw std::system_error(errno, std::generic_category(), "Couldn't create a pipe");
        }
        out_read = UniqueFd(fds[0]);
        out_write = UniqueFd(fds[1]);
        if (::pipe2(fds, O_CLOEXEC) != 0) {
            throw std::system_error(errno, std::generic_category(), "Couldn't create a pipe");
        }
        err_read = UniqueFd(fds[0]);
        err_write = UniqueFd(fds[1]);
    }

    sigset_t default_signals;
    sigemptyset(&default_signals);
    for (int sig :
         {SIGPIPE, SIGINT, SIGQUIT, SIGTERM, SIGHUP, SIGCHLD, SIGALRM, SIGUSR1, SIGUSR2}) {
        sigaddset(&default_signals, sig);
    }
    ChildPlan plan;
    plan.program = program.c_str();
    plan.stdin_fd = devnull.get();
    if (options.capture) {
        plan.stdout_fd = out_write.get();
        plan.stderr_fd = err_write.get();
    } else if (options.discard_output) {
        plan.stdout_fd = devnull.get();
        plan.stderr_fd = devnull.get();
    }
    // A program handed over to the user (a file opener) may outlive the call that started it.
    plan.die_with_parent = !options.leave_running_on_timeout;
    plan.default_signals = &default_signals;

    std::vector<char*> argv;
    argv.reserve(command.size() + 1);
    for (const auto& arg : command) {
        argv.push_back(const_cast<char*>(arg.c_str()));
    }
    argv.push_back(nullptr);
    std::vector<std::string> env_storage;
    std::vector<char*> envp;
    char** child_env = environ;
    if (!options.environment.empty()) {
        env_storage = build_environment(options);
        for (auto& entry : env_storage) {
            envp.push_back(entry.data());
        }
        envp.push_back(nullptr);
        child_env = envp.data();
    }

    pid_t pid = 0;
    {
        // Starting and registering under the lock means a kill_all can never miss a child that
        // has started.
        ActiveChildren& active = active_children();
        std::lock_guard lock(active.mutex);
        plan.argv = argv.data();
        plan.envp = child_env;
        pid = start_child(plan);
        active.pids.push_back(pid);
    }
    Child child(pid);
    out_write.reset();
    err_write.reset();
    for (UniqueFd* fd : {&out_read, &err_read}) {
        if (fd->open()) {
            ::fcntl(fd->get(), F_SETFL, ::fcntl(fd->get(), F_GETFL) | O_NONBLOCK);
        }
    }

    std::string out_data, err_data;
    const auto started = Clock::now();
    std::optional<Clock::time_point> deadline;
    if (options.timeout_s) {
        deadline = started + std::chrono::duration_cast<Clock::duration>(
                                 std::chrono::duration<double>(std::max(0.0, *options.timeout_s)));
    }
    std::optional<Clock::time_point> drain_until;
    bool timed_out = false;
    bool exited = false;

    // A stop request only wakes this loop; the kill itself happens here, before the child is
    // reaped, so it can never reach a recycled pid.
    UniqueFd stop_event;
    std::optional<std::stop_callback<std::function<void()>>> on_stop;
    if (options.stop.stop_possible()) {
        stop_event = UniqueFd(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
        if (!stop_event.open()) {
            throw std::system_error(errno, std::generic_category(), "Couldn't create an event");
        }
        const int event_fd = stop_event.get();
        on_stop.emplace(options.stop, std::function<void()>([event_fd] {
                            const std::uint64_t one = 1;
                            [[maybe_unused]] const auto n = ::write(event_fd, &one, sizeof one);
                        }));
    }
    bool stopped = false;

    for (;;) {
        if (!exited) {
            exited = child.exited();
        }
        if (exited && !out_read.open() && !err_read.open()) {
            break;
        }
        const auto now = Clock::now();
        if (deadline && !stopped && now >= *deadline && options.leave_running_on_timeout) {
            if (exited) {
                // Only programs it started still hold the pipes: they are left alone.
                break;
            }
            child.release();
            throw TimeoutError(program_name(command) + " did not finish within " +
                               format_seconds(*options.timeout_s) +
                               " seconds and was left running");
        }
        if (deadline && !timed_out && !stopped && now >= *deadline) {
            timed_out = true;
            signal_group(pid);
            drain_until = now + kDrainGrace;
        }
        if (!stopped && !timed_out && options.stop.stop_requested()) {
            stopped = true;
            if (!exited) {
                signal_group(pid);
            }
            drain_until = now + kDrainGrace;
        }
        if (drain_until && now >= *drain_until) {
            out_read.reset();
            err_read.reset();
            if (exited) {
                break;
            }
        }

        std::vector<pollfd> fds;
        for (UniqueFd* fd : {&out_read, &err_read}) {
            if (fd->open()) {
                fds.push_back({fd->get(), POLLIN, 0});
            }
        }
        const bool watch_exit = !exited && child.pidfd() >= 0;
        if (watch_exit) {
            fds.push_back({child.pidfd(), POLLIN, 0});
        }
        if (stop_event.open() && !stopped) {
            fds.push_back({stop_event.get(), POLLIN, 0});
        }
        int wait_ms = -1;
        if (!exited && child.pidfd() < 0) {
            wait_ms = kExitPollMs;
        }
        // A limit already past (the drain grace of a child stuck after SIGKILL) no longer bounds
        // the wait: only the child's exit is left to wait for.
        const auto limit = drain_until ? drain_until : deadline;
        if (limit && *limit > now) {
            const auto left =
                std::chrono::ceil<std::chrono::milliseconds>(*limit - Clock::now()).count();
            const int left_ms = static_cast<int>(std::clamp<long long>(left, 0, 1 << 30));
            wait_ms = wait_ms < 0 ? left_ms : std::min(wait_ms, left_ms);
        }
        if (fds.empty()) {
            // Nothing to watch without a pidfd: look for the exit again shortly.
            ::poll(nullptr, 0, wait_ms < 0 ? kExitPollMs : wait_ms);
            continue;
        }
        const int ready = ::poll(fds.data(), fds.size(), wait_ms);
        if (ready < 0 && errno != EINTR) {
            throw std::system_error(errno, std::generic_category(),
                                    "Couldn't wait for a child program");
        }
        if (ready <= 0) {
            continue;
        }
        for (const pollfd& p : fds) {
            if (p.revents == 0) {
                continue;
            }
            if (p.fd == out_read.get()) {
                read_available(out_read, out_data);
            } else if (p.fd == err_read.get()) {
                read_available(err_read, err_data);
            }
        }
    }

    const int status = child.wait_exit_and_reap();
    if (timed_out) {
        throw TimeoutError(program_name(command) + " did not finish within " +
                           format_seconds(*options.timeout_s) + " seconds and was stopped");
    }

    RunResult result;
    result.command = command;
    result.exit_status = status;
    if (options.capture) {
        if (options.text) {
            out_data = repair_utf8(out_data);
            err_data = repair_utf8(err_data);
        }
        result.stdout_data = std::move(out_data);
        result.stderr_data = std::move(err_data);
    }
    if (options.check && status != 0) {
        throw ProcessError(command, status, result.stdout_data.value_or(""),
                           result.stderr_data.value_or(""));
    }
    return result;
}

// For children started elsewhere. Registering a pid twice keeps one entry, so a single
// unregister_child removes it.
void register_child(pid_t pid) {
    ActiveChildren& active = active_children();
    std::lock_guard lock(active.mutex);
    if (std::find(active.pids.begin(), active.pids.end(), pid) == active.pids.end()) {
        active.pids.push_back(pid);
    }
}

// Call this before reaping the child; afterwards the pid may belong to another process, which
// kill_all would then hit.
void unregister_child(pid_t pid) {
    remove_from_active(pid);
}

// Sends the signals without waiting. Each owner still reaps its own child, and a run_tracked in
// progress sees an ordinary exit. The list is emptied here, so the later removal of a pid finds
// nothing to do.
void kill_all() {
    ActiveChildren& active = active_children();
    std::lock_guard lock(active.mutex);
    for (pid_t pid : active.pids) {
        signal_group(pid);
    }
    active.pids.clear();
}

std::size_t active_count() {
    ActiveChildren& active = active_children();
    std::lock_guard lock(active.mutex);
    return active.pids.size();
}

// A non-zero exit arrives as a ProcessError, so a returned result means status 0 with both outputs
// filled in.
RunResult run_checked(const std::vector<std::string>& command) {
    RunOptions options;
    options.capture = true;
    options.text = true;
    options.check = true;
    return run_tracked(command, options);
}

} // namespace tav::media
