// The main of every test program: libvips must be initialised before any picture is touched.
#include "support/test_environment.h"

#include <gtest/gtest.h>
#include <vips/vips8>

int main(int argc, char** argv) {
    tav::test::isolate_test_environment();
    if (VIPS_INIT(argv[0]) != 0) {
        return 2;
    }
    testing::InitGoogleTest(&argc, argv);
    const int rc = RUN_ALL_TESTS();
    vips_shutdown();
    return rc;
}
