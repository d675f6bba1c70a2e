// One segment from a real-size photo, as the compose driver encodes it: our command on our
// still (binary PPM, looped with `-loop 1`, which decodes it again for every frame) against the
// same encode that decodes the still only once (the `loop` filter), on the same still.
//
//   bench_segment [--photo JPEG] [--seconds S] [--rounds R]
//
// Without --photo a 24-megapixel picture with photo-like detail is generated.
#include "core/config.h"
#include "core/imaging/render.h"
#include "core/media/audio.h"
#include "core/media/encode.h"
#include "core/media/process.h"
#include "core/media/tools.h"
#include "core/project/document.h"
#include "report.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <stdexcept>
#include <string>
#include <vector>
#include <vips/vips8>

namespace fs = std::filesystem;
using Json = nlohmann::ordered_json;

namespace {

using tav::bench::num;
using tav::bench::print_row;
using tav::bench::print_table_head;

struct Options {
    fs::path photo;
    long long seconds = 10;
    int rounds = 2;
};

double seconds_since(std::chrono::steady_clock::time_point start) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// 6000 x 4000 with fine detail everywhere, so that no encoder or compressor has it easy.
void generate_photo(const fs::path& path) {
    vips::VImage noise =
        vips::VImage::gaussnoise(6000, 4000, vips::VImage::option()->set("sigma", 40));
    vips::VImage xy = vips::VImage::xyz(6000, 4000);
    vips::VImage picture =
        (xy[0] * (200.0 / 6000) + noise)
            .bandjoin(xy[1] * (200.0 / 4000) + noise)
            .bandjoin((xy[0] + xy[1]) * (100.0 / 10000) + noise * 0.5)
            .cast(VIPS_FORMAT_UCHAR)
            .copy(vips::VImage::option()->set("interpretation", VIPS_INTERPRETATION_sRGB));
    picture.jpegsave(path.c_str(), vips::VImage::option()->set("Q", 90));
}

// The segment command with the still decoded once: the same arguments, the looped input
// replaced by the `loop` filter.
void decode_once_segment(const fs::path& still, const fs::path& wav, const fs::path& out,
                         const std::string& fps, long long ms) {
    tav::media::RunOptions options;
    options.capture = true;
    options.check = true;
    tav::media::run_tracked({tav::media::get_ffmpeg().string(),
                             "-framerate",
                             fps,
                             "-i",
                             still.string(),
                             "-i",
                             wav.string(),
                             "-vf",
                             "loop=loop=-1:size=1:start=0",
                             "-c:v",
                             "libx264",
                             "-preset",
                             tav::config::get_string("H264_PRESET"),
                             "-tune",
                             "stillimage",
                             "-pix_fmt",
                             "yuv420p",
                             "-r",
                             fps,
                             "-c:a",
                             "aac",
                             "-b:a",
                             tav::config::get_string("AAC_BITRATE"),
                             "-ar",
                             std::to_string(tav::config::get_int("TTS_SAMPLE_RATE")),
                             "-ac",
                             "2",
                             "-t",
                             tav::media::seconds_text(ms),
                             "-shortest",
                             "-movflags",
                             "+faststart",
                             "-y",
                             out.string()},
                            options);
}

int run(const Options& o) {
    std::string pattern = (fs::temp_directory_path() / "tav-bench-segment-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) {
        throw std::runtime_error("cannot create a temporary folder");
    }
    const fs::path work = pattern;
    fs::path photo = o.photo;
    if (photo.empty()) {
        photo = work / "photo.jpg";
        std::printf("generating a 24-megapixel photo ...\n");
        std::fflush(stdout);
        generate_photo(photo);
    }
    const auto header = vips::VImage::new_from_file(photo.c_str());
    Json entry =
        tav::project::make_entry(0, photo.string(), header.width(), header.height(), "16:9", "");
    const std::string fps = tav::media::fps_text(std::nullopt);
    const fs::path still = work / "frame_0000.ppm";
    tav::imaging::write_still_ppm(tav::imaging::render_framed(entry, 1920, 1080), still);
    const long long ms = o.seconds * 1000;
    const fs::path wav = work / "audio_0000.wav";
    tav::media::build_silent_audio(ms, wav);

    double ours = 1e300;
    double anchor = 1e300;
    for (int round = 0; round < o.rounds; ++round) {
        auto start = std::chrono::steady_clock::now();
        tav::media::still_to_segment(still, wav, work / "ours.mp4", fps, ms);
        const double ours_round = seconds_since(start);
        start = std::chrono::steady_clock::now();
        decode_once_segment(still, wav, work / "anchor.mp4", fps, ms);
        const double anchor_round = seconds_since(start);
        std::printf("  round %d: ours %.2f s, decode once %.2f s\n", round + 1, ours_round,
                    anchor_round);
        std::fflush(stdout);
        ours = std::min(ours, ours_round);
        anchor = std::min(anchor, anchor_round);
    }
    print_table_head();
    print_row("segment " + std::to_string(o.seconds) + "s 1920x1080: wall time (s)", num(ours),
              num(anchor), num(ours / anchor), "<= 1.15");
    std::printf("(photo: %s, %dx%d; ours: -loop 1 on the PPM still; anchor: the same still "
                "decoded once with the loop filter; best of %d rounds)\n",
                o.photo.empty() ? "generated" : photo.filename().c_str(), header.width(),
                header.height(), o.rounds);
    fs::remove_all(work);
    return 0;
}

} // namespace

int main(int argc, char** argv) {
    if (VIPS_INIT(argv[0]) != 0) {
        return 2;
    }
    Options o;
    try {
        for (int i = 1; i < argc; ++i) {
            const std::string arg = argv[i];
            if (i + 1 >= argc) {
                throw std::invalid_argument(arg + " needs a value");
            }
            if (arg == "--photo") {
                o.photo = argv[++i];
            } else if (arg == "--seconds") {
                o.seconds = std::max(1, std::stoi(argv[++i]));
            } else if (arg == "--rounds") {
                o.rounds = std::max(1, std::stoi(argv[++i]));
            } else {
                throw std::invalid_argument("unknown option " + arg);
            }
        }
        tav::config::reset_to_defaults();
        return run(o);
    } catch (const std::exception& e) {
        std::cerr << "bench_segment: " << e.what() << "\n";
        return 1;
    }
}
