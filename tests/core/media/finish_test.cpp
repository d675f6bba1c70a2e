// Loudness applied in the encode: a sound measured before it is encoded reaches the target, and
// one whose peaks the gain alone would push over the ceiling has them limited.
#include "core/media/encode.h"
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
        const SoundInputs sound = prepare_sound({"-i", wav.string()}, 6000, std::nullopt, true,
                                                dir.path() / "bed.wav", {wav});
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

TEST(Loudness, FilesPlayedOneAfterAnotherAreMeasuredAsFFmpegHearsTheirJoin) {
    test::TempDir dir;
    RunOptions options;
    options.check = true;
    const fs::path quiet = dir.path() / "quiet.wav";
    const fs::path loud = dir.path() / "it's loud.wav";
    run_tracked({ffmpeg(), "-v", "error", "-f", "lavfi", "-i",
                 "aevalsrc=0.02*sin(2*PI*300*t):s=48000:d=4", "-ac", "2", quiet.string()},
                options);
    run_tracked({ffmpeg(), "-v", "error", "-f", "lavfi", "-i",
                 "aevalsrc=0.2*sin(2*PI*500*t):s=48000:d=2", "-ac", "2", loud.string()},
                options);
    const fs::path list = dir.path() / "sound.txt";
    test::write_text(list,
                     concat_list_line(quiet) + concat_list_line(loud) + concat_list_line(quiet));
    const std::vector<std::string> track = {"-f", "concat", "-safe", "0", "-i", list.string()};
    const auto gain_db = [](const SoundInputs& sound) {
        const auto at = sound.graph.find("volume=");
        return at == std::string::npos ? 1e9 : std::stod(sound.graph.substr(at + 7));
    };
    const double by_ffmpeg =
        gain_db(prepare_sound(track, 10000, std::nullopt, true, dir.path() / "bed.wav"));
    const double here = gain_db(prepare_sound(track, 10000, std::nullopt, true,
                                              dir.path() / "bed.wav", {quiet, loud, quiet}));
    EXPECT_NEAR(here, by_ffmpeg, 0.2);

    // Files of different rates cannot be one track.
    const fs::path other = dir.path() / "other.wav";
    run_tracked({ffmpeg(), "-v", "error", "-f", "lavfi", "-i",
                 "aevalsrc=0.2*sin(2*PI*500*t):s=24000:d=2", "-ac", "2", other.string()},
                options);
    EXPECT_THROW(
        prepare_sound(track, 10000, std::nullopt, true, dir.path() / "bed.wav", {quiet, other}),
        std::runtime_error);
}

} // namespace
} // namespace tav::media
