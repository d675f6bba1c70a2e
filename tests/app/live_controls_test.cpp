// The render controls that act at once, in the real main window: the ratio picker re-framing the
// open project, the frame rate and dissolves written into the document, the music picker with its
// library import, the volume slider's quiet writes, and the preview that plays a decoded copy.
// libvips before Qt: GLib's headers use a name that Qt defines as a keyword.
#include "core/imaging/framing.h"
#include "support/fixtures.h"

#include "app/export.h"
#include "app/jobs.h"
#include "app/live_controls.h"
#include "app/main_window.h"
#include "app/review/panel.h"
#include "app/settings_sheet.h"
#include "app/widgets/file_dialog.h"
#include "app/widgets/message_box.h"
#include "core/config.h"
#include "core/media/tools.h"
#include "core/platform/platform.h"
#include "window_fixtures.h"

#include "wait_until.h"
#include <QCheckBox>
#include <QComboBox>
#include <QFrame>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QSlider>
#include <atomic>
#include <gtest/gtest.h>
#include <map>
#include <memory>
#include <sstream>
#include <thread>

namespace fs = std::filesystem;
using Json = nlohmann::ordered_json;
using tav::app::LiveControls;
using tav::app::MainWindow;

namespace {

// A short tone written by FFmpeg in the format its name asks for.
void write_tone(const fs::path& path, double seconds = 0.4) {
    tav::test::run_text({tav::media::get_ffmpeg().string(), "-v", "error", "-f", "lavfi", "-i",
                         "sine=frequency=440:duration=" + std::to_string(seconds), "-y",
                         path.string()});
}

// A user's choice in a picker: the entry is selected and the picker says it was activated.
void choose(QComboBox* picker, const QString& text) {
    const int index = picker->findText(text);
    ASSERT_GE(index, 0) << text.toStdString();
    picker->setCurrentIndex(index);
    Q_EMIT picker->textActivated(text);
}

class LiveControlsTest : public ::testing::Test {
protected:
    void SetUp() override {
        tav::config::reset_to_defaults();
        tav::config::set("UPDATE_CHECK_ENABLED", false);
        fs::remove(tav::config::prefs_path());
        tav::widgets::MessageBox::clear_answers();
        window = std::make_unique<MainWindow>();
        window->show();
        ASSERT_TRUE(QTest::qWaitForWindowExposed(window.get()));
    }
    void TearDown() override {
        window.reset();
        tav::config::reset_to_defaults();
    }
    tav::test::ProjectOnDisk open(int count) {
        auto project = tav::test::make_project_on_disk(dir.path(), count);
        tav::widgets::MessageBox::set_next_answer(1); // open the project from elsewhere
        window->open_paths({QString::fromStdString(project.document.string())});
        EXPECT_TRUE(tav::test::wait_until([&] { return window->panel()->has_project(); }, 10000));
        window->panel()->finish_building();
        // The question about a project from elsewhere had the focus; the window takes it back.
        QApplication::setActiveWindow(window.get());
        return project;
    }
    std::string status() const {
        QApplication::processEvents();
        return window->jobs()->status_label()->text().toStdString();
    }
    LiveControls* live() const { return window->live_controls(); }
    fs::path library() const { return music_home.path() / "tavelorin" / "music"; }

    tav::test::TempDir dir;
    tav::test::TempDir music_home;
    tav::test::ScopedEnv music_env{"XDG_DATA_HOME", music_home.path().string()};
    std::unique_ptr<MainWindow> window;
};

TEST_F(LiveControlsTest, TheRatioPickerReframesFitAndFillAndKeepsCustomCrops) {
    // Without a project only the picker changes; the next import takes its value.
    choose(window->ratio_picker(), "4:5");
    EXPECT_EQ(status(), "Ready");
    choose(window->ratio_picker(), "16:9");

    const auto project = open(3);
    const tav::imaging::Crop stale{0.1, 0.1, 0.5, 0.5};
    const tav::imaging::Crop own{0.2, 0.1, 0.3, 0.4};
    window->model()->edit_document([&](Json& data) {
        Json& images = data["images"];
        images[0]["fit_mode"] = "fit";
        images[0]["crop"] = stale.to_json();
        images[1]["fit_mode"] = "fill";
        images[2]["fit_mode"] = "custom";
        images[2]["crop"] = own.to_json();
    });
    const auto images = [&] { return window->model()->document()["images"]; };

    // During a job the project keeps its framing although the picker shows the new ratio.
    std::atomic<bool> release = false;
    ASSERT_TRUE(window->jobs()->run([&release] {
        while (!release) {
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
    }));
    choose(window->ratio_picker(), "1:1");
    EXPECT_EQ(window->model()->document()["aspect_ratio"], "16:9");
    EXPECT_EQ(images()[0]["crop"], stale.to_json());
    release = true;
    ASSERT_TRUE(tav::test::wait_until([&] { return !window->jobs()->running(); }, 10000));

    choose(window->ratio_picker(), "1:1");
    EXPECT_EQ(status(), "Re-framing for 1:1…");
    ASSERT_TRUE(tav::test::wait_until([&] { return !window->panel()->reframe_running(); }));
    const Json saved = tav::project::read_project(project.document);
    EXPECT_EQ(saved["aspect_ratio"], "1:1");
    EXPECT_EQ(saved["output_resolution"], Json::array({1080, 1080}));
    std::map<std::string, Json> crops;
    for (const Json& entry : saved["images"]) {
        crops[entry["fit_mode"].get<std::string>()] = entry["crop"];
    }
    EXPECT_EQ(crops["fit"], tav::imaging::preset_crop(640, 480, "1:1", "fit").to_json());
    EXPECT_EQ(crops["fill"], tav::imaging::preset_crop(640, 480, "1:1", "fill").to_json());
    EXPECT_EQ(crops["custom"], own.to_json());
    EXPECT_TRUE(tav::test::wait_until([&] { return status() == "Ready"; }, 30000));
}

TEST_F(LiveControlsTest, FrameRateAndDissolvesReachTheSettingsAndTheDocumentAtOnce) {
    const auto project = open(2);
    choose(window->fps_picker(), "25");
    EXPECT_EQ(tav::config::get("OUTPUT_FPS"), "25");
    EXPECT_EQ(status(), "Frame rate: 25");
    EXPECT_EQ(tav::project::read_project(project.document)["fps"], "25");

    const struct {
        QCheckBox* box;
        const char* shown;
        bool open;
        bool close;
    } steps[] = {
        {window->dissolve_end_box(), "Dissolves: end", false, true},
        {window->dissolve_start_box(), "Dissolves: start + end", true, true},
        {window->dissolve_end_box(), "Dissolves: start", true, false},
        {window->dissolve_start_box(), "Dissolves: off", false, false},
    };
    for (const auto& step : steps) {
        QTest::mouseClick(step.box, Qt::LeftButton);
        EXPECT_EQ(status(), step.shown);
        EXPECT_EQ(tav::config::get_bool("OPEN_DISSOLVE"), step.open);
    }
    // The same steps through the boxes' toggle action, as voice control and a screen reader
    // tick them (a toggle, never a click).
    for (const auto& step : steps) {
        step.box->toggle();
        EXPECT_EQ(status(), step.shown);
        EXPECT_EQ(tav::config::get_bool("OPEN_DISSOLVE"), step.open);
        EXPECT_EQ(tav::config::get_bool("CLOSE_DISSOLVE"), step.close);
        const Json saved = tav::project::read_project(project.document);
        EXPECT_EQ(saved["open_dissolve"], step.open) << step.shown;
        EXPECT_EQ(saved["close_dissolve"], step.close) << step.shown;
    }

    // Settings changed elsewhere: the controls follow without acting.
    tav::config::set("OUTPUT_FPS", "60000/1001");
    tav::config::set("OPEN_DISSOLVE", true);
    live()->sync_all();
    EXPECT_EQ(window->fps_picker()->currentText(), "59.94");
    EXPECT_TRUE(window->dissolve_start_box()->isChecked());
    EXPECT_EQ(tav::project::read_project(project.document)["fps"], "25");

    // A write into a vanished folder raises the folder-missing banner.
    fs::remove_all(project.folder);
    QTest::mouseClick(window->dissolve_end_box(), Qt::LeftButton);
    EXPECT_TRUE(window->folder_banner()->isVisible());
}

TEST_F(LiveControlsTest, TheMusicPickerAddsTracksToTheLibraryAndClearsWithNone) {
    const auto project = open(2);
    QComboBox* picker = window->music_picker();
    EXPECT_EQ(picker->itemText(0), "(None)");
    EXPECT_EQ(picker->itemText(picker->count() - 1), LiveControls::kMusicAdd);
    EXPECT_LT(picker->findText("Song"), 0);
    EXPECT_EQ(picker->currentText(), "(None)");
    EXPECT_FALSE(window->music_play_button()->isEnabled());

    // Cancelling the chooser leaves the picker on what it showed.
    tav::widgets::set_next_file_dialog_answer("");
    choose(picker, LiveControls::kMusicAdd);
    EXPECT_EQ(picker->currentText(), "(None)");
    EXPECT_EQ(tav::config::get_string("MUSIC_TRACK"), "");

    write_tone(dir.path() / "Song.mp3");
    tav::widgets::set_next_file_dialog_answer(
        QString::fromStdString((dir.path() / "Song.mp3").string()));
    choose(picker, LiveControls::kMusicAdd);
    ASSERT_TRUE(tav::test::wait_until([&] { return live()->music_imports() == 0; }, 10000));
    EXPECT_TRUE(fs::exists(library() / "Song.mp3"));
    EXPECT_EQ(picker->currentText(), "Song");
    EXPECT_GE(picker->findText("Song"), 1);
    EXPECT_EQ(tav::config::get_string("MUSIC_TRACK"), "Song");
    EXPECT_EQ(status(), "Music: Song");
    EXPECT_EQ(tav::project::read_project(project.document)["music_track"], "Song");
    EXPECT_TRUE(window->music_play_button()->isEnabled());

    // An import that fails says why and keeps the track.
    tav::widgets::set_next_file_dialog_answer(QString::fromStdString(dir.path().string()));
    choose(picker, LiveControls::kMusicAdd);
    ASSERT_TRUE(tav::test::wait_until([&] { return live()->music_imports() == 0; }, 10000));
    EXPECT_TRUE(window->jobs()->last_error().startsWith("Could not add music: "))
        << window->jobs()->last_error().toStdString();
    EXPECT_EQ(picker->currentText(), "Song");
    EXPECT_EQ(tav::config::get_string("MUSIC_TRACK"), "Song");

    choose(picker, "(None)");
    EXPECT_EQ(tav::config::get_string("MUSIC_TRACK"), "");
    EXPECT_EQ(tav::project::read_project(project.document)["music_track"], "");
    EXPECT_EQ(status(), "Music: none");
    EXPECT_FALSE(window->music_play_button()->isEnabled());

    // A track added elsewhere (the settings sheet) is offered once the window is told.
    write_tone(library() / "Rain.wav");
    EXPECT_LT(picker->findText("Rain"), 0);
    window->refresh_music_choices();
    EXPECT_GE(picker->findText("Rain"), 0);
    EXPECT_EQ(picker->currentText(), "(None)");
}

TEST_F(LiveControlsTest, AVolumeSliderWritesAfterQuietOrOnRelease) {
    const auto project = open(1);
    QSlider slider(Qt::Horizontal);
    slider.setRange(0, 100);
    QLabel label;
    live()->attach_volume_slider(&slider, &label);
    const auto saved_volume = [&] {
        return tav::project::read_project(project.document).value("music_volume", Json());
    };
    const Json before = saved_volume();

    slider.setValue(40);
    EXPECT_DOUBLE_EQ(tav::config::get_float("MUSIC_VOLUME"), 0.4);
    EXPECT_EQ(label.text(), "40%");
    EXPECT_EQ(window->model()->document()["music_volume"], 0.4);
    EXPECT_TRUE(live()->write_pending());
    EXPECT_EQ(saved_volume(), before) << "written on every movement";
    ASSERT_TRUE(tav::test::wait_until([&] { return !live()->write_pending(); }, 30000));
    EXPECT_EQ(saved_volume(), 0.4);

    slider.setSliderDown(true);
    slider.setValue(73);
    slider.setSliderDown(false); // the release
    EXPECT_FALSE(live()->write_pending());
    EXPECT_EQ(saved_volume(), 0.73);
}

TEST_F(LiveControlsTest, TheApiLightOpensTheSettingsAtTheKey) {
    QTest::mouseClick(window->api_button(), Qt::LeftButton);
    tav::app::SettingsSheet* sheet = window->settings_sheet();
    ASSERT_NE(sheet, nullptr);
    EXPECT_TRUE(sheet->isVisible());
    EXPECT_EQ(sheet->focusWidget(), sheet->key_entry());
    // A second press brings the same sheet forward.
    QTest::mouseClick(window->api_button(), Qt::LeftButton);
    EXPECT_EQ(window->settings_sheet(), sheet);
    sheet->close();
}

// A stand-in player that records the file it was given and plays for as long as `seconds` says.
class PreviewTest : public LiveControlsTest {
protected:
    void SetUp() override {
        LiveControlsTest::SetUp();
        fs::create_directories(tools / "bin");
        tav::platform::set_tool_folder_for_tests(tools / "bin");
    }
    void TearDown() override {
        LiveControlsTest::TearDown();
        tav::platform::set_tool_folder_for_tests(std::nullopt);
    }
    void player_plays_for(const std::string& seconds) {
        tav::test::write_text(tools / "bin" / "ffplay",
                              "#!/bin/sh\nfor a; do last=$a; done\necho \"$last\" >> '" +
                                  played_log().string() + "'\nexec sleep " + seconds + "\n");
        fs::permissions(tools / "bin" / "ffplay", fs::perms::owner_all);
    }
    fs::path played_log() const { return tools / "played"; }
    std::vector<std::string> played() const {
        std::vector<std::string> lines;
        if (fs::exists(played_log())) {
            std::istringstream in(tav::test::read_text(played_log()));
            for (std::string line; std::getline(in, line);) {
                lines.push_back(line);
            }
        }
        return lines;
    }
    tav::test::TempDir scratch;
    fs::path tools = scratch.path();
};

TEST_F(PreviewTest, APreviewPlaysTheDecodedCopyOneAtATime) {
    fs::create_directories(library());
    write_tone(library() / "Song.mp3");
    tav::test::write_text(library() / "Noise.mp3", "not a sound at all");
    window->refresh_music_choices();
    choose(window->music_picker(), "Song");
    QPushButton* play = window->music_play_button();

    // The track ends by itself: the button reads ▶ again.
    player_plays_for("0.3");
    QTest::mouseClick(play, Qt::LeftButton);
    EXPECT_EQ(play->text(), "⏹");
    ASSERT_TRUE(tav::test::wait_until([&] { return play->text() == "▶"; }, 20000));
    ASSERT_EQ(played().size(), 1u);
    const fs::path copy = played()[0];
    EXPECT_NE(copy, library() / "Song.mp3");
    EXPECT_EQ(copy.extension(), ".wav");
    EXPECT_TRUE(fs::is_regular_file(copy));

    // ⏹ stops at once; the same track plays the same copy.
    player_plays_for("30");
    QTest::mouseClick(play, Qt::LeftButton);
    ASSERT_TRUE(tav::test::wait_until([&] { return played().size() == 2; }, 20000));
    EXPECT_EQ(played()[1], copy.string());
    QTest::mouseClick(play, Qt::LeftButton);
    EXPECT_EQ(play->text(), "▶");
    EXPECT_FALSE(live()->previewing());

    // The sheet's preview takes over from the bottom one.
    QPushButton sheet_play("▶");
    QTest::mouseClick(play, Qt::LeftButton);
    ASSERT_TRUE(tav::test::wait_until([&] { return played().size() == 3; }, 20000));
    EXPECT_EQ(live()->on_settings_music_change("Song", &sheet_play), "Song");
    EXPECT_EQ(play->text(), "▶");
    EXPECT_EQ(sheet_play.text(), "⏹");
    ASSERT_TRUE(tav::test::wait_until([&] { return played().size() == 4; }, 20000));
    live()->stop_music_preview();
    EXPECT_EQ(sheet_play.text(), "▶");

    // A render stops the preview before it starts.
    open(1);
    QTest::mouseClick(play, Qt::LeftButton);
    ASSERT_TRUE(live()->previewing());
    tav::test::write_text(dir.path() / "a-file", "x");
    window->exporter()->run_compose(dir.path() / "a-file" / "videos");
    EXPECT_FALSE(live()->previewing());
    EXPECT_EQ(play->text(), "▶");
    ASSERT_TRUE(tav::test::wait_until([&] { return !window->jobs()->running(); }, 60000));
    QTest::qWait(500); // a player the worker had started meanwhile is stopped when it arrives
    const auto starts = played().size();

    // A file that is no sound gives no preview and no message; the player never starts.
    window->jobs()->clear_error();
    choose(window->music_picker(), "Noise");
    QTest::mouseClick(play, Qt::LeftButton);
    ASSERT_TRUE(tav::test::wait_until([&] { return !live()->previewing(); }, 20000));
    EXPECT_EQ(play->text(), "▶");
    QTest::qWait(300);
    EXPECT_EQ(played().size(), starts);
    EXPECT_TRUE(window->jobs()->last_error().isEmpty());
}

TEST(PreviewCopy, IsDecodedOnceAndAgainWhenTheTrackChanges) {
    tav::test::TempDir dir;
    const fs::path track = dir.path() / "Tune.ogg";
    write_tone(track);
    const fs::path first = tav::app::preview_copy(track);
    const auto decoded_at = fs::last_write_time(first);
    EXPECT_NE(first.parent_path(), dir.path());
    EXPECT_EQ(tav::app::preview_copy(track), first);
    EXPECT_EQ(fs::last_write_time(first), decoded_at);

    write_tone(track, 0.8);
    fs::last_write_time(track, fs::last_write_time(track) + std::chrono::seconds(5));
    const fs::path second = tav::app::preview_copy(track);
    EXPECT_NE(second, first);
    EXPECT_FALSE(fs::exists(first));
    EXPECT_TRUE(fs::is_regular_file(second));
}

} // namespace
