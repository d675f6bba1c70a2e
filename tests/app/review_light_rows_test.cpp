// The review grid builds only the rows near the viewport: rows come to life for their own entry
// when scrolled into view or reached by Tab, let go when far, and every list-wide operation
// reaches the rows not built.
#include "review_support.h"

#include "core/imaging/framing.h"

#include <QLabel>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QScrollArea>
#include <QScrollBar>
#include <gtest/gtest.h>
#include <string>
#include <vector>

namespace {

using tav::review::ImageRow;
using tav::review::ReviewPanel;
using tav::test::Json;
using tav::test::ReviewProject;
using tav::test::ShownPanel;

constexpr int kCount = 60;

std::vector<std::string> numbered_texts() {
    std::vector<std::string> texts;
    for (int i = 0; i < kCount; ++i) {
        texts.push_back("words of picture " + std::to_string(i));
    }
    return texts;
}

// The built row at this display position, or null.
ImageRow* built(const ShownPanel& shown, int position) {
    for (ImageRow* row : shown.panel->rows()) {
        if (row->grid_row() == position) {
            return row;
        }
    }
    return nullptr;
}

void scroll_to(const ShownPanel& shown, int position) {
    shown.panel->scroll_area()->verticalScrollBar()->setValue(position * ImageRow::kHeight);
    QApplication::processEvents();
}

void click_handle(ImageRow* row, Qt::KeyboardModifiers mods) {
    QTest::mouseClick(row->handle(), Qt::LeftButton, mods, QPoint(10, 40));
}

long long id_at(const ReviewProject& project, int position) {
    return project.data["images"][static_cast<std::size_t>(position)]["id"].get<long long>();
}

TEST(ReviewLightRows, ScrolledIntoViewRowsAreBuiltForTheirEntryAndFarOnesLetGo) {
    ReviewProject project(numbered_texts(), "16:9", false);
    ShownPanel shown;
    shown.load(project);
    EXPECT_EQ(built(shown, 30), nullptr);

    scroll_to(shown, 30);
    ImageRow* row = built(shown, 30);
    ASSERT_NE(row, nullptr);
    EXPECT_EQ(row->id(), id_at(project, 30));
    EXPECT_EQ(row->description()->toPlainText(), "words of picture 30");
    EXPECT_EQ(row->description()->accessibleName(), "Description of picture 31");
    EXPECT_EQ(row->y(), 30 * ImageRow::kHeight);
    EXPECT_TRUE(row->isVisible());
    // Far rows let go of their widgets; the first and last stay for Tab into the list.
    EXPECT_EQ(built(shown, 5), nullptr);
    EXPECT_NE(built(shown, 0), nullptr);
    EXPECT_NE(built(shown, kCount - 1), nullptr);
    EXPECT_LT(shown.panel->rows().size(), 40u);

    // Text in a row that lets go is written into its entry and comes back with the row; the row
    // holding the focus stays built however far the list scrolls.
    row->description()->setPlainText("typed far down");
    ImageRow* focused = built(shown, 31);
    ASSERT_NE(focused, nullptr);
    focused->description()->setFocus();
    QApplication::processEvents();
    scroll_to(shown, 0);
    EXPECT_EQ(built(shown, 30), nullptr);
    EXPECT_EQ(built(shown, 31), focused);
    EXPECT_EQ((*shown.panel->entry_for(id_at(project, 30)))["description"], "typed far down");
    scroll_to(shown, 30);
    ASSERT_NE(built(shown, 30), nullptr);
    EXPECT_EQ(built(shown, 30)->description()->toPlainText(), "typed far down");
}

TEST(ReviewLightRows, TabAndShiftTabBuildTheRowTheyReach) {
    ReviewProject project(numbered_texts(), "16:9", false);
    ShownPanel shown;
    shown.load(project);
    // The last built row before the gap of rows not built.
    int near_end = 0;
    while (built(shown, near_end + 1) != nullptr) {
        ++near_end;
    }
    ASSERT_LT(near_end + 1, kCount - 1);
    shown.row(static_cast<std::size_t>(near_end))->create_button()->setFocus();
    QApplication::processEvents();
    QTest::keyClick(QApplication::focusWidget(), Qt::Key_Tab);
    ImageRow* next = built(shown, near_end + 1);
    ASSERT_NE(next, nullptr);
    EXPECT_EQ(next->id(), id_at(project, near_end + 1));
    EXPECT_EQ(QApplication::focusWidget(), next->tab_neighbour(nullptr, true));
    // Tab goes on control by control to the row's description box, which is in view.
    while (QApplication::focusWidget() != next->description()) {
        QWidget* expected = next->tab_neighbour(QApplication::focusWidget(), true);
        ASSERT_NE(expected, nullptr);
        QTest::keyClick(QApplication::focusWidget(), Qt::Key_Tab);
        ASSERT_EQ(QApplication::focusWidget(), expected);
    }
    const QScrollBar* bar = shown.panel->scroll_area()->verticalScrollBar();
    EXPECT_LT(next->y(), bar->value() + shown.panel->scroll_area()->viewport()->height());
    EXPECT_GT(next->y() + ImageRow::kHeight, bar->value());

    // Shift+Tab from the last row's first control lands on the last control of the row before.
    ImageRow* last = built(shown, kCount - 1);
    ASSERT_NE(last, nullptr);
    ASSERT_EQ(built(shown, kCount - 2), nullptr);
    last->tab_neighbour(nullptr, true)->setFocus();
    QApplication::processEvents();
    QTest::keyClick(QApplication::focusWidget(), Qt::Key_Tab, Qt::ShiftModifier);
    ImageRow* before = built(shown, kCount - 2);
    ASSERT_NE(before, nullptr);
    EXPECT_EQ(before->id(), id_at(project, kCount - 2));
    EXPECT_EQ(QApplication::focusWidget(), before->tab_neighbour(nullptr, false));
    EXPECT_EQ(QApplication::focusWidget(), before->create_button());
}

TEST(ReviewLightRows, ListWideOperationsReachRowsNotBuilt) {
    ReviewProject project(numbered_texts(), "16:9", false);
    project.data["images"][40]["fit_mode"] = "fill";
    ShownPanel shown;
    shown.load(project);
    ASSERT_EQ(built(shown, 40), nullptr);
    ASSERT_EQ(built(shown, 50), nullptr);

    // Job progress for rows not built: a description arrives, another is being made.
    shown.panel->on_image_progress(id_at(project, 50), "text", "done",
                                   Json{{"description", "from the model"}});
    shown.panel->on_image_progress(id_at(project, 51), "text", "start", Json::object());
    scroll_to(shown, 50);
    ASSERT_NE(built(shown, 50), nullptr);
    ASSERT_NE(built(shown, 51), nullptr);
    EXPECT_EQ(built(shown, 50)->description()->toPlainText(), "from the model");
    EXPECT_EQ(built(shown, 51)->text_state(), "working");
    scroll_to(shown, 0);

    // A new ratio re-frames the entries of rows not built.
    shown.panel->apply_aspect_ratio("1:1");
    EXPECT_EQ((*shown.panel->entry_for(id_at(project, 40)))["crop"],
              tav::imaging::preset_crop(96, 64, "1:1", "fill").to_json());
    EXPECT_TRUE(QTest::qWaitFor([&] { return !shown.panel->reframe_running(); }, 20000));

    // Dragging the first row past rows not built puts its entry among theirs; undo puts it back.
    shown.panel->move_to_gap(built(shown, 0), 30);
    EXPECT_EQ(tav::project::entry_int(shown.model->document()["images"][29], "id"),
              id_at(project, 0));
    EXPECT_EQ(built(shown, 0)->id(), id_at(project, 1));
    ASSERT_TRUE(shown.model->undo());
    ASSERT_TRUE(QTest::qWaitFor([&] { return built(shown, 0) != nullptr; }, 30000));
    EXPECT_EQ(built(shown, 0)->id(), id_at(project, 0));

    // A range from the first row to the last selects the rows between, built or not; a row
    // built later shows its selection, and deleting the selection removes them all.
    click_handle(built(shown, 0), Qt::NoModifier);
    click_handle(built(shown, kCount - 1), Qt::ShiftModifier);
    EXPECT_EQ(shown.panel->selected_ids().size(), static_cast<std::size_t>(kCount));
    EXPECT_EQ(shown.panel->selected_entries().size(), static_cast<std::size_t>(kCount));
    scroll_to(shown, 30);
    ASSERT_NE(built(shown, 30), nullptr);
    EXPECT_FALSE(built(shown, 30)->description()->styleSheet().isEmpty());
    scroll_to(shown, 0);
    click_handle(built(shown, 0), Qt::ControlModifier);
    ASSERT_TRUE(shown.panel->delete_selected());
    EXPECT_EQ(shown.panel->entry_count(), 1);
    EXPECT_EQ(tav::project::entry_int(shown.model->document()["images"][0], "id"),
              id_at(project, 0));
}

} // namespace
