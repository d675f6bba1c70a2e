/*
 * Holds sound in memory as interleaved floats, one sample per channel in each frame, and goes
 * through 16-bit integers when reading and writing files. Reading divides by 32768 and writing
 * multiplies by it, so untouched 16-bit audio comes back unchanged. Fades, cuts and crossfades
 * turn milliseconds into whole frames and limit them to the sound's own length. Both WAV writers
 * feed one block writer through a callback, and the looped one works out each output frame from
 * its position alone. Joining needs equal sample rates and channel counts, so convert before
 * appending.
 */
#include "core/media/audio.h"

#include "core/disk_space.h"

#include <algorithm>
#include <cmath>
#include <sndfile.h>
#include <soxr.h>
#include <stdexcept>
#include <string>

namespace tav::media {

namespace {

// At -120 dB this is 10^-6. Scaled to 16 bits, a full-level sample times this gain is about 0.03,
// which rounds to 0.
const double kSilenceGain = std::pow(10.0, kSilenceDb / 20.0);

// Owns one libsndfile handle and closes it on every way out, exceptions included. A failed open
// leaves the handle null rather than throwing, so test get() before using it.
class SndFile {
public:
    SndFile(const std::filesystem::path& path, int mode, SF_INFO& info)
        : file_(sf_open(path.c_str(), mode, &info)) {}
    ~SndFile() {
        if (file_ != nullptr) {
            sf_close(file_);
        }
    }
    // A copy would close the same handle a second time.
    SndFile(const SndFile&) = delete;
    SndFile& operator=(const SndFile&) = delete;
    SNDFILE* get() const { return file_; }

private:
    SNDFILE* file_;
};

// The ramps shared by crossfades, fades and the streamed loop, so that all agree to the bit.
float ramp_down(std::size_t i, std::size_t n) {
    // With n = 4 the gains are about 1, 0.75, 0.5 and 0.25, so the first frame is untouched and
    // silence falls on the frame after the last. n must not be 0; callers ensure that by asking
    // only for i < n.
    const double t = static_cast<double>(i) / static_cast<double>(n);
    return static_cast<float>(1.0 + (kSilenceGain - 1.0) * t);
}

// The mirror of ramp_down: at any i the two gains add up to 1 + kSilenceGain, so a crossfade of
// equal signals keeps its level.
float ramp_up(std::size_t i, std::size_t n) {
    const double t = static_cast<double>(i) / static_cast<double>(n);
    return static_cast<float>(kSilenceGain + (1.0 - kSilenceGain) * t);
}

// The last of the n frames reaches silence.
float ramp_out(std::size_t i, std::size_t n) {
    // Using i + 1 shifts the ramp one frame early: with n = 4 the gains are about 0.75, 0.5, 0.25
    // and 0. A sound therefore ends on silence instead of one step above it.
    const double t = static_cast<double>(i + 1) / static_cast<double>(n);
    return static_cast<float>(1.0 + (kSilenceGain - 1.0) * t);
}

// Amplitude, not power: 20 dB gives 10, and -6 dB gives about 0.5.
float gain_of(double db) {
    return static_cast<float>(std::pow(10.0, db / 20.0));
}

short to_pcm16(float v) {
    // Clamping comes before the cast because converting an out-of-range float to short is
    // undefined. A sample of 1.0 becomes 32768 and is held at 32767, while -1.0 fits exactly as
    // -32768.
    return static_cast<short>(std::clamp(std::nearbyint(v * 32768.0f), -32768.0f, 32767.0f));
}

// Writes `total_frames` frames as 16-bit PCM WAV, asking `fill` for one block at a time.
void write_wav_blocks(
    const std::filesystem::path& path, int sample_rate, int channels, std::size_t total_frames,
    const std::function<void(std::size_t first, std::size_t count, short* out)>& fill) {
    SF_INFO info{};
    info.samplerate = sample_rate;
    info.channels = channels;
    info.format = SF_FORMAT_WAV | SF_FORMAT_PCM_16;
    SndFile file(path, SFM_WRITE, info);
    // Runs before the general error is thrown, so that a full disk is reported as such and not as
    // a libsndfile message.
    const auto disk_full_check = [&path] {
        throw_if_disk_full(path.parent_path(),
                           "couldn't write the sound file " + path.filename().string());
    };
    if (file.get() == nullptr) {
        disk_full_check();
        throw std::runtime_error("Couldn't write the sound file " + path.string() + ": " +
                                 sf_strerror(nullptr));
    }
    // Bounds the memory used, whatever the length. For 150000 frames, `fill` is asked for 65536,
    // 65536 and then 18928; for 0 frames it is not called at all.
    constexpr std::size_t kBlockFrames = 65536;
    std::vector<short> pcm;
    for (std::size_t first = 0; first < total_frames; first += kBlockFrames) {
        const std::size_t count = std::min(kBlockFrames, total_frames - first);
        pcm.resize(count * static_cast<std::size_t>(channels));
        fill(first, count, pcm.data());
        // The call returns the frames it wrote, so a smaller number means the write failed
        // partway.
        if (sf_writef_short(file.get(), pcm.data(), static_cast<sf_count_t>(count)) !=
            static_cast<sf_count_t>(count)) {
            disk_full_check();
            throw std::runtime_error("Couldn't write the sound file " + path.string() + ": " +
                                     sf_strerror(file.get()));
        }
    }
}

// Both values are used as divisors, in frames() and in ms_for_frames, so neither may be zero in a
// buffer.
void check_format(int sample_rate, int channels) {
    if (sample_rate <= 0 || channels <= 0) {
        throw std::invalid_argument("A sound needs a positive sample rate and channel count.");
    }
}

void require_same_format(const AudioBuffer& a, const AudioBuffer& b) {
    if (a.sample_rate() != b.sample_rate() || a.channels() != b.channels()) {
        throw std::invalid_argument("Sounds of different sample rates or channel counts cannot be "
                                    "joined without converting one first.");
    }
}

} // namespace

std::size_t frames_for_ms(long long ms, int sample_rate) {
    if (ms <= 0) {
        return 0;
    }
    // Multiplying before dividing keeps lengths under a second from becoming 0: 15 ms at 44100 Hz
    // is 661500 / 1000, cut to 661 frames.
    return static_cast<std::size_t>(ms * static_cast<long long>(sample_rate) / 1000);
}

long long ms_for_frames(std::size_t frames, int sample_rate) {
    const auto scaled = static_cast<unsigned long long>(frames) * 1000ULL;
    const auto rate = static_cast<unsigned long long>(sample_rate);
    auto whole = scaled / rate;
    const auto rest = scaled % rate;
    // Comparing twice the remainder with the rate finds the half without floating point. At 48000
    // Hz, 72 frames are 1.5 ms and go up to 2, while 120 frames are 2.5 ms and stay at 2.
    if (rest * 2 > rate || (rest * 2 == rate && whole % 2 == 1)) {
        ++whole;
    }
    return static_cast<long long>(whole);
}

AudioBuffer::AudioBuffer(int sample_rate, int channels)
    : sample_rate_(sample_rate), channels_(channels) {
    // Throwing here means that no buffer with an unusable format comes into being.
    check_format(sample_rate, channels);
}

AudioBuffer AudioBuffer::silence(long long ms, int sample_rate, int channels) {
    AudioBuffer out(sample_rate, channels);
    out.samples_.assign(frames_for_ms(ms, sample_rate) * static_cast<std::size_t>(channels), 0.0f);
    return out;
}

SoundFileInfo sound_file_info(const std::filesystem::path& path) {
    SF_INFO info{};
    SndFile file(path, SFM_READ, info);
    if (file.get() == nullptr) {
        throw std::runtime_error("Couldn't read the sound file " + path.filename().string() + ": " +
                                 sf_strerror(nullptr));
    }
    // A negative frame count would turn into a huge number as std::size_t, so it is raised to 0
    // first.
    return {static_cast<std::size_t>(std::max<sf_count_t>(0, info.frames)), info.samplerate};
}

AudioBuffer AudioBuffer::read_wav(const std::filesystem::path& path) {
    SF_INFO info{};
    SndFile file(path, SFM_READ, info);
    if (file.get() == nullptr) {
        throw std::runtime_error("Couldn't read the sound file " + path.filename().string() + ": " +
                                 sf_strerror(nullptr));
    }
    AudioBuffer out(info.samplerate, info.channels);
    const auto ch = static_cast<std::size_t>(info.channels);
    // Sized once from the header's frame count; the loop below then fills it in place, and a file
    // that holds fewer frames is an error rather than a silent tail.
    out.samples_.resize(static_cast<std::size_t>(info.frames) * ch);
    // Read in blocks so that a long track never needs a second full-size copy.
    constexpr sf_count_t kBlockFrames = 65536;
    std::vector<short> pcm;
    for (sf_count_t first = 0; first < info.frames; first += kBlockFrames) {
        const sf_count_t count = std::min(kBlockFrames, info.frames - first);
        pcm.resize(static_cast<std::size_t>(count) * ch);
        if (sf_readf_short(file.get(), pcm.data(), count) != count) {
            throw std::runtime_error("Couldn't read the sound file " + path.filename().string() +
                                     ": it ends early.");
        }
        // Maps -32768 to -1.0 and 32767 to just under 1.0. The offset counts samples, hence the
        // block's first frame times the channel count.
        std::transform(pcm.begin(), pcm.end(),
                       out.samples_.begin() +
                           static_cast<std::ptrdiff_t>(first) * static_cast<std::ptrdiff_t>(ch),
                       [](short v) { return static_cast<float>(v) / 32768.0f; });
    }
    return out;
}

AudioBuffer
AudioBuffer::concatenate(std::initializer_list<std::reference_wrapper<const AudioBuffer>> parts) {
    // With no part to take a format from, the result is an empty buffer in the default format,
    // 48000 Hz stereo.
    if (parts.size() == 0) {
        return AudioBuffer();
    }
    const AudioBuffer& first = parts.begin()->get();
    AudioBuffer out(first.sample_rate(), first.channels());
    std::size_t total = 0;
    // The first pass checks every format and adds up the sizes, so a mismatch throws before
    // anything is copied and the second pass fills memory reserved once.
    for (const AudioBuffer& part : parts) {
        require_same_format(first, part);
        total += part.samples_.size();
    }
    out.samples_.reserve(total);
    for (const AudioBuffer& part : parts) {
        out.samples_.insert(out.samples_.end(), part.samples_.begin(), part.samples_.end());
    }
    return out;
}

void AudioBuffer::write_wav(const std::filesystem::path& path) const {
    const auto ch = static_cast<std::size_t>(channels_);
    write_wav_blocks(path, sample_rate_, channels_, frames(),
                     [&](std::size_t first, std::size_t count, short* out) {
                         const float* in = samples_.data() + first * ch;
                         for (std::size_t i = 0; i < count * ch; ++i) {
                             out[i] = to_pcm16(in[i]);
                         }
                     });
}

// Each output frame is mapped back to the source. With 10 frames and a crossfade of 2, the period
// is 8: output frames 0 to 7 are source frames 0 to 7, frame 8 mixes source frames 8 and 0, frame
// 9 mixes 9 and 1, and frame 10 is source frame 2 alone.
void AudioBuffer::write_looped_wav(const std::filesystem::path& path, std::size_t total_frames,
                                   std::size_t crossfade_frames, double gain_db,
                                   long long fade_in_ms, long long fade_out_ms) const {
    const std::size_t n = frames();
    // An empty source would make the period 0, and the modulo below would divide by it. With no
    // frames wanted either, the callback does not run, so that case passes.
    if (n == 0 && total_frames > 0) {
        throw std::invalid_argument("An empty sound cannot be looped.");
    }
    // The limit of half the sound keeps period at least as large as c. The head and tail in a seam
    // then do not overlap, and period + r stays below n.
    const std::size_t c = std::min(crossfade_frames, n / 2);
    const std::size_t period = n - c;
    const auto ch = static_cast<std::size_t>(channels_);
    const float gain = gain_of(gain_db);
    // Limiting both fades to the output length keeps the subtraction below from wrapping around.
    // The two may overlap, in which case both gains apply.
    const std::size_t fade_in = std::min(frames_for_ms(fade_in_ms, sample_rate_), total_frames);
    const std::size_t fade_out = std::min(frames_for_ms(fade_out_ms, sample_rate_), total_frames);
    const std::size_t fade_out_start = total_frames - fade_out;
    write_wav_blocks(path, sample_rate_, channels_, total_frames,
                     [&](std::size_t first, std::size_t count, short* out) {
                         for (std::size_t f = first; f < first + count; ++f) {
                             // Copy q of the track starts at q * period; its first c frames are the
                             // seam with the copy before it.
                             const std::size_t q = f / period;
                             const std::size_t r = f % period;
                             // The first copy has nothing before it to blend with, so its opening
                             // frames stay plain.
                             const bool seam = q > 0 && r < c;
                             const float down = seam ? ramp_down(r, c) : 1.0f;
                             const float up = seam ? ramp_up(r, c) : 1.0f;
                             const float fin = f < fade_in ? ramp_up(f, fade_in) : 1.0f;
                             const float fout = f >= fade_out_start
                                                    ? ramp_out(f - fade_out_start, fade_out)
                                                    : 1.0f;
                             for (std::size_t k = 0; k < ch; ++k) {
                                 float v = seam ? samples_[(period + r) * ch + k] * down +
                                                      samples_[r * ch + k] * up
                                                : samples_[r * ch + k];
                                 // Gain, fade-in and fade-out are multiplied one after another in
                                 // the order of the in-memory steps. Folding them into one factor
                                 // would round differently and could change the last bit of a
                                 // sample.
                                 v *= gain;
                                 if (f < fade_in) {
                                     v *= fin;
                                 }
                                 if (f >= fade_out_start) {
                                     v *= fout;
                                 }
                                 *out++ = to_pcm16(v);
                             }
                         }
                     });
}

void AudioBuffer::reserve_frames(std::size_t frames) {
    samples_.reserve(frames * static_cast<std::size_t>(channels_));
}

void AudioBuffer::append(const AudioBuffer& other) {
    require_same_format(*this, other);
    // A vector may not insert a range of its own elements, so the buffer is doubled first and its
    // first half copied into the second, with iterators taken after the resize.
    if (&other == this) {
        const std::size_t n = samples_.size();
        samples_.resize(2 * n);
        std::copy_n(samples_.begin(), n, samples_.begin() + static_cast<std::ptrdiff_t>(n));
        return;
    }
    samples_.insert(samples_.end(), other.samples_.begin(), other.samples_.end());
}

void AudioBuffer::append_silence(long long ms) {
    samples_.resize(samples_.size() +
                        frames_for_ms(ms, sample_rate_) * static_cast<std::size_t>(channels_),
                    0.0f);
}

void AudioBuffer::append_crossfade(const AudioBuffer& other, long long ms,
                                   std::optional<std::size_t> max_frames) {
    // The new frames are placed first and the overlap is mixed afterwards. Joining 100 and 50
    // frames with a crossfade of 10 gives 140; with max_frames at 120, 20 frames are added after
    // the original 100, and the last 10 of those 100 hold the mix.
    require_same_format(*this, other);
    const auto ch = static_cast<std::size_t>(channels_);
    const std::size_t n = frames();
    const std::size_t m = other.frames();
    const std::size_t c = std::min({frames_for_ms(ms, sample_rate_), n, m});
    std::size_t size = n + m - c;
    if (max_frames) {
        // The result does not shrink below this sound's own length, even if max_frames is smaller;
        // the seam is then still mixed in full.
        size = std::max(n, std::min(size, *max_frames));
    }

    // The head of `other` must stay readable while the seam is written; appending a buffer to
    // itself is safe in place as long as its head and tail do not overlap and nothing moves.
    AudioBuffer head_copy;
    const float* src = other.samples_.data();
    if (&other == this) {
        // Past half the length, head and tail share frames, and writing the seam would overwrite
        // head samples still to be read. The head therefore comes from a copy.
        if (2 * c > n) {
            head_copy = other.slice_ms(0);
            src = head_copy.samples_.data();
        } else if (samples_.capacity() < size * ch) {
            // Growing now and fetching the pointer again keeps src valid, since the resize below
            // then has room and does not move the samples. Asking for at least double keeps
            // repeated self-appends from reallocating each time.
            samples_.reserve(std::max(size * ch, 2 * samples_.size()));
            src = samples_.data();
        }
    }

    const std::size_t body = size - n;
    samples_.resize(size * ch);
    // Must come before the seam is mixed: when a buffer is appended to itself, this range can
    // reach into the tail that the seam overwrites. The first c frames of `other` are skipped
    // because they go into the seam.
    std::copy_n(src + c * ch, body * ch, samples_.data() + n * ch);

    float* seam = samples_.data() + (n - c) * ch;
    // A crossfade of 0 frames skips this loop, leaving a plain append.
    for (std::size_t i = 0; i < c; ++i) {
        const float down = ramp_down(i, c);
        const float up = ramp_up(i, c);
        for (std::size_t k = 0; k < ch; ++k) {
            seam[i * ch + k] = seam[i * ch + k] * down + src[i * ch + k] * up;
        }
    }
}

AudioBuffer AudioBuffer::slice_ms(long long begin_ms, std::optional<long long> end_ms) const {
    const std::size_t n = frames();
    const std::size_t begin = std::min(frames_for_ms(begin_ms, sample_rate_), n);
    // The lower bound of begin turns an end that lies before the beginning into an empty slice.
    const std::size_t end = end_ms ? std::clamp(frames_for_ms(*end_ms, sample_rate_), begin, n) : n;
    AudioBuffer out(sample_rate_, channels_);
    const auto ch = static_cast<std::ptrdiff_t>(channels_);
    out.samples_.assign(samples_.begin() + static_cast<std::ptrdiff_t>(begin) * ch,
                        samples_.begin() + static_cast<std::ptrdiff_t>(end) * ch);
    return out;
}

void AudioBuffer::truncate_ms(long long ms) {
    // The minimum matters because resize would otherwise lengthen a short sound with zeros. A
    // length of 0 or less empties the buffer.
    const std::size_t keep = std::min(frames_for_ms(ms, sample_rate_), frames());
    samples_.resize(keep * static_cast<std::size_t>(channels_));
}

void AudioBuffer::apply_gain_db(double db) {
    const float gain = gain_of(db);
    // Nothing is clipped here: samples may pass 1.0 and be brought down again by a later step, as
    // clamping waits until the file is written.
    for (float& s : samples_) {
        s *= gain;
    }
}

void AudioBuffer::fade_in(long long ms) {
    const std::size_t n = std::min(frames_for_ms(ms, sample_rate_), frames());
    const auto ch = static_cast<std::size_t>(channels_);
    for (std::size_t i = 0; i < n; ++i) {
        const float gain = ramp_up(i, n);
        for (std::size_t k = 0; k < ch; ++k) {
            samples_[i * ch + k] *= gain;
        }
    }
}

void AudioBuffer::fade_out(long long ms) {
    const std::size_t n = std::min(frames_for_ms(ms, sample_rate_), frames());
    const auto ch = static_cast<std::size_t>(channels_);
    const std::size_t start = frames() - n;
    for (std::size_t i = 0; i < n; ++i) {
        // ramp_out rather than ramp_down, so that the very last frame is the silent one.
        const float gain = ramp_out(i, n);
        for (std::size_t k = 0; k < ch; ++k) {
            samples_[(start + i) * ch + k] *= gain;
        }
    }
}

void AudioBuffer::set_channels(int channels) {
    check_format(sample_rate_, channels);
    if (channels == channels_) {
        return;
    }
    // Checked after the early return, so a six-channel sound may stay at six, but nothing can be
    // converted to six.
    if (channels > 2) {
        throw std::invalid_argument("Sounds can only be converted to mono or stereo.");
    }
    const std::size_t n = frames();
    const auto from = static_cast<std::size_t>(channels_);
    std::vector<float> out(n * static_cast<std::size_t>(channels));
    for (std::size_t i = 0; i < n; ++i) {
        const float* in = samples_.data() + i * from;
        // A mono source can only be going to stereo here, since an equal count has returned and
        // larger ones have thrown.
        if (from == 1) {
            out[i * 2] = in[0];
            out[i * 2 + 1] = in[0];
            continue;
        }
        float left = in[0];
        float right = in[1];
        // Channels from the third on are averaged and mixed half and half into each side. With 0.4
        // and 0.2 in front and extras averaging 0.2, left becomes 0.3 and right 0.2; a mono target
        // then gets 0.25. Averaging instead of summing keeps the result within the range of the
        // inputs.
        if (from > 2) {
            float extra = 0.0f;
            for (std::size_t k = 2; k < from; ++k) {
                extra += in[k];
            }
            extra /= static_cast<float>(from - 2);
            left = (left + extra) * 0.5f;
            right = (right + extra) * 0.5f;
        }
        if (channels == 1) {
            out[i] = (left + right) * 0.5f;
        } else {
            out[i * 2] = left;
            out[i * 2 + 1] = right;
        }
    }
    // Samples and channel count change together, because frames() divides one by the other.
    samples_ = std::move(out);
    channels_ = channels;
}

void AudioBuffer::set_sample_rate(int sample_rate) {
    check_format(sample_rate, channels_);
    if (sample_rate == sample_rate_) {
        return;
    }
    const std::size_t n = frames();
    const auto ch = static_cast<std::size_t>(channels_);
    // For example, 1000 frames going from 44100 to 48000 Hz scale to 1088.4 and give 1088.
    const auto wanted = static_cast<std::size_t>(
        std::llround(static_cast<double>(n) * static_cast<double>(sample_rate) /
                     static_cast<double>(sample_rate_)));
    // The 16 spare frames leave the resampler room to deliver more than the rounded length.
    std::vector<float> out((wanted + 16) * ch, 0.0f);
    std::size_t done = 0;
    const soxr_io_spec_t io = soxr_io_spec(SOXR_FLOAT32_I, SOXR_FLOAT32_I);
    const soxr_quality_spec_t quality = soxr_quality_spec(SOXR_HQ, 0);
    const soxr_error_t error =
        soxr_oneshot(sample_rate_, sample_rate, static_cast<unsigned>(channels_), samples_.data(),
                     n, nullptr, out.data(), wanted + 16, &done, &io, &quality, nullptr);
    // The buffer's samples and rate are still untouched at this point, so a failure leaves the
    // sound as it was.
    if (error != nullptr) {
        throw std::runtime_error(std::string("Couldn't resample the sound: ") + error);
    }
    // The resampler may deliver a frame more or less than the exact scaled length.
    out.resize(wanted * ch, 0.0f);
    samples_ = std::move(out);
    sample_rate_ = sample_rate;
}

} // namespace tav::media
