// Starts the window: libvips, the media tools on the search path, then the Qt application.
// `tavelorin --version` prints the version and where the shipped data was found, without a display.
#include <vips/vips8>

#include "app/main_window.h"
#include "app/widgets/motion.h"
#include "core/config.h"
#include "core/media/tools.h"

#include <QApplication>
#include <QStyleFactory>
#include <cstring>
#include <iostream>

namespace {

int print_version() {
    std::cout << "Tavelorin " << tav::config::get_string("APP_VERSION") << "\n";
    const auto assets = tav::media::find_resource("assets");
    if (assets.empty()) {
        std::cout << "assets: not found\n";
        return 1;
    }
    std::cout << "assets: " << assets.string() << "\n";
    return 0;
}

} // namespace

int main(int argc, char** argv) {
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--version") == 0) {
            return print_version();
        }
    }
    if (VIPS_INIT(argv[0]) != 0) {
        std::cerr << "Tavelorin: the image library could not start.\n";
        return 1;
    }
    tav::media::prime_path();
    QApplication app(argc, argv);
    QApplication::setApplicationName("Tavelorin");
    QApplication::setApplicationVersion(
        QString::fromStdString(tav::config::get_string("APP_VERSION")));
    QApplication::setDesktopFileName("org.tavelorin.Tavelorin");
    // One look on every desktop; the theme helper gives it its light and dark palettes.
    QApplication::setStyle(QStyleFactory::create("Fusion"));
    tav::widgets::start_reduced_motion_query();

    int rc = 0;
    {
        tav::app::MainWindow window;
        // A project document given on the command line (the desktop file passes files) opens.
        const QStringList args = QApplication::arguments();
        for (qsizetype i = 1; i < args.size(); ++i) {
            if (args[i].endsWith("_tavelorin.json")) {
                window.open_document(args[i].toStdString());
                break;
            }
        }
        window.show();
        rc = QApplication::exec();
    }
    vips_shutdown();
    return rc;
}
