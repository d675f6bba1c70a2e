// A picture's file name need not be UTF-8; the document keeps it readable and byte-exact.
#include "core/project/document.h"
#include "core/project/sanitize.h"
#include "core/source_file.h"
#include "support/temp_dir.h"

#include <gtest/gtest.h>

namespace tav {
namespace {

namespace fs = std::filesystem;
using Json = nlohmann::ordered_json;

TEST(SourceFile, ANameThatIsNotUtf8IsReadableInTheDocumentAndOpensByItsOwnBytes) {
    struct Case {
        std::string raw;
        std::string shown;
        std::optional<std::string> bytes; // the member beside it; none for a UTF-8 name
    };
    const Case cases[] = {
        {"/p/caf\xe9.jpg", "/p/caf\uFFFD.jpg", "/p/caf%E9.jpg"},
        {"/p/\xff\xfe 100%.png", "/p/\uFFFD\uFFFD 100%.png", "/p/%FF%FE 100%25.png"},
        {"/d\xe9j\xe0/a\tb.jpg", "/d\uFFFDj\uFFFD/a\tb.jpg", "/d%E9j%E0/a%09b.jpg"},
        {"/p/caf\u00e9.jpg", "/p/caf\u00e9.jpg", std::nullopt},
    };
    test::TempDir dir;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.shown);
        Json entry = project::make_entry(0, c.raw, 10, 10, "16:9");
        EXPECT_EQ(entry["source_path"], c.shown);
        EXPECT_EQ(entry.contains("source_path_bytes"), c.bytes.has_value());
        if (c.bytes) {
            EXPECT_EQ(entry["source_path_bytes"], *c.bytes);
            // Right after the readable path, where a person reading the file looks for it.
            EXPECT_EQ(std::next(entry.begin(), 3).key(), "source_path_bytes");
        }
        // Through a save and an open, sanitised as every opened document is.
        Json doc = Json::object();
        doc["images"] = Json::array({entry});
        project::write_project(dir / "a_tavelorin.json", doc);
        Json back = project::read_project(dir / "a_tavelorin.json");
        project::sanitize_project(back);
        EXPECT_EQ(entry_source_file(back["images"][0]).native(), c.raw);
        EXPECT_EQ(project::make_skipped(c.raw, "unreadable").value("source_path_bytes", ""),
                  c.bytes.value_or(""));
    }
}

// The bytes count only while they still name the readable path: a program that knows nothing of
// them and moves the picture sends it to the new path, and broken escapes are dropped.
TEST(SourceFile, BytesThatNoLongerMatchTheReadablePathAreLeftOut) {
    struct Case {
        std::string source_path;
        Json bytes;
        std::string opened;
        bool kept;
    };
    const Case cases[] = {
        {"/p/caf\uFFFD.jpg", "/p/caf%E9.jpg", "/p/caf\xe9.jpg", true},
        {"/moved/cafe.jpg", "/p/caf%E9.jpg", "/moved/cafe.jpg", false},
        {"/p/caf\uFFFD.jpg", "/p/caf%E.jpg", "/p/caf\uFFFD.jpg", false},
        {"/p/caf\uFFFD.jpg", "/p/caf%G9.jpg", "/p/caf\uFFFD.jpg", false},
        {"/p/caf\uFFFD.jpg", "/p/caf%", "/p/caf\uFFFD.jpg", false},
        {"/p/caf\uFFFD.jpg", 42, "/p/caf\uFFFD.jpg", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.bytes.dump());
        Json doc = Json::object();
        doc["images"] =
            Json::array({Json{{"source_path", c.source_path}, {"source_path_bytes", c.bytes}}});
        EXPECT_EQ(entry_source_file(doc["images"][0]).native(), c.opened);
        project::sanitize_project(doc);
        EXPECT_EQ(doc["images"][0].contains("source_path_bytes"), c.kept);
        EXPECT_EQ(entry_source_file(doc["images"][0]).native(), c.opened);
    }
}

} // namespace
} // namespace tav
