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

class ServerCliTest : public ::testing::Test {
protected:
    void SetUp() override {
        test::write_text(dir.path() / "config" / "tavelorin" / "preferences.json",
                         R"({"TTS_ENGINE": "macos"})");
    }
    media::RunResult run(const std::vector<std::string>& args) {
        fs::create_directories(dir.path() / "tmp");
        return test::run_cli(args, {{"XDG_CONFIG_HOME", (dir.path() / "config").string()},
                                    {"XDG_DATA_HOME", (dir.path() / "data").string()},
                                    {"TMPDIR", (dir.path() / "tmp").string()}});
    }
    Json prefs() {
        return Json::parse(
            test::read_text(dir.path() / "config" / "tavelorin" / "preferences.json"));
    }
    test::TempDir dir;
    test::OpenAIStub server;
};

TEST_F(ServerCliTest, DescribeNarrateAndSequenceWithTheServerAndNoGeminiKey) {
    const std::string url = server.base_url();
    test::write_picture(dir.path() / "in" / "a.jpg", 640, 480);
    test::write_picture(dir.path() / "in" / "b.jpg", 320, 400);
    const fs::path project = dir.path() / "project";
    const auto imported =
        run({"import", (dir.path() / "in").string(), "--project-dir", project.string()});
    ASSERT_EQ(imported.exit_status, 0) << *imported.stderr_data;
    const fs::path doc = project / "in_tavelorin.json";
    Json d = project::read_project(doc);
    d["output_resolution"] = Json::array({320, 180});
    project::write_project(doc, d);

    const auto described = run({"describe", doc.string(), "--provider", "openai", "--server", url,
                                "--model", "vision-model"});
    ASSERT_EQ(described.exit_status, 0) << *described.stderr_data;
    d = project::read_project(doc);
    EXPECT_EQ(d["images"][0]["description"], "A stand-in description of a 640x480 picture.");
    EXPECT_EQ(d["images"][1]["description"], "A stand-in description of a 320x400 picture.");
    EXPECT_EQ(prefs()["DESCRIPTION_PROVIDER"], "openai");
    EXPECT_EQ(prefs()["DESCRIPTION_SERVER_URL"], url);
    EXPECT_EQ(prefs()["DESCRIPTION_SERVER_MODEL"], "vision-model");

    const auto voices = run({"voices", "--engine", "server", "--server", url});
    EXPECT_EQ(*voices.stdout_data, "alloy\nnova\n");

    const auto unknown =
        run({"compose", doc.string(), "--engine", "server", "--server", url, "--voice", "onyx"});
    EXPECT_EQ(unknown.exit_status, 1);
    EXPECT_NE(unknown.stderr_data->find("its voices are: alloy, nova"), std::string::npos)
        << *unknown.stderr_data;
    EXPECT_EQ(prefs()["SPEECH_SERVER_URL"], "") << "a refused voice saves nothing";

    const auto composed = run({"compose", doc.string(), "--engine", "server", "--server", url,
                               "--voice", "nova", "--sequence"});
    ASSERT_EQ(composed.exit_status, 0) << *composed.stderr_data;
    const fs::path video = project / "in_sequence.mp4";
    EXPECT_EQ(*composed.stdout_data, video.string() + "\n");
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
    EXPECT_NEAR(test::probe_seconds(video) * 1000, 700 * 2 + narration + 1200 + 1000 + 21.3, 60);

    const auto again = run({"compose", doc.string(), "--sequence"});
    ASSERT_EQ(again.exit_status, 0) << *again.stderr_data;
    EXPECT_NE(again.stderr_data->find("  Using approved audio for image 2"), std::string::npos);
    EXPECT_EQ(server.count(test::OpenAIStub::Kind::Speech), 2) << "the takes were reused";
    for (const auto& r : server.requests()) {
        EXPECT_EQ(r.shape_error, "");
    }
}

TEST_F(ServerCliTest, AddressesAndFlagsThatCannotWorkAreRefused) {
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
    EXPECT_FALSE(prefs().contains("DESCRIPTION_SERVER_URL")) << "nothing was saved";
}

} // namespace
} // namespace tav::cli
