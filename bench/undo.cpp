// The review panel's undo at size: a 2000-picture project whose descriptions are 800 characters
// long, opened in the panel on Qt's offscreen platform. Twenty undo steps are taken (a picture
// rejected each time); measured: the heap the history holds, the time of one undo until the
// rows near the viewport are in place again (an undo writes the document at once, and how long
// that write takes is shown beside it), and how many rows it built again.
//
//   bench_undo [--count N]

// libvips before Qt: GLib's headers use a name that Qt defines as a keyword.
#include "core/imaging/render.h"
#include "core/project/document.h"
#include "core/temp_folder.h"

#include "app/project_model.h"
#include "app/review/image_row.h"
#include "app/review/panel.h"

#include <QApplication>
#include <QElapsedTimer>
#include <QPushButton>
#include <QTest>
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <malloc.h>
#include <string>

namespace fs = std::filesystem;
using Json = nlohmann::ordered_json;

namespace {

constexpr const char* kRatio = "16:9";
constexpr int kSteps = 20;

double heap_mb() {
    const struct mallinfo2 info = mallinfo2();
    return static_cast<double>(info.uordblks + info.hblkhd) / (1024.0 * 1024.0);
}

// Entries without thumbnails (the rows show "…"): the history, not the pictures, is measured.
fs::path make_project(const fs::path& folder, int count) {
    tav::project::NewProject fresh;
    fresh.input_path = (folder / "in").string();
    fresh.input_kind = "folder";
    fresh.aspect_ratio = kRatio;
    std::string words;
    while (words.size() < 800) {
        words += "A quiet harbour at dawn with fishing boats tied along the stone wall. ";
    }
    words.resize(800);
    for (int i = 0; i < count; ++i) {
        Json entry = tav::project::make_entry(
            i, (folder / "in" / ("p" + std::to_string(i) + ".jpg")).string(), 640, 480, kRatio,
            words);
        entry["source_width"] = 0;
        fresh.images.push_back(entry);
    }
    const fs::path file = folder / "undo_tavelorin.json";
    tav::project::write_project(file, tav::project::make_project(fresh));
    return file;
}

} // namespace

int main(int argc, char** argv) {
    int count = 2000;
    for (int i = 1; i + 1 < argc; ++i) {
        if (std::string(argv[i]) == "--count") {
            count = std::max(1, std::atoi(argv[i + 1]));
        }
    }
    if (VIPS_INIT(argv[0]) != 0) {
        return 2;
    }
    qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication app(argc, argv);
    tav::TempFolder temp("tavbench-undo");
    const fs::path file = make_project(temp.path(), count);
    const Json data = tav::project::read_project(file);

    tav::app::ProjectModel model([] { return false; });
    tav::review::ReviewPanel panel(model, [] { return false; });
    panel.resize(1180, 720);
    panel.show();
    QApplication::processEvents();
    panel.load_project(data, file);
    QTest::qWait(200);
    panel.finish_building();
    QApplication::processEvents();

    const double before = heap_mb();
    for (int k = 0; k < kSteps; ++k) {
        const auto& rows = panel.rows();
        rows[static_cast<std::size_t>(k) % rows.size()]->reject_button()->click();
    }
    QApplication::processEvents();
    const double history = heap_mb() - before;

    // One undo, until the rows near the viewport are back.
    std::vector<const void*> rows_before(panel.rows().begin(), panel.rows().end());
    QElapsedTimer clock;
    clock.start();
    model.undo();
    panel.finish_building();
    const double undo_ms = static_cast<double>(clock.nsecsElapsed()) / 1e6;
    // An undo writes the document at once; this much of its time is that write.
    clock.restart();
    model.to_disk();
    const double write_ms = static_cast<double>(clock.nsecsElapsed()) / 1e6;
    std::size_t rebuilt = 0;
    for (const auto* row : panel.rows()) {
        rebuilt += std::find(rows_before.begin(), rows_before.end(), row) == rows_before.end();
    }

    std::printf("\nUndo, %d pictures with 800-character descriptions (Qt offscreen)\n\n", count);
    std::printf("| %-40s | %12s |\n", "measure", "value");
    std::printf("|%s|%s|\n", std::string(42, '-').c_str(), std::string(14, '-').c_str());
    std::printf("| %-40s | %9.1f MB |\n", "heap held by 20 undo steps", history);
    std::printf("| %-40s | %9.1f ms |\n", "one undo, rows near the viewport back", undo_ms);
    std::printf("| %-40s | %9.1f ms |\n", "of which writing the document", write_ms);
    std::printf("| %-40s | %12zu |\n", "rows built again by that undo", rebuilt);
    std::printf("\n");
    return 0;
}
