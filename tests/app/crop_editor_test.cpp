// The framing editor: its arithmetic, and the editor opened from a row of a real project with a
// 4000 x 3000 picture, driven with the mouse and with the keyboard alone.
#include "review_support.h"
#include "wait_until.h"

#include "app/review/crop_editor.h"
#include "app/widgets/toggle.h"
#include "core/config.h"
#include "core/imaging/framing.h"

#include <QAbstractButton>
#include <QAccessible>
#include <QLabel>
#include <QMouseEvent>
#include <QPushButton>
#include <QSlider>

namespace {

using tav::review::CropEditor;
using tav::review::FramingState;
using tav::test::Json;
using tav::test::ReviewProject;
using tav::test::ShownPanel;
using tav::test::wait_until;

constexpr int kRedRows = 300; // the top rows of the big picture are red

bool reddish(const vips::VImage& image, int x, int y) {
    const std::vector<double> p = image.getpoint(x, y);
    return p[0] > 180 && p[1] < 80 && p[2] < 80;
}

// Read afresh each time (libvips would answer from its cache of opened files).
bool thumb_top_red(const std::string& path) {
    const QImage image(QString::fromStdString(path));
    return !image.isNull() && image.pixelColor(100, 0).red() > 180 &&
           image.pixelColor(100, 0).green() < 80;
}

// A project of one 4000 x 3000 picture: red in its top 300 rows, grey below, stored as "fill".
struct BigPicture {
    ReviewProject project{{"A red roof."}};
    Json& entry() { return project.data["images"][0]; }

    BigPicture() {
        const std::string source = entry()["source_path"].get<std::string>();
        tav::test::solid(4000, kRedRows, {220, 20, 20})
            .join(tav::test::solid(4000, 3000 - kRedRows, {120, 120, 120}), VIPS_DIRECTION_VERTICAL)
            .jpegsave(source.c_str());
        entry()["source_width"] = 4000;
        entry()["source_height"] = 3000;
        entry()["fit_mode"] = "fill";
        entry()["crop"] = tav::imaging::preset_crop(4000, 3000, "16:9", "fill").to_json();
        tav::imaging::generate_thumbnail(entry(), "16:9", entry()["thumb_path"].get<std::string>());
        tav::project::write_project(project.file, project.data);
    }
};

CropEditor* wait_editor() {
    EXPECT_TRUE(wait_until([] { return CropEditor::current() != nullptr; }, 10000));
    CropEditor* editor = CropEditor::current();
    if (editor != nullptr) {
        EXPECT_TRUE(wait_until([&] { return !editor->preview().isNull(); }));
    }
    return editor;
}

void wait_closed() {
    EXPECT_TRUE(wait_until([] { return CropEditor::current() == nullptr; }));
}

void drag(QWidget* canvas, QPoint from, QPoint to) {
    QTest::mousePress(canvas, Qt::LeftButton, {}, from);
    QMouseEvent move(QEvent::MouseMove, QPointF(to), canvas->mapToGlobal(QPointF(to)), Qt::NoButton,
                     Qt::LeftButton, Qt::NoModifier);
    QApplication::sendEvent(canvas, &move);
    QTest::mouseRelease(canvas, Qt::LeftButton, {}, to);
}

TEST(FramingGeometry, PreviewAndWorkingSizes) {
    const std::vector<std::pair<std::string, QSize>> previews = {
        {"16:9", {560, 315}}, {"9:16", {315, 560}}, {"1:1", {560, 560}}, {"4:5", {448, 560}}};
    for (const auto& [ratio, size] : previews) {
        EXPECT_EQ(tav::review::preview_size(ratio), size) << ratio;
    }
    EXPECT_EQ(tav::review::working_size(4000, 3000), QSize(1000, 750));
    EXPECT_EQ(tav::review::working_size(6000, 4000), QSize(1000, 667));
    EXPECT_EQ(tav::review::working_size(3000, 4000), QSize(750, 1000));
    EXPECT_EQ(tav::review::working_size(800, 600), QSize(800, 600));
}

TEST(FramingGeometry, StoredCropsSeedTheStateAndComeBack) {
    tav::config::reset_to_defaults();
    Json entry = {{"fit_mode", "fill"},
                  {"crop", tav::imaging::preset_crop(4000, 3000, "16:9", "fill").to_json()}};
    FramingState fill = FramingState::from_entry(entry, "16:9", 4000, 3000);
    EXPECT_TRUE(fill.fill);
    EXPECT_DOUBLE_EQ(fill.zoom, 1.0);
    EXPECT_DOUBLE_EQ(fill.cy, 0.5);
    EXPECT_FALSE(fill.custom());
    Json done = entry;
    fill.write(done);
    EXPECT_EQ(done["fit_mode"], "fill");

    // A custom crop: zoom 2 at the lower right; Done without a change stores it again.
    Json custom = {{"fit_mode", "custom"},
                   {"crop", {{"x", 0.5}, {"y", 0.5}, {"w", 0.5}, {"h", 0.375}}}};
    FramingState state = FramingState::from_entry(custom, "16:9", 4000, 3000);
    EXPECT_TRUE(state.fill);
    EXPECT_NEAR(state.zoom, 2.0, 1e-9);
    EXPECT_NEAR(state.cx, 0.75, 1e-9);
    Json again = custom;
    state.write(again);
    EXPECT_EQ(again["fit_mode"], "custom");
    for (const char* key : {"x", "y", "w", "h"}) {
        EXPECT_NEAR(again["crop"][key].get<double>(), custom["crop"][key].get<double>(), 1e-9);
    }

    // The slider's ends, and dragging: nothing in fit, only vertically at zoom 1 in 16:9.
    state.set_slider(100);
    EXPECT_NEAR(state.crop()["w"].get<double>(), 0.25, 1e-9);
    FramingState fit = FramingState::from_entry(Json::object(), "16:9", 4000, 3000);
    fit.set_slider(100);
    EXPECT_NEAR(fit.fit_scale, 0.3, 1e-9);
    fit.drag(50, 50, 560, 315);
    EXPECT_EQ(fit.crop(), tav::imaging::Crop{}.to_json());
    fill.drag(50, 50, 560, 315);
    EXPECT_DOUBLE_EQ(fill.crop()["x"].get<double>(), 0.0);
    EXPECT_DOUBLE_EQ(fill.crop()["w"].get<double>(), 1.0);
    EXPECT_LT(fill.crop()["y"].get<double>(), 0.125);
    EXPECT_TRUE(fill.custom());

    // Reset gives the configured defaults.
    tav::config::set("DEFAULT_PAD_STYLE", "color");
    tav::config::set("PAD_COLOR", "#112233");
    fill.reset();
    Json reset = custom;
    fill.write(reset);
    EXPECT_EQ(reset["fit_mode"], "fit");
    EXPECT_EQ(reset["pad_style"], "color");
    EXPECT_EQ(reset["pad_color"], "#112233");
    EXPECT_EQ(reset["scale"], 1.0);
    tav::config::reset_to_defaults();
}

TEST(FramingGeometry, ADragAlongAnAxisWithoutRoomLeavesTheFramingAlone) {
    tav::config::reset_to_defaults();
    // 4:3 in 16:9 at zoom 1: the crop is as wide as the picture, so only up and down move it.
    FramingState fill = FramingState::from_entry({{"fit_mode", "fill"}}, "16:9", 4000, 3000);
    fill.drag(-120, 0, 560, 315);
    EXPECT_DOUBLE_EQ(fill.cx, 0.5);
    EXPECT_FALSE(fill.custom());
    Json entry;
    fill.write(entry);
    EXPECT_EQ(entry["fit_mode"], "fill");
    // Zooming in afterwards starts from the middle, not from where the pointer went.
    fill.set_slider(100);
    EXPECT_NEAR(fill.crop()["x"].get<double>(), 0.375, 1e-9);

    // A drag past the picture's edge stops there: dragging back moves the crop at once.
    fill.set_slider(0);
    fill.drag(0, 400, 560, 315);
    EXPECT_DOUBLE_EQ(fill.crop()["y"].get<double>(), 0.0);
    fill.drag(0, -10, 560, 315);
    EXPECT_GT(fill.crop()["y"].get<double>(), 0.0);
}

TEST(CropEditor, DragPansTheFillCropAndApplyReachesTheStillWithUndo) {
    tav::config::reset_to_defaults();
    BigPicture big;
    ShownPanel shown;
    shown.load(big.project);
    QTest::mouseClick(shown.row(0)->frame_button(), Qt::LeftButton);
    CropEditor* editor = wait_editor();
    ASSERT_NE(editor, nullptr);
    EXPECT_EQ(editor->working(), QSize(1000, 750));
    EXPECT_EQ(editor->preview().size(), QSize(560, 315));
    // The preset fill crop: no red at the top of the preview.
    EXPECT_EQ(editor->mode_toggle()->get(), "Fill (crop)");
    EXPECT_FALSE(editor->filler_toggle()->active());
    EXPECT_EQ(editor->preview().pixelColor(280, 2).red(),
              editor->preview().pixelColor(280, 2).green());

    const int before = editor->previews_shown();
    drag(editor->canvas(), {280, 100}, {280, 160});
    ASSERT_TRUE(wait_until([&] { return editor->previews_shown() > before; }));
    ASSERT_TRUE(wait_until([&] { return editor->preview().pixelColor(280, 2).red() > 180; }));
    EXPECT_TRUE(editor->state().custom());
    QTest::mouseClick(editor->done_button(), Qt::LeftButton);
    wait_closed();

    const Json entry = shown.model->at(0);
    EXPECT_EQ(entry["fit_mode"], "custom");
    EXPECT_LT(entry["crop"]["y"].get<double>(), 0.1);
    EXPECT_TRUE(shown.model->can_undo());
    // The full-resolution still of the stored entry shows the red roof at its top.
    const vips::VImage still = tav::imaging::render_framed(entry, 1920, 1080);
    EXPECT_TRUE(reddish(still, 960, 3));
    EXPECT_FALSE(reddish(still, 960, 1070));
    // The thumbnail file follows, and the autosave writes the framing.
    const std::string thumb = entry["thumb_path"].get<std::string>();
    ASSERT_TRUE(wait_until([&] { return thumb_top_red(thumb); }));
    shown.model->save_now();
    EXPECT_EQ(big.project.read()["images"][0]["fit_mode"], "custom");

    // Undo brings back the preset and its thumbnail.
    ASSERT_TRUE(shown.model->undo());
    shown.wait_built();
    EXPECT_EQ(shown.model->document()["images"][0]["fit_mode"], "fill");
    EXPECT_TRUE(wait_until([&] { return !thumb_top_red(thumb); }));
}

TEST(CropEditor, EscapeAndCancelLeaveTheEntryAndTheNextEditorOpensInPlace) {
    tav::config::reset_to_defaults();
    BigPicture big;
    ShownPanel shown;
    shown.load(big.project);
    const Json original = shown.model->document()["images"][0];

    shown.row(0)->frame_button()->click();
    CropEditor* editor = wait_editor();
    ASSERT_NE(editor, nullptr);
    editor->slider()->setValue(80);
    editor->move(editor->pos() + QPoint(7, 9));
    const QPoint where = editor->pos();
    QTest::keyClick(editor->canvas(), Qt::Key_Escape);
    wait_closed();
    EXPECT_EQ(shown.model->document()["images"][0], original);
    EXPECT_FALSE(shown.model->can_undo());

    // Cancel after a mode switch and a colour pick: still nothing changes.
    shown.row(0)->frame_button()->click();
    editor = wait_editor();
    ASSERT_NE(editor, nullptr);
    EXPECT_EQ(editor->pos(), where);
    QTest::keyClick(editor->mode_toggle(), Qt::Key_Left);
    EXPECT_FALSE(editor->state().fill);
    QTest::keyClick(editor->filler_toggle(), Qt::Key_Right);
    ASSERT_TRUE(editor->colour_button()->isEnabled());
    editor->choose_colour = [](QWidget*, const QColor&) { return QColor("#0000ff"); };
    editor->colour_button()->click();
    EXPECT_EQ(editor->state().pad_color, "#0000ff");
    // The blue filler shows beside the fitted 4:3 picture.
    ASSERT_TRUE(wait_until([&] { return editor->preview().pixelColor(5, 150).blue() > 200; }));
    editor->cancel_button()->click();
    wait_closed();
    EXPECT_EQ(shown.model->document()["images"][0], original);
}

TEST(CropEditor, KeyboardAloneOpensPansAndApplies) {
    tav::config::reset_to_defaults();
    BigPicture big;
    ShownPanel shown;
    shown.load(big.project);
    QPushButton* frame = shown.row(0)->frame_button();
    frame->setFocus(Qt::TabFocusReason);
    QTest::keyClick(frame, Qt::Key_Space);
    CropEditor* editor = wait_editor();
    ASSERT_NE(editor, nullptr);
    QWidget* focus = QApplication::focusWidget();
    ASSERT_EQ(focus, editor->canvas());
    for (int i = 0; i < 8; ++i) {
        QTest::keyClick(focus, Qt::Key_Up);
    }
    QTest::keyClick(focus, Qt::Key_Plus);
    EXPECT_EQ(editor->slider()->value(), CropEditor::kZoomStep);
    QTest::keyClick(focus, Qt::Key_Return);
    wait_closed();
    const Json entry = shown.model->at(0);
    EXPECT_EQ(entry["fit_mode"], "custom");
    EXPECT_LT(entry["crop"]["y"].get<double>(), 0.125);
    EXPECT_NEAR(entry["crop"]["w"].get<double>(), 1.0 / 1.15, 1e-9);
}

TEST(CropEditor, EveryControlHasAnAccessibleName) {
    tav::config::reset_to_defaults();
    BigPicture big;
    ShownPanel shown;
    shown.load(big.project);
    shown.row(0)->frame_button()->click();
    CropEditor* editor = wait_editor();
    ASSERT_NE(editor, nullptr);
    for (QWidget* w : editor->findChildren<QWidget*>()) {
        if (w->focusPolicy() != Qt::NoFocus && w->isVisibleTo(editor)) {
            // The name a screen reader gets (a toggle's options are named by their text).
            EXPECT_FALSE(
                QAccessible::queryAccessibleInterface(w)->text(QAccessible::Name).isEmpty())
                << w->metaObject()->className();
        }
    }
    editor->cancel();
    wait_closed();
}

TEST(CropEditor, AnUnreadablePictureOpensNoEditor) {
    tav::config::reset_to_defaults();
    BigPicture big;
    ShownPanel shown;
    shown.load(big.project);
    std::filesystem::remove(big.entry()["source_path"].get<std::string>());
    shown.row(0)->frame_button()->click();
    EXPECT_TRUE(wait_until([&] { return !shown.row(0)->status_label()->text().isEmpty(); }));
    EXPECT_EQ(CropEditor::current(), nullptr);
    EXPECT_TRUE(shown.row(0)->status_label()->text().startsWith("Can't open"));
    // The failure leaves nothing behind: the next request runs and reports again.
    QString again;
    EXPECT_TRUE(CropEditor::open_editor(shown.row(0), big.entry(), "16:9", {},
                                        [&](const QString& message) { again = message; }));
    EXPECT_TRUE(wait_until([&] { return !again.isEmpty(); }));
}

} // namespace
