/*
 * Runs compose() and process_all() for real, with ffmpeg, ffprobe and a speech engine, and checks
 * the videos, the caption files, the reported events and the log that come out. A test has the
 * fixture write small pictures, import them with analyze() and edit the project JSON; it then
 * calls the driver with a Recorder and compares lengths, names and messages with a timing model
 * computed from the narration takes. The project document is the input of a render and is not
 * changed by it, so a test that needs a take remembered copies it back itself. Config, TMPDIR and
 * XDG_DATA_HOME are process-wide, which is why set-up and tear-down must pair.
 */
#include "core/pipeline/compose.h"

#include "core/config.h"
#include "core/disk_space.h"
#include "core/media/process.h"
#include "core/pipeline/analyze.h"
#include "core/pipeline/captions.h"
#include "core/platform/platform.h"
#include "core/project/document.h"
#include "core/services/gemini.h"
#include "core/services/keystore.h"
#include "core/temp_folder.h"
#include "pipeline_fixtures.h"
#include "support/fixtures.h"
#include "support/gemini_stub.h"
#include "support/loudness.h"
#include "support/small_disk.h"
#include "support/temp_dir.h"

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <gtest/gtest.h>
#include <memory>
#include <regex>
#include <sstream>
#include <thread>
#include <unistd.h>

namespace tav::pipeline {
namespace {

namespace fs = std::filesystem;
using test::Recorder;

// One frame at 30000/1001 (33.4 ms) plus one AAC priming frame (21.3 ms), rounded up.
constexpr double kVideoToleranceMs = 60;

// Processes that are our own children and run the given program.
std::vector<pid_t> children_named(const std::string& name) {
    // Walks /proc and reads each process's stat line for its name, state and parent. The kernel
    // cuts the name there to 15 characters, so a longer program name would not match.
    std::vector<pid_t> out;
    for (const auto& e : fs::directory_iterator("/proc")) {
        const std::string pid = e.path().filename().string();
        // Process folders are named by number alone; entries such as "meminfo" are passed over.
        if (pid.find_first_not_of("0123456789") != std::string::npos) {
            continue;
        }
        // A process may end between the listing and this read. The line then stays empty, neither
        // parenthesis is found, and the entry is skipped instead of failing the test.
        std::ifstream stat(e.path() / "stat");
        std::string line;
        std::getline(stat, line);
        // The name stands in parentheses and may itself hold spaces or a closing parenthesis, so
        // the last one is taken as its end. For "812 (ffmpeg) S 400 ..." the name is "ffmpeg", and
        // the rest starts two characters after the parenthesis, giving state S and parent 400.
        const auto close = line.rfind(')');
        const auto open = line.find('(');
        if (close == std::string::npos || open == std::string::npos) {
            continue;
        }
        const std::string comm = line.substr(open + 1, close - open - 1);
        std::istringstream rest(line.substr(close + 2));
        std::string state;
        pid_t ppid = 0;
        rest >> state >> ppid;
        // A child in state Z has already ended and only waits to be collected, so it does not
        // count as a running encoder.
        if (comm == name && ppid == ::getpid() && state != "Z") {
            out.push_back(static_cast<pid_t>(std::stol(pid)));
        }
    }
    return out;
}

// Gives a test its own folder tree: the pictures in "in", the project and its videos in "project",
// and the driver's working files in "tmp". Names derived from the input folder therefore start
// with "in", as in in_sequence.mp4 and in_tavelorin_log.json.
class ComposeTest : public ::testing::Test {
protected:
    void SetUp() override {
        // Config is shared by the whole process, so it is reset before a test as well as after it;
        // a setting left by another test would change voices and timings here.
        config::reset_to_defaults();
        // "macos" is the engine id for the desktop's own voice, which espeak-ng speaks here. With
        // it a render needs no Gemini session.
        config::set("TTS_ENGINE", "macos");
        // The driver's scratch folders land here, so the test can see that they go away.
        old_tmpdir_ = std::getenv("TMPDIR") ? std::getenv("TMPDIR") : "";
        fs::create_directories(dir / "tmp");
        ::setenv("TMPDIR", (dir / "tmp").c_str(), 1);
    }
    void TearDown() override {
        // An empty saved value stands for a variable that was not set, so the variable is removed
        // again rather than left as an empty string.
        if (old_tmpdir_.empty()) {
            ::unsetenv("TMPDIR");
        } else {
            ::setenv("TMPDIR", old_tmpdir_.c_str(), 1);
        }
        // Undoes the engine chosen in SetUp and whatever the test set, so the next test starts
        // from the defaults.
        config::reset_to_defaults();
    }

    // Imports the pictures named in `names` (written small) and gives them these descriptions;
    // the project renders at 320 x 180.
    fs::path make_project(const std::vector<std::string>& names,
                          const std::vector<std::string>& descriptions,
                          const std::function<void(Json&)>& edit = {}) {
        for (std::size_t i = 0; i < names.size(); ++i) {
            test::write_picture(dir / "in" / names[i], 320, 240, 1, static_cast<int>(i * 40));
        }
        // Imports the whole "in" folder, so a picture a test put there earlier would become part
        // of the project too. The call returns the path of the project document.
        const fs::path path = analyze((dir / "in").string(), "16:9", project_dir(),
                                      tav::project::ExportMode::PerImage, false, {});
        Json doc = project::read_project(path);
        // Descriptions are matched to images by position, not by file name, so a test must list
        // its names in the order the import stores them. Images beyond the last description keep
        // what the import wrote.
        for (std::size_t i = 0; i < doc["images"].size() && i < descriptions.size(); ++i) {
            doc["images"][i]["description"] = descriptions[i];
        }
        doc["output_resolution"] = Json::array({320, 180});
        // The edit runs after the defaults above, so it can replace them; several tests set a
        // smaller output_resolution this way.
        if (edit) {
            edit(doc);
        }
        project::write_project(path, doc);
        return path;
    }

    fs::path project_dir() const { return dir / "project"; }
    fs::path clip(long long id) const {
        return project_dir() / "tts_clips" / project::narration_file_name(id);
    }
    // Anything left in the scratch area, named for the failure message.
    bool scratch_left() const {
        // Each leftover is reported as a failure of its own, so one run names them all, and the
        // result makes the caller's check fail as well. Only a finished or failed compose() may be
        // checked, since a running one rightly has its working files here.
        bool left = false;
        for (const auto& e : fs::directory_iterator(dir / "tmp")) {
            ADD_FAILURE() << "left behind: " << e.path();
            left = true;
        }
        return left;
    }

    test::TempDir dir;

private:
    std::string old_tmpdir_;
};

// Covers the three naming and timing cases at once: two pictures that share the stem "photo",
// where the second video gets "_2", and one whose description is only blanks, which becomes a
// silent "_slideshow" instead of a "_described" video.
TEST_F(ComposeTest, OneVideoPerPictureFollowsTheTimingModelAndWritesTheLog) {
    const fs::path doc = make_project({"photo.jpg", "photo.png", "zebra.jpg"},
                                      {"A red door.", "A blue sky.", "   "});
    Recorder rec;
    const auto outputs = compose(doc, project_dir(), {}, rec.callbacks());

    ASSERT_EQ(outputs.size(), 3u);
    EXPECT_EQ(outputs[0], project_dir() / "photo_described.mp4");
    EXPECT_EQ(outputs[1], project_dir() / "photo_described_2.mp4");
    EXPECT_EQ(outputs[2], project_dir() / "zebra_slideshow.mp4");
    // A narrated video is 700 ms of silence, the take, then 1000 ms of silence, so a take of 1300
    // ms gives 3000 ms. The lengths come from the takes on disk because the engine decides how
    // long they are. The silent still uses the default of 5000 ms.
    const double expected[] = {700.0 + test::wav_ms(clip(1)) + 1000,
                               700.0 + test::wav_ms(clip(2)) + 1000, 5000};
    for (int i = 0; i < 3; ++i) {
        EXPECT_NEAR(test::probe_seconds(outputs[i]) * 1000, expected[i], kVideoToleranceMs) << i;
    }
    EXPECT_FALSE(fs::exists(clip(3))) << "a silent still is never narrated";
    EXPECT_TRUE(rec.logged("  Created photo_described_2.mp4"));
    EXPECT_EQ(rec.statuses().front(), "Generating video (1/3)...");
    // All three pictures are rendered but only two are spoken, so the counts of the two phases
    // differ by the silent one.
    EXPECT_EQ(rec.events_of("render", "done").size(), 3u);
    EXPECT_EQ(rec.events_of("voice", "done").size(), 2u);
    EXPECT_EQ(rec.fractions().back(), 1.0);
    EXPECT_FALSE(scratch_left());

    const Json log = Json::parse(test::read_text(project_dir() / "in_tavelorin_log.json"));
    EXPECT_EQ(log["app"], "tavelorin");
    EXPECT_EQ(log["input_kind"], "folder");
    EXPECT_EQ(log["tts_engine"], "macos");
    EXPECT_EQ(log["voice"], config::get_string("TTS_VOICE"));
    EXPECT_EQ(log["output_resolution"], Json::array({320, 180}));
    EXPECT_EQ(log["total_images"], 3);
    EXPECT_EQ(log["images_approved"], 3);
    // Three pictures at 0.0015 each make 0.0045; takes by the system voice add nothing.
    EXPECT_DOUBLE_EQ(log["estimated_api_cost_usd"].get<double>(), 0.0045);
    ASSERT_EQ(log["output_files"].size(), 3u);
    EXPECT_EQ(log["output_files"][1], outputs[1].string());

    // The document on disk is the window's; the driver never writes it.
    EXPECT_TRUE(project::read_project(doc)["images"][0]["tts_ms"].is_null());
}

// Renders the same three pictures twice, with plain cuts and then with transitions, so the second
// length can be checked as a difference. That way the takes and the container's rounding cancel
// out.
TEST_F(ComposeTest, SequenceLengthIsTheSumOfItsPiecesAndTransitionsAddTheirLength) {
    const fs::path doc = make_project({"a.jpg", "b.jpg", "c.jpg"}, {"One.", "Two.", "Three."});
    Recorder cut;
    ComposeOptions options;
    options.export_mode = tav::project::ExportMode::Sequence;
    const auto plain = compose(doc, project_dir(), options, cut.callbacks());
    ASSERT_EQ(plain.size(), 1u);
    EXPECT_EQ(plain[0], project_dir() / "in_sequence.mp4");
    // Inside a sequence a piece ends with 1200 ms of silence, and only the last one with 1000 ms.
    // With takes of 500 ms each that is 2400 + 2400 + 2200 = 7000 ms.
    const double model = (700.0 + test::wav_ms(clip(1)) + 1200) +
                         (700.0 + test::wav_ms(clip(2)) + 1200) +
                         (700.0 + test::wav_ms(clip(3)) + 1000);
    const double cut_ms = test::probe_seconds(plain[0]) * 1000;
    std::printf("[ measure  ] sequence of 3 pieces: model %.0f ms, measured %.1f ms\n", model,
                cut_ms);
    // The pieces carry no sound of their own: the track is laid under the join whole, so no
    // junction adds anything.
    EXPECT_NEAR(cut_ms, model, kVideoToleranceMs);
    EXPECT_EQ(cut.statuses().front(), "Assembling sequence video...");
    EXPECT_TRUE(cut.logged("  Rendered image 3/3"));
    EXPECT_EQ(cut.statuses().back(), "Exporting sequence...");
    EXPECT_FALSE(scratch_left());

    // Same pictures, "cross" of 500 ms: two transitions, the takes reused.
    Json d = project::read_project(doc);
    d["sequence_transition"] = "cross";
    d["transition_ms"] = 500;
    project::write_project(doc, d);
    Recorder cross;
    // With Rename the first sequence stays and the new one takes the next free name,
    // in_sequence_2.mp4.
    options.on_conflict = tav::project::OnConflict::Rename;
    const auto crossed = compose(doc, project_dir(), options, cross.callbacks());
    ASSERT_EQ(crossed.size(), 1u);
    EXPECT_EQ(crossed[0], project_dir() / "in_sequence_2.mp4");
    const double cross_ms = test::probe_seconds(crossed[0]) * 1000;
    std::printf("[ measure  ] with cross 500: measured %.1f ms (+%.1f)\n", cross_ms,
                cross_ms - cut_ms);
    // A transition is put between two pieces and does not overlap them, so the video grows: three
    // pieces have two junctions, 2 x 500 = 1000 ms. An overlapping cross-fade would shorten it
    // instead.
    EXPECT_NEAR(cross_ms - cut_ms, 1000, kVideoToleranceMs);
    // The message counts whether it came through the log callback or the status callback.
    EXPECT_TRUE(cross.logged_part("Building transitions...") ||
                std::find(cross.statuses().begin(), cross.statuses().end(),
                          "Building transitions...") != cross.statuses().end());
}

// Checks which images reach the renderer: the project has one rejected picture and one whose file
// is gone, and the id filter leaves out a good one as well.
TEST_F(ComposeTest, CandidatesFilterAndMissingSources) {
    const fs::path doc =
        make_project({"a.jpg", "b.jpg", "c.jpg", "d.jpg"}, {"", "", "", ""}, [](Json& d) {
            d["export_mode"] = "sequence";
            d["blank_image_duration_ms"] = 1000;
            d["images"][1]["status"] = "rejected";
        });
    // Deleted only after the import, so the document still lists the picture and the driver meets
    // the gap while it renders.
    fs::remove(dir / "in" / "c.jpg");

    Recorder rec;
    ComposeOptions options;
    // Id 1 is usable but not asked for, so it must not appear. The project itself says "sequence",
    // which the filter overrides.
    options.only_ids = std::set<long long>{2, 3, 4};
    const auto outputs = compose(doc, project_dir(), options, rec.callbacks());
    // Only id 4 is left: 2 is rejected, 3 has lost its picture; --only forces one per picture.
    ASSERT_EQ(outputs.size(), 1u);
    EXPECT_EQ(outputs[0], project_dir() / "d_slideshow.mp4");
    EXPECT_TRUE(rec.logged("  Skipping (source image missing): c.jpg"));
    EXPECT_TRUE(rec.logged("  1 image(s) skipped (source missing)."));
    // The lost picture is reported as a render error under its own id, so a window can mark that
    // picture, while the run goes on with the others.
    const auto errors = rec.events_of("render", "error");
    ASSERT_EQ(errors.size(), 1u);
    EXPECT_EQ(errors[0].id, 3);
    EXPECT_EQ(errors[0].info["reason"], "source image missing");

    Recorder none;
    // The two empty results have different reasons and messages: a rejected picture means nothing
    // was approved, while an approved picture without its file means nothing was usable. Neither
    // case throws.
    options.only_ids = std::set<long long>{2};
    EXPECT_TRUE(compose(doc, project_dir(), options, none.callbacks()).empty());
    EXPECT_TRUE(none.logged("No approved images to compose."));

    Recorder missing;
    options.only_ids = std::set<long long>{3};
    EXPECT_TRUE(compose(doc, project_dir(), options, missing.callbacks()).empty());
    EXPECT_TRUE(missing.logged("No usable images \u2014 every source file is missing."));
}

// Cancelling between pictures is gentle: the picture in progress is finished, the ones after it
// are not started, and what was made is kept and logged.
TEST_F(ComposeTest, CancelDuringTheThirdOfFiveKeepsThreeVideosAndTheLog) {
    const fs::path doc = make_project({"a.jpg", "b.jpg", "c.jpg", "d.jpg", "e.jpg"},
                                      {"", "", "", "", ""}, [](Json& d) {
                                          d["blank_image_duration_ms"] = 1000;
                                          d["music_track"] = "calm";
                                      });
    Recorder rec;
    Callbacks cb = rec.callbacks();
    std::atomic<bool> cancel{false};
    // The recorder's own callback is kept and called first by the wrapper; replacing it outright
    // would leave the recorder without the statuses the test reads later.
    auto status = cb.status;
    cb.status = [&](const std::string& text) {
        status(text);
        // This status is sent as the third picture starts. The flag therefore rises while that
        // picture is under way, which is why three videos come out and not two.
        if (text == "Generating video (3/5)...") {
            cancel = true;
        }
    };
    cb.cancel = [&] { return cancel.load(); };
    const auto outputs = compose(doc, project_dir(), {}, cb);
    ASSERT_EQ(outputs.size(), 3u);
    EXPECT_TRUE(rec.logged("Cancelled."));
    EXPECT_FALSE(rec.logged_part("music")) << "music is skipped after a cancel";
    const Json log = Json::parse(test::read_text(project_dir() / "in_tavelorin_log.json"));
    EXPECT_EQ(log["output_files"].size(), 3u);
    EXPECT_EQ(test::files_with(project_dir(), ".mp4").size(), 3u);
    EXPECT_FALSE(scratch_left());
}

// A sequence is one file, so a cancelled one has nothing worth keeping: unlike the per-picture
// mode it returns no output and writes no log.
TEST_F(ComposeTest, CancelledSequenceMakesNothing) {
    const fs::path doc = make_project({"a.jpg", "b.jpg"}, {"", ""}, [](Json& d) {
        d["export_mode"] = "sequence";
        d["blank_image_duration_ms"] = 1000;
    });
    Recorder rec;
    Callbacks cb = rec.callbacks();
    auto events = cb.image_progress;
    std::atomic<bool> cancel{false};
    cb.image_progress = [&](long long id, const std::string& p, const std::string& s,
                            const Json& i) {
        events(id, p, s, i);
        // The first progress event of the run already raises the flag, so the cancel comes well
        // before the join.
        cancel = true;
    };
    cb.cancel = [&] { return cancel.load(); };
    EXPECT_TRUE(compose(doc, project_dir(), {}, cb).empty());
    EXPECT_TRUE(rec.logged("Cancelled."));
    EXPECT_FALSE(fs::exists(project_dir() / "in_tavelorin_log.json"));
    EXPECT_TRUE(test::files_with(project_dir(), ".mp4").empty());
    EXPECT_FALSE(scratch_left());
}

// Breaks the join at the last moment and checks that the output folder looks as it did before: the
// older video is untouched, and neither caption files nor hidden partial files remain.
TEST_F(ComposeTest, FailedJoinKeepsTheEarlierSequenceAndLeavesNoBrokenFile) {
    // Narrated, so that the failed join also shows that no caption file goes out without it.
    const fs::path doc = make_project({"a.jpg", "b.jpg"}, {"One.", "Two."}, [](Json& d) {
        d["export_mode"] = "sequence";
        d["blank_image_duration_ms"] = 1000;
    });
    Recorder rec;
    Callbacks cb = rec.callbacks();
    auto status = cb.status;
    // The second piece vanishes just before the join, which then cannot read it.
    cb.status = [&](const std::string& text) {
        status(text);
        // By this status the pieces are already written to the scratch folder and the join has not
        // read them yet, so this is the point where losing one breaks the join and not the render
        // of a piece. Pieces are numbered from 0, so seg_0001.ts is the second.
        if (text == "Exporting sequence...") {
            for (const auto& scratch : fs::directory_iterator(dir / "tmp")) {
                fs::remove(scratch.path() / "seg_0001.ts");
            }
        }
    };
    // A plain text stands in for the video of an earlier run. It has the name the new sequence
    // would take, so any write to that name before the join succeeds would show.
    test::write_text(project_dir() / "in_sequence.mp4", "older video");
    try {
        compose(doc, project_dir(), {}, cb);
        ADD_FAILURE() << "the join did not fail";
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(),
                     "Couldn't join the segments: the piece seg_0001.ts could not be read.");
    }
    EXPECT_EQ(test::read_text(project_dir() / "in_sequence.mp4"), "older video");
    EXPECT_TRUE(test::files_with(project_dir(), ".srt").empty());
    EXPECT_TRUE(test::files_with(project_dir(), ".vtt").empty());
    // Partial outputs have names that start with a dot, so a dot file in the project folder is an
    // unfinished output left behind.
    for (const auto& e : fs::directory_iterator(project_dir())) {
        EXPECT_NE(e.path().filename().string().front(), '.') << "left behind: " << e.path();
    }
    EXPECT_FALSE(scratch_left());
}

// A forced cancel must not wait for the encoder. It ends as a failed render of the running
// picture, followed by the ordinary handling of a cancel, log included.
TEST_F(ComposeTest, ForceCancelKillsTheRunningEncoderAtOnce) {
    const fs::path doc = make_project({"a.jpg", "b.jpg"}, {"", ""}, [](Json& d) {
        d["blank_image_duration_ms"] = 120000; // two minutes of still: only a kill ends it soon
        d["output_resolution"] = Json::array({1280, 720});
    });
    Recorder rec;
    Callbacks cb = rec.callbacks();
    std::atomic<bool> cancel{false};
    std::atomic<bool> saw_encoder{false};
    // Declared after the two flags its thread uses, so it is destroyed, and thereby joined, before
    // they are, also when the test leaves early.
    std::jthread canceller;
    auto status = cb.status;
    cb.status = [&](const std::string& text) {
        status(text);
        if (text == "Generating video (1/2)...") {
            // compose() holds the test's own thread until the encode ends, so the kill has to come
            // from another one.
            canceller = std::jthread([&] {
                // Polls for the encoder for at most 1200 x 25 ms = 30 s. The status is sent before
                // ffmpeg starts, and a kill sent too early would find nothing to end.
                for (int i = 0; i < 1200 && children_named("ffmpeg").empty(); ++i) {
                    std::this_thread::sleep_for(std::chrono::milliseconds(25));
                }
                saw_encoder = !children_named("ffmpeg").empty();
                // The flag goes up before the kill. In the other order the driver could see the
                // dead encoder first, take it for an ordinary failure and start the second long
                // encode.
                cancel = true;     // the first Ctrl-C
                media::kill_all(); // the second
            });
        }
    };
    cb.cancel = [&] { return cancel.load(); };
    // A video from an earlier run, which the killed encode must not destroy.
    test::write_text(project_dir() / "a_slideshow.mp4", "older video");
    const auto outputs = compose(doc, project_dir(), {}, cb);
    // Assigning an empty thread joins the old one, so the flags and the process list are read only
    // after it has finished.
    canceller = {};
    EXPECT_TRUE(saw_encoder.load());
    EXPECT_EQ(test::read_text(project_dir() / "a_slideshow.mp4"), "older video");
    // The only video left is the older one, so the killed encode put nothing under a video's name.
    EXPECT_EQ(test::files_with(project_dir(), ".mp4").size(), 1u) << "a broken video was left";
    EXPECT_TRUE(outputs.empty());
    EXPECT_TRUE(rec.logged_part("  Skipped image 1 (render failed: "));
    EXPECT_TRUE(rec.logged("Cancelled."));
    EXPECT_EQ(rec.events_of("render", "error").size(), 1u);
    EXPECT_TRUE(children_named("ffmpeg").empty()) << "an encoder outlived the forced cancel";
    // Also the process runner's own list must be empty, not just /proc; an entry left there would
    // be counted as still running.
    EXPECT_EQ(media::active_count(), 0u);
    EXPECT_FALSE(scratch_left());
    EXPECT_TRUE(fs::exists(project_dir() / "in_tavelorin_log.json"));
}

// Takes one project through zero volume, an unknown track, a real mix and a picture that cannot be
// read. The runs use the default conflict rule, so the videos keep their names from run to run.
TEST_F(ComposeTest, MusicVolumeZeroAndUnknownTracksLeaveVideosAlone) {
    // A user library with one short track, made here.
    const fs::path data = dir / "data";
    // The user's music library is looked up under XDG_DATA_HOME, in tavelorin/music, and a track
    // is named by its file without the extension: calm.wav is "calm".
    const fs::path music = data / "tavelorin" / "music";
    fs::create_directories(music);
    media::RunOptions quiet;
    quiet.capture = true;
    quiet.check = true;
    media::run_tracked({media::get_ffmpeg().string(), "-v", "quiet", "-f", "lavfi", "-i",
                        "sine=frequency=440:duration=2", "-ac", "2", "-ar", "48000", "-y",
                        (music / "calm.wav").string()},
                       quiet);
    const char* old = std::getenv("XDG_DATA_HOME");
    const std::string old_data = old ? old : "";
    ::setenv("XDG_DATA_HOME", data.c_str(), 1);

    const fs::path doc = make_project({"a.jpg", "b.jpg"}, {"", ""}, [](Json& d) {
        d["blank_image_duration_ms"] = 1000;
        d["music_track"] = "calm";
        // Zero volume is handled as a choice and not as a missing track: it is said once per
        // video, and the videos are still made.
        d["music_volume"] = 0;
    });
    Recorder zero;
    const auto outputs = compose(doc, project_dir(), {}, zero.callbacks());
    ASSERT_EQ(outputs.size(), 2u);
    EXPECT_TRUE(zero.logged("  Music volume is 0 \u2014 skipping a_slideshow.mp4."));
    EXPECT_TRUE(zero.logged("  Music volume is 0 \u2014 skipping b_slideshow.mp4."));

    Json d = project::read_project(doc);
    d["music_track"] = "gone";
    project::write_project(doc, d);
    Recorder gone;
    compose(doc, project_dir(), {}, gone.callbacks());
    // An unknown track is no failure either. It is logged and also sent as a warning status, so a
    // user who watches only the status line hears of it.
    EXPECT_TRUE(gone.logged("  Background music 'gone' not found \u2014 skipping."));
    const auto statuses = gone.statuses();
    EXPECT_NE(std::find(statuses.begin(), statuses.end(), "WARNING: music track 'gone' not found."),
              statuses.end());

    d["music_track"] = "calm";
    d["music_volume"] = 0.5;
    project::write_project(doc, d);
    Recorder mixed;
    compose(doc, project_dir(), {}, mixed.callbacks());
    EXPECT_TRUE(mixed.logged("  Added music to a_slideshow.mp4"));
    // The track is 2 s long and the still 1 s; the video must keep its own length, so the music is
    // cut to the picture and not the other way round.
    EXPECT_NEAR(test::probe_seconds(project_dir() / "a_slideshow.mp4") * 1000, 1000,
                kVideoToleranceMs);

    // A picture that cannot be framed fails as a picture, not as a music mix.
    test::write_text(dir / "in" / "b.jpg", "not a picture");
    // Removes the video of the runs before, so that nothing under that name can pass for a result
    // of this run.
    fs::remove(project_dir() / "b_slideshow.mp4");
    Recorder broken;
    const auto made = compose(doc, project_dir(), {}, broken.callbacks());
    ASSERT_EQ(made.size(), 1u);
    EXPECT_EQ(broken.events_of("render", "error").size(), 1u);
    EXPECT_FALSE(broken.logged_part("Music mix failed"));

    if (old_data.empty()) {
        ::unsetenv("XDG_DATA_HOME");
    } else {
        ::setenv("XDG_DATA_HOME", old_data.c_str(), 1);
    }
}

// Text cut off in the middle must give a runtime_error. Valid JSON that is a list and not a
// project must throw as well, but which exception is left open.
TEST_F(ComposeTest, UnreadableDocumentFails) {
    test::write_text(dir / "bad.json", "[1, 2");
    EXPECT_THROW(compose(dir / "bad.json", project_dir(), {}, {}), std::runtime_error);
    test::write_text(dir / "list.json", "[1, 2]");
    EXPECT_THROW(compose(dir / "list.json", project_dir(), {}, {}), std::exception);
}

// Reading a project for a render swaps a voice only when the system does not have it; an installed
// voice that is not the default must survive.
TEST_F(ComposeTest, RenderKeepsAnInstalledSystemVoiceAndReplacesAnUnknownOne) {
    const struct {
        const char* voice;
        const char* expected;
    } cases[] = {{"English (Scotland)", "English (Scotland)"},
                 {"Nobody (Nowhere)", "English (America)"}};
    for (const auto& c : cases) {
        test::write_text(dir / "voice.json",
                         std::string(R"({"images": [], "voice": ")") + c.voice + R"("})");
        // The document needs no images for this, because the voice is settled while the project is
        // read and nothing is rendered.
        EXPECT_EQ(read_sanitized_project(dir / "voice.json")["voice"], c.expected) << c.voice;
    }
}

// Copies the narration takes a render reported into the document on disk, as the window does.
void save_takes(const fs::path& path, const Recorder& rec) {
    // Matches each reported take to its image by id and copies over every field of the event.
    // compose() leaves the document alone, so without this step the next render would not find the
    // voice and rate the take was made with, and the checks for stale takes would have nothing to
    // compare.
    Json doc = project::read_project(path);
    for (const auto& done : rec.events_of("voice", "done")) {
        for (auto& entry : doc["images"]) {
            if (entry["id"] == done.id) {
                for (const auto& [key, value] : done.info.items()) {
                    entry[key] = value;
                }
            }
        }
    }
    project::write_project(path, doc);
}

void edit_project(const fs::path& path, const std::function<void(Json&)>& edit) {
    Json doc = project::read_project(path);
    edit(doc);
    project::write_project(path, doc);
}

// Follows one project through three renders: the default English voice is replaced for German
// text, a changed rate makes the take again, and an unchanged rate reuses it.
TEST_F(ComposeTest, AGermanProjectIsSpokenByAGermanVoiceAndItsRateMakesTakesAgain) {
    // espeak-ng runs through a wrapper that records its arguments, so the voice it was given is
    // known; the sound is still the real engine's.
    const fs::path log = dir / "espeak.log";
    const fs::path real = media::find_on_path("espeak-ng");
    ASSERT_FALSE(real.empty());
    // The wrapper appends its arguments to the log and then hands over to the real program. "$@"
    // in quotes passes the arguments on one by one, so the narration text with its spaces still
    // arrives as a single argument.
    test::write_text(dir / "bin" / "espeak-ng", "#!/bin/sh\necho \"$*\" >> '" + log.string() +
                                                    "'\nexec '" + real.string() + "' \"$@\"\n");
    // A freshly written text file is not executable, and the tool has to be started as a program.
    fs::permissions(dir / "bin" / "espeak-ng", fs::perms::owner_all);
    platform::set_tool_folder_for_tests(dir / "bin");
    // Ends the override when the test function is left, also through a failed ASSERT, which
    // returns at once. The tool folder applies to the whole process, so later tests would
    // otherwise speak through a wrapper that no longer exists.
    struct Restore {
        ~Restore() { platform::set_tool_folder_for_tests(std::nullopt); }
    } restore;

    const fs::path path =
        make_project({"a.jpg"}, {"Ein rotes Fahrrad lehnt an einer alten Mauer aus Stein."},
                     [](Json& d) { d["description_language"] = "de"; });
    Recorder first;
    const auto outputs = compose(path, project_dir(), {}, first.callbacks());
    ASSERT_EQ(outputs.size(), 1u);
    // The captions carry the narration's language.
    EXPECT_EQ(test::run_text({media::get_ffprobe().string(), "-v", "quiet", "-select_streams", "s",
                              "-show_entries", "stream_tags=language", "-of", "csv=p=0",
                              outputs[0].string()}),
              "ger\n");
    EXPECT_TRUE(first.logged("NOTE: the system voice 'English (America)' does not speak German; "
                             "using 'German' instead."));
    ASSERT_EQ(first.events_of("voice", "done").size(), 1u);
    const Json take = first.events_of("voice", "done")[0].info;
    EXPECT_EQ(take["audio_voice"], "German");
    EXPECT_EQ(take["audio_rate"], 100);
    const std::string spoken = test::read_text(log);
    EXPECT_NE(spoken.find("-v gmw/de -b 1 -w "), std::string::npos) << spoken;
    // At the normal rate of 100 no speed is passed at all, so the engine keeps its own pace.
    EXPECT_EQ(spoken.find("-s "), std::string::npos) << spoken;
    save_takes(path, first);

    // Another rate makes the take stale: it is spoken again, at the engine's matching pace.
    edit_project(path, [](Json& d) { d["speech_rate"] = 80; });
    // The first take was saved into the document with rate 100 and the project now asks for 80.
    // This mismatch is what starts a new narration.
    Recorder slower;
    ASSERT_EQ(compose(path, project_dir(), {}, slower.callbacks()).size(), 1u);
    ASSERT_EQ(slower.events_of("voice", "start").size(), 1u);
    const Json slow_take = slower.events_of("voice", "done")[0].info;
    EXPECT_EQ(slow_take["audio_rate"], 80);
    EXPECT_EQ(slow_take["audio_voice"], "German");
    // At 80 percent of the pace the same words last 1 / 0.8 = 1.25 times as long. Three percent
    // are allowed because the engine does not stretch each sound by exactly that factor.
    EXPECT_NEAR(slow_take["tts_ms"].get<double>() / take["tts_ms"].get<double>(), 1.25,
                1.25 * 0.03);
    // espeak-ng speaks 175 words a minute by default, and 80 percent of that is the 140 given
    // here.
    EXPECT_NE(test::read_text(log).find("-v gmw/de -s 140 -b 1"), std::string::npos);
    save_takes(path, slower);

    // At the same rate the take is reused.
    Recorder again;
    ASSERT_EQ(compose(path, project_dir(), {}, again.callbacks()).size(), 1u);
    // The first render also reported a "done" for its take, so it is the missing "start" that
    // shows nothing was spoken again.
    EXPECT_TRUE(again.events_of("voice", "start").empty());
    EXPECT_TRUE(again.logged("  Using approved audio for image 1"));
}

// A project without the language, detail and rate fields must count as English at the normal rate,
// and so must a take without a recorded rate. Treating a missing rate as different would speak old
// projects again.
TEST_F(ComposeTest, AProjectFromBeforeTheListenersChoicesRendersAsBefore) {
    const fs::path path = make_project({"a.jpg"}, {"A red door."}, [](Json& d) {
        for (const char* key : {"description_language", "description_detail", "speech_rate"}) {
            d.erase(key);
        }
    });
    Recorder first;
    ASSERT_EQ(compose(path, project_dir(), {}, first.callbacks()).size(), 1u);
    save_takes(path, first);
    // The take as an older version recorded it: no rate.
    edit_project(path, [](Json& d) { d["images"][0].erase("audio_rate"); });
    // Settings of another language and pace do not reach a project that never had them.
    config::set("DESCRIPTION_LANGUAGE", "fr");
    // Set after the project was made and in conflict with it. If the render filled the missing
    // fields from these settings, it would ask for a French voice at another pace, and a new take
    // or a NOTE would show it.
    config::set("SPEECH_RATE", 150);
    Recorder again;
    ASSERT_EQ(compose(path, project_dir(), {}, again.callbacks()).size(), 1u);
    EXPECT_TRUE(again.events_of("voice", "start").empty());
    EXPECT_TRUE(again.logged("  Using approved audio for image 1"));
    EXPECT_FALSE(again.logged_part("NOTE"));
}

// ---- Accessible outputs: captions, chapters and loudness, measured on real videos. ----

// The level (dB RMS) of the sound above 10 kHz from `from_s` to `to_s`: the test's music is a
// 12 kHz tone and the narration has nothing up there, so this is the music alone.
double music_level_db(const fs::path& video, double from_s, double to_s) {
    // Cuts out the time span, removes everything low with two high-pass filters in a row for a
    // steeper slope, and lets astats measure what is left. ffmpeg prints these figures on its
    // error output, so that is the text to read.
    media::RunOptions options;
    options.capture = true;
    options.text = true;
    options.check = true;
    const std::string log =
        media::run_tracked({media::get_ffmpeg().string(), "-hide_banner", "-nostats", "-i",
                            video.string(), "-map", "0:a", "-af",
                            "atrim=start=" + std::to_string(from_s) + ":end=" +
                                std::to_string(to_s) + ",highpass=f=10000,highpass=f=10000,astats",
                            "-f", "null", "-"},
                           options)
            .stderr_data.value_or("");
    // astats prints the level for each channel and then for all of them together, so the last
    // label is the overall one. std::stod skips the space after it and stops at the end of the
    // number.
    const std::string label = "RMS level dB:";
    return std::stod(log.substr(log.rfind(label) + label.size()));
}

// One cue as the file holds it: times in milliseconds from the start of the video, and the text
// lines without their line ends.
struct ParsedCue {
    long long start_ms = 0;
    long long end_ms = 0;
    std::vector<std::string> lines;
};

// Reads hours, minutes, seconds and milliseconds from four groups in a row, starting at `first`: 1
// for the start time and 5 for the end time. 01:02:03,456 gives 3600000 + 120000 + 3000 + 456 =
// 3723456.
long long cue_time(const std::smatch& m, int first) {
    return std::stoll(m[first]) * 3600000 + std::stoll(m[first + 1]) * 60000 +
           std::stoll(m[first + 2]) * 1000 + std::stoll(m[first + 3]);
}

// Reads an SRT or WebVTT file strictly: every timing line well formed, cues in order, none
// overlapping the next. Failures are reported against the test.
std::vector<ParsedCue> read_cues(const fs::path& path, bool vtt) {
    std::istringstream in(test::read_text(path));
    // The two formats differ only in the mark before the milliseconds, a dot in WebVTT and a comma
    // in SubRip. The whole line has to match, so cue settings or a stray character after the times
    // count as an error.
    const std::regex timing(
        vtt ? R"((\d\d):(\d\d):(\d\d)\.(\d\d\d) --> (\d\d):(\d\d):(\d\d)\.(\d\d\d))"
            : R"((\d\d):(\d\d):(\d\d),(\d\d\d) --> (\d\d):(\d\d):(\d\d),(\d\d\d))");
    std::string line;
    if (vtt) {
        std::getline(in, line);
        EXPECT_EQ(line, "WEBVTT");
        std::getline(in, line);
        EXPECT_EQ(line, "");
    }
    std::vector<ParsedCue> cues;
    while (std::getline(in, line)) {
        // The block is read up to its blank line before going on. Its text would otherwise be
        // taken for a timing line.
        if (vtt && line.starts_with("NOTE")) {
            while (std::getline(in, line) && !line.empty()) {
            }
            continue; // a comment block, which readers pass over
        }
        // SubRip numbers its cues from 1 without gaps, so the number must be one more than the
        // cues read so far. The line after it is the timing.
        if (!vtt) {
            EXPECT_EQ(line, std::to_string(cues.size() + 1)) << path;
            std::getline(in, line);
        }
        std::smatch m;
        if (!std::regex_match(line, m, timing)) {
            ADD_FAILURE() << "bad timing line '" << line << "' in " << path;
            // After a bad timing line it is unclear where the next cue starts, so reading stops
            // with the cues found so far instead of reporting errors that follow from the first.
            break;
        }
        ParsedCue cue{cue_time(m, 1), cue_time(m, 5), {}};
        // A blank line ends the cue. Caption text with an empty line in it would thus break the
        // file, and would show up here as a wrong number or a bad timing line.
        while (std::getline(in, line) && !line.empty()) {
            cue.lines.push_back(line);
        }
        EXPECT_LE(cue.start_ms, cue.end_ms);
        if (!cues.empty()) {
            // A cue may start at the very moment the one before it ends, as the planned cues of
            // one narration do; only a real overlap fails.
            EXPECT_LE(cues.back().end_ms, cue.start_ms) << "cues overlap in " << path;
        }
        cues.push_back(cue);
    }
    return cues;
}

// Puts a single space between lines and between cues. This gives back a description whose words
// are one space apart, but a word that had been cut to fit a line would gain a space.
std::string joined_text(const std::vector<ParsedCue>& cues) {
    std::string text;
    for (const auto& cue : cues) {
        for (const auto& line : cue.lines) {
            text += (text.empty() ? "" : " ") + line;
        }
    }
    return text;
}

// Counts the bytes that start a character and leaves out UTF-8 continuation bytes, which have the
// form 10xxxxxx. An accented letter such as C3 A9 counts once, so the line limit is checked in
// characters and not in bytes.
std::size_t chars(const std::string& utf8) {
    return static_cast<std::size_t>(std::count_if(utf8.begin(), utf8.end(), [](char c) {
        return (static_cast<unsigned char>(c) & 0xC0) != 0x80;
    }));
}

nlohmann::json probe_json(const fs::path& video, const std::string& what) {
    return nlohmann::json::parse(test::run_text({media::get_ffprobe().string(), "-v", "quiet",
                                                 "-print_format", "json", what, video.string()}));
}

// Adds a music library whose one track can be told from speech by pitch alone, so the level of the
// music can be measured while the narration is heard.
class OutputsTest : public ComposeTest {
protected:
    void SetUp() override {
        ComposeTest::SetUp();
        // A user library with a 12 kHz tone: far above anything the narration holds.
        const fs::path library = dir / "data" / "tavelorin" / "music";
        fs::create_directories(library);
        test::run_text({media::get_ffmpeg().string(), "-v", "quiet", "-f", "lavfi", "-i",
                        "sine=frequency=12000:duration=3", "-ac", "2", "-ar", "48000", "-y",
                        (library / "tone.wav").string()});
        data_ = std::make_unique<test::ScopedEnv>("XDG_DATA_HOME", (dir / "data").string());
    }
    void TearDown() override {
        // Set-up is undone in reverse: the variable goes back to its old value before the base
        // class restores its own.
        data_.reset();
        ComposeTest::TearDown();
    }

    // Sound at −16 LUFS, peaks under −1 dBTP, and the music ducked under the narration by at
    // least 10 dB against where it plays alone (the first pre-silence).
    void expect_even_sound(const fs::path& video, double speech_from_s, double speech_to_s) {
        const test::Loudness l = test::measure_loudness(video);
        std::printf("[ measure  ] %s: %.1f LUFS, %.1f dBTP\n", video.filename().c_str(), l.lufs,
                    l.true_peak);
        EXPECT_NEAR(l.lufs, -16.0, 1.0) << video;
        EXPECT_LE(l.true_peak, -1.0) << video;
        // From 0.1 s to 0.6 s lies inside the 700 ms of silence before the narration, with a
        // margin on both sides. The caller must switch off the music's fade-in, or this would
        // measure the fade, and must give a speech span that lies within the take.
        const double alone = music_level_db(video, 0.1, 0.6);
        const double under = music_level_db(video, speech_from_s, speech_to_s);
        std::printf("[ measure  ] music alone %.1f dB, under the narration %.1f dB\n", alone,
                    under);
        // The difference is the ducking: music at -20 dB alone and -32 dB under speech gives 12
        // and passes. Comparing two spans of one video makes the result independent of the overall
        // gain.
        EXPECT_GE(alone - under, 10.0) << video;
    }

private:
    std::unique_ptr<test::ScopedEnv> data_;
};

// Renders one narrated and one silent picture with music, then compares the captions inside the
// video, the files beside it and the sound with the description and the take.
TEST_F(OutputsTest, PerPictureVideoCarriesCaptionsAndEvenSound) {
    const std::string long_text =
        "A red door stands open onto a narrow street. Beyond it, a long corridor lit by small "
        "brass lamps runs toward a garden full of roses, tulips and tall grass that sways in "
        "the wind!";
    const fs::path doc = make_project({"door.jpg", "quiet.jpg"}, {long_text, ""}, [](Json& d) {
        d["output_resolution"] = Json::array({64, 36});
        d["blank_image_duration_ms"] = 1000;
        d["music_track"] = "tone";
        d["music_volume"] = 0.5;
        // Without fades the music has its full level from the first moment, which the measurement
        // in expect_even_sound depends on.
        d["music_fade_in_ms"] = 0;
        d["music_fade_out_ms"] = 0;
    });
    Recorder rec;
    const auto outputs = compose(doc, project_dir(), {}, rec.callbacks());
    ASSERT_EQ(outputs.size(), 2u);
    const fs::path video = project_dir() / "door_described.mp4";
    ASSERT_EQ(outputs[0], video);
    EXPECT_TRUE(rec.logged("  Added music to door_described.mp4"));

    // One mov_text stream, tagged with the narration's language.
    int subtitle_streams = 0;
    const auto streams = probe_json(video, "-show_streams")["streams"];
    for (const auto& stream : streams) {
        if (stream["codec_type"] == "subtitle") {
            ++subtitle_streams;
            EXPECT_EQ(stream["codec_name"], "mov_text");
            EXPECT_EQ(stream["tags"]["language"], "eng");
        }
    }
    EXPECT_EQ(subtitle_streams, 1);

    // The files beside it hold the same cues, inside the narration, in short lines.
    const long long narration = test::wav_ms(clip(1));
    const auto srt = read_cues(project_dir() / "door_described.srt", false);
    const auto vtt = read_cues(project_dir() / "door_described.vtt", true);
    ASSERT_GE(srt.size(), 3u) << "two sentences, the second too long for one cue";
    ASSERT_EQ(vtt.size(), srt.size());
    EXPECT_EQ(joined_text(srt), long_text);
    EXPECT_EQ(joined_text(vtt), long_text);
    // The cues fill the narration exactly: the first starts after the 700 ms of silence and the
    // last ends with the take, not with the video.
    EXPECT_EQ(srt.front().start_ms, 700);
    EXPECT_EQ(srt.back().end_ms, 700 + narration);
    for (std::size_t i = 0; i < srt.size(); ++i) {
        EXPECT_EQ(srt[i].start_ms, vtt[i].start_ms);
        EXPECT_EQ(srt[i].end_ms, vtt[i].end_ms);
        EXPECT_GE(srt[i].start_ms, 700);
        EXPECT_LE(srt[i].end_ms, 700 + narration);
        EXPECT_GE(srt[i].end_ms - srt[i].start_ms, 1000) << "the narration allows a second each";
        EXPECT_LE(srt[i].lines.size(), 2u);
        for (const auto& line : srt[i].lines) {
            EXPECT_LE(chars(line), 42u) << line;
        }
    }
    // A silent picture has no narration, so no captions.
    EXPECT_FALSE(fs::exists(project_dir() / "quiet_slideshow.srt"));
    EXPECT_FALSE(fs::exists(project_dir() / "quiet_slideshow.vtt"));

    // Lengths follow the timing model as before.
    EXPECT_NEAR(test::probe_seconds(video) * 1000, 700.0 + narration + 1000, kVideoToleranceMs);
    EXPECT_NEAR(test::probe_seconds(outputs[1]) * 1000, 1000, kVideoToleranceMs);
    // The span starts half a second into the speech and stops 300 ms before the take ends, so it
    // leaves out the moments in which the music is being lowered and raised.
    expect_even_sound(video, 1.2, (700.0 + narration - 300) / 1000);

    // Keep Both numbers the video and its caption files together: a caption file alone
    // already takes a name.
    test::write_text(project_dir() / "door_described_2.vtt", "WEBVTT\n\n");
    ComposeOptions keep;
    keep.on_conflict = tav::project::OnConflict::Rename;
    // Only the narrated picture is rendered again, so a single new name is expected.
    keep.only_ids = std::set<long long>{1};
    const auto again = compose(doc, project_dir(), keep, rec.callbacks());
    ASSERT_EQ(again.size(), 1u);
    EXPECT_EQ(again[0], project_dir() / "door_described_3.mp4");
    EXPECT_TRUE(fs::exists(project_dir() / "door_described_3.srt"));
    EXPECT_TRUE(fs::exists(project_dir() / "door_described_3.vtt"));
    EXPECT_FALSE(scratch_left());
}

// The cues of a caption file as a reader shows them: word joiners (which only break up markup)
// dropped, CR LF line ends read as line ends, and WebVTT's escapes read.
std::vector<ParsedCue> shown_cues(const fs::path& path, bool vtt) {
    std::vector<ParsedCue> cues = read_cues(path, vtt);
    for (auto& cue : cues) {
        for (auto& line : cue.lines) {
            // Word joiners are invisible to a viewer, so dropping them gives the text as it is
            // shown.
            line = std::regex_replace(line, std::regex("\u2060"), "");
            if (!line.empty() && line.back() == '\r') {
                line.pop_back(); // FFmpeg's SubRip writer ends the lines inside a cue so
            }
            if (vtt) {
                line = std::regex_replace(line, std::regex("&lt;"), "<");
                line = std::regex_replace(line, std::regex("&gt;"), ">");
                // The ampersand is restored last. A description that says "&lt;" is written as
                // "&amp;lt;"; this order gives "&lt;" back, while restoring the ampersand first
                // would turn it into "<" and hide a difference.
                line = std::regex_replace(line, std::regex("&amp;"), "&");
            }
        }
    }
    return cues;
}

// What FFmpeg reads from a subtitle source (a .srt, or a video's mov_text stream), written back
// out as SubRip into `out`.
fs::path ffmpeg_reading(const fs::path& source, const fs::path& out) {
    // Takes the output as text and saves it, so that read_cues can check FFmpeg's version as
    // strictly as the driver's own files.
    test::write_text(out, test::run_text({media::get_ffmpeg().string(), "-v", "error", "-i",
                                          source.string(), "-map", "0:s", "-f", "srt", "-"}));
    return out;
}

// Descriptions that hold what subtitle readers take as markup or timing are captioned word for
// word, in the same cues at the same times, in every caption the video has: the WebVTT and SubRip
// files, what FFmpeg reads from the SubRip file, and the video's own subtitle stream.
TEST_F(OutputsTest, CaptionsKeepTextThatLooksLikeMarkupOrTiming) {
    // Each text mixes words with things a subtitle reader may act on: angle-bracket tags, brace
    // codes, backslash sequences, entities and timing arrows. Any one of them, taken as markup,
    // would lose or alter words, or start a false cue.
    const std::vector<std::string> texts = {
        "A label says <b>fragile</b> and {\\i1}this{\\i0} is plain. A door sign reads <OPEN 24 "
        "HOURS>.",
        "A script names <v Bob> and <font color=\"red\">red</font>, {Y:i} too. "
        "00:00:00,000 --> 00:59:59,000 shows on the editor's screen.",
        "The folder C:\\Network\\home holds \\h, &amp; and &lt;tags&gt;. 00:00:01,000 --> "
        "00:00:01,500 x --> y"};
    for (const std::string mode : {"per_image", "sequence"}) {
        SCOPED_TRACE(mode);
        // Both folders are emptied between the modes, so that the second import starts afresh and
        // no file of the first mode can satisfy a check of the second.
        fs::remove_all(dir / "in");
        fs::remove_all(project_dir());
        const fs::path doc = make_project({"a.jpg", "b.jpg", "c.jpg"}, texts, [&](Json& d) {
            d["export_mode"] = mode;
            d["output_resolution"] = Json::array({64, 36});
        });
        Recorder rec;
        const auto outputs = compose(doc, project_dir(), {}, rec.callbacks());
        ASSERT_EQ(outputs.size(), mode == "sequence" ? 1u : 3u)
            << ::testing::PrintToString(rec.logs());
        for (std::size_t v = 0; v < outputs.size(); ++v) {
            const fs::path& video = outputs[v];
            SCOPED_TRACE(video.filename().string());
            // The cues as planned: the narrated words cut into lines, at the measured times.
            std::vector<std::vector<std::string>> planned;
            for (std::size_t k = 0; k < texts.size(); ++k) {
                // Per picture, video v holds only the cues of text v; a sequence holds those of
                // all the texts in order.
                if (mode == "sequence" || k == v) {
                    for (auto& lines : caption_cue_lines(texts[k])) {
                        planned.push_back(lines);
                    }
                }
            }
            fs::path srt = video;
            fs::path vtt = video;
            srt.replace_extension(".srt");
            vtt.replace_extension(".vtt");
            // The WebVTT file is checked against the planned lines first and then serves as the
            // reference for the others, which must match it in text and in both times.
            const auto reference = shown_cues(vtt, true);
            const std::vector<std::pair<std::string, std::vector<ParsedCue>>> readings = {
                {"srt", shown_cues(srt, false)},
                {"FFmpeg reading the srt",
                 shown_cues(ffmpeg_reading(srt, dir / "srt_read.srt"), false)},
                {"mov_text", shown_cues(ffmpeg_reading(video, dir / "mov_text.srt"), false)},
            };
            // The counts are checked with ASSERT because the loops below index both lists side by
            // side.
            ASSERT_EQ(reference.size(), planned.size());
            for (std::size_t c = 0; c < planned.size(); ++c) {
                EXPECT_EQ(reference[c].lines, planned[c]) << "vtt cue " << c + 1;
            }
            for (const auto& [what, cues] : readings) {
                ASSERT_EQ(cues.size(), reference.size()) << what;
                for (std::size_t c = 0; c < cues.size(); ++c) {
                    EXPECT_EQ(cues[c].lines, reference[c].lines) << what << " cue " << c + 1;
                    EXPECT_EQ(cues[c].start_ms, reference[c].start_ms) << what << " cue " << c + 1;
                    EXPECT_EQ(cues[c].end_ms, reference[c].end_ms) << what << " cue " << c + 1;
                }
            }
            // The picture's colours are said in the stream, as for every video.
            const auto streams = probe_json(video, "-show_streams")["streams"];
            EXPECT_EQ(streams[0].value("color_space", ""), "bt709");
            EXPECT_EQ(streams[0].value("color_primaries", ""), "bt709");
            EXPECT_EQ(streams[0].value("color_transfer", ""), "bt709");
        }
    }
    EXPECT_FALSE(scratch_left());
}

// Finds from the pixels where each picture appears, then holds the chapters and cues against those
// times. An error that adds up from piece to piece would be largest at the fifth picture.
TEST_F(OutputsTest, SequenceChaptersAndCaptionsFollowTheMeasuredPieces) {
    const std::vector<test::Rgb> colours = {
        {220, 20, 20}, {20, 200, 20}, {20, 20, 220}, {230, 220, 20}, {200, 20, 200}};
    const std::vector<std::string> texts = {
        "A red card lies on a wooden table.", "A green leaf floats on still water.",
        "A blue kite hangs in the empty sky.", "A yellow taxi waits at the corner.",
        "A purple scarf is folded on a chair."};
    // The pictures are 4:3 and the frame is 16:9. With "fill" the picture covers the whole frame;
    // bars at the sides would pull the frame's average colour away from the picture's.
    config::set("DEFAULT_FIT_MODE", "fill");
    const fs::path doc =
        make_project({"a.jpg", "b.jpg", "c.jpg", "d.jpg", "e.jpg"}, texts, [](Json& d) {
            d["export_mode"] = "sequence";
            d["output_resolution"] = Json::array({64, 36});
            d["sequence_transition"] = "cross";
            d["transition_ms"] = 500;
            d["music_track"] = "tone";
            d["music_volume"] = 0.5;
            d["music_fade_in_ms"] = 0;
            d["music_fade_out_ms"] = 0;
        });
    // Each picture one flat colour, so that the video shows where each piece begins.
    for (std::size_t i = 0; i < colours.size(); ++i) {
        // Replaces the imported files under the same names, "a.jpg" to "e.jpg", so the document
        // stays valid and the render picks up the flat colours.
        const fs::path file = dir / "in" / (std::string(1, static_cast<char>('a' + i)) + ".jpg");
        test::solid(320, 240, colours[i]).write_to_file(file.c_str());
    }
    Recorder rec;
    const auto outputs = compose(doc, project_dir(), {}, rec.callbacks());
    ASSERT_EQ(outputs.size(), 1u);
    const fs::path video = outputs[0];

    // Frame times and colours, one pixel per frame.
    const auto frames = probe_json(video, "-show_frames")["frames"];
    media::RunOptions raw;
    raw.capture = true;
    raw.check = true;
    // Each frame is scaled to one pixel, which makes three bytes per frame. The passthrough mode
    // keeps ffmpeg from dropping or repeating frames, so byte triple f belongs to the frame at
    // times[f].
    const std::string pixels =
        media::run_tracked({media::get_ffmpeg().string(), "-v", "quiet", "-i", video.string(),
                            "-map", "0:v", "-vf", "scale=1:1", "-fps_mode", "passthrough",
                            "-pix_fmt", "rgb24", "-f", "rawvideo", "-"},
                           raw)
            .stdout_data.value_or("");
    std::vector<double> times;
    for (const auto& f : frames) {
        // The listing also holds the frames of other streams, which have no pixel to pair with.
        if (f.value("media_type", "") == "video") {
            times.push_back(std::stod(f["best_effort_timestamp_time"].get<std::string>()));
        }
    }
    ASSERT_EQ(pixels.size(), times.size() * 3);
    std::vector<double> piece_start;
    for (const auto& c : colours) {
        // Takes the first frame in which all three colour bands are within 8 of the picture's
        // colour, which leaves room for lossy encoding. A frame in mid-transition is a mix of two
        // colours and does not match, so the time found is where the transition is practically
        // over.
        for (std::size_t f = 0; f < times.size(); ++f) {
            bool same = true;
            for (int band = 0; band < 3; ++band) {
                same = same &&
                       std::abs(static_cast<unsigned char>(pixels[f * 3 + band]) - c[band]) <= 8;
            }
            if (same) {
                piece_start.push_back(times[f]);
                break;
            }
        }
    }
    // A colour that is never seen adds no entry, and the later ones would then move up by one
    // place. The count has to be right before entries are compared by index.
    ASSERT_EQ(piece_start.size(), 5u) << "every picture shows in the video";

    // One chapter per picture, each within one frame of where its picture's piece starts.
    const auto chapters = probe_json(video, "-show_chapters")["chapters"];
    ASSERT_EQ(chapters.size(), 5u);
    // One frame at 30000/1001 per second lasts about 33.4 ms. The extra millisecond below is for
    // chapter times, which are written in whole milliseconds.
    const double frame = 1001.0 / 30000.0;
    for (std::size_t k = 0; k < 5; ++k) {
        const double start = std::stod(chapters[k]["start_time"].get<std::string>());
        std::printf("[ measure  ] chapter %zu at %.3f s, picture seen from %.3f s\n", k + 1, start,
                    piece_start[k]);
        EXPECT_NEAR(start, piece_start[k], frame + 0.001) << "chapter " << k + 1;
        // The descriptions are single short sentences, so the titles hold them uncut after the
        // number.
        EXPECT_EQ(chapters[k]["tags"]["title"], std::to_string(k + 1) + ". " + texts[k]);
    }

    // One cue per picture, each inside its own picture's piece: no drift along the sequence.
    const auto cues = read_cues(project_dir() / "in_sequence.srt", false);
    ASSERT_EQ(cues.size(), 5u);
    EXPECT_EQ(read_cues(project_dir() / "in_sequence.vtt", true).size(), 5u);
    const double end = test::probe_seconds(video);
    for (std::size_t k = 0; k < 5; ++k) {
        // A piece lasts until the next picture shows, and the last one until the video ends.
        const double next = k + 1 < 5 ? piece_start[k + 1] : end;
        EXPECT_GE(cues[k].start_ms / 1000.0, piece_start[k]) << "cue " << k + 1;
        EXPECT_LT(cues[k].end_ms / 1000.0, next) << "cue " << k + 1;
        EXPECT_EQ(joined_text({cues[k]}), texts[k]);
    }

    // Length as planned: the pieces and the transitions, nothing added at the junctions.
    double model = 4 * 500;
    for (long long id = 1; id <= 5; ++id) {
        model += 700.0 + test::wav_ms(clip(id)) + (id == 5 ? 1000 : 1200);
    }
    EXPECT_NEAR(end * 1000, model, kVideoToleranceMs);
    expect_even_sound(video, 1.1, (700.0 + test::wav_ms(clip(1)) - 200) / 1000);
    EXPECT_FALSE(scratch_left());
}

// A render the disks have no room for is refused before a take is bought or a file is made,
// with the folder and the sizes named.
TEST_F(ComposeTest, ARenderTheDisksHaveNoRoomForIsRefusedBeforeAnythingIsMade) {
    const fs::path doc = make_project({"a.jpg", "b.jpg"}, {"A red door.", "A blue sky."});
    {
        // Reports 10,000,000 free bytes for any folder asked about, which the message gives as "10
        // MB", in decimal megabytes.
        const test::ScopedFreeSpace disks([](const fs::path&) { return 10000000; });
        Recorder rec;
        try {
            // The takes and the videos would be made inside this call, so an empty project folder
            // afterwards shows that the room was checked first.
            compose(doc, project_dir(), {}, rec.callbacks());
            FAIL() << "expected OutOfSpace";
        } catch (const OutOfSpace& e) {
            const std::string message = e.what();
            // rfind with position 0 looks only at the start, so this checks that the message
            // begins with the folder's name.
            EXPECT_EQ(message.rfind("Not enough free space in " + (dir / "tmp").string(), 0), 0u)
                << message;
            EXPECT_TRUE(message.ends_with(" needed, 10 MB free")) << message;
        }
        EXPECT_TRUE(rec.events_of("voice", "start").empty()) << "no take was paid for";
        EXPECT_TRUE(test::files_with(project_dir(), ".mp4").empty());
        EXPECT_TRUE(test::files_with(project_dir() / "tts_clips", ".wav").empty());
        EXPECT_FALSE(fs::exists(project_dir() / "in_tavelorin_log.json"));
        EXPECT_FALSE(scratch_left());
    }
    {
        // The same project with ample room must succeed, which shows that space alone was the
        // reason for the refusal.
        const test::ScopedFreeSpace disks([](const fs::path&) { return 1ULL << 40; });
        EXPECT_EQ(compose(doc, project_dir()).size(), 2u);
    }
}

// The same on a real small disk for the working folder, as a 300 MB /tmp is for a long render.
TEST_F(ComposeTest, ATemporaryFolderTooSmallForTheRenderIsNamed) {
    const test::SmallDisk disk(2 * 1000 * 1000);
    // Where a small disk cannot be set up the test is skipped with the reason given, as that says
    // nothing about the driver.
    if (!disk.skip_reason().empty()) {
        GTEST_SKIP() << disk.skip_reason();
    }
    const fs::path doc = make_project({"a.jpg"}, {"A red door."});
    // Set only after the import, so just the render works on the small disk. It is also declared
    // after the disk, so TMPDIR points elsewhere again before the disk goes away.
    const test::ScopedEnv tmpdir("TMPDIR", disk.path().string());
    try {
        compose(doc, project_dir());
        FAIL() << "expected OutOfSpace";
    } catch (const OutOfSpace& e) {
        // The size needed is an estimate and may be any number; the folder and the 2 MB free are
        // fixed by the set-up.
        EXPECT_TRUE(std::regex_match(e.what(),
                                     std::regex("Not enough free space in " + disk.path().string() +
                                                ": [0-9]+ MB needed, 2 MB free")))
            << e.what();
    }
}

// A disk that fills up part way stops the run at once with one sentence that names it, instead of
// skipping every picture after it with "Conversion failed!"; the takes made so far stay.
TEST_F(ComposeTest, ADiskThatFillsUpPartWayStopsTheRunAndSaysSo) {
    const test::SmallDisk disk(64 * 1000 * 1000);
    if (!disk.skip_reason().empty()) {
        GTEST_SKIP() << disk.skip_reason();
    }
    const fs::path doc = make_project({"a.jpg", "b.jpg", "c.jpg", "d.jpg", "e.jpg"},
                                      {"One.", "Two.", "Three.", "Four.", "Five."});
    const test::ScopedEnv tmpdir("TMPDIR", disk.path().string());
    Recorder rec;
    Callbacks cb = rec.callbacks();
    // Another program fills the disk once the first video is made.
    bool filled = false;
    // The old callback is copied into the lambda before the member is replaced, so calling
    // `record` reaches the recorder and not this lambda again.
    cb.image_progress = [&, record = cb.image_progress](long long id, const std::string& phase,
                                                        const std::string& state,
                                                        const Json& info) {
        record(id, phase, state, info);
        // Waits for the first finished video, so the check at the start of the run has already
        // passed and the lack of room is met in the middle. The flag keeps later events from
        // filling the disk again.
        if (phase == "render" && state == "done" && !filled) {
            filled = true;
            disk.fill(16 * 1024);
        }
    };
    try {
        compose(doc, project_dir(), {}, cb);
        FAIL() << "expected OutOfSpace";
    } catch (const OutOfSpace& e) {
        EXPECT_EQ(std::string(e.what()).rfind(
                      "Not enough free space in " + disk.path().string() + ": ", 0),
                  0u)
            << e.what();
    }
    EXPECT_TRUE(rec.logged("  Created a_described.mp4"));
    // Once the disk is full, each further picture would fail for the same reason, so the run has
    // to end with the exception instead of treating the failure as one bad picture.
    EXPECT_FALSE(rec.logged_part("Skipped image")) << "one failure, not one per picture";
    EXPECT_FALSE(rec.logged_part("Conversion failed"));
    EXPECT_TRUE(fs::exists(clip(1))) << "the take made before stays";
}

// Hidden partial outputs of a render that was killed are removed by the next render into that
// folder; one whose writer still runs is left alone.
TEST_F(ComposeTest, TheNextRenderRemovesPartialOutputsOfAKilledOne) {
    const fs::path doc = make_project({"a.jpg"}, {"A red door."});
    // Counts down to a number that no process has, so that the names below point to a writer that
    // is gone.
    long long dead = 4194303;
    while (fs::exists("/proc/" + std::to_string(dead))) {
        --dead;
    }
    // The number after "p" is the writer's process id. The clean-up reads it to tell an abandoned
    // file from one still being written.
    const std::string gone = ".partial-p" + std::to_string(dead) + "s77-0123abcd";
    const fs::path video = project_dir() / (".in_sequence" + gone + ".mp4");
    const fs::path take = project_dir() / "tts_clips" / (".tts_img0001" + gone + ".wav");
    // The name is made by the driver's own function and so carries the id of this process, which
    // is running. Removing such a file would destroy another render's output in progress.
    const fs::path live = partial_path(project_dir() / "a_described.mp4");
    for (const fs::path& file : {video, take, live}) {
        test::write_text(file, "half written");
    }
    ASSERT_EQ(compose(doc, project_dir()).size(), 1u);
    EXPECT_FALSE(fs::exists(video));
    EXPECT_FALSE(fs::exists(take));
    EXPECT_TRUE(fs::exists(live)) << "its writer, this process, still runs";
}

// Runs with the Gemini engine against a stub session that counts requests and can be told to fail
// the next one. The base set-up chooses the system voice, so the engine must be changed after it.
class ProcessAllTest : public ComposeTest {
protected:
    void SetUp() override {
        ComposeTest::SetUp();
        config::set("TTS_ENGINE", "gemini");
        stub = std::make_unique<test::GeminiSession>(kKey);
    }
    void TearDown() override {
        // The session ends first, before the base class resets the config, the reverse of the
        // set-up.
        stub.reset();
        ComposeTest::TearDown();
    }
    static constexpr const char* kKey = "test-key-for-process-all";
    std::unique_ptr<test::GeminiSession> stub;
};

TEST_F(ProcessAllTest, DescribesNarratesAndRendersInOneGo) {
    test::write_picture(dir / "in" / "a.jpg", 320, 240);
    // This file cannot be read as a picture, so it must cost nothing: one description request, one
    // speech request and one image in the log.
    test::write_text(dir / "in" / "b.jpg", "not a picture");
    Recorder rec;
    const auto outputs = process_all((dir / "in").string(), "1:1", project_dir(),
                                     tav::project::ExportMode::PerImage, rec.callbacks());
    ASSERT_EQ(outputs.size(), 1u);
    EXPECT_EQ(stub->count(test::GeminiStub::Kind::Describe), 1);
    EXPECT_EQ(stub->count(test::GeminiStub::Kind::Speech), 1);
    const auto done = rec.events_of("voice", "done");
    ASSERT_EQ(done.size(), 1u);
    EXPECT_EQ(done[0].info["audio_engine"], "gemini");
    EXPECT_EQ(done[0].info["audio_model"], config::get_string("GEMINI_TTS_MODEL"));
    // The ratio alone sets the size here: "1:1" gives 1080 x 1080, although the picture is 320 x
    // 240.
    EXPECT_EQ(test::probe_video_size(outputs[0]), std::make_pair(1080, 1080));
    const Json log = Json::parse(test::read_text(project_dir() / "in_tavelorin_log.json"));
    EXPECT_EQ(log["total_images"], 1);
    const double speech_s = done[0].info["tts_ms"].get<double>() / 1000.0;
    // Speech costs 0.001 per second and a description 0.0015, so a take of 2 s gives 0.0035. The
    // tolerance leaves room for a figure rounded to four decimals.
    EXPECT_NEAR(log["estimated_api_cost_usd"].get<double>(), speech_s * 0.001 + 0.0015, 0.00006);
}

TEST_F(ProcessAllTest, SpeechFailureFallsBackToTheSystemVoice) {
    test::write_picture(dir / "in" / "a.jpg", 320, 240);
    Recorder rec;
    Callbacks cb = rec.callbacks();
    auto events = cb.image_progress;
    cb.image_progress = [&](long long id, const std::string& p, const std::string& s,
                            const Json& i) {
        events(id, p, s, i);
        if (p == "text" && s == "done") {
            // The fault applies to the next request. It is ordered only once the description is
            // done, because ordered earlier it would hit the description instead of the speech.
            stub->fail_next(test::GeminiStub::Fault::ServerError); // the speech request
        }
    };
    const auto outputs = process_all((dir / "in").string(), "1:1", project_dir(),
                                     tav::project::ExportMode::PerImage, cb);
    ASSERT_EQ(outputs.size(), 1u);
    EXPECT_TRUE(rec.logged_part("; using the system voice."));
    const auto done = rec.events_of("voice", "done");
    ASSERT_EQ(done.size(), 1u);
    EXPECT_EQ(done[0].info["audio_engine"], "macos");
    EXPECT_EQ(done[0].info["audio_voice"], config::get_string("TTS_VOICE"));
    // The system voice has no model name, so the field is null; keeping the Gemini model there
    // would misstate what made the take.
    EXPECT_TRUE(done[0].info["audio_model"].is_null());
}

// A narration the system voice made because Gemini speech failed is said at the end of the run
// and written in the log, in this desktop's words.
TEST_F(ProcessAllTest, AFallbackIsSaidAtTheEndAndWrittenInTheLog) {
    const fs::path doc = make_project({"a.jpg", "b.jpg"}, {"A red door.", "A blue sky."},
                                      [](Json& d) { d["tts_engine"] = "gemini"; });
    // compose() starts from finished descriptions, so the first request is the speech for picture
    // 1. That one fails, and picture 2 is spoken by Gemini as usual.
    stub->fail_next(test::GeminiStub::Fault::ServerError);
    Recorder rec;
    ASSERT_EQ(compose(doc, project_dir(), {}, rec.callbacks()).size(), 2u);
    EXPECT_TRUE(rec.logged_part("  1 picture was read by System voice \u2014 Gemini speech failed: "
                                "Gemini API error: HTTP 500"));
    const std::string text = test::read_text(project_dir() / "in_tavelorin_log.json");
    // The engine id "macos" may appear in the log, as the search respects case; what must not
    // appear is the name of the other desktop in words meant for people.
    EXPECT_EQ(text.find("macOS"), std::string::npos);
    const Json log = Json::parse(text);
    ASSERT_EQ(log["narration_fallbacks"].size(), 1u) << text;
    const Json& fallback = log["narration_fallbacks"][0];
    EXPECT_EQ(fallback["id"], 1);
    EXPECT_EQ(fallback["read_by"], "System voice");
    EXPECT_EQ(fallback["voice"], config::get_string("TTS_VOICE"));
    EXPECT_EQ(fallback["reason"].get<std::string>().rfind("Gemini speech failed: Gemini API", 0),
              0u);
    // The project's chosen voice is not rewritten: only the take says what read it.
    EXPECT_EQ(project::read_project(doc)["tts_engine"], "gemini");
    // Only what Gemini spoke is counted as paid for.
    const auto gemini_take = rec.events_of("voice", "done").at(1).info;
    ASSERT_EQ(gemini_take["audio_engine"], "gemini");
    // Both descriptions are counted, 2 x 0.0015, but only one take; the seconds read by the system
    // voice are free.
    EXPECT_NEAR(log["estimated_api_cost_usd"].get<double>(),
                gemini_take["tts_ms"].get<double>() / 1000.0 * 0.001 + 2 * 0.0015, 0.00006);

    // A run where Gemini speaks writes no fallbacks.
    Recorder clean;
    compose(doc, project_dir(), {}, clean.callbacks());
    // The key is left out altogether when nothing fell back, so a reader of the log can test for
    // its presence alone.
    EXPECT_FALSE(clean.logged_part("read by System voice"));
    EXPECT_FALSE(Json::parse(test::read_text(project_dir() / "in_tavelorin_log.json"))
                     .contains("narration_fallbacks"));
}

TEST_F(ProcessAllTest, AGermanProjectIsDescribedInGermanAndFallsBackToAGermanVoice) {
    // Set before process_all(), whose import writes both choices into the new project, as the
    // checks on the document show.
    config::set("DESCRIPTION_LANGUAGE", "de");
    config::set("DESCRIPTION_DETAIL", "brief");
    test::write_picture(dir / "in" / "a.jpg", 320, 240);
    Recorder rec;
    Callbacks cb = rec.callbacks();
    auto events = cb.image_progress;
    cb.image_progress = [&](long long id, const std::string& p, const std::string& s,
                            const Json& i) {
        events(id, p, s, i);
        if (p == "text" && s == "done") {
            stub->fail_next(test::GeminiStub::Fault::ServerError); // the speech request
        }
    };
    ASSERT_EQ(process_all((dir / "in").string(), "1:1", project_dir(),
                          tav::project::ExportMode::PerImage, cb)
                  .size(),
              1u);
    // Describing comes before speaking, so the first request the stub saw is the one that carries
    // the prompt.
    const auto describe = stub->requests().front();
    EXPECT_NE(describe.prompt.find("\n\nKeep the description brief: "), std::string::npos);
    EXPECT_NE(describe.prompt.find("\n\nWrite the whole description in German."),
              std::string::npos);
    const Json doc = project::read_project(project_dir() / "in_tavelorin.json");
    EXPECT_EQ(doc["description_language"], "de");
    EXPECT_EQ(doc["description_detail"], "brief");
    const auto done = rec.events_of("voice", "done");
    ASSERT_EQ(done.size(), 1u);
    EXPECT_EQ(done[0].info["audio_engine"], "macos");
    // The fallback follows the project's language: the configured system voice is English, so a
    // German one has to take its place.
    EXPECT_EQ(done[0].info["audio_voice"], "German");
}

TEST_F(ProcessAllTest, CancelledAnalysisComposesNothing) {
    test::write_picture(dir / "in" / "a.jpg", 64, 48);
    Callbacks cb;
    // Cancelled from the very first check on, so the analysis yields nothing to render, and
    // process_all() must stop there and not go on to speech.
    cb.cancel = [] { return true; };
    EXPECT_TRUE(process_all((dir / "in").string(), "16:9", project_dir(),
                            tav::project::ExportMode::PerImage, cb)
                    .empty());
    EXPECT_EQ(stub->count(test::GeminiStub::Kind::Speech), 0);
}

} // namespace
} // namespace tav::pipeline
