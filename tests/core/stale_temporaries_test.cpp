// A killed save leaves its temporary file behind; the next save in that folder removes it, and
// nothing else: only our own temporary names, only regular files, only those older than a minute
// (a younger one may belong to a save running now in another program).
#include "core/json_io.h"
#include "core/temp_folder.h"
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
    // An id no process has now (counting down from the largest possible).
    long long dead = 4194303;
    while (fs::exists("/proc/" + std::to_string(dead))) {
        --dead;
    }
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

    long long dead = 4194303;
    while (fs::exists("/proc/" + std::to_string(dead))) {
        --dead;
    }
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
