// The space a render is expected to take, before it starts.
#include "core/pipeline/render_space.h"

#include <gtest/gtest.h>

namespace tav::pipeline {
namespace {

std::vector<PlannedPicture> pictures(std::size_t count, double seconds, double new_take) {
    return std::vector<PlannedPicture>(count, PlannedPicture{seconds, new_take});
}

// Fifty pictures at 1080p filled a 300 MB temporary folder by the 38th (every still and sound
// stays there until the end): the estimate must not promise that they fit.
TEST(RenderSpace, TheWorkingFolderHoldsEveryStillAndSoundUntilTheEnd) {
    RenderShape hd;
    const RenderSpace fifty = estimate_render_space(hd, pictures(50, 8, 6));
    EXPECT_GT(fifty.working, 300ULL * 1000 * 1000);
    // Each picture adds at least its still (1920 x 1080 x 3 bytes) and its sound (192 kB/s).
    const RenderSpace one_more = estimate_render_space(hd, pictures(51, 8, 6));
    EXPECT_GE(one_more.working - fifty.working, 1920ULL * 1080 * 3 + 8 * 192000);

    // 200 pictures of a sequence: the stills alone take 1.2 GB, the pieces wait for the join.
    RenderShape sequence = hd;
    sequence.sequence = true;
    const RenderSpace long_one = estimate_render_space(sequence, pictures(200, 8, 6));
    EXPECT_GT(long_one.working, 200ULL * 1920 * 1080 * 3);
    EXPECT_GT(long_one.working, estimate_render_space(hd, pictures(200, 8, 6)).working);
    EXPECT_GT(long_one.videos, 0u);
}

TEST(RenderSpace, OnlyTakesStillToBeMadeNeedRoomInTheNarrationFolder) {
    RenderShape shape;
    EXPECT_EQ(estimate_render_space(shape, pictures(10, 8, 0)).narrations, 0u);
    // 16-bit mono at 48 kHz: 96 kB a second.
    EXPECT_EQ(estimate_render_space(shape, pictures(10, 8, 5)).narrations, 10ULL * 5 * 96000);
    EXPECT_EQ(estimate_render_space(shape, {}).videos, 0u);
}

TEST(RenderSpace, NarrationLengthAndBitrateReadings) {
    // 140 characters at 14 a second, counted as characters, not bytes; faster speech is shorter.
    EXPECT_DOUBLE_EQ(narration_seconds_estimate(std::string(140, 'a'), 100), 10.0);
    EXPECT_DOUBLE_EQ(narration_seconds_estimate("\u00e9\u00e9", 100), 2.0 / 14.0);
    EXPECT_DOUBLE_EQ(narration_seconds_estimate(std::string(140, 'a'), 200), 5.0);
    EXPECT_EQ(bitrate_bits("192k"), 192000);
    EXPECT_EQ(bitrate_bits("128000"), 128000);
    EXPECT_EQ(bitrate_bits("1M"), 1000000);
    EXPECT_EQ(bitrate_bits("loud"), 320000);
    EXPECT_EQ(bitrate_bits("12q"), 320000);
}

} // namespace
} // namespace tav::pipeline
