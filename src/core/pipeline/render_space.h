// The disk space a render takes, estimated before it starts from what it will write, so that a
// render the disks have no room for is refused at once instead of failing part way.
#pragma once

#include <cstdint>
#include <string_view>
#include <vector>

namespace tav::pipeline {

struct PlannedPicture {
    double seconds = 0;          // the picture's whole piece: silences, narration, fades
    double new_take_seconds = 0; // a narration still to be made (0 when reused or silent)
};

struct RenderShape {
    int width = 1920;
    int height = 1080;
    bool sequence = false;            // pieces in the working folder, one video at the end
    bool fades = false;               // a second copy of a sound with the fade room
    bool extra_sound_pass = false;    // music or even loudness: the mixed sound as a file
    double transition_seconds = 0;    // all transitions of a sequence together
    int working_rate = 48000;         // the pieces' sound: 16-bit stereo at this rate
    int narration_rate = 48000;       // a take: 16-bit mono at this rate
    long long audio_bitrate = 192000; // the videos' sound, bits per second
};

struct RenderSpace {
    std::uintmax_t working = 0;    // the temporary folder, at its fullest
    std::uintmax_t videos = 0;     // the video folder
    std::uintmax_t narrations = 0; // the project's narration folder
};

// How long a narration of `text` lasts at `rate_percent`, rounded up from a speaking pace a
// little slower than the voices' own, so that the space is not underestimated.
double narration_seconds_estimate(std::string_view text, int rate_percent);

RenderSpace estimate_render_space(const RenderShape& shape,
                                  const std::vector<PlannedPicture>& pictures);

// The audio bitrate setting ("192k", "128000") in bits per second; 320 kbit/s when unreadable.
long long bitrate_bits(std::string_view setting);

} // namespace tav::pipeline
