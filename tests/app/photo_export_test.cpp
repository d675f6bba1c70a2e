// File ▸ Export Described Photos…: the menu entry, the overwrite question, and the copies made
// on the job runner's worker.
#include "workflow_support.h"

#include "app/photo_export.h"
#include "app/review/image_row.h"
#include "app/widgets/message_box.h"

#include <QAction>
#include <QMenu>
#include <exiv2/exiv2.hpp>
#include <gtest/gtest.h>

namespace fs = std::filesystem;

namespace {

using tav::app::PhotoExport;
using tav::test::ReviewProject;
using tav::test::WorkflowWindow;
using tav::widgets::MessageBox;
using Json = nlohmann::ordered_json;

// Reads the description back from the written file itself, so the tests check what is on disk. A
// file without the property gives an empty string. For a value kept per language, toString(0)
// yields the default-language text alone, without the lang prefix toString() adds, so it can be
// compared with plain text.
std::string alt_text_of(const fs::path& file) {
    auto image = Exiv2::ImageFactory::open(file.string());
    image->readMetadata();
    const auto it = image->xmpData().findKey(Exiv2::XmpKey("Xmp.iptc.AltTextAccessibility"));
    return it == image->xmpData().end() ? "" : it->toString(0);
}

TEST(PhotoExportTest, TheMenuCommandAsksBeforeReplacingAndCopiesOnTheWorker) {
    MessageBox::clear_answers();
    WorkflowWindow w;
    ReviewProject project(std::vector<std::string>{"A cat on a mat.", "A dog in the snow."});
    Json& images = project.data["images"];
    const char* names[] = {"cat.jpg", "dog.png"};
    for (int i = 0; i < 2; ++i) {
        const fs::path source = project.dir.path() / "in" / names[i];
        tav::test::solid(48, 32, {60.0 + 80 * i, 90, 160}).write_to_file(source.c_str());
        images[i]["source_path"] = source.string();
    }
    // The file and the panel get the same data, source paths included; load_project below is
    // handed both.
    tav::project::write_project(project.file, project.data);
    w.review_path = project.file;

    auto host = w.host();
    PhotoExport exporter(host);
    QMenu menu;
    QAction* action = exporter.add_to_menu(&menu);
    EXPECT_EQ(action->text(), "Export Described Photos…");
    EXPECT_FALSE(action->isEnabled()) << "no project yet";
    w.panel->load_project(project.data, project.file);
    w.wait_rows();
    // A description typed in the row is what the copy carries.
    w.row(0)->description()->setPlainText("A black cat on a red mat.");

    // This test never creates the folder. The chooser stands in for the folder dialog and keeps
    // its own copy of the path, so every later export lands in the same place.
    const fs::path dest = project.dir.path() / "described";
    exporter.set_folder_chooser([dest] { return std::optional<fs::path>(dest); });
    const int boxes_before = MessageBox::shown_count(); // earlier tests may have shown some
    // Emitting the signal does what opening the menu would, without a popup. The entry was
    // disabled before the project was loaded and has to be enabled by now.
    Q_EMIT menu.aboutToShow();
    ASSERT_TRUE(action->isEnabled());
    action->trigger();
    w.wait_job();
    ASSERT_TRUE(w.jobs->last_error().isEmpty()) << w.jobs->last_error().toStdString();
    // A copy keeps its source's extension and gets "_described" after the stem: cat.jpg becomes
    // cat_described.jpg. The list follows the order of the pictures in the project.
    EXPECT_EQ(exporter.last_written(),
              (std::vector<fs::path>{dest / "cat_described.jpg", dest / "dog_described.png"}));
    EXPECT_EQ(alt_text_of(dest / "cat_described.jpg"), "A black cat on a red mat.");
    EXPECT_EQ(w.status(), "Done — 2 described photos saved in described");
    EXPECT_EQ(MessageBox::shown_count(), boxes_before) << "nothing to ask the first time";

    // Again: the question lists what is there; Cancel starts nothing, Keep Both adds copies.
    MessageBox::set_next_answer(2);
    // The chooser still returns dest, so both names from the first run are taken. Answer 2 is
    // Cancel, which ends the export before a job exists; that is why nothing is waited for here.
    exporter.choose_and_export();
    EXPECT_EQ(MessageBox::last_text(),
              "2 files already exist.\ncat_described.jpg, dog_described.png");
    EXPECT_EQ(w.status(), "Export cancelled.");
    EXPECT_FALSE(w.jobs->running());
    MessageBox::set_next_answer(1);
    exporter.choose_and_export();
    w.wait_job();
    // Numbering starts at 2, and the list holds this run's files only, not those of the first
    // export.
    EXPECT_EQ(exporter.last_written(),
              (std::vector<fs::path>{dest / "cat_described_2.jpg", dest / "dog_described_2.png"}));
    MessageBox::clear_answers();
}

// The status line says what could not be made and why, and the question never offers to replace
// one of the project's own pictures (the copy is numbered instead).
TEST(PhotoExportTest, TheStatusSaysWhatCouldNotBeMadeAndTheProjectsPicturesAreNeverOffered) {
    MessageBox::clear_answers();
    WorkflowWindow w;
    // The third picture has no description, so it gets no copy of its own, but its file bears the
    // very name that the copy of cat.jpg would take.
    ReviewProject project(std::vector<std::string>{"A cat.", "A dog.", ""});
    Json& images = project.data["images"];
    const fs::path in = project.dir.path() / "in";
    const char* names[] = {"cat.jpg", "dog.png", "cat_described.jpg"};
    for (int i = 0; i < 3; ++i) {
        tav::test::solid(48, 32, {60.0 + 60 * i, 90, 160}).write_to_file((in / names[i]).c_str());
        images[i]["source_path"] = (in / names[i]).string();
    }
    tav::project::write_project(project.file, project.data);
    w.review_path = project.file;
    w.panel->load_project(project.data, project.file);
    w.wait_rows();
    // Removed only after the rows are loaded, so the loss shows up during the export and not while
    // opening the project.
    fs::remove(in / "dog.png");
    const std::string original = tav::test::read_text(in / "cat_described.jpg");

    PhotoExport exporter(w.host());
    const int boxes_before = MessageBox::shown_count();
    // Exporting into the folder of the sources makes cat_described.jpg collide with a project
    // picture. No question may appear, and the copy becomes cat_described_2.jpg.
    exporter.export_into(in);
    w.wait_job();
    EXPECT_EQ(MessageBox::shown_count(), boxes_before) << "nothing of the user's to replace";
    EXPECT_EQ(exporter.last_written(), std::vector<fs::path>{in / "cat_described_2.jpg"});
    EXPECT_EQ(tav::test::read_text(in / "cat_described.jpg"), original);
    // Three pictures give one copy and one failure; the picture without a description is counted
    // in neither. The second "in" is the folder's name.
    EXPECT_EQ(w.status(), "Done — 1 described photo saved in in; 1 could not be made: dog.png: "
                          "source image missing");
}

} // namespace
