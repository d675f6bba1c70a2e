// The framing editor: a modal window in which the user decides how one picture fills the video
// frame (the whole picture with a filler around it, or a zoomable crop that fills it) and which
// filler shows. Its live preview comes from the same renderer as the thumbnails and the video
// stills, drawn from a working copy of at most 1000 px on a worker that always renders the newest
// requested frame only, so the window keeps up with a drag.
#pragma once

#include "app/ui_post.h"
#include "app/widgets/dialog.h"

#include <QColor>
#include <QImage>
#include <QPoint>
#include <QWidget>
#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>

class QLabel;
class QPushButton;
class QSlider;

namespace tav::widgets {
class PillToggle;
}

namespace tav::review {

using Json = nlohmann::ordered_json;

// The editor's framing, without widgets: what the controls set and what Done writes.
struct FramingState {
    std::string ratio;
    int source_w = 1;
    int source_h = 1;
    bool fill = false;      // the mode the controls show: "fill" (true) or "fit"
    double fit_scale = 1.0; // 0.3 .. 1.0 once the slider has set it
    double zoom = 1.0;      // 1 .. 4 into the preset fill crop
    double cx = 0.5;        // requested centre of the fill crop, fractions of the source
    double cy = 0.5;
    std::string pad_style;
    std::string pad_color;

    // The entry's stored framing: mode, scale, filler, and the zoom and centre of its crop.
    static FramingState from_entry(const Json& entry, const std::string& ratio, int source_w,
                                   int source_h);
    // The configured defaults (Reset).
    void reset();
    // The crop for the current state: the whole picture in "fit", the zoomed and moved preset
    // fill crop, kept inside the picture, in "fill".
    Json crop() const;
    // A fill whose zoom or centre moved away from the preset.
    bool custom() const;
    // The slider's position (0 .. 100) for the mode, and the value it sets.
    int slider_position() const;
    void set_slider(int value);
    // Moves the fill crop's centre by (dx, dy) preview pixels of a preview_w x preview_h preview,
    // so that the picture follows the pointer; nothing in "fit".
    void drag(double dx, double dy, int preview_w, int preview_h);
    // The entry as the preview renders it: this framing, the full source size kept.
    Json preview_entry(const Json& entry) const;
    // Done: the framing members written into the entry.
    void write(Json& entry) const;
};

// The preview's size for a ratio: 560 px on the frame's long side ("16:9" -> 560 x 315).
QSize preview_size(const std::string& ratio);
// The working copy's size: the long edge scaled to at most 1000 px (4000 x 3000 -> 1000 x 750).
QSize working_size(int source_w, int source_h);

class PreviewCanvas;

class CropEditor : public widgets::Dialog {
    Q_OBJECT
public:
    static constexpr int kWorkingLongEdge = 1000;
    static constexpr int kPreviewBox = 560;
    // Preview pixels that one arrow-key press moves the crop.
    static constexpr int kKeyStep = 10;
    // Slider steps that one +/- press zooms.
    static constexpr int kZoomStep = 5;

    // The working copy and the source's size, loaded before the editor is built.
    struct Picture;

    using OnApply = std::function<void(const Json& entry)>;
    using OnError = std::function<void(const QString& message)>;

    // Loads the picture on a worker and then shows the editor over `parent`'s window; `on_apply`
    // gets the entry with its new framing, once, after Done. When the picture cannot be loaded
    // no editor shows and `on_error` gets the sentence. While one editor opens or is open, a
    // second request does nothing. Returns false when it did nothing.
    static bool open_editor(QWidget* parent, Json entry, std::string ratio, OnApply on_apply,
                            OnError on_error = {});
    // The editor on screen, or null (tests and benchmarks).
    static CropEditor* current();

    ~CropEditor() override;

    const FramingState& state() const { return state_; }
    // The newest preview shown, and how many have been shown (tests and benchmarks).
    const QImage& preview() const { return shown_; }
    int previews_shown() const { return previews_shown_; }
    // The working copy's size.
    QSize working() const { return working_; }

    PreviewCanvas* canvas() const { return canvas_; }
    widgets::PillToggle* mode_toggle() const { return mode_; }
    widgets::PillToggle* filler_toggle() const { return filler_; }
    QSlider* slider() const { return slider_; }
    QPushButton* colour_button() const { return colour_; }
    QPushButton* reset_button() const { return reset_; }
    QPushButton* cancel_button() const { return cancel_; }
    QPushButton* done_button() const { return done_button_; }

    // The colour chooser; tests replace it. Returns an invalid colour when the user cancels.
    std::function<QColor(QWidget* parent, const QColor& initial)> choose_colour;

    void apply();
    void cancel();
    // Keyboard moves: pan by whole key steps, zoom by slider steps (in "fit" a + shrinks the
    // margin).
    void pan_keys(int steps_x, int steps_y);
    void zoom_keys(int steps);

protected:
    void keyPressEvent(QKeyEvent* event) override;
    void closeEvent(QCloseEvent* event) override;

private:
    class Renderer;
    friend class PreviewCanvas;

    CropEditor(QWidget* parent, Json entry, std::string ratio, std::shared_ptr<Picture> picture,
               OnApply on_apply);
    void build();
    void sync_controls();
    void redraw();
    void show_frame(unsigned serial, QImage image);
    void pick_colour();
    void place();
    void remember_position();

    Json entry_;
    FramingState state_;
    QSize preview_;
    QSize working_;
    OnApply on_apply_;
    QImage shown_;
    unsigned shown_serial_ = 0; // the newest frame requested
    unsigned frame_serial_ = 0; // the frame on screen
    int previews_shown_ = 0;
    bool finished_ = false;

    PreviewCanvas* canvas_ = nullptr;
    QLabel* hint_ = nullptr;
    QLabel* zoom_label_ = nullptr;
    widgets::PillToggle* mode_ = nullptr;
    widgets::PillToggle* filler_ = nullptr;
    QSlider* slider_ = nullptr;
    QPushButton* colour_ = nullptr;
    QPushButton* reset_ = nullptr;
    QPushButton* cancel_ = nullptr;
    QPushButton* done_button_ = nullptr;

    std::unique_ptr<Renderer> renderer_;
    // Last: closed first, so no finished frame reaches a half-destroyed editor.
    app::UiPostOwner post_{this};
};

// The preview: drag with the left button, or use the arrow keys and +/-, to move and zoom the crop.
class PreviewCanvas : public QWidget {
    Q_OBJECT
public:
    PreviewCanvas(CropEditor* editor, QSize size);

protected:
    void paintEvent(QPaintEvent* event) override;
    void mousePressEvent(QMouseEvent* event) override;
    void mouseMoveEvent(QMouseEvent* event) override;
    void mouseReleaseEvent(QMouseEvent* event) override;
    void keyPressEvent(QKeyEvent* event) override;

private:
    CropEditor* editor_;
    std::optional<QPoint> anchor_;
};

} // namespace tav::review
