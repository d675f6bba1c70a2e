// One picture made into one piece of video: its sound (a narration, reused or synthesised, or a
// silent hold), fade room, the framed still, and a transport-stream piece or a finished MP4.
#pragma once

#include "core/callbacks.h"
#include "core/media/audio.h"
#include "core/media/finish.h"
#include "core/project/document.h"

#include <filesystem>
#include <future>
#include <optional>
#include <string>

namespace tav::pipeline {

struct SegmentSpec {
    int position = 0; // 0-based place in the list being composed
    int out_w = 1920;
    int out_h = 1080;
    std::string fps = "30000/1001";
    project::SpeechEngine engine = project::SpeechEngine::System;
    std::string voice;                // the project's voice for that engine
    std::optional<std::string> model; // the Gemini speech model (absent for the system engine)
    int rate = 100;                   // speaking rate in percent
    std::string fallback_voice;       // the system voice when Gemini fails; empty: TTS_VOICE
    long long leading_ms = 0;
    long long trailing_ms = 0;
    std::filesystem::path narration_dir; // the project's tts_clips folder
    std::filesystem::path temp_dir;
    bool as_transport_stream = false;
    std::filesystem::path final_dir; // where a finished MP4 goes
    long long fade_in_ms = 0;
    long long fade_out_ms = 0;
    project::OnConflict on_conflict = project::OnConflict::Overwrite;
    long long blank_hold_ms = 5000;
    bool randomize_blank = false;
    std::optional<std::string> output_name; // absent: the entry's own per-picture name
    // A finished MP4 carries its narration as captions: a subtitle stream and caption files.
    bool captions = false;
    std::string captions_language = "eng";
    // A finished MP4's sound: the music under the narration and the even loudness, both decided
    // before its one encode.
    std::optional<media::MusicChoice> music;
    bool normalize_loudness = false;
    // A transport-stream piece: the sample frame where its sound starts in the joined track. Its
    // picture ends on the video frame nearest to where its sound ends, so that picture and sound
    // stay together along the whole join.
    std::size_t track_start = 0;
    // The framed still, already being made by prepare_still; invalid: made by render_segment.
    std::shared_future<void> still_ready;
    // Only the sound (for the books): no still is made and no video encoded.
    bool sound_only = false;
};

struct SegmentResult {
    std::filesystem::path piece; // the TS piece or the finished MP4
    std::filesystem::path still; // the framed still, for transitions
    // The narration as heard in the piece: its text, where it starts and how long it lasts (ms).
    // Empty text for a silent still.
    std::string narrated_text;
    long long narration_start_ms = 0;
    long long narration_ms = 0;
    // The sound track as it goes into the video (a piece's sound is laid under the join) and its
    // length in sample frames at its sample rate.
    std::filesystem::path sound;
    media::SoundFileInfo sound_info;
    // A finished MP4 with music asked for: whether the music went in, or why it could not.
    bool music_added = false;
    std::optional<std::string> music_error;
};

// Speaks `text` with `used` into "tts_img{id}.wav" in `folder` (made when missing) and returns
// the take's entry members (project::narration_take_keys(), digest included). The sound is
// made under a temporary name and renamed onto the take only when it is complete, so a failure
// leaves the previous take as it was. The render and the review rows both make takes here, which
// is what lets a render reuse a take made in a row.
Json make_narration_take(const std::string& text, const std::filesystem::path& folder, long long id,
                         const project::SpeechSettings& used);

// The engine, voice, model and rate a picture's narration is wanted in: the spec's, with the
// picture's own voice for that engine.
project::SpeechSettings wanted_speech(const Json& entry, const SegmentSpec& spec);

// The framed still's path for a picture at `spec.position`.
std::filesystem::path still_path(const SegmentSpec& spec);

// Starts making the picture's framed still on another thread, so that it is ready when the
// picture's turn comes while the encoder is still busy with the one before. It starts once
// `after` is done (when given), so that one full-size picture is decoded at a time.
std::shared_future<void> prepare_still(const Json& entry, const SegmentSpec& spec,
                                       std::shared_future<void> after = {});

// Renders one picture: a picture-only transport-stream piece, or a finished MP4 made in one
// encode with its sound, music, captions and loudness. Records a new take, `tts_ms` and
// `segment_ms` in `entry` (the driver's own copy) and reports through `callbacks` (messages and
// per-picture events). Throws on any failure; a disk without room throws OutOfSpace, and the
// system voice never stands in for a take that failed for lack of room.
SegmentResult render_segment(Json& entry, const SegmentSpec& spec, const Callbacks& callbacks);

} // namespace tav::pipeline
