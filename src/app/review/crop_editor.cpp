// libvips (through glib) first: glib uses `signals` as a name, which Qt defines as a keyword.
#include "core/imaging/intake.h"
#include "core/imaging/render.h"

#include "app/review/crop_editor.h"

#include "app/widgets/colours.h"
#include "app/widgets/focus_trap.h"
#include "app/widgets/toggle.h"
#include "core/config.h"
#include "core/imaging/framing.h"
#include "core/project/document.h"

#include <QApplication>
#include <QCloseEvent>
#include <QColorDialog>
#include <QGridLayout>
#include <QHBoxLayout>
#include <QKeyEvent>
#include <QLabel>
#include <QPainter>
#include <QPointer>
#include <QPushButton>
#include <QScreen>
#include <QSignalBlocker>
#include <QSlider>
#include <QThreadPool>
#include <QTimer>
#include <QVBoxLayout>
#include <algorithm>
#include <condition_variable>
#include <iostream>
#include <mutex>
#include <thread>

namespace tav::review {

namespace {

// Tolerance of custom(). One slider step changes the zoom by 0.03, so even the smallest step
// counts as custom, while rounding noise from a stored crop does not.
constexpr double kEps = 0.001;

double clamp(double v, double lo, double hi) {
    return std::clamp(v, lo, hi);
}

// The position of the last editor closed, for the life of the process.
std::optional<QPoint> last_pos;
// The editor being opened or shown: at most one at a time.
bool opening = false;
// Set when the dialog is created and cleared by QPointer when the dialog is deleted, so closing
// needs no bookkeeping here. Together with the flag above it covers the whole span from the start
// of the decode to the deletion of the dialog.
QPointer<CropEditor> shown_editor;

QString qs(const std::string& s) {
    return QString::fromStdString(s);
}

} // namespace

// ---- Framing state. ----

FramingState FramingState::from_entry(const Json& entry, const std::string& ratio, int source_w,
                                      int source_h) {
    // Turns the stored crop rectangle back into the zoom and centre that the controls edit; crop()
    // does the reverse. An entry without a usable crop keeps the default zoom and centre.
    FramingState s;
    s.ratio = ratio;
    // At least 1 by 1, so a zero or negative size never reaches the crop arithmetic.
    s.source_w = std::max(1, source_w);
    s.source_h = std::max(1, source_h);
    const std::string mode =
        project::entry_string(entry, "fit_mode", config::get_string("DEFAULT_FIT_MODE"));
    // Both words open in Fill mode, and any other value opens in Fit. The difference between them
    // is not kept: write() works it out again through custom().
    s.fill = mode == "custom" || mode == "fill";
    s.fit_scale = project::entry_number(entry, "scale").value_or(1.0);
    s.pad_style =
        project::entry_string(entry, "pad_style", config::get_string("DEFAULT_PAD_STYLE"));
    s.pad_color = project::entry_string(entry, "pad_color", config::get_string("PAD_COLOR"));
    const auto crop = entry.find("crop");
    if (crop != entry.end() && crop->is_object() && !crop->empty()) {
        // The fill crop at zoom 1, as shares of the picture. Zoom is measured against its width: a
        // base width of 0.5 and a stored width of 0.25 give a zoom of 2.
        const imaging::Crop base = imaging::preset_crop(s.source_w, s.source_h, ratio, "fill");
        const double bw = base.w == 0 ? 1.0 : base.w;
        double cw = project::entry_number(*crop, "w").value_or(bw);
        if (cw == 0) {
            // A stored width of zero would divide by zero below, so it is read as the base width,
            // which is zoom 1.
            cw = bw;
        }
        const double x = project::entry_number(*crop, "x").value_or(0.0);
        const double y = project::entry_number(*crop, "y").value_or(0.0);
        const double w = project::entry_number(*crop, "w").value_or(1.0);
        const double h = project::entry_number(*crop, "h").value_or(1.0);
        // Only the width decides the zoom, since crop() scales both sides by the same factor. The
        // limits are the two ends of the slider in Fill mode.
        s.zoom = clamp(bw / cw, 1.0, 4.0);
        s.cx = clamp(x + w / 2, 0.0, 1.0);
        s.cy = clamp(y + h / 2, 0.0, 1.0);
    }
    return s;
}

void FramingState::reset() {
    // The ratio and the source size stay as they are: they describe the frame and the picture, not
    // a choice made in the editor.
    fill = config::get_string("DEFAULT_FIT_MODE") == "fill";
    fit_scale = 1.0;
    zoom = 1.0;
    cx = 0.5;
    cy = 0.5;
    pad_style = config::get_string("DEFAULT_PAD_STYLE");
    pad_color = config::get_string("PAD_COLOR");
}

// In Fill mode the preset crop is shrunk by the zoom, centred on cx and cy, then pushed back
// inside the picture. The stored centre is not corrected here, so it can lie outside what the
// returned rectangle allows.
Json FramingState::crop() const {
    if (!fill) {
        return imaging::Crop{}.to_json();
    }
    const imaging::Crop preset = imaging::preset_crop(source_w, source_h, ratio, "fill");
    imaging::Crop c;
    // Both sides are divided by the same zoom, which keeps the crop in the shape of the frame.
    c.w = preset.w / zoom;
    c.h = preset.h / zoom;
    // Keeps the crop within 0 to 1. With a width of 0.5, a centre of 0.1 gives -0.15 and becomes
    // 0, and a centre of 0.9 gives 0.65 and becomes 0.5.
    c.x = std::min(std::max(cx - c.w / 2, 0.0), 1.0 - c.w);
    c.y = std::min(std::max(cy - c.h / 2, 0.0), 1.0 - c.h);
    return c.to_json();
}

bool FramingState::custom() const {
    // Fit is never custom, whatever zoom and centre are left over from Fill mode.
    return fill &&
           (std::abs(zoom - 1.0) > kEps || std::abs(cx - 0.5) > kEps || std::abs(cy - 0.5) > kEps);
}

int FramingState::slider_position() const {
    // One slider serves both modes. In Fill, a zoom of 2.5 lies halfway between 1 and 4 and gives
    // 50; in Fit, a scale of 0.65 lies halfway between 1 and 0.3 and also gives 50. Stored scales
    // outside that range land on the nearest end.
    const double v = fill ? (zoom - 1.0) / 3.0 * 100.0 : (1.0 - fit_scale) / 0.7 * 100.0;
    return static_cast<int>(clamp(std::round(v), 0, 100));
}

// The inverse of slider_position(), changing only the value of the current mode. At 100 the zoom
// is 4 in Fill and the scale is 0.3 in Fit, so the other mode's setting survives a switch there
// and back.
void FramingState::set_slider(int value) {
    const double v = clamp(value, 0, 100);
    if (fill) {
        zoom = 1.0 + 3.0 * v / 100.0;
    } else {
        fit_scale = 1.0 - 0.7 * v / 100.0;
    }
}

void FramingState::drag(double dx, double dy, int preview_w, int preview_h) {
    if (!fill) {
        return;
    }
    // The move starts from the crop as shown and stops where the crop meets the picture's edge:
    // along an axis without room the centre stays put, so a drag there changes nothing.
    const Json c = crop();
    const double w = c["w"].get<double>();
    const double h = c["h"].get<double>();
    const double x = c["x"].get<double>() + w / 2;
    const double y = c["y"].get<double>() + h / 2;
    // Pixels become a share of the crop, then of the picture: 56 pixels on a 560 pixel preview
    // with a crop width of 0.5 move the centre by 0.05. The sign is reversed because pulling the
    // picture right shows more of its left side. The inner max keeps the upper limit from falling
    // below the lower one, which std::clamp does not allow.
    cx = clamp(x - dx / std::max(1, preview_w) * w, w / 2, std::max(w / 2, 1.0 - w / 2));
    cy = clamp(y - dy / std::max(1, preview_h) * h, h / 2, std::max(h / 2, 1.0 - h / 2));
}

// A copy of the entry for the renderer with the current framing laid over it; the editor's own
// entry is not touched.
Json FramingState::preview_entry(const Json& entry) const {
    Json e = entry;
    e["crop"] = crop();
    e["scale"] = fill ? 1.0 : fit_scale;
    e["pad_style"] = pad_style;
    e["pad_color"] = pad_color;
    // The full size of the picture, not that of the reduced working copy the preview is drawn
    // from. write() does not store these two fields.
    e["source_width"] = source_w;
    e["source_height"] = source_h;
    return e;
}

// Both branches set mode, crop and scale together, so nothing from the previously saved mode is
// left behind in the entry.
void FramingState::write(Json& entry) const {
    if (fill) {
        entry["fit_mode"] = custom() ? "custom" : "fill";
        entry["crop"] = crop();
        entry["scale"] = 1.0;
    } else {
        entry["fit_mode"] = "fit";
        entry["crop"] = imaging::Crop{}.to_json();
        entry["scale"] = fit_scale;
    }
    entry["pad_style"] = pad_style;
    entry["pad_color"] = pad_color;
}

QSize preview_size(const std::string& ratio) {
    const imaging::Size out = imaging::target_dims(ratio);
    // The longer side is 560 pixels and the other follows the output's shape, never below 1: an
    // output of 1920 by 1080 gives 560 by 315.
    if (out.width >= out.height) {
        const auto h = imaging::round_half_even(560.0 * out.height / out.width);
        return {560, static_cast<int>(std::max<long long>(1, h))};
    }
    const auto w = imaging::round_half_even(560.0 * out.width / out.height);
    return {static_cast<int>(std::max<long long>(1, w)), 560};
}

QSize working_size(int source_w, int source_h) {
    // Pictures within the limit keep their size, so the working copy is never an enlargement.
    // Larger ones shrink both sides by one factor, and a very thin picture still keeps 1 pixel on
    // its short side.
    const int long_edge = std::max(source_w, source_h);
    if (long_edge <= CropEditor::kWorkingLongEdge) {
        return {source_w, source_h};
    }
    const double factor = static_cast<double>(CropEditor::kWorkingLongEdge) / long_edge;
    const auto side = [factor](int v) {
        return static_cast<int>(std::max<long long>(1, imaging::round_half_even(v * factor)));
    };
    return {side(source_w), side(source_h)};
}

// ---- The picture and the preview worker. ----

struct CropEditor::Picture {
    // The pixels previews are made from, possibly smaller than the source. The two sizes below
    // stay those of the full upright picture, which the framing is calculated from.
    vips::VImage working;
    int source_w = 0;
    int source_h = 0;
};

namespace {

// The upright picture's size from its header, and the working copy decoded at reduced size where
// the format allows, then resampled to exactly the working size.
std::shared_ptr<CropEditor::Picture> load_picture(const std::string& path) {
    // Runs on a pool thread. A failure leaves as an exception, which open_editor catches there and
    // carries back as text.
    auto picture = std::make_shared<CropEditor::Picture>();
    const imaging::Size size = imaging::upright_size(path);
    const QSize work = working_size(size.width, size.height);
    vips::VImage image;
    if (work.width() == size.width && work.height() == size.height) {
        image = imaging::load_oriented(path);
    } else {
        // The requested factor comes from the width alone and the result may miss the working
        // size, so the size is checked afterwards and corrected only when it differs.
        image = imaging::load_oriented_reduced(path, static_cast<double>(work.width()) /
                                                         std::max(1, size.width));
        if (image.width() != work.width() || image.height() != work.height()) {
            image = imaging::resample_lanczos(image, work.width(), work.height());
        }
    }
    // Held in memory, so that every preview reads pixels rather than repeating the decode.
    picture->working = image.copy_memory();
    picture->source_w = size.width;
    picture->source_h = size.height;
    return picture;
}

// Expects three 8-bit bands, which is what the 3 bytes per pixel below stand for.
QImage to_qimage(const vips::VImage& rgb) {
    std::size_t size = 0;
    void* data = rgb.write_to_memory(&size);
    QImage image(rgb.width(), rgb.height(), QImage::Format_RGB888);
    const auto* bytes = static_cast<const uchar*>(data);
    const int stride = rgb.width() * 3;
    for (int y = 0; y < rgb.height(); ++y) {
        // Copied row by row because QImage pads each row to a multiple of 4 bytes: at a width of
        // 315 the packed row is 945 bytes and the QImage row 948. One single copy would skew the
        // picture.
        std::memcpy(image.scanLine(y), bytes + static_cast<std::size_t>(y) * stride, stride);
    }
    // libvips hands over a buffer the caller owns, allocated through glib, so it must be released
    // with g_free.
    g_free(data);
    return image;
}

} // namespace

// One thread that renders the newest requested preview: a request replaces any request not yet
// started, so a fast drag never builds a queue.
class CropEditor::Renderer {
public:
    Renderer(std::shared_ptr<Picture> picture, QSize size, app::UiPost post,
             std::function<void(unsigned, QImage)> show)
        : picture_(std::move(picture)), size_(size), post_(std::move(post)), show_(std::move(show)),
          thread_([this] { run(); }) {}

    // Blocks until the thread has ended, which can take as long as the render in progress. A
    // request still waiting is dropped, because run() looks at stop_ first.
    ~Renderer() {
        {
            // The flag changes under the lock so that the thread cannot test it, miss the
            // notification and then sleep for good.
            std::lock_guard lock(mutex_);
            stop_ = true;
        }
        wake_.notify_one();
        thread_.join();
    }

    void request(unsigned serial, Json entry) {
        {
            std::lock_guard lock(mutex_);
            // Overwrites the single slot. The thread may be busy with an older request; it finds
            // this one when it returns to the wait.
            pending_ = {serial, std::move(entry)};
        }
        wake_.notify_one();
    }

private:
    struct Request {
        unsigned serial;
        Json entry;
    };

    void run() {
        for (;;) {
            Request next;
            {
                std::unique_lock lock(mutex_);
                // The condition is tested before sleeping, so a request made during a render,
                // whose notification nobody was waiting for, is still picked up.
                wake_.wait(lock, [this] { return stop_ || pending_.has_value(); });
                if (stop_) {
                    return;
                }
                // The request is taken out under the lock and rendered after it is released, so
                // request() never makes the interface wait for a render.
                next = std::move(*pending_);
                pending_.reset();
            }
            QImage image;
            try {
                // A filler that the opaque picture covers completely is never seen: skipping its
                // blur gives the same pixels at a fraction of the cost, which a drag needs.
                const imaging::RenderPlan plan =
                    imaging::resolve_render(next.entry, size_.width(), size_.height());
                if (picture_->working.bands() == 3 || picture_->working.bands() == 1) {
                    if (plan.paste_size.width == size_.width() &&
                        plan.paste_size.height == size_.height()) {
                        // Changes only this request's own copy; the filler chosen in the editor is
                        // unaffected.
                        next.entry["pad_style"] = "color";
                    }
                }
                image = to_qimage(imaging::render_framed(next.entry, size_.width(), size_.height(),
                                                         picture_->working));
            } catch (const std::exception& e) {
                // One failed preview must not end the thread, and an exception leaving it would
                // end the process. The last good frame stays on screen.
                std::cerr << "Tavelorin: framing preview failed: " << e.what() << std::endl;
                continue;
            }
            // Handed over through post_ because Qt widgets may be touched only on the interface
            // thread. The callback and image are captured by value, so the function does not refer
            // back to this object.
            post_([show = show_, serial = next.serial, image = std::move(image)] {
                show(serial, image);
            });
        }
    }

    std::shared_ptr<Picture> picture_;
    QSize size_;
    app::UiPost post_;
    std::function<void(unsigned, QImage)> show_;
    std::mutex mutex_;
    std::condition_variable wake_;
    std::optional<Request> pending_;
    bool stop_ = false;
    // Declared last on purpose: members are initialised in declaration order, and run() uses the
    // mutex, the condition and the slot as soon as the thread starts.
    std::thread thread_;
};

// ---- Opening. ----

bool CropEditor::open_editor(QWidget* parent, Json entry, std::string ratio, OnApply on_apply,
                             OnError on_error) {
    // False means an editor is already loading or open and neither callback will run. True means
    // only that loading has begun; a picture that cannot be read is reported later through
    // on_error.
    if (opening || shown_editor) {
        return false;
    }
    // Set before the work is queued, so a second call during the decode is refused.
    opening = true;
    // The parent can be destroyed during the decode. The pointer then turns null and the result is
    // dropped without calling either callback.
    QPointer<QWidget> owner(parent);
    // Read before the entry is moved into the task below.
    const std::string path = entry_source_file(entry).native();
    // The full-size decode never runs on the interface thread.
    QThreadPool::globalInstance()->start([owner, path, entry = std::move(entry),
                                          ratio = std::move(ratio), on_apply = std::move(on_apply),
                                          on_error = std::move(on_error)]() mutable {
        std::shared_ptr<Picture> picture;
        QString error;
        try {
            picture = load_picture(path);
        } catch (const std::exception& e) {
            error = QString::fromUtf8(e.what());
        }
        QMetaObject::invokeMethod(
            qApp,
            [owner, picture = std::move(picture), error, entry = std::move(entry),
             ratio = std::move(ratio), on_apply = std::move(on_apply),
             on_error = std::move(on_error)]() mutable {
                // Cleared ahead of every early return; otherwise one failed load would block the
                // editor for the rest of the process.
                opening = false;
                if (!owner) {
                    return;
                }
                if (!picture) {
                    std::cerr << "Tavelorin: cannot open the framing editor: "
                              << error.toStdString() << std::endl;
                    if (on_error) {
                        on_error(error);
                    }
                    return;
                }
                auto* editor = new CropEditor(owner->window(), std::move(entry), std::move(ratio),
                                              std::move(picture), std::move(on_apply));
                // Nobody else owns the editor: closing deletes it, which also empties shown_editor
                // and allows the next opening.
                editor->setAttribute(Qt::WA_DeleteOnClose);
                shown_editor = editor;
                // Positioned before it is shown, so it does not appear in one place and jump to
                // another. open() returns at once, and the outcome arrives through on_apply.
                editor->place();
                editor->open();
                editor->canvas_->setFocus(Qt::OtherFocusReason);
            },
            Qt::QueuedConnection);
    });
    return true;
}

CropEditor* CropEditor::current() {
    return shown_editor.data();
}

CropEditor::CropEditor(QWidget* parent, Json entry, std::string ratio,
                       std::shared_ptr<Picture> picture, OnApply on_apply)
    : widgets::Dialog(parent, QStringLiteral("Tavelorin — Adjust Framing")),
      entry_(std::move(entry)), on_apply_(std::move(on_apply)) {
    // Uses the source size rather than the working size, so the crop matches the one calculated
    // for the full picture.
    state_ = FramingState::from_entry(entry_, ratio, picture->source_w, picture->source_h);
    preview_ = preview_size(ratio);
    working_ = {picture->working.width(), picture->working.height()};
    // A frame may be delivered after the dialog is gone; the guarded pointer makes it fall away.
    QPointer<CropEditor> self(this);
    // Created before build(), because the handlers connected there call redraw(), which needs the
    // renderer.
    renderer_ = std::make_unique<Renderer>(picture, preview_, post_.handle(),
                                           [self](unsigned serial, QImage image) {
                                               if (self) {
                                                   self->show_frame(serial, std::move(image));
                                               }
                                           });
    set_on_enter([this] { apply(); });
    set_on_escape([this] { cancel(); });
    // The order matters: build() creates the widgets that sync_controls() fills in, and redraw()
    // then asks for the first frame.
    build();
    sync_controls();
    redraw();
}

CropEditor::~CropEditor() {
    // Resetting the renderer joins its thread while the editor's other members still exist.
    // Posting is closed before that, ahead of any frame the thread still finishes.
    post_.close();
    renderer_.reset();
}

void CropEditor::build() {
    setAccessibleName(windowTitle());
    auto* grid = new QGridLayout(this);
    grid->setContentsMargins(0, 0, 0, 0);
    grid->setColumnStretch(0, 1);

    auto* preview_area = new QWidget(this);
    auto* preview_layout = new QVBoxLayout(preview_area);
    preview_layout->setContentsMargins(22, 22, 22, 12);
    canvas_ = new PreviewCanvas(this, preview_);
    preview_layout->addWidget(canvas_, 0, Qt::AlignLeft | Qt::AlignTop);
    preview_layout->addSpacing(8);
    hint_ = new QLabel(preview_area);
    QFont hint_font = hint_->font();
    hint_font.setPointSize(11);
    hint_->setFont(hint_font);
    preview_layout->addWidget(hint_);
    preview_layout->addStretch(1);
    grid->addWidget(preview_area, 0, 0, 2, 1);

    auto* controls = new QWidget(this);
    auto* col = new QVBoxLayout(controls);
    col->setContentsMargins(14, 12, 26, 0);
    auto* frame_label = new QLabel("Frame: " + qs(state_.ratio), controls);
    QFont bold = frame_label->font();
    bold.setPointSize(13);
    bold.setBold(true);
    frame_label->setFont(bold);
    col->addWidget(frame_label);
    col->addSpacing(8);
    col->addWidget(new QLabel("How the image fills the frame:", controls));
    mode_ = new widgets::PillToggle(
        controls, {"Fit (whole image)", "Fill (crop)"},
        [this](const QString& label) {
            // The label text decides the mode, so the wording must agree with the options above
            // and with the set() calls in this function.
            state_.fill = !label.startsWith("Fit");
            sync_controls();
            redraw();
        },
        120);
    mode_->setAccessibleName("How the image fills the frame");
    col->addWidget(mode_);
    col->addSpacing(8);
    zoom_label_ = new QLabel(controls);
    col->addWidget(zoom_label_);
    slider_ = new QSlider(Qt::Horizontal, controls);
    slider_->setRange(0, 100);
    connect(slider_, &QSlider::valueChanged, this, [this](int v) {
        // Mouse and keyboard zooming both arrive here, since zoom_keys() only moves the slider.
        state_.set_slider(v);
        redraw();
    });
    col->addWidget(slider_);
    col->addSpacing(8);
    col->addWidget(new QLabel("Edge filler (Fit mode):", controls));
    filler_ = new widgets::PillToggle(
        controls, {"Blurred", "Color"},
        [this](const QString& label) {
            state_.pad_style = label == "Blurred" ? "blur" : "color";
            sync_controls();
            redraw();
        },
        120);
    filler_->setAccessibleName("Edge filler");
    col->addWidget(filler_);
    colour_ = new QPushButton("Pick color…", controls);
    colour_->setFixedWidth(120);
    colour_->setAccessibleName("Pick the filler colour");
    connect(colour_, &QPushButton::clicked, this, &CropEditor::pick_colour);
    col->addWidget(colour_);
    reset_ = new QPushButton("Reset", controls);
    reset_->setFixedWidth(120);
    reset_->setAccessibleName("Reset the framing to the defaults");
    connect(reset_, &QPushButton::clicked, this, [this] {
        // The state is reset first, and the toggles, labels and slider are then brought into line
        // with it.
        state_.reset();
        mode_->set(state_.fill ? "Fill (crop)" : "Fit (whole image)");
        filler_->set(state_.pad_style == "blur" ? "Blurred" : "Color");
        sync_controls();
        redraw();
    });
    col->addWidget(reset_);
    col->addStretch(1);
    grid->addWidget(controls, 0, 1, Qt::AlignTop);

    auto* buttons = new QWidget(this);
    auto* row = new QHBoxLayout(buttons);
    row->setContentsMargins(0, 0, 12, 12);
    row->addStretch(1);
    cancel_ = new QPushButton("Cancel", buttons);
    cancel_->setFixedWidth(90);
    cancel_->setAccessibleName("Cancel framing");
    connect(cancel_, &QPushButton::clicked, this, &CropEditor::cancel);
    done_button_ = new QPushButton("Done", buttons);
    done_button_->setFixedWidth(90);
    done_button_->setAccessibleName("Apply the framing");
    connect(done_button_, &QPushButton::clicked, this, &CropEditor::apply);
    row->addWidget(cancel_);
    row->addSpacing(10);
    row->addWidget(done_button_);
    grid->addWidget(buttons, 1, 1, Qt::AlignRight | Qt::AlignBottom);

    mode_->set(state_.fill ? "Fill (crop)" : "Fit (whole image)");
    // Any stored style other than "blur" is shown as Color.
    filler_->set(state_.pad_style == "blur" ? "Blurred" : "Color");
    widgets::trap_focus(this,
                        {canvas_, mode_, slider_, filler_, colour_, reset_, cancel_, done_button_});

    widgets::Theme::instance().follow(this, [this] {
        using widgets::css;
        using widgets::colour;
        using widgets::Role;
        canvas_->setStyleSheet("background: " + css(colour(Role::Canvas)) + ";");
        hint_->setStyleSheet("color: " + css(colour(Role::Hint)) + ";");
        const auto button_css = [](const widgets::ColourPair& bg) {
            return "QPushButton { background: " + css(bg) +
                   "; color: white; border-radius: 4px; padding: 4px; }"
                   " QPushButton:disabled { color: #bbbbbb; }";
        };
        colour_->setStyleSheet(button_css(colour(Role::Neutral)));
        reset_->setStyleSheet(button_css(colour(Role::Secondary)));
        cancel_->setStyleSheet(button_css(colour(Role::Secondary)));
        done_button_->setStyleSheet(button_css(colour(Role::Go)));
    });
}

// Brings the controls into line with the state after a change of mode or filler. The slider
// changes meaning with the mode, so its label, accessible name and position change together.
void CropEditor::sync_controls() {
    zoom_label_->setText(state_.fill ? "Zoom in" : "Margin (zoom out)");
    slider_->setAccessibleName(state_.fill ? "Zoom in" : "Margin (zoom out)");
    {
        // Without the block, setValue would send the rounded position back into the state: a
        // stored zoom of 1.5 sits at 16.67, becomes step 17 and would return as 1.51, altering a
        // framing nobody touched.
        const QSignalBlocker block(slider_);
        slider_->setValue(state_.slider_position());
    }
    hint_->setText(state_.fill ? "Drag the preview to reposition the crop."
                               : "Whole image shown; filler fills the edges.");
    canvas_->setAccessibleDescription(hint_->text());
    // A colour matters only where filler can show, which is Fit mode with the plain colour style.
    colour_->setEnabled(!state_.fill && state_.pad_style == "color");
    filler_->set_active(!state_.fill);
}

void CropEditor::redraw() {
    // Each request gets a higher number, which show_frame() compares when the finished image comes
    // back.
    renderer_->request(++shown_serial_, state_.preview_entry(entry_));
}

void CropEditor::show_frame(unsigned serial, QImage image) {
    // The worker renders requests in order, so this only guards against a stray late frame.
    if (serial < frame_serial_) {
        return;
    }
    frame_serial_ = serial;
    shown_ = std::move(image);
    ++previews_shown_;
    canvas_->update();
}

void CropEditor::pick_colour() {
    const QColor initial(qs(state_.pad_color));
    // choose_colour, when set, answers in place of the system dialog.
    const QColor chosen = choose_colour ? choose_colour(this, initial)
                                        : QColorDialog::getColor(initial, this, "Edge filler");
    if (!chosen.isValid()) {
        // An invalid colour means the dialog was cancelled; the old colour stays.
        return;
    }
    // Stored as #rrggbb, without any transparency.
    state_.pad_color = chosen.name(QColor::HexRgb).toStdString();
    redraw();
}

void CropEditor::place() {
    // Must come first, because the centring below uses the final width and height.
    adjustSize();
    if (last_pos) {
        move(*last_pos);
        return;
    }
    const QScreen* screen =
        parentWidget() ? parentWidget()->screen() : QApplication::primaryScreen();
    if (screen == nullptr) {
        return;
    }
    const QRect area = screen->geometry();
    // Centred across and 40 pixels above the middle, but at least 40 below the top: on a screen
    // 1000 high, a dialog of 600 starts at 160 and one of 950 starts at 40.
    move(area.left() + (area.width() - width()) / 2,
         area.top() + std::max(40, (area.height() - height()) / 2 - 40));
}

void CropEditor::remember_position() {
    last_pos = pos();
}

void CropEditor::apply() {
    if (finished_ || closing()) {
        return;
    }
    // Set before the callback runs, so anything it triggers that closes or applies again is turned
    // away and the framing is delivered only once.
    finished_ = true;
    // The result is written into a copy, and the caller receives that; entry_ stays as it was
    // opened.
    Json entry = entry_;
    state_.write(entry);
    remember_position();
    if (on_apply_) {
        on_apply_(entry);
    }
    soft_close(QDialog::Accepted, 0);
}

void CropEditor::cancel() {
    if (finished_ || closing()) {
        return;
    }
    // Leaves without calling on_apply_, so the caller's entry remains unchanged, though the window
    // position is still remembered.
    finished_ = true;
    remember_position();
    soft_close(QDialog::Rejected, 0);
}

void CropEditor::closeEvent(QCloseEvent* event) {
    // A close from the window frame is turned into a cancel, so it follows the same path as the
    // button. Once finished_ is set, close events go through to the base class.
    if (!finished_) {
        event->ignore();
        cancel();
        return;
    }
    widgets::Dialog::closeEvent(event);
}

void CropEditor::pan_keys(int steps_x, int steps_y) {
    // A key moves the crop the way the arrow points, the opposite of dragging the picture.
    state_.drag(-steps_x * kKeyStep, -steps_y * kKeyStep, preview_.width(), preview_.height());
    if (state_.fill) {
        redraw();
    }
}

void CropEditor::zoom_keys(int steps) {
    // Plus always makes the picture larger. In Fill that raises the slider, but in Fit the slider
    // measures the margin, so the sign is turned round. The slider's handler updates the state and
    // redraws; at the end of the range nothing changes and no frame is requested.
    const int delta = (state_.fill ? steps : -steps) * kZoomStep;
    slider_->setValue(std::clamp(slider_->value() + delta, 0, 100));
}

void CropEditor::keyPressEvent(QKeyEvent* event) {
    switch (event->key()) {
    case Qt::Key_Plus:
    // Plus shares its key with the equals sign on many keyboards, so zooming works without Shift;
    // the underscore does the same for minus.
    case Qt::Key_Equal:
        zoom_keys(1);
        return;
    case Qt::Key_Minus:
    case Qt::Key_Underscore:
        zoom_keys(-1);
        return;
    case Qt::Key_Left:
        pan_keys(-1, 0);
        return;
    case Qt::Key_Right:
        pan_keys(1, 0);
        return;
    case Qt::Key_Up:
        pan_keys(0, -1);
        return;
    case Qt::Key_Down:
        pan_keys(0, 1);
        return;
    default:
        widgets::Dialog::keyPressEvent(event);
    }
}

// ---- The canvas. ----

PreviewCanvas::PreviewCanvas(CropEditor* editor, QSize size) : QWidget(editor), editor_(editor) {
    // Exactly the size the renderer produces, so the frame is drawn without scaling and mouse
    // distances are preview pixels, as drag() expects.
    setFixedSize(size);
    setCursor(Qt::SizeAllCursor);
    setFocusPolicy(Qt::StrongFocus);
    // Without this attribute a QWidget subclass does not paint the background given by its style
    // sheet.
    setAttribute(Qt::WA_StyledBackground);
    setAccessibleName("Framing preview: arrow keys move the crop, plus and minus zoom");
}

void PreviewCanvas::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    // Until the first frame arrives the image is null, and only the background shows.
    painter.drawImage(0, 0, editor_->shown_);
}

void PreviewCanvas::mousePressEvent(QMouseEvent* event) {
    if (event->button() == Qt::LeftButton) {
        anchor_ = event->position().toPoint();
    }
}

void PreviewCanvas::mouseMoveEvent(QMouseEvent* event) {
    // Moves count only after a left press on the canvas, while that button is held, and in Fill
    // mode.
    if (!anchor_ || !(event->buttons() & Qt::LeftButton) || !editor_->state_.fill) {
        return;
    }
    const QPoint now = event->position().toPoint();
    const QPoint d = now - *anchor_;
    // The anchor follows the pointer, so each event adds only the distance since the last one.
    // Measured from the first press, earlier movement would be counted again each time.
    anchor_ = now;
    editor_->state_.drag(d.x(), d.y(), width(), height());
    editor_->redraw();
}

void PreviewCanvas::mouseReleaseEvent(QMouseEvent* event) {
    if (event->button() == Qt::LeftButton) {
        anchor_.reset();
    }
}

void PreviewCanvas::keyPressEvent(QKeyEvent* event) {
    // Arrows and +/- belong to the editor while the preview has the focus.
    editor_->keyPressEvent(event);
}

} // namespace tav::review

// Compiled here rather than in the shared moc unit, so this file links on its own.
#include "moc_crop_editor.cpp"
