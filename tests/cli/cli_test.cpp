/*
 * Runs the built command-line program as a child process and checks what a user or script would
 * see: exit status, standard output, error text, and the files left on disk. Tests usually import
 * small generated pictures, edit the resulting JSON document to set texts and sizes, run a command
 * on it, then read the document back and probe the videos. Settings, music, scratch files and
 * projects sit under one temporary folder that the fixture owns, and the child is pointed at it
 * through environment variables. Tests about interruption and sudden death run the command on a
 * second thread, watch /proc or the project folder until the wanted moment, then signal it. Those
 * tests recognise their own processes by a path in the command line, so the folder's path has to
 * be unique to the test.
 */
#include "core/media/audio.h"
#include "core/media/process.h"
#include "core/media/tools.h"
#include "core/project/document.h"
#include "core/project/sanitize.h"
#include "support/fixtures.h"
#include "support/loudness.h"
#include "support/temp_dir.h"

#include "../core/pipeline/pipeline_fixtures.h"

#include <chrono>
#include <cmath>
#include <csignal>
#include <cstdlib>
#include <fstream>
#include <future>
#include <gtest/gtest.h>
#include <map>
#include <random>
#include <sstream>
#include <stop_token>
#include <thread>
#include <unistd.h>

namespace tav::cli {
namespace {

namespace fs = std::filesystem;
using Json = nlohmann::ordered_json;

// The most a video's probed length may differ from the length worked out from its parts. It is in
// milliseconds, so a comparison made in seconds divides it by 1000, giving 0.06.
constexpr double kVideoToleranceMs = 60;

// The program from the build folder, named by its full path so that an installed copy on PATH is
// not run by mistake. The file name is also what the interrupt tests look for among the running
// processes.
fs::path cli_path() {
    return fs::path(TAV_BIN_DIR) / "tavelorin-cli";
}

// The kernel separates the arguments in this file with NUL bytes; as spaces they read as one line
// of text. For a process that has already gone the stream does not open and the result is empty,
// which matches no non-empty marker.
std::string cmdline_of(const fs::path& proc_dir) {
    std::ifstream in(proc_dir / "cmdline", std::ios::binary);
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    std::replace(text.begin(), text.end(), '\0', ' ');
    return text;
}

// Running processes whose command line mentions `marker` and whose program is `name`.
std::vector<pid_t> processes_with(const std::string& name, const std::string& marker) {
    std::vector<pid_t> out;
    for (const auto& e : fs::directory_iterator("/proc")) {
        const std::string pid = e.path().filename().string();
        // /proc also holds entries such as "self" and "meminfo"; a name made up of digits alone is
        // a process.
        if (pid.find_first_not_of("0123456789") != std::string::npos) {
            continue;
        }
        // A process can end between the directory listing and these reads. The name then stays
        // empty, the prefix test below fails, and the entry is passed over without an error.
        std::ifstream comm_file(e.path() / "comm");
        std::string comm;
        std::getline(comm_file, comm);
        std::ifstream stat(e.path() / "stat");
        std::string line;
        std::getline(stat, line);
        // The program name stands in parentheses and may itself contain ')', so the last one marks
        // its end. In "123 (ffmpeg) Z 1" that is index 11, and the state letter follows one space
        // later at index 13.
        const auto close = line.rfind(')');
        const bool zombie =
            close != std::string::npos && line.size() > close + 2 && line[close + 2] == 'Z';
        // The kernel keeps at most 15 characters of a program's name, so a longer `name` is cut to
        // match. This is a prefix test: "ffmpeg" would also match a program whose name merely
        // begins that way. A zombie has already ended and just waits for its parent to collect it,
        // so it does not count as running.
        if (!zombie && comm.rfind(name.substr(0, 15), 0) == 0 &&
            cmdline_of(e.path()).find(marker) != std::string::npos) {
            out.push_back(static_cast<pid_t>(std::stol(pid)));
        }
    }
    return out;
}

// Gives each test its own temporary folder: pictures go in "in", the project in "project", and the
// command's settings, data and scratch files in "config", "data" and "tmp". Since googletest
// builds a new fixture object per test, nothing carries over from one test to the next.
class CliTest : public ::testing::Test {
protected:
    // The path fits the XDG_CONFIG_HOME that run() hands over, so the preferences of whoever runs
    // the tests play no part. "macos" is the stored value for the engine that the command line
    // calls "system".
    void SetUp() override {
        // The command reads the same preferences file as the window: the system voice here.
        test::write_text(dir / "config" / "tavelorin" / "preferences.json",
                         R"({"TTS_ENGINE": "macos"})");
    }

    // A stop request kills the command with SIGKILL.
    media::RunResult run(const std::vector<std::string>& args, double timeout_s = 300,
                         std::stop_token stop = {}) {
        // The program comes first and the caller's arguments follow as separate strings, so a path
        // with spaces needs no quoting.
        std::vector<std::string> command = {cli_path().string()};
        command.insert(command.end(), args.begin(), args.end());
        media::RunOptions options;
        options.capture = true;
        options.text = true;
        options.timeout_s = timeout_s;
        options.stop = stop;
        // TMPDIR does more than keep scratch files out of the system's folder: its path appears in
        // the command lines of the encoders, which is how the tests below tell their own ffmpeg
        // from any other on the machine.
        options.environment = {{"XDG_CONFIG_HOME", (dir / "config").string()},
                               {"XDG_DATA_HOME", (dir / "data").string()},
                               {"TMPDIR", (dir / "tmp").string()}};
        // Made before each run, as the command is given this folder through TMPDIR; a repeat call
        // finds it there and changes nothing.
        fs::create_directories(dir / "tmp");
        return media::run_tracked(command, options);
    }

    // Imports `names` as small pictures and gives them these descriptions at 320 x 180.
    fs::path import_project(const std::vector<std::string>& names,
                            const std::vector<std::string>& descriptions,
                            long long hold_ms = 5000) {
        for (std::size_t i = 0; i < names.size(); ++i) {
            // The last argument differs from picture to picture (0, 30, 60 and so on), so the
            // files are not copies of one another.
            test::write_picture(dir / "in" / names[i], 320, 240, 1, static_cast<int>(i * 30));
        }
        const auto r = run({"import", (dir / "in").string(), "--project-dir", project().string()});
        // An EXPECT and not an ASSERT, because googletest's ASSERT macros return without a value
        // and cannot be used in a function that returns a path. After a failed import the steps
        // below still run.
        EXPECT_EQ(r.exit_status, 0) << *r.stderr_data;
        // A folder import names the document after the folder, here "in".
        const fs::path doc = project() / "in_tavelorin.json";
        Json d = project::read_project(doc);
        // Texts are matched to pictures by position, so `names` should be given in the order in
        // which the import lists them. There must not be more texts than pictures: indexing a JSON
        // array past its end adds entries to it. An empty text leaves the picture without
        // narration.
        for (std::size_t i = 0; i < descriptions.size(); ++i) {
            d["images"][i]["description"] = descriptions[i];
        }
        d["output_resolution"] = Json::array({320, 180});
        // How long a picture without a description is held. Two such pictures at 300000 ms make
        // the ten minutes of sound that the audiobook test counts on.
        d["blank_image_duration_ms"] = hold_ms;
        // The small output size and the texts are written straight into the document, so no
        // description service is needed and the encodes stay short.
        project::write_project(doc, d);
        return doc;
    }

    // A 3 s tone in the user's music library, offered as `name`.
    void add_music_track(const std::string& name) {
        // Three seconds at 48 kHz in two channels. The sine peaks at 0.2 of full scale, far from
        // clipping.
        media::AudioBuffer tone = media::AudioBuffer::silence(3000, 48000, 2);
        for (std::size_t i = 0; i < tone.samples().size(); ++i) {
            tone.samples()[i] = 0.2f * static_cast<float>(std::sin(0.05 * static_cast<double>(i)));
        }
        // This is the music folder under the XDG_DATA_HOME that run() sets. The file name without
        // ".wav" is the name that --music takes and that the music command lists.
        const fs::path library = dir / "data" / "tavelorin" / "music";
        fs::create_directories(library);
        tone.write_wav(library / (name + ".wav"));
    }

    // Sharing its name with the `project` namespace does no harm: a name in front of `::` is
    // looked up among namespaces and types, not functions, so project::read_project still compiles
    // inside the tests.
    fs::path project() const { return dir / "project"; }
    test::TempDir dir;
};

// Pins the wording of the help text and of the refusals, since scripts and users rely on both.
TEST_F(CliTest, HelpAndUsageErrors) {
    const auto help = run({"--help"});
    EXPECT_EQ(help.exit_status, 0);
    for (const char* part :
         {"import INPUT...", "describe PROJECT.json", "compose PROJECT.json", "process INPUT...",
          "photos PROJECT.json", "--no-web-page", "key set", "--api-base", "130",
          "  2    the command finished, but some pictures could not be read, described or"}) {
        EXPECT_NE(help.stdout_data->find(part), std::string::npos) << part;
    }
    // The test creates none of the files named here, so these messages can appear only if the
    // arguments are checked before a document is opened. A message may be the mere beginning of
    // the real one, as with "--language must be one of en, de, ", which leaves the rest of the
    // list free to grow.
    const std::vector<std::pair<std::vector<std::string>, std::string>> cases = {
        {{}, "ERROR: No command given."},
        {{"render"}, "ERROR: Unknown command 'render'."},
        {{"import", "x"}, "ERROR: 'import' needs --project-dir DIR."},
        {{"import", "--project-dir", "p"}, "ERROR: 'import' needs at least one picture or folder."},
        {{"compose", "a.json", "b.json"}, "ERROR: 'compose' needs exactly one project document."},
        {{"compose", "a.json", "--only", "1,x"}, "ERROR: --only takes picture ids"},
        {{"import", "x", "--project-dir", "p", "--ratio", "3:2"}, "ERROR: --ratio must be one of"},
        {{"describe", "a.json", "--keep-both"}, "ERROR: --keep-both does not apply to 'describe'."},
        {{"key", "show"}, "ERROR: 'key' needs one of set, delete or status."},
        {{"compose", "a.json", "--out"}, "ERROR: --out needs a value."},
        {{"compose", "a.json", "--engine", "espeak"},
         "ERROR: --engine must be system, gemini or server."},
        {{"compose", "a.json", "--transition", "wipe"},
         "ERROR: --transition must be one of cut, ftb or cross."},
        {{"import", "x", "--project-dir", "p", "--voice", "Kore"},
         "ERROR: --voice does not apply to 'import'."},
        {{"music", "--engine", "gemini"}, "ERROR: --engine does not apply to 'music'."},
        {{"voices", "all"}, "ERROR: 'voices' takes no arguments."},
        {{"describe", "a.json", "--language", "xx"}, "ERROR: --language must be one of en, de, "},
        {{"compose", "a.json", "--detail", "long"},
         "ERROR: --detail must be one of brief, standard or detailed."},
        {{"compose", "a.json", "--rate", "151"},
         "ERROR: --rate takes a whole percentage from 75 to 150."},
        {{"describe", "a.json", "--rate", "90.5"},
         "ERROR: --rate takes a whole percentage from 75 to 150."},
        {{"import", "x", "--project-dir", "p", "--language", "de"},
         "ERROR: --language does not apply to 'import'."},
        {{"compose", "a.json", "--captions", "yes"}, "ERROR: --captions must be on or off."},
        {{"describe", "a.json", "--loudness", "off"},
         "ERROR: --loudness does not apply to 'describe'."},
        {{"photos", "a.json"}, "ERROR: 'photos' needs --out DIR."},
        {{"photos", "a.json", "--out", "o", "--sequence"},
         "ERROR: --sequence/--per-image does not apply to 'photos'."},
        {{"describe", "a.json", "--no-web-page"},
         "ERROR: --web-page/--no-web-page does not apply to 'describe'."},
    };
    for (const auto& [args, message] : cases) {
        const auto r = run(args);
        EXPECT_EQ(r.exit_status, 1) << message;
        // rfind with position 0 looks at the start of the text alone, so this also fails if
        // anything, such as a progress line, is printed before the error.
        EXPECT_EQ(r.stderr_data->rfind(message, 0), 0u) << *r.stderr_data;
    }
}

// Checks that the page follows the videos unless it is switched off, and that described photos are
// written without touching the names of earlier ones.
TEST_F(CliTest, WebPageBesideTheVideosAndDescribedPhotos) {
    const fs::path doc = import_project({"a.jpg", "b.jpg"}, {"A red door.", "A blue boat."});
    const auto sequence = run({"compose", doc.string(), "--sequence"});
    ASSERT_EQ(sequence.exit_status, 0) << *sequence.stderr_data;
    // Only the videos on standard output; the page is named in the progress.
    EXPECT_EQ(*sequence.stdout_data, (project() / "in_sequence.mp4").string() + "\n");
    EXPECT_NE(sequence.stderr_data->find("Web page: in_sequence.html"), std::string::npos);
    // Looking for the second picture's text shows that the page covers more than the opening
    // picture.
    EXPECT_NE(test::read_text(project() / "in_sequence.html").find("A blue boat."),
              std::string::npos);

    const auto without = run({"compose", doc.string(), "--per-image", "--no-web-page"});
    ASSERT_EQ(without.exit_status, 0) << *without.stderr_data;
    // The sequence run above left in_sequence.html in the same folder, so the check is on the
    // other name, "in.html".
    EXPECT_FALSE(fs::exists(project() / "in.html"));

    const auto photos = run({"photos", doc.string(), "--out", (dir / "photos").string()});
    ASSERT_EQ(photos.exit_status, 0) << *photos.stderr_data;
    EXPECT_EQ(*photos.stdout_data, (dir / "photos" / "a_described.jpg").string() + "\n" +
                                       (dir / "photos" / "b_described.jpg").string() + "\n");
    // The same folder again, now with both names taken. With --keep-both the new files get the
    // first free number, which starts at 2, and standard output names the files really written.
    const auto kept =
        run({"photos", doc.string(), "--out", (dir / "photos").string(), "--keep-both"});
    ASSERT_EQ(kept.exit_status, 0) << *kept.stderr_data;
    EXPECT_EQ(*kept.stdout_data, (dir / "photos" / "a_described_2.jpg").string() + "\n" +
                                     (dir / "photos" / "b_described_2.jpg").string() + "\n");
}

// Failures of different kinds, from a missing file to a missing key, all end with status 1 and a
// message marked "ERROR: ".
TEST_F(CliTest, ErrorsAreOneLineWithStatusOne) {
    const auto missing = run({"compose", (dir / "nothing.json").string()});
    EXPECT_EQ(missing.exit_status, 1);
    EXPECT_EQ(missing.stderr_data->rfind("ERROR: ", 0), 0u);

    // The empty description gives describe a picture to work on, so it has to look for a key. The
    // test's own configuration folder holds none.
    const fs::path doc = import_project({"a.jpg"}, {""});
    const auto describe = run({"describe", doc.string()});
    EXPECT_EQ(describe.exit_status, 1);
    EXPECT_NE(describe.stderr_data->find(
                  "ERROR: No Gemini API key found. Configure it in the GUI settings panel."),
              std::string::npos)
        << *describe.stderr_data;

    // The address is refused although "key status" itself would not need to contact it, so the
    // option is checked before the command is carried out.
    const auto plain_http = run({"--api-base", "http://example.com", "key", "status"});
    EXPECT_EQ(plain_http.exit_status, 1);
    EXPECT_EQ(plain_http.stderr_data->rfind("ERROR: The Gemini API address", 0), 0u);

    // Having no key is an answer and not an error, so the sentence goes to standard output; the
    // status of 1 lets a script test for it.
    const auto status = run({"key", "status"});
    EXPECT_EQ(status.exit_status, 1);
    EXPECT_EQ(*status.stdout_data, "No API key is stored.\n");

    // The key is read from standard input rather than taken as an argument, and the test supplies
    // none.
    const auto empty_key = run({"key", "set"});
    EXPECT_EQ(empty_key.exit_status, 1);
    EXPECT_NE(empty_key.stderr_data->find("ERROR: No key on standard input"), std::string::npos);
}

// A camera's HEIF picture (.HIF) is a picture like any other, alone or in a folder.
TEST_F(CliTest, CameraHifPicturesImport) {
    // The camera files are kept outside the repository, so a checkout without them skips this test
    // instead of failing it.
    const fs::path fixtures = test::fixtures_dir();
    if (fixtures.empty()) {
        GTEST_SKIP() << "the shared fixtures folder is not beside the repository";
    }
    // The picture is copied under an upper-case ".HIF" name, as a camera writes it, so the ending
    // has to be recognised whatever its case.
    const fs::path picture = dir / "card" / "DSC00001.HIF";
    fs::create_directories(picture.parent_path());
    fs::copy_file(fixtures / "images/heif/sony_a7s3_10bit.hif", picture);
    const auto r = run({"import", picture.string(), "--project-dir", project().string()});
    ASSERT_EQ(r.exit_status, 0) << *r.stderr_data;
    EXPECT_NE(r.stderr_data->find("\nImported 1 image\n"), std::string::npos) << *r.stderr_data;
    // Importing a single file names the document after that file, where a folder import uses the
    // folder's name.
    const Json d = project::read_project(project() / "DSC00001_tavelorin.json");
    ASSERT_EQ(d["images"].size(), 1u);
    EXPECT_EQ(d["images"][0]["source_width"], 4240);
    // A thumbnail on disk shows that the picture was really decoded, not just that its size was
    // read from the header.
    EXPECT_TRUE(fs::is_regular_file(d["images"][0]["thumb_path"].get<std::string>()));
}

// A picture that could not be rendered is named and counted, and the exit status says the
// command did not do everything.
TEST_F(CliTest, ComposeCountsPicturesThatWereNotRendered) {
    const fs::path doc = import_project({"a.jpg", "b.jpg"}, {"A red door.", "A blue boat."}, 500);
    // Removed after the import, so the document still lists two pictures and compose finds the gap
    // only when it gets to work.
    fs::remove(dir / "in" / "b.jpg");
    const auto r = run({"compose", doc.string()});
    // Status 2 stands for a command that finished with something left out; 1 would mean that it
    // failed as a whole.
    EXPECT_EQ(r.exit_status, 2) << *r.stderr_data;
    EXPECT_NE(r.stderr_data->find("\n1 not rendered: source image missing\n"), std::string::npos)
        << *r.stderr_data;
    // A script reading standard output gets just the file that exists; the missing picture is
    // reported on the error stream.
    EXPECT_EQ(*r.stdout_data, (project() / "a_described.mp4").string() + "\n");
}

// Follows one project from import to videos. The per-picture run makes the narration, the sequence
// run has to reuse it, and the last run checks the numbering of names, so the order of the three
// compose calls matters.
TEST_F(CliTest, ImportThenComposePerPictureAndAsASequenceReusingTheTakes) {
    // photo.jpg and photo.png share the stem "photo", which forces a clash between their video
    // names. The later checks expect photo_described.mp4 and photo_described_2.mp4.
    test::write_picture(dir / "in" / "photo.jpg", 640, 480);
    test::write_picture(dir / "in" / "photo.png", 300, 500);
    // EXIF orientation 6 is a quarter turn, so the stored 640 x 480 picture stands 480 wide and
    // 640 high.
    test::write_picture(dir / "in" / "turned.jpg", 640, 480, 6);
    // Its ending makes this text file count as a picture when the folder is searched, and reading
    // it then fails. That is why four are found and three imported.
    test::write_text(dir / "in" / "broken.jpg", "this is no picture");

    const auto imported = run(
        {"import", (dir / "in").string(), "--project-dir", project().string(), "--ratio", "16:9"});
    // The picture that could not be read makes the import a partial one.
    ASSERT_EQ(imported.exit_status, 2) << *imported.stderr_data;
    EXPECT_NE(imported.stderr_data->find("\nImported 3 images; 1 file not imported\n"),
              std::string::npos)
        << *imported.stderr_data;
    const fs::path doc = project() / "in_tavelorin.json";
    EXPECT_EQ(*imported.stdout_data, doc.string() + "\n");
    EXPECT_NE(imported.stderr_data->find("Found 4 images."), std::string::npos);
    EXPECT_NE(imported.stderr_data->find("  1 image(s) skipped (unreadable or API error)."),
              std::string::npos);
    // The skipped file by name and reason, on a line of its own.
    const std::string& err = *imported.stderr_data;
    const auto skipped_at = err.find("\nSkipped broken.jpg: ");
    ASSERT_NE(skipped_at, std::string::npos) << err;
    // Cuts out the one line, without the line breaks around it. The length check that follows
    // holds only if some reason stands after the file name.
    const std::string skipped_line =
        err.substr(skipped_at + 1, err.find('\n', skipped_at + 1) - skipped_at - 1);
    EXPECT_GT(skipped_line.size(), std::string("Skipped broken.jpg: ").size()) << skipped_line;

    Json d = project::read_project(doc);
    ASSERT_EQ(d["images"].size(), 3u);
    EXPECT_EQ(d["tts_engine"], "macos") << "the preferences file was not read";
    EXPECT_EQ(d["skipped"][0]["source_path"], (dir / "in" / "broken.jpg").string());
    EXPECT_EQ(d["images"][2]["source_width"], 480); // upright after its EXIF turn
    const std::vector<std::string> texts = {"A red door.", "A blue boat.", "A green field."};
    for (std::size_t i = 0; i < 3; ++i) {
        d["images"][i]["description"] = texts[i];
    }
    d["output_resolution"] = Json::array({320, 180});
    project::write_project(doc, d);

    const auto per_picture = run({"compose", doc.string(), "--per-image"});
    ASSERT_EQ(per_picture.exit_status, 0) << *per_picture.stderr_data;
    const std::vector<fs::path> videos = {project() / "photo_described.mp4",
                                          project() / "photo_described_2.mp4",
                                          project() / "turned_described.mp4"};
    // The videos are listed in document order, one path per line, and this compares the whole
    // output, so any extra line would fail it.
    EXPECT_EQ(*per_picture.stdout_data,
              videos[0].string() + "\n" + videos[1].string() + "\n" + videos[2].string() + "\n");

    // The takes were saved into the document, as the window does after a render.
    d = project::read_project(doc);
    std::vector<long long> narration;
    for (std::size_t i = 0; i < 3; ++i) {
        const Json& e = d["images"][i];
        // A take's file name comes from the picture's id, not its position or file name, so the
        // two "photo" pictures cannot overwrite each other's narration.
        const fs::path wav =
            project() / "tts_clips" / project::narration_file_name(e["id"].get<long long>());
        EXPECT_EQ(e["audio_path"], wav.string());
        EXPECT_EQ(e["audio_text"], texts[i]);
        EXPECT_EQ(e["audio_engine"], "macos");
        // The stored hash has to be that of the file on disk, so the document can tell whether a
        // take is still the same file.
        EXPECT_EQ(e["audio_sha256"], project::file_sha256(wav));
        narration.push_back(test::wav_ms(wav));
        EXPECT_EQ(e["tts_ms"], narration.back());
        // A picture's video is 700 ms of lead-in, the narration and 1000 ms of tail. A narration
        // of 1500 ms therefore gives 3200 ms.
        EXPECT_NEAR(test::probe_seconds(videos[i]) * 1000, 700 + narration.back() + 1000,
                    kVideoToleranceMs)
            << videos[i];
    }

    // The texts and voice are unchanged since the last run, so the takes saved in the document
    // must be used again. The output goes to another folder to show that --out moves the video.
    const auto sequence =
        run({"compose", doc.string(), "--sequence", "--out", (dir / "out").string()});
    ASSERT_EQ(sequence.exit_status, 0) << *sequence.stderr_data;
    const fs::path joined = dir / "out" / "in_sequence.mp4";
    EXPECT_EQ(*sequence.stdout_data, joined.string() + "\n");
    for (int n = 1; n <= 3; ++n) {
        EXPECT_NE(
            sequence.stderr_data->find("  Using approved audio for image " + std::to_string(n)),
            std::string::npos);
    }
    // Between pictures the tail is 1200 ms, and after the last one 1000 ms. With narrations of
    // 1000, 1100 and 1200 ms the sum is 2900 + 3000 + 2900 = 8800 ms. The lengths come from the
    // takes of the first run, so newly made narration of another length would show here too.
    const double model =
        700 + narration[0] + 1200 + 700 + narration[1] + 1200 + 700 + narration[2] + 1000;
    EXPECT_NEAR(test::probe_seconds(joined) * 1000, model, kVideoToleranceMs);
    // The log stays beside the document even when the video goes elsewhere, and it describes the
    // latest run rather than adding to the earlier one.
    const Json log = Json::parse(test::read_text(project() / "in_tavelorin_log.json"));
    EXPECT_EQ(log["output_files"], Json::array({joined.string()}));
    EXPECT_EQ(log["total_images"], 3);

    // --keep-both numbers a clashing name instead of replacing the video.
    const auto again = run({"compose", doc.string(), "--only", "2", "--keep-both"});
    ASSERT_EQ(again.exit_status, 0) << *again.stderr_data;
    // Picture 2 is photo.png, whose plain name is photo_described.mp4. That name and the one
    // ending in _2 are both taken by the first run, so the next free number is 3.
    EXPECT_EQ(*again.stdout_data, (project() / "photo_described_3.mp4").string() + "\n");
}

// The names printed here are the ones that --voice and --music take, so a listing that drifts from
// what compose accepts would mislead users.
TEST_F(CliTest, VoicesAndMusicListTheChoicesComposeAccepts) {
    add_music_track("Harbour Tone");

    const auto all = run({"voices"});
    ASSERT_EQ(all.exit_status, 0) << *all.stderr_data;
    EXPECT_EQ(all.stdout_data->rfind("System voices (--engine system):\n  ", 0), 0u);
    EXPECT_NE(all.stdout_data->find("\n  English (America)\n"), std::string::npos);
    EXPECT_NE(all.stdout_data->find("Gemini voices (--engine gemini):\n  Zephyr\n"),
              std::string::npos);
    const auto gemini = run({"voices", "--engine", "gemini"});
    // With an engine given, the names come without heading or indent, so each line can be used as
    // it stands.
    EXPECT_EQ(gemini.stdout_data->rfind("Zephyr\nPuck\n", 0), 0u) << *gemini.stdout_data;
    const auto system = run({"voices", "--engine", "system"});
    EXPECT_NE(system.stdout_data->find("English (America)\n"), std::string::npos);
    // Without --language the system list keeps to English, and a German voice would be out of
    // place.
    EXPECT_EQ(system.stdout_data->find("German"), std::string::npos) << "English voices only";

    const auto music = run({"music"});
    ASSERT_EQ(music.exit_status, 0) << *music.stderr_data;
    EXPECT_NE(music.stdout_data->find("Harbour Tone\n"), std::string::npos);
}

// Checks that choices made with describe are stored in the project, that the voice is changed to
// one that speaks the language, and that a later compose works from them.
TEST_F(CliTest, TheListenersChoicesAreWrittenIntoTheProjectAndNarrationFollowsThem) {
    const fs::path doc = import_project({"a.jpg"}, {"Ein rotes Fahrrad an einer Mauer."}, 1000);
    // Every picture has text, so describe only records the choices; the voice follows.
    const auto described =
        run({"describe", doc.string(), "--language", "de", "--detail", "brief", "--rate", "80"});
    ASSERT_EQ(described.exit_status, 0) << *described.stderr_data;
    EXPECT_NE(described.stderr_data->find("NOTE: the system voice 'English (America)' does not "
                                          "speak German; using 'German' instead."),
              std::string::npos)
        << *described.stderr_data;
    Json d = project::read_project(doc);
    EXPECT_EQ(d["description_language"], "de");
    EXPECT_EQ(d["description_detail"], "brief");
    EXPECT_EQ(d["speech_rate"], 80);
    // The replacement voice is stored, not just used for the moment, so the later compose speaks
    // German without being told to.
    EXPECT_EQ(d["voice"], "German");

    // The same filter in the other direction: asking for German leaves out the English voices.
    const auto voices = run({"voices", "--engine", "system", "--language", "de"});
    EXPECT_EQ(voices.stdout_data->rfind("German\n", 0), 0u) << *voices.stdout_data;
    EXPECT_EQ(voices.stdout_data->find("English"), std::string::npos);

    const auto made = run({"compose", doc.string(), "--rate", "125"});
    ASSERT_EQ(made.exit_status, 0) << *made.stderr_data;
    d = project::read_project(doc);
    // The option given to compose replaces the 80 that describe stored.
    EXPECT_EQ(d["speech_rate"], 125);
    // The take records the rate and voice it was spoken with, separately from the project's
    // current settings, which can change afterwards.
    EXPECT_EQ(d["images"][0]["audio_rate"], 125);
    EXPECT_EQ(d["images"][0]["audio_voice"], "German");
}

TEST_F(CliTest, ComposeWritesTheRenderChoicesIntoTheProjectFirst) {
    add_music_track("Harbour Tone");
    const fs::path doc = import_project({"a.jpg", "b.jpg"}, {"", ""}, 1000);
    // The exact text of the document before the refused commands. The later comparison with it
    // catches any rewrite, even one that changes nothing but spacing.
    const std::string before = test::read_text(doc);

    // Bad values are refused with the choices named, before anything is written or rendered.
    const auto voice = run({"compose", doc.string(), "--voice", "Nobody Here"});
    EXPECT_EQ(voice.exit_status, 1);
    EXPECT_EQ(voice.stderr_data->rfind(
                  "ERROR: Unknown voice 'Nobody Here' for the system engine; the choices are: ", 0),
              0u)
        << *voice.stderr_data;
    EXPECT_NE(voice.stderr_data->find("English (America)"), std::string::npos);
    EXPECT_NE(voice.stderr_data->find(" ('tavelorin-cli voices' lists them).\n"),
              std::string::npos);
    // This voice exists, but for the system engine. The voice is therefore judged against the
    // engine given in the same command and not the one stored in the project.
    const auto gemini_voice =
        run({"compose", doc.string(), "--engine", "gemini", "--voice", "English (America)"});
    EXPECT_EQ(gemini_voice.stderr_data->rfind(
                  "ERROR: Unknown voice 'English (America)' for the Gemini engine; the choices "
                  "are: Zephyr, Puck, ",
                  0),
              0u)
        << *gemini_voice.stderr_data;
    const auto track = run({"compose", doc.string(), "--music", "Waltz"});
    EXPECT_EQ(track.exit_status, 1);
    const std::string& refused = *track.stderr_data;
    EXPECT_EQ(refused.rfind("ERROR: Unknown music track 'Waltz'; the choices are: ", 0), 0u)
        << refused;
    EXPECT_NE(refused.find("Harbour Tone, "), std::string::npos) << refused;
    // "none" closes the list because it is a valid value for --music too.
    EXPECT_TRUE(refused.ends_with(", none ('tavelorin-cli music' lists them).\n")) << refused;
    EXPECT_EQ(test::read_text(doc), before);
    EXPECT_TRUE(test::files_with(project(), ".mp4").empty());

    // Sets several choices at once, mostly to values that can be told apart in the document, so
    // that an option stored under the wrong key would be noticed.
    const auto made = run({"compose", doc.string(), "--sequence", "--engine", "system", "--voice",
                           "English (America)", "--music", "Harbour Tone", "--transition", "cross",
                           "--captions", "off", "--chapters", "on", "--loudness", "off"});
    ASSERT_EQ(made.exit_status, 0) << *made.stderr_data;
    Json d = project::read_project(doc);
    // The command line's "system" is translated to the document's own word on the way in.
    EXPECT_EQ(d["tts_engine"], "macos");
    EXPECT_EQ(d["voice"], "English (America)");
    EXPECT_EQ(d["music_track"], "Harbour Tone");
    EXPECT_EQ(d["sequence_transition"], "cross");
    EXPECT_EQ(d["captions"], false);
    EXPECT_EQ(d["chapters"], true);
    EXPECT_EQ(d["loudness_normalize"], false);
    EXPECT_NE(made.stderr_data->find("  Added music to in_sequence.mp4"), std::string::npos)
        << *made.stderr_data;
    // Two silent 1 s stills joined by a cross-fade of the default 500 ms.
    EXPECT_NEAR(test::probe_seconds(project() / "in_sequence.mp4") * 1000, 1000 + 500 + 1000,
                kVideoToleranceMs);

    // "none" has to clear the track stored by the run before. It is saved as an empty string, and
    // no music is mixed in.
    const auto silent = run({"compose", doc.string(), "--per-image", "--music", "none"});
    ASSERT_EQ(silent.exit_status, 0) << *silent.stderr_data;
    EXPECT_EQ(project::read_project(doc)["music_track"], "");
    EXPECT_EQ(silent.stderr_data->find("Added music"), std::string::npos);
}

// Counts the encoder and probe runs as well as checking the results, so an added pass that leaves
// the videos correct would still fail the test.
TEST_F(CliTest, EachVideoIsMadeInOneEncodeWithCaptionsChaptersAndEvenSound) {
    // FFmpeg and FFprobe as the command finds them first on PATH: each run noted, then the real
    // program, so that the test sees every pass the render makes.
    const fs::path tools = dir / "tools";
    fs::create_directories(tools);
    for (const auto& [name, real] :
         {std::pair{"ffmpeg", media::get_ffmpeg()}, std::pair{"ffprobe", media::get_ffprobe()}}) {
        // The script adds its own name as a line to runs.txt and then lets `exec` replace the
        // shell with the real program, which keeps the exit status and signals as they would be.
        // "$@" passes the arguments on unsplit, spaces included.
        test::write_text(tools / name, "#!/bin/sh\necho " + std::string(name) + " >> '" +
                                           (dir / "runs.txt").string() + "'\nexec '" +
                                           real.string() + "' \"$@\"\n");
        // Without the execute permission the search along PATH would pass over the scripts and
        // find the real programs, and no run would be noted.
        fs::permissions(tools / name, fs::perms::owner_all);
    }
    // Turns the noted lines into a count per program and then deletes the file, so the next
    // compose starts from zero. Two lines "ffmpeg" give {"ffmpeg": 2}.
    const auto runs = [this] {
        std::map<std::string, int> count;
        std::istringstream in(test::read_text(dir / "runs.txt"));
        for (std::string line; std::getline(in, line);) {
            ++count[line];
        }
        fs::remove(dir / "runs.txt");
        return count;
    };
    // Two sentences each: long enough for a steady loudness reading.
    const std::vector<std::string> texts = {
        "A red door stands open onto a narrow street. Two bicycles lean against the wall.",
        "A small boat lies on a quiet lake. A heron watches it from the reeds."};
    const fs::path doc = import_project({"a.jpg", "b.jpg"}, texts);
    const std::vector<std::string> on = {"--captions", "on", "--chapters", "on",
                                         "--loudness", "on", "--music",    "none"};
    // Builds the command itself instead of calling run(), which cannot change PATH. The wanted
    // form, such as --per-image, is placed between the document and the options shared by both
    // runs, and the return value counts the programs started by this one command.
    const auto compose = [&](std::vector<std::string> args) {
        args.insert(args.begin(), {"compose", doc.string()});
        args.insert(args.end(), on.begin(), on.end());
        std::vector<std::string> command = {cli_path().string()};
        command.insert(command.end(), args.begin(), args.end());
        media::RunOptions options;
        options.capture = true;
        options.text = true;
        options.timeout_s = 300;
        // The folder of scripts goes in front of the usual PATH, so they are found first while
        // everything else can still be found.
        options.environment = {{"XDG_CONFIG_HOME", (dir / "config").string()},
                               {"XDG_DATA_HOME", (dir / "data").string()},
                               {"PATH", tools.string() + ":" + std::getenv("PATH")}};
        const auto r = media::run_tracked(command, options);
        EXPECT_EQ(r.exit_status, 0) << *r.stderr_data;
        return runs();
    };
    // What every video holds: H.264, AAC and the narration as a mov_text subtitle stream (and a
    // sequence the chapter track players list), the index in front for playback while loading,
    // and the sound at −16 LUFS under −1 dBTP.
    const std::vector<std::string> streams = {"h264", "aac", "mov_text"};
    const auto expect_complete = [](const fs::path& video,
                                    const std::vector<std::string>& expected) {
        // The test process keeps its own PATH, so its probes go straight to the real ffprobe and
        // leave no line in runs.txt.
        const Json probed =
            Json::parse(test::run_text({media::get_ffprobe().string(), "-v", "quiet",
                                        "-print_format", "json", "-show_streams", video.string()}));
        std::vector<std::string> codecs;
        for (const auto& stream : probed["streams"]) {
            codecs.push_back(stream["codec_name"].get<std::string>());
        }
        // Compares the streams in order as well as by kind, so an additional or misplaced stream
        // fails.
        EXPECT_EQ(codecs, expected) << video;
        const std::string bytes = test::read_text(video);
        // An MP4 keeps its index in "moov" and the media in "mdat". If "moov" were missing, find
        // would give npos, the largest value, and the check would fail as well.
        EXPECT_LT(bytes.find("moov"), bytes.find("mdat")) << video;
        const auto [lufs, peak] = test::measure_loudness(video);
        std::printf("[ measure  ] %s: %.2f LUFS, %.2f dBTP\n", video.filename().c_str(), lufs,
                    peak);
        // Accepts a loudness from -16.5 to -15.5 LUFS.
        EXPECT_NEAR(lufs, -16.0, 0.5) << video;
        EXPECT_LE(peak, -1.0) << video;
    };

    // Per picture: the sound measured in the program, then the one encode; the made file's
    // length is read from its own header, with no probe.
    const auto per_picture = compose({"--per-image"});
    // One encode for each of the two pictures. A program that was not run has no entry in the map,
    // which is why ffprobe is looked up with count.
    EXPECT_EQ(per_picture.at("ffmpeg"), 2);
    EXPECT_EQ(per_picture.count("ffprobe"), 0u);
    expect_complete(project() / "a_described.mp4", streams);
    expect_complete(project() / "b_described.mp4", streams);

    // A sequence: two picture pieces, the cross-fade and the join; the whole track is measured
    // in the program, and nothing is probed.
    const auto sequence = compose({"--sequence", "--transition", "cross"});
    EXPECT_EQ(sequence.at("ffmpeg"), 2 + 1 + 1);
    EXPECT_EQ(sequence.count("ffprobe"), 0u);
    const fs::path joined = project() / "in_sequence.mp4";
    // The "bin_data" stream is the chapter track, which the per-picture videos do not have.
    expect_complete(joined, {"h264", "aac", "mov_text", "bin_data"});
    const auto chapters =
        Json::parse(test::run_text({media::get_ffprobe().string(), "-v", "quiet", "-print_format",
                                    "json", "-show_chapters", joined.string()}))["chapters"];
    ASSERT_EQ(chapters.size(), 2u);
    // A title is the picture's number and the first sentence of its description; the second
    // sentence is left out.
    EXPECT_EQ(chapters[0]["tags"]["title"], "1. A red door stands open onto a narrow street.");
    EXPECT_EQ(chapters[1]["tags"]["title"], "2. A small boat lies on a quiet lake.");
}

TEST_F(CliTest, InterruptOnceFinishesTheCurrentVideoAndKeepsWhatIsMade) {
    // Five pictures of 1.5 s each leave work to be done after the first video, so the interrupt
    // has something to cut short.
    const fs::path doc =
        import_project({"a.jpg", "b.jpg", "c.jpg", "d.jpg", "e.jpg"}, {"", "", "", "", ""}, 1500);
    media::RunResult result;
    // run() blocks until the command ends, so it gets a thread of its own. `result` is declared
    // before the thread and is therefore still there when the thread is joined on an early return.
    std::jthread runner([&] { result = run({"compose", doc.string()}); });
    // Interrupt as soon as the first video is there.
    pid_t cli = 0;
    // Looks up to 2400 times at 25 ms intervals, about a minute. The document's path in the
    // command line picks out this test's own command.
    for (int i = 0; i < 2400; ++i) {
        const auto pids = processes_with("tavelorin-cli", doc.string());
        cli = pids.empty() ? 0 : pids.front();
        // A picture without a description gets "_slideshow" in its video's name instead of
        // "_described".
        if (cli > 0 && fs::exists(project() / "a_slideshow.mp4")) {
            break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(25));
    }
    // This has to stop the test before the kill below: a process id of 0 would send the signal to
    // the whole process group of the test itself.
    ASSERT_GT(cli, 0);
    ::kill(cli, SIGINT);
    // `result` is written by the other thread, so it may be read only after the join.
    runner.join();
    EXPECT_EQ(result.exit_status, 130) << *result.stderr_data;
    EXPECT_NE(result.stderr_data->find("Cancelled."), std::string::npos);
    const auto made = test::files_with(project(), ".mp4");
    // At least the video that was waited for, and fewer than the five of a full run. The exact
    // number depends on how far the command had got.
    EXPECT_GE(made.size(), 1u);
    EXPECT_LT(made.size(), 5u);
    const Json log = Json::parse(test::read_text(project() / "in_tavelorin_log.json"));
    // The log is written on a cancelled run too, and lists as many videos as are in the folder.
    EXPECT_EQ(log["output_files"].size(), made.size());
}

// The second interrupt must not wait for the current video: the encoder goes, no video is left,
// and the scratch folder is emptied.
TEST_F(CliTest, InterruptTwiceStopsTheEncoderAtOnce) {
    // Two minutes per picture, at a larger size than the other tests use, keep the encoder busy
    // long enough to be caught at work.
    const fs::path doc = import_project({"a.jpg", "b.jpg"}, {"", ""}, 120000);
    Json d = project::read_project(doc);
    d["output_resolution"] = Json::array({1280, 720});
    project::write_project(doc, d);

    media::RunResult result;
    std::jthread runner([&] { result = run({"compose", doc.string()}, 120); });
    pid_t cli = 0;
    const std::string marker = (dir / "tmp").string();
    for (int i = 0; i < 2400; ++i) {
        const auto pids = processes_with("tavelorin-cli", doc.string());
        cli = pids.empty() ? 0 : pids.front();
        // Waits for the encoder as well as the command; an interrupt sent before the encode began
        // would not test that it is stopped.
        if (cli > 0 && !processes_with("ffmpeg", marker).empty()) {
            break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(25));
    }
    ASSERT_GT(cli, 0);
    ASSERT_FALSE(processes_with("ffmpeg", marker).empty());
    ::kill(cli, SIGINT);
    // The pause keeps the two signals apart. Signals of the same kind do not queue, so two sent
    // back to back could arrive as one.
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    ::kill(cli, SIGINT);
    runner.join();
    EXPECT_EQ(result.exit_status, 130) << *result.stderr_data;
    EXPECT_TRUE(processes_with("ffmpeg", marker).empty()) << "an encoder outlived the CLI";
    EXPECT_TRUE(test::files_with(project(), ".mp4").empty());
    EXPECT_TRUE(fs::is_empty(dir / "tmp")) << "the scratch folder was left behind";
}

// Child programs still running after the command died, once the system has had time to end them.
std::vector<pid_t> children_left(const std::string& marker) {
    // Looks up to 500 times, 20 ms apart, so it waits about ten seconds at most and returns as
    // soon as nothing is left. The list is cleared at the start of each look, so what comes back
    // is the state at the last one.
    std::vector<pid_t> left;
    for (int i = 0; i < 500; ++i) {
        left.clear();
        for (const char* tool : {"ffmpeg", "espeak-ng"}) {
            for (const pid_t pid : processes_with(tool, marker)) {
                left.push_back(pid);
            }
        }
        if (left.empty()) {
            break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return left;
}

// A render killed outright (SIGKILL) after some takes keeps them in the project: its encoder dies
// with it, and the next run reuses every take it made instead of buying it again.
TEST_F(CliTest, ARenderKilledMidwayKeepsItsTakesAndTheNextRunMakesNoneTwice) {
    std::vector<std::string> names;
    std::vector<std::string> texts;
    // Eight narrated pictures, so that there is time between the second take and the last in which
    // to kill the command.
    for (int i = 0; i < 8; ++i) {
        names.push_back("p" + std::to_string(i) + ".jpg");
        texts.push_back("Picture number " + std::to_string(i) + " of a long walk by the sea.");
    }
    const fs::path doc = import_project(names, texts);
    Json d = project::read_project(doc);
    d["output_resolution"] = Json::array({1280, 720});
    project::write_project(doc, d);
    // Reads the document while the command may be rewriting it, and maps each picture's id to its
    // take. An entry counts once it has an "audio_path"; if the read fails the map is empty and
    // the caller's loop looks again.
    const auto takes_in = [&doc] {
        std::map<long long, std::string> takes;
        Json now;
        try {
            now = project::read_project(doc);
        } catch (const std::exception&) {
            return takes; // never half a document; a read that races the rename tries again
        }
        for (const Json& entry : now["images"]) {
            if (entry.contains("audio_path")) {
                takes[entry["id"].get<long long>()] = entry["audio_path"].get<std::string>();
            }
        }
        return takes;
    };

    std::stop_source stop;
    auto killed = std::async(std::launch::async, [&] {
        return run({"compose", doc.string()}, 300, stop.get_token());
    });
    // Waits until two takes are recorded in the document, for 6000 looks of 5 ms each, roughly
    // half a minute or more.
    for (int i = 0; i < 6000 && takes_in().size() < 2; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    stop.request_stop(); // SIGKILL
    const auto first = killed.get();
    // A process ended by a signal is reported as 128 plus the signal's number, here 137. Any other
    // status means that the kill came too late and the rest would prove nothing.
    ASSERT_EQ(first.exit_status, 128 + SIGKILL) << "the render ended before it could be killed";
    EXPECT_TRUE(children_left((dir / "tmp").string()).empty()) << "a child outlived the render";

    const std::map<long long, std::string> kept = takes_in();
    // Some takes but not all of them: with none there would be nothing to reuse, and with all
    // eight nothing left for the second run to make.
    ASSERT_GE(kept.size(), 2u);
    ASSERT_LT(kept.size(), names.size());
    std::map<long long, std::string> content;
    // Keeps the sound files' bytes, so that a take spoken again under the same name can be told
    // from one that was left alone.
    for (const auto& [id, path] : kept) {
        ASSERT_TRUE(fs::exists(path)) << path;
        content[id] = test::read_text(path);
    }

    const auto second = run({"compose", doc.string()});
    ASSERT_EQ(second.exit_status, 0) << *second.stderr_data;
    std::size_t reused = 0;
    // Counts how often the line occurs. Each search starts one character after the previous hit,
    // as searching again from the hit itself would find it for ever.
    for (std::size_t at = 0; (at = second.stderr_data->find("  Using approved audio for image ",
                                                            at)) != std::string::npos;
         ++at) {
        ++reused;
    }
    EXPECT_EQ(reused, kept.size()) << *second.stderr_data;
    for (const auto& [id, path] : kept) {
        EXPECT_EQ(test::read_text(path), content[id]) << "take " << id << " was made again";
    }
    // The second run fills in the missing takes, so all eight pictures end with a take and a
    // video.
    EXPECT_EQ(takes_in().size(), names.size());
    EXPECT_EQ(test::files_with(project(), "_described.mp4").size(), names.size());
}

// Killed at random moments (SIGKILL, as a crash or a power cut would), the commands leave a project
// folder that opens and, under a video's final name, only a complete video. CI kills each command
// a few times; TAV_CLI_KILLS=50 runs the full campaign (TAV_KILL_SEED repeats a run).
TEST_F(CliTest, KilledAtRandomMomentsTheProjectStaysOpenAndEveryVideoIsComplete) {
    const char* count = std::getenv("TAV_CLI_KILLS");
    // Three rounds if the variable is unset or empty. Text that is not a number becomes 0, which
    // skips the kill rounds.
    const int kills = count != nullptr && *count != '\0' ? std::atoi(count) : 3;
    const char* seed_text = std::getenv("TAV_KILL_SEED");
    const auto seed = seed_text != nullptr && *seed_text != '\0'
                          ? static_cast<unsigned>(std::atoll(seed_text))
                          : std::random_device{}();
    // Adds the seed to any failure message below, so that the run can be repeated with it.
    SCOPED_TRACE("TAV_KILL_SEED=" + std::to_string(seed));
    std::mt19937 random(seed);

    // One whole run first: how long each command takes, and each video's length.
    const auto timed = [](const auto& body) {
        const auto start = std::chrono::steady_clock::now();
        body();
        return std::chrono::steady_clock::now() - start;
    };
    fs::path doc;
    const auto import_time = timed([&] {
        // The middle picture has no text, so both kinds of video, narrated and silent, are
        // covered.
        doc = import_project({"a.jpg", "b.jpg", "c.jpg"}, {"A red door.", "", "A green field."},
                             1500);
    });
    std::map<std::string, double> lengths;
    const auto compose_time = timed([&] {
        const auto whole = run({"compose", doc.string()});
        // Inside a lambda an ASSERT leaves only the lambda. If the run fails, the test is stopped
        // by the check on the number of videos below.
        ASSERT_EQ(whole.exit_status, 0) << *whole.stderr_data;
    });
    for (const fs::path& video : test::files_with(project(), ".mp4")) {
        // The lengths of the undisturbed run, by file name, are the measure for the videos left by
        // the killed ones.
        lengths[video.filename().string()] = test::probe_seconds(video);
    }
    ASSERT_EQ(lengths.size(), 3u);

    const std::string scratch = (dir / "tmp").string();
    // Starts the command, waits a random time from 0 up to `longest`, and then kills it. If the
    // command is done sooner the wait ends at once and the stop has nothing left to kill, so a
    // round may also check a completed run.
    const auto kill_at_random = [&](const std::vector<std::string>& args, auto longest) {
        std::uniform_int_distribution<long long> delay_ms(
            0, std::chrono::duration_cast<std::chrono::milliseconds>(longest).count());
        std::stop_source stop;
        auto finished = std::async(std::launch::async, [&] { run(args, 300, stop.get_token()); });
        finished.wait_for(std::chrono::milliseconds(delay_ms(random)));
        stop.request_stop();
        finished.get();
        // The command's own children run in groups of their own, and end with it all the same.
        const std::vector<pid_t> left = children_left(scratch);
        EXPECT_TRUE(left.empty()) << "a child outlived the command";
        // Ends any leftover after reporting it, so that it cannot write into the project during
        // later rounds.
        for (const pid_t pid : left) {
            ::kill(pid, SIGKILL);
        }
    };
    // Reads every JSON file in the folder that is not hidden. The stricter check is for names
    // ending in "_tavelorin.json"; the log ends in "_tavelorin_log.json" and just has to parse.
    const auto expect_openable = [](const fs::path& folder, int round) {
        for (const fs::path& file : test::files_with(folder, ".json")) {
            if (file.filename().string().front() == '.') {
                continue; // a temporary file, never opened
            }
            Json d;
            ASSERT_NO_THROW(d = project::read_project(file)) << "round " << round << ": " << file;
            if (file.filename().string().ends_with("_tavelorin.json")) {
                EXPECT_NO_THROW(project::sanitize_project(d)) << "round " << round;
            }
        }
    };

    for (int round = 0; round < kills; ++round) {
        // A new folder per round, so that what an earlier killed import left behind cannot hide a
        // fault in this one.
        const fs::path fresh = dir / ("killed-import-" + std::to_string(round));
        kill_at_random({"import", (dir / "in").string(), "--project-dir", fresh.string()},
                       import_time);
        // A kill in the first moments can come before the folder is made, which is an acceptable
        // outcome.
        if (fs::exists(fresh)) {
            expect_openable(fresh, round);
        }
    }
    for (int round = 0; round < kills; ++round) {
        // Even rounds start without videos, odd ones with whatever the round before left. This
        // covers both writing a new video and replacing an existing one.
        if (round % 2 == 0) {
            for (const fs::path& video : test::files_with(project(), ".mp4")) {
                fs::remove(video);
            }
        }
        kill_at_random({"compose", doc.string()}, compose_time);
        expect_openable(project(), round);
        for (const fs::path& video : test::files_with(project(), ".mp4")) {
            const std::string name = video.filename().string();
            if (name.front() == '.') {
                continue; // still being encoded when the command died: never shown as a video
            }
            // The name has to be one that the whole run produced. This also protects the
            // comparison below, where looking up an unknown name would quietly add a length of 0.
            ASSERT_TRUE(lengths.count(name) == 1) << "round " << round << ": " << name;
            double seconds = 0;
            ASSERT_NO_THROW(seconds = test::probe_seconds(video))
                << "round " << round << ": " << name << " is broken";
            EXPECT_NEAR(seconds, lengths[name], kVideoToleranceMs / 1000)
                << "round " << round << ": " << name << " is not whole";
        }
    }
}

// Killed while its audiobook is being encoded, compose leaves no book under a book's name; the
// hidden partial it was writing goes when the next export into that folder starts.
TEST_F(CliTest, BooksAloneAndAKilledBookExportLeavesNoPartial) {
    // Long silent holds: ten minutes of sound, so that the encode is still running when killed.
    const fs::path doc = import_project({"a.jpg", "b.jpg"}, {"", ""}, 300000);
    // With the videos switched off and no book asked for, there would be nothing to make, so the
    // command refuses.
    const auto refused = run({"compose", doc.string(), "--no-video"});
    EXPECT_EQ(refused.exit_status, 1);
    EXPECT_NE(refused.stderr_data->find("--no-video needs --audiobook"), std::string::npos);

    const std::vector<std::string> args = {"compose", doc.string(), "--audiobook", "--mp3",
                                           "--no-video"};
    const std::string scratch = (dir / "tmp").string();
    // Partials are recognised by ".partial" anywhere in the name, whatever book they belong to.
    const auto partials = [&] {
        std::vector<fs::path> found;
        for (const auto& e : fs::directory_iterator(project())) {
            if (e.path().filename().string().find(".partial") != std::string::npos) {
                found.push_back(e.path());
            }
        }
        return found;
    };
    std::stop_source stop;
    auto finished =
        std::async(std::launch::async, [&] { return run(args, 300, stop.get_token()); });
    bool encoding = false;
    for (int i = 0; i < 2400 && !encoding; ++i) {
        // Both signs are needed: the encoder running shows that the encode has begun, and the
        // partial on disk shows that there is something to leave behind.
        encoding = !processes_with("ffmpeg", scratch).empty() && !partials().empty();
        if (!encoding) {
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
    }
    ASSERT_TRUE(encoding) << "the book's encode was never seen";
    stop.request_stop();
    finished.get();
    for (const pid_t pid : processes_with("ffmpeg", scratch)) {
        ::kill(pid, SIGKILL); // the encoder runs in its own group and outlives a crash
    }
    // Neither final name may exist, since a cut-off book under it would look finished.
    EXPECT_FALSE(fs::exists(project() / "in.m4b"));
    EXPECT_FALSE(fs::exists(project() / "in.mp3"));
    // Without a partial here, the later check that they are gone would pass without showing
    // anything.
    EXPECT_FALSE(partials().empty()) << "the killed run's partial is what the next run removes";

    // The same command again, this time left to finish. It has to clear the old partial and leave
    // none of its own.
    const auto again = run(args);
    ASSERT_EQ(again.exit_status, 0) << *again.stderr_data;
    EXPECT_EQ(*again.stdout_data,
              (project() / "in.m4b").string() + "\n" + (project() / "in.mp3").string() + "\n");
    EXPECT_TRUE(partials().empty());
    EXPECT_TRUE(test::files_with(project(), ".mp4").empty());
    // Two holds of 300000 ms make 600 s.
    EXPECT_NEAR(test::probe_seconds(project() / "in.m4b"), 600.0, 0.1);
}

} // namespace
} // namespace tav::cli
