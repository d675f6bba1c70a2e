// The main of every test program: libvips must be initialised before any picture is touched.
#include <cstdlib>
#include <gtest/gtest.h>
#include <string>
#include <sys/stat.h>
#include <vips/vips8>

int main(int argc, char** argv) {
    if (VIPS_INIT(argv[0]) != 0) {
        return 2;
    }
    // The sound server's client that espeak-ng loads keeps its runtime folder in
    // XDG_RUNTIME_DIR, and without one makes it in TMPDIR, which tests point at scratch folders
    // they expect to find empty afterwards.
    const char* home = std::getenv("HOME");
    if (std::getenv("XDG_RUNTIME_DIR") == nullptr && home != nullptr && *home != '\0') {
        const std::string runtime = std::string(home) + "/run";
        ::mkdir(runtime.c_str(), 0700);
        ::setenv("XDG_RUNTIME_DIR", runtime.c_str(), 1);
    }
    testing::InitGoogleTest(&argc, argv);
    const int rc = RUN_ALL_TESTS();
    vips_shutdown();
    return rc;
}
