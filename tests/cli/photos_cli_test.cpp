// `tavelorin-cli photos` as a user runs it: into the pictures' own folder, with a copy it cannot
// make, and stopped by Ctrl-C or killed outright in the middle of a copy.
#include "core/media/process.h"
#include "core/project/document.h"
#include "support/cli_runner.h"
#include "support/temp_dir.h"

#include "../core/pipeline/pipeline_fixtures.h"

#include <chrono>
#include <csignal>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/wait.h>
#include <thread>

extern char** environ;

namespace tav::cli {
namespace {

namespace fs = std::filesystem;
using Json = nlohmann::ordered_json;

class PhotosCliTest : public ::testing::Test {
protected:
    void SetUp() override {
        test::write_text(dir / "config" / "tavelorin" / "preferences.json", "{}");
        fs::create_directories(dir / "tmp");
    }

    test::Environment environment() const {
        return {{"XDG_CONFIG_HOME", (dir / "config").string()},
                {"XDG_DATA_HOME", (dir / "data").string()},
                {"XDG_STATE_HOME", (dir / "state").string()},
                {"TMPDIR", (dir / "tmp").string()}};
    }

    media::RunResult run(const std::vector<std::string>& args) {
        return test::run_cli(args, environment());
    }

    // The command started in the background, its standard error going to a file; the test sends
    // it signals by its process id.
    pid_t start(const std::vector<std::string>& args) {
        std::vector<std::string> words = {(fs::path(TAV_BIN_DIR) / "tavelorin-cli").string()};
        words.insert(words.end(), args.begin(), args.end());
        std::vector<std::string> env;
        for (char** e = environ; *e != nullptr; ++e) {
            env.emplace_back(*e);
        }
        for (const auto& [name, value] : environment()) {
            env.push_back(name + "=" + value);
        }
        std::vector<char*> argv;
        std::vector<char*> envp;
        for (auto& w : words) {
            argv.push_back(w.data());
        }
        for (auto& e : env) {
            envp.push_back(e.data());
        }
        argv.push_back(nullptr);
        envp.push_back(nullptr);
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
        posix_spawn_file_actions_addopen(&actions, 2, (dir / "stderr.txt").c_str(),
                                         O_WRONLY | O_CREAT | O_TRUNC, 0600);
        pid_t pid = 0;
        const int rc = posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), envp.data());
        posix_spawn_file_actions_destroy(&actions);
        EXPECT_EQ(rc, 0);
        return pid;
    }

    static int wait_for(pid_t pid) {
        int status = 0;
        EXPECT_EQ(::waitpid(pid, &status, 0), pid);
        return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    }

    // Waits (at most a minute) for a partial copy to appear in `folder`.
    static bool partial_appears(const fs::path& folder) {
        for (int i = 0; i < 60000; ++i) {
            if (!test::files_with(folder, ".partial").empty()) {
                return true;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        return false;
    }

    // A project over `names` in in/, written straight (no import), each with `description`;
    // `big` pictures are 12 megapixels of noise stored on their side, so that each copy takes a
    // while to encode.
    fs::path project(const std::vector<std::string>& names, const std::string& description,
                     bool big = false) {
        project::NewProject fresh;
        fresh.input_path = (dir / "in").string();
        fresh.input_kind = "folder";
        fresh.aspect_ratio = "16:9";
        for (std::size_t i = 0; i < names.size(); ++i) {
            const fs::path source = dir / "in" / names[i];
            if (big) {
                const vips::VImage noise =
                    vips::VImage::gaussnoise(4000, 3000, vips::VImage::option()->set("sigma", 60))
                        .cast(VIPS_FORMAT_UCHAR);
                vips::VImage picture = vips::VImage::bandjoin({noise, noise, noise}).copy();
                picture.set(VIPS_META_ORIENTATION, 6);
                fs::create_directories(source.parent_path());
                picture.write_to_file(source.c_str());
            } else if (!fs::exists(source)) {
                test::write_picture(source, 64, 48, 1, static_cast<int>(i * 40));
            }
            fresh.images.push_back(project::make_entry(static_cast<int>(i), source.string(), 64, 48,
                                                       "16:9", description));
        }
        const fs::path doc = dir / "project" / "in_tavelorin.json";
        fs::create_directories(doc.parent_path());
        project::write_project(doc, project::make_project(fresh));
        return doc;
    }

    test::TempDir dir;
};

// As reported: a.jpg and the camera original a_described.jpg side by side, only a.jpg described,
// and the copies sent into that same folder.
TEST_F(PhotosCliTest, ExportingIntoThePicturesOwnFolderNeverReplacesAnOriginal) {
    test::write_picture(dir / "in" / "a.jpg", 64, 48);
    test::write_picture(dir / "in" / "a_described.jpg", 800, 600, 1, 200);
    const fs::path doc = project({"a.jpg", "a_described.jpg"}, "");
    Json d = project::read_project(doc);
    d["images"][0]["description"] = "A small picture.";
    project::write_project(doc, d);
    const std::string original = test::read_text(dir / "in" / "a_described.jpg");

    const auto r = run({"photos", doc.string(), "--out", (dir / "in").string()});
    EXPECT_EQ(r.exit_status, 0) << *r.stderr_data;
    EXPECT_EQ(*r.stdout_data, (dir / "in" / "a_described_2.jpg").string() + "\n");
    EXPECT_EQ(test::read_text(dir / "in" / "a_described.jpg"), original);
    EXPECT_NE(r.stderr_data->find("Exported 1 of 1 described photo."), std::string::npos)
        << *r.stderr_data;
}

TEST_F(PhotosCliTest, ACopyThatCannotBeMadeIsNamedAndTheExitStatusSaysSo) {
    std::string emoji;
    for (int i = 0; i < 20000; ++i) {
        emoji += "\U0001F600"; // 80,000 bytes: more than a JPEG's metadata holds even once
    }
    const fs::path doc = project({"a.jpg"}, emoji);
    const auto r = run({"photos", doc.string(), "--out", (dir / "out").string()});
    EXPECT_EQ(r.exit_status, 2) << *r.stderr_data;
    EXPECT_EQ(*r.stdout_data, "");
    EXPECT_NE(r.stderr_data->find("Skipped a.jpg (The description (80000 bytes) is too long"),
              std::string::npos)
        << *r.stderr_data;
    EXPECT_NE(r.stderr_data->find("Exported 0 of 1 described photo; 1 could not be made."),
              std::string::npos)
        << *r.stderr_data;
    const auto help = run({"--help"});
    EXPECT_NE(help.stdout_data->find("(photos: a copy was not made)"), std::string::npos);
}

// One Ctrl-C stops the copy being made there and then; two end the command; neither leaves a
// partial copy.
TEST_F(PhotosCliTest, CtrlCStopsTheExportAtOnceAndLeavesNoPartialCopy) {
    const fs::path doc =
        project({"a.jpg", "b.jpg", "c.jpg", "d.jpg", "e.jpg", "f.jpg"}, "Noise.", true);
    for (const int presses : {1, 2}) {
        SCOPED_TRACE(std::to_string(presses) + " Ctrl-C");
        const fs::path out = dir / ("out" + std::to_string(presses));
        const pid_t cli = start({"photos", doc.string(), "--out", out.string()});
        ASSERT_TRUE(partial_appears(out));
        // On a busy machine the partial seen may already be the second copy's.
        const auto finished = [&] {
            std::size_t count = 0;
            for (const fs::path& file : test::files_with(out, "_described")) {
                count += file.filename().string().find(".partial") == std::string::npos ? 1 : 0;
            }
            return count;
        };
        const std::size_t done_before = finished();
        for (int i = 0; i < presses; ++i) {
            ::kill(cli, SIGINT);
        }
        EXPECT_EQ(wait_for(cli), 130) << test::read_text(dir / "stderr.txt");
        EXPECT_TRUE(test::files_with(out, ".partial").empty());
        // The copy under way when the key was pressed is abandoned (it may just have finished),
        // and no other is started.
        EXPECT_LE(finished(), done_before + 1);
        EXPECT_LT(finished(), 6u);
        if (presses == 1) {
            EXPECT_NE(test::read_text(dir / "stderr.txt").find("Cancelled."), std::string::npos);
        }
    }
}

// Killed outright, the command cannot clean up; the next start does.
TEST_F(PhotosCliTest, APartialCopyOfAKilledExportIsRemovedAtTheNextStart) {
    const fs::path doc = project({"a.jpg", "b.jpg", "c.jpg", "d.jpg"}, "Noise.", true);
    const fs::path out = dir / "out";
    std::vector<fs::path> left;
    // The copy may be finished in the moment between seeing its partial file and the kill.
    for (int attempt = 0; attempt < 5 && left.empty(); ++attempt) {
        const pid_t cli = start({"photos", doc.string(), "--out", out.string()});
        ASSERT_TRUE(partial_appears(out));
        ::kill(cli, SIGKILL);
        wait_for(cli);
        left = test::files_with(out, ".partial");
    }
    ASSERT_FALSE(left.empty());
    // A file of the user's that looks like one is not ours to remove.
    test::write_text(out / ".holiday.partial-notes.txt", "the user's own");

    const auto next = run({"music"});
    EXPECT_EQ(next.exit_status, 0) << *next.stderr_data;
    EXPECT_EQ(test::files_with(out, ".partial"),
              std::vector<fs::path>{out / ".holiday.partial-notes.txt"});
    EXPECT_TRUE(fs::is_empty(dir / "state" / "tavelorin" / "partials"));
}

} // namespace
} // namespace tav::cli
