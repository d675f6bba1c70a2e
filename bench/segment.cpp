// The video encodes on a real-size photo, each against an anchor in the same run:
//   segment:  one 10 s segment as the compose driver encodes it (the still decoded once and looped
//             in the filter graph) against the bare decode-once FFmpeg command on the same still;
//   compose:  `tavelorin-cli compose` of one picture with ~11 s of system-voice narration and
//             captions, chapters and loudness on, against the decode-once encode of the same
//             framed still and sound; six pictures with captions, chapters and loudness on
//             against off; a five-picture sequence with 0.5 s cross-fades against the bare
//             encodes of its pieces and their join.
//
//   bench_segment [--photo JPEG] [--seconds S] [--rounds R] [--only segment|compose] [--cli PATH]
//
// Without --photo a 24-megapixel picture with photo-like detail is generated.
#include "bare_encodes.h"
#include "core/config.h"
#include "core/imaging/render.h"
#include "core/media/audio.h"
#include "core/media/encode.h"
#include "core/media/process.h"
#include "core/media/tools.h"
#include "core/project/document.h"
#include "programs.h"
#include "report.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <stdexcept>
#include <string>
#include <sys/resource.h>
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
    bool segment = true;
    bool compose = true;
    fs::path cli;
};

// About 11 s of speech from the system voice.
constexpr const char* kLongText =
    "A wide harbour at dusk. Fishing boats with red and blue hulls are tied along a stone quay, "
    "their masts leaning slightly. Behind them, white houses climb a steep hill toward a small "
    "church with a bell tower.";
// About 4 s each.
constexpr const char* kShortText = "A wide harbour at dusk, with boats tied along the quay.";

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

void segment_row(const Options& o, const fs::path& work, const fs::path& photo) {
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
        tav::media::SoundInputs sound;
        sound.inputs = {"-i", wav.string()};
        tav::media::still_to_video(still, sound, {}, work / "ours.mp4", fps, ms);
        const double ours_round = seconds_since(start);
        start = std::chrono::steady_clock::now();
        tav::bench::bare_segment(still, wav, work / "anchor.mp4", fps, ms);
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
    std::printf("(photo: %s, %dx%d; ours: the per-picture encode of the PPM still over a plain "
                "sound; anchor: the bare command with the still decoded once by the loop filter; "
                "best of %d rounds)\n",
                o.photo.empty() ? "generated" : photo.filename().c_str(), header.width(),
                header.height(), o.rounds);
}

// Wall time and the processor time of the child programs it waited for (with their own
// children): the machine is shared, and processor time is what load from elsewhere disturbs least.
struct Cost {
    double wall = 1e300;
    double cpu = 1e300;
    void keep_best(const Cost& other) {
        wall = std::min(wall, other.wall);
        cpu = std::min(cpu, other.cpu);
    }
};

double children_cpu_seconds() {
    rusage usage{};
    ::getrusage(RUSAGE_CHILDREN, &usage);
    const auto seconds = [](const timeval& t) { return t.tv_sec + t.tv_usec / 1e6; };
    return seconds(usage.ru_utime) + seconds(usage.ru_stime);
}

template <typename Work> Cost cost_of(Work&& work) {
    const double cpu = children_cpu_seconds();
    const auto start = std::chrono::steady_clock::now();
    work();
    return {seconds_since(start), children_cpu_seconds() - cpu};
}

// Runs a command and returns what it cost; a failure ends the benchmark.
Cost timed_run(const std::vector<std::string>& command,
               const std::vector<std::pair<std::string, std::string>>& env) {
    tav::media::RunOptions options;
    options.capture = true;
    options.text = true;
    options.environment = env;
    tav::media::RunResult result;
    const Cost cost = cost_of([&] { result = tav::media::run_tracked(command, options); });
    if (result.exit_status != 0) {
        throw std::runtime_error("failed: " + command[0] + " " + command[1] + "\n" +
                                 result.stderr_data.value_or(""));
    }
    return cost;
}

// A project of `count` copies of the photo made by the command itself, narrated by the system
// voice with `text`; renders at 1920x1080.
struct BenchProject {
    fs::path doc;
    Json data;
};
BenchProject make_project(const fs::path& cli, const fs::path& photo, const fs::path& dir,
                          int count, const std::string& text,
                          const std::vector<std::pair<std::string, std::string>>& env) {
    const fs::path in = dir / "in";
    fs::create_directories(in);
    for (int i = 0; i < count; ++i) {
        fs::copy_file(photo, in / ("photo" + std::to_string(i + 1) + ".jpg"));
    }
    timed_run({cli.string(), "import", in.string(), "--project-dir", (dir / "project").string()},
              env);
    BenchProject project{dir / "project" / "in_tavelorin.json", {}};
    project.data = tav::project::read_project(project.doc);
    project.data["tts_engine"] = "macos";
    project.data["output_resolution"] = Json::array({1920, 1080});
    for (auto& entry : project.data["images"]) {
        entry["description"] = text;
    }
    tav::project::write_project(project.doc, project.data);
    return project;
}

std::vector<std::string> compose_command(const fs::path& cli, const BenchProject& project,
                                         const fs::path& out, bool extras,
                                         std::vector<std::string> more) {
    const std::string on = extras ? "on" : "off";
    std::vector<std::string> cmd = {cli.string(),
                                    "compose",
                                    project.doc.string(),
                                    "--out",
                                    out.string(),
                                    "--captions",
                                    on,
                                    "--chapters",
                                    on,
                                    "--loudness",
                                    on,
                                    "--music",
                                    "none",
                                    "--no-web-page"};
    cmd.insert(cmd.end(), more.begin(), more.end());
    return cmd;
}

// The framed still and padded sound of each picture of a composed project, as the bare
// commands get them: made here beforehand from the project and its saved takes.
struct Inputs {
    std::vector<fs::path> stills;
    std::vector<fs::path> sounds;
    std::vector<long long> lengths;
};
Inputs bare_inputs(const BenchProject& project, const fs::path& dir, bool sequence) {
    const Json doc = tav::project::read_project(project.doc);
    Inputs inputs;
    fs::create_directories(dir);
    const std::size_t n = doc["images"].size();
    for (std::size_t i = 0; i < n; ++i) {
        const Json& entry = doc["images"][i];
        const std::string pos = std::to_string(i);
        inputs.stills.push_back(dir / ("frame_" + pos + ".ppm"));
        tav::imaging::write_still_ppm(tav::imaging::render_framed(entry, 1920, 1080),
                                      inputs.stills.back());
        inputs.sounds.push_back(dir / ("audio_" + pos + ".wav"));
        const long long post = !sequence || i + 1 == n ? doc["post_silence_ms"].get<long long>()
                                                       : doc["inter_image_gap_ms"].get<long long>();
        inputs.lengths.push_back(tav::media::build_padded_audio(
            entry["audio_path"].get<std::string>(), doc["pre_silence_ms"].get<long long>(), post,
            inputs.sounds.back()));
    }
    return inputs;
}

// Restores the document as it was made (no takes), so that every round narrates afresh.
void forget_takes(const BenchProject& project) {
    tav::project::write_project(project.doc, project.data);
    fs::remove_all(project.doc.parent_path() / "tts_clips");
}

void compose_rows(const Options& o, const fs::path& work, const fs::path& photo) {
    const fs::path config = work / "config" / "tavelorin";
    fs::create_directories(config);
    {
        std::ofstream prefs(config / "preferences.json");
        prefs << R"({"TTS_ENGINE": "macos"})";
    }
    const std::vector<std::pair<std::string, std::string>> env = {
        {"XDG_CONFIG_HOME", (work / "config").string()},
        {"XDG_DATA_HOME", (work / "data").string()}};
    const std::string fps = tav::media::fps_text(std::nullopt);

    // One picture, narrated in each round, against the decode-once encode of its framed still.
    std::printf("compose: one picture ...\n");
    std::fflush(stdout);
    const BenchProject one = make_project(o.cli, photo, work / "one", 1, kLongText, env);
    Cost one_ours;
    Cost one_anchor;
    long long one_ms = 0;
    // The machine's speed drifts by a tenth and more from one encode to the next, which is as
    // much as the row allows: short rounds, so more of them.
    const int one_rounds = 3 * o.rounds;
    for (int round = 0; round < one_rounds; ++round) {
        forget_takes(one);
        const Cost ours = timed_run(
            compose_command(o.cli, one, work / "one" / "out", true, {"--per-image"}), env);
        const Inputs bare = bare_inputs(one, work / "one" / "bare", false);
        one_ms = bare.lengths[0];
        const Cost anchor = cost_of([&] {
            tav::bench::bare_segment(bare.stills[0], bare.sounds[0], work / "one" / "anchor.mp4",
                                     fps, bare.lengths[0]);
        });
        std::printf("  round %d: compose %.2f s (cpu %.2f s), decode-once encode %.2f s (cpu "
                    "%.2f s)\n",
                    round + 1, ours.wall, ours.cpu, anchor.wall, anchor.cpu);
        std::fflush(stdout);
        one_ours.keep_best(ours);
        one_anchor.keep_best(anchor);
    }

    // Six pictures with their takes ready: captions, chapters and loudness on against off.
    std::printf("compose: six pictures, captions/chapters/loudness on and off ...\n");
    std::fflush(stdout);
    const BenchProject six = make_project(o.cli, photo, work / "six", 6, kShortText, env);
    timed_run(compose_command(o.cli, six, work / "six" / "warm", false, {"--per-image"}), env);
    Cost six_on;
    Cost six_off;
    for (int round = 0; round < o.rounds; ++round) {
        const Cost on =
            timed_run(compose_command(o.cli, six, work / "six" / "on", true, {"--per-image"}), env);
        const Cost off = timed_run(
            compose_command(o.cli, six, work / "six" / "off", false, {"--per-image"}), env);
        std::printf("  round %d: on %.2f s (cpu %.2f s), off %.2f s (cpu %.2f s)\n", round + 1,
                    on.wall, on.cpu, off.wall, off.cpu);
        std::fflush(stdout);
        six_on.keep_best(on);
        six_off.keep_best(off);
    }

    // A five-picture sequence with 0.5 s cross-fades, takes ready, against the bare commands:
    // each piece encoded with its sound, the cross-fades, and the join.
    std::printf("compose: five-picture sequence with cross-fades ...\n");
    std::fflush(stdout);
    const BenchProject five = make_project(o.cli, photo, work / "five", 5, kShortText, env);
    const std::vector<std::string> sequence = {"--sequence", "--transition", "cross"};
    timed_run(compose_command(o.cli, five, work / "five" / "warm", false, sequence), env);
    const Inputs pieces = bare_inputs(five, work / "five" / "bare", true);
    Cost seq_ours;
    Cost seq_anchor;
    for (int round = 0; round < o.rounds; ++round) {
        const Cost ours =
            timed_run(compose_command(o.cli, five, work / "five" / "out", true, sequence), env);
        const Cost anchor = cost_of([&] {
            std::vector<fs::path> parts;
            for (std::size_t i = 0; i < pieces.stills.size(); ++i) {
                const std::string pos = std::to_string(i);
                if (i > 0) {
                    parts.push_back(work / "five" / "bare" / ("trans_" + pos + ".ts"));
                    tav::bench::bare_cross_fade(pieces.stills[i - 1], pieces.stills[i],
                                                parts.back(), fps, 500);
                }
                parts.push_back(work / "five" / "bare" / ("seg_" + pos + ".ts"));
                tav::bench::bare_segment(pieces.stills[i], pieces.sounds[i], parts.back(), fps,
                                         pieces.lengths[i], true);
            }
            tav::bench::bare_join(parts, work / "five" / "bare" / "joined.mp4");
        });
        std::printf("  round %d: compose %.2f s (cpu %.2f s), bare encodes and join %.2f s (cpu "
                    "%.2f s)\n",
                    round + 1, ours.wall, ours.cpu, anchor.wall, anchor.cpu);
        std::fflush(stdout);
        seq_ours.keep_best(ours);
        seq_anchor.keep_best(anchor);
    }

    print_table_head();
    const auto rows = [](const std::string& what, const Cost& ours, const Cost& anchor,
                         const std::string& target) {
        print_row(what + ": wall (s)", num(ours.wall), num(anchor.wall),
                  num(ours.wall / anchor.wall), target);
        print_row(what + ": cpu (s)", num(ours.cpu), num(anchor.cpu), num(ours.cpu / anchor.cpu),
                  target);
    };
    rows("1 picture " + num(one_ms / 1000.0, 1) + " s, all on", one_ours, one_anchor, "<= 1.10");
    rows("6 pictures, on vs off", six_on, six_off, "<= 1.05");
    rows("sequence of 5, cross-fades", seq_ours, seq_anchor, "");
    std::printf("(compose: tavelorin-cli with captions, chapters and loudness on, no music, no web "
                "page; 1 picture narrated by the system voice in every round, against the "
                "decode-once encode of its framed still and padded sound made beforehand; 6 "
                "pictures with ready takes, the three on against off; the sequence with ready "
                "takes against bare FFmpeg encodes of its 5 pieces with sound, 4 cross-fades and "
                "the join, stills and sounds made beforehand; best of %d rounds, %d for 1 "
                "picture)\n",
                o.rounds, one_rounds);
}

int run(const Options& o) {
    const fs::path work = tav::bench::make_work_folder("segment");
    fs::path photo = o.photo;
    if (photo.empty()) {
        photo = work / "photo.jpg";
        std::printf("generating a 24-megapixel photo ...\n");
        std::fflush(stdout);
        generate_photo(photo);
    }
    if (o.segment) {
        segment_row(o, work, photo);
    }
    if (o.compose) {
        compose_rows(o, work, photo);
    }
    fs::remove_all(work);
    return 0;
}

} // namespace

int main(int argc, char** argv) {
    if (VIPS_INIT(argv[0]) != 0) {
        return 2;
    }
    Options o;
    o.cli = fs::canonical("/proc/self/exe").parent_path() / "tavelorin-cli";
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
            } else if (arg == "--only") {
                const std::string part = argv[++i];
                o.segment = part == "segment";
                o.compose = part == "compose";
            } else if (arg == "--cli") {
                o.cli = argv[++i];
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
