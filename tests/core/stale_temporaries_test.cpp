// A killed save leaves its temporary file behind; the next save in that folder removes it, and
// nothing else: only our own temporary names, only regular files, only those older than a minute
// (a younger one may belong to a save running now in another program).
#include "core/json_io.h"
#include "support/temp_dir.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

namespace tav {
namespace {

namespace fs = std::filesystem;

void age(const fs::path& path, int seconds) {
    const timespec when{::time(nullptr) - seconds, 0};
    const timespec both[2] = {when, when};
    ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), both, AT_SYMLINK_NOFOLLOW), 0) << path;
}

TEST(JsonIo, ASaveRemovesOnlyOurOwnStaleTemporariesInItsFolder) {
    test::TempDir dir;
    struct Case {
        fs::path path;
        int age_s;
        bool removed;
    };
    const Case cases[] = {
        {dir / ".tav-0123abcd.tmp", 61, true},
        {dir / ".tav-89abcdef.tmp", 30 * 24 * 3600, true},
        {dir / ".tav-0123abce.tmp", 20, false}, // young: perhaps a save running now
        {dir / ".tav-0123abc.tmp", 120, false},
        {dir / ".tav-0123ABCD.tmp", 120, false},
        {dir / ".tav-0123abcg.tmp", 120, false},
        {dir / ".tav-0123abcd.tmp.bak", 120, false},
        {dir / "tav-0123abcd.tmp", 120, false},
        {dir / "notes.tmp", 120, false},
        {dir / "sub" / ".tav-0123abcd.tmp", 120, false}, // another folder
    };
    for (const Case& c : cases) {
        test::write_text(c.path, "partial");
        age(c.path, c.age_s);
    }
    // A folder or a link under our name is not a temporary file of ours.
    fs::create_directory(dir / ".tav-00000000.tmp");
    age(dir / ".tav-00000000.tmp", 120);
    fs::create_symlink(dir / "notes.tmp", dir / ".tav-11111111.tmp");
    age(dir / ".tav-11111111.tmp", 120);

    write_file_atomic(dir / "photos_tavelorin.json", "{}\n");

    for (const Case& c : cases) {
        EXPECT_EQ(fs::exists(c.path), !c.removed) << c.path;
    }
    EXPECT_TRUE(fs::is_directory(dir / ".tav-00000000.tmp"));
    EXPECT_TRUE(fs::is_symlink(dir / ".tav-11111111.tmp"));
    EXPECT_EQ(test::read_text(dir / "photos_tavelorin.json"), "{}\n");
}

} // namespace
} // namespace tav
