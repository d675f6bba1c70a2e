// Free space before a render, and the words a write gets when a disk fills up.
#include "core/disk_space.h"

#include "support/small_disk.h"
#include "support/temp_dir.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

namespace tav {
namespace {

namespace fs = std::filesystem;

TEST(DiskSpace, SizesAreWrittenAsAFileManagerShowsThem) {
    const std::pair<std::uintmax_t, const char*> cases[] = {
        {0, "0 KB"},
        {999, "1 KB"},
        {12345, "12 KB"},
        {300000000, "300 MB"},
        {999499999, "999 MB"},
        {1200000000, "1.2 GB"},
        {1249000000, "1.2 GB"},
        {25000000000, "25.0 GB"},
    };
    for (const auto& [bytes, text] : cases) {
        EXPECT_EQ(size_text(bytes), text) << bytes;
    }
}

TEST(DiskSpace, ARenderIsRefusedWhenADiskLacksRoomForWhatItsFoldersNeedTogether) {
    test::TempDir dir;
    fs::create_directories(dir / "videos");
    std::uintmax_t free = 300000000;
    const test::ScopedFreeSpace disks([&free](const fs::path&) { return free; });

    // Two folders on one disk draw on the same free space: 200 MB each do not fit in 300 MB.
    try {
        require_free_space({{dir / "videos", 200000000}, {dir / "clips", 200000000}});
        FAIL() << "expected OutOfSpace";
    } catch (const OutOfSpace& e) {
        EXPECT_EQ(std::string(e.what()), "Not enough free space in " + (dir / "videos").string() +
                                             " and " + (dir / "clips").string() +
                                             ": 400 MB needed, 300 MB free");
    }
    EXPECT_NO_THROW(require_free_space({{dir / "videos", 150000000}, {dir / "clips", 150000000}}));

    // The private working folders are named by the temporary folder they are in.
    const TempFolder work("tavelorin-compose");
    try {
        require_free_space({{work.path(), 1200000000}});
        FAIL() << "expected OutOfSpace";
    } catch (const OutOfSpace& e) {
        EXPECT_EQ(std::string(e.what()), "Not enough free space in " +
                                             fs::temp_directory_path().string() +
                                             ": 1.2 GB needed, 300 MB free");
    }

    // A disk whose free space cannot be read is not held against the render.
    free = 0;
    const test::ScopedFreeSpace unknown([](const fs::path&) { return std::nullopt; });
    EXPECT_NO_THROW(require_free_space({{dir / "videos", 1ULL << 40}}));
}

TEST(DiskSpace, FoldersOnDifferentDisksAreCheckedEachOnItsOwn) {
    test::TempDir dir;
    const test::SmallDisk small(1 << 20);
    if (!small.skip_reason().empty()) {
        GTEST_SKIP() << small.skip_reason();
    }
    // The real readings: the small disk has about 1 MB, the other far more.
    EXPECT_NO_THROW(require_free_space({{dir.path(), 800000}, {small.path(), 800000}}));
    try {
        require_free_space({{dir.path(), 800000}, {small.path(), 2000000}});
        FAIL() << "expected OutOfSpace";
    } catch (const OutOfSpace& e) {
        EXPECT_EQ(std::string(e.what()).rfind(
                      "Not enough free space in " + small.path().string() + ": 2 MB needed, ", 0),
                  0u)
            << e.what();
    }
}

TEST(DiskSpace, AWriterThatFailedWithoutSayingWhyIsToldApartFromAFullDisk) {
    test::TempDir dir;
    std::uintmax_t free = 10;
    const test::ScopedFreeSpace disks([&free](const fs::path&) { return free; });
    try {
        throw_if_disk_full(dir / "tts_clips", "couldn't write the narration tts_img0001.wav");
        FAIL() << "expected OutOfSpace";
    } catch (const OutOfSpace& e) {
        EXPECT_EQ(std::string(e.what()), "Not enough free space in " +
                                             (dir / "tts_clips").string() +
                                             ": couldn't write the narration tts_img0001.wav.");
    }
    free = 500000000;
    EXPECT_NO_THROW(throw_if_disk_full(dir / "tts_clips", "anything"));

    EXPECT_TRUE(says_disk_full("Error writing trailer of /dev/full: No space left on device"));
    EXPECT_TRUE(says_disk_full("av_interleaved_write_frame(): Disk quota exceeded"));
    EXPECT_FALSE(says_disk_full("Conversion failed!"));
}

} // namespace
} // namespace tav
