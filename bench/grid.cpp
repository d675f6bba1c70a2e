// The review grid at size: a generated project of N pictures with real thumbnails on disk is
// opened in the review panel on Qt's offscreen platform. Measured: time until the rows that fill
// the viewport are built, time until every row is in place (those near the viewport built, the
// others their height until they come near), the longest gap between 5 ms timer ticks while rows
// are built and while the list is scrolled to its end one viewport at a time (building the rows
// that come into view and letting go of the far ones), and the peak memory.
//
//   bench_grid [--count N] [--keep FOLDER]
//
// With --keep, the project is made in FOLDER (or reused when FOLDER already holds it).
// The pictures and thumbnails are made in a child process of their own, so that the peak memory
// measured here is the window's alone.

// libvips before Qt: GLib's headers use a name that Qt defines as a keyword.
#include "core/imaging/render.h"
#include "core/project/document.h"
#include "core/temp_folder.h"

#include "app/project_model.h"
#include "app/review/panel.h"

#include <QApplication>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QScrollArea>
#include <QScrollBar>
#include <QTimer>
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <iostream>
#include <string>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

namespace fs = std::filesystem;
using Json = nlohmann::ordered_json;

namespace {

constexpr const char* kRatio = "16:9";

double peak_mb_self() {
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    return static_cast<double>(usage.ru_maxrss) / 1024.0;
}

// Pictures of 640 x 480 in a few shades, their framed thumbnails, and the document.
fs::path make_project(const fs::path& folder, int count) {
    tav::project::NewProject fresh;
    fresh.input_path = (folder / "in").string();
    fresh.input_kind = "folder";
    fresh.aspect_ratio = kRatio;
    fs::create_directories(folder / "in");
    for (int i = 0; i < count; ++i) {
        const fs::path source = folder / "in" / ("p" + std::to_string(i) + ".jpg");
        const double shade = 30.0 + 2.0 * (i % 100);
        vips::VImage::black(640, 480, vips::VImage::option()->set("bands", 3))
            .linear({1.0, 1.0, 1.0}, {shade, 255.0 - shade, 128.0})
            .cast(VIPS_FORMAT_UCHAR)
            .jpegsave(source.c_str());
        Json entry = tav::project::make_entry(i, source.string(), 640, 480, kRatio,
                                              "A picture with a few words of description, number " +
                                                  std::to_string(i) + ".");
        const fs::path thumb = folder / "thumbs" / tav::project::thumbnail_file_name(i);
        entry["thumb_path"] = thumb.string();
        tav::imaging::generate_thumbnail(entry, kRatio, thumb);
        fresh.images.push_back(entry);
    }
    const fs::path file = folder / "grid_tavelorin.json";
    tav::project::write_project(file, tav::project::make_project(fresh));
    return file;
}

// Milliseconds of processor time the interface thread has used: on a shared machine the wall
// clock also counts the time other programs held the processor.
double thread_cpu_ms() {
    timespec ts{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
    return static_cast<double>(ts.tv_sec) * 1000.0 + static_cast<double>(ts.tv_nsec) / 1e6;
}

// The longest stretch between two timer ticks, in wall time and in the thread's processor time.
struct Gaps {
    QElapsedTimer clock;
    qint64 last = 0;
    qint64 longest = 0;
    double last_cpu = 0;
    double longest_cpu = 0;
    void tick() {
        const qint64 now = clock.elapsed();
        const double cpu = thread_cpu_ms();
        longest = std::max(longest, now - last);
        longest_cpu = std::max(longest_cpu, cpu - last_cpu);

        last = now;
        last_cpu = cpu;
    }
    void restart() {
        last = clock.elapsed();
        last_cpu = thread_cpu_ms();
        longest = 0;
        longest_cpu = 0;
    }
};

// The verdict is on the wall time; the processor time shows what the grid itself costs.
void print_row(const char* what, double wall_ms, double cpu_ms, double target_ms) {
    std::printf("| %-34s | %9.1f ms | %9.1f ms | %8.0f ms | %-4s |\n", what, wall_ms, cpu_ms,
                target_ms, wall_ms <= target_ms ? "ok" : "OVER");
}

} // namespace

int main(int argc, char** argv) {
    int count = 2000;
    fs::path keep;
    for (int i = 1; i + 1 < argc; ++i) {
        if (std::string(argv[i]) == "--count") {
            count = std::max(1, std::atoi(argv[i + 1]));
        } else if (std::string(argv[i]) == "--keep") {
            keep = argv[i + 1];
        }
    }
    tav::TempFolder temp("tavbench-grid");
    const fs::path folder = keep.empty() ? temp.path() : keep;
    const fs::path file = folder / "grid_tavelorin.json";
    const pid_t child = fs::exists(file) ? -1 : fork();
    if (child > 0) {
        std::cout << "Generating " << count << " pictures and thumbnails…" << std::endl;
    }
    if (child == 0) {
        if (VIPS_INIT(argv[0]) != 0) {
            std::_Exit(2);
        }
        try {
            make_project(folder, count);
            std::_Exit(0);
        } catch (const std::exception& e) {
            std::cerr << e.what() << "\n";
            std::_Exit(1);
        }
    }
    int status = 0;
    if (child > 0) {
        waitpid(child, &status, 0);
    }
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
        std::cerr << "bench_grid: could not make the project\n";
        return 1;
    }

    if (VIPS_INIT(argv[0]) != 0) {
        return 2;
    }
    qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication app(argc, argv);
    const Json data = tav::project::read_project(file);
    count = static_cast<int>(data["images"].size());

    tav::app::ProjectModel model([] { return false; });
    tav::review::ReviewPanel panel(model, [] { return false; });
    panel.resize(1180, 720);
    panel.show();
    QApplication::processEvents();

    Gaps gaps;
    gaps.clock.start();
    QTimer ticker;
    ticker.setInterval(5);
    QObject::connect(&ticker, &QTimer::timeout, [&] { gaps.tick(); });

    // Local event loops: leaving QApplication::exec would also run the application's quit work.
    QEventLoop loop;
    qint64 first_ms = -1;
    qint64 all_ms = -1;
    double first_cpu = 0;
    double all_cpu = 0;
    QElapsedTimer open_clock;
    double open_cpu = 0;
    QObject::connect(&panel, &tav::review::ReviewPanel::first_rows_built, [&] {
        first_ms = open_clock.elapsed();
        first_cpu = thread_cpu_ms() - open_cpu;
    });
    QObject::connect(&panel, &tav::review::ReviewPanel::rows_built, [&] {
        all_ms = open_clock.elapsed();
        all_cpu = thread_cpu_ms() - open_cpu;
        QTimer::singleShot(0, &loop, &QEventLoop::quit);
    });
    ticker.start();
    gaps.restart();
    open_clock.start();
    open_cpu = thread_cpu_ms();
    panel.load_project(data, file);
    loop.exec();
    const qint64 build_gap = gaps.longest;
    const double build_gap_cpu = gaps.longest_cpu;

    // Scroll to the end one viewport at a time, one step per 10 ms.
    QScrollBar* bar = panel.scroll_area()->verticalScrollBar();
    QTimer scroller;
    scroller.setInterval(10);
    QObject::connect(&scroller, &QTimer::timeout, [&] {
        if (bar->value() >= bar->maximum()) {
            scroller.stop();
            QTimer::singleShot(50, &loop, &QEventLoop::quit);
            return;
        }
        bar->setValue(bar->value() + bar->pageStep());
    });
    gaps.restart();
    scroller.start();
    loop.exec();
    const qint64 scroll_gap = gaps.longest;
    const double scroll_gap_cpu = gaps.longest_cpu;
    ticker.stop();

    std::printf("\nReview grid, %d pictures with thumbnails on disk (Qt offscreen)\n\n", count);
    std::printf("| %-34s | %12s | %12s | %11s | %-4s |\n", "measure", "wall", "UI CPU", "target",
                "");
    std::printf("|%s|%s|%s|%s|%s|\n", std::string(36, '-').c_str(), std::string(14, '-').c_str(),
                std::string(14, '-').c_str(), std::string(13, '-').c_str(),
                std::string(6, '-').c_str());
    print_row("first rows (viewport) built", static_cast<double>(first_ms), first_cpu, 150);
    print_row("every row in place", static_cast<double>(all_ms), all_cpu, 2000);
    print_row("longest tick gap while building", static_cast<double>(build_gap), build_gap_cpu, 50);
    print_row("longest tick gap while scrolling", static_cast<double>(scroll_gap), scroll_gap_cpu,
              50);
    const double peak = peak_mb_self();
    std::printf("| %-34s | %9.1f MB | %12s | %8.0f MB | %-4s |\n", "peak memory", peak, "", 250.0,
                peak <= 250 ? "ok" : "OVER");
    std::printf("\nRows built at the end of the list: %zu of %d.\n", panel.rows().size(), count);
    double load[1] = {0};
    if (getloadavg(load, 1) == 1) {
        std::printf("\nLoad average during the run: %.1f on %ld processors (wall times include "
                    "waiting for them).\n",
                    load[0], sysconf(_SC_NPROCESSORS_ONLN));
    }
    std::printf("\n");
    return 0;
}
