// How loud a file's sound is, as FFmpeg's EBU R 128 meter reports it.
#pragma once

#include <filesystem>

namespace tav::test {

struct Loudness {
    double lufs = 0;      // integrated loudness
    double true_peak = 0; // dBTP
};

// The ebur128 filter's summary of the file's first sound stream.
Loudness measure_loudness(const std::filesystem::path& file);

} // namespace tav::test
