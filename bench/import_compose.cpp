// The headless command against its anchors, on generated input:
//   import:  tavelorin-cli import of large JPEGs vs vipsthumbnail on the same files (pictures per
//            second, peak memory);
//   compose: tavelorin-cli compose of a project whose narration is ready vs the bare ffmpeg
//            encodes of the same stills and sounds (wall-time ratio, seconds of video per second),
//            and the same render with captions, chapters and loudness normalisation off.
//
//   bench_import_compose [--count N] [--pictures M] [--rounds R] [--only import|compose]
//                        [--cli PATH]
#include "bare_encodes.h"
#include "core/config.h"
#include "core/imaging/render.h"
#include "core/media/audio.h"
#include "core/media/encode.h"
#include "core/media/process.h"
#include "core/project/document.h"
#include "programs.h"
#include "report.h"

#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <stdexcept>
#include <string>
#include <thread>
#include <unistd.h>
#include <vector>
#include <vips/vips8>

namespace fs = std::filesystem;
using tav::media::run_tracked;
using tav::media::RunOptions;
using Json = nlohmann::ordered_json;

namespace {

using tav::bench::measure_program;
using tav::bench::num;
using tav::bench::print_row;
using tav::bench::print_table_head;
using tav::bench::ProgramUsage;

// The result table names this size as fixed text ("24 MP"), so a change here needs the row label
// in run changed as well.
constexpr int kImportWidth = 6000; // 24 megapixels
constexpr int kImportHeight = 4000;
constexpr int kComposeWidth = 3000;
constexpr int kComposeHeight = 2000;
// Length of the tone standing in for speech: 2500 ms at 24000 Hz mono is 60000 samples per
// picture.
constexpr long long kNarrationMs = 2500;

// What the command line decides. main clamps count, pictures and rounds to at least 1, and run
// relies on that: with no round the minima in the compose part would stay at their 1e300 start
// value.
struct Options {
    int count = 100;
    int pictures = 20;
    int rounds = 2;
    bool import = true;
    bool compose = true;
    fs::path cli;
};

// Reads the steady clock, so a change of the system time during a run cannot distort a figure.
double seconds_since(std::chrono::steady_clock::time_point start) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// Writes `count` distinct JPEGs of w x h into `dir`, two at a time.
void generate_jpegs(const fs::path& dir, int count, int w, int h) {
    fs::create_directories(dir);
    // In this image a pixel's value is its own position: band 0 holds x and band 1 holds y. The
    // gradients below are computed from these two bands.
    vips::VImage xy = vips::VImage::xyz(w, h);
    // Red rises from left to right, green from top to bottom, and blue along the diagonal up to
    // about 127. For w = 6000 the rightmost red is 5999 * 255 / 6000 = 254.96, just inside a byte.
    // copy_memory computes the pixels once, so both threads read a finished buffer instead of
    // evaluating the gradients again for each picture.
    vips::VImage base =
        (xy[0] * (255.0 / w))
            .bandjoin(xy[1] * (255.0 / h))
            .bandjoin((xy[0] + xy[1]) * (127.0 / (w + h)))
            .cast(VIPS_FORMAT_UCHAR)
            .copy(vips::VImage::option()->set("interpretation", VIPS_INTERPRETATION_sRGB))
            .copy_memory();
    std::vector<std::thread> workers;
    for (int t = 0; t < 2; ++t) {
        // Thread 0 takes the even numbers and thread 1 the odd ones, so they never write the same
        // file. t is captured by value because the loop variable changes while the thread runs.
        workers.emplace_back([&, t] {
            for (int i = t; i < count; i += 2) {
                // Varies brightness with the number: picture 0 is scaled by 0.8, picture 15 by
                // 0.83 with 4 * 4 = 16 added, so a value of 200 becomes 182. The cast clips
                // whatever would exceed 255.
                vips::VImage v = (base * (0.8 + 0.002 * i) + (i % 11) * 4).cast(VIPS_FORMAT_UCHAR);
                if (i % 2 == 1) {
                    v = v.flip(VIPS_DIRECTION_HORIZONTAL);
                }
                // Three digits with leading zeros keep name order equal to number order up to 999;
                // larger numbers still fit the buffer.
                char name[32];
                std::snprintf(name, sizeof name, "photo%03d.jpg", i);
                // libvips evaluates lazily, so the scaling, flip and JPEG encoding for this
                // picture happen here, inside the worker.
                v.jpegsave((dir / name).c_str(), vips::VImage::option()->set("Q", 90));
            }
        });
    }
    // The workers hold references to this function's locals, and callers read the folder straight
    // afterwards, so both threads must finish before returning.
    for (auto& w : workers) {
        w.join();
    }
}

// Returns paths as strings, ready to be appended to a command line. Directory iteration has no
// defined order, so they are sorted to give the same command on each run.
std::vector<std::string> jpegs_in(const fs::path& dir) {
    std::vector<std::string> files;
    for (const auto& e : fs::directory_iterator(dir)) {
        if (e.path().extension() == ".jpg") {
            files.push_back(e.path().string());
        }
    }
    std::sort(files.begin(), files.end());
    return files;
}

// Checks the tools, runs the chosen parts, then prints one table for both. The figures are
// declared outside the two blocks because the table and its footnotes come after them.
int run(const Options& o) {
    const fs::path cli = o.cli;
    // Checked before any picture is generated, so a wrong path ends the run at once and not after
    // a long preparation.
    if (!fs::exists(cli)) {
        throw std::runtime_error("tavelorin-cli not found at " + cli.string());
    }
    // measure_program puts this exact path in front of the commands it times and reads the peak
    // memory from its report.
    if (!fs::exists("/usr/bin/time")) {
        throw std::runtime_error("/usr/bin/time is needed (sudo apt install time)");
    }
    const fs::path work = tav::bench::make_work_folder("cli");
    fs::create_directories(work / "config");
    // A settings folder of its own, so the user's preferences do not change what is measured.
    const std::vector<std::pair<std::string, std::string>> env = {
        {"XDG_CONFIG_HOME", (work / "config").string()}};

    double ours_rate = 0;
    double anchor_rate = 0;
    ProgramUsage ours;
    ProgramUsage anchor;
    std::size_t imported = 0;
    if (o.import) {
        // ---- import ----
        std::printf("generating %d JPEGs of %dx%d ...\n", o.count, kImportWidth, kImportHeight);
        std::fflush(stdout);
        // This time is only printed as progress; making the inputs is not part of any measured
        // rate.
        auto start = std::chrono::steady_clock::now();
        generate_jpegs(work / "import", o.count, kImportWidth, kImportHeight);
        std::printf("  done in %.1f s\n", seconds_since(start));
        const auto files = jpegs_in(work / "import");

        ours = measure_program({cli.string(), "import", (work / "import").string(), "--project-dir",
                                (work / "import_project").string()},
                               env);
        // which prints the tool's path, or nothing to standard output if it is not found; the
        // empty case is turned into an install hint below.
        RunOptions captured;
        captured.capture = true;
        captured.text = true;
        const auto vips_tool =
            tav::media::run_tracked({"/usr/bin/which", "vipsthumbnail"}, captured);
        std::string tool = vips_tool.stdout_data.value_or("");
        // which ends its output with a newline, and with that still attached the path would name
        // no existing program.
        while (!tool.empty() && (tool.back() == '\n' || tool.back() == '\r')) {
            tool.pop_back();
        }
        if (tool.empty()) {
            throw std::runtime_error(
                "vipsthumbnail is not installed (sudo apt install libvips-tools)");
        }
        fs::create_directories(work / "vips_out");
        // vipsthumbnail replaces %s with the input's base name. All files go into one command, so
        // the anchor pays its start-up cost once, like the import it is compared with.
        std::vector<std::string> vt = {tool, "--size", "200x112", "--output",
                                       (work / "vips_out" / "%s.png").string()};
        vt.insert(vt.end(), files.begin(), files.end());
        anchor = measure_program(vt);
        // Pictures per second of wall time, process start included: 100 files in 20 s give 5. The
        // sorted list counts for both, as both read the same folder's files.
        ours_rate = files.size() / ours.wall;
        anchor_rate = files.size() / anchor.wall;

        imported = files.size();
    }
    double composed_seconds = 0;
    double plain_seconds = 0;
    double bare_seconds = 0;
    double video_seconds = 0;
    std::size_t reused = 0;
    std::size_t pictures = 0;
    double still_seconds = 0;
    double sound_seconds = 0;
    if (o.compose) {
        // ---- compose ----
        std::printf("preparing a %d-picture project with ready narration ...\n", o.pictures);
        std::fflush(stdout);
        generate_jpegs(work / "compose", o.pictures, kComposeWidth, kComposeHeight);
        const fs::path project_dir = work / "compose_project";
        // check makes a failed import end the benchmark here, before a document is read that was
        // not written. This import is preparation and is not timed.
        RunOptions quiet;
        quiet.capture = true;
        quiet.check = true;
        quiet.environment = env;
        run_tracked({cli.string(), "import", (work / "compose").string(), "--project-dir",
                     project_dir.string()},
                    quiet);
        const fs::path doc_path = project_dir / "compose_tavelorin.json";
        Json doc = tav::project::read_project(doc_path);
        // The engine set here and the one recorded with the takes below belong together, as
        // compose is meant to find the narration ready. The count of reused narrations printed at
        // the end shows whether it did.
        doc["tts_engine"] = "macos";
        const std::string voice = doc["voice"].get<std::string>();
        const fs::path clips = project_dir / "tts_clips";
        fs::create_directories(clips);
        // Silences, size and frame rate come from the project's own document, so the bare encodes
        // work with the same values as compose.
        const long long pre = doc["pre_silence_ms"].get<long long>();
        const long long post = doc["post_silence_ms"].get<long long>();
        const int out_w = doc["output_resolution"][0].get<int>();
        const int out_h = doc["output_resolution"][1].get<int>();
        const std::string fps = doc["fps"].get<std::string>();
        // The bare commands get the same stills and sounds, made here beforehand.
        const fs::path bare = work / "bare";
        fs::create_directories(bare);
        // Three lists in step: index i in each belongs to the same picture, and the bare encodes
        // below depend on that.
        std::vector<fs::path> stills;
        std::vector<fs::path> sounds;
        std::vector<long long> lengths;
        // Taken by reference, because the description and the recorded take must end up in doc,
        // which is written back after the loop.
        for (auto& entry : doc["images"]) {
            const long long id = entry["id"].get<long long>();
            const std::string text = "Picture number " + std::to_string(id) + ".";
            entry["description"] = text;
            tav::media::AudioBuffer tone(24000, 1);
            // Silence gives a buffer of the right length, which the loop then fills with a tone.
            tone = tav::media::AudioBuffer::silence(kNarrationMs, 24000, 1);
            auto& samples = tone.samples();
            for (std::size_t i = 0; i < samples.size(); ++i) {
                // A 220 Hz sine at a fifth of full scale. With one channel, i / 24000 is the time
                // in seconds, and one period takes about 109 samples.
                samples[i] = 0.2f * static_cast<float>(std::sin(2 * M_PI * 220.0 * i / 24000.0));
            }
            const fs::path wav = clips / tav::project::narration_file_name(id);
            tone.write_wav(wav);
            // Records the take with the same text that was just stored as the description, and
            // with the document's voice, so the take and the entry agree.
            tav::project::record_narration_take(entry, wav, text,
                                                {tav::project::SpeechEngine::System, voice, ""},
                                                tone.length_ms());
            const std::string pos = std::to_string(id);
            stills.push_back(bare / ("frame_" + pos + ".ppm"));
            sounds.push_back(bare / ("audio_" + pos + ".wav"));
            const auto prep_start = std::chrono::steady_clock::now();
            // Framing is done before the timed rounds, so the bare ffmpeg time covers encoding
            // alone. Its cost is added up separately and reported in the last footnote.
            tav::imaging::write_still_ppm(tav::imaging::render_framed(entry, out_w, out_h),
                                          stills.back());
            still_seconds += seconds_since(prep_start);
            const auto sound_start = std::chrono::steady_clock::now();
            // The returned length in milliseconds is used twice later: for the bare encode of this
            // picture and for the total seconds of video.
            lengths.push_back(tav::media::build_padded_audio(wav, pre, post, sounds.back()));
            sound_seconds += seconds_since(sound_start);
        }
        // compose is a separate process that reads the document from disk, so the takes must be
        // saved before the first round.
        tav::project::write_project(doc_path, doc);

        // Rounds alternate between the two so that load from elsewhere hits both alike; the
        // best round of each counts.
        composed_seconds = 1e300;
        plain_seconds = 1e300;
        bare_seconds = 1e300;
        for (int round = 0; round < o.rounds; ++round) {
            const ProgramUsage composed =
                measure_program({cli.string(), "compose", doc_path.string(), "--per-image", "--out",
                                 (work / "videos").string(), "--captions", "on", "--chapters", "on",
                                 "--loudness", "on"},
                                env);
            // The same render without captions, chapters and loudness normalisation: what the
            // three cost.
            const ProgramUsage plain =
                measure_program({cli.string(), "compose", doc_path.string(), "--per-image", "--out",
                                 (work / "plain").string(), "--captions", "off", "--chapters",
                                 "off", "--loudness", "off"},
                                env);
            plain_seconds = std::min(plain_seconds, plain.wall);
            // Reset in each round, so the figure printed at the end is that of the last round and
            // not a sum over rounds.
            reused = 0;
            // Counts the message in what compose wrote to standard error; ++at moves past the
            // start of a match so that the next search finds the following one.
            for (std::size_t at = 0;
                 (at = composed.err.find("Using approved audio", at)) != std::string::npos; ++at) {
                ++reused;
            }
            // One clock around all the segments, which are encoded one after the other from the
            // prepared stills and sounds.
            const auto bare_start = std::chrono::steady_clock::now();
            for (std::size_t i = 0; i < stills.size(); ++i) {
                tav::bench::bare_segment(stills[i], sounds[i],
                                         bare / ("video_" + std::to_string(i) + ".mp4"), fps,
                                         lengths[i]);
            }
            const double bare_round = seconds_since(bare_start);
            std::printf("  round %d: tavelorin-cli compose %.1f s (%.1f s without captions, "
                        "chapters, loudness), bare ffmpeg %.1f s\n",
                        round + 1, composed.wall, plain.wall, bare_round);
            std::fflush(stdout);
            composed_seconds = std::min(composed_seconds, composed.wall);
            bare_seconds = std::min(bare_seconds, bare_round);
        }
        // Added up once, outside the rounds, because the rounds render the same material: 20
        // pictures of 3000 ms would make 60 s of video.
        for (long long ms : lengths) {
            video_seconds += ms / 1000.0;
        }

        pictures = stills.size();
    }
    print_table_head();
    // A part that did not run has only zeros, and its ratios would be 0 / 0, so its rows are left
    // out.
    if (o.import) {
        // A rate, so higher is better: 4 pictures/s against 5 gives 0.80, which meets the target.
        // The target is printed as text; nothing here compares it with the result.
        print_row("import " + std::to_string(imported) + " x 24 MP: pictures/s", num(ours_rate),
                  num(anchor_rate), num(ours_rate / anchor_rate), ">= 0.70");
        print_row("import: peak memory (MB)", num(ours.peak_mb, 0), num(anchor.peak_mb, 0), "",
                  "< 400");
    }
    if (o.compose) {
        // A time, so lower is better: 11 s against 10 s gives 1.10, within the target.
        print_row("compose " + std::to_string(pictures) + " pictures: wall time (s)",
                  num(composed_seconds, 1), num(bare_seconds, 1),
                  num(composed_seconds / bare_seconds), "<= 1.15");
        print_row("compose: seconds of video per second", num(video_seconds / composed_seconds),
                  num(video_seconds / bare_seconds), "", "");
        // The middle figure here is compose with the three features off, not bare ffmpeg, so the
        // ratio shows what they cost together.
        print_row("compose: captions/chapters/loudness (s)", num(composed_seconds, 1),
                  num(plain_seconds, 1), num(composed_seconds / plain_seconds), "");
    }
    std::printf("(anchors: vipsthumbnail, one process, all files; bare ffmpeg: the same encode "
                "per picture, stills and sounds made beforehand; %zu of %zu narrations reused)\n",
                reused, pictures);
    if (o.compose) {
        std::printf("(making the %zu stills took %.1f s and their sound tracks %.1f s when done "
                    "alone)\n",
                    pictures, still_seconds, sound_seconds);
    }
    // Comes last because all inputs, projects and videos of the run lie under this folder.
    fs::remove_all(work);
    return 0;
}

} // namespace

// Exit code 2 means libvips did not start, 1 any error reported below, and 0 a completed run.
int main(int argc, char** argv) {
    if (VIPS_INIT(argv[0]) != 0) {
        return 2;
    }
    Options o;
    // Follows the link to this running program, so the default command is the one beside the
    // benchmark, whatever the current directory is.
    o.cli = fs::canonical("/proc/self/exe").parent_path() / "tavelorin-cli";
    try {
        for (int i = 1; i < argc; ++i) {
            const std::string arg = argv[i];
            // Each option takes a value, so a last argument standing alone is an error; the ++i in
            // the branches below relies on this check.
            if (i + 1 >= argc) {
                throw std::invalid_argument(arg + " needs a value");
            }
            if (arg == "--count") {
                // Zero and negative numbers become 1. Text that is not a number makes stoi throw,
                // which ends in the handler below.
                o.count = std::max(1, std::stoi(argv[++i]));
            } else if (arg == "--pictures") {
                o.pictures = std::max(1, std::stoi(argv[++i]));
            } else if (arg == "--rounds") {
                o.rounds = std::max(1, std::stoi(argv[++i]));
            } else if (arg == "--only") {
                const std::string part = argv[++i];
                // Sets both switches, so naming one part turns the other off.
                o.import = part == "import";
                o.compose = part == "compose";
            } else if (arg == "--cli") {
                o.cli = argv[++i];
            } else {
                throw std::invalid_argument("unknown option " + arg);
            }
        }
        // Stills and padded sounds are made in this process, so its own settings go back to the
        // defaults too; the measured command gets an empty settings folder instead.
        tav::config::reset_to_defaults();
        return run(o);
    } catch (const std::exception& e) {
        std::cerr << "bench_import_compose: " << e.what() << "\n";
        return 1;
    }
}
