// The one way the application runs a child program, and the process-wide register of running
// children that a forced cancel kills at once.
#pragma once

#include <cstddef>
#include <filesystem>
#include <optional>
#include <stdexcept>
#include <stop_token>
#include <string>
#include <sys/types.h>
#include <utility>
#include <vector>

namespace tav::media {

struct RunOptions {
    bool capture = false; // collect stdout and stderr (else inherit ours)
    bool text = false;    // the collected output is text (else bytes); both are std::string
    std::optional<double> timeout_s; // none: wait without limit
    bool check = false;              // a non-zero exit status becomes a ProcessError
    // Variables set in the child's environment on top of ours (ours is inherited unchanged).
    std::vector<std::pair<std::string, std::string>> environment;
    // A stop request kills the child's group; the run then ends as after kill_all.
    std::stop_token stop;
    // Without capture: stdout and stderr on /dev/null. Only the child's own exit is waited for,
    // so a program it starts and leaves running (an opened application) never holds the call.
    bool discard_output = false;
    // A time-out ends the wait without killing: the child leaves the register, runs on, and is
    // reaped in the background (a program handed over to the user, such as a file opener).
    bool leave_running_on_timeout = false;
};

struct RunResult {
    std::vector<std::string> command;
    int exit_status = 0; // a child killed by a signal counts as non-zero (128 + signal)
    std::optional<std::string> stdout_data;
    std::optional<std::string> stderr_data;
};

// A non-zero exit with check on. what() names the command and the exit status.
class ProcessError : public std::runtime_error {
public:
    ProcessError(std::vector<std::string> command, int exit_status, std::string stdout_data,
                 std::string stderr_data);
    const std::vector<std::string>& command() const { return command_; }
    int exit_status() const { return exit_status_; }
    const std::string& stdout_data() const { return stdout_; }
    const std::string& stderr_data() const { return stderr_; }

private:
    std::vector<std::string> command_;
    int exit_status_;
    std::string stdout_;
    std::string stderr_;
};

// The time-out expired; the child has been killed and reaped.
class TimeoutError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// Starts command[0] (an absolute path, or a name searched on PATH once, before the start) with the
// arguments unchanged, no shell, in its own process group, standard input from /dev/null;
// registers it; waits while draining both pipes. The child is killed when the calling thread
// ends, however it ends (SIGKILL of this process included), unless leave_running_on_timeout
// hands it over. A time-out kills the whole group, reaps the child
// and throws TimeoutError. A program that cannot be started throws std::system_error with the
// operating system's error.
RunResult run_tracked(const std::vector<std::string>& command, const RunOptions& options = {});
// run_tracked with the output collected as text and a non-zero exit thrown as ProcessError.
RunResult run_checked(const std::vector<std::string>& command);

// The absolute path of an executable regular file called `name` in a folder of PATH, or an empty
// path. A name holding a slash is not searched.
std::filesystem::path find_on_path(const std::string& name);

// The active list. register_child/unregister_child take a process-group leader's pid.
void register_child(pid_t pid);
void unregister_child(pid_t pid);
// Sends SIGKILL to the process group of every registered child and empties the list.
// Returns at once. Never signals a child that has already been reaped.
void kill_all();
// How many children are registered now (tests and diagnostics).
std::size_t active_count();

} // namespace tav::media
