// The in-memory sound that narration padding and music beds are built from: interleaved float
// samples, read from and written to 16-bit PCM WAV.
#pragma once

#include <cstddef>
#include <filesystem>
#include <functional>
#include <initializer_list>
#include <optional>
#include <vector>

namespace tav::media {

// The level that stands for silence in gains and ramps: -120 dB.
inline constexpr double kSilenceDb = -120.0;

// Whole frames in `ms` milliseconds at `sample_rate`, rounded down (negative counts as 0).
std::size_t frames_for_ms(long long ms, int sample_rate);
// Length of `frames` in whole milliseconds, rounded to the nearest (ties to even).
long long ms_for_frames(std::size_t frames, int sample_rate);

// A sound file's length in sample frames and its sample rate, from its header alone.
struct SoundFileInfo {
    std::size_t frames = 0;
    int sample_rate = 0;
};
SoundFileInfo sound_file_info(const std::filesystem::path& path);

class AudioBuffer {
public:
    AudioBuffer(int sample_rate = 48000, int channels = 2);

    // `ms` milliseconds of digital silence.
    static AudioBuffer silence(long long ms, int sample_rate = 48000, int channels = 2);
    // Any file libsndfile reads; throws std::runtime_error with a readable sentence on failure.
    static AudioBuffer read_wav(const std::filesystem::path& path);
    // The parts one after another; all must share sample rate and channel count.
    static AudioBuffer
    concatenate(std::initializer_list<std::reference_wrapper<const AudioBuffer>> parts);

    // Writes 16-bit PCM WAV, clipping to the 16-bit range.
    void write_wav(const std::filesystem::path& path) const;
    // Writes, as 16-bit PCM WAV and without ever holding it in memory, `total_frames` frames of
    // this sound repeated every frames() - crossfade_frames frames with every seam crossfaded as
    // append_crossfade does (crossfade_frames at most half the sound), then scaled by `gain_db`
    // and faded as apply_gain_db, fade_in and fade_out do. The result equals those steps done in
    // memory, sample for sample.
    void write_looped_wav(const std::filesystem::path& path, std::size_t total_frames,
                          std::size_t crossfade_frames, double gain_db, long long fade_in_ms,
                          long long fade_out_ms) const;

    int sample_rate() const { return sample_rate_; }
    int channels() const { return channels_; }
    std::size_t frames() const { return samples_.size() / static_cast<std::size_t>(channels_); }
    long long length_ms() const { return ms_for_frames(frames(), sample_rate_); }
    const std::vector<float>& samples() const { return samples_; }
    std::vector<float>& samples() { return samples_; }

    // Reserves room for `frames` frames, so that appends up to that size never reallocate.
    void reserve_frames(std::size_t frames);

    void append(const AudioBuffer& other);
    void append_silence(long long ms);
    // Joins `other` after this sound with a crossfade of `ms`: this sound without its last ms;
    // then its last ms ramped linearly from full to silence summed with the first ms of `other`
    // ramped from silence to full; then `other` without its first ms. The crossfade is limited
    // to the shorter of the two. `max_frames` cuts the result short (nothing past it is
    // copied). `other` may be this very buffer.
    void append_crossfade(const AudioBuffer& other, long long ms,
                          std::optional<std::size_t> max_frames = std::nullopt);

    // The part from `begin_ms` up to `end_ms` (absent: the end), clamped to the sound.
    AudioBuffer slice_ms(long long begin_ms, std::optional<long long> end_ms = std::nullopt) const;
    // Keeps only the first `ms` milliseconds.
    void truncate_ms(long long ms);

    void apply_gain_db(double db);
    // Linear ramps in amplitude over min(ms, length): up from silence, or down to silence.
    void fade_in(long long ms);
    void fade_out(long long ms);

    // Mono is copied to both channels; stereo to mono averages; more than two channels go to
    // stereo with the extra channels spread evenly over both sides.
    void set_channels(int channels);
    // High-quality resampling (libsoxr); the new length is the old one scaled, rounded.
    void set_sample_rate(int sample_rate);

private:
    int sample_rate_;
    int channels_;
    std::vector<float> samples_;
};

} // namespace tav::media
