// Videos from the window: expected outputs and the overwrite question, renders with the system
// voice through the real compose driver, a row's own Create, the output strip and "In…".
#include "workflow_support.h"

#include "app/export.h"
#include "app/widgets/dialog.h"
#include "app/widgets/message_box.h"
#include "app/widgets/tooltip.h"
#include "support/gemini_stub.h"

#include <QCheckBox>
#include <QFrame>
#include <QLineEdit>
#include <QPushButton>
#include <gtest/gtest.h>
#include <set>

namespace fs = std::filesystem;

namespace {

using tav::app::Exporter;
using tav::test::ReviewProject;
using tav::test::WorkflowWindow;
using tav::widgets::MessageBox;
using Json = nlohmann::ordered_json;

// Gives file names rather than full paths, and as a set, because directory_iterator promises no
// order and the tests compare against a fixed list. The scan does not descend into subfolders.
std::set<std::string> mp4s(const fs::path& folder) {
    std::set<std::string> out;
    // A folder that was never made counts as holding no videos. Without this check
    // directory_iterator would throw on a missing path, and the test would end with an exception
    // instead of a readable mismatch.
    if (!fs::is_directory(folder)) {
        return out;
    }
    for (const auto& e : fs::directory_iterator(folder)) {
        if (e.path().extension() == ".mp4") {
            out.insert(e.path().filename().string());
        }
    }
    return out;
}

// Members are destroyed in reverse order, so the project and the exporter go before the window
// they work with. Keep w first: strip's initializer needs its window, and SetUp takes the host
// from it.
class ExportTest : public ::testing::Test {
protected:
    WorkflowWindow w;
    // Owned by its Qt parent, the window, so the fixture holds a plain pointer and must not delete
    // it.
    QFrame* strip = new QFrame(&w.window);
    // Built in SetUp rather than here, because the host's callbacks have to be replaced before the
    // exporter receives them.
    std::unique_ptr<Exporter> exporter;
    // Empty until a test fills it. The host's project_dir callback dereferences it, so a test must
    // create a project before it makes the exporter ask for the project folder.
    std::unique_ptr<ReviewProject> project;
    bool folder_missing = false;
    int folder_checks = 0;

    void SetUp() override {
        MessageBox::clear_answers();
        // Sets the default engine for the tests here, so a render needs no speech service. A test
        // that wants Gemini sets the engine again after this has run.
        tav::config::set("TTS_ENGINE", "macos");
        // A copy of the window's host, changed below and then handed to the exporter. The lambdas
        // capture the fixture and read its fields when called, so a test can swap the project or
        // set folder_missing long after SetUp.
        auto host = w.host();
        host.project_dir = [this] { return std::optional<fs::path>(project->dir.path()); };
        host.folder_missing = [this] { return folder_missing; };
        host.check_folder = [this] { ++folder_checks; };
        host.is_multi = [] { return true; };
        exporter = std::make_unique<Exporter>(host, strip);
    }
    // Queued answers belong to MessageBox itself, not to a fixture, so one that a test left unused
    // would otherwise answer a question in a later test.
    void TearDown() override { MessageBox::clear_answers(); }

    // Two pictures with one stem, "photo.jpg" and "photo.png", rendered small.
    void show_photo_pair() {
        // Both pictures have a description, so a Create on this project does not stop at the
        // question about silent videos.
        project = std::make_unique<ReviewProject>(std::vector<std::string>{"A cat.", "A dog."});
        Json& images = project->data["images"];
        const char* names[] = {"photo.jpg", "photo.png"};
        for (int i = 0; i < 2; ++i) {
            const fs::path source = project->dir.path() / "in" / names[i];
            // The first channel is 60 for the jpg and 140 for the png, so the two pictures differ
            // in colour although their stems are the same.
            tav::test::solid(96, 64, {60.0 + 80 * i, 90, 160}).write_to_file(source.c_str());
            images[i]["source_path"] = source.string();
        }
        project->data["output_resolution"] = Json::array({320, 180});
        // This folder's name, "in", is the one that appears in the expected in_sequence.mp4 and
        // in.html.
        w.input = (project->dir.path() / "in").string();
        // The edits above changed only the document in memory. Writing it out makes the file agree
        // with what the panel is about to show.
        tav::project::write_project(project->file, project->data);
        w.review_path = project->file;
        w.panel->load_project(project->data, project->file);
        // Tests go on to use w.row(i), so the rows have to exist before this helper returns.
        w.wait_rows();
    }
};

TEST(ExportNames, ShortNamesAndSafeSubfolders) {
    EXPECT_EQ(tav::app::short_output_name("photo_described.mp4"), "photo_described.mp4");
    // Sixteen leading characters, "_middle_part" (12) and "_xyz_end.mp4" (12) make 40. The
    // shortened form keeps the first 16 and the last 12 around one ellipsis, 29 in all, so the
    // extension stays readable. The 19 characters of photo_described.mp4 pass through unchanged.
    const QString forty = "abcdefghijklmnop_middle_part_xyz_end.mp4";
    ASSERT_EQ(forty.size(), 40);
    EXPECT_EQ(tav::app::short_output_name(forty), "abcdefghijklmnop…_xyz_end.mp4");
    // A slash or colon becomes a hyphen, so the typed text names one folder and not a nested path.
    // Outer spaces are trimmed, and tabs, newlines and control characters are dropped. A lone "."
    // or ".." gives an empty name, because those would point at the folder itself or its parent.
    const struct {
        const char* typed;
        const char* safe;
    } cases[] = {{"Trip/2024: Oslo", "Trip-2024- Oslo"},
                 {"  Videos  ", "Videos"},
                 {"a\tb\nc\x01", "abc"},
                 {".", ""},
                 {"..", ""},
                 {"", ""}};
    for (const auto& c : cases) {
        EXPECT_EQ(tav::app::safe_subfolder_name(c.typed), c.safe) << c.typed;
    }
}

// Each picture brings a video and two caption files, and the page comes once at the end: 2 x 3 + 1
// = 7 paths. Both pictures would be called photo_described, so the second one takes the suffix _2
// on its video and captions alike. Order matters here, because vectors are compared.
TEST_F(ExportTest, ExpectedOutputsNameEachModesFiles) {
    show_photo_pair();
    const fs::path dest = "/out";
    EXPECT_EQ(exporter->expected_outputs(tav::project::ExportMode::PerImage, dest),
              (std::vector<fs::path>{"/out/photo_described.mp4", "/out/photo_described.srt",
                                     "/out/photo_described.vtt", "/out/photo_described_2.mp4",
                                     "/out/photo_described_2.srt", "/out/photo_described_2.vtt",
                                     "/out/in.html"}));
    EXPECT_EQ(exporter->expected_outputs(tav::project::ExportMode::Sequence, dest),
              (std::vector<fs::path>{"/out/in_sequence.mp4", "/out/in_sequence.srt",
                                     "/out/in_sequence.vtt", "/out/in_sequence.html"}));
    // Turning the page off leaves the video and its two caption files. The check that follows is
    // an EXPECT, so even when it fails the test goes on to the line that turns the setting back on
    // for whatever runs next.
    tav::config::set("WRITE_WEB_PAGE", false);
    EXPECT_EQ(exporter->expected_outputs(tav::project::ExportMode::Sequence, dest).size(), 3u);
    tav::config::set("WRITE_WEB_PAGE", true);
}

// The count in the question is of videos whenever there is one among the conflicts; captions and
// the web page are only mentioned in brackets. At most three names are listed, so five conflicts
// end in "v2.mp4 …".
TEST_F(ExportTest, TheOverwriteQuestionCountsAndListsTheConflicts) {
    const struct {
        int count;
        const char* extra; // a caption file beside each video
        const char* first_line;
        const char* names;
    } cases[] = {
        {1, "", "1 video already exists.", "v0.mp4"},
        {1, ".vtt", "1 video already exists (with its captions).", "v0.mp4"},
        {3, ".srt", "3 videos already exist (with their captions).", "v0.mp4, v1.mp4, v2.mp4"},
        {5, "", "5 videos already exist.", "v0.mp4, v1.mp4, v2.mp4 …"}};
    for (const auto& c : cases) {
        std::vector<fs::path> conflicts;
        // With count 3 and ".srt" this builds six paths, yet the question has to say 3 videos: a
        // caption file must neither raise the count nor appear in the list of names.
        for (int i = 0; i < c.count; ++i) {
            conflicts.push_back("/d/v" + std::to_string(i) + ".mp4");
            if (*c.extra != '\0') {
                conflicts.push_back("/d/v" + std::to_string(i) + c.extra);
            }
        }
        // The answer has to be queued before the call, since ask_overwrite returns the decision
        // directly. For this question 0 means Overwrite, 1 means Rename, and kCancelled gives
        // nullopt, which callers must treat as "do nothing".
        MessageBox::set_next_answer(0);
        EXPECT_EQ(exporter->ask_overwrite(conflicts), tav::project::OnConflict::Overwrite);
        EXPECT_EQ(MessageBox::last_text(), QString("%1\n%2").arg(c.first_line, c.names));
    }
    // With no video among the conflicts, the caption files themselves are counted and listed, so
    // two files of the same stem count as 2.
    MessageBox::set_next_answer(0);
    exporter->ask_overwrite({"/d/a.srt", "/d/a.vtt"});
    EXPECT_EQ(MessageBox::last_text(), "2 caption files already exist.\na.srt, a.vtt");
    // Four paths, two of them videos: the sentence counts the 2, mentions captions although only
    // a.mp4 has one, and leaves p.html out of the names.
    MessageBox::set_next_answer(0);
    exporter->ask_overwrite({"/d/a.mp4", "/d/b.mp4", "/d/a.vtt", "/d/p.html"});
    EXPECT_EQ(MessageBox::last_text(),
              "2 videos already exist (with their captions and web page).\na.mp4, b.mp4");
    // A web page on its own falls back to the plain word "file".
    MessageBox::set_next_answer(0);
    exporter->ask_overwrite({"/d/p.html"});
    EXPECT_EQ(MessageBox::last_text(), "1 file already exists.\np.html");
    MessageBox::set_next_answer(1);
    EXPECT_EQ(exporter->ask_overwrite({"/d/a.mp4"}), tav::project::OnConflict::Rename);
    MessageBox::set_next_answer(MessageBox::kCancelled);
    EXPECT_EQ(exporter->ask_overwrite({"/d/a.mp4"}), std::nullopt);
}

// The steps build on each other: the first render makes the two files, the cancelled one must
// leave them alone, Rename adds two more, and the row's Create replaces just one. Reordering them
// changes the expected counts.
TEST_F(ExportTest, CreateVideosRendersKeepBothAddsFilesAndARowWritesItsOwnName) {
    show_photo_pair();
    const fs::path dir = project->dir.path();
    exporter->run_compose();
    w.wait_job();
    ASSERT_TRUE(w.jobs->last_error().isEmpty()) << w.jobs->last_error().toStdString();
    EXPECT_EQ(mp4s(dir), (std::set<std::string>{"photo_described.mp4", "photo_described_2.mp4"}));
    EXPECT_EQ(w.status(), "Done — 2 videos saved");
    EXPECT_TRUE(strip->isVisible());
    EXPECT_EQ(strip->findChildren<QPushButton*>().size(), 3); // two files and "Open Folder"
    // The narration takes were saved after the render, so the next one reuses them.
    const Json saved = project->read();
    // The default passed to value() is a null Json, so a missing audio_path fails this check just
    // as a null one does.
    EXPECT_FALSE(saved["images"][0].value("audio_path", Json()).is_null());

    // Both exist now: Escape cancels without a job.
    MessageBox::set_next_answer(MessageBox::kCancelled);
    exporter->run_compose();
    EXPECT_EQ(w.status(), "Create cancelled.");
    EXPECT_FALSE(w.jobs->running());

    // Keep Both writes new names beside the old files.
    const auto jpg_time = fs::last_write_time(dir / "photo_described.mp4");
    MessageBox::set_next_answer(1);
    exporter->run_compose();
    w.wait_job();
    EXPECT_EQ(mp4s(dir).size(), 4u);
    EXPECT_EQ(fs::last_write_time(dir / "photo_described.mp4"), jpg_time);

    // The png's own Create overwrites the png's video, never the jpg's.
    const auto png_time = fs::last_write_time(dir / "photo_described_2.mp4");
    MessageBox::set_next_answer(0);
    // Row 1 is photo.png. Its name has to be worked out with the whole project in view, because
    // the stem taken alone would give photo_described.mp4, which is the jpg's video.
    exporter->create_one_video(w.row(1)->entry());
    w.wait_job();
    // The question names the video and the caption files written beside it.
    EXPECT_EQ(MessageBox::last_text(),
              "1 video already exists (with its captions).\nphoto_described_2.mp4");
    EXPECT_EQ(w.status(), "Created 1 video");
    EXPECT_EQ(fs::last_write_time(dir / "photo_described.mp4"), jpg_time);
    EXPECT_NE(fs::last_write_time(dir / "photo_described_2.mp4"), png_time);
    EXPECT_EQ(mp4s(dir).size(), 4u);
}

// Gemini speech failed for one picture and the system voice read it: the end message says so,
// the row says so (to the eye and to a screen reader), and the project's chosen voice stays.
TEST_F(ExportTest, ANarrationTheSystemVoiceReadInsteadIsSaidAtTheEndAndInItsRow) {
    tav::test::GeminiSession gemini("AIza-export-fallback");
    tav::config::set("TTS_ENGINE", "gemini");
    show_photo_pair();
    // The engine and voice go into the document itself, which is then saved and loaded again, so
    // the panel and the file both start from Kore. The checks at the end read that file to see
    // that a fallback did not change the choice.
    w.model->set_member("tts_engine", "gemini");
    w.model->set_member("gemini_voice", "Kore");
    w.model->to_disk();
    w.panel->load_project(w.model->document(), project->file);
    w.wait_rows();
    // Only one fault is queued. It is enough to send the first picture to the system voice, while
    // the second picture's speech goes through, hence "1 picture" in the end message.
    gemini.fail_next(tav::test::GeminiStub::Fault::ServerError); // the first picture's speech
    exporter->run_compose();
    w.wait_job();
    ASSERT_TRUE(w.jobs->last_error().isEmpty()) << w.jobs->last_error().toStdString();
    // rfind with position 0 can match only at the very start, so this is a prefix test. Whatever
    // the service's error adds after "HTTP 500" is left open.
    EXPECT_EQ(w.status().rfind("Done \u2014 2 videos saved. 1 picture was read by System voice "
                               "\u2014 Gemini speech failed: Gemini API error: HTTP 500",
                               0),
              0u)
        << w.status();

    const std::string note = "Read by System voice \u2014 Gemini speech failed: Gemini API error";
    const auto* failed = w.row(0);
    EXPECT_EQ(failed->status_label()->accessibleName().toStdString().rfind(note, 0), 0u)
        << failed->status_label()->accessibleName().toStdString();
    // The visible text is checked only for its opening words, while the accessible name above must
    // carry the reason too.
    EXPECT_TRUE(failed->status_label()->text().startsWith("Read by System voice"));
    EXPECT_EQ(failed->voice_picker()->accessibleDescription().toStdString().rfind(note, 0), 0u);
    EXPECT_EQ(failed->voice_picker()->currentText(), "Kore") << "the chosen voice stays";
    EXPECT_TRUE(w.row(1)->status_label()->accessibleName().isEmpty());
    EXPECT_TRUE(w.row(1)->voice_picker()->accessibleDescription().isEmpty());

    const Json saved = project->read();
    EXPECT_EQ(saved["tts_engine"], "gemini");
    EXPECT_EQ(saved["gemini_voice"], "Kore");
    // The take records the engine that really spoke, separately from the project's tts_engine,
    // which stays "gemini". That difference lets a later render tell a substitute take from a
    // wanted one.
    EXPECT_EQ(saved["images"][0]["audio_engine"], "macos");
    EXPECT_EQ(
        saved["images"][0]["audio_fallback"].get<std::string>().rfind("Gemini speech failed: ", 0),
        0u);

    // Gemini speaks the next time: the note goes with the stand-in take.
    MessageBox::set_next_answer(0);
    exporter->run_compose();
    w.wait_job();
    EXPECT_EQ(w.status(), "Done \u2014 2 videos saved");
    EXPECT_TRUE(w.row(0)->status_label()->accessibleName().isEmpty());
    EXPECT_TRUE(w.row(0)->voice_picker()->accessibleDescription().isEmpty());
    EXPECT_FALSE(project->read()["images"][0].contains("audio_fallback"));
}

// Videos that would say nothing are made only when the user says so; when some pictures lack a
// description, the question says how many videos will be silent.
TEST_F(ExportTest, CreateAsksBeforeSilentVideos) {
    struct Case {
        std::vector<std::string> texts;
        std::vector<std::string> statuses;
        std::string mode;
        QString question;
    };
    // A description of a single space counts as none, which makes the first case "None of the 3".
    // In the third, the rejected picture is left out altogether: four pictures become 3, and of
    // its two empty ones only 1 is counted. The wording also follows the mode, with several videos
    // for per_image and one for sequence.
    const std::vector<Case> cases = {
        {{"", " ", ""},
         {"approved", "approved", "approved"},
         "per_image",
         "None of the 3 pictures has a description yet. Create silent videos anyway?"},
        {{"", ""},
         {"approved", "approved"},
         "sequence",
         "None of the 2 pictures has a description yet. Create a silent video anyway?"},
        {{"A cat.", "", "A dog.", ""},
         {"approved", "approved", "approved", "rejected"},
         "per_image",
         "1 of the 3 pictures has no description yet: its video will be silent. Create the videos "
         "anyway?"},
        {{"A cat.", "", ""},
         {"approved", "approved", "approved"},
         "sequence",
         "2 of the 3 pictures have no description yet: their parts of the video will be silent. "
         "Create the video anyway?"},
    };
    std::vector<std::unique_ptr<ReviewProject>> earlier; // their folders outlive the panel's use
    for (const auto& c : cases) {
        if (project) {
            earlier.push_back(std::move(project));
        }
        // Filled again straight after the old project was moved away, because the host's
        // project_dir callback would otherwise dereference an empty pointer.
        project = std::make_unique<ReviewProject>(c.texts);
        for (std::size_t i = 0; i < c.statuses.size(); ++i) {
            project->data["images"][i]["status"] = c.statuses[i];
        }
        w.mode = tav::project::export_mode(c.mode);
        w.review_path = project->file;
        w.panel->load_project(project->data, project->file);
        w.wait_rows();
        // The counter runs on across questions, so only the difference says something: plus one
        // proves that a single box appeared and that the overwrite question did not follow it.
        const int shown = MessageBox::shown_count();
        // Button 1 declines here, unlike in the overwrite question, where 1 means Keep Both.
        MessageBox::set_next_answer(1);
        exporter->run_compose();
        EXPECT_EQ(MessageBox::shown_count(), shown + 1);
        EXPECT_EQ(MessageBox::last_text(), c.question);
        EXPECT_EQ(w.status(), "Create cancelled.");
        EXPECT_FALSE(w.jobs->running());
    }

    // A row's own Create asks too; with every picture described nothing is asked.
    MessageBox::set_next_answer(MessageBox::kCancelled);
    // The panel still shows the last case, "A cat." followed by two empty texts, so row 1 is a
    // picture without a description.
    exporter->create_one_video(w.row(1)->entry());
    EXPECT_EQ(MessageBox::last_text(),
              "This picture has no description yet. Create a silent video anyway?");
    EXPECT_FALSE(w.jobs->running());
    earlier.push_back(std::move(project));
    // The last case left the mode at sequence.
    w.mode = tav::project::ExportMode::PerImage;
    show_photo_pair();
    const int shown = MessageBox::shown_count();
    exporter->run_compose();
    EXPECT_TRUE(w.jobs->running());
    EXPECT_EQ(MessageBox::shown_count(), shown);
    // The render is let finish before the test ends, since the fixture then takes down the project
    // and window it is working with.
    w.wait_job();
}

// A picture that could not be rendered is counted in the end message, which stays with its
// reason in Details instead of giving way to "Ready".
TEST_F(ExportTest, APictureThatWasNotRenderedIsCountedAtTheEnd) {
    show_photo_pair();
    // Removed only after the rows were loaded, so the project still lists the picture and the
    // render itself has to discover that the source is gone.
    fs::remove(project->dir.path() / "in" / "photo.png");
    exporter->run_compose();
    w.wait_job();
    EXPECT_EQ(w.status(), "Done \u2014 1 video saved; 1 not rendered: source image missing");
    EXPECT_TRUE(w.jobs->details_button()->isVisible());
    EXPECT_EQ(mp4s(project->dir.path()), (std::set<std::string>{"photo_described.mp4"}));
}

// All three ways to create have to call check_folder once each: the count is 1 after run_compose
// and 3 after the row's Create and "In…". The dialog must not open at all, which is why
// in_dialog() stays null.
TEST_F(ExportTest, AMissingProjectFolderStopsEveryCreateWithTheBanner) {
    show_photo_pair();
    folder_missing = true;
    exporter->run_compose();
    EXPECT_EQ(w.jobs->last_error(),
              "This project's folder was moved or deleted — start a New Project.");
    EXPECT_EQ(folder_checks, 1);
    exporter->create_one_video(w.row(0)->entry());
    exporter->export_in_dialog();
    EXPECT_EQ(folder_checks, 3);
    EXPECT_EQ(exporter->in_dialog(), nullptr);
    EXPECT_FALSE(w.jobs->running());
}

TEST_F(ExportTest, TheStripShowsEightFilesAndCountsTheRest) {
    // Ten paths that need not exist, since the strip is only asked to show names. Eight get a
    // button and the other two become "+2 more"; with "Open Folder" that makes nine buttons.
    std::vector<fs::path> paths;
    for (int i = 0; i < 10; ++i) {
        paths.push_back("/videos/v" + std::to_string(i) + ".mp4");
    }
    paths[0] = "/videos/abcdefghijklmnop_middle_part_xyz_end.mp4";
    exporter->show_output_files(paths);
    // The second call must replace the first one's widgets, not add to them. No event loop runs
    // before the search below, so old labels and buttons still parented to the strip would be
    // found and counted.
    exporter->show_output_files(paths);
    QStringList texts;
    int output_labels = 0;
    QString more;
    for (auto* label : strip->findChildren<QLabel*>()) {
        output_labels += label->text() == "Output:";
        if (label->text().startsWith("+")) {
            more = label->text();
        }
    }
    for (auto* button : strip->findChildren<QPushButton*>()) {
        texts << button->text();
    }
    EXPECT_EQ(output_labels, 1);
    EXPECT_EQ(more, "+2 more");
    EXPECT_EQ(texts.size(), 9);
    EXPECT_EQ(texts.front(), "abcdefghijklmnop…_xyz_end.mp4");
    EXPECT_TRUE(texts.contains("Open Folder"));
    auto* first = strip->findChildren<QPushButton*>().front();
    auto* tip = first->findChild<tav::widgets::Tooltip*>();
    ASSERT_NE(tip, nullptr);
    // Shown directly, so the test does not depend on hovering. The tooltip has to give the full
    // name that the button shortens.
    tip->show_now();
    ASSERT_NE(tip->label(), nullptr);
    EXPECT_EQ(tip->label()->text(), "abcdefghijklmnop_middle_part_xyz_end.mp4");
    tip->hide();

    exporter->show_output_files({});
    EXPECT_FALSE(strip->isVisible());
}

TEST_F(ExportTest, InAsksForAValidFolderAndRendersIntoTheSafeSubfolder) {
    show_photo_pair();
    tav::test::TempDir out;
    // Sequence mode gives one video, so a single name, in_sequence.mp4, is expected in the target
    // folder.
    w.mode = tav::project::ExportMode::Sequence;
    exporter->export_in_dialog();
    ASSERT_NE(exporter->in_dialog(), nullptr);
    // Focus arrives through the event loop, so it is waited for rather than checked at once.
    EXPECT_TRUE(QTest::qWaitFor([&] { return exporter->in_location()->hasFocus(); }, 30000));
    exporter->in_location()->setText("  ");
    QTest::mouseClick(exporter->in_create_button(), Qt::LeftButton);
    EXPECT_EQ(exporter->in_error()->text(), "Choose a valid folder.");
    // A folder that does not exist is refused, not created, and Return in the field goes through
    // the same check as the Create button did above.
    exporter->in_location()->setText(QString::fromStdString((out.path() / "nope").string()));
    QTest::keyClick(exporter->in_location(), Qt::Key_Return);
    EXPECT_EQ(exporter->in_error()->text(), "Choose a valid folder.");
    ASSERT_FALSE(exporter->in_dialog()->closing());

    // Unticking disables the name field, so the box is ticked again before a name is entered; the
    // render is expected inside that subfolder.
    exporter->in_subfolder_box()->setChecked(false);
    EXPECT_FALSE(exporter->in_subfolder_name()->isEnabled());
    exporter->in_subfolder_box()->setChecked(true);
    exporter->in_subfolder_name()->setText("Trip/2024: Oslo");
    exporter->in_location()->setText(QString::fromStdString(out.path().string()));
    QTest::keyClick(exporter->in_location(), Qt::Key_Return);
    // The job is not taken to be running as soon as the key press returns. Its start is awaited
    // first, so that wait_job has a job to wait for.
    ASSERT_TRUE(QTest::qWaitFor([&] { return w.jobs->running(); }, 30000));
    w.wait_job();
    ASSERT_TRUE(w.jobs->last_error().isEmpty()) << w.jobs->last_error().toStdString();
    EXPECT_EQ(mp4s(out.path() / "Trip-2024- Oslo"), (std::set<std::string>{"in_sequence.mp4"}));
    // The folder that was chosen is remembered, without the subfolder; keeping the deeper path
    // would nest the next export inside this one.
    EXPECT_EQ(exporter->last_export_dir(), out.path());
    EXPECT_EQ(mp4s(project->dir.path()), std::set<std::string>{});
}

} // namespace
