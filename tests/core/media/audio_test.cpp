/*
 * Checks the in-memory sound buffer with generated sines and constant levels, whose values after
 * each edit can be worked out by hand. Lengths are given in milliseconds and turned into frames,
 * then samples are looked up by position. Samples are interleaved, so in the stereo tests frame n
 * starts at index 2n, and that index reads its first channel. WAV files go through a temporary
 * folder, and everything else stays in memory.
 */
#include "core/media/audio.h"
#include "support/temp_dir.h"

#include <cmath>
#include <gtest/gtest.h>
#include <numbers>
#include <sndfile.h>

namespace tav::media {
namespace {

namespace fs = std::filesystem;

// A sine of `ms` at `freq` Hz with the given peak, the same on every channel.
AudioBuffer sine(long long ms, double freq, double peak, int rate = 48000, int channels = 2) {
    AudioBuffer out = AudioBuffer::silence(ms, rate, channels);
    auto& s = out.samples();
    for (std::size_t i = 0; i < out.frames(); ++i) {
        // The phase is worked out from the frame number instead of being summed up step by step,
        // so rounding errors do not build up over a long tone.
        const auto v = static_cast<float>(
            peak * std::sin(2.0 * std::numbers::pi * freq * static_cast<double>(i) / rate));
        for (int c = 0; c < channels; ++c) {
            s[i * static_cast<std::size_t>(channels) + static_cast<std::size_t>(c)] = v;
        }
    }
    return out;
}

AudioBuffer constant(long long ms, float value, int rate = 48000, int channels = 2) {
    AudioBuffer out = AudioBuffer::silence(ms, rate, channels);
    std::fill(out.samples().begin(), out.samples().end(), value);
    return out;
}

// The mean runs over the samples of all channels together, so the buffer must hold at least one
// sample.
double rms(const AudioBuffer& a) {
    double sum = 0;
    for (float v : a.samples()) {
        sum += static_cast<double>(v) * v;
    }
    return std::sqrt(sum / static_cast<double>(a.samples().size()));
}

TEST(AudioLength, WholeMillisecondsRoundToNearestWithTiesToEven) {
    struct Case {
        std::size_t frames;
        int rate;
        long long ms;
    };
    // Half a millisecond is 24 frames at 48 kHz. The ties go to the even neighbour: 24 frames are
    // 0.5 ms and give 0, 72 are 1.5 and give 2, and 120 are 2.5 and give 2 as well. Rounding
    // halves up would turn the first into 1 and the last into 3.
    const Case cases[] = {{48, 48000, 1},       {47, 48000, 1},      {23, 48000, 0},
                          {24, 48000, 0},       {72, 48000, 2},      {120, 48000, 2},
                          {96000, 48000, 2000}, {22050, 44100, 500}, {0, 48000, 0}};
    for (const Case& c : cases) {
        EXPECT_EQ(ms_for_frames(c.frames, c.rate), c.ms) << c.frames << " @ " << c.rate;
    }
    EXPECT_EQ(frames_for_ms(700, 44100), 30870u);
    EXPECT_EQ(frames_for_ms(1, 22050), 22u);
    // A negative length counts as nothing. Converted straight to the unsigned frame count it would
    // become a huge number.
    EXPECT_EQ(frames_for_ms(-5, 48000), 0u);
    EXPECT_EQ(AudioBuffer::silence(1).length_ms(), 1);
    EXPECT_EQ(AudioBuffer::silence(1).frames(), 48u);
}

TEST(AudioWav, RoundTripIsExactSixteenBitPcm) {
    test::TempDir dir;
    AudioBuffer a = sine(250, 440, 0.8, 24000, 1);
    a.samples()[0] = 1.5f; // clipped on write
    a.samples()[1] = -1.5f;
    a.write_wav(dir / "a.wav");

    // The header is read with libsndfile directly, so a mistake shared by write_wav and read_wav
    // cannot hide a wrong format.
    SF_INFO info{};
    SNDFILE* f = sf_open((dir / "a.wav").c_str(), SFM_READ, &info);
    ASSERT_NE(f, nullptr);
    sf_close(f);
    EXPECT_EQ(info.format, SF_FORMAT_WAV | SF_FORMAT_PCM_16);
    EXPECT_EQ(info.samplerate, 24000);
    EXPECT_EQ(info.channels, 1);

    const AudioBuffer b = AudioBuffer::read_wav(dir / "a.wav");
    ASSERT_EQ(b.frames(), a.frames());
    EXPECT_EQ(b.length_ms(), 250);
    // Sixteen-bit samples run from -32768 to 32767, so the two clipped peaks come back unequal:
    // 1.5 stops one step below 1.0, while -1.5 reaches -1.0 exactly.
    EXPECT_FLOAT_EQ(b.samples()[0], 32767.0f / 32768.0f);
    EXPECT_FLOAT_EQ(b.samples()[1], -1.0f);
    // Starts at 2 because the clipped samples were checked above. The others may move by up to one
    // 16-bit step, which is 1/32768.
    for (std::size_t i = 2; i < a.samples().size(); ++i) {
        ASSERT_NEAR(b.samples()[i], a.samples()[i], 1.0 / 32768) << i;
    }
    // A second trip changes nothing at all.
    b.write_wav(dir / "b.wav");
    EXPECT_EQ(AudioBuffer::read_wav(dir / "b.wav").samples(), b.samples());
}

TEST(AudioWav, UnreadableAndUnwritableFilesFailWithTheirName) {
    test::TempDir dir;
    test::write_text(dir / "notes.wav", "this is text, not sound");
    EXPECT_THROW(
        {
            try {
                AudioBuffer::read_wav(dir / "notes.wav");
            } catch (const std::runtime_error& e) {
                EXPECT_NE(std::string(e.what()).find("notes.wav"), std::string::npos);
                // Thrown again so that the surrounding EXPECT_THROW still sees the exception after
                // its text has been checked.
                throw;
            }
        },
        std::runtime_error);
    EXPECT_THROW(AudioBuffer::read_wav(dir / "missing.wav"), std::runtime_error);
    // A path through a regular file cannot be created, even as root.
    EXPECT_THROW(AudioBuffer::silence(10).write_wav(dir / "notes.wav" / "out.wav"),
                 std::runtime_error);
}

TEST(AudioEdit, ConcatenateSliceAndTruncate) {
    const AudioBuffer a = constant(300, 0.25f);
    const AudioBuffer b = constant(200, -0.5f);
    const AudioBuffer ab = AudioBuffer::concatenate({a, b});
    EXPECT_EQ(ab.length_ms(), 500);
    // The join lies at 300 ms, frame 14400. The sample at 299 ms must still come from the first
    // part and the one at 300 ms from the second.
    EXPECT_FLOAT_EQ(ab.samples()[frames_for_ms(299, 48000) * 2], 0.25f);
    EXPECT_FLOAT_EQ(ab.samples()[frames_for_ms(300, 48000) * 2], -0.5f);

    EXPECT_EQ(ab.slice_ms(100, 400).length_ms(), 300);
    EXPECT_EQ(ab.slice_ms(450).length_ms(), 50);
    // An end past the sound is cut back to its length, and a start past it, as in the next check,
    // gives an empty buffer instead of an error.
    EXPECT_EQ(ab.slice_ms(450, 9999).length_ms(), 50);
    EXPECT_EQ(ab.slice_ms(600).frames(), 0u);

    AudioBuffer c = ab;
    c.truncate_ms(120);
    EXPECT_EQ(c.length_ms(), 120);
    c.truncate_ms(9999);
    EXPECT_EQ(c.length_ms(), 120);
    c.append_silence(80);
    EXPECT_EQ(c.length_ms(), 200);
    // Source and target are the same buffer here, so append must cope with its own storage growing
    // while it copies: 200 ms become 400.
    c.append(c);
    EXPECT_EQ(c.length_ms(), 400);

    const AudioBuffer other_rate = AudioBuffer::silence(10, 24000, 2);
    EXPECT_THROW(AudioBuffer::concatenate({a, other_rate}), std::invalid_argument);
}

TEST(AudioEdit, GainAndLinearFades) {
    AudioBuffer a = constant(1000, 0.8f);
    // 20 * log10(0.5) is about -6.02 dB, which halves the amplitude: 0.8 becomes 0.4.
    a.apply_gain_db(20.0 * std::log10(0.5));
    EXPECT_NEAR(a.samples()[100], 0.4f, 1e-6);
    a.apply_gain_db(kSilenceDb);
    EXPECT_LT(std::abs(a.samples()[100]), 1e-6);

    AudioBuffer f = constant(1000, 1.0f);
    f.fade_in(100);
    f.fade_out(200);
    // The fade-in covers 0 to 100 ms and the fade-out 800 to 1000 ms, so 50 and 900 ms are their
    // midpoints at half level, and 100 and 799 ms lie just outside them at full level.
    const auto at = [&](long long ms) { return f.samples()[frames_for_ms(ms, 48000) * 2]; };
    EXPECT_LT(at(0), 1e-5);
    EXPECT_NEAR(at(50), 0.5f, 1e-3);
    EXPECT_FLOAT_EQ(at(100), 1.0f);
    EXPECT_FLOAT_EQ(at(799), 1.0f);
    EXPECT_NEAR(at(900), 0.5f, 1e-3);
    EXPECT_LT(f.samples().back(), 1e-5);

    // A fade longer than the sound covers all of it.
    AudioBuffer g = constant(100, 1.0f);
    g.fade_out(5000);
    EXPECT_NEAR(g.samples()[0], 1.0f, 1e-3);
    EXPECT_NEAR(g.samples()[frames_for_ms(50, 48000) * 2], 0.5f, 1e-3);
    EXPECT_LT(g.samples().back(), 1e-5);
}

TEST(AudioCrossfade, SeamRampsOneIntoTheOther) {
    AudioBuffer a = constant(1000, 0.5f);
    const AudioBuffer b = constant(600, -0.5f);
    a.append_crossfade(b, 200);
    // The overlap is counted once: 1000 + 600 - 200 = 1400 ms. The seam runs from 800 to 1000 ms,
    // and at its middle 0.5 and -0.5 cancel out.
    EXPECT_EQ(a.length_ms(), 1400);
    const auto at = [&](long long ms) { return a.samples()[frames_for_ms(ms, 48000) * 2]; };
    EXPECT_FLOAT_EQ(at(799), 0.5f);
    EXPECT_NEAR(at(800), 0.5f, 1e-5);
    EXPECT_NEAR(at(900), 0.0f, 1e-3);
    EXPECT_NEAR(at(999), -0.5f, 0.01f);
    EXPECT_FLOAT_EQ(at(1000), -0.5f);

    // Equal material on both sides passes the seam at an even level.
    AudioBuffer even = constant(500, 0.3f);
    even.append_crossfade(constant(500, 0.3f), 250);
    // This holds only if the two weights add up to one at every frame. Equal-power weights would
    // lift the middle of the seam to about 0.42.
    for (float v : even.samples()) {
        ASSERT_NEAR(v, 0.3f, 1e-5);
    }

    // With no crossfade it is a plain join; a crossfade longer than a part is limited to it.
    AudioBuffer plain = constant(100, 0.1f);
    plain.append_crossfade(constant(100, 0.1f), 0);
    EXPECT_EQ(plain.length_ms(), 200);
    AudioBuffer shortb = constant(500, 0.1f);
    shortb.append_crossfade(constant(100, 0.1f), 300);
    // The crossfade of 300 ms is held to the 100 ms of the added part, so 500 + 100 - 100 leaves
    // the length as it was.
    EXPECT_EQ(shortb.length_ms(), 500);
}

TEST(AudioCrossfade, AppendingToItselfMatchesAppendingACopy) {
    // Past half the length, the head being read and the tail being written share frames. With 400
    // ms of 500, the seam writes 100 to 500 ms and reads 0 to 400 ms, so mixing in place must not
    // read samples it has already mixed.
    for (const long long cf : {0LL, 100LL, 250LL, 400LL}) {
        AudioBuffer self = sine(500, 330, 0.5);
        AudioBuffer copy = self;
        const AudioBuffer other = self;
        self.append_crossfade(self, cf);
        copy.append_crossfade(other, cf);
        EXPECT_EQ(self.samples(), copy.samples()) << cf;
        EXPECT_EQ(self.length_ms(), 1000 - cf);
    }
    // A cap stops the copy early and leaves the same material up to it.
    AudioBuffer full = sine(500, 330, 0.5);
    AudioBuffer capped = full;
    full.append_crossfade(full, 100);
    // The last argument limits the whole result in frames, not the part added: the full join would
    // last 900 ms, and the cap ends it at 700.
    capped.append_crossfade(capped, 100, frames_for_ms(700, 48000));
    EXPECT_EQ(capped.length_ms(), 700);
    full.truncate_ms(700);
    EXPECT_EQ(capped.samples(), full.samples());
}

TEST(AudioConvert, ChannelsAreCopiedAveragedOrSpread) {
    AudioBuffer mono = constant(10, 0.4f, 48000, 1);
    mono.set_channels(2);
    EXPECT_EQ(mono.channels(), 2);
    EXPECT_EQ(mono.frames(), 480u);
    EXPECT_FLOAT_EQ(mono.samples()[0], 0.4f);
    EXPECT_FLOAT_EQ(mono.samples()[1], 0.4f);

    AudioBuffer stereo = AudioBuffer::silence(10, 48000, 2);
    stereo.samples()[0] = 0.2f;
    stereo.samples()[1] = 0.6f;
    stereo.set_channels(1);
    EXPECT_FLOAT_EQ(stereo.samples()[0], 0.4f);

    AudioBuffer six = AudioBuffer::silence(10, 48000, 6);
    for (int c = 0; c < 6; ++c) {
        six.samples()[static_cast<std::size_t>(c)] = c == 0 ? 0.8f : (c == 1 ? -0.8f : 0.4f);
    }
    six.set_channels(2);
    EXPECT_EQ(six.frames(), 480u);
    // 0.6 lies halfway between 0.8 and the 0.4 of channels 2 to 5, and -0.2 lies halfway between
    // -0.8 and 0.4. A plain mean of one front channel and two others would give 0.533 on the left.
    EXPECT_FLOAT_EQ(six.samples()[0], 0.6f);
    EXPECT_FLOAT_EQ(six.samples()[1], -0.2f);
}

TEST(AudioConvert, ResamplingKeepsLengthPitchAndLevel) {
    struct Case {
        int from;
        long long ms;
    };
    for (const Case c : {Case{24000, 300}, Case{44100, 1000}, Case{22050, 777}, Case{96000, 50}}) {
        AudioBuffer a = sine(c.ms, 1000, 0.5, c.from, 1);
        a.set_sample_rate(48000);
        EXPECT_EQ(a.sample_rate(), 48000);
        // The expected count starts from the frames really present, not from the milliseconds: 777
        // ms at 22050 Hz are 17133 frames, which become 37296 at 48 kHz.
        EXPECT_EQ(a.frames(),
                  static_cast<std::size_t>(std::llround(
                      static_cast<double>(frames_for_ms(c.ms, c.from)) * 48000 / c.from)))
            << c.from;
        // Away from the edges the level of the sine is kept.
        const AudioBuffer middle = a.slice_ms(10, c.ms - 10);
        // The root mean square of a sine is its peak divided by the square root of two, here about
        // 0.354.
        EXPECT_NEAR(rms(middle), 0.5 / std::sqrt(2.0), 0.01) << c.from;
    }
    // A 1 kHz tone still crosses zero about 2000 times a second.
    AudioBuffer tone = sine(1000, 1000, 0.5, 24000, 1);
    tone.set_sample_rate(48000);
    int crossings = 0;
    for (std::size_t i = 1; i < tone.frames(); ++i) {
        // Zero counts as not negative, so a sample that is exactly zero on the way through does
        // not make one crossing count twice.
        crossings += (tone.samples()[i - 1] < 0) != (tone.samples()[i] < 0);
    }
    EXPECT_NEAR(crossings, 2000, 4);
}

} // namespace
} // namespace tav::media
