// A killed save leaves its temporary file behind; the next save in that folder removes it, and
// nothing else: only our own temporary names, only regular files, only those older than a minute
// (a younger one may belong to a save running now in another program).
#include "core/json_io.h"
#include "core/temp_folder.h"
#include "support/fixtures.h"
#include "support/temp_dir.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

namespace tav {
namespace {

namespace fs = std::filesystem;

void age(const fs::path& path, int seconds) {
    const timespec when{::time(nullptr) - seconds, 0};
    const timespec both[2] = {when, when};
    ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), both, AT_SYMLINK_NOFOLLOW), 0) << path;
}

// An id no process has now (counting down from the largest possible).
long long dead_process_id() {
    long long dead = 4194303;
    while (fs::exists("/proc/" + std::to_string(dead))) {
        --dead;
    }
    return dead;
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

// A render or an import killed outright leaves its private folder; the next run removes it, and
// only it: a folder whose owner still runs, one whose owner id now names a newer process, one of
// another program and one with no owner in its name are left alone.
TEST(TempFolder, TheNextRunRemovesFoldersWhoseOwnerIsGone) {
    test::TempDir root;
    // Our own name, as a temporary folder of this process carries it.
    const TempFolder mine("tavelorin-probe");
    const std::string name = mine.path().filename().string();
    const std::size_t prefix = std::string("tavelorin-probe").size();
    const std::string tag = name.substr(prefix, name.size() - prefix - 7); // "-p…s…"
    ASSERT_EQ(tag.rfind("-p" + std::to_string(::getpid()) + "s", 0), 0u) << tag;
    const long long dead = dead_process_id();
    const struct {
        std::string name;
        bool removed;
    } cases[] = {
        {"tavelorin-compose-p" + std::to_string(dead) + "s12345-AbC123", true},
        {"TavelorinUpdate-p" + std::to_string(dead) + "s1-x9Y8z7", true},
        {"tavelorin-compose" + tag + "-Live01", false},
        {"tavelorin-compose-p" + std::to_string(::getpid()) + "s1-Reuse1", true},
        {"tavelorin-compose-OldOne", false},
        {"other-p" + std::to_string(dead) + "s1-Qwe123", false},
    };
    for (const auto& c : cases) {
        fs::create_directories(root.path() / c.name / "pieces");
        test::write_text(root.path() / c.name / "pieces" / "a.ts", "x");
    }
    test::write_text(root.path() / ("tavelorin-file-p" + std::to_string(dead) + "s1-File01"), "x");
    EXPECT_EQ(remove_abandoned_temp_folders(root.path()), 3u);
    for (const auto& c : cases) {
        EXPECT_EQ(fs::exists(root.path() / c.name), !c.removed) << c.name;
    }
    EXPECT_TRUE(
        fs::exists(root.path() / ("tavelorin-file-p" + std::to_string(dead) + "s1-File01")));
    EXPECT_TRUE(fs::is_directory(mine.path()));
}

// A file made under a hidden name is removed unless placed, placed only where allowed, and its
// folder is on record exactly while it exists.
TEST(PartialFile, IsHiddenPrivateAndGoneUnlessPutInPlace) {
    test::TempDir dir;
    const test::ScopedEnv state("XDG_STATE_HOME", (dir / "state").string());
    const fs::path records = dir / "state" / "tavelorin" / "partials";
    fs::path seen;
    {
        PartialFile partial(dir / "photo_described.jpg");
        seen = partial.path();
        const std::string name = seen.filename().string();
        EXPECT_EQ(name.rfind(".photo_described.partial-p" + std::to_string(::getpid()) + "s", 0),
                  0u)
            << name;
        EXPECT_TRUE(name.ends_with(".jpg"));
        EXPECT_EQ(fs::status(seen).permissions(), fs::perms::owner_read | fs::perms::owner_write);
        ASSERT_EQ(std::distance(fs::directory_iterator(records), fs::directory_iterator()), 1);
    }
    EXPECT_FALSE(fs::exists(seen));
    EXPECT_TRUE(fs::is_empty(records)) << "no record outlives the files it is about";

    test::write_text(dir / "taken.jpg", "the user's");
    PartialFile partial(dir / "taken.jpg");
    test::write_text(partial.path(), "ours");
    EXPECT_FALSE(partial.place(dir / "taken.jpg", false));
    EXPECT_EQ(test::read_text(dir / "taken.jpg"), "the user's");
    EXPECT_TRUE(partial.place(dir / "free.jpg", false));
    EXPECT_EQ(test::read_text(dir / "free.jpg"), "ours");
    EXPECT_TRUE(fs::is_empty(records));
}

// A killed export leaves its partial files in the folders it recorded; the next start removes
// those, and only those.
TEST(PartialFile, TheNextStartRemovesOnlyWhatADeadOwnerLeft) {
    test::TempDir dir;
    const test::ScopedEnv state("XDG_STATE_HOME", (dir / "state").string());
    const fs::path records = dir / "state" / "tavelorin" / "partials";
    const std::string dead = "p" + std::to_string(dead_process_id()) + "s77";
    const fs::path folder = dir / "photos";
    const fs::path other = dir / "elsewhere";
    fs::create_directories(records);
    fs::create_directories(folder);
    test::write_text(records / dead, folder.string() + '\0' + other.string() + '\0');
    // A running owner's record (this process's own tag) is left, whatever it lists.
    PartialFile live(folder / "live.jpg");
    const std::string mine = live.path().filename().string();
    const struct {
        std::string name;
        bool removed;
    } cases[] = {
        {".a_described.partial-" + dead + "-0123abcd.jpg", true},
        {".a_described.heic.partial-" + dead + "-89abcdef.xmp", true},
        {".noext.partial-" + dead + "-0123abcd", true},
        {"a_described.partial-" + dead + "-0123abcd.jpg", false}, // not hidden: not our name
        {".a_described.partial-" + dead + "-0123abc.jpg", false},
        {".holiday.partial-notes.txt", false},
    };
    for (const auto& c : cases) {
        test::write_text(folder / c.name, "x");
    }
    test::write_text(other / (".b.partial-" + dead + "-feedbeef.png"), "x");
    fs::create_directories(folder / (".dir.partial-" + dead + "-0badf00d"));
    fs::create_symlink(folder / "live.jpg", folder / (".link.partial-" + dead + "-00c0ffee.jpg"));

    EXPECT_EQ(remove_abandoned_partial_files(), 4u);
    for (const auto& c : cases) {
        EXPECT_EQ(fs::exists(folder / c.name), !c.removed) << c.name;
    }
    EXPECT_TRUE(fs::is_empty(other));
    EXPECT_TRUE(fs::is_directory(folder / (".dir.partial-" + dead + "-0badf00d")));
    EXPECT_TRUE(fs::is_symlink(folder / (".link.partial-" + dead + "-00c0ffee.jpg")));
    EXPECT_EQ(live.path().filename().string(), mine) << "a running owner's file is left";
    EXPECT_TRUE(fs::exists(live.path()));
    EXPECT_FALSE(fs::exists(records / dead));
    EXPECT_EQ(std::distance(fs::directory_iterator(records), fs::directory_iterator()), 1);
}

// A video or narration being written sits under a hidden name that names its writer; one whose
// writer was killed is removed by the next render into that folder, and only such a one.
TEST(PartialFiles, TheNextRenderRemovesPartialOutputsWhoseWriterIsGone) {
    test::TempDir dir;
    const fs::path mine = partial_path(dir / "beach_described.mp4");
    const std::string name = mine.filename().string();
    const std::string owner = "-p" + std::to_string(::getpid()) + "s";
    ASSERT_EQ(name.rfind(".beach_described.partial" + owner, 0), 0u) << name;
    ASSERT_TRUE(name.ends_with(".mp4")) << name;
    EXPECT_NE(partial_path(dir / "beach_described.mp4"), mine) << "each call a fresh name";

    const long long dead = dead_process_id();
    const std::string gone = "-p" + std::to_string(dead) + "s12345-";
    const struct {
        std::string name;
        bool removed;
    } cases[] = {
        {".beach_described.partial" + gone + "0123abcd.mp4", true},
        {".in_sequence.partial" + gone + "89abcdef.mp4", true},
        {".tts_img0007.partial" + gone + "0123abcd.wav", true},
        // A writer's own temporary beside the partial it writes.
        {".tts_img0007.partial" + gone + "0123abcd.wav.part-99-0", true},
        {name, false},                                              // its writer runs
        {".beach_described.partial-01234567.mp4", false},           // no writer in the name
        {"beach_described.partial" + gone + "0123abcd.mp4", false}, // not hidden
        {".beach_described.partial" + gone + "0123ABCD.mp4", false},
        {"beach_described.mp4", false},
    };
    for (const auto& c : cases) {
        test::write_text(dir / c.name, "half a video");
    }
    fs::create_directory(dir / ("." + std::string("folder.partial") + gone + "0123abcd"));
    fs::create_symlink(dir / "beach_described.mp4",
                       dir / (".link.partial" + gone + "0123abcd.mp4"));
    fs::create_directories(dir / "sub");
    test::write_text(dir / "sub" / (".deep.partial" + gone + "0123abcd.mp4"), "x");

    EXPECT_EQ(remove_abandoned_partials(dir.path()), 4u);
    for (const auto& c : cases) {
        EXPECT_EQ(fs::exists(dir / c.name), !c.removed) << c.name;
    }
    EXPECT_TRUE(fs::is_directory(dir / (".folder.partial" + gone + "0123abcd")));
    EXPECT_TRUE(fs::is_symlink(dir / (".link.partial" + gone + "0123abcd.mp4")));
    EXPECT_TRUE(fs::exists(dir / "sub" / (".deep.partial" + gone + "0123abcd.mp4")));
    EXPECT_EQ(remove_abandoned_partials(dir / "no-such-folder"), 0u);
}

} // namespace
} // namespace tav
