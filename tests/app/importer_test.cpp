// Pictures into a project from the window: a fresh import as a job, the input checks, adding
// pictures with their limit, and descriptions generated one picture at a time against the Gemini
// stand-in, with live rows.
#include "workflow_support.h"

#include "support/gemini_stub.h"
#include "wait_until.h"

#include "app/importer.h"
#include "app/project_folders.h"
#include "app/widgets/message_box.h"
#include "core/services/keystore.h"

#include <QProgressBar>
#include <QPushButton>
#include <gtest/gtest.h>

namespace fs = std::filesystem;

namespace {

using tav::app::Importer;
using tav::test::GeminiSession;
using tav::test::GeminiStub;
using tav::test::make_pictures;
using tav::test::ReviewProject;
using tav::test::WorkflowWindow;
using Json = nlohmann::ordered_json;

// The importer is built from w.host(), so w has to stay declared before it. Source pictures live
// in a temporary folder of their own, which lets the tests check projects_root() for what an
// import leaves there.
class ImporterTest : public ::testing::Test {
protected:
    WorkflowWindow w;
    Importer importer{w.host()};
    tav::test::TempDir in;

    // Shows a project document as the window does after Open.
    void show(const ReviewProject& project) {
        w.review_path = project.file;
        w.output_dir = project.dir.path();
        w.panel->load_project(project.data, project.file);
        w.wait_rows();
    }
};

TEST_F(ImporterTest, AFolderIsImportedEndToEndAndItsRowsShow) {
    make_pictures(in.path() / "Trip", 3);
    tav::test::write_text(in.path() / "Trip" / "notes.txt", "not a picture");
    tav::widgets::MessageBox::clear_answers();
    // Stands in for the file chooser: browse() takes this folder as the user's choice and goes on
    // to start the import, so the queue has to be filled first.
    tav::app::set_next_chosen_paths({QString::fromStdString((in.path() / "Trip").string())});
    importer.browse();
    w.wait_job();
    w.wait_rows();

    // The file that is not a picture is named, and stays named until the next job.
    EXPECT_EQ(w.status(), "Imported 3 images; 1 file not imported: notes.txt (not a picture file)");
    EXPECT_TRUE(w.jobs->details_button()->isVisible());
    EXPECT_TRUE(w.jobs->last_error().endsWith("Not imported:\nnotes.txt: not a picture file"))
        << w.jobs->last_error().toStdString();
    ASSERT_TRUE(w.review_path && fs::exists(*w.review_path));
    // The document sits in a folder of its own directly under the projects root, hence two steps
    // up.
    EXPECT_EQ(w.review_path->parent_path().parent_path(), w.projects_root());
    EXPECT_EQ(w.input, (in.path() / "Trip").string());
    EXPECT_EQ(w.panel->entry_count(), 3);
    EXPECT_TRUE(w.panel->has_project());
    EXPECT_GE(w.project_changes, 1);
    const Json saved = tav::project::read_project(*w.review_path);
    ASSERT_EQ(saved["images"].size(), 3u);
    for (const Json& entry : saved["images"]) {
        // Thumbnails have to be on disk, not just named in the document, by the time the job ends.
        // Descriptions stay empty, since importing does not write text.
        EXPECT_TRUE(fs::exists(entry["thumb_path"].get<std::string>()));
        EXPECT_EQ(entry["description"], "");
    }
    const auto known = tav::app::known_projects();
    ASSERT_FALSE(known.empty());
    // The newest project goes to the end of the list, as an absolute path.
    EXPECT_EQ(known.back(), fs::absolute(*w.review_path).string());
}

TEST_F(ImporterTest, ACancelledImportKeepsWhatWasDoneAndIsKnown) {
    std::vector<fs::path> pictures;
    // Sixty large pictures keep the import busy long enough to be cancelled part-way. Counting
    // from 100 gives each name three digits, big100 to big159, so name order and number order
    // agree.
    for (int i = 0; i < 60; ++i) {
        const fs::path path = in.path() / "Many" / ("big" + std::to_string(100 + i) + ".jpg");
        fs::create_directories(path.parent_path());
        tav::test::solid(1600, 1200, {20.0 + i, 90, 160}).jpegsave(path.c_str());
    }
    w.input = (in.path() / "Many").string();
    importer.run_import();
    ASSERT_TRUE(w.jobs->running());
    // Cancelled once the first pictures are in.
    ASSERT_TRUE(tav::test::wait_until([&] { return w.jobs->progress_bar()->value() > 0; }, 60000));
    w.jobs->cancel();
    w.wait_job();

    EXPECT_EQ(w.status(), "Cancelled");
    ASSERT_TRUE(w.review_path && fs::exists(*w.review_path));
    const auto count = tav::project::read_project(*w.review_path)["images"].size();
    EXPECT_GT(count, 0u);
    EXPECT_LT(count, 60u);
    EXPECT_TRUE(w.panel->has_project());
    // The panel shows exactly what the file holds. A cancelled import leaves a usable, shorter
    // project that is also listed as known, not a half-written one.
    EXPECT_EQ(w.panel->entry_count(), static_cast<int>(count));
    const auto known = tav::app::known_projects();
    ASSERT_FALSE(known.empty());
    EXPECT_EQ(known.back(), fs::absolute(*w.review_path).string());
}

TEST_F(ImporterTest, AnImportThatFailsOutrightLeavesNoNoticeAndNoEmptyFolder) {
    make_pictures(in.path() / "Three", 3);
    // Three pictures against a limit of 2 make the import fail after it has begun, unlike the bad
    // inputs of the next test, which are stopped earlier.
    tav::config::set("MAX_PROJECT_IMAGES", 2);
    w.input = (in.path() / "Three").string();
    importer.run_import();
    w.wait_job();
    EXPECT_TRUE(w.jobs->last_error().startsWith("ERROR: That's 3 images"))
        << w.jobs->last_error().toStdString();
    EXPECT_FALSE(w.review_path.has_value());
    EXPECT_FALSE(w.output_dir.has_value());
    EXPECT_FALSE(w.panel->has_project());
    EXPECT_EQ(w.panel->header_text(), "  No project");
    // fs::is_empty throws on a missing path, so the root must exist here and hold nothing: the
    // folder meant for the failed project is gone again.
    EXPECT_TRUE(fs::is_empty(w.projects_root()));
}

TEST_F(ImporterTest, BadInputsStopBeforeAnyFolderIsMade) {
    tav::test::write_text(in.path() / "only-text" / "a.txt", "x");
    const auto pictures = make_pictures(in.path() / "pics", 1);
    const struct {
        // The input can be null for no choice, a string for one folder, or an array for a list of
        // files; the cases cover all three forms.
        Json input;
        std::string error;
    } cases[] = {
        {nullptr, "ERROR: No input selected."},
        {(in.path() / "gone").string(),
         "ERROR: Input path does not exist: " + (in.path() / "gone").string()},
        {Json::array({pictures[0].string(), (in.path() / "gone.jpg").string()}),
         "ERROR: One or more selected files no longer exist."},
        {(in.path() / "only-text").string(), "ERROR: No supported image files found."},
    };
    for (const auto& c : cases) {
        w.input = c.input;
        importer.run_import();
        // Read without waiting for a job, because these checks answer within run_import itself.
        EXPECT_EQ(w.jobs->last_error().toStdString(), c.error);
        EXPECT_FALSE(w.jobs->running());
    }
    // Not even the root was made by any of the four attempts, so a refused input leaves no trace
    // on disk.
    EXPECT_FALSE(fs::exists(w.projects_root()));
}

TEST_F(ImporterTest, AddingPicturesKeepsOnlyNewOnesAndSkipsUnreadableOnes) {
    ReviewProject project({"one", "two"});
    show(project);
    std::vector<std::string> existing;
    for (const Json& entry : project.data["images"]) {
        existing.push_back(entry["source_path"].get<std::string>());
    }
    // Nothing new remains once known sources are taken out, so this ends with a status and never
    // starts a job.
    importer.add_images(existing);
    EXPECT_EQ(w.status(), "Those images are already in the project.");
    EXPECT_FALSE(w.jobs->running());

    const auto fresh = make_pictures(in.path(), 2, 50);
    tav::test::write_text(in.path() / "broken.jpg", "not a jpeg");
    // Five paths go in: two new pictures, one already in the project, one repeated within the
    // list, and one unreadable. The two duplicates are dropped without mention and only broken.jpg
    // is reported, which leaves 2 + 2 = 4 entries.
    importer.add_images({fresh[0].string(), existing[0], fresh[1].string(), fresh[0].string(),
                         (in.path() / "broken.jpg").string()});
    w.wait_job();
    EXPECT_TRUE(QString::fromStdString(w.status())
                    .startsWith("Added 2 images; 1 file not added: broken.jpg (Couldn't convert"))
        << w.status();
    EXPECT_TRUE(w.jobs->last_error().contains("Not added:\nbroken.jpg: Couldn't convert"))
        << w.jobs->last_error().toStdString();
    EXPECT_EQ(w.panel->entry_count(), 4);
    EXPECT_EQ(w.panel->rows().size(), 4u);
    const Json saved = project.read();
    ASSERT_EQ(saved["images"].size(), 4u);
    // Index 2 is the first entry after the two that were there before: additions go to the end, in
    // the order they were given.
    const Json& added = saved["images"][2];
    EXPECT_EQ(added["source_path"], fresh[0].string());
    EXPECT_EQ(added["source_width"], 120);
    EXPECT_EQ(added["status"], "approved");
    // The thumbnail's name is derived from the source path, so the test can work it out without
    // asking the importer.
    const fs::path thumb =
        project.dir.path() / "thumbs" / tav::project::added_thumbnail_file_name(fresh[0].string());
    EXPECT_EQ(added["thumb_path"], thumb.string());
    EXPECT_TRUE(fs::exists(thumb));
    EXPECT_TRUE(w.model->can_undo());
}

TEST_F(ImporterTest, AddingPastTheLimitIsRefusedBeforeAnyJob) {
    ReviewProject project({"a"});
    Json data = project.data;
    const Json first = data["images"][0];
    // Copies of the first entry, with ids counted from 1 and order_index from 0. The document goes
    // straight to the panel and the pictures need not exist, because the limit is checked on the
    // numbers alone: 1990 + 20 = 2010, over 2000.
    for (int i = 1; i < 1990; ++i) {
        Json entry = first;
        entry["id"] = i + 1;
        entry["order_index"] = i;
        entry["source_path"] = "/pictures/" + std::to_string(i) + ".jpg";
        data["images"].push_back(entry);
    }
    w.review_path = project.file;
    w.panel->load_project(data, project.file);
    std::vector<std::string> twenty;
    for (int i = 0; i < 20; ++i) {
        twenty.push_back("/new/" + std::to_string(i) + ".jpg");
    }
    importer.add_images(twenty);
    EXPECT_EQ(w.jobs->last_error(),
              "ERROR: That would make 2010 images — the limit is 2000 per project.");
    EXPECT_FALSE(w.jobs->running());
    EXPECT_EQ(w.panel->entry_count(), 1990);
}

TEST_F(ImporterTest, GenerateAllTextFillsTheRowsOneByOneAndShowsAFailure) {
    GeminiSession session("AIza-test");
    ReviewProject project({"", "kept text", "", ""});
    // The fourth picture loses its file before the run, so its description fails without a request
    // reaching the stub. That is why the status speaks of 3 images while the stub counts only 2
    // Describe calls.
    fs::remove(project.data["images"][3]["source_path"].get<std::string>());
    show(project);
    importer.generate_all_text();
    w.wait_job();

    EXPECT_TRUE(QString::fromStdString(w.status())
                    .startsWith("Generated text for 3 images; 2 described, 1 failed: "))
        << w.status();
    EXPECT_TRUE(w.jobs->last_error().contains("Failed:\np3.jpg: "))
        << w.jobs->last_error().toStdString();
    EXPECT_EQ(session.count(GeminiStub::Kind::Describe), 2);
    EXPECT_TRUE(w.row(0)->description()->toPlainText().startsWith("A stand-in description"));
    EXPECT_EQ(w.row(1)->description()->toPlainText(), "kept text");
    EXPECT_TRUE(w.row(2)->description()->toPlainText().startsWith("A stand-in description"));
    EXPECT_TRUE(w.row(3)->description()->toPlainText().isEmpty());
    EXPECT_TRUE(w.row(3)->status_label()->text().startsWith("Text failed: "))
        << w.row(3)->status_label()->text().toStdString();
    const Json saved = project.read();
    EXPECT_TRUE(saved["images"][0]["description"].get<std::string>().starts_with("A stand-in"));
    EXPECT_TRUE(w.model->can_undo());

    // Nothing left to describe: a status, no undo step.
    w.model->clear_history();
    Json data = w.model->document();
    // Row 3 is the only one still without text. Once rejected it no longer counts as work to do,
    // so the run ends at once.
    data["images"][3]["status"] = "rejected";
    w.panel->load_project(data, project.file);
    w.wait_rows();
    importer.generate_all_text();
    EXPECT_EQ(w.status(), "All images already have text.");
    EXPECT_FALSE(w.model->can_undo());
    EXPECT_FALSE(w.jobs->running());
}

TEST_F(ImporterTest, TextTypedWhileARequestRunsIsKept) {
    GeminiSession session("AIza-test");
    // The first request is held open for 1.5 seconds, which leaves time to type into the row while
    // its description is still on the way.
    session.set_hang_seconds(1.5);
    session.fail_next(GeminiStub::Fault::Hang);
    ReviewProject project({"", ""});
    show(project);
    importer.generate_selected_text({project.data["images"][0]});
    // Typing has to begin only once the row's own request is under way; earlier, this would test
    // the queued case covered by the next test.
    ASSERT_TRUE(QTest::qWaitFor([&] { return w.row(0)->text_state() == "working"; }, 30000));
    w.row(0)->description()->setFocus();
    QTest::keyClicks(w.row(0)->description(), "My own words");
    w.wait_job();
    EXPECT_EQ(w.row(0)->description()->toPlainText(), "My own words");
    EXPECT_EQ(w.row(1)->description()->toPlainText(), "");
    // The status still counts the picture, although the row keeps the typed words.
    EXPECT_EQ(w.status(), "Generated text for 1 image");
}

// A row further down the queue, typed into before its turn, keeps the typing: its request is
// never made, and the text that arrives for nobody replaces nothing.
TEST_F(ImporterTest, TextTypedIntoAQueuedRowIsKeptAndItsRequestSkipped) {
    GeminiSession session("AIza-test");
    // A delay of 0.6 seconds per answer keeps row 2 waiting in the queue while row 0 is being
    // described, so the typing lands before its turn.
    session.set_latency(0.6, 0.6);
    ReviewProject project({"", "", ""});
    show(project);
    importer.generate_all_text();
    ASSERT_TRUE(QTest::qWaitFor([&] { return w.row(0)->text_state() == "working"; }, 30000));
    w.row(2)->description()->setFocus();
    QTest::keyClicks(w.row(2)->description(), "Typed first");
    w.wait_job();
    EXPECT_EQ(w.row(2)->description()->toPlainText(), "Typed first");
    EXPECT_FALSE(w.row(0)->description()->toPlainText().isEmpty());
    EXPECT_FALSE(w.row(1)->description()->toPlainText().isEmpty());
    // Three rows started empty but only two requests were made. The check for an empty description
    // has to happen when a row's turn comes, not just when the queue is built.
    EXPECT_EQ(session.count(GeminiStub::Kind::Describe), 2);
    const Json saved = project.read();
    EXPECT_EQ(saved["images"][2]["description"], "Typed first");
}

// Rejecting a picture while its description is on its way: the text fills in, the rejection
// stays, on screen and in the saved document.
TEST_F(ImporterTest, ARowRejectedDuringTheRunStaysRejected) {
    GeminiSession session("AIza-test");
    session.set_latency(0.5, 0.5);
    ReviewProject project({"", ""});
    show(project);
    importer.generate_all_text();
    ASSERT_TRUE(QTest::qWaitFor([&] { return w.row(0)->text_state() == "working"; }, 30000));
    // Clicked while row 0 is being worked on and row 1 is part of the same run. Results written
    // back at the end must not restore the status the picture had at the start.
    QTest::mouseClick(w.row(1)->reject_button(), Qt::LeftButton);
    ASSERT_TRUE(w.row(1)->rejected());
    w.wait_job();
    EXPECT_TRUE(w.row(1)->rejected());
    EXPECT_FALSE(w.row(0)->rejected());
    // The model and the file are checked apart from the row, since a stale copy saved at the end
    // could undo the rejection in one and not the other.
    EXPECT_EQ(w.model->at(1)["status"], "rejected");
    EXPECT_EQ(project.read()["images"][1]["status"], "rejected");
}

// The same row a description run is started for, mid-way through its own Text chip, is left to
// the chip: the run refuses until the row is done.
TEST_F(ImporterTest, GenerateAllRefusesWhileARowDescribesItself) {
    GeminiSession session("AIza-test");
    session.set_latency(0.8, 0.8);
    ReviewProject project({"", ""});
    show(project);
    w.row(0)->regenerate_text("");
    // A precondition: if the row had already finished, generate_all_text would rightly start and
    // the checks below would mean nothing.
    ASSERT_TRUE(w.panel->rows_generating());
    importer.generate_all_text();
    EXPECT_FALSE(w.jobs->running());
    EXPECT_EQ(w.status(), "A picture's narration or description is still being made. Please wait.");
    // Lets the row's own request finish before the test ends, because the Gemini session and the
    // project are locals that go away with it.
    ASSERT_TRUE(QTest::qWaitFor([&] { return !w.panel->rows_generating(); }, 10000));
}

// A save that fails at the end of Add reads as a failure, stays until a save succeeds, and
// the autosave tries again.
TEST_F(ImporterTest, AFailedSaveAfterAddingIsShownUntilASaveSucceeds) {
    ReviewProject project({"one"});
    show(project);
    bool ended = false;
    const auto pictures = make_pictures(in.path() / "more", 1);
    // The document's place is taken by a folder: every write of it fails.
    fs::remove(project.file);
    fs::create_directory(project.file);
    // Records that the job reports its end even though the save failed; without that signal the
    // window could stay busy forever.
    QObject::connect(w.jobs, &tav::app::Jobs::finished, w.panel, [&] { ended = true; });
    importer.add_images({pictures[0].string()});
    w.wait_job();
    ASSERT_TRUE(ended);
    EXPECT_TRUE(w.jobs->last_error().startsWith("ERROR: ")) << w.status();
    EXPECT_TRUE(w.jobs->details_button()->isVisible());
    EXPECT_NE(w.status(), "Added 1 image");
    // The document stays marked as changed, so the added picture is not lost and a later save has
    // something to write.
    EXPECT_TRUE(w.model->dirty());
    // fs::remove deletes a folder only when it is empty, which this one is, and so frees the path
    // for the real document. The save then has to hold the first picture and the added one, 2 in
    // all.
    fs::remove(project.file);
    w.model->save_now();
    EXPECT_EQ(project.read()["images"].size(), 2u);
}

TEST_F(ImporterTest, NoKeyOpensTheKeyDialogWithoutAnUndoStep) {
    // Makes the key lookup come back empty. The checks below are all EXPECTs, so the last line,
    // which sets the cache again, is reached even if one of them fails.
    tav::services::set_api_key_cache_for_tests(std::nullopt, true);
    ReviewProject project({""});
    show(project);
    importer.generate_all_text();
    EXPECT_EQ(w.jobs->last_error(), "ERROR: No Gemini API key. Opening key dialog…");
    EXPECT_EQ(w.key_asks, 1);
    // The key is looked for before an undo step is recorded; otherwise Undo would offer to take
    // back a run that changed nothing.
    EXPECT_FALSE(w.model->can_undo());
    EXPECT_FALSE(w.jobs->running());
    tav::services::set_api_key_cache_for_tests(std::nullopt, false);
}

} // namespace
