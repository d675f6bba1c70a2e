/*
 * Checks how the ffmpeg tools and shipped data are located, then how files supplied by a user are
 * probed and decoded, using real files in a temporary folder. Audio inputs are synthesised by
 * ffmpeg at run time, and libsndfile counts the decoded frames independently of it. PATH and the
 * working folder belong to the whole process, so tests that change them must put them back.
 * Refusals are compared as complete messages, so a change of wording fails here too.
 */
#include "core/media/tools.h"

#include "core/media/process.h"
#include "support/temp_dir.h"

#include <cstdlib>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <sndfile.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vips/vips8>

namespace tav::media {
namespace {

namespace fs = std::filesystem;

// Restores PATH when a test that rewrites it ends.
class PathGuard {
public:
    // getenv gives null for an unset variable, and a std::string cannot be built from null, hence
    // the empty fallback. The value is copied because a later setenv may invalidate the pointer.
    PathGuard() : saved_(std::getenv("PATH") ? std::getenv("PATH") : "") {}
    ~PathGuard() { ::setenv("PATH", saved_.c_str(), 1); }
    // A copied guard would write PATH back a second time, at the end of some other scope.
    PathGuard(const PathGuard&) = delete;
    PathGuard& operator=(const PathGuard&) = delete;

private:
    std::string saved_;
};

void make_executable(const fs::path& path) {
    // Nothing here runs the script. What matters to the lookup is that it is a regular file with
    // an execute bit, which the next line sets.
    test::write_text(path, "#!/bin/sh\nexit 0\n");
    fs::permissions(path, fs::perms::owner_all);
}

void make_wav(const fs::path& path, double seconds) {
    RunOptions options;
    options.capture = true;
    options.check = true;
    char duration[32];
    // Three decimals give ffmpeg a duration to the millisecond: 0.5 becomes "0.500".
    std::snprintf(duration, sizeof duration, "%.3f", seconds);
    // The explicit "-f wav" overrides the container ffmpeg would choose from the extension, so a
    // test can put WAV data in a file named song.mp3.
    run_tracked({get_ffmpeg().string(), "-v", "error", "-f", "lavfi", "-i",
                 "sine=frequency=440:sample_rate=44100", "-t", duration, "-c:a", "pcm_s16le", "-f",
                 "wav", "-y", path.string()},
                options);
}

// Returns -1 when the file cannot be opened, so a missing output fails both the exact counts and
// the "greater than 0" check. The rate is written on success only.
long long wav_frames(const fs::path& path, int* rate = nullptr) {
    // When reading, sf_open expects the format field to be zero; the braces see to that.
    SF_INFO info{};
    SNDFILE* f = sf_open(path.c_str(), SFM_READ, &info);
    if (f == nullptr) {
        return -1;
    }
    sf_close(f);
    if (rate != nullptr) {
        *rate = info.samplerate;
    }
    return info.frames;
}

// Gives either the message or "(accepted)", so one string comparison covers both outcomes. An
// exception of another type passes through and fails the test.
std::string refusal(const fs::path& path) {
    try {
        probe_user_media(path, 20.0);
    } catch (const UnsupportedMedia& e) {
        return e.what();
    }
    return "(accepted)";
}

// Messages name the file without its folder, so callers pass "list.mp3" here while probing dir /
// "list.mp3".
std::string not_usable(const std::string& file) {
    return file + " isn't an audio file Tavelorin can use. If it plays elsewhere, it may be a file "
                  "pretending to be one.";
}

TEST(FindBinary, ResourceFolderThenApplicationRootThenPath) {
    test::TempDir dir;
    PathGuard guard;
    const fs::path resources = dir / "share", root = dir / "root", on_path = dir / "path";
    // The copies are made from the lowest priority to the highest, so each new one must displace
    // the last answer. In the opposite order the first would hide the rest and the later checks
    // would prove nothing.
    make_executable(on_path / "tav-tool");
    ::setenv("PATH", ("relative:" + on_path.string()).c_str(), 1);

    // Neither root holds the tool yet, and the first PATH entry, "relative", is no absolute
    // folder, so the second entry supplies it.
    EXPECT_EQ(find_binary("tav-tool", {resources, root}), on_path / "tav-tool");
    make_executable(root / "bin" / "tav-tool");
    EXPECT_EQ(find_binary("tav-tool", {resources, root}), root / "bin" / "tav-tool");
    make_executable(resources / "bin" / "tav-tool");
    EXPECT_EQ(find_binary("tav-tool", {resources, root}), resources / "bin" / "tav-tool");

    // A folder or a file that cannot be run is passed over.
    fs::create_directories(dir / "odd" / "bin" / "tav-tool");
    test::write_text(dir / "plain" / "bin" / "tav-tool", "not a program");
    fs::permissions(dir / "plain" / "bin" / "tav-tool", fs::perms::owner_read);
    // Both roots have something at bin/tav-tool, so a test of existence alone would stop at "odd".
    EXPECT_EQ(find_binary("tav-tool", {dir / "odd", dir / "plain"}), on_path / "tav-tool");

    try {
        find_binary("ffmpeg-absent-tav", {resources});
        FAIL() << "expected ToolNotFound";
    } catch (const ToolNotFound& e) {
        EXPECT_STREQ(e.what(), "'ffmpeg-absent-tav' not found. It should be bundled inside the "
                               "app. If running from source, install ffmpeg (sudo apt install "
                               "ffmpeg) or place a static binary in the bin/ directory.");
    }
}

TEST(FindBinary, ToolsAreAbsoluteAndResolvedOnce) {
    // This first lookup has to come before PATH is replaced. The last check then gets the same
    // answer although PATH names only a missing folder.
    const fs::path ffmpeg = get_ffmpeg();
    EXPECT_TRUE(ffmpeg.is_absolute());
    EXPECT_TRUE(get_ffprobe().is_absolute());
    PathGuard guard;
    ::setenv("PATH", "/nonexistent-tav", 1);
    EXPECT_EQ(get_ffmpeg(), ffmpeg);
}

TEST(PrimePath, PutsTheToolFolderFirstOnce) {
    const std::string folder = get_ffmpeg().parent_path().string();
    PathGuard guard;
    ::setenv("PATH", "/nonexistent-a::/nonexistent-b:", 1);
    prime_path();
    // Empty PATH entries, which POSIX reads as the current folder, are dropped when the tool
    // folder is added: both the "::" and the trailing ":" disappear.
    EXPECT_EQ(std::string(std::getenv("PATH")), folder + ":/nonexistent-a:/nonexistent-b");
    prime_path();
    EXPECT_EQ(std::string(std::getenv("PATH")), folder + ":/nonexistent-a:/nonexistent-b");

    // With the folder already listed, even in the middle, PATH must stay the same to the byte, its
    // empty entry included.
    const std::string already = "/x-tav::" + folder + ":/y-tav";
    ::setenv("PATH", already.c_str(), 1);
    prime_path();
    EXPECT_EQ(std::string(std::getenv("PATH")), already);
}

TEST(FindResource, FindsShippedDataBesideTheProgram) {
    const fs::path assets = find_resource("assets");
    // Stops here because an empty path joined with "music" would be looked up in the working
    // folder.
    ASSERT_FALSE(assets.empty());
    EXPECT_TRUE(fs::is_directory(assets / "music"));
    // A missing resource is reported as an empty path, not as an exception.
    EXPECT_TRUE(find_resource("assets/no-such-thing-tav").empty());
    EXPECT_FALSE(app_search_roots().empty());
}

TEST(GuardedProbe, WavNamedMp3IsProbedAsWavAndDecodedWithThatDemuxer) {
    test::TempDir dir;
    const fs::path song = dir / "song.mp3";
    make_wav(song, 3.0);
    // The format comes from the content: the extension says MP3, the bytes are WAV.
    const MediaProbe probe = probe_user_media(song);
    EXPECT_EQ(probe.format_name, "wav");
    EXPECT_EQ(probe.codec_name, "pcm_s16le");

    const fs::path out = dir / "decoded.wav";
    decode_user_media(song, probe, out);
    int rate = 0;
    // PCM has no encoder padding, so the count is exact: 3 s at 44100 Hz is 132300 frames.
    EXPECT_EQ(wav_frames(out, &rate), 3 * 44100);
    EXPECT_EQ(rate, 44100);

    // Only what the caller needs is decoded.
    decode_user_media(song, probe, out, 60.0, 1.5);
    // 1.5 s at 44100 Hz is 66150 frames. The shorter result also shows that the earlier output at
    // this path was replaced.
    EXPECT_EQ(wav_frames(out), 66150);
}

TEST(GuardedProbe, CommonMusicFormatsProbeAndDecode) {
    test::TempDir dir;
    const fs::path source = dir / "source.wav";
    make_wav(source, 2.0);
    // The codec list holds extra encoder arguments; AIFF has none and gets the muxer's default,
    // big-endian PCM. For the MP4 family ffprobe prints a comma-separated list of names, of which
    // only "mov" is expected.
    struct Case {
        const char* file;
        std::vector<std::string> codec;
        const char* format;
        const char* audio_codec;
    };
    const std::vector<Case> cases = {
        {"a.mp3", {"-c:a", "libmp3lame"}, "mp3", "mp3"},
        {"a.m4a", {"-c:a", "aac"}, "mov", "aac"},
        {"a.flac", {"-c:a", "flac"}, "flac", "flac"},
        {"a.ogg", {"-c:a", "libvorbis"}, "ogg", "vorbis"},
        {"a.aiff", {}, "aiff", "pcm_s16be"},
    };
    for (const auto& c : cases) {
        std::vector<std::string> command = {get_ffmpeg().string(), "-v", "error", "-i",
                                            source.string()};
        command.insert(command.end(), c.codec.begin(), c.codec.end());
        command.insert(command.end(), {"-y", (dir / c.file).string()});
        RunOptions options;
        options.capture = true;
        options.check = true;
        run_tracked(command, options);

        const MediaProbe probe = probe_user_media(dir / c.file);
        EXPECT_EQ(probe.format_name, c.format) << c.file;
        EXPECT_EQ(probe.codec_name, c.audio_codec) << c.file;
        const fs::path out = dir / (std::string(c.file) + ".wav");
        decode_user_media(dir / c.file, probe, out);
        // Lossy codecs may pad or trim the ends, so 88200 frames are allowed to be off by 4410, a
        // tenth of a second.
        EXPECT_NEAR(static_cast<double>(wav_frames(out)), 2.0 * 44100, 0.1 * 44100) << c.file;
    }
}

TEST(GuardedProbe, NamesThatLookLikeProtocolsOrOptionsAreReadAsFiles) {
    test::TempDir dir;
    // The bare names below resolve only from inside the folder. The checks before the folder is
    // restored are EXPECT, not ASSERT, so a failed one still reaches the line that restores it.
    const fs::path saved_cwd = fs::current_path();
    fs::current_path(dir.path());
    make_wav(dir / "concat:a.wav|b.wav", 0.5);
    make_wav(dir / "-i.wav", 0.5);
    MediaProbe tricky, dash;
    EXPECT_NO_THROW(tricky = probe_user_media("concat:a.wav|b.wav"));
    EXPECT_NO_THROW(dash = probe_user_media("-i.wav"));
    EXPECT_NO_THROW(decode_user_media("-i.wav", dash, "-out.wav"));
    fs::current_path(saved_cwd);
    EXPECT_EQ(tricky.format_name, "wav");
    EXPECT_GT(wav_frames(dir / "-out.wav"), 0);
}

TEST(GuardedProbe, RefusesWhatIsNotUsableAudio) {
    test::TempDir dir;
    // A concatenation list naming a FIFO: had the probe followed the list, it would block on the
    // FIFO until the time-out and report "Couldn't read" instead.
    ASSERT_EQ(::mkfifo((dir / "blocker.wav").c_str(), 0600), 0);
    make_wav(dir / "real.wav", 0.5);
    test::write_text(dir / "list.mp3",
                     "ffconcat version 1.0\nfile 'blocker.wav'\nfile 'real.wav'\n");
    test::write_text(dir / "notes.mp3", "These are my notes, not a song.\n");
    test::write_text(dir / "empty.mp3", "");
    // ffmpeg can open a picture as a video stream, yet the refusal expected is the general one,
    // not "has no audio in it".
    vips::VImage::black(16, 16).pngsave((dir / "cover.png").c_str());
    {
        RunOptions options;
        options.capture = true;
        options.check = true;
        run_tracked({get_ffmpeg().string(), "-v", "error", "-f", "lavfi", "-i",
                     "color=c=red:s=64x64:d=0.2", "-c:v", "mpeg4", "-y",
                     (dir / "silent.mp4").string()},
                    options);
    }

    EXPECT_EQ(refusal(dir / "list.mp3"), not_usable("list.mp3"));
    EXPECT_EQ(refusal(dir / "notes.mp3"), not_usable("notes.mp3"));
    EXPECT_EQ(refusal(dir / "empty.mp3"), not_usable("empty.mp3"));
    EXPECT_EQ(refusal(dir / "cover.png"), not_usable("cover.png"));
    // A real container with only a video stream gets its own message, since the file itself is
    // readable.
    EXPECT_EQ(refusal(dir / "silent.mp4"), "silent.mp4 has no audio in it.");
    // The FIFO has no writer, so an ordinary blocking open would hang; it has to be refused for
    // its type.
    EXPECT_EQ(refusal(dir / "blocker.wav"), "Couldn't read blocker.wav: it is not a regular file");
    EXPECT_EQ(refusal(dir / "missing.mp3"), "Couldn't read missing.mp3: No such file or directory");
}

TEST(GuardedDecode, FailureLeavesNoOutputAndGivesTheMessage) {
    test::TempDir dir;
    test::write_text(dir / "fake.mp3", std::string(4096, 'x'));
    const fs::path out = dir / "out.wav";
    test::write_text(out, "stale");
    try {
        // The probe result is written by hand, so the failure comes from the decoder and not from
        // an earlier probe.
        decode_user_media(dir / "fake.mp3", {"mp3", "mp3"}, out);
        FAIL() << "expected UnsupportedMedia";
    } catch (const UnsupportedMedia& e) {
        EXPECT_EQ(std::string(e.what()), not_usable("fake.mp3"));
    }
    // The stale file was there before the call, so a failed decode has to remove what stood at the
    // output path as well.
    EXPECT_FALSE(fs::exists(out));

    // An output that cannot be written is a failure, not a silent success.
    make_wav(dir / "real.wav", 0.5);
    // The input is good; only the missing folder "x" makes this fail.
    EXPECT_THROW(decode_user_media(dir / "real.wav", {"wav", "pcm_s16le"}, dir / "x" / "y.wav"),
                 UnsupportedMedia);
}

} // namespace
} // namespace tav::media
