// Starts the window: libvips, the media tools on the search path, then the Qt application.
// `tavelorin --version` prints the version and where the shipped data was found, without a display.
#include <vips/vips8>

#include "app/api_key.h"
#include "app/main_window.h"
#include "app/widgets/combo_accessible.h"
#include "app/widgets/motion.h"
#include "core/config.h"
#include "core/heap.h"
#include "core/imaging/intake.h"
#include "core/media/tools.h"
#include "core/services/gemini.h"
#include "core/temp_folder.h"

#include <QApplication>
#include <QStyleFactory>
#include <QThreadPool>
#include <QTimer>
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
    tav::keep_freed_memory_for_reuse();
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--version") == 0) {
            return print_version();
        }
    }
    if (VIPS_INIT(argv[0]) != 0) {
        std::cerr << "Tavelorin: the image library could not start.\n";
        return 1;
    }
    tav::imaging::configure_image_library();
    tav::media::prime_path();
    QApplication app(argc, argv);
    tav::widgets::install_combo_accessibility();
    QApplication::setApplicationName("Tavelorin");
    QApplication::setApplicationVersion(
        QString::fromStdString(tav::config::get_string("APP_VERSION")));
    QApplication::setDesktopFileName("org.tavelorin.Tavelorin");
    // One look on every desktop; the theme helper gives it its light and dark palettes.
    QApplication::setStyle(QStyleFactory::create("Fusion"));

    // tavelorin [--api-base URL] [PATH…]: the address is checked now and never saved.
    QStringList paths;
    const QStringList args = QApplication::arguments();
    for (qsizetype i = 1; i < args.size(); ++i) {
        if (args[i] == "--api-base" || args[i].startsWith("--api-base=")) {
            QString value = args[i].section('=', 1);
            if (!args[i].contains('=')) {
                if (i + 1 >= args.size()) {
                    std::cerr << "Tavelorin: --api-base needs an address.\n";
                    return 2;
                }
                value = args[++i];
            }
            tav::config::set("GEMINI_API_BASE", value.toStdString());
            try {
                tav::services::api_base();
            } catch (const std::exception& e) {
                std::cerr << "Tavelorin: " << e.what() << "\n";
                return 2;
            }
        } else {
            paths << args[i];
        }
    }
    tav::widgets::start_reduced_motion_query();
    // What killed runs left in the temp folder goes, on the pool the application waits for.
    QThreadPool::globalInstance()->start([] {
        try {
            tav::remove_abandoned_temp_folders();
        } catch (const std::exception&) {
        }
        tav::remove_abandoned_partial_files();
    });

    int rc = 0;
    {
        tav::app::MainWindow window;
        window.show();
        // Files and folders from the command line or the desktop (the desktop file passes %F).
        window.open_paths(paths);
        // The key store is asked once the window is up, on a worker.
        QTimer::singleShot(tav::app::ApiKey::kStartupDelayMs, window.api_key(),
                           &tav::app::ApiKey::check_on_startup);
        rc = QApplication::exec();
    }
    vips_shutdown();
    return rc;
}
