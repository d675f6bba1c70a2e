/*
 * Runs real programs through run_tracked and checks what comes back: exit status, captured output,
 * exceptions, and whether any process is left alive. Tests that need to follow a process have a
 * shell write its pid to a file in a temporary directory; wait_for_pid_file reads it, and alive or
 * live_members_of_group then look the process up in Linux's /proc. The list behind active_count is
 * shared by the whole test program, so tests that add to it check that it is empty again at the
 * end. Waiting is done by polling with an upper bound, so a slow machine delays a test rather than
 * failing it at once.
 */
#include "core/media/process.h"

#include "support/temp_dir.h"

#include <chrono>
#include <csignal>
#include <fstream>
#include <gtest/gtest.h>
#include <sstream>
#include <string>
#include <sys/wait.h>
#include <system_error>
#include <thread>
#include <unistd.h>

namespace tav::media {
namespace {

using namespace std::chrono_literals;

// Leaves check off, so a failing exit comes back as a result; tests that expect ProcessError
// switch it on themselves.
RunOptions captured(bool text = false) {
    RunOptions options;
    options.capture = true;
    options.text = text;
    return options;
}

// Processes in the group that are still alive (zombies waiting for init do not count).
int live_members_of_group(pid_t pgid) {
    int count = 0;
    for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
        const std::string name = entry.path().filename().string();
        // Processes are the entries of /proc whose names are all digits; the rest describe the
        // system.
        if (name.find_first_not_of("0123456789") != std::string::npos) {
            continue;
        }
        std::ifstream in(entry.path() / "stat");
        std::string stat;
        std::getline(in, stat);
        // The program name stands in parentheses and may itself hold spaces or brackets, so fields
        // are counted from the last one. A process that ended since the listing gives an empty
        // line and is skipped.
        const auto close = stat.rfind(')');
        if (close == std::string::npos) {
            continue;
        }
        // Skips the bracket and the space after it: "42 (sh) S 1 40" leaves "S 1 40", so the state
        // is S, the parent 1 and the group 40.
        std::istringstream fields(stat.substr(close + 2));
        char state = 0;
        long ppid = 0, pgrp = 0;
        fields >> state >> ppid >> pgrp;
        if (pgrp == pgid && state != 'Z' && state != 'X') {
            ++count;
        }
    }
    return count;
}

// Polls for about 5 s and returns 0 if no pid appears, which callers must check before using the
// result.
pid_t wait_for_pid_file(const std::filesystem::path& file) {
    for (int i = 0; i < 500; ++i) {
        std::ifstream in(file);
        pid_t pid = 0;
        // The shell creates the file before it writes to it, so an empty file counts as not ready
        // and is read again.
        if (in >> pid && pid > 0) {
            return pid;
        }
        std::this_thread::sleep_for(10ms);
    }
    return 0;
}

TEST(RunTracked, ReportsExitStatusWithCheckOffAndFailsWithCheckOn) {
    const auto result =
        run_tracked({"/bin/sh", "-c", "echo out; echo oops >&2; exit 3"}, captured(true));
    EXPECT_EQ(result.exit_status, 3);
    EXPECT_EQ(result.stdout_data, "out\n");
    EXPECT_EQ(result.stderr_data, "oops\n");

    RunOptions checked = captured(true);
    checked.check = true;
    try {
        run_tracked({"/bin/sh", "-c", "echo partial; echo 'bad input' >&2; exit 4"}, checked);
        FAIL() << "expected ProcessError";
    } catch (const ProcessError& e) {
        EXPECT_EQ(e.exit_status(), 4);
        EXPECT_EQ(e.stdout_data(), "partial\n");
        EXPECT_EQ(e.stderr_data(), "bad input\n");
        EXPECT_EQ(e.command().front(), "/bin/sh");
        const std::string what = e.what();
        EXPECT_NE(what.find("sh"), std::string::npos);
        EXPECT_NE(what.find('4'), std::string::npos);
        EXPECT_NE(what.find("bad input"), std::string::npos);
    }
    EXPECT_EQ(active_count(), 0u);
}

TEST(RunTracked, PassesArgumentsUnchangedWithoutAShell) {
    const std::vector<std::string> args = {"a b; rm -rf /nothing", "$(id) `id` *", "-dash", ""};
    // The final "sh" becomes $0, so the arguments under test start at $1. printf repeats its
    // format for each of them, which puts a bar after every one and makes the empty last argument
    // visible as "||".
    std::vector<std::string> command = {"/bin/sh", "-c", "printf '%s|' \"$@\"", "sh"};
    command.insert(command.end(), args.begin(), args.end());
    const auto result = run_tracked(command, captured());
    EXPECT_EQ(result.stdout_data, "a b; rm -rf /nothing|$(id) `id` *|-dash||");
    EXPECT_EQ(result.command, command);
}

TEST(RunTracked, FindsNamesOnPathAndGivesTheChildNoInput) {
    // Without arguments cat copies its input until the end, so it finishes at once only if that
    // input is empty.
    const auto result = run_tracked({"cat"}, captured());
    EXPECT_EQ(result.exit_status, 0);
    EXPECT_EQ(result.stdout_data, "");
    EXPECT_TRUE(find_on_path("sh").is_absolute());
    EXPECT_TRUE(find_on_path("no-such-program-tav").empty());
    // A name with a slash is not looked up in the PATH directories.
    EXPECT_TRUE(find_on_path("bin/sh").empty());
}

TEST(RunTracked, UncapturedRunHoldsNoOutput) {
    const auto result = run_tracked({"/bin/true"});
    EXPECT_EQ(result.exit_status, 0);
    EXPECT_FALSE(result.stdout_data.has_value());
    EXPECT_FALSE(result.stderr_data.has_value());
}

TEST(RunTracked, BytesStayBytesAndTextIsValidUtf8) {
    const std::vector<std::string> command = {"/usr/bin/printf", "a\\377\\000b"};
    // The explicit length keeps the zero byte, which would otherwise end the string after two
    // characters.
    EXPECT_EQ(run_tracked(command, captured(false)).stdout_data, std::string("a\xff\0b", 4));
    // The byte 0xFF cannot occur in UTF-8 and becomes the three-byte replacement character, so 4
    // bytes grow to 1 + 3 + 1 + 1 = 6. The zero byte is valid text and stays.
    EXPECT_EQ(run_tracked(command, captured(true)).stdout_data, std::string("a\xEF\xBF\xBD\0b", 6));
}

TEST(RunTracked, SetsExtraEnvironmentVariables) {
    RunOptions options = captured();
    // HOME is normally set already, so this covers replacing a variable as well as adding one.
    options.environment = {{"TAV_PROCESS_TEST", "one two"}, {"HOME", "/nowhere"}};
    const auto result =
        run_tracked({"/bin/sh", "-c", "printf '%s/%s' \"$TAV_PROCESS_TEST\" \"$HOME\""}, options);
    EXPECT_EQ(result.stdout_data, "one two//nowhere");
}

TEST(RunTracked, MissingProgramFailsAndRegistersNothing) {
    EXPECT_THROW(run_tracked({"no-such-program-tav"}), std::system_error);
    EXPECT_THROW(run_tracked({"/nonexistent/tav-program"}), std::system_error);
    EXPECT_THROW(run_tracked({}), std::invalid_argument);
    EXPECT_EQ(active_count(), 0u);
}

TEST(RunTracked, ChildWritingMegabytesToBothStreamsCompletes) {
    // The first 8 MB go to stderr, far more than a pipe holds. A reader that drained stdout to its
    // end first would block for good, with the child stuck writing to stderr.
    const auto result = run_tracked(
        {"/bin/sh", "-c",
         "head -c 8000000 /dev/zero >&2; head -c 3000000 /dev/zero; head -c 1000000 /dev/zero >&2"},
        captured());
    EXPECT_EQ(result.exit_status, 0);
    EXPECT_EQ(result.stderr_data->size(), 9000000u);
    EXPECT_EQ(result.stdout_data->size(), 3000000u);
}

TEST(RunTracked, TimeOutKillsTheWholeGroupAndLeavesNothingBehind) {
    test::TempDir dir;
    const auto pid_file = dir / "pid";
    RunOptions options = captured();
    options.timeout_s = 0.5;
    options.check = true;
    // The shell's own children (one in the background) must die with it.
    EXPECT_THROW(
        run_tracked({"/bin/sh", "-c", "sleep 30 & echo $$ > \"$0\"; echo noise >&2; sleep 30; wait",
                     pid_file.string()},
                    options),
        TimeoutError);
    EXPECT_EQ(active_count(), 0u);
    // The shell writes its own pid, which is also the group's id because the child is started as
    // the leader of a new group.
    const pid_t pgid = wait_for_pid_file(pid_file);
    ASSERT_GT(pgid, 0);
    // Orphaned members are reaped by init; only their disappearance is awaited, not its speed.
    int alive = live_members_of_group(pgid);
    for (int i = 0; i < 1000 && alive > 0; ++i) {
        std::this_thread::sleep_for(10ms);
        alive = live_members_of_group(pgid);
    }
    EXPECT_EQ(alive, 0);
}

TEST(RunTracked, TimeOutWithoutCaptureAlsoStops) {
    RunOptions options;
    options.timeout_s = 0.2;
    EXPECT_THROW(run_tracked({"/bin/sleep", "30"}, options), TimeoutError);
    EXPECT_EQ(active_count(), 0u);
}

bool alive(pid_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    std::string stat;
    std::getline(in, stat);
    const auto close = stat.rfind(')');
    // False for a process that is gone, whose line is empty, and for a zombie, which has ended but
    // is not yet reaped.
    return close != std::string::npos && stat.size() > close + 2 && stat[close + 2] != 'Z';
}

// What a desktop opener does: start the application, which inherits the output, and exit.
TEST(RunTracked, DiscardedOutputWaitsOnlyForTheChildsOwnExit) {
    test::TempDir dir;
    const auto pid_file = dir / "pid";
    RunOptions options;
    options.discard_output = true;
    // Longer than the 30 s sleep on purpose: a call that waited for the inherited output to close
    // would return after the sleeper had ended, and the check that it is alive would fail.
    options.timeout_s = 60;
    const RunResult result =
        run_tracked({"/bin/sh", "-c", "sleep 30 & echo $! > \"$0\"; echo chatter; echo more >&2",
                     pid_file.string()},
                    options);
    EXPECT_EQ(result.exit_status, 0);
    EXPECT_FALSE(result.stdout_data.has_value());
    // $! is the pid of the background sleep, not of the shell that has already exited.
    const pid_t application = wait_for_pid_file(pid_file);
    ASSERT_GT(application, 0);
    EXPECT_TRUE(alive(application)); // the call did not wait for it
    ::kill(application, SIGKILL);
    EXPECT_EQ(active_count(), 0u);
}

TEST(RunTracked, TimeOutCanLeaveTheChildRunningAndReapsItLater) {
    test::TempDir dir;
    const auto pid_file = dir / "pid";
    RunOptions options;
    options.discard_output = true;
    options.leave_running_on_timeout = true;
    options.timeout_s = 0.3;
    // Started on a thread that then ends: a program handed over outlives the call's thread.
    std::thread([&] {
        EXPECT_THROW(
            run_tracked({"/bin/sh", "-c", "echo $$ > \"$0\"; exec sleep 30", pid_file.string()},
                        options),
            TimeoutError);
    }).join();
    // The child still runs but has left the list, which is why kill_all below does not reach it.
    EXPECT_EQ(active_count(), 0u);
    const pid_t child = wait_for_pid_file(pid_file);
    ASSERT_GT(child, 0);
    kill_all(); // a forced cancel no longer reaches a program handed over
    // Gives a signal sent by mistake time to take effect before the child is looked at.
    std::this_thread::sleep_for(100ms);
    EXPECT_TRUE(alive(child));
    ::kill(child, SIGKILL);
    // Reaped in the background: no zombie is left under this process.
    const auto proc = std::filesystem::path("/proc") / std::to_string(child);
    // Tests for the entry itself and not with alive, because a zombie keeps its /proc entry until
    // it is reaped.
    for (int i = 0; i < 500 && std::filesystem::exists(proc); ++i) {
        std::this_thread::sleep_for(10ms);
    }
    EXPECT_FALSE(std::filesystem::exists(proc));
}

// A render's encoder must not write on after the program that started it is gone, whatever way
// it went: killed, terminated by a signal it does not handle, or ended while the child ran.
TEST(RunTracked, AChildDiesWithItsParentHoweverTheParentEnds) {
    enum class End { Kill, Terminate, ExitOnAnotherThread };
    for (const End end : {End::Kill, End::Terminate, End::ExitOnAnotherThread}) {
        SCOPED_TRACE(static_cast<int>(end));
        test::TempDir dir;
        const auto pid_file = dir / "pid";
        const pid_t parent = ::fork();
        ASSERT_GE(parent, 0);
        // The forked copy ends by _exit or a signal and never returns into the test, so it neither
        // runs the remaining tests nor removes the directory the original still uses.
        if (parent == 0) {
            // The parent of the child under test: it starts the child from a worker thread, as a
            // render does, and waits for it.
            std::thread worker([&] {
                // An exception leaving a thread's function would end the process by itself and
                // spoil the case under test.
                try {
                    run_tracked(
                        {"/bin/sh", "-c", "echo $$ > \"$0\"; exec sleep 300", pid_file.string()});
                } catch (...) {
                }
            });
            if (end == End::ExitOnAnotherThread) {
                // Makes sure the child is running, so the process exits while the worker is still
                // inside run_tracked.
                wait_for_pid_file(pid_file);
                ::_exit(0);
            }
            // In the two signal cases this blocks until the signal arrives, since the child sleeps
            // far longer than the test takes.
            worker.join();
            ::_exit(0);
        }
        // The signal may be sent only once the pid is known, or the parent could die before it has
        // started a child. The exec keeps the same pid for the sleep.
        const pid_t child = wait_for_pid_file(pid_file);
        ASSERT_GT(child, 0);
        if (end != End::ExitOnAnotherThread) {
            ::kill(parent, end == End::Kill ? SIGKILL : SIGTERM);
        }
        int status = 0;
        ASSERT_EQ(::waitpid(parent, &status, 0), parent);
        // The child was reparented when its parent died; only its end is awaited, not its speed.
        for (int i = 0; i < 1000 && alive(child); ++i) {
            std::this_thread::sleep_for(10ms);
        }
        // Recorded before the cleanup kill, which would otherwise hide a survivor.
        const bool outlived = alive(child);
        if (outlived) {
            ::kill(child, SIGKILL);
        }
        EXPECT_FALSE(outlived) << "the child outlived its parent";
    }
}

TEST(KillAll, StopsChildrenOnTwoThreadsAndBothCallsEnd) {
    kill_all(); // an empty list: nothing happens
    std::optional<int> unchecked_status;
    bool checked_failed = false;
    std::thread a([&] {
        RunOptions options = captured();
        unchecked_status = run_tracked({"/bin/sleep", "60"}, options).exit_status;
    });
    std::thread b([&] {
        RunOptions options = captured();
        options.check = true;
        try {
            run_tracked({"/bin/sh", "-c", "sleep 60; sleep 60"}, options);
        } catch (const ProcessError& e) {
            // Death by a signal is reported as 128 plus its number, as shells do: SIGKILL is 9, so
            // 137.
            checked_failed = e.exit_status() == 128 + SIGKILL;
        }
    });
    // Both children must be registered before kill_all, which would miss one that starts later.
    for (int i = 0; i < 1000 && active_count() < 2; ++i) {
        std::this_thread::sleep_for(10ms);
    }
    ASSERT_EQ(active_count(), 2u);
    kill_all();
    // Checked before the joins: the list must be empty as soon as kill_all returns, not only once
    // both calls have ended.
    EXPECT_EQ(active_count(), 0u);
    a.join();
    b.join();
    EXPECT_EQ(unchecked_status, 128 + SIGKILL);
    EXPECT_TRUE(checked_failed);
    EXPECT_EQ(active_count(), 0u);
}

TEST(RunTracked, StopRequestEndsTheRunLikeAKill) {
    std::stop_source source;
    std::optional<int> status;
    std::thread runner([&] {
        RunOptions options = captured();
        options.stop = source.get_token();
        status = run_tracked({"/bin/sleep", "60"}, options).exit_status;
    });
    // Waits for the child to be registered, so the stop reaches a running program and not a call
    // that has yet to start one.
    for (int i = 0; i < 1000 && active_count() < 1; ++i) {
        std::this_thread::sleep_for(10ms);
    }
    source.request_stop();
    runner.join();
    EXPECT_EQ(status, 128 + SIGKILL);
    EXPECT_EQ(active_count(), 0u);

    // A stop requested after the child finished changes nothing.
    std::stop_source late;
    RunOptions options = captured();
    options.stop = late.get_token();
    EXPECT_EQ(run_tracked({"/bin/true"}, options).exit_status, 0);
    late.request_stop();
}

TEST(ActiveList, UnregisterOfUnknownChildDoesNothing) {
    unregister_child(999999);
    // These numbers only exercise the list; no process is started. Registering the same one twice
    // counts once, so the first removal empties the list and the second does nothing.
    register_child(999998);
    register_child(999998);
    EXPECT_EQ(active_count(), 1u);
    unregister_child(999998);
    unregister_child(999998);
    EXPECT_EQ(active_count(), 0u);
}

} // namespace
} // namespace tav::media
