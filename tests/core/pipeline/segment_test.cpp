/*
 * Renders single pictures through render_segment with real files in a temporary folder, then
 * checks the lengths stored in the entry, the events reported and the files left behind. The
 * fixture supplies a source picture, the folders, an entry and a spec that tests adjust. A
 * recorded narration is described by the info of the "voice"/"done" event, and a test that wants
 * it reused must first copy that info into the entry, as the review panel would. The Gemini tests
 * take the same path against a stub session that counts speech requests and can be told to fail.
 */
#include "core/pipeline/segment.h"

#include "core/config.h"
#include "core/project/document.h"
#include "core/services/gemini.h"
#include "core/services/keystore.h"
#include "pipeline_fixtures.h"
#include "support/gemini_stub.h"
#include "support/temp_dir.h"

#include <gtest/gtest.h>

namespace tav::pipeline {
namespace {

namespace fs = std::filesystem;
using test::Recorder;

// One frame at 30000/1001 plus one AAC priming frame (1024 samples at 48 kHz), rounded up.
constexpr double kVideoToleranceMs = 60;

class SegmentTest : public ::testing::Test {
protected:
    void SetUp() override {
        // The voice in spec() comes from the settings, which are shared by the process; without
        // the reset one test's change would reach the next.
        config::reset_to_defaults();
        test::write_picture(dir / "src" / "pic.jpg", 640, 480);
        fs::create_directories(dir / "project" / "tts_clips");
        fs::create_directories(temp());
        fs::create_directories(videos());
    }

    Json entry_with(const std::string& description) {
        // Index 0 appears as image 1 in log lines and as tts_img0001.wav in the clips folder,
        // whereas the working files are numbered by the spec's position, from 0000.
        return project::make_entry(0, (dir / "src" / "pic.jpg").string(), 640, 480, "16:9",
                                   description);
    }

    SegmentSpec spec(const std::string& engine = "macos") {
        SegmentSpec s;
        s.out_w = 320;
        s.out_h = 180;
        s.engine = project::speech_engine(engine);
        // Voice and engine have to go together: Kore belongs to Gemini, and the other engine takes
        // the voice from the settings. A model is set for Gemini alone; a system voice take
        // reports its model as null.
        s.voice = engine == "gemini" ? "Kore" : config::get_string("TTS_VOICE");
        if (engine == "gemini") {
            s.model = "gemini-3.1-flash-tts-preview";
        }
        // The two pauses differ, so a sum that used one of them twice would show. A narration of
        // 1500 ms gives a segment of 700 + 1500 + 1000 = 3200 ms.
        s.leading_ms = 700;
        s.trailing_ms = 1000;
        s.narration_dir = clips();
        s.temp_dir = temp();
        s.final_dir = videos();
        return s;
    }

    fs::path clips() const { return dir / "project" / "tts_clips"; }
    fs::path temp() const { return dir / "temp"; }
    fs::path videos() const { return dir / "videos"; }

    // What the review panel does with a "voice"/"done" event.
    static void adopt(Json& entry, const Json& info) {
        // Adds and overwrites fields but removes none. Where a field has to disappear, as
        // audio_fallback does in the fallback test, project::adopt_narration_take is used instead.
        for (const auto& item : info.items()) {
            entry[item.key()] = item.value();
        }
    }

    test::TempDir dir;
};

TEST_F(SegmentTest, BlankDescriptionIsASilentStillOfTheHold) {
    Recorder rec;
    // Blanks and line breaks alone count as no description.
    Json entry = entry_with(" \n\t \n");
    // Fields left over from an earlier narration; the render must drop them, or the entry would
    // claim sound that the video does not have.
    entry["audio_path"] = "x.wav";
    entry["audio_text"] = "old";
    const auto result = render_segment(entry, spec(), rec.callbacks());

    // A picture without a description gets the _slideshow name; one with narration gets
    // _described.
    EXPECT_EQ(result.piece, videos() / "pic_slideshow.mp4");
    EXPECT_EQ(entry["tts_ms"], 0);
    // The spec sets no hold, so this is the default, and the 700 and 1000 ms pauses are not added
    // to it.
    EXPECT_EQ(entry["segment_ms"], 5000);
    EXPECT_FALSE(entry.contains("audio_path"));
    EXPECT_FALSE(entry.contains("audio_text"));
    EXPECT_TRUE(rec.logged("  Image 1: no description \u2014 5s silent still"));
    EXPECT_TRUE(rec.events_of("voice", "start").empty());
    EXPECT_TRUE(rec.events_of("voice", "done").empty());
    EXPECT_EQ(rec.events_of("render", "done").size(), 1u);
    EXPECT_NEAR(test::probe_seconds(result.piece) * 1000, 5000, kVideoToleranceMs);
    EXPECT_EQ(test::probe_video_size(result.piece), std::make_pair(320, 180));
    EXPECT_TRUE(fs::is_empty(clips()));
}

TEST_F(SegmentTest, RandomisedHoldNeverUnderOneSecond) {
    for (int i = 0; i < 3; ++i) {
        Recorder rec;
        Json entry = entry_with("");
        SegmentSpec s = spec();
        // The position numbers the sound, piece and still, so the three runs can share one working
        // folder.
        s.position = i;
        // As a transport stream the piece is named by its position, seg_0000.ts, and not after the
        // picture.
        s.as_transport_stream = true;
        s.blank_hold_ms = 1500;
        s.randomize_blank = true;
        const auto result = render_segment(entry, s, rec.callbacks());
        const long long ms = entry["segment_ms"].get<long long>();
        // The length is drawn at random, so only its bounds can be stated; the sound must then
        // match the drawn length to the millisecond.
        EXPECT_GE(ms, 1000);
        EXPECT_LE(ms, 4500);
        EXPECT_EQ(test::wav_ms(temp() / ("audio_000" + std::to_string(i) + ".wav")), ms);
        EXPECT_EQ(result.piece.filename(), "seg_000" + std::to_string(i) + ".ts");
        // The looped still is binary PPM: FFmpeg decodes it again for every frame.
        EXPECT_EQ(result.still.filename(), "frame_000" + std::to_string(i) + ".ppm");
        // P6 opens a binary PPM file; the plain text form opens with P3.
        EXPECT_EQ(test::read_text(result.still).substr(0, 2), "P6");
    }
}

TEST_F(SegmentTest, SystemVoiceTakeIsRecordedThenReusedOnlyWhileItsFileIsIntact) {
    Recorder first;
    Json entry = entry_with("A red door in a white wall.");
    const auto made = render_segment(entry, spec(), first.callbacks());

    ASSERT_EQ(first.events_of("voice", "start").size(), 1u);
    const auto done = first.events_of("voice", "done");
    ASSERT_EQ(done.size(), 1u);
    const Json info = done[0].info;
    const fs::path wav = clips() / "tts_img0001.wav";
    EXPECT_EQ(info["audio_path"], wav.string());
    EXPECT_EQ(info["audio_text"], "A red door in a white wall.");
    EXPECT_EQ(info["audio_engine"], "macos");
    EXPECT_EQ(info["audio_voice"], config::get_string("TTS_VOICE"));
    EXPECT_TRUE(info["audio_model"].is_null());
    // The digest ties the entry to these exact bytes; the third render below depends on it.
    EXPECT_EQ(info["audio_sha256"], project::file_sha256(wav));
    const long long tts = test::wav_ms(wav);
    EXPECT_EQ(info["tts_ms"], tts);
    EXPECT_EQ(entry["tts_ms"], tts);
    EXPECT_EQ(entry["segment_ms"], 700 + tts + 1000);
    EXPECT_EQ(test::files_with(clips(), ".partial").size(), 0u) << "no half-made narration stays";
    EXPECT_EQ(made.piece, videos() / "pic_described.mp4");
    EXPECT_NEAR(test::probe_seconds(made.piece) * 1000, 700 + tts + 1000, kVideoToleranceMs);

    // The panel adopts the take; blanks around the text do not matter.
    adopt(entry, info);
    entry["description"] = "  A red door in a white wall.\n";
    Recorder second;
    SegmentSpec ts = spec();
    ts.as_transport_stream = true;
    render_segment(entry, ts, second.callbacks());
    EXPECT_TRUE(second.logged("  Using approved audio for image 1"));
    EXPECT_TRUE(second.events_of("voice", "start").empty());
    // A reused take reports "done" with no "start" before it, so a listener must not count on the
    // two coming in pairs.
    ASSERT_EQ(second.events_of("voice", "done").size(), 1u);
    EXPECT_EQ(second.events_of("voice", "done")[0].info["audio_path"], wav.string());

    // Same length, other content (an undo restored old fields over a newer file): not reused.
    media::AudioBuffer::silence(tts, 48000, 1).write_wav(wav);
    // Checks the setup: with another length the take could be refused for that reason, and the
    // content would go untested.
    ASSERT_EQ(test::wav_ms(wav), tts);
    Recorder third;
    render_segment(entry, ts, third.callbacks());
    EXPECT_FALSE(third.logged("  Using approved audio for image 1"));
    // A "start" means that the narration was recorded anew.
    EXPECT_EQ(third.events_of("voice", "start").size(), 1u);
}

TEST_F(SegmentTest, TakeOutsideTheProjectsClipsFolderIsNeverUsed) {
    // A shared project's take points at a WAV elsewhere on disk with a matching digest.
    Recorder first;
    Json entry = entry_with("Two boats on a lake.");
    SegmentSpec ts = spec();
    ts.as_transport_stream = true;
    render_segment(entry, ts, first.callbacks());
    Json info = first.events_of("voice", "done").at(0).info;
    const fs::path elsewhere = dir / "elsewhere" / "tts_img0001.wav";
    fs::create_directories(elsewhere.parent_path());
    // Moving the file keeps its bytes, so text, voice and digest all still fit and only the folder
    // speaks against the take.
    fs::rename(clips() / "tts_img0001.wav", elsewhere);
    info["audio_path"] = elsewhere.string();
    adopt(entry, info);

    Recorder second;
    render_segment(entry, ts, second.callbacks());
    EXPECT_EQ(second.events_of("voice", "start").size(), 1u);
    // The new recording is back under its usual name in the clips folder, where the move had left
    // none.
    EXPECT_TRUE(fs::exists(clips() / "tts_img0001.wav"));
}

TEST_F(SegmentTest, FailedSynthesisLeavesTheStoredTakeUntouched) {
    const fs::path wav = clips() / "tts_img0001.wav";
    // Stands for a narration from an earlier render, under the very name the new one would take.
    media::AudioBuffer::silence(1234, 48000, 1).write_wav(wav);
    const std::string before = project::file_sha256(wav);

    Recorder rec;
    Json entry = entry_with("A garden.");
    // The spec still names the configured voice, so the failure also shows that the entry's own
    // voice goes before it.
    entry["macos_voice"] = "no-such-voice-anywhere";
    EXPECT_THROW(render_segment(entry, spec(), rec.callbacks()), std::exception);
    const auto errors = rec.events_of("voice", "error");
    ASSERT_EQ(errors.size(), 1u);
    EXPECT_FALSE(errors[0].info["reason"].get<std::string>().empty());
    EXPECT_TRUE(rec.events_of("voice", "done").empty());
    EXPECT_TRUE(rec.events_of("render", "done").empty());
    EXPECT_EQ(project::file_sha256(wav), before);
    // Neither the old take nor the folder may show a trace of the attempt: a partial file left
    // here would lie among the project's narrations.
    EXPECT_EQ(test::files_with(clips(), ".partial").size(), 0u);
}

TEST_F(SegmentTest, FadeRoomIsAddedAroundTheSound) {
    Recorder rec;
    Json entry = entry_with("Snow.");
    SegmentSpec s = spec();
    s.fade_in_ms = 500;
    s.fade_out_ms = 500;
    const auto result = render_segment(entry, s, rec.callbacks());
    const long long tts = entry["tts_ms"].get<long long>();
    // The fades are added outside the pauses and do not overlap them: a narration of 600 ms gives
    // 500 + 700 + 600 + 1000 + 500 = 3300 ms.
    EXPECT_EQ(entry["segment_ms"], 500 + 700 + tts + 1000 + 500);
    // The sound padded for the fades is a file of its own, marked by audio_f_.
    EXPECT_EQ(test::wav_ms(temp() / "audio_f_0000.wav"), 500 + 700 + tts + 1000 + 500);
    EXPECT_NEAR(test::probe_seconds(result.piece) * 1000, 500 + 700 + tts + 1000 + 500,
                kVideoToleranceMs);
}

TEST_F(SegmentTest, RenamePolicyKeepsAnExistingVideo) {
    // The contents need not be a real video: the name being taken is what leads to the _2.
    test::write_text(videos() / "pic_described.mp4", "older video");
    Recorder rec;
    Json entry = entry_with("A bridge.");
    SegmentSpec s = spec();
    s.on_conflict = tav::project::OnConflict::Rename;
    const auto result = render_segment(entry, s, rec.callbacks());
    EXPECT_EQ(result.piece, videos() / "pic_described_2.mp4");
    EXPECT_EQ(test::read_text(videos() / "pic_described.mp4"), "older video");
}

class SegmentGeminiTest : public SegmentTest {
protected:
    void SetUp() override {
        // An override replaces the base version, so it has to be called for the picture and the
        // folders to exist.
        SegmentTest::SetUp();
        stub = std::make_unique<test::GeminiSession>(kKey);
    }
    // Ends the session while the fixture's members, the temporary folder among them, are still
    // alive.
    void TearDown() override { stub.reset(); }
    static constexpr const char* kKey = "test-key-for-segment-renderer";
    std::unique_ptr<test::GeminiSession> stub;
};

TEST_F(SegmentGeminiTest, GeminiTakeIsReusedUntilTheModelChanges) {
    Recorder first;
    Json entry = entry_with("Three words here.");
    SegmentSpec s = spec("gemini");
    s.as_transport_stream = true;
    render_segment(entry, s, first.callbacks());
    EXPECT_EQ(stub->count(test::GeminiStub::Kind::Speech), 1);
    const Json info = first.events_of("voice", "done").at(0).info;
    EXPECT_EQ(info["audio_engine"], "gemini");
    EXPECT_EQ(info["audio_voice"], "Kore");
    EXPECT_EQ(info["audio_model"], "gemini-3.1-flash-tts-preview");
    // Without this the entry would not know of the take, and the second render would ask for
    // speech again.
    adopt(entry, info);

    Recorder second;
    render_segment(entry, s, second.callbacks());
    EXPECT_EQ(stub->count(test::GeminiStub::Kind::Speech), 1)
        << "a current take is not bought twice";

    // Text, voice and file stay as they were, so the second request can only come from the changed
    // model.
    s.model = "gemini-2.5-flash-preview-tts";
    Recorder third;
    render_segment(entry, s, third.callbacks());
    EXPECT_EQ(stub->count(test::GeminiStub::Kind::Speech), 2);
}

TEST_F(SegmentGeminiTest, GeminiFailureFallsBackToTheSystemVoice) {
    // Makes the next request fail with the HTTP 500 that the log line and the fallback reason
    // quote.
    stub->fail_next(test::GeminiStub::Fault::ServerError);
    Recorder rec;
    Json entry = entry_with("A quiet street at night.");
    SegmentSpec s = spec("gemini");
    // A voice other than the configured one, so the check on audio_voice below shows which of the
    // two spoke.
    s.voice = "Puck";
    const auto result = render_segment(entry, s, rec.callbacks());
    EXPECT_TRUE(rec.logged_part("  Gemini speech failed for image 1 (Gemini API error: HTTP 500"));
    EXPECT_TRUE(rec.logged_part("); using the system voice."));
    EXPECT_FALSE(rec.logged_part("macOS")) << "this desktop's voice is the system voice";
    const auto done = rec.events_of("voice", "done");
    // The failed attempt is not reported as a voice of its own: there is one "done", for the take
    // that was kept, and no "error".
    ASSERT_EQ(done.size(), 1u);
    EXPECT_EQ(done[0].info["audio_engine"], "macos");
    EXPECT_EQ(done[0].info["audio_voice"], config::get_string("TTS_VOICE"));
    EXPECT_TRUE(done[0].info["audio_model"].is_null());
    // The take says that it stands in for the chosen voice, and why.
    EXPECT_EQ(done[0].info["audio_fallback"].get<std::string>().rfind(
                  "Gemini speech failed: Gemini API error: HTTP 500", 0),
              0u)
        << done[0].info.dump();
    EXPECT_TRUE(rec.events_of("voice", "error").empty());
    EXPECT_TRUE(fs::exists(result.piece));

    // The next render asks Gemini again; its take no longer claims to stand in for anything.
    project::adopt_narration_take(entry, done[0].info);
    Recorder again;
    // The adopted take has the right text, but its engine is macos while the spec asks for gemini,
    // so it is not reused.
    render_segment(entry, s, again.callbacks());
    const auto redone = again.events_of("voice", "done");
    ASSERT_EQ(redone.size(), 1u);
    EXPECT_EQ(redone[0].info["audio_engine"], "gemini");
    EXPECT_FALSE(redone[0].info.contains("audio_fallback"));
    // The new info has no audio_fallback, and adopting it must also remove the one left from the
    // earlier take.
    project::adopt_narration_take(entry, redone[0].info);
    EXPECT_FALSE(entry.contains("audio_fallback"));
}

} // namespace
} // namespace tav::pipeline
