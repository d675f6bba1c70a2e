// A video's sound made even and mixed before it is encoded: the music bed under the track and
// the gain that brings it to the target loudness, measured on the sound files themselves so that
// the video's one encode applies them.
#pragma once

#include "core/media/encode.h"

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace tav::media {

// The loudness every video is brought to: EBU R 128 integrated loudness and the true-peak
// ceiling the normaliser aims under (the encoder may add a few tenths of a decibel).
inline constexpr double kTargetLufs = -16.0;
inline constexpr double kTargetTruePeakDb = -1.5;

struct MusicChoice {
    std::filesystem::path track;
    double volume = 0.22;
    long long fade_in_ms = 0;
    long long fade_out_ms = 0;
    bool duck = true;
};

// What the loudness measurement of a sound found (FFmpeg's loudnorm first pass).
struct Loudness {
    double integrated = 0; // LUFS
    double true_peak = 0;  // dBTP
    double range = 0;      // LU
    double threshold = 0;  // LUFS
    double offset = 0;     // LU
};

// The filter that applies a measurement: one gain for the whole sound, followed by a peak limiter
// when the gain alone would take the true peak a little over the ceiling, or FFmpeg's dynamic
// normaliser when it would take it far over.
std::string loudnorm_filter(const Loudness& measured);

// The sound of a video about to be encoded: `track` opens the sound track as FFmpeg input 0 (a
// WAV, or a concat list of them) and lasts `length_ms`; `track_wavs`, when given, are the WAV files
// it plays one after another. With music the bed is written to `bed_path` and mixed under it;
// with loudness the mix is measured now (read here from `track_wavs` when they are given and no
// music is mixed in, otherwise a sound-only FFmpeg pass; no picture decoded) and its gain goes
// into the graph. Throws UnsupportedMedia for a music track that is no usable sound and
// ProcessError for FFmpeg failures.
SoundInputs prepare_sound(const std::vector<std::string>& track, long long length_ms,
                          const std::optional<MusicChoice>& music, bool normalize_loudness,
                          const std::filesystem::path& bed_path,
                          const std::vector<std::filesystem::path>& track_wavs = {});

} // namespace tav::media
