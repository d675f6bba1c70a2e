/*
 * Exercises reading and writing the list of known projects through one file in a temporary folder.
 * The first test feeds odd content to read_known_projects; the second sends paths through
 * known_projects_text, writes the text and reads it back.
 */
#include "core/project/known_projects.h"
#include "support/temp_dir.h"

#include <algorithm>
#include <gtest/gtest.h>

namespace tav::project {
namespace {

namespace fs = std::filesystem;
using Paths = std::vector<std::string>;

TEST(KnownProjects, OddFilesReadAsWhatTheyListOrNothing) {
    test::TempDir dir;
    const fs::path file = dir / "known_projects.json";
    EXPECT_EQ(read_known_projects(file), Paths{}) << "missing";
    fs::create_directory(file);
    EXPECT_EQ(read_known_projects(file), Paths{}) << "a folder";
    // The folder has to go before the same path can be written as a file in the loop below.
    fs::remove(file);

    // Broken syntax or the stray byte 0xE9 empties the whole result, even after a readable "/x".
    // In well-formed JSON just the elements that are not strings drop out, so the mixed list still
    // gives /x and /y.
    const struct {
        std::string text;
        Paths paths;
    } cases[] = {
        {"", {}},
        {"not json", {}},
        {R"({"a": "/x"})", {}},
        {R"("/x")", {}},
        {R"(["/x"] ["/y"])", {}},
        {"[\"/x\", \"/caf\xe9\"]", {}},
        {R"(["/x", 3, null, "/y", ["z"], {"p": "/w"}])", {"/x", "/y"}},
        {"[\n\"/x\",\n\"/\\u00e9\\ud83d\\ude00\"\n]", {"/x", "/\u00e9\U0001F600"}},
    };
    for (const auto& c : cases) {
        test::write_text(file, c.text);
        EXPECT_EQ(read_known_projects(file), c.paths) << c.text;
    }
}

TEST(KnownProjects, WrittenListIsAsciiAndReadsBackTheSame) {
    test::TempDir dir;
    const fs::path file = dir / "known_projects.json";
    const Paths paths = {"/home/u/Ünïcode_tavelorin.json", "/tmp/a \"b\"\\c\t\x01.json",
                         "/home/u/\U0001F600/x_tavelorin.json"};
    const std::string text = known_projects_text(paths);
    EXPECT_TRUE(std::all_of(text.begin(), text.end(), [](char c) { return c > 0; })) << text;
    test::write_text(file, text);
    EXPECT_EQ(read_known_projects(file), paths);

    // A path that is not UTF-8 is written with the replacement character, never dropped.
    test::write_text(file, known_projects_text({"/a\xff.json"}));
    EXPECT_EQ(read_known_projects(file), Paths{"/a\xef\xbf\xbd.json"});
}

} // namespace
} // namespace tav::project
