// How long a three-minute music bed takes to build from a ten-second track: the doubling passes
// in memory, the streamed loop written to a WAV, and the whole build (guarded probe and decode,
// resampling, streamed loop with gain and fades).
#include "core/media/audio.h"
#include "core/media/encode.h"
#include "core/media/music.h"
#include "core/media/process.h"
#include "core/media/tools.h"
#include "core/temp_folder.h"

#include <benchmark/benchmark.h>
#include <cmath>

namespace {

using namespace tav::media;
using tav::TempFolder;
namespace fs = std::filesystem;

constexpr long long kBedMs = 180000;

// A ten-second 44.1 kHz stereo Vorbis track, as a user might bring one.
const fs::path& track_file() {
    static TempFolder folder("tavelorin-bench");
    static const fs::path track = [] {
        const fs::path path = folder / "track.ogg";
        RunOptions options;
        options.capture = true;
        options.check = true;
        run_tracked({get_ffmpeg().string(), "-v", "error", "-f", "lavfi", "-i",
                     "aevalsrc=0.3*sin(2*PI*220*t)|0.3*sin(2*PI*330*t):s=44100:d=10", "-c:a",
                     "libvorbis", "-y", path.string()},
                    options);
        return path;
    }();
    return track;
}

void BM_LoopToLength(benchmark::State& state) {
    AudioBuffer track = AudioBuffer::silence(10000);
    for (std::size_t i = 0; i < track.samples().size(); ++i) {
        track.samples()[i] = static_cast<float>(0.3 * std::sin(static_cast<double>(i) * 0.01));
    }
    for (auto _ : state) {
        AudioBuffer bed = track;
        loop_to_length(bed, kBedMs, 800);
        bed.apply_gain_db(20.0 * std::log10(0.22));
        bed.fade_in(1500);
        bed.fade_out(2500);
        benchmark::DoNotOptimize(bed.samples().data());
    }
}
BENCHMARK(BM_LoopToLength)->Unit(benchmark::kMillisecond);

void BM_StreamLoopedBed(benchmark::State& state) {
    AudioBuffer track = AudioBuffer::silence(10000);
    for (std::size_t i = 0; i < track.samples().size(); ++i) {
        track.samples()[i] = static_cast<float>(0.3 * std::sin(static_cast<double>(i) * 0.01));
    }
    TempFolder out("tavelorin-bench-out");
    for (auto _ : state) {
        track.write_looped_wav(out / "bed.wav", frames_for_ms(kBedMs, 48000),
                               frames_for_ms(800, 48000), 20.0 * std::log10(0.22), 1500, 2500);
    }
}
BENCHMARK(BM_StreamLoopedBed)->Unit(benchmark::kMillisecond);

void BM_BuildMusicBed(benchmark::State& state) {
    const fs::path& track = track_file();
    TempFolder out("tavelorin-bench-out");
    for (auto _ : state) {
        build_music_bed(track, kBedMs, out / "bed.wav", 0.22, 1500, 2500);
    }
    state.counters["bed_seconds"] = static_cast<double>(kBedMs) / 1000.0;
}
BENCHMARK(BM_BuildMusicBed)->Unit(benchmark::kMillisecond)->MinTime(2.0);

} // namespace

BENCHMARK_MAIN();
