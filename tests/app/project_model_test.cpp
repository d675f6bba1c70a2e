// The project model: what a row does reaches the document at once; a step of the history shares
// the entries it did not change; an undo or redo names its step and touches only what it changed.
#include "review_support.h"

#include <QPlainTextEdit>
#include <QPushButton>
#include <gtest/gtest.h>

namespace {

using tav::app::ProjectModel;
using tav::app::Restored;
using tav::review::ImageRow;
using tav::test::Json;
using tav::test::ReviewProject;
using tav::test::ShownPanel;

// Typing into a row's box is in the document as it is typed: no flush, no save in between.
TEST(ProjectModel, TextTypedInARowIsInTheDocumentAtOnce) {
    ReviewProject project({"a harbour", "b"});
    ShownPanel shown;
    shown.load(project);
    QPlainTextEdit* box = shown.row(1)->description();
    box->setFocus();
    QTest::keyClick(box, Qt::Key_A, Qt::ControlModifier);
    QTest::keyClicks(box, "A lighthouse ");
    const long long id = shown.row(1)->id();
    // Stored as a description is: the space around it removed.
    EXPECT_EQ(shown.model->description(id), "A lighthouse");
    EXPECT_EQ(shown.model->document()["images"][1]["description"], "A lighthouse");
    // A rejection too, and a picture taken back keeps what its box shows.
    QTest::mouseClick(shown.row(0)->reject_button(), Qt::LeftButton);
    EXPECT_EQ(shown.model->at(0)["status"], "rejected");
    QTest::mouseClick(shown.row(0)->reject_button(), Qt::LeftButton);
    EXPECT_EQ(shown.model->at(0)["status"], "approved");
    EXPECT_EQ(shown.model->at(0)["description"], "a harbour");
    // What is written is what the model holds.
    shown.model->to_disk();
    EXPECT_EQ(project.read()["images"][1]["description"], "A lighthouse");
}

TEST(ProjectModel, AStepSharesTheEntriesItDidNotChange) {
    ReviewProject project({"a", "b", "c"});
    ProjectModel model([] { return false; });
    model.open(project.data, project.file);
    const tav::app::EntryPtr first = model.shared(1);
    const tav::app::EntryPtr second = model.shared(2);
    model.push_step("Reject Picture 2");
    model.set_status(2, "rejected");
    // The unchanged entry is the very same value; the changed one is a new copy, the step keeps
    // the old.
    EXPECT_EQ(model.shared(1), first);
    EXPECT_NE(model.shared(2), second);
    EXPECT_EQ((*second)["status"], "approved");
    EXPECT_EQ(model.undo_label(), "Reject Picture 2");

    std::vector<Restored> restored;
    QObject::connect(&model, &ProjectModel::restored,
                     [&restored](const Restored& what) { restored.push_back(what); });
    ASSERT_TRUE(model.undo());
    ASSERT_EQ(restored.size(), 1u);
    const Restored what = restored.front();
    EXPECT_EQ(what.label, "Reject Picture 2");
    EXPECT_TRUE(what.undo);
    EXPECT_EQ(what.changed, (std::vector<long long>{2}));
    EXPECT_EQ(model.shared(2), second);
    EXPECT_EQ(model.redo_label(), "Reject Picture 2");
    EXPECT_EQ(model.undo_label(), "");
    // Undo and redo write at once.
    EXPECT_EQ(project.read()["images"][1]["status"], "approved");
    ASSERT_TRUE(model.redo());
    EXPECT_EQ(model.at(1)["status"], "rejected");
    EXPECT_EQ(project.read()["images"][1]["status"], "rejected");
}

TEST(ProjectModel, StepsAreNamedAfterThePicturesTheyTouch) {
    ReviewProject project({"a", "b", "c"});
    ShownPanel shown;
    shown.load(project);
    const struct {
        std::vector<long long> ids;
        std::string verb;
        std::string name;
    } cases[] = {
        {{3}, "Reject", "Reject Picture 3"},
        {{1, 2}, "Move", "Move 2 Pictures"},
        {{2}, "Generate Text for", "Generate Text for Picture 2"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(shown.panel->step_name(c.verb, c.ids), c.name);
    }
    EXPECT_EQ(tav::app::step_name("Add", 1), "Add 1 Picture");
    EXPECT_EQ(tav::app::step_name("Add", 4), "Add 4 Pictures");
}

// An undo builds again only the rows whose entries it changed; the others keep their widgets,
// and the selection keeps the pictures still there.
TEST(ProjectModel, UndoRebuildsOnlyTheRowsItChangedAndKeepsTheSelection) {
    ReviewProject project({"a", "b", "c", "d"});
    ShownPanel shown;
    shown.load(project);
    shown.wait_built();
    ImageRow* untouched = shown.row(3);
    shown.panel->select_only(shown.row(0));
    shown.panel->toggle_select(shown.row(3));
    QTest::mouseClick(shown.row(1)->reject_button(), Qt::LeftButton);
    ASSERT_TRUE(shown.model->undo());
    shown.wait_built();
    EXPECT_EQ(shown.row(3), untouched);
    EXPECT_FALSE(shown.row(1)->rejected());
    EXPECT_EQ(shown.panel->selected_ids(), (std::vector<long long>{1, 4}));
    EXPECT_TRUE(shown.panel->selection_bar()->isVisibleTo(shown.panel.get()));

    // A delete undone: the deleted picture comes back unselected, the others stay selected.
    shown.panel->select_only(shown.row(2));
    ASSERT_TRUE(shown.panel->delete_selected());
    shown.panel->select_only(shown.row(0));
    ASSERT_TRUE(shown.model->undo());
    shown.wait_built();
    EXPECT_EQ(shown.ids(), (std::vector<long long>{1, 2, 3, 4}));
    EXPECT_EQ(shown.panel->selected_ids(), (std::vector<long long>{1}));
}

} // namespace
