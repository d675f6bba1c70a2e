// The books from the window: the export row's switches and the settings sheet's boxes, a render
// that makes only the books, the overwrite question about them, and the strip's Play and Open.
#include "workflow_support.h"

#include "app/book_switches.h"
#include "app/export.h"
#include "app/widgets/message_box.h"

#include <QCheckBox>
#include <QFrame>
#include <QPushButton>
#include <gtest/gtest.h>

namespace fs = std::filesystem;

namespace {

using tav::app::BookSwitches;
using tav::app::Exporter;
using tav::test::ReviewProject;
using tav::test::WorkflowWindow;
using tav::widgets::MessageBox;
using Json = nlohmann::ordered_json;

// Member order matters here: `strip` and `switches` are built on `w.window`, so `w` has to come
// first, and since members are destroyed in reverse, the exporter goes before the window and the
// strip it was given.
class BooksExportTest : public ::testing::Test {
protected:
    WorkflowWindow w;
    QFrame* strip = new QFrame(&w.window);
    BookSwitches* switches = new BookSwitches(&w.window);
    std::unique_ptr<Exporter> exporter;
    // Null until show_project() runs. The exporter's `project_dir` callback dereferences it, so a
    // test calls show_project() before it composes.
    std::unique_ptr<ReviewProject> project;

    // Runs after the member initialisers, so `switches` already exists when these settings change.
    // The web page is off because the export test expects exactly two outputs, the books.
    void SetUp() override {
        MessageBox::clear_answers();
        tav::config::set("TTS_ENGINE", "macos");
        tav::config::set("WRITE_WEB_PAGE", false);
        auto host = w.host();
        // The callbacks capture the fixture and look at its state when called, so the project may
        // be made later and each click on the row counts at the next compose.
        host.project_dir = [this] { return std::optional<fs::path>(project->dir.path()); };
        host.is_multi = [] { return true; };
        host.make_videos = [this] { return switches->videos(); };
        host.nothing_to_make = [this] { return switches->nothing_asked(); };
        exporter = std::make_unique<Exporter>(host, strip);
    }
    // Settings outlive the fixture and a click on the row writes them, so the books are switched
    // off again here for the next test.
    void TearDown() override {
        MessageBox::clear_answers();
        tav::config::set("WRITE_AUDIOBOOK", false);
        tav::config::set("WRITE_EPUB", false);
        tav::config::set("WRITE_WEB_PAGE", true);
    }

    // Puts a two-image project both on disk and in the review panel, from the same data, so the
    // fields have to be filled in before write_project() and load_project().
    void show_project() {
        project = std::make_unique<ReviewProject>(
            std::vector<std::string>{"A cat sleeps on a chair.", "A dog runs on the beach."});
        Json& images = project->data["images"];
        for (int i = 0; i < 2; ++i) {
            const fs::path source = project->dir.path() / "in" / ("p" + std::to_string(i) + ".jpg");
            // Red is 60 for the first picture and 140 for the second, so the two files differ.
            tav::test::solid(96, 64, {60.0 + 80 * i, 90, 160}).write_to_file(source.c_str());
            images[i]["source_path"] = source.string();
        }
        project->data["output_resolution"] = Json::array({64, 36});
        // The folder's name, "in", is also the stem of the expected in.m4b and in.epub.
        w.input = (project->dir.path() / "in").string();
        tav::project::write_project(project->file, project->data);
        w.review_path = project->file;
        w.panel->load_project(project->data, project->file);
        w.wait_rows();
    }
    // Searches by accessible name because the visible text is just "Play", which does not say
    // which file. Returns null when nothing matches, so callers assert before using the result.
    QPushButton* strip_button(const QString& name) const {
        for (auto* button : strip->findChildren<QPushButton*>()) {
            if (button->accessibleName() == name) {
                return button;
            }
        }
        return nullptr;
    }
};

TEST_F(BooksExportTest, TheRowsSwitchesAreTheSettingsAndNameWhatTheButtonMakes) {
    EXPECT_TRUE(switches->videos());
    EXPECT_FALSE(switches->audiobook_box()->isChecked()) << "the books are off at first";
    EXPECT_FALSE(switches->epub_box()->isChecked());
    EXPECT_EQ(switches->create_text(), "Create Videos");
    for (auto* box : {switches->videos_box(), switches->audiobook_box(), switches->epub_box()}) {
        EXPECT_FALSE(box->accessibleName().isEmpty());
    }
    switches->audiobook_box()->click();
    EXPECT_TRUE(tav::config::get_bool("WRITE_AUDIOBOOK"));
    switches->videos_box()->click();
    EXPECT_EQ(switches->create_text(), "Create Books");
    // The second click takes the audiobook off again; with videos already off, no box is left on.
    switches->audiobook_box()->click();
    EXPECT_TRUE(switches->nothing_asked());

    // What the settings sheet applied shows on the row.
    tav::config::set("WRITE_EPUB", true);
    // Setting the value directly leaves the row to be told; after the sync one box is on.
    switches->sync();
    EXPECT_TRUE(switches->epub_box()->isChecked());
    EXPECT_FALSE(switches->nothing_asked());
}

TEST_F(BooksExportTest, BooksAloneAreMadeWithoutAVideoAndOfferedToPlayAndOpen) {
    show_project();
    const fs::path dir = project->dir.path();
    switches->videos_box()->click();
    exporter->run_compose();
    EXPECT_EQ(w.status(), "Nothing to make: switch on Videos, Audiobook or EPUB.");
    EXPECT_FALSE(w.jobs->running());

    switches->audiobook_box()->click();
    switches->epub_box()->click();
    // Vectors compare in order, so the audiobook must be listed before the EPUB.
    const std::vector<fs::path> books = {dir / "in.m4b", dir / "in.epub"};
    EXPECT_EQ(exporter->expected_outputs(tav::project::ExportMode::Sequence, dir), books);
    exporter->run_compose();
    w.wait_job();
    ASSERT_TRUE(w.jobs->last_error().isEmpty()) << w.jobs->last_error().toStdString();
    EXPECT_EQ(w.status(), "Done — 2 books saved");
    for (const fs::path& book : books) {
        EXPECT_TRUE(fs::is_regular_file(book)) << book;
    }
    for (const auto& e : fs::directory_iterator(dir)) {
        EXPECT_NE(e.path().extension(), ".mp4") << "no video when only the books are asked for";
    }
    ASSERT_NE(strip_button("Play in.m4b"), nullptr);
    ASSERT_NE(strip_button("Open in.epub"), nullptr);
    EXPECT_EQ(strip_button("Play in.m4b")->text(), "Play");
    // The narration the books made is in the project, for the videos to reuse.
    EXPECT_FALSE(project->read()["images"][0].value("audio_path", Json()).is_null());

    // Both exist now: the question names the books.
    MessageBox::set_next_answer(MessageBox::kCancelled);
    // No wait_job() follows: the refusal is complete, status included, when the call returns.
    exporter->run_compose();
    EXPECT_EQ(MessageBox::last_text(), "2 books already exist.\nin.m4b, in.epub");
    EXPECT_EQ(w.status(), "Create cancelled.");
}

} // namespace
