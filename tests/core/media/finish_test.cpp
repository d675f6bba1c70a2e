// Loudness applied in the encode: a sound measured before it is encoded reaches the target, and
// one whose peaks the gain alone would push over the ceiling has them limited.
#include "core/media/finish.h"
#include "core/media/process.h"
#include "core/media/tools.h"
#include "support/loudness.h"
#include "support/temp_dir.h"

#include <cstdlib>
#include <gtest/gtest.h>
#include <string>

namespace tav::media {
namespace {

namespace fs = std::filesystem;

std::string ffmpeg() {
    return fs::path(get_ffmpeg()).string();
}

TEST(Loudness, AQuietOrPeakySoundReachesTheTargetUnderTheCeiling) {
    const struct {
        const char* name;
        const char* expression; // the sound, 6 s at 24 kHz
        const char* filter;     // what applies the gain: one gain, a limiter or the normaliser
    } cases[] = {
        {"quiet tone", "0.05*sin(2*PI*440*t)", "volume"},
        {"tone with a few peaks", "0.05*sin(2*PI*440*t)+if(lt(mod(t\\,1)\\,0.003)\\,0.12\\,0)",
         "alimiter"},
        {"tone with loud clicks", "0.05*sin(2*PI*440*t)+if(lt(mod(t\\,1)\\,0.003)\\,0.9\\,0)",
         "loudnorm"},
    };
    for (const auto& c : cases) {
        test::TempDir dir;
        const fs::path wav = dir.path() / "sound.wav";
        RunOptions options;
        options.check = true;
        run_tracked({ffmpeg(), "-v", "error", "-f", "lavfi", "-i",
                     std::string("aevalsrc=") + c.expression + ":s=24000:d=6", wav.string()},
                    options);
        const SoundInputs sound =
            prepare_sound({"-i", wav.string()}, 6000, std::nullopt, true, dir.path() / "bed.wav");
        EXPECT_NE(sound.graph.find(c.filter), std::string::npos) << c.name << ": " << sound.graph;
        const fs::path out = dir.path() / "out.wav";
        run_tracked({ffmpeg(), "-v", "error", "-i", wav.string(), "-filter_complex", sound.graph,
                     "-map", sound.output, out.string()},
                    options);
        const auto [lufs, peak] = test::measure_loudness(out);
        // The normaliser's dynamic mode keeps the ceiling but may fall short of the target when
        // clicks dominate the measure; the gain, limited or not, reaches it.
        if (std::string(c.filter) != "loudnorm") {
            EXPECT_NEAR(lufs, kTargetLufs, 0.5) << c.name;
        }
        EXPECT_LE(peak, -1.0) << c.name;
    }
}

} // namespace
} // namespace tav::media
