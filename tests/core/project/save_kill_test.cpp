// A save killed at any moment (a crash, a power cut, the user ending the program) must leave the
// old document or the new one, whole; the same holds for the preferences. A forked child saves a
// growing document and the preferences in a loop through the real atomic write, and the test
// kills it with SIGKILL at random moments.
//
// CI runs a short campaign; TAV_SAVE_KILLS=1000 runs the full one (TAV_KILL_SEED repeats a run).
#include "core/config.h"
#include "core/json_io.h"
#include "core/project/document.h"
#include "support/fixtures.h"
#include "support/temp_dir.h"

#include <chrono>
#include <csignal>
#include <cstdlib>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <iostream>
#include <random>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

namespace tav::project {
namespace {

namespace fs = std::filesystem;

long long env_number(const char* name, long long fallback) {
    const char* value = std::getenv(name);
    return value != nullptr && *value != '\0' ? std::atoll(value) : fallback;
}

// Generation g of the document: one picture more with every save, starting over every 300.
Json document(long long g) {
    Json images = Json::array();
    for (int i = 0; i <= g % 300; ++i) {
        images.push_back(make_entry(i, "/photos/" + std::to_string(i) + ".jpg", 4000, 3000, "16:9",
                                    "Picture " + std::to_string(i) + " of save " +
                                        std::to_string(g) + ", caf\u00e9 \U0001F600"));
    }
    return Json{{"schema_version", SCHEMA_VERSION}, {"generation", g}, {"images", images}};
}

// The child: announces each generation on `report_fd`, then saves the document and the
// preferences of that generation, until it is killed.
[[noreturn]] void save_loop(const fs::path& doc_path, long long first, int report_fd) {
    for (long long g = first;; ++g) {
        if (::write(report_fd, &g, sizeof g) != sizeof g) {
            ::_exit(3);
        }
        write_project(doc_path, document(g));
        config::set("PRE_SILENCE_MS", g);
        config::save_prefs();
    }
}

// Our temporary files in `folder`.
std::vector<fs::path> temporaries(const fs::path& folder) {
    std::vector<fs::path> out;
    for (const auto& e : fs::directory_iterator(folder)) {
        if (e.path().extension() == ".tmp") {
            out.push_back(e.path());
        }
    }
    return out;
}

void make_old(const fs::path& path, int seconds) {
    const timespec when[2] = {{::time(nullptr) - seconds, 0}, {::time(nullptr) - seconds, 0}};
    ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), when, AT_SYMLINK_NOFOLLOW), 0) << path;
}

TEST(SaveKill, AKilledSaveLeavesTheOldOrTheNewFileWholeAndTheNextSaveClearsItsTemporary) {
    test::TempDir dir;
    test::ScopedEnv config_home("XDG_CONFIG_HOME", (dir / "config").string());
    test::ScopedEnv home("HOME", dir.path().string());
    config::reset_to_defaults();
    const fs::path doc_path = dir / "photos_tavelorin.json";
    const fs::path prefs_path = config::prefs_path();
    // Kills land up to about three rounds of the loop after the start, whatever the disk's speed.
    const auto start = std::chrono::steady_clock::now();
    for (const long long g : {299, 0}) {
        write_project(doc_path, document(g));
        config::set("PRE_SILENCE_MS", g);
        config::save_prefs();
    }
    const long long round_us = std::chrono::duration_cast<std::chrono::microseconds>(
                                   std::chrono::steady_clock::now() - start)
                                   .count();
    ASSERT_TRUE(fs::exists(prefs_path));

    const long long kills = env_number("TAV_SAVE_KILLS", 150);
    const auto seed = static_cast<unsigned>(env_number("TAV_KILL_SEED", std::random_device{}()));
    SCOPED_TRACE("TAV_KILL_SEED=" + std::to_string(seed));
    std::mt19937 random(seed);
    std::uniform_int_distribution<long long> delay_us(0, 3 * round_us + 2000);

    long long doc_gen = 0, prefs_gen = 0, mid_save = 0;
    for (long long k = 0; k < kills; ++k) {
        int report[2];
        ASSERT_EQ(::pipe2(report, O_CLOEXEC), 0);
        const pid_t child = ::fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            ::close(report[0]);
            save_loop(doc_path, doc_gen + 1, report[1]);
        }
        ::close(report[1]);
        ::usleep(static_cast<useconds_t>(delay_us(random)));
        ::kill(child, SIGKILL);
        int status = 0;
        ASSERT_EQ(::waitpid(child, &status, 0), child);
        ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL)
            << "the save loop stopped by itself (status " << status << ")";
        long long started = doc_gen; // the last generation whose save began
        for (long long g = 0; ::read(report[0], &g, sizeof g) == sizeof g;) {
            started = g;
        }
        ::close(report[0]);

        Json doc;
        ASSERT_NO_THROW(doc = read_project(doc_path)) << "after kill " << k;
        const long long now = entry_int(doc, "generation").value_or(-1);
        ASSERT_TRUE(now >= doc_gen && now >= started - 1 && now <= started)
            << "kill " << k << ": document of save " << now << ", saves " << doc_gen << " to "
            << started;
        ASSERT_EQ(dump_json(doc), dump_json(document(now))) << "kill " << k << ": torn document";
        mid_save += now != started ? 1 : 0;
        const long long doc_gen_before = doc_gen;
        doc_gen = now;

        const Json prefs = Json::parse(test::read_text(prefs_path)); // throws when torn
        const long long prefs_now = entry_int(prefs, "PRE_SILENCE_MS").value_or(-1);
        // The preferences of a generation are saved after its document: before the second
        // generation of this child began, the old ones may still be there.
        const long long first = doc_gen_before + 1;
        const long long old_prefs = started > first ? started - 1 : prefs_gen;
        ASSERT_TRUE(prefs_now == old_prefs || (started >= first && prefs_now == started))
            << "kill " << k << ": preferences of save " << prefs_now << ", saves " << first
            << " to " << started;
        ASSERT_EQ(prefs.size(), config::persist_attrs().size()) << "kill " << k;
        prefs_gen = prefs_now;
    }
    std::cout << kills << " kills, " << doc_gen << " documents saved, " << mid_save
              << " kills during a document save, " << temporaries(dir.path()).size() << " + "
              << temporaries(prefs_path.parent_path()).size() << " temporary files left behind"
              << std::endl;
    EXPECT_GT(doc_gen, kills / 4) << "the saves hardly ran: the campaign proves nothing";
    EXPECT_GT(mid_save, 0) << "no kill landed inside a save";

    // What the kills left behind is fresh; once it is old, the next save in its folder clears it.
    for (const fs::path& folder : {dir.path(), prefs_path.parent_path()}) {
        for (const fs::path& left : temporaries(folder)) {
            make_old(left, 120);
        }
    }
    write_project(doc_path, document(doc_gen + 1));
    config::save_prefs();
    EXPECT_TRUE(temporaries(dir.path()).empty());
    EXPECT_TRUE(temporaries(prefs_path.parent_path()).empty());
    config::reset_to_defaults();
}

} // namespace
} // namespace tav::project
