// The framing editor under a drag: a 24-megapixel photo (6000 x 4000) opened in the editor on
// Qt's offscreen platform, its fill crop dragged with a synthetic pointer move every 16 ms for
// 3 s. Measured: preview frames shown per second, and the longest gap between two turns of the
// event loop while dragging (the target is at least 30 frames per second and no gap over 50 ms).

// libvips before Qt: GLib's headers use a name that Qt defines as a keyword.
#include "core/imaging/render.h"
#include "core/temp_folder.h"

#include "app/review/crop_editor.h"

#include <QApplication>
#include <QElapsedTimer>
#include <QMouseEvent>
#include <QTimer>
#include <QWidget>
#include <algorithm>
#include <cmath>
#include <cstdio>

using Json = nlohmann::ordered_json;

int main(int argc, char** argv) {
    if (VIPS_INIT(argv[0]) != 0) {
        return 2;
    }
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) {
        qputenv("QT_QPA_PLATFORM", "offscreen");
    }
    QApplication app(argc, argv);
    const tav::TempFolder folder("tavelorin-bench-crop");
    const auto photo = folder / "photo.jpg";
    // A picture with detail everywhere, so that neither decode nor resample takes a shortcut.
    vips::VImage::gaussnoise(6000, 4000)
        .bandjoin({vips::VImage::xyz(6000, 4000)[0] / 24, vips::VImage::xyz(6000, 4000)[1] / 16})
        .cast(VIPS_FORMAT_UCHAR)
        .jpegsave(photo.c_str());
    Json entry = {{"id", 0},
                  {"source_path", photo.string()},
                  {"source_width", 6000},
                  {"source_height", 4000},
                  {"fit_mode", "custom"},
                  {"crop", {{"x", 0.25}, {"y", 0.25}, {"w", 0.5}, {"h", 0.375}}},
                  {"pad_style", "blur"}};
    QWidget host;
    host.show();
    QElapsedTimer open_timer;
    open_timer.start();
    tav::review::CropEditor::open_editor(&host, entry, "16:9", {});
    while (tav::review::CropEditor::current() == nullptr ||
           tav::review::CropEditor::current()->preview().isNull()) {
        QApplication::processEvents(QEventLoop::AllEvents, 5);
    }
    const qint64 open_ms = open_timer.elapsed();
    auto* editor = tav::review::CropEditor::current();
    QWidget* canvas = reinterpret_cast<QWidget*>(editor->canvas());
    const int shown_before = editor->previews_shown();

    QPointF at(280, 157);
    QMouseEvent press(QEvent::MouseButtonPress, at, canvas->mapToGlobal(at), Qt::LeftButton,
                      Qt::LeftButton, Qt::NoModifier);
    QApplication::sendEvent(canvas, &press);
    QElapsedTimer clock;
    clock.start();
    qint64 last_turn = 0;
    qint64 longest_gap = 0;
    int step = 0;
    QTimer mover;
    mover.setTimerType(Qt::PreciseTimer);
    QObject::connect(&mover, &QTimer::timeout, [&] {
        // A slow circle: the crop keeps moving in every direction.
        ++step;
        const QPointF to(280 + 120 * std::cos(step / 15.0), 157 + 80 * std::sin(step / 15.0));
        QMouseEvent move(QEvent::MouseMove, to, canvas->mapToGlobal(to), Qt::NoButton,
                         Qt::LeftButton, Qt::NoModifier);
        QApplication::sendEvent(canvas, &move);
    });
    mover.start(16);
    QTimer ticker;
    QObject::connect(&ticker, &QTimer::timeout, [&] {
        const qint64 now = clock.elapsed();
        longest_gap = std::max(longest_gap, now - last_turn);
        last_turn = now;
    });
    ticker.start(1);
    while (clock.elapsed() < 3000) {
        QApplication::processEvents(QEventLoop::AllEvents, 5);
    }
    mover.stop();
    ticker.stop();
    const int frames = editor->previews_shown() - shown_before;
    std::printf("crop editor drag on 6000 x 4000: opened in %lld ms; %d moves; %.1f preview frames "
                "per second; longest event-loop gap %lld ms\n",
                static_cast<long long>(open_ms), step, frames / 3.0,
                static_cast<long long>(longest_gap));
    editor->cancel();
    QApplication::processEvents();
    return 0;
}
