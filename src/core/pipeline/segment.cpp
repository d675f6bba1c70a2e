/*
 * Turns one entry into its sound and, unless only the sound is wanted, into a picture-only
 * transport-stream piece or a finished video. The sound comes first because its measured length
 * decides how long the picture lasts; the still may be made on another thread meanwhile and is
 * waited for just before it is needed. Narrations and finished videos are written under temporary
 * names and renamed when complete. The entry passed in is changed along the way, so the caller
 * sees the new take and the lengths.
 */
#include "core/pipeline/segment.h"

#include "core/config.h"
#include "core/disk_space.h"
#include "core/imaging/render.h"
#include "core/json_io.h"
#include "core/media/audio.h"
#include "core/media/encode.h"
#include "core/media/finish.h"
#include "core/pipeline/captions.h"
#include "core/project/document.h"
#include "core/project/entry.h"
#include "core/services/speech.h"
#include "core/temp_folder.h"

#include <cmath>
#include <cstdio>
#include <random>
#include <system_error>

namespace tav::pipeline {

namespace fs = std::filesystem;

namespace {

// Pads with zeros to at least four digits: 7 gives "0007", while 12345 keeps all five.
std::string four_digits(long long n) {
    char text[32];
    std::snprintf(text, sizeof text, "%04lld", n);
    return text;
}

// Synthesises into a temporary name beside the target and renames it onto the target only when
// the synthesis succeeded, so a failure never damages the file an earlier take points at.
services::TTSResult synthesize_into(const std::string& text, const fs::path& folder,
                                    const std::string& file_name, const std::string& voice,
                                    project::SpeechEngine engine,
                                    const std::optional<std::string>& model, int rate) {
    fs::create_directories(folder);
    const fs::path temp_path = partial_path(folder / file_name);
    const std::string temp_name = temp_path.filename().string();
    try {
        services::TTSResult result =
            services::synthesize(text, folder, temp_name, voice, engine, model, rate);
        fs::rename(temp_path, folder / file_name);
        // The result must name the final file, since the temporary one is gone after the rename.
        result.wav_path = folder / file_name;
        return result;
    } catch (...) {
        std::error_code ec;
        // The error_code form does not throw, so a failed clean-up cannot replace the synthesis
        // error that is passed on.
        fs::remove(temp_path, ec);
        throw;
    }
}

// Ties go to the even second under the default rounding mode: 2500 ms gives 2 and 3500 ms gives 4.
// It serves only the log line; the lengths in use stay in milliseconds.
long long round_half_even_seconds(long long ms) {
    return static_cast<long long>(std::nearbyint(static_cast<double>(ms) / 1000.0));
}

} // namespace

// The model is left empty for an engine that does not use one, so a model set in the spec never
// becomes part of that engine's settings.
project::SpeechSettings wanted_speech(const Json& entry, const SegmentSpec& spec) {
    return {spec.engine, project::entry_voice(entry, spec.engine, spec.voice),
            project::speaks_with_model(spec.engine) ? spec.model.value_or("") : std::string(),
            spec.rate};
}

Json make_narration_take(const std::string& text, const fs::path& folder, long long id,
                         const project::SpeechSettings& used) {
    const services::TTSResult result = synthesize_into(
        text, folder, project::narration_file_name(id), used.voice, used.engine,
        project::speaks_with_model(used.engine) ? std::optional(used.model) : std::nullopt,
        used.rate);
    Json take = Json::object();
    project::record_narration_take(take, result.wav_path, text, used, result.duration_ms);
    return take;
}

// The name depends only on the folder and the position, so prepare_still and render_segment arrive
// at the same file without handing the path over.
fs::path still_path(const SegmentSpec& spec) {
    return spec.temp_dir / ("frame_" + four_digits(spec.position) + ".ppm");
}

std::shared_future<void> prepare_still(const Json& entry, const SegmentSpec& spec,
                                       std::shared_future<void> after) {
    // The task holds its own copies of the entry, size and path, so the caller may change or drop
    // its objects while it runs. As the future comes from std::async, releasing the last copy of
    // it blocks until the task has ended.
    return std::async(std::launch::async,
                      [entry, out_w = spec.out_w, out_h = spec.out_h, path = still_path(spec),
                       after = std::move(after)] {
                          if (after.valid()) {
                              after.wait(); // its failure is its own picture's to report
                          }
                          imaging::write_still_ppm(imaging::render_framed(entry, out_w, out_h),
                                                   path);
                      })
        .share();
}

// Runs in a fixed order: narration or silence, fade room, sound measurement, then the picture. An
// entry without an id is reported under its 1-based position. Failures leave as exceptions, and by
// then `entry` may already hold a new take or lengths.
SegmentResult render_segment(Json& entry, const SegmentSpec& spec, const Callbacks& callbacks) {
    const project::EntryView view(entry);
    const long long id = view.id_if_any().value_or(spec.position + 1);
    const std::string pos = four_digits(spec.position);
    const int n = spec.position + 1;
    const std::string description = view.spoken_text();
    const fs::path audio_path = spec.temp_dir / ("audio_" + pos + ".wav");

    long long sound_ms = 0;
    long long narration_ms = 0;
    if (description.empty()) {
        long long hold = spec.blank_hold_ms;
        if (spec.randomize_blank) {
            // One generator for each thread, so pictures rendered in parallel need no lock. The
            // distribution requires the configured minimum not to exceed the maximum.
            static thread_local std::mt19937 rng{std::random_device{}()};
            std::uniform_int_distribution<long long> offset(config::get_int("BLANK_RANDOM_MIN_MS"),
                                                            config::get_int("BLANK_RANDOM_MAX_MS"));
            // The offset may be negative, so a random hold is kept to at least one second: 5000 ms
            // with an offset of -4500 gives 1000, not 500. A fixed hold is only kept above zero.
            hold = std::max<long long>(1000, spec.blank_hold_ms + offset(rng));
        }
        sound_ms = media::build_silent_audio(std::max<long long>(1, hold), audio_path);
        entry["tts_ms"] = 0;
        // A take left from an earlier description must not stay attached to a picture that is now
        // silent.
        entry.erase("audio_path");
        entry.erase("audio_text");
        callbacks.log("  Image " + std::to_string(n) + ": no description \u2014 " +
                      std::to_string(round_half_even_seconds(sound_ms)) + "s silent still");
    } else {
        const bool gemini = spec.engine == project::SpeechEngine::Gemini;
        const bool server = spec.engine == project::SpeechEngine::Server;
        const project::SpeechSettings wanted = wanted_speech(entry, spec);

        Json done = Json::object();
        fs::path narration;
        // An existing take is reused only if it matches this text and the wanted settings. Its
        // members are copied into `done` for the event below, and the entry itself stays as it is.
        if (auto reused = project::current_narration(entry, description, wanted,
                                                     spec.narration_dir.parent_path())) {
            narration = *reused;
            callbacks.log("  Using approved audio for image " + std::to_string(n));
            for (const auto& key : project::narration_take_keys()) {
                if (entry.contains(key)) {
                    done[key] = entry[key];
                }
            }
            // A take of the chosen engine is no stand-in, whatever it once was.
            done.erase("audio_fallback");
            done["audio_path"] = narration.string();
        } else {
            callbacks.image(id, "voice", "start");
            try {
                // The inner try may swap the voice; the outer one reports whatever failure is
                // left, including that of the system voice, as this picture's voice error.
                try {
                    done = make_narration_take(description, spec.narration_dir, id, wanted);
                } catch (const OutOfSpace&) {
                    throw; // another voice would find no more room
                } catch (const std::exception& first) {
                    if (!gemini && !server) {
                        throw;
                    }
                    const std::string failed =
                        std::string(gemini ? "Gemini speech" : "The speech server") + " failed";
                    const std::string error = safe_excerpt(first.what());
                    callbacks.log("  " + failed + " for image " + std::to_string(n) + " (" + error +
                                  "); using the system voice.");
                    done = make_narration_take(description, spec.narration_dir, id,
                                               {project::SpeechEngine::System,
                                                spec.fallback_voice.empty()
                                                    ? config::get_string("TTS_VOICE")
                                                    : spec.fallback_voice,
                                                "", spec.rate});
                    // The take says it stands in for the chosen voice, and why, wherever it goes.
                    done["audio_fallback"] = failed + ": " + error;
                }
            } catch (const std::exception& e) {
                callbacks.image(id, "voice", "error", Json{{"reason", e.what()}});
                throw;
            }
            narration = spec.narration_dir / project::narration_file_name(id);
            // The driver's copy knows what read the picture, so that the log's cost counts only
            // what the paid service spoke.
            project::adopt_narration_take(entry, done);
        }
        auto tts = entry.find("tts_ms");
        // Null tells the listener that the length of the take is not known.
        done["tts_ms"] = tts != entry.end() ? *tts : Json(nullptr);
        callbacks.image(id, "voice", "done", done);
        sound_ms =
            media::build_padded_audio(narration, spec.leading_ms, spec.trailing_ms, audio_path);
        // What remains after the silences is the speech itself: 6200 ms of sound with 500 before
        // and 700 after leaves 5000. Negative silences count as none.
        narration_ms = std::max(0LL, sound_ms - std::max(0LL, spec.leading_ms) -
                                         std::max(0LL, spec.trailing_ms));
    }

    fs::path final_audio = audio_path;
    long long total_ms = sound_ms;
    // Fade room is extra silence around the padded sound, written to a second file, so the picture
    // can fade without covering speech. From here on `total_ms` includes it, and so does
    // `segment_ms`.
    if (spec.fade_in_ms != 0 || spec.fade_out_ms != 0) {
        final_audio = spec.temp_dir / ("audio_f_" + pos + ".wav");
        total_ms =
            media::add_silence_padding(audio_path, spec.fade_in_ms, spec.fade_out_ms, final_audio);
    }
    entry["segment_ms"] = total_ms;

    // The still is waited for as late as can be, so that the sound is measured while it is made.
    const fs::path still = still_path(spec);
    // Two flags because the encode can run twice: `still_made` keeps the second run from making
    // the picture again, and `still_failed` tells a picture fault from a music fault.
    bool still_made = false;
    bool still_failed = false;
    const auto make_still = [&] {
        if (still_made) {
            return;
        }
        try {
            if (spec.still_ready.valid()) {
                spec.still_ready.get(); // rethrows what went wrong while it was made
            } else {
                imaging::write_still_ppm(imaging::render_framed(entry, spec.out_w, spec.out_h),
                                         still);
            }
        } catch (...) {
            still_failed = true;
            throw;
        }
        still_made = true;
    };

    SegmentResult result;
    result.still = still;
    result.narrated_text = description;
    // Counted from the start of the final sound: a 500 ms fade-in and 300 ms of leading silence
    // put the first word at 800 ms.
    result.narration_start_ms = std::max(0LL, spec.fade_in_ms) + std::max(0LL, spec.leading_ms);
    result.narration_ms = narration_ms;
    if (description.empty()) {
        result.narration_start_ms = 0;
    }

    result.sound = final_audio;
    result.sound_info = media::sound_file_info(final_audio);
    // Leaves before the still is waited for, so `result.still` is only a path here, and no
    // "render" event is sent.
    if (spec.sound_only) {
        return result;
    }

    if (spec.as_transport_stream) {
        result.piece = spec.temp_dir / ("seg_" + pos + ".ts");
        const media::FrameRate rate = media::parse_frame_rate(spec.fps);
        const int sample_rate = result.sound_info.sample_rate;
        // Both ends are rounded on the joined track and then subtracted, so rounding errors do not
        // add up from piece to piece. At 48000 Hz and 30000/1001 fps a frame is 1601.6 samples;
        // with pieces of 240000 samples, the fourth runs from 449.55 to 599.4, that is from frame
        // 450 to 599, and gets 149 frames where the first got 150.
        const long long first = media::video_frame_at(spec.track_start, sample_rate, rate);
        const long long last =
            media::video_frame_at(spec.track_start + result.sound_info.frames, sample_rate, rate);
        make_still();
        media::still_to_piece_ts(still, result.piece, spec.fps, last - first, total_ms,
                                 spec.fade_in_ms, spec.fade_out_ms);
        callbacks.image(id, "render", "done");
        return result;
    }

    const std::vector<Cue> cues =
        spec.captions ? narration_cues(description, result.narration_start_ms, result.narration_ms)
                      : std::vector<Cue>();
    fs::path out = spec.final_dir / (spec.output_name ? *spec.output_name
                                                      : project::per_image_output_basename(entry));
    if (spec.on_conflict == project::OnConflict::Rename) {
        // With captions the name must also be free for the .srt and .vtt files, or they could land
        // on those of another video. This has to be settled before the partial name is derived
        // from it.
        out = cues.empty() ? media::unique_path(out) : media::unique_path(out, {".srt", ".vtt"});
    }
    media::Companions companions;
    if (!cues.empty()) {
        const fs::path srt = spec.temp_dir / ("captions_" + pos + ".srt");
        write_subtitle_feed(srt, cues);
        companions.captions_srt = srt;
        companions.captions_language = spec.captions_language;
    }
    const std::vector<std::string> track = {"-i", final_audio.string()};
    const fs::path bed = spec.temp_dir / ("bed_" + pos + ".wav");
    // Called once or twice, with music and then without. The sound is prepared before make_still,
    // which gives a still in the making more time.
    const auto encode = [&](const std::optional<media::MusicChoice>& music, const fs::path& to) {
        const media::SoundInputs sound = media::prepare_sound(
            track, total_ms, music, spec.normalize_loudness, bed, {final_audio});
        make_still();
        media::still_to_video(still, sound, companions, to, spec.fps, total_ms, spec.fade_in_ms,
                              spec.fade_out_ms);
    };
    // Encoded under a hidden name beside the target and renamed only when complete: a failed or
    // killed encode then neither leaves a broken video nor destroys the one it would replace.
    const fs::path partial = partial_path(out);
    try {
        bool done = false;
        if (spec.music) {
            try {
                encode(spec.music, partial);
                result.music_added = true;
                done = true;
            } catch (const std::exception& e) {
                // A track that cannot be mixed leaves the video without music, as long as the
                // render goes on; a picture that could not be framed is no music fault.
                if (callbacks.cancelled() || still_failed) {
                    throw;
                }
                // The reason is kept for the caller, and `done` stays false so that the encode
                // below runs without music.
                result.music_error = e.what();
            }
        }
        if (!done) {
            encode(std::nullopt, partial);
        }
        // Until this rename a video already at `out` is untouched; after it, a later failure no
        // longer removes the new one.
        fs::rename(partial, out);
    } catch (...) {
        std::error_code ec;
        fs::remove(partial, ec);
        throw;
    }
    // Caption files follow their video, never come before it.
    place_caption_files(out, cues, callbacks);
    media::verify_duration(out, total_ms, [&callbacks](const std::string& m) { callbacks.log(m); });
    callbacks.image(id, "render", "done");
    result.piece = out;
    return result;
}

} // namespace tav::pipeline
