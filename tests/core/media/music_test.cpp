/*
 * Checks background music from the library folder to the finished video, with real FFmpeg runs and
 * small generated sounds instead of stored media. The helpers at the top write a sound, render a
 * still video with music under it and measure its level, and the tests then compare samples, bytes
 * or decibels. Tests about looping compare frames inside the looped bed or set two ways of
 * building it side by side. The fixture points XDG_DATA_HOME at a temporary folder, so imports
 * stay out of the real user library. The environment, the configuration and the file-size limit
 * belong to the whole process, so whatever changes them must put them back.
 */
#include "core/config.h"
#include "core/media/audio.h"
#include "core/media/encode.h"
#include "core/media/finish.h"
#include "core/media/music.h"
#include "core/media/process.h"
#include "core/media/tools.h"
#include "support/fixtures.h"
#include "support/temp_dir.h"

#include <csignal>
#include <cstdlib>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <map>
#include <nlohmann/json.hpp>
#include <regex>
#include <sys/resource.h>
#include <sys/stat.h>
#include <vips/vips8>

namespace tav::media {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

using test::run_text;

// FFmpeg's own sound generator writes the fixture: `source` is a lavfi source description.
fs::path make_sound(const fs::path& path, const std::string& source,
                    const std::vector<std::string>& encode = {}) {
    std::vector<std::string> cmd = {
        get_ffmpeg().string(), "-v", "error", "-f", "lavfi", "-i", source};
    // FFmpeg applies options to the next file named after them, so the encoder options must stand
    // between the input and the output path. With `encode` empty, the extension of `path` decides
    // the format.
    cmd.insert(cmd.end(), encode.begin(), encode.end());
    cmd.insert(cmd.end(), {"-y", path.string()});
    run_text(cmd);
    return path;
}

// A small test video as a render makes it: a flat still held for as long as `wav` lasts, with
// the music mixed under the sound in the one encode.
fs::path make_video(const test::TempDir& dir, const fs::path& wav, const std::string& name,
                    const MusicChoice& music) {
    const fs::path still = dir / "still.png";
    // Videos made in the same folder share one still, so a second call skips the drawing.
    if (!fs::exists(still)) {
        vips::VImage::black(320, 180)
            .new_from_image(std::vector<double>{60, 120, 60})
            .cast(VIPS_FORMAT_UCHAR)
            .pngsave(still.c_str(), vips::VImage::option()->set("compression", 1));
    }
    const fs::path out = dir / name;
    // The picture and the music both take their length from the WAV, so a music track of any
    // length cannot stretch the video or cut it short.
    const long long length = AudioBuffer::read_wav(wav).length_ms();
    // The bed file carries the video's name, so two videos made in one folder, such as ducked.mp4
    // and plain.mp4, do not overwrite each other's bed.
    const SoundInputs sound =
        prepare_sound({"-i", wav.string()}, length, music, false, dir / (name + ".bed.wav"));
    still_to_video(still, sound, {}, out, "25", length);
    return out;
}

// Mean level in dB of the sound between `from` and `to` seconds, below `below_hz` only.
double band_level_db(const fs::path& media, double from, double to, int below_hz) {
    // The volumedetect filter reports on standard error at FFmpeg's info level. That is why this
    // command captures its output and leaves out the "-v error" used elsewhere, which would
    // silence the very line searched for below.
    RunOptions options;
    options.capture = true;
    options.text = true;
    options.check = true;
    const std::string f = std::to_string(below_hz);
    // Two low-pass filters in a row double the steepness of the cut, so a tone a few octaves above
    // `below_hz` adds next to nothing to the level. The trim comes first, so that only the asked
    // seconds are measured.
    const RunResult r = run_tracked({get_ffmpeg().string(), "-hide_banner", "-nostats", "-i",
                                     media.string(), "-vn", "-af",
                                     "atrim=" + std::to_string(from) + ":" + std::to_string(to) +
                                         ",lowpass=f=" + f + ",lowpass=f=" + f + ",volumedetect",
                                     "-f", "null", "-"},
                                    options);
    std::smatch m;
    const std::string log = r.stderr_data.value_or("");
    if (!std::regex_search(log, m, std::regex("mean_volume: (-?[0-9.]+|-inf) dB"))) {
        // ADD_FAILURE marks the test as failed but does not leave it, and FFmpeg's whole log
        // becomes the message. The 0 is only there to return something.
        ADD_FAILURE() << log;
        return 0;
    }
    // Digital silence is reported as -inf. A very low finite number stands in for it, so callers
    // can still subtract and compare levels.
    return m[1] == "-inf" ? -200.0 : std::stod(m[1]);
}

std::string bytes_of(const fs::path& p) {
    return test::read_text(p);
}

std::vector<std::string> folder_names(const fs::path& folder) {
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(folder)) {
        names.push_back(e.path().filename().string());
    }
    // A directory iterator gives entries in no fixed order, so they are sorted before a test
    // compares them with a list.
    std::sort(names.begin(), names.end());
    return names;
}

// Each test gets its own user library; the shipped tracks stay where they are.
class MusicTest : public ::testing::Test {
protected:
    // Defaults are restored here and again in TearDown, so a test neither sees settings changed
    // before it nor passes its own on.
    void SetUp() override {
        config::reset_to_defaults();
        const char* old = std::getenv("XDG_DATA_HOME");
        // The old value is copied into a string because a later setenv may invalidate the pointer
        // from getenv. An empty optional means the variable was not set, which TearDown must tell
        // apart from one set to an empty string.
        old_data_ = old ? std::optional<std::string>(old) : std::nullopt;
        ::setenv("XDG_DATA_HOME", (home_.path() / "data").c_str(), 1);
    }
    void TearDown() override {
        if (old_data_) {
            ::setenv("XDG_DATA_HOME", old_data_->c_str(), 1);
        } else {
            ::unsetenv("XDG_DATA_HOME");
        }
        config::reset_to_defaults();
    }
    fs::path library() const { return user_music_dir(); }

    // `home_` holds only the user data folder, while `dir_` takes the sounds, beds and videos a
    // test makes. Keeping them apart lets a test list the library and find nothing but imported
    // files.
    test::TempDir home_;
    test::TempDir dir_;
    std::optional<std::string> old_data_;
};

std::vector<std::string> names_of(const std::vector<MusicTrack>& tracks) {
    std::vector<std::string> names;
    for (const MusicTrack& t : tracks) {
        names.push_back(t.name);
    }
    return names;
}

// Covers which files count as tracks, their order, and which file wins when two share a display
// name. The name is the file name without its extension, and looking a track up by name is
// case-sensitive although the sorting is not.
TEST_F(MusicTest, LibraryListingOrderAndPrecedence) {
    EXPECT_EQ(library(), home_.path() / "data" / "tavelorin" / "music");
    // No library folder yet: only shipped tracks, and no error.
    const std::vector<MusicTrack> shipped = list_music_tracks();

    // Four tracks should come out of these eight files. Song.wav and Song.mp3 share one name,
    // Loud.FLAC shows that the extension may be in capitals, and notes.txt, cover.png and the
    // nameless .mp3 are not tracks.
    for (const char* name : {"b.mp3", "A.wav", "Song.wav", "Song.mp3", "Loud.FLAC", "notes.txt",
                             "cover.png", ".mp3"}) {
        test::write_text(library() / name, "x");
    }
    // A folder whose name ends like a sound file must not be listed either.
    fs::create_directories(library() / "folder.ogg");
    std::vector<std::string> own;
    std::map<std::string, fs::path> paths;
    for (const MusicTrack& t : list_music_tracks()) {
        // Shipped tracks appear in the same list, so the parent folder is used to pick out the
        // library's own.
        if (t.path.parent_path() == library()) {
            own.push_back(t.name);
            paths[t.name] = t.path;
        }
    }
    EXPECT_EQ(own, (std::vector<std::string>{"A", "b", "Loud", "Song"}));
    EXPECT_EQ(paths["Song"].filename(), "Song.mp3");

    const std::vector<std::string> all = names_of(list_music_tracks());
    // The four are A, b, Loud and Song. The sum holds as long as no shipped track has one of these
    // names, since a shipped track would hide the library file.
    EXPECT_EQ(all.size(), shipped.size() + 4);
    // The strings are taken by value so that lowering their case changes only the copies. Plain
    // byte order would put "Loud" before "b".
    EXPECT_TRUE(std::is_sorted(all.begin(), all.end(), [](std::string a, std::string b) {
        for (auto* s : {&a, &b}) {
            std::transform(s->begin(), s->end(), s->begin(), ::tolower);
        }
        return a < b;
    }));

    EXPECT_EQ(resolve_track_path("A"), library() / "A.wav");
    EXPECT_EQ(resolve_track_path("a"), std::nullopt);
    EXPECT_EQ(resolve_track_path(""), std::nullopt);
    EXPECT_EQ(resolve_track_path("nothing"), std::nullopt);

    // A shipped track hides a library file of the same display name.
    if (shipped.empty()) {
        GTEST_SKIP() << "no shipped music found beside the test program";
    }
    test::write_text(library() / (shipped[0].name + ".mp3"), "x");
    EXPECT_EQ(resolve_track_path(shipped[0].name), shipped[0].path);
    // The file just added shares its name with a shipped track and is hidden by it, so the count
    // stays at the shipped tracks plus four.
    EXPECT_EQ(list_music_tracks().size(), shipped.size() + 4);
}

// An import is a faithful copy: bytes, permission bits and both times. The file holds plain text,
// which shows that importing does not check whether the content is sound.
TEST_F(MusicTest, ImportCopiesContentsPermissionsAndTimes) {
    const fs::path picked = dir_ / "Evening Walk.ogg";
    test::write_text(picked, "not examined here");
    fs::permissions(picked, fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read);
    // utimensat takes the access time first and the modification time second. The 500 nanoseconds
    // would be lost in a copy that kept whole seconds only.
    const struct timespec times[2] = {{1000000000, 0}, {1100000000, 500}};
    ASSERT_EQ(::utimensat(AT_FDCWD, picked.c_str(), times, 0), 0);

    EXPECT_EQ(import_user_track(picked), "Evening Walk");
    const fs::path target = library() / "Evening Walk.ogg";
    struct stat st {};
    // The times are read before the contents are, because reading the file may move its access
    // time.
    ASSERT_EQ(::stat(target.c_str(), &st), 0);
    // The mask drops the file-type bits. Read and write for the owner plus read for the group make
    // 0640.
    EXPECT_EQ(st.st_mode & 07777, 0640u);
    EXPECT_EQ(st.st_mtim.tv_sec, 1100000000);
    EXPECT_EQ(st.st_mtim.tv_nsec, 500);
    EXPECT_EQ(st.st_atim.tv_sec, 1000000000);
    EXPECT_EQ(bytes_of(target), "not examined here");
    EXPECT_EQ(resolve_track_path("Evening Walk"), target);

    // A second import replaces the file; importing the library file itself changes nothing.
    test::write_text(picked, "newer");
    EXPECT_EQ(import_user_track(picked), "Evening Walk");
    EXPECT_EQ(bytes_of(target), "newer");
    // Source and target are the same file here. A copy that emptied the target before reading the
    // source would lose the track.
    EXPECT_EQ(import_user_track(target), "Evening Walk");
    EXPECT_EQ(bytes_of(target), "newer");
    EXPECT_EQ(folder_names(library()), std::vector<std::string>{"Evening Walk.ogg"});

    EXPECT_THROW(import_user_track(dir_ / "gone.mp3"), std::runtime_error);
    // The failed import must leave neither a partial file nor a temporary one in the library.
    EXPECT_EQ(folder_names(library()), std::vector<std::string>{"Evening Walk.ogg"});
}

// Checks the looped bed at chosen positions against the track it came from, then the two cases
// that cannot loop: a track that is too short and a bed of zero length.
TEST_F(MusicTest, LoopingDoublesWithCrossfadedSeams) {
    // A ramp makes every position of the track recognisable.
    const auto ramp = [](long long ms) {
        // The value climbs from -0.5 towards 0.5 over 4800 frames, which is 100 ms, and starts
        // again. Frame 1200, for example, holds -0.25. Both channels get the same value.
        AudioBuffer t = AudioBuffer::silence(ms);
        for (std::size_t i = 0; i < t.frames(); ++i) {
            t.samples()[2 * i] = t.samples()[2 * i + 1] =
                static_cast<float>(i % 4800) / 4800.0f - 0.5f;
        }
        return t;
    };
    const AudioBuffer track = ramp(10000);
    AudioBuffer bed = track;
    loop_to_length(bed, 25000, 800);
    EXPECT_EQ(bed.length_ms(), 25000);
    EXPECT_EQ(bed.frames(), 25000u * 48);
    // The copies start every 9.2 s; past each seam the bed is the track again, unchanged.
    const auto frame = [](const AudioBuffer& a, long long ms) {
        // Samples are interleaved left and right, so frame n starts at index 2n. At 9200 ms that
        // is frame 441600 and index 883200, and the left sample is returned.
        return a.samples()[2 * frames_for_ms(ms, 48000)];
    };
    // A 10000 ms track with 800 ms seams starts a new copy every 9200 ms. The offsets from 800 to
    // 8390 lie after one seam and before the next, where only one copy sounds.
    for (long long copy_start : {0, 9200, 18400}) {
        for (long long x : {800, 3300, 8390}) {
            // The last copy is cut off by the end of the bed: 18400 + 8390 would be 26790 ms, past
            // the 25000 asked for.
            if (copy_start + x < 25000) {
                EXPECT_EQ(frame(bed, copy_start + x), frame(track, x)) << copy_start << "+" << x;
            }
        }
    }

    // A one-second track crossfades 500 ms, so past the first half-second it repeats every
    // 500 ms; a 400 ms crossfade would repeat every 600 ms instead.
    AudioBuffer one = ramp(1000);
    // 800 ms are asked for, but the seam is held to half the track. Each copy then starts 500 ms
    // after the one before, so after the first half-second two copies overlap at every moment.
    loop_to_length(one, 3000, 800);
    EXPECT_EQ(one.length_ms(), 3000);
    for (long long t : {500, 610, 990, 1700}) {
        EXPECT_EQ(frame(one, t), frame(one, t + 500)) << t;
    }

    // Too short to loop: silence of the asked length (at least 1 ms).
    AudioBuffer tiny = ramp(40);
    loop_to_length(tiny, 5000, 800);
    EXPECT_EQ(tiny.length_ms(), 5000);
    EXPECT_TRUE(std::all_of(tiny.samples().begin(), tiny.samples().end(),
                            [](float v) { return v == 0.0f; }));
    AudioBuffer zero = ramp(2000);
    loop_to_length(zero, 0, 800);
    EXPECT_EQ(zero.length_ms(), 1);
}

// The same bed is built twice, once as a whole in memory and once written piece by piece, and the
// two files must match to the byte. A change to looping, gain or fades in one path therefore has
// to be made in the other too.
TEST_F(MusicTest, StreamedBedEqualsTheBedBuiltInMemory) {
    struct Case {
        std::size_t track_frames;
        long long length_ms, crossfade_ms, fade_in_ms, fade_out_ms;
        double gain_db;
    };
    const Case cases[] = {
        {480000, 25000, 800, 1500, 2500, -13.15}, // 10 s track, 25 s bed
        {48000, 3000, 800, 0, 0, 0.0},            // 1 s track: 500 ms seams
        {47990, 4000, 800, 100, 5000, -3.0},      // length rounds up to 1000 ms
        {96123, 9000, 0, 0, 9000, -6.0},          // plain joins, fade over everything
        {480000, 5000, 800, 0, 0, 0.0},           // the track alone covers the bed
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.track_frames);
        AudioBuffer track(48000, 2);
        track.samples().resize(c.track_frames * 2);
        for (std::size_t i = 0; i < track.samples().size(); ++i) {
            // The sine runs over the interleaved index, so left and right differ slightly. Swapped
            // channels or a shift by one sample would show up in the files.
            track.samples()[i] =
                static_cast<float>(0.6 * std::sin(static_cast<double>(i) * 0.0123));
        }
        // Looping changes its buffer in place, so it works on a copy. The untouched track is
        // needed again for the streamed version.
        AudioBuffer bed = track;
        loop_to_length(bed, c.length_ms, c.crossfade_ms);
        bed.apply_gain_db(c.gain_db);
        bed.fade_in(c.fade_in_ms);
        bed.fade_out(c.fade_out_ms);
        bed.write_wav(dir_ / "memory.wav");

        // The streaming call takes its seam in frames and as given, so the limit for short tracks
        // must be worked out first. For the one-second track the 800 ms asked for become 500 ms,
        // or 24000 frames.
        const long long cf = loop_crossfade_ms(track, c.crossfade_ms);
        track.write_looped_wav(dir_ / "streamed.wav", frames_for_ms(c.length_ms, 48000),
                               frames_for_ms(cf, 48000), c.gain_db, c.fade_in_ms, c.fade_out_ms);
        EXPECT_EQ(AudioBuffer::read_wav(dir_ / "streamed.wav").length_ms(), c.length_ms);
        // Comparing inside EXPECT_TRUE keeps a mismatch from printing both files, which reach 4.8
        // MB for the 25-second bed.
        EXPECT_TRUE(bytes_of(dir_ / "memory.wav") == bytes_of(dir_ / "streamed.wav"));
    }
}

TEST_F(MusicTest, BedFromRealTracks) {
    // A 1 s lossless stereo track at the working rate: the decoded samples are exact.
    const fs::path one = make_sound(dir_ / "one.flac",
                                    "aevalsrc=0.4*sin(2*PI*330*t)|0.3*sin(2*PI*220*t):s=48000:d=1");
    const fs::path bed_path = build_music_bed(one, 3000, dir_ / "bed.wav", 1.0, 0, 0);
    EXPECT_EQ(bed_path, dir_ / "bed.wav");
    const AudioBuffer bed = AudioBuffer::read_wav(bed_path);
    EXPECT_EQ(bed.sample_rate(), 48000);
    EXPECT_EQ(bed.channels(), 2);
    EXPECT_EQ(bed.length_ms(), 3000);
    // Copies of a one-second track start 24000 frames apart, so each frame after the first seam
    // must equal the one 24000 later. The last index compared stays under 120000, within the
    // 144000 frames of the bed. A step of 997 samples the stretch at uneven places instead of
    // checking every frame.
    for (std::size_t i = 24000; i < 2 * 48000; i += 997) {
        ASSERT_EQ(bed.samples()[2 * i], bed.samples()[2 * (i + 24000)]) << i;
        ASSERT_EQ(bed.samples()[2 * i + 1], bed.samples()[2 * (i + 24000) + 1]) << i;
    }

    // A 10 s mono Vorbis track at 44.1 kHz for a 25 s video, at full and reduced volume.
    const fs::path ten = make_sound(dir_ / "ten.ogg", "sine=frequency=200:sample_rate=44100:d=10",
                                    {"-c:a", "libvorbis", "-q:a", "6"});
    build_music_bed(ten, 25000, dir_ / "loud.wav", 1.5, 0, 0);
    // The fade-out of 30000 ms is longer than the 25000 ms bed, so it has to be cut to the bed's
    // length.
    build_music_bed(ten, 25000, dir_ / "soft.wav", 0.5, 0, 30000);
    const json info =
        json::parse(run_text({get_ffprobe().string(), "-v", "error", "-print_format", "json",
                              "-show_streams", "-show_format", (dir_ / "loud.wav").string()}));
    EXPECT_EQ(info["streams"][0]["codec_name"], "pcm_s16le");
    // ffprobe writes the sample rate as a JSON string but the channel count as a number, hence the
    // two kinds of comparison.
    EXPECT_EQ(info["streams"][0]["sample_rate"], "48000");
    EXPECT_EQ(info["streams"][0]["channels"], 2);
    EXPECT_EQ(probe_duration_ms(dir_ / "loud.wav"), 25000);

    const AudioBuffer loud = AudioBuffer::read_wav(dir_ / "loud.wav");
    const AudioBuffer soft = AudioBuffer::read_wav(dir_ / "soft.wav");
    const auto peak = [](const AudioBuffer& a, long long from, long long to) {
        const AudioBuffer part = a.slice_ms(from, to);
        float p = 0;
        for (float v : part.samples()) {
            p = std::max(p, std::abs(v));
        }
        return p;
    };
    // Volume above 1 is not amplification: the source sine peaks at 1/8.
    EXPECT_NEAR(peak(loud, 1000, 2000), 0.125, 0.01);
    // This window lies past the track's own ten seconds, so it shows that looped copies keep the
    // same level.
    EXPECT_NEAR(peak(loud, 22000, 23000), 0.125, 0.01);
    // A fade-out longer than the video fades all of it.
    EXPECT_NEAR(peak(soft, 0, 100), 0.0625, 0.005);
    // Half volume brings the peak of 0.125 down to 0.0625, and halfway through the 25-second fade
    // half of that is left, 0.03125. Over the last 50 ms at most 0.2 percent remains, about
    // 0.000125.
    EXPECT_NEAR(peak(soft, 12400, 12600), 0.03125, 0.003);
    EXPECT_LT(peak(soft, 24950, 25000), 0.001);
}

// Runs the whole path with a compressed track: decoding, looping, fading, ducking and the final
// encode. The voice is silence, so any level measured comes from the music.
TEST_F(MusicTest, TenSecondTrackUnderATwentyFiveSecondVideo) {
    build_silent_audio(25000, dir_ / "long.wav");
    const fs::path track =
        make_sound(dir_ / "ten.m4a", "sine=frequency=220:sample_rate=44100:d=10", {"-c:a", "aac"});
    const fs::path video =
        make_video(dir_, dir_ / "long.wav", "long.mp4", {track, 0.5, 1500, 2500, true});
    EXPECT_NEAR(static_cast<double>(probe_duration_ms(video)), 25000.0, 50.0);
    const json info = json::parse(run_text({get_ffprobe().string(), "-v", "error", "-print_format",
                                            "json", "-show_streams", video.string()}));
    ASSERT_EQ(info["streams"].size(), 2u);
    // The sound stream is checked by its own duration, because the length of the whole file could
    // hide sound that stops early.
    EXPECT_NEAR(std::stod(info["streams"][1]["duration"].get<std::string>()), 25.0, 0.05);
    // The loop still sounds after the track's own ten seconds, and fades out at the end.
    EXPECT_GT(band_level_db(video, 20.0, 21.0, 400), -35.0);
    // The 2500 ms fade starts at 22.5 s, so the second from 20 to 21 is still at full level. In
    // the last 100 ms at most 4 percent of the gain is left, about 28 dB down, which clears the 15
    // dB asked for.
    EXPECT_LT(band_level_db(video, 24.9, 25.0, 400), band_level_db(video, 20.0, 21.0, 400) - 15.0);
}

TEST_F(MusicTest, OnlyWhatTheBedNeedsIsDecoded) {
    // Twenty minutes of sound: as a full 8 kHz WAV it would take 19 MB, above the file-size
    // limit below, which fails any program that writes past it.
    const fs::path long_track =
        make_sound(dir_ / "long.flac", "sine=frequency=300:sample_rate=8000:d=1200");
    struct rlimit old {};
    ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &old), 0);
    // Writing past the limit raises SIGXFSZ, which ends a program by default. Ignored, it turns
    // into a failed write, and both the limit and the ignored signal pass on to the programs
    // started from here.
    const auto old_handler = std::signal(SIGXFSZ, SIG_IGN);
    struct rlimit limited = old;
    // Only the soft limit is lowered, so the process may raise it again afterwards. The 3-second
    // bed needs about 576 kB and fits easily into the 8 MiB.
    limited.rlim_cur = 8 * 1024 * 1024;
    ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &limited), 0);
    // The exception is kept until the limit and the signal handler are restored. A failed
    // assertion leaves the test at once and would otherwise pass the limit on to later tests.
    std::exception_ptr failure;
    try {
        build_music_bed(long_track, 3000, dir_ / "bed.wav", 0.5, 0, 0);
    } catch (...) {
        failure = std::current_exception();
    }
    ::setrlimit(RLIMIT_FSIZE, &old);
    std::signal(SIGXFSZ, old_handler);
    ASSERT_FALSE(failure) << "the decode wrote more than the bed needs";
    EXPECT_EQ(AudioBuffer::read_wav(dir_ / "bed.wav").length_ms(), 3000);
}

TEST_F(MusicTest, FilterGraphs) {
    // Input 0 is the voice and input 1 the music. With normalize=0, amix adds them at their own
    // levels instead of scaling each down by the number of inputs.
    EXPECT_EQ(music_filter_graph(false),
              "[1:a][0:a]amix=inputs=2:duration=first:normalize=0[aout]");
    // A filter output can feed only one input, so the voice is split: [k] steers the compressor
    // that lowers the music and [n] is the voice that is heard.
    EXPECT_EQ(music_filter_graph(true),
              "[0:a]asplit=2[k][n];[1:a][k]sidechaincompress=threshold=0.03:ratio=8:attack=250:"
              "release=3000[duck];[duck][n]amix=inputs=2:duration=first:dropout_transition=0:"
              "normalize=0[aout]");
    config::set("MUSIC_DUCK_THRESHOLD", 0.05);
    config::set("MUSIC_DUCK_RELEASE_MS", 1500);
    // Ratio and attack keep their defaults, which shows that each setting is put in on its own.
    EXPECT_NE(music_filter_graph(true).find("threshold=0.05:ratio=8:attack=250:release=1500"),
              std::string::npos);
}

TEST_F(MusicTest, MusicDucksUnderTheVoice) {
    // The "narration": 1.5 s of quiet, a 2 kHz tone for 5 s, quiet again.
    const fs::path voice =
        make_sound(dir_ / "voice.wav",
                   "aevalsrc=if(between(t\\,1.5\\,6.5)\\,0.5*sin(2*PI*2000*t)\\,0):s=48000:d=8",
                   {"-ac", "2", "-c:a", "pcm_s16le"});
    const fs::path music = make_sound(dir_ / "low.ogg", "sine=frequency=150:sample_rate=48000:d=10",
                                      {"-c:a", "libvorbis"});
    // The two videos differ only in the last field, which turns ducking on, so a difference in
    // music level between them comes from ducking alone.
    const fs::path ducked = make_video(dir_, voice, "ducked.mp4", {music, 1.0, 0, 0, true});
    const fs::path plain = make_video(dir_, voice, "plain.mp4", {music, 1.0, 0, 0, false});

    for (const fs::path& out : {ducked, plain}) {
        SCOPED_TRACE(out.string());
        const json info =
            json::parse(run_text({get_ffprobe().string(), "-v", "error", "-print_format", "json",
                                  "-show_streams", out.string()}));
        ASSERT_EQ(info["streams"].size(), 2u);
        EXPECT_EQ(info["streams"][0]["codec_name"], "h264");
        EXPECT_EQ(info["streams"][1]["codec_name"], "aac");
        EXPECT_NEAR(static_cast<double>(probe_duration_ms(out)), 8000.0, 50.0);
        // The music plays where nobody speaks.
        EXPECT_GT(band_level_db(out, 0.3, 1.2, 300), -30.0);
    }

    // While the voice speaks, the ducked music is far quieter than the plain mix.
    const double ducked_db = band_level_db(ducked, 3.0, 6.0, 300);
    const double plain_db = band_level_db(plain, 3.0, 6.0, 300);
    EXPECT_GE(plain_db - ducked_db, 6.0) << "plain " << plain_db << " dB, ducked " << ducked_db;
}

TEST_F(MusicTest, RefusedTracksAreNamedAndMakeNothing) {
    build_silent_audio(2000, dir_ / "quiet.wav");
    const auto mix = [&](const fs::path& track) {
        prepare_sound({"-i", (dir_ / "quiet.wav").string()}, 2000, MusicChoice{track, 0.5, 0, 0},
                      false, dir_ / "bed.wav");
    };

    test::write_text(dir_ / "fake.mp3", "These are my notes, not a song.\n");
    // A try block is used instead of EXPECT_THROW because the message matters: it must give the
    // reason and name the file, so the user knows which track to replace.
    try {
        mix(dir_ / "fake.mp3");
        FAIL() << "a text file must be refused";
    } catch (const UnsupportedMedia& e) {
        const std::string message = e.what();
        EXPECT_TRUE(message.find("isn't an audio file") != std::string::npos ||
                    message.find("has no audio") != std::string::npos)
            << message;
        EXPECT_NE(message.find("fake.mp3"), std::string::npos) << message;
    }
    // A picture under a music name has no audio either.
    vips::VImage::black(8, 8).pngsave((dir_ / "cover.m4a").c_str());
    EXPECT_THROW(mix(dir_ / "cover.m4a"), UnsupportedMedia);
    // Checked after both refusals, as neither may leave a bed behind.
    EXPECT_FALSE(fs::exists(dir_ / "bed.wav"));
}

} // namespace
} // namespace tav::media
