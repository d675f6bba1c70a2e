/*
 * Runs the platform layer against the programs installed on the machine: voice lists, speech to
 * WAV files, playback, opening files on the desktop and converting pictures to PNG. The first two
 * tests work on fixed text; a voice line built from espeak-ng's table must survive being parsed
 * again. Later tests start real processes and then look at the files, errors and scratch folders
 * left behind. Some change state of the whole process, namely TMPDIR and the folder in which tools
 * are looked up, and put it back when they end. Tests that need ImageMagick or a small disk skip
 * without them.
 */
#include "core/platform/platform.h"

#include "core/config.h"
#include "core/disk_space.h"
#include "core/media/process.h"
#include "core/platform/espeak_voices.h"
#include "support/fixtures.h"
#include "support/small_disk.h"
#include "support/temp_dir.h"

#include <algorithm>
#include <chrono>
#include <csignal>
#include <fstream>
#include <gtest/gtest.h>
#include <map>
#include <optional>
#include <regex>
#include <sndfile.h>
#include <sstream>
#include <sys/stat.h>
#include <thread>
#include <vips/vips8>

namespace tav::platform {
namespace {

namespace fs = std::filesystem;

// The reading of a voice line that the speech module applies: name words up to a xx_YY code.
struct ParsedLine {
    std::string name;
    std::string code;
};

// "English (America) en_US # Hello" gives the name "English (America)" and the code "en_US".
// "Amharic # Hello" gives "Amharic" and an empty code. Runs of spaces between the words of a name
// become one space.
ParsedLine parse_voice_line(const std::string& line) {
    static const std::regex code_form("[a-z]{2}_[A-Z]{2}");
    std::istringstream words(line);
    ParsedLine parsed;
    for (std::string word; words >> word;) {
        if (std::regex_match(word, code_form)) {
            parsed.code = word;
            break;
        }
        // Reached before any code when the voice has none. Without this stop, the sample sentence
        // would become part of the name.
        if (word == "#") {
            break;
        }
        parsed.name += (parsed.name.empty() ? "" : " ") + word;
    }
    return parsed;
}

// All zeros means that the file could not be opened, so a check on the rate or the length fails
// with a plain number.
struct WavInfo {
    int rate = 0;
    int channels = 0;
    int format = 0;
    long long frames = 0;
};

WavInfo wav_info(const fs::path& path) {
    // sf_open looks at the format field before it fills the struct in, and for reading it has to
    // be 0.
    SF_INFO info{};
    SNDFILE* file = sf_open(path.c_str(), SFM_READ, &info);
    if (file == nullptr) {
        return {};
    }
    sf_close(file);
    return {info.samplerate, info.channels, info.format, info.frames};
}

// Looks in the temporary folder that TMPDIR names at the time of the call. rfind with position 0
// matches at the start of the name only, and each match adds 1.
int leftover_scratch_folders() {
    int count = 0;
    for (const auto& entry : fs::directory_iterator(fs::temp_directory_path())) {
        count += entry.path().filename().string().rfind("tavelorin-platform-", 0) == 0;
    }
    return count;
}

TEST(EspeakVoices, LanguageTagsBecomeLocaleCodes) {
    // Longer tags take the locale of their beginning: en-gb-x-rp and en-gb-scotland give en_GB, as
    // plain "en" does. A tag without a known locale gives an empty string and no error.
    const std::vector<std::pair<std::string, std::string>> cases = {{"en-us", "en_US"},
                                                                    {"en-gb", "en_GB"},
                                                                    {"en", "en_GB"},
                                                                    {"en-029", "en_JM"},
                                                                    {"en-uk", "en_GB"},
                                                                    {"en-gb-x-rp", "en_GB"},
                                                                    {"en-us-nyc", "en_US"},
                                                                    {"en-gb-scotland", "en_GB"},
                                                                    {"cmn", "zh_CN"},
                                                                    {"cmn-latn-pinyin", "zh_CN"},
                                                                    {"yue", ""},
                                                                    {"el", "el_GR"},
                                                                    {"nb", "nb_NO"},
                                                                    {"pt-br", "pt_BR"},
                                                                    {"variant", ""},
                                                                    {"e", ""},
                                                                    {"", ""}};
    for (const auto& [tag, code] : cases) {
        EXPECT_EQ(locale_for_language(tag), code) << tag;
    }
}

TEST(EspeakVoices, TableBecomesVoiceLinesTheSpeechModuleReads) {
    const std::string table =
        "Pty Language       Age/Gender VoiceName          File                 Other Languages\n"
        " 2  en-us           --/M      English_(America)  gmw/en-US            (en 3)\n"
        " 5  en-gb-x-rp      --/M      English_(Received_Pronunciation) gmw/en-GB-x-rp (en 5)\n"
        " 5  en-us           --/F      us-mbrola-1        mb/mb-us1            (en 8)\n"
        " 5  en-029          --/M      English_(Caribbean) gmw/en-029           (en 10)\n"
        " 5  variant         --/M      Storm              !v/Storm             (en-us 5)\n"
        " 5  en-us-nyc       --/M      English_(America,_New_York_City) gmw/en-US-nyc\n"
        " 5  am              --/M      Amharic            sem/am\n"
        " 5  de              --/M      German             gmw/de\n"
        "\n";
    const auto voices = parse_espeak_voices(table);
    // Eight rows follow the heading and seven become voices: the "variant" row is dropped, as are
    // the heading and the blank line. Some names are wider than their column and some rows lack
    // the last column, so fixed column positions would not find the fields.
    ASSERT_EQ(voices.size(), 7u);
    EXPECT_EQ(voice_line(voices[0]), "English (America) en_US # Hello, my name is English "
                                     "(America).");
    EXPECT_EQ(voices[0].identifier, "gmw/en-US");
    // This is the row whose file is mb/mb-us1; the number counts the voices kept, from 0.
    EXPECT_TRUE(voices[2].mbrola);
    EXPECT_FALSE(voices[0].mbrola);
    const std::vector<std::pair<std::string, std::string>> expected = {
        {"English (America)", "en_US"},
        {"English (Received Pronunciation)", "en_GB"},
        {"us-mbrola-1", "en_US"},
        {"English (Caribbean)", "en_JM"},
        {"English (America, New York City)", "en_US"},
        {"Amharic", ""},
        {"German", "de_DE"}};
    // A language without a locale code keeps its voice; its line simply has no code.
    EXPECT_EQ(voice_line(voices[5]), "Amharic # Hello, my name is Amharic.");
    // Writes each voice as a line and reads it back, so a change to the line's form that loses the
    // name or the code shows up here. The list above must stay in the table's order.
    for (std::size_t i = 0; i < voices.size(); ++i) {
        const ParsedLine parsed = parse_voice_line(voice_line(voices[i]));
        EXPECT_EQ(parsed.name, expected[i].first);
        EXPECT_EQ(parsed.code, expected[i].second);
    }
}

TEST(SystemVoices, EveryInstalledLanguageIsListedAndTheDefaultIsEnglish) {
    const auto lines = list_system_voices();
    ASSERT_FALSE(lines.empty());
    std::vector<std::string> names;
    std::map<std::string, std::string> code_of;
    for (const auto& line : lines) {
        const ParsedLine parsed = parse_voice_line(line);
        EXPECT_FALSE(parsed.name.empty()) << line;
        names.push_back(parsed.name);
        code_of[parsed.name] = parsed.code;
    }
    // Looking up an absent name in the map adds it with an empty code. A default voice that is not
    // listed therefore fails this check instead of throwing.
    EXPECT_EQ(code_of[config::get_string("TTS_VOICE")].rfind("en_", 0), 0u);
    // These names must be among the installed voices, so this test needs espeak-ng's German and
    // French voices on the machine.
    EXPECT_EQ(code_of["German"], "de_DE");
    EXPECT_EQ(code_of["French (France)"], "fr_FR");
    EXPECT_EQ(voice_list_command(), "espeak-ng --voices=en");
}

TEST(SpeakToFile, SpeaksWithAVoiceOfAnotherLanguage) {
    test::TempDir dir;
    speak_to_file("German", "Guten Tag.", dir / "de.wav", 24000);
    const WavInfo german = wav_info(dir / "de.wav");
    EXPECT_EQ(german.rate, 24000);
    // 2400 frames at 24000 a second are a tenth of a second, enough to tell speech from an empty
    // file.
    EXPECT_GT(german.frames, 2400);
}

TEST(SpeakToFile, WritesSixteenBitWavAtTheAskedRate) {
    test::TempDir dir;
    const std::string voice = config::get_string("TTS_VOICE");
    speak_to_file(voice, "-v --help is spoken, not taken as an option.", dir / "dash.wav", 48000);
    const WavInfo dash = wav_info(dir / "dash.wav");
    EXPECT_EQ(dash.rate, 48000);
    EXPECT_EQ(dash.channels, 1);
    // libsndfile joins the container and the sample type in one number, so a single comparison
    // covers both.
    EXPECT_EQ(dash.format, SF_FORMAT_WAV | SF_FORMAT_PCM_16);
    EXPECT_GT(dash.frames, 48000); // more than a second of speech

    // Every line is spoken, not only the first.
    speak_to_file(voice, "The first line.", dir / "one.wav", 48000);
    speak_to_file(voice, "The first line.\nAnd a second line after a break.", dir / "two.wav",
                  48000);
    // 24000 frames at this rate are half a second, so the second line must add clearly more than a
    // small difference in timing.
    EXPECT_GT(wav_info(dir / "two.wav").frames, wav_info(dir / "one.wav").frames + 24000);

    // espeak's own spelling of the name, and another rate.
    speak_to_file("English_(America)", "Hello.", dir / "low.wav", 22050);
    EXPECT_EQ(wav_info(dir / "low.wav").rate, 22050);
    // The name as the voice list shows it, with spaces, has to work as well as the form with
    // underscores.
    speak_to_file("English (Great Britain)", "Hello.", dir / "gb.wav", 44100);
    EXPECT_EQ(wav_info(dir / "gb.wav").rate, 44100);
}

TEST(SpeakToFile, FailuresAreErrorsAndLeaveNoFile) {
    test::TempDir dir;
    const std::string voice = config::get_string("TTS_VOICE");
    // The message matters here, not just the throw, so the exception is caught by hand. FAIL
    // returns from the test, so the handler below does not catch it.
    try {
        speak_to_file("Samantha", "Hello.", dir / "x.wav", 48000);
        FAIL() << "expected an error";
    } catch (const std::runtime_error& e) {
        EXPECT_NE(std::string(e.what()).find("not installed"), std::string::npos);
    }
    // A voice name that looks like an option must be refused as a voice, not handed on as an
    // option.
    EXPECT_THROW(speak_to_file("--help", "Hello.", dir / "x.wav", 48000), std::runtime_error);
    // A regular file used as a folder makes the output path impossible to create, whatever the
    // user's rights.
    test::write_text(dir / "file.txt", "a file, not a folder");
    EXPECT_THROW(speak_to_file(voice, "Hello.", dir / "file.txt" / "out.wav", 48000),
                 std::runtime_error);
    EXPECT_FALSE(fs::exists(dir / "x.wav"));
    // The one entry left is file.txt, so no partly written sound stays in the folder under another
    // name either.
    EXPECT_EQ(std::distance(fs::directory_iterator(dir.path()), fs::directory_iterator()), 1);
}

// espeak-ng says nothing when its disk is full and exits 0; the take's error names the disk
// rather than "The system voice wrote no readable sound.", and nothing half-written stays.
TEST(SpeakToFile, AFullDiskIsNamedAsSuch) {
    // The take's own folder is made before TMPDIR changes; the small disk is for the scratch
    // files.
    test::TempDir dir;
    const test::SmallDisk disk(512 * 1024);
    if (!disk.skip_reason().empty()) {
        GTEST_SKIP() << disk.skip_reason();
    }
    // Declared after the disk and so destroyed before it: TMPDIR is put back while the small disk
    // still exists.
    const test::ScopedEnv tmpdir("TMPDIR", disk.path().string());
    // The text is under 1 KB and fits in the 16384 bytes left in the first round, but its sound
    // does not: at 22050 samples of 16 bits a second, that space holds less than 0.4 s.
    const std::string text(600, 'a');
    // Room for the text and no more (espeak-ng's sound), then no room at all.
    for (const std::uintmax_t leave : {std::uintmax_t{16384}, std::uintmax_t{0}}) {
        SCOPED_TRACE(leave);
        disk.fill(leave);
        try {
            speak_to_file(config::get_string("TTS_VOICE"), "A long sentence, " + text,
                          dir / "take.wav", 48000);
            // Only OutOfSpace is caught below. The general error about unreadable sound would
            // leave the test as an unexpected exception and fail it.
            ADD_FAILURE() << "a take written to a full disk passed for success";
        } catch (const OutOfSpace& e) {
            EXPECT_EQ(std::string(e.what()).rfind(
                          "Not enough free space in " + disk.path().string() + ": the ", 0),
                      0u)
                << e.what();
        }
        EXPECT_FALSE(fs::exists(dir / "take.wav"));
        // Frees the disk so that the next round can fill it to its own level. It also leaves the
        // disk empty for the last check, which then counts nothing but scratch files that
        // speak_to_file left.
        fs::remove(disk.path() / "filler");
    }
    EXPECT_EQ(std::distance(fs::directory_iterator(disk.path()), fs::directory_iterator()), 0);
}

TEST(Playback, HandlesReportRunningAndStop) {
    test::TempDir dir;
    // A failed start still returns a handle, not null, so callers can ask it or stop it without a
    // check. An unknown voice behaves the same way below.
    EXPECT_FALSE(play_audio_file(dir / "missing.wav")->running());
    EXPECT_FALSE(speak_now("Samantha", "Hello")->running());

    speak_to_file(config::get_string("TTS_VOICE"), "A sound to play for a while, and then some.",
                  dir / "clip.wav", 48000);
    auto playing = play_audio_file(dir / "clip.wav");
    playing->stop();
    // stop has to take effect before it returns, since running is asked right after it with no
    // wait.
    EXPECT_FALSE(playing->running());
    auto speaking = speak_now(config::get_string("TTS_VOICE"), "-A text that starts with a dash");
    speaking->stop();
    EXPECT_FALSE(speaking->running());
    // No child process may still be tracked after both stops, or it would outlive the handles.
    EXPECT_EQ(media::active_count(), 0u);
}

TEST(Desktop, InertCallsNeverThrow) {
    // Nothing exists at these paths, so nothing is opened on any desktop.
    EXPECT_NO_THROW(read_reduce_motion());
    EXPECT_NO_THROW(open_path("/nonexistent-tav/file.txt"));
    // The quote, spaces and brackets would break a command or address that was put together
    // without escaping.
    EXPECT_NO_THROW(reveal_path("/nonexistent-tav/folder/it's [here].png"));
}

// Stand-ins for xdg-open (records what it was asked to open, starts a long-lived "application"
// that holds its output, exits) and for a file-manager call that fails.
class StandInOpener : public ::testing::Test {
protected:
    // The folder must exist before the tools are written into it, and both tools must be in place
    // before lookups are sent there.
    void SetUp() override {
        fs::create_directory(dir_ / "bin");
        // Each call appends its path on a line of its own: calls made in the background by an
        // earlier test of the same program may land here too, and must not hide this test's.
        write_tool("xdg-open", "sleep 60 &\necho $! >> '" + (dir_ / "app.pid").string() +
                                   "'\nprintf '%s\\n' \"$1\" >> '" +
                                   (dir_ / "opened").string() + "'\necho opened\n");
        // The failing exit status is what drives reveal_path to its second way, opening the
        // folder.
        write_tool("gdbus", "echo 'no file manager' >&2\nexit 1\n");
        set_tool_folder_for_tests(dir_ / "bin");
    }
    // Lookups go back to the real tools first; then the sleeping processes are ended by the ids
    // the script wrote down. If no opener ran, there is no app.pid and the loop does not start.
    void TearDown() override {
        set_tool_folder_for_tests(std::nullopt);
        std::ifstream in(dir_ / "app.pid");
        for (pid_t app = 0; in >> app;) {
            // kill with 0 signals the caller's whole process group, which would end the test
            // program itself, and most negative numbers address other groups.
            if (app > 0) {
                ::kill(app, SIGKILL);
            }
        }
    }
    // The owner needs execute permission on the file, or the script could not be started as a
    // program.
    void write_tool(const std::string& name, const std::string& body) {
        test::write_text(dir_ / "bin" / name, "#!/bin/sh\n" + body);
        fs::permissions(dir_ / "bin" / name, fs::perms::owner_all);
    }
    // Whether the stand-in opener was given `path`, waiting for it up to 60 s: on a machine busy
    // with a whole suite's encodes, the opener's shell and its programs once took over 10.
    bool opened(const fs::path& path) {
        // 6000 tries with a pause of 10 ms make the 60 s.
        for (int i = 0; i < 6000; ++i) {
            // The file is read afresh on each try, because the opener runs in the background and
            // may not have written yet. Whole lines are compared, so a path written halfway does
            // not match and is tried again.
            std::istringstream lines(test::read_text(dir_ / "opened"));
            for (std::string line; std::getline(lines, line);) {
                if (line == path.string()) {
                    return true;
                }
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        return false;
    }
    test::TempDir dir_;
};

TEST_F(StandInOpener, OpenReturnsAtOnceWhileTheOpenedApplicationRuns) {
    const auto start = std::chrono::steady_clock::now();
    // The background sleep inherits the script's output, so a caller that read that output to its
    // end would wait for the sleep, even though the script itself exits at once.
    open_path(dir_ / "video.mp4");
    const double took =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    // The "application" lives 60 s: a call that waited for it would take all of that.
    EXPECT_LT(took, 30.0);
    EXPECT_TRUE(opened(dir_ / "video.mp4")) << test::read_text(dir_ / "opened");
}

TEST_F(StandInOpener, RevealFallsBackToOpeningTheFolderWithoutWaiting) {
    const auto start = std::chrono::steady_clock::now();
    reveal_path(dir_ / "video.mp4");
    const double took =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    EXPECT_LT(took, 30.0);
    // The path recorded is the folder, not video.mp4: the file-manager call failed, and opening
    // the file itself would start a player.
    EXPECT_TRUE(opened(dir_.path())) << test::read_text(dir_ / "opened");
}

class ConvertImage : public ::testing::Test {
protected:
    // A skip in SetUp also keeps the test's body from running.
    void SetUp() override {
        const bool present = std::any_of(std::begin(kConverters), std::end(kConverters),
                                         [](const char* p) { return ::access(p, X_OK) == 0; });
        if (!present) {
            GTEST_SKIP() << "ImageMagick is not installed";
        }
        // A private temporary folder, so that scratch folders of tests running beside this one
        // are not counted as ours.
        fs::create_directory(dir_ / "tmp");
        // An optional, because the variable can be set only once the folder exists. As it is
        // declared after dir_, it is destroyed first, and TMPDIR is restored before the folder
        // goes.
        tmpdir_.emplace("TMPDIR", (dir_ / "tmp").string());
    }
    static constexpr const char* kConverters[] = {"/usr/bin/magick", "/usr/bin/convert-im6.q16",
                                                  "/usr/bin/convert-im7.q16", "/usr/bin/convert"};
    test::TempDir dir_;
    std::optional<test::ScopedEnv> tmpdir_;
};

TEST_F(ConvertImage, ConvertsARealPictureWhateverItsName) {
    // ImageMagick gives "%d", "[1]", "*" and "?" a meaning in file names: a number pattern, a
    // frame choice and wildcards. The file must be found under its literal name.
    const fs::path odd = dir_ / "photo %d [1] *?.jpg";
    vips::VImage::black(64, 48, vips::VImage::option()->set("bands", 3)).jpegsave(odd.c_str());
    const fs::path out = dir_ / "out.png";
    convert_image_to_png(odd, out);
    const vips::VImage png = vips::VImage::new_from_file(out.c_str());
    EXPECT_EQ(png.width(), 64);
    EXPECT_EQ(png.height(), 48);

    // First frame only.
    media::RunOptions options;
    options.capture = true;
    options.check = true;
    // Makes a GIF of three frames, each 32 by 24.
    media::run_tracked({"ffmpeg", "-v", "error", "-f", "lavfi", "-i", "testsrc=s=32x24:r=10",
                        "-frames:v", "3", "-y", (dir_ / "anim.gif").string()},
                       options);
    convert_image_to_png(dir_ / "anim.gif", dir_ / "frame.png");
    // ImageMagick writes several frames to PNG as numbered files such as frame-0.png, so finding
    // frame.png itself shows that a single frame was converted.
    EXPECT_EQ(vips::VImage::new_from_file((dir_ / "frame.png").c_str()).height(), 24);
    // TMPDIR points to a folder made for this test, so the count can be compared with 0.
    EXPECT_EQ(leftover_scratch_folders(), 0);
}

TEST_F(ConvertImage, RefusesWhatIsNotAPlainRasterFile) {
    const int before = leftover_scratch_folders();
    // Opening a named pipe for reading blocks until something writes to it. A converter that
    // opened it without looking at its type would hang here.
    ASSERT_EQ(::mkfifo((dir_ / "pipe.jpg").c_str(), 0600), 0);
    test::write_text(dir_ / "notes.txt", "not a picture\n");
    test::write_text(dir_ / "fake.jpg", "not a picture either\n");
    // ImageMagick would run these as scripts or vector drawings if it guessed the coder.
    test::write_text(dir_ / "drawing.png",
                     "<svg xmlns='http://www.w3.org/2000/svg' width='8' height='8'>"
                     "<image href='text:/etc/passwd'/></svg>");
    test::write_text(dir_ / "script.jpg", "<?xml version='1.0'?><image><read "
                                          "filename='text:/etc/passwd'/></image>");
    const fs::path out = dir_ / "out.png";
    // Besides files with the wrong content, the list has names with a meaning of their own to
    // ImageMagick: "text:" chooses a coder and "@" reads from the named file. A missing file and a
    // folder must be refused as well.
    const std::vector<fs::path> refused = {
        dir_ / "pipe.jpg",   "text:/etc/passwd",   "@/etc/passwd",
        dir_ / "notes.txt",  dir_ / "fake.jpg",    dir_ / "drawing.png",
        dir_ / "script.jpg", dir_ / "missing.jpg", dir_.path()};
    for (const auto& path : refused) {
        try {
            convert_image_to_png(path, out);
            ADD_FAILURE() << path << " was converted";
        } catch (const std::runtime_error& e) {
            EXPECT_EQ(std::string(e.what()).rfind("Couldn't convert ", 0), 0u) << e.what();
        }
        // Checked after each path, since all of them share one output name and a file left by one
        // would be blamed on the next.
        EXPECT_FALSE(fs::exists(out)) << path;
    }

    // A target that cannot be written is an error too.
    vips::VImage::black(8, 8).pngsave((dir_ / "ok.png").c_str());
    // The source is a good picture this time, so the error can come only from the target, whose
    // parent is a text file.
    EXPECT_THROW(convert_image_to_png(dir_ / "ok.png", dir_ / "notes.txt" / "out.png"),
                 std::runtime_error);
    // Scratch folders must be removed on the failing paths too, not just after a successful
    // conversion.
    EXPECT_EQ(leftover_scratch_folders(), before);
}

} // namespace
} // namespace tav::platform
