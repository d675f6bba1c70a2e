// Background music: the tracks on offer (shipped and the user's library), adding a track to the
// library, the looped bed of exact length, and mixing it under a finished video.
#pragma once

#include "core/media/audio.h"

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace tav::media {

struct MusicTrack {
    std::string name; // the file name without its extension, case kept
    std::filesystem::path path;
};

// The folders searched for tracks, in order of precedence: the shipped assets/music, then the
// user's library.
std::vector<std::filesystem::path> music_folders();
// $XDG_DATA_HOME/tavelorin/music.
std::filesystem::path user_music_dir();

// Every track, the first of each display name winning, sorted by display name ignoring case.
std::vector<MusicTrack> list_music_tracks();
// The track with exactly this display name, or nothing ("" gives nothing).
std::optional<std::filesystem::path> resolve_track_path(const std::string& name);
// Copies the picked file into the user's library (contents, permission bits and times),
// replacing a file of the same name, and returns the display name it gets there.
std::string import_user_track(const std::filesystem::path& picked);

// The track looped with crossfaded seams to exactly `length_ms`, at `volume` (never amplified),
// faded in and out, written as 16-bit PCM WAV at TTS_SAMPLE_RATE, stereo. The track is opened
// only by the guarded probe and decode. Returns `out_wav`. Throws UnsupportedMedia for a track
// that is no usable sound.
std::filesystem::path build_music_bed(const std::filesystem::path& track, long long length_ms,
                                      const std::filesystem::path& out_wav, double volume,
                                      long long fade_in_ms, long long fade_out_ms,
                                      std::optional<long long> crossfade_ms = std::nullopt);

// The crossfade a loop of `track` uses: the request limited to 0 ... half the track.
long long loop_crossfade_ms(const AudioBuffer& track, long long crossfade_ms);
// The bed's sound material without any file work: `track` repeated with crossfaded seams of
// min(crossfade, half the track) until it covers max(1, length_ms), then cut to that length.
// A track under 50 ms gives silence. `track` must be in the working format.
void loop_to_length(AudioBuffer& track, long long length_ms, long long crossfade_ms);

// The filter graph that mixes the bed (input 1) under the video's sound (input 0).
std::string music_filter_graph(bool duck);

} // namespace tav::media
