// Project folder names and the known-projects file.
#include "app/project_folders.h"

#include "support/temp_dir.h"

#include <gtest/gtest.h>

namespace fs = std::filesystem;
using Json = nlohmann::ordered_json;

namespace {

using tav::test::read_text;
using tav::test::write_text;

std::time_t local_time(int y, int mo, int d, int h, int mi, int s) {
    std::tm t{};
    // tm counts years from 1900 and months from 0, so 2026 and 3 are stored as 126 and 2.
    t.tm_year = y - 1900;
    t.tm_mon = mo - 1;
    t.tm_mday = d;
    t.tm_hour = h;
    t.tm_min = mi;
    t.tm_sec = s;
    // With -1, mktime works out daylight saving for the date itself, so the stamp reads back as
    // the same wall-clock time in whatever zone the test runs.
    t.tm_isdst = -1;
    return std::mktime(&t);
}

TEST(ProjectFolders, NamesCarryTheBaseAndTheStampAndCountUpWhenTaken) {
    const std::time_t at = local_time(2026, 3, 7, 9, 5, 2);
    // A folder gives its own name, a single file its name without the last extension only
    // (beach.day.jpg gives beach.day), and a list the name of the folder that holds its first
    // file.
    const struct {
        Json input;
        bool folder;
        std::string name;
    } cases[] = {
        {"/home/u/Pictures/Trip to Oslo", true, "Trip to Oslo 2026-03-07 09.05.02"},
        {"/home/u/Pictures/beach.day.jpg", false, "beach.day 2026-03-07 09.05.02"},
        {Json::array({"/home/u/Summer/a.jpg", "/x/b.jpg"}), false, "Summer 2026-03-07 09.05.02"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(tav::app::project_folder_name(c.input, c.folder, at), c.name);
    }

    tav::test::TempDir root;
    const fs::path first =
        tav::app::make_new_project_dir(root.path() / "Tavelorin", cases[0].input, true, at);
    // The same input and time ask for a name that is now on disk, so this call has to count up
    // instead of handing back the first folder.
    const fs::path second =
        tav::app::make_new_project_dir(root.path() / "Tavelorin", cases[0].input, true, at);
    EXPECT_EQ(first.filename(), "Trip to Oslo 2026-03-07 09.05.02");
    EXPECT_EQ(second.filename(), "Trip to Oslo 2026-03-07 09.05.02 (2)");
    EXPECT_TRUE(fs::is_directory(first));
    EXPECT_TRUE(fs::is_directory(second));
}

TEST(ProjectFolders, KnownProjectsKeepEachPathOnceNewestLastAndAtMost500) {
    const fs::path file = tav::app::known_projects_file();
    // The list lives at a fixed path outside the TempDir, so a leftover from another test has to
    // go first; a file that is not there reads as an empty list.
    fs::remove(file);
    EXPECT_TRUE(tav::app::known_projects().empty());
    tav::test::TempDir dir;
    const fs::path a = dir.path() / "a_tavelorin.json";
    const fs::path b = dir.path() / "Ünïcode_tavelorin.json";
    tav::app::register_known_project(a);
    tav::app::register_known_project(b);
    tav::app::register_known_project(a);
    // a and b are never created on disk, so fs::canonical would throw here; weakly_canonical
    // accepts a path whose end does not exist.
    const auto canon = [](const fs::path& p) { return fs::weakly_canonical(p).string(); };
    EXPECT_EQ(tav::app::known_projects(), (std::vector<std::string>{canon(b), canon(a)}));
    const std::string text = read_text(file);
    EXPECT_EQ(text, tav::app::known_projects_text({canon(b), canon(a)}));
    EXPECT_EQ(text.front(), '[');
    EXPECT_NE(text.find("\\u00dcn\\u00efcode"), std::string::npos);
    EXPECT_NE(text.find("\",\n\""), std::string::npos);
    EXPECT_EQ(text.substr(text.size() - 2), "\n]");
    EXPECT_EQ(tav::app::known_projects_text({}), "[]");

    std::vector<std::string> many;
    for (int i = 0; i < 500; ++i) {
        many.push_back("/p/" + std::to_string(i));
    }
    write_text(file, tav::app::known_projects_text(many));
    // 500 stored paths and one new one make 501, so the oldest, /p/0, drops out and /p/1 becomes
    // the first.
    tav::app::register_known_project(a);
    const auto after = tav::app::known_projects();
    ASSERT_EQ(after.size(), 500u);
    EXPECT_EQ(after.front(), "/p/1");
    EXPECT_EQ(after.back(), canon(a));
    fs::remove(file);
}

TEST(ProjectFolders, KnownProjectsReadOddFilesLeniently) {
    const fs::path file = tav::app::known_projects_file();
    // Content that is not a list, or does not parse, reads as no projects; within a list, entries
    // that are not strings are skipped and the rest keep their order.
    const struct {
        std::string text;
        std::vector<std::string> paths;
    } cases[] = {
        {R"({"a": "/x"})", {}},
        {R"(["/x", 3, null, "/y", ["z"]])", {"/x", "/y"}},
        {"not json", {}},
    };
    for (const auto& c : cases) {
        write_text(file, c.text);
        EXPECT_EQ(tav::app::known_projects(), c.paths) << c.text;
    }
    fs::remove(file);
}

} // namespace
