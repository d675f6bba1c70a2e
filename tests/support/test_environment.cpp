#include "support/test_environment.h"

#include <cstdlib>
#include <string>
#include <sys/stat.h>

namespace tav::test {

void isolate_test_environment() {
    if (std::getenv(kTestChildVariable) == nullptr) {
        ::mkdir(TAV_TEST_HOME, 0700);
        ::setenv("HOME", TAV_TEST_HOME, 1);
    }
    const char* home_env = std::getenv("HOME");
    if (home_env == nullptr || *home_env == '\0') {
        return;
    }
    const std::string home = home_env;
    ::setenv("XDG_CONFIG_HOME", (home + "/.config").c_str(), 1);
    ::setenv("XDG_DATA_HOME", (home + "/.local/share").c_str(), 1);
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
