// The command line against a model server stand-in, with no Gemini key anywhere: describe with
// the server, narrate with the server, make a sequence video, and reuse the takes.
#include "core/media/process.h"
#include "core/project/document.h"
#include "support/cli_runner.h"
#include "support/openai_stub.h"
#include "support/temp_dir.h"

#include "../core/pipeline/pipeline_fixtures.h"

#include <gtest/gtest.h>

namespace tav::cli {
namespace {

namespace fs = std::filesystem;
using Json = nlohmann::ordered_json;

// Each test drives the real command through run() and then checks its output, the project
// document, the saved preferences and what the stub server counted. Googletest builds a new
// fixture for every test, so folders, preferences and request counts start afresh.
class ServerCliTest : public ::testing::Test {
protected:
    // The preferences name another speech engine and no server, so whatever a test later finds
    // there about servers was written by the command itself.
    void SetUp() override {
        test::write_text(dir.path() / "config" / "tavelorin" / "preferences.json",
                         R"({"TTS_ENGINE": "macos"})");
    }
    // The configuration folder given here must stay the one SetUp() writes and prefs() reads.
    // TMPDIR has to exist before the command starts, and creating it again on a second run does no
    // harm.
    media::RunResult run(const std::vector<std::string>& args) {
        fs::create_directories(dir.path() / "tmp");
        return test::run_cli(args, {{"XDG_CONFIG_HOME", (dir.path() / "config").string()},
                                    {"XDG_DATA_HOME", (dir.path() / "data").string()},
                                    {"TMPDIR", (dir.path() / "tmp").string()}});
    }
    // Parses the file anew on each call, so the result shows what the last command saved. It is a
    // separate copy: changing it does not change the file.
    Json prefs() {
        return Json::parse(
            test::read_text(dir.path() / "config" / "tavelorin" / "preferences.json"));
    }
    test::TempDir dir;
    test::OpenAIStub server;
};

// The steps build on one another: describe supplies the text that compose speaks, and the last
// compose relies on the takes and settings left by the one before.
TEST_F(ServerCliTest, DescribeNarrateAndSequenceWithTheServerAndNoGeminiKey) {
    const std::string url = server.base_url();
    test::write_picture(dir.path() / "in" / "a.jpg", 640, 480);
    test::write_picture(dir.path() / "in" / "b.jpg", 320, 400);
    const fs::path project = dir.path() / "project";
    const auto imported =
        run({"import", (dir.path() / "in").string(), "--project-dir", project.string()});
    ASSERT_EQ(imported.exit_status, 0) << *imported.stderr_data;
    // The input folder's name, "in", begins the document's name here and the video's name further
    // down.
    const fs::path doc = project / "in_tavelorin.json";
    // d is only a snapshot of the document. It is written back before the next command runs, and
    // read again after each command whose changes are checked.
    Json d = project::read_project(doc);
    d["output_resolution"] = Json::array({320, 180});
    project::write_project(doc, d);

    const auto described = run({"describe", doc.string(), "--provider", "openai", "--server", url,
                                "--model", "vision-model"});
    ASSERT_EQ(described.exit_status, 0) << *described.stderr_data;
    d = project::read_project(doc);
    // The stub puts the picture's size in its answer. As the two pictures differ in size, these
    // lines also show that each description went to the right entry.
    EXPECT_EQ(d["images"][0]["description"], "A stand-in description of a 640x480 picture.");
    EXPECT_EQ(d["images"][1]["description"], "A stand-in description of a 320x400 picture.");
    EXPECT_EQ(prefs()["DESCRIPTION_PROVIDER"], "openai");
    EXPECT_EQ(prefs()["DESCRIPTION_SERVER_URL"], url);
    EXPECT_EQ(prefs()["DESCRIPTION_SERVER_MODEL"], "vision-model");

    const auto voices = run({"voices", "--engine", "server", "--server", url});
    EXPECT_EQ(*voices.stdout_data, "alloy\nnova\n");

    // "onyx" is not among the two voices listed above, so the command must stop with status 1 and
    // name the ones that can be used.
    const auto unknown =
        run({"compose", doc.string(), "--engine", "server", "--server", url, "--voice", "onyx"});
    EXPECT_EQ(unknown.exit_status, 1);
    EXPECT_NE(unknown.stderr_data->find("its voices are: alloy, nova"), std::string::npos)
        << *unknown.stderr_data;
    // The key has to be present and empty. For a missing key, operator[] would give null, which
    // does not equal "", and the check would fail.
    EXPECT_EQ(prefs()["SPEECH_SERVER_URL"], "") << "a refused voice saves nothing";

    const auto composed = run({"compose", doc.string(), "--engine", "server", "--server", url,
                               "--voice", "nova", "--sequence"});
    ASSERT_EQ(composed.exit_status, 0) << *composed.stderr_data;
    const fs::path video = project / "in_sequence.mp4";
    EXPECT_EQ(*composed.stdout_data, video.string() + "\n");
    // One request for each of the two pictures. The count runs from the start of the test, so it
    // also shows that the refused voice led to no speech request.
    EXPECT_EQ(server.count(test::OpenAIStub::Kind::Speech), 2);
    d = project::read_project(doc);
    EXPECT_EQ(d["tts_engine"], "server");
    EXPECT_EQ(prefs()["SPEECH_SERVER_URL"], url);
    EXPECT_EQ(prefs()["SPEECH_SERVER_VOICE"], "nova");
    long long narration = 0;
    for (const Json& e : d["images"]) {
        EXPECT_EQ(e["audio_engine"], "server");
        EXPECT_EQ(e["audio_voice"], "nova");
        EXPECT_EQ(e["audio_model"], "tts-1");
        // "A stand-in description of a 640x480 picture." is seven words of 0.3 s.
        EXPECT_EQ(e["tts_ms"], 2100);
        narration += e["tts_ms"].get<long long>();
    }
    // With two takes of 2100 ms, narration is 4200, and the sum is 1400 + 4200 + 1200 + 1000 +
    // 21.3 = 7821.3 ms. The video may differ from that by 60 ms.
    EXPECT_NEAR(test::probe_seconds(video) * 1000, 700 * 2 + narration + 1200 + 1000 + 21.3, 60);

    // No engine, server or voice is given this time, so they must come from what the earlier run
    // stored. The speech count staying at 2 proves that nothing was spoken again.
    const auto again = run({"compose", doc.string(), "--sequence"});
    ASSERT_EQ(again.exit_status, 0) << *again.stderr_data;
    EXPECT_NE(again.stderr_data->find("  Using approved audio for image 2"), std::string::npos);
    EXPECT_EQ(server.count(test::OpenAIStub::Kind::Speech), 2) << "the takes were reused";
    for (const auto& r : server.requests()) {
        EXPECT_EQ(r.shape_error, "");
    }
}

// A picture the busy server could not describe: named, counted in the last line, and the exit
// status says not everything was done. The server's words reach the terminal escaped.
TEST_F(ServerCliTest, DescribeCountsWhatFailedAndExitsTwo) {
    for (const char* name : {"a.jpg", "b.jpg", "c.jpg"}) {
        test::write_picture(dir.path() / "in" / name, 64, 48);
    }
    const fs::path project = dir.path() / "project";
    ASSERT_EQ(run({"import", (dir.path() / "in").string(), "--project-dir", project.string()})
                  .exit_status,
              0);
    const fs::path doc = project / "in_tavelorin.json";
    server.set_retry_after("0");
    // The message holds raw escape and bell bytes. A hex escape in C++ takes in every hex digit
    // that follows it, so text starting with 0-9 or a-f must not be put directly after one.
    server.set_fault_message("\x1b]0;pwned\x07\x1b[31mThe model is overloaded");
    server.fail_next(test::OpenAIStub::Fault::Busy, 3); // every attempt for the first picture
    const auto r = run({"describe", doc.string(), "--provider", "openai", "--server",
                        server.base_url(), "--model", "vision-model"});
    EXPECT_EQ(r.exit_status, 2) << *r.stderr_data;
    const std::string& err = *r.stderr_data;
    // The doubled backslashes look for the visible characters \x1b, not the byte. The checks for
    // the raw bytes below cover the whole of standard error.
    EXPECT_NE(err.find("\nGenerated text for 3 images; 2 described, 1 failed: "
                       "\\x1b]0;pwned\\x07\\x1b[31mThe model is overloaded (503)\n"),
              std::string::npos)
        << err;
    EXPECT_NE(err.find("  Image 1: text failed: The description server failed after 3 attempts"),
              std::string::npos)
        << err;
    EXPECT_EQ(err.find('\x1b'), std::string::npos) << "an escape sequence reached the terminal";
    EXPECT_EQ(err.find('\x07'), std::string::npos);
    // The failed picture keeps an empty description, and the one after it is still described: one
    // failure does not end the run.
    const Json d = project::read_project(doc);
    EXPECT_EQ(d["images"][0]["description"], "");
    EXPECT_EQ(d["images"][1]["description"], "A stand-in description of a 64x48 picture.");
}

// A model the server does not have: one request, one error, exit status 1.
TEST_F(ServerCliTest, AnUnknownModelStopsDescribeWithOneError) {
    for (const char* name : {"a.jpg", "b.jpg"}) {
        test::write_picture(dir.path() / "in" / name, 64, 48);
    }
    const fs::path project = dir.path() / "project";
    ASSERT_EQ(run({"import", (dir.path() / "in").string(), "--project-dir", project.string()})
                  .exit_status,
              0);
    const auto r = run({"describe", (project / "in_tavelorin.json").string(), "--provider",
                        "openai", "--server", server.base_url(), "--model", "no-such-model"});
    EXPECT_EQ(r.exit_status, 1);
    const std::string& err = *r.stderr_data;
    EXPECT_NE(err.find("ERROR: The description server answered HTTP 404: model 'no-such-model' not "
                       "found. The run stopped there: 0 of 2 pictures were described.\n"),
              std::string::npos)
        << err;
    EXPECT_EQ(err.find("text failed"), std::string::npos) << err;
    // Equal first and last positions mean a single occurrence. Both would also be equal if the
    // word were absent, but the check for the full message above rules that out.
    EXPECT_EQ(err.find("ERROR"), err.rfind("ERROR")) << "said once";
    // Two pictures but one request: the 404 is neither retried, as the busy answer is, nor
    // followed by an attempt at the second picture.
    EXPECT_EQ(server.count(test::OpenAIStub::Kind::Chat), 1);
}

// process: the description that failed is counted and the run says so in its exit status.
TEST_F(ServerCliTest, ProcessSaysHowManyPicturesWereDescribed) {
    // This replaces the preferences from SetUp(), so TTS_ENGINE is repeated. The provider, server
    // and model come from here because the process command below is given no flags for them.
    test::write_text(dir.path() / "config" / "tavelorin" / "preferences.json",
                     Json{{"TTS_ENGINE", "macos"},
                          {"DESCRIPTION_PROVIDER", "openai"},
                          {"DESCRIPTION_SERVER_URL", server.base_url()},
                          {"DESCRIPTION_SERVER_MODEL", "vision-model"}}
                         .dump());
    test::write_picture(dir.path() / "in" / "a.jpg", 64, 48);
    test::write_picture(dir.path() / "in" / "b.jpg", 64, 48);
    server.set_retry_after("0");
    // Three busy answers use up the attempts for one picture, as in the describe test, which
    // leaves the other to be described and made into a video.
    server.fail_next(test::OpenAIStub::Fault::Busy, 3);
    const auto r = run({"process", (dir.path() / "in").string(), "--project-dir",
                        (dir.path() / "project").string(), "--no-web-page"});
    EXPECT_EQ(r.exit_status, 2) << *r.stderr_data;
    EXPECT_NE(r.stderr_data->find("\nDescribed 1 of 2 pictures; 1 failed: Rate limit reached; "
                                  "please slow down (503)\n"),
              std::string::npos)
        << *r.stderr_data;
    EXPECT_NE(r.stderr_data->find("\nSkipped "), std::string::npos) << *r.stderr_data;
    // Standard output carries one line per video, so counting line ends counts the videos.
    EXPECT_EQ(std::count(r.stdout_data->begin(), r.stdout_data->end(), '\n'), 1)
        << "one video, for the picture that was described";
}

TEST_F(ServerCliTest, AddressesAndFlagsThatCannotWorkAreRefused) {
    // Each case pairs the arguments with words the error must contain. The files named are never
    // created, so the flags have to be refused before a missing file is reported.
    const std::vector<std::pair<std::vector<std::string>, std::string>> cases = {
        {{"describe", "a.json", "--server", "http://8.8.8.8/v1"}, "Use https://"},
        {{"describe", "a.json", "--provider", "gemini", "--model", "m"},
         "--server and --model apply to --provider openai only."},
        {{"compose", "a.json", "--engine", "gemini", "--server", "https://x.org/v1"},
         "--server applies to --engine server only."},
        {{"import", "x", "--project-dir", "p", "--model", "m"}, "--model does not apply"},
        {{"key", "set", "--server", "http://192.168.1.4:8080/v1"},
         "A token is kept only for an https:// server or one on this computer"},
    };
    for (const auto& [args, words] : cases) {
        const auto r = run(args);
        EXPECT_EQ(r.exit_status, 1) << words;
        EXPECT_NE(r.stderr_data->find(words), std::string::npos) << *r.stderr_data;
    }
    // SetUp() wrote no such key, so finding it would mean that a refused command had saved its
    // server.
    EXPECT_FALSE(prefs().contains("DESCRIPTION_SERVER_URL")) << "nothing was saved";
}

} // namespace
} // namespace tav::cli
