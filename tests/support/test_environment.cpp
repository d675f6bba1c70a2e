#include "support/test_environment.h"

#include <cstdlib>
#include <filesystem>
#include <string>
#include <sys/stat.h>
#include <system_error>
#include <unistd.h>

namespace tav::test {

namespace {

std::string& own_home() {
    static std::string home;
    return home;
}

pid_t& home_owner() {
    static pid_t pid = 0;
    return pid;
}

// Only the process that made the home removes it: a forked child that exits must not take its
// parent's files away.
void remove_own_home() {
    if (!own_home().empty() && ::getpid() == home_owner()) {
        std::error_code ignored;
        std::filesystem::remove_all(own_home(), ignored);
    }
}

} // namespace

void isolate_test_environment() {
    if (std::getenv(kTestChildVariable) == nullptr) {
        ::mkdir(TAV_TEST_HOME, 0700);
        std::string pattern = std::string(TAV_TEST_HOME) + "/home-XXXXXX";
        if (::mkdtemp(pattern.data()) == nullptr) {
            std::abort(); // no home of its own: running on would share one
        }
        own_home() = pattern;
        home_owner() = ::getpid();
        std::atexit(remove_own_home);
        ::setenv("HOME", pattern.c_str(), 1);
    }
    const char* home_env = std::getenv("HOME");
    if (home_env == nullptr || *home_env == '\0') {
        return;
    }
    const std::string home = home_env;
    ::setenv("XDG_CONFIG_HOME", (home + "/.config").c_str(), 1);
    ::setenv("XDG_DATA_HOME", (home + "/.local/share").c_str(), 1);
    ::setenv("XDG_CACHE_HOME", (home + "/.cache").c_str(), 1);
    // The sound server's client that espeak-ng loads keeps its runtime folder in
    // XDG_RUNTIME_DIR, and without one makes it in TMPDIR, which tests point at scratch folders
    // they expect to find empty afterwards.
    if (std::getenv("XDG_RUNTIME_DIR") == nullptr) {
        const std::string runtime = home + "/run";
        ::mkdir(runtime.c_str(), 0700);
        ::setenv("XDG_RUNTIME_DIR", runtime.c_str(), 1);
    }
    ::unsetenv("DISPLAY");
    ::unsetenv("WAYLAND_DISPLAY");
}

} // namespace tav::test
