// The main of the window's tests: libvips first, then one QApplication on Qt's offscreen platform
// (no display is ever used), then every test on the interface thread.
// libvips (through glib) first: glib uses `signals` as a name, which Qt defines as a keyword.
#include <vips/vips8>

#include "app/widgets/combo_accessible.h"
#include "support/test_environment.h"

#include <QApplication>
#include <gtest/gtest.h>

int main(int argc, char** argv) {
    tav::test::isolate_test_environment();
    if (VIPS_INIT(argv[0]) != 0) {
        return 2;
    }
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) {
        qputenv("QT_QPA_PLATFORM", "offscreen");
    }
    QApplication app(argc, argv);
    tav::widgets::install_combo_accessibility();
    testing::InitGoogleTest(&argc, argv);
    const int rc = RUN_ALL_TESTS();
    vips_shutdown();
    return rc;
}
