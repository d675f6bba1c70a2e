#include "core/config.h"
#include "core/disk_space.h"
#include "core/media/audio.h"
#include "core/media/encode.h"
#include "core/media/mp4_header.h"
#include "core/media/process.h"
#include "core/media/tools.h"
#include "support/fixtures.h"
#include "support/small_disk.h"
#include "support/temp_dir.h"

#include <cstdlib>
#include <functional>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <vips/vips8>

namespace tav::media {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

using test::run_text;

json probe(const fs::path& file) {
    // With "-v error" and a JSON print format, standard output holds just the document to parse.
    // ffprobe writes some numbers as strings, which is why the sample rate is compared with
    // "48000" but the channel count with 2.
    return json::parse(run_text({get_ffprobe().string(), "-v", "error", "-print_format", "json",
                                 "-show_format", "-show_streams", file.string()}));
}

json stream_of(const json& info, const std::string& type) {
    for (const json& s : info["streams"]) {
        if (s["codec_type"] == type) {
            return s;
        }
    }
    // No stream of this type gives a null value, not an exception from this helper.
    return json();
}

// "-count_frames" makes ffprobe decode the stream and count what comes out, so the result does not
// rest on a length noted in the container. The count arrives as a string and is converted here.
long long count_video_frames(const fs::path& file) {
    const json info = json::parse(run_text(
        {get_ffprobe().string(), "-v", "error", "-count_frames", "-select_streams", "v:0",
         "-show_entries", "stream=nb_read_frames", "-print_format", "json", file.string()}));
    return std::stoll(info["streams"][0]["nb_read_frames"].get<std::string>());
}

// A flat-coloured still, written fast to decode as the encoder expects.
fs::path make_still(const fs::path& path, int width, int height, std::vector<double> rgb) {
    // The black image only lends its size; new_from_image fills it with the colour, one band for
    // each entry of rgb.
    vips::VImage::black(width, height)
        .new_from_image(rgb)
        .cast(VIPS_FORMAT_UCHAR)
        .pngsave(path.c_str(), vips::VImage::option()->set("compression", 1));
    return path;
}

// A tone made by FFmpeg itself, at the given rate and channel count, 16-bit PCM.
fs::path make_tone(const fs::path& path, double seconds, int rate, int channels) {
    // FFmpeg's sine source is mono, and "-ac" spreads it over the wanted number of channels.
    run_text({get_ffmpeg().string(), "-v", "error", "-f", "lavfi", "-i",
              "sine=frequency=440:sample_rate=" + std::to_string(rate) +
                  ":duration=" + std::to_string(seconds),
              "-ac", std::to_string(channels), "-c:a", "pcm_s16le", "-y", path.string()});
    return path;
}

// The mean brightness of frame number `index`.
double frame_brightness(const fs::path& video, int index, const fs::path& png) {
    // Frames are numbered from 0. The comma inside eq() carries a backslash because a bare comma
    // would end the filter and start the next one in the chain.
    run_text({get_ffmpeg().string(), "-v", "error", "-i", video.string(), "-vf",
              "select=eq(n\\," + std::to_string(index) + ")", "-frames:v", "1", "-y",
              png.string()});
    // The average runs over all colour bands, so pure colours give low values too: {20, 20, 230}
    // averages 90.
    return vips::VImage::new_from_file(png.c_str()).avg();
}

class EncodeTest : public ::testing::Test {
protected:
    // Settings are shared by the whole process. Resetting them on both sides keeps the OUTPUT_FPS
    // set in one test from reaching another.
    void SetUp() override { config::reset_to_defaults(); }
    void TearDown() override { config::reset_to_defaults(); }
    test::TempDir dir_;
};

TEST_F(EncodeTest, SoundTracksComeOutInTheWorkingFormatAndLength) {
    const fs::path narration = make_tone(dir_ / "narration.wav", 0.3, 24000, 1);
    struct Case {
        std::string name;
        long long returned;
        long long expected_ms;
    };
    // The files are built while this table is filled, before the loop probes them. The narration
    // lasts 300 ms, so padding by 700 and 1000 gives 2000. Negative padding counts as none and
    // leaves 300, and silence of length 0 still yields 1 ms. As the narration is 24 kHz mono, the
    // stereo 48 kHz result also proves a conversion.
    const Case cases[] = {
        {"padded.wav", build_padded_audio(narration, 700, 1000, dir_ / "padded.wav"), 2000},
        {"negative.wav", build_padded_audio(narration, -50, -1, dir_ / "negative.wav"), 300},
        {"silent.wav", build_silent_audio(0, dir_ / "silent.wav"), 1},
        {"silent5.wav", build_silent_audio(5000, dir_ / "silent5.wav"), 5000},
        {"lead.wav", add_silence_padding(narration, 500, 0, dir_ / "lead.wav"), 800},
        {"both.wav", add_silence_padding(narration, 250, 1500, dir_ / "both.wav"), 2050},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(c.returned, c.expected_ms);
        const json info = probe(dir_ / c.name);
        const json audio = stream_of(info, "audio");
        EXPECT_EQ(audio["codec_name"], "pcm_s16le");
        EXPECT_EQ(audio["sample_rate"], "48000");
        EXPECT_EQ(audio["channels"], 2);
        EXPECT_EQ(probe_duration_ms(dir_ / c.name), c.expected_ms);
    }
    // Leading silence only: the sound starts after 500 ms, not before.
    const AudioBuffer lead = AudioBuffer::read_wav(dir_ / "lead.wav");
    // The windows end 5 ms before the 500 ms edge and begin 20 ms after it, so neither check
    // depends on the exact sample at which the tone sets in.
    const AudioBuffer head = lead.slice_ms(0, 495);
    EXPECT_TRUE(std::all_of(head.samples().begin(), head.samples().end(),
                            [](float v) { return v == 0.0f; }));
    const AudioBuffer body = lead.slice_ms(520, 780);
    EXPECT_FALSE(std::all_of(body.samples().begin(), body.samples().end(),
                             [](float v) { return v == 0.0f; }));
}

TEST_F(EncodeTest, FilterAndArgumentTexts) {
    struct Fade {
        long long in, out, total;
        std::string text;
    };
    // A fade-out starts at the total minus its length, but the ramp is shorter than asked, so the
    // picture is dark before the piece ends: 500 of 3000 starts at 2.5 s, lasts 0.4 s and leaves
    // 0.1 s black. A fade-out of 2000 loses 240 ms. Without a total its start is unknown and it is
    // left out, while a fade-in needs no total.
    const Fade fades[] = {
        {500, 500, 3000, "fade=t=in:st=0:d=0.500,fade=t=out:st=2.500:d=0.400"},
        {0, 2000, 10000, "fade=t=out:st=8.000:d=1.760"},
        {0, 500, 0, ""},
        {0, 0, 3000, ""},
        {1250, 0, 0, "fade=t=in:st=0:d=1.250"},
        // A short fade-out still lasts 50 ms; a fade longer than the piece starts at 0.
        {0, 120, 1000, "fade=t=out:st=0.880:d=0.050"},
        {0, 4000, 3000, "fade=t=out:st=0.000:d=3.520"},
    };
    for (const Fade& f : fades) {
        EXPECT_EQ(fade_vf(f.in, f.out, f.total), f.text) << f.in << "/" << f.out << "/" << f.total;
    }
    EXPECT_EQ(duration_flag(700), (std::vector<std::string>{"-t", "0.700"}));
    EXPECT_EQ(duration_flag(123456), (std::vector<std::string>{"-t", "123.456"}));
    // No length gives an empty list, not "-t 0", so the result can be added to a command as it is
    // and sets no limit.
    EXPECT_TRUE(duration_flag(0).empty());
    EXPECT_TRUE(duration_flag(std::nullopt).empty());
    // Zero and a missing value both mean the default of 500 ms; a given value below 50 is raised
    // to 50.
    EXPECT_EQ(transition_ms(0), 500);
    EXPECT_EQ(transition_ms(std::nullopt), 500);
    EXPECT_EQ(transition_ms(20), 50);
    EXPECT_EQ(transition_ms(1200), 1200);
    EXPECT_EQ(fps_text(std::nullopt), "30000/1001");
    EXPECT_EQ(fps_text("25"), "25");
    // The setting replaces the fallback for a missing rate, so the check of the built-in default
    // has to come before this line.
    config::set("OUTPUT_FPS", 24);
    EXPECT_EQ(fps_text(std::nullopt), "24");
}

TEST_F(EncodeTest, FrameRatesAndWherePiecesMeetInTheJoin) {
    struct Rate {
        std::string text;
        long long num, den;
    };
    // Rates are kept as whole fractions and not reduced: "29.97" is 2997/100, which is not the
    // same rate as 30000/1001, and ".5" stays 5/10.
    const Rate rates[] = {{"30000/1001", 30000, 1001},
                          {"25", 25, 1},
                          {"29.97", 2997, 100},
                          {".5", 5, 10},
                          {"24/1", 24, 1}};
    for (const Rate& r : rates) {
        const FrameRate rate = parse_frame_rate(r.text);
        EXPECT_EQ(rate.num, r.num) << r.text;
        EXPECT_EQ(rate.den, r.den) << r.text;
    }
    // The whole text must be a positive rate: trailing letters, a second slash, an empty
    // denominator and a zero on either side are all refused.
    for (const char* bad : {"", "0", "30/0", "-25", "abc", "25fps", "1/2/3", "30000/"}) {
        EXPECT_THROW(parse_frame_rate(bad), std::invalid_argument) << bad;
    }
    // The nearest frame, so that every piece starts within half a frame of its sound.
    const FrameRate ntsc{30000, 1001};
    // The arguments are a position in sound frames, the sound's sample rate and the picture rate.
    // One picture frame at 30000/1001 lasts 1601.6 sound frames, so the rounding turns over
    // between 800 and 801.
    EXPECT_EQ(video_frame_at(0, 48000, ntsc), 0);
    EXPECT_EQ(video_frame_at(48000, 48000, ntsc), 30); // 29.97 frames
    EXPECT_EQ(video_frame_at(800, 48000, ntsc), 0);    // 0.4995 of a frame
    EXPECT_EQ(video_frame_at(801, 48000, ntsc), 1);    // 0.5001 of a frame
    EXPECT_EQ(video_frame_at(480000, 48000, {25, 1}), 250);
    // The way back, in microseconds: 30 * 1001 / 30000 is 1.001 s exactly, while one frame at 30
    // fps is 33333.3 and loses its fraction.
    EXPECT_EQ(video_frame_us(30, ntsc), 1001000);
    EXPECT_EQ(video_frame_us(1, {30, 1}), 33333);
}

TEST_F(EncodeTest, UniquePathCountsUpFromTwo) {
    EXPECT_EQ(unique_path(dir_ / "clip.mp4"), dir_ / "clip.mp4");
    test::write_text(dir_ / "clip.mp4", "x");
    test::write_text(dir_ / "clip_2.mp4", "x");
    // The number goes before the extension, and names already taken are passed over until one is
    // free.
    EXPECT_EQ(unique_path(dir_ / "clip.mp4"), dir_ / "clip_3.mp4");
    test::write_text(dir_ / "noext", "x");
    EXPECT_EQ(unique_path(dir_ / "noext"), dir_ / "noext_2");
    // A dangling link is taken too: writing through it would land somewhere else.
    fs::create_symlink(dir_ / "gone", dir_ / "link.ts");
    // An ordinary exists check follows the link and finds nothing, so the name has to be tested
    // without following it.
    EXPECT_EQ(unique_path(dir_ / "link.ts"), dir_ / "link_2.ts");

    // With companions, a name is free only when its caption files are free too.
    test::write_text(dir_ / "talk.srt", "x");
    test::write_text(dir_ / "talk_2.vtt", "x");
    EXPECT_EQ(unique_path(dir_ / "talk.mp4"), dir_ / "talk.mp4");
    // talk is blocked by talk.srt and talk_2 by talk_2.vtt, so the first name free with both
    // endings is talk_3. Without companions, the line above still gets talk.mp4.
    EXPECT_EQ(unique_path(dir_ / "talk.mp4", {".srt", ".vtt"}), dir_ / "talk_3.mp4");
}

TEST_F(EncodeTest, DurationProbeCutsAndTheCheckWarnsOnlyPastTheTolerance) {
    // 33643 frames at 48 kHz last 700.896 ms: the probe cuts the fraction.
    AudioBuffer::silence(0).write_wav(dir_ / "empty.wav");
    AudioBuffer odd(48000, 2);
    odd.samples().assign(33643 * 2, 0.0f);
    odd.write_wav(dir_ / "odd.wav");
    EXPECT_EQ(probe_duration_ms(dir_ / "odd.wav"), 700);
    build_silent_audio(2000, dir_ / "two.wav");

    struct Case {
        long long expected;
        bool warns;
    };
    // The file lasts 2000 ms and a drift of 250 is still accepted in both directions: 2250 and
    // 1750 stay quiet, 2251 and 1749 warn.
    for (const Case c : {Case{2250, false}, Case{2251, true}, Case{1750, false}, Case{1749, true},
                         Case{2000, false}}) {
        std::vector<std::string> messages;
        verify_duration(dir_ / "two.wav", c.expected,
                        [&](const std::string& m) { messages.push_back(m); });
        if (c.warns) {
            ASSERT_EQ(messages.size(), 1u) << c.expected;
            const long long drift = c.expected > 2000 ? c.expected - 2000 : 2000 - c.expected;
            EXPECT_EQ(messages[0], "  WARNING: duration drift " + std::to_string(drift) +
                                       "ms (expected " + std::to_string(c.expected) +
                                       "ms, got 2000ms)");
        } else {
            EXPECT_TRUE(messages.empty()) << c.expected;
        }
    }
    // The check never fails; the probe itself does.
    std::vector<std::string> messages;
    test::write_text(dir_ / "junk.mp4", "not a video");
    verify_duration(dir_ / "junk.mp4", 1000, [&](const std::string& m) { messages.push_back(m); });
    // An empty callback is passed here, and the call must return normally although the file does
    // not exist.
    verify_duration(dir_ / "missing.mp4", 1000, {});
    EXPECT_TRUE(messages.empty());
    EXPECT_THROW(probe_duration_ms(dir_ / "junk.mp4"), std::exception);
    EXPECT_THROW(probe_duration_ms(dir_ / "missing.mp4"), std::exception);
}

// A sound track that is one WAV file, taken as it is.
SoundInputs wav_track(const fs::path& wav) {
    SoundInputs sound;
    sound.inputs = {"-i", wav.string()};
    return sound;
}

TEST_F(EncodeTest, FullHdSegmentIsH264AacAndPlays) {
    const fs::path still = make_still(dir_ / "hd.png", 1920, 1080, {40, 90, 160});
    build_silent_audio(3000, dir_ / "three.wav");
    const fs::path out = dir_ / "segment.mp4";
    still_to_video(still, wav_track(dir_ / "three.wav"), {}, out, "30000/1001", 3000);

    const json info = probe(out);
    const json video = stream_of(info, "video");
    const json audio = stream_of(info, "audio");
    EXPECT_EQ(video["codec_name"], "h264");
    EXPECT_EQ(video["pix_fmt"], "yuv420p");
    EXPECT_EQ(video["width"], 1920);
    EXPECT_EQ(video["height"], 1080);
    EXPECT_EQ(video["r_frame_rate"], "30000/1001");
    EXPECT_EQ(audio["codec_name"], "aac");
    EXPECT_EQ(audio["sample_rate"], "48000");
    EXPECT_EQ(audio["channels"], 2);
    // Three seconds are 89.91 frames at this rate. The picture gets 90, which last 3003 ms, so the
    // length may differ from the sound by up to one frame, 1001/30 ms.
    EXPECT_NEAR(static_cast<double>(probe_duration_ms(out)), 3000.0, 1001.0 / 30.0);
    EXPECT_EQ(count_video_frames(out), 90);
    // The movie header read in the program says what the probe says.
    EXPECT_EQ(mp4_duration_ms(out), probe_duration_ms(out));

    // Files that are not whole MP4s give no length rather than a wrong one.
    const std::string bytes = test::read_text(out);
    test::write_text(dir_ / "head.mp4", bytes.substr(0, 200));
    test::write_text(dir_ / "tail.mp4", bytes.substr(bytes.size() - 200));
    test::write_text(dir_ / "text.mp4", "not a video at all, just some words");
    test::write_text(dir_ / "empty.mp4", "");
    for (const char* name : {"head.mp4", "tail.mp4", "text.mp4", "empty.mp4", "missing.mp4"}) {
        EXPECT_EQ(mp4_duration_ms(dir_ / name), std::nullopt) << name;
    }

    // It decodes from end to end without a single complaint.
    RunOptions options;
    // Standard error must be captured for the check below. With "-v error" FFmpeg prints nothing
    // but errors, and if nothing was captured the "?" makes the comparison fail instead of passing
    // as empty.
    options.capture = true;
    options.text = true;
    const RunResult decode = run_tracked(
        {get_ffmpeg().string(), "-v", "error", "-i", out.string(), "-f", "null", "-"}, options);
    EXPECT_EQ(decode.exit_status, 0);
    EXPECT_EQ(decode.stderr_data.value_or("?"), "");
}

TEST_F(EncodeTest, PicturePiecesAreConstantRateAndJoinUnderOneSound) {
    const fs::path red = make_still(dir_ / "red.png", 320, 180, {230, 20, 20});
    const fs::path blue = make_still(dir_ / "blue.png", 320, 180, {20, 20, 230});
    // An apostrophe in the folder name must survive the join's list file.
    const fs::path folder = dir_ / "it's here";
    fs::create_directories(folder);

    const fs::path a = folder / "a.ts";
    const fs::path b = folder / "b.ts";
    const fs::path t = folder / "t.ts";
    still_to_piece_ts(red, a, "30000/1001", 90, 3000);
    // The last two arguments are the fade-in and fade-out in milliseconds; piece a leaves them out
    // and stays unfaded.
    still_to_piece_ts(blue, b, "30000/1001", 90, 3000, 500, 500);
    build_transition_piece(red, blue, t, "30000/1001", 15);
    EXPECT_EQ(count_video_frames(a), 90);
    EXPECT_EQ(count_video_frames(b), 90);
    EXPECT_EQ(count_video_frames(t), 15);
    EXPECT_EQ(stream_of(probe(a), "video")["r_frame_rate"], "30000/1001");

    // The fades darken the start and the end of the piece, not its middle.
    EXPECT_LT(frame_brightness(b, 0, dir_ / "f0.png"), 5.0);
    EXPECT_GT(frame_brightness(b, 45, dir_ / "f1.png"), 40.0);
    // Frame 88 starts at about 2.94 s. The fade-out begins at 2.5 s and lasts 0.4 s, so the
    // picture is already black by then.
    EXPECT_LT(frame_brightness(b, 88, dir_ / "f2.png"), 5.0);

    // The join works in a temporary folder of its own and leaves nothing behind there.
    build_silent_audio(6506, dir_ / "track.wav");
    const fs::path private_tmp = dir_ / "tmp";
    fs::create_directories(private_tmp);
    const char* saved = std::getenv("TMPDIR");
    // Copied into a string because the pointer from getenv may no longer be valid once setenv
    // changes the variable.
    const std::string saved_tmp = saved ? saved : "";
    ::setenv("TMPDIR", private_tmp.c_str(), 1);
    const fs::path joined = folder / "joined.mp4";
    join_video({a, t, b}, wav_track(dir_ / "track.wav"), {}, joined);
    // An unset variable is removed again instead of being set to an empty text, and this happens
    // before the checks so that later tests find the environment as it was.
    if (saved) {
        ::setenv("TMPDIR", saved_tmp.c_str(), 1);
    } else {
        ::unsetenv("TMPDIR");
    }
    EXPECT_TRUE(fs::is_empty(private_tmp));
    EXPECT_EQ(count_video_frames(joined), 195);
    EXPECT_EQ(stream_of(probe(joined), "audio")["codec_name"], "aac");
    EXPECT_NEAR(static_cast<double>(probe_duration_ms(joined)), 6506.0, 60.0);
    EXPECT_EQ(mp4_duration_ms(joined), probe_duration_ms(joined));
}

// A still decoded once and repeated in the filter graph gives the very frames that reading it
// again for every frame ("-loop 1") gave, fades included.
TEST_F(EncodeTest, TheLoopedStillGivesTheSameFramesAsReadingItAgain) {
    const fs::path still = dir_ / "still.ppm";
    tav::test::solid(64, 36, {200, 120, 40}).write_to_file(still.c_str());
    const std::string fades = fade_vf(300, 400, 1500);
    const auto frames = [&](std::vector<std::string> input, const std::string& filter) {
        // "-framerate" is an option of the input, so it has to stand before the "-i" that the
        // caller passes in.
        std::vector<std::string> cmd = {"ffmpeg", "-v", "error", "-framerate", "30000/1001"};
        cmd.insert(cmd.end(), input.begin(), input.end());
        // framemd5 writes one checksum line for each decoded frame, so comparing the two texts
        // compares every picture without an encoder in between. "-t" ends the run, since "-loop 1"
        // would repeat the still forever.
        cmd.insert(cmd.end(), {"-vf", filter, "-t", "1.5", "-f", "framemd5", "-"});
        tav::media::RunOptions options;
        options.capture = true;
        options.text = true;
        return run_tracked(cmd, options).stdout_data.value_or("");
    };
    const std::string before = frames({"-loop", "1", "-i", still.string()}, fades);
    const std::string after = frames({"-i", still.string()}, still_loop_filter() + "," + fades);
    // If both commands failed, two empty texts would be equal and the test would pass without
    // comparing anything.
    EXPECT_FALSE(before.empty());
    EXPECT_EQ(after, before);
}

TEST_F(EncodeTest, ShortAndFadeThroughBlackTransitions) {
    const fs::path red = make_still(dir_ / "red.png", 320, 180, {230, 20, 20});
    const fs::path white = make_still(dir_ / "white.png", 320, 180, {250, 250, 250});
    build_transition_piece(red, white, dir_ / "short.ts", "30000/1001", 1);
    // A single frame at 29.97 fps.
    const std::string shape =
        run_text({get_ffprobe().string(), "-v", "error", "-f", "mpegts", "-count_frames",
                  "-select_streams", "v:0", "-show_entries", "stream=duration,nb_read_frames",
                  "-of", "csv=p=0", (dir_ / "short.ts").string()});
    // One frame lasts 1001/30000 s, which ffprobe prints as 0.033367. Only the first line is
    // compared, since ffprobe can list a transport stream's video more than once.
    EXPECT_EQ(shape.substr(0, shape.find('\n')), "0.033367,1");
    // Even so small a piece joins; a piece that cannot be read makes the join say so instead of
    // quietly dropping every piece from there on.
    build_silent_audio(2000, dir_ / "two.wav");
    still_to_piece_ts(red, dir_ / "a.ts", "30000/1001", 30, 1000);
    join_video({dir_ / "a.ts", dir_ / "short.ts", dir_ / "a.ts"}, wav_track(dir_ / "two.wav"), {},
               dir_ / "j.mp4");
    // 30 + 1 + 30: the single frame in the middle must not be lost in the join.
    EXPECT_EQ(count_video_frames(dir_ / "j.mp4"), 61);
    test::write_text(dir_ / "bad.ts", "not a video");
    try {
        join_video({dir_ / "a.ts", dir_ / "bad.ts", dir_ / "a.ts"}, wav_track(dir_ / "two.wav"), {},
                   dir_ / "k.mp4");
        // Without this line a join that threw nothing would pass the test unnoticed.
        FAIL() << "a join that loses pieces must fail";
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "Couldn't join the segments: the piece bad.ts could not be read.");
    }

    build_transition_piece(red, white, dir_ / "ftb.ts", "25", 25, "ftb");
    build_transition_piece(red, white, dir_ / "cross.ts", "25", 25, "cross");
    EXPECT_EQ(count_video_frames(dir_ / "ftb.ts"), 25);
    // A fade through black passes through black early on, where a dissolve is a bright mix.
    const double ftb = frame_brightness(dir_ / "ftb.ts", 5, dir_ / "m1.png");
    // Frame 5 is a fifth of the way in. An even mix of red, averaging 90, and white at 250 would
    // be near 122 there, so a fade already close to black falls below half of it.
    const double cross = frame_brightness(dir_ / "cross.ts", 5, dir_ / "m2.png");
    EXPECT_LT(ftb, cross / 2) << ftb << " vs " << cross;
}

// The centre pixel of frame `index` as the stream's own Y'CbCr, turned into 8-bit RGB with the
// BT.709 matrix at limited range, exactly, without FFmpeg's converter in the way.
tav::test::Rgb centre_as_bt709(const fs::path& video, int index) {
    RunOptions options;
    options.capture = true;
    options.check = true;
    const std::string yuv =
        run_tracked({get_ffmpeg().string(), "-v", "error", "-i", video.string(), "-map", "0:v",
                     "-vf", "select=eq(n\\," + std::to_string(index) + ")", "-frames:v", "1", "-f",
                     "rawvideo", "-pix_fmt", "yuv420p", "-"},
                    options)
            .stdout_data.value_or("");
    const json v = stream_of(probe(video), "video");
    const int w = v["width"].get<int>();
    const int h = v["height"].get<int>();
    EXPECT_EQ(yuv.size(), static_cast<std::size_t>(w * h * 3 / 2)) << video;
    if (yuv.size() != static_cast<std::size_t>(w * h * 3 / 2)) {
        return {-1000, -1000, -1000};
    }
    const auto at = [&](std::size_t i) { return static_cast<unsigned char>(yuv[i]); };
    const std::size_t chroma = static_cast<std::size_t>((h / 4) * (w / 2) + w / 4);
    const double y = (at(static_cast<std::size_t>((h / 2) * w + w / 2)) - 16) / 219.0;
    const double cb = (at(static_cast<std::size_t>(w * h) + chroma) - 128) / 224.0;
    const double cr = (at(static_cast<std::size_t>(w * h + w * h / 4) + chroma) - 128) / 224.0;
    const double kr = 0.2126;
    const double kb = 0.0722;
    const double r = y + 2 * (1 - kr) * cr;
    const double b = y + 2 * (1 - kb) * cb;
    const double g = (y - kr * r - kb * b) / (1 - kr - kb);
    return {r * 255, g * 255, b * 255};
}

// Every kind of encode converts with BT.709 at limited range and says so in the stream, so that a
// flat sRGB colour comes back as itself in a player that believes the tags.
TEST_F(EncodeTest, EveryEncodeIsBt709LimitedRangeAndTaggedSo) {
    using tav::test::Rgb;
    const std::vector<Rgb> patches = {{40, 200, 80}, {200, 60, 30}, {30, 60, 200}, {128, 128, 128}};
    build_silent_audio(1000, dir_ / "one.wav");
    for (std::size_t k = 0; k < patches.size(); ++k) {
        const Rgb& rgb = patches[k];
        const fs::path still = dir_ / ("patch" + std::to_string(k) + ".ppm");
        tav::test::solid(64, 36, rgb).write_to_file(still.c_str());
        const fs::path video = dir_ / ("video" + std::to_string(k) + ".mp4");
        const fs::path piece = dir_ / ("piece" + std::to_string(k) + ".ts");
        const fs::path cross = dir_ / ("cross" + std::to_string(k) + ".ts");
        const fs::path joined = dir_ / ("joined" + std::to_string(k) + ".mp4");
        still_to_video(still, wav_track(dir_ / "one.wav"), {}, video, "25", 1000, 200, 200);
        still_to_piece_ts(still, piece, "25", 10, 400);
        // Between two stills of the same colour a transition holds that colour throughout.
        build_transition_piece(still, still, cross, "25", 5, k % 2 == 0 ? "cross" : "ftb");
        join_video({piece, cross, piece}, wav_track(dir_ / "one.wav"), {}, joined);
        const std::pair<fs::path, int> outputs[] = {
            {video, 12}, {piece, 5}, {cross, 0}, {joined, 17}};
        for (const auto& [file, frame] : outputs) {
            const json v = stream_of(probe(file), "video");
            EXPECT_EQ(v.value("color_space", ""), "bt709") << file;
            EXPECT_EQ(v.value("color_primaries", ""), "bt709") << file;
            EXPECT_EQ(v.value("color_transfer", ""), "bt709") << file;
            EXPECT_EQ(v.value("color_range", ""), "tv") << file;
            if (k % 2 == 1 && file == cross) {
                continue; // a fade through black passes through black
            }
            const Rgb seen = centre_as_bt709(file, frame);
            for (int band = 0; band < 3; ++band) {
                EXPECT_NEAR(seen[band], rgb[band], 2.0)
                    << file.filename() << " band " << band << " of " << rgb[0] << "," << rgb[1]
                    << "," << rgb[2];
            }
        }
    }
}

TEST_F(EncodeTest, JoinListQuotingAndFailures) {
    // A quoted name cannot hold an apostrophe, so the quote is closed, an escaped apostrophe is
    // added and the quote is opened again.
    EXPECT_EQ(concat_list_line("/a/it's/b.ts"), "file '/a/it'\\''s/b.ts'\n");
    EXPECT_EQ(concat_list_line("/plain.ts"), "file '/plain.ts'\n");
    // The list is read line by line, so a line break in a name would start a second entry. Such a
    // name is refused, not escaped.
    EXPECT_THROW(concat_list_line("/a/line\nfile '/etc/passwd'.ts"), std::invalid_argument);
    build_silent_audio(500, dir_ / "half.wav");
    try {
        join_video({}, wav_track(dir_ / "half.wav"), {}, dir_ / "out.mp4");
        FAIL() << "an empty join must fail";
    } catch (const std::invalid_argument& e) {
        EXPECT_STREQ(e.what(), "No segments to concatenate.");
    }
    // A failing encode reaches the caller as the tracker's process error.
    EXPECT_THROW(still_to_video(dir_ / "missing.png", wav_track(dir_ / "half.wav"), {},
                                dir_ / "x.mp4", "25", 500),
                 ProcessError);
    // A piece that does not exist ends in a process error, unlike the unreadable bad.ts in the
    // test before, which the join reports with a message of its own.
    EXPECT_THROW(
        join_video({dir_ / "missing.ts"}, wav_track(dir_ / "half.wav"), {}, dir_ / "y.mp4"),
        ProcessError);
    EXPECT_THROW(build_padded_audio(dir_ / "missing.wav", 0, 0, dir_ / "z.wav"),
                 std::runtime_error);
}

// A disk that fills up is named as such, never as "Conversion failed!", and never passes for
// success: FFmpeg exits 0 when the last write of a transport stream fails.
TEST_F(EncodeTest, AWriteToAFullDiskSaysSo) {
    const fs::path still = make_still(dir_ / "red.png", 320, 180, {230, 20, 20});
    build_silent_audio(500, dir_ / "half.wav");
    const fs::path full = "/dev/full";
    const auto expect_full = [](const char* what, const std::function<void()>& write,
                                const std::string& message) {
        try {
            write();
            ADD_FAILURE() << what << ": a write to a full disk passed for success";
        } catch (const OutOfSpace& e) {
            EXPECT_EQ(e.what(), message) << what;
        } catch (const std::exception& e) {
            ADD_FAILURE() << what << ": " << e.what();
        }
    };
    const std::string dev_full = "Not enough free space in /dev: ffmpeg could not write full.";
    expect_full(
        "piece", [&] { still_to_piece_ts(still, full, "25", 12, 500); }, dev_full);
    expect_full(
        "transition", [&] { build_transition_piece(still, still, full, "25", 5); }, dev_full);

    // An MP4 is written with seeks, which /dev/full refuses: a disk of its own, filled up.
    const test::SmallDisk disk(256 * 1024);
    if (!disk.skip_reason().empty()) {
        GTEST_SKIP() << disk.skip_reason();
    }
    disk.fill();
    expect_full(
        "video",
        [&] {
            still_to_video(still, wav_track(dir_ / "half.wav"), {}, disk.path() / "a.mp4", "25",
                           500);
        },
        "Not enough free space in " + disk.path().string() + ": ffmpeg could not write a.mp4.");
}

} // namespace
} // namespace tav::media
