// Import thumbnails of large JPEGs: our framed thumbnails (blurred filler, framing) on a pool of
// worker threads against vipsthumbnail on the same files, in pictures per second and peak memory.
//
//   bench_thumbnails [--count N] [--threads T] [--rounds R] [--dir FOLDER]
//
// Without --dir, N pictures of 6000 x 4000 are generated into a temporary folder first. Every
// measurement runs in a child process of its own so that its peak memory is its alone.
#include "core/config.h"
#include "core/heap.h"
#include "core/imaging/framing.h"
#include "core/imaging/intake.h"
#include "core/imaging/render.h"
#include "core/media/process.h"
#include "programs.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <iostream>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <sys/resource.h>
#include <thread>
#include <unistd.h>
#include <vector>
#include <vips/vips8>

namespace fs = std::filesystem;
using tav::media::run_tracked;
using tav::media::RunOptions;

namespace {

constexpr int kWidth = 6000;
constexpr int kHeight = 4000;
// This text reaches both preset_crop and generate_thumbnail in measure_ours, so the crop and the
// rendered frame are for the same ratio.
constexpr const char* kRatio = "16:9";

// Command-line settings with their defaults. count matters only while dir is empty, because a
// given folder is measured with whatever .jpg files it holds.
struct Options {
    int count = 24;
    int threads = 4;
    int rounds = 2;
    fs::path dir;
};

double seconds_since(std::chrono::steady_clock::time_point start) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// On Linux ru_maxrss is a high-water mark in KiB, so 307200 becomes 300.0 MB. It covers the whole
// life of the process and never falls, which is why two measurements can't share one process.
double peak_mb_self() {
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    return static_cast<double>(usage.ru_maxrss) / 1024.0;
}

// The kernel's link names the running binary even when argv[0] is relative or was found through
// PATH, so the children are the same build as the parent.
fs::path self_path() {
    return fs::read_symlink("/proc/self/exe");
}

// Searches the PATH folders in order and returns the first executable match, or an empty path when
// there is none, which run_benchmark tests for. An unset PATH falls back to the two usual folders,
// and empty entries, as in "/a::/b", are skipped.
fs::path on_path(const std::string& name) {
    const char* path = std::getenv("PATH");
    std::stringstream dirs(path ? path : "/usr/bin:/bin");
    std::string dir;
    while (std::getline(dirs, dir, ':')) {
        const fs::path candidate = fs::path(dir) / name;
        if (!dir.empty() && ::access(candidate.c_str(), X_OK) == 0) {
            return candidate;
        }
    }
    return {};
}

// Takes only names ending in exactly ".jpg", so ".JPG" and ".jpeg" are left out, and doesn't
// descend into subfolders. Directory order is unspecified; sorting gives the parent and its
// children the same list and the same index for each file. A missing folder throws.
std::vector<fs::path> jpegs_in(const fs::path& dir) {
    std::vector<fs::path> files;
    for (const auto& entry : fs::directory_iterator(dir)) {
        if (entry.path().extension() == ".jpg") {
            files.push_back(entry.path());
        }
    }
    std::sort(files.begin(), files.end());
    return files;
}

// Runs `work(i)` for every index on `threads` workers.
template <typename Work> void run_pool(int count, int threads, Work work) {
    // Each fetch of this counter hands out one index to one worker, so fast workers simply take
    // more and no index is done twice. It ends past count: 3 items on 2 threads leave it at 5,
    // since each worker needs one failing fetch to stop. An exception that escapes work would end
    // the process through std::terminate.
    std::atomic<int> next{0};
    std::vector<std::thread> pool;
    for (int t = 0; t < threads; ++t) {
        pool.emplace_back([&] {
            for (int i = next++; i < count; i = next++) {
                work(i);
            }
        });
    }
    // The workers hold references to next, count and work, so they must all finish before this
    // frame goes away.
    for (auto& thread : pool) {
        thread.join();
    }
}

// Photograph-like pictures: smooth colour fields with fine grain, so that each JPEG carries a
// realistic amount of detail (several MB at quality 90). One picture is made, and each file is a
// differently mirrored and toned variant of it, which keeps generation cheap.
void generate(const fs::path& dir, int count, int threads) {
    fs::create_directories(dir);
    const vips::VImage xy = vips::VImage::xyz(kWidth, kHeight);
    const vips::VImage x = xy.extract_band(0);
    const vips::VImage y = xy.extract_band(1);
    const vips::VImage r = (x * 0.0011).sin() * 70 + 120;
    const vips::VImage g = (y * 0.0017 + x * 0.0003).sin() * 60 + 110;
    const vips::VImage b = ((x + y) * 0.0009).sin() * 50 + 100;
    const vips::VImage grain = vips::VImage::gaussnoise(
        kWidth, kHeight, vips::VImage::option()->set("sigma", 6.0)->set("mean", 0.0));
    // vips evaluates lazily; copy_memory renders the noise and colour fields once into memory, so
    // the variants below read finished pixels instead of recomputing them for every file. At three
    // bytes a pixel that is 72 MB.
    const vips::VImage picture =
        vips::VImage::bandjoin({r + grain, g + grain, b + grain})
            .cast(VIPS_FORMAT_UCHAR)
            .copy(vips::VImage::option()->set("interpretation", VIPS_INTERPRETATION_sRGB))
            .copy_memory();
    run_pool(count, threads, [&](int i) {
        vips::VImage variant = picture;
        // The two tests give four orientations in turn: 0 is unflipped, 1 is flipped horizontally,
        // 2 vertically and 3 both ways.
        if (i % 2 == 1) {
            variant = variant.flip(VIPS_DIRECTION_HORIZONTAL);
        }
        if (i % 4 >= 2) {
            variant = variant.flip(VIPS_DIRECTION_VERTICAL);
        }
        // The gain runs from 0.85 to 1.00 and the offset from 0 to 18, so picture 6 gets 0.91 and
        // 18. Arithmetic yields floats, and the cast back to bytes clips: 255 * 1.00 + 18 ends at
        // 255. Orientation, gain and offset together repeat after 112 pictures.
        variant = (variant * (0.85 + 0.01 * (i % 16)) + (i % 7) * 3).cast(VIPS_FORMAT_UCHAR);
        char name[32];
        std::snprintf(name, sizeof name, "photo%03d.jpg", i);
        variant.jpegsave((dir / name).c_str(), vips::VImage::option()->set("Q", 90));
    });
}

// Our import path. "file": each worker reads the header and writes the thumbnail straight from the
// file (shrink-on-load). "full": each worker loads the whole upright picture once and thumbnails
// from it, as the analysis driver does when it also describes the picture.
int measure_ours(const std::string& mode, const fs::path& dir, const fs::path& out, int threads) {
    const auto files = jpegs_in(dir);
    fs::create_directories(out);
    // The clock starts after the listing and folder creation, so the time covers only the pool's
    // work, not process start-up.
    const auto start = std::chrono::steady_clock::now();
    std::atomic<int> failures{0};
    // Exceptions are caught inside the work item, because one leaving a worker thread would end
    // the process. A failed picture is counted and the others still run.
    run_pool(static_cast<int>(files.size()), threads, [&](int i) {
        try {
            const fs::path& path = files[static_cast<std::size_t>(i)];
            // Stays empty unless mode is "full"; generate_thumbnail receives it either way, and
            // this is the only difference between the two modes at that call.
            std::optional<vips::VImage> base;
            tav::imaging::Size size;
            if (mode == "full") {
                base = tav::imaging::load_oriented(path);
                size = {base->width(), base->height()};
            } else {
                // The crop is computed from these dimensions, so they must be those of the upright
                // picture, just as the full branch takes them from the oriented image.
                size = tav::imaging::upright_size(path);
            }
            tav::imaging::Json entry = tav::imaging::Json::object();
            entry["source_path"] = path.string();
            entry["source_width"] = size.width;
            entry["source_height"] = size.height;
            entry["crop"] = tav::imaging::preset_crop(size.width, size.height, kRatio,
                                                      tav::config::get_string("DEFAULT_FIT_MODE"))
                                .to_json();
            entry["scale"] = 1.0;
            entry["pad_style"] = tav::config::get_string("DEFAULT_PAD_STYLE");
            entry["pad_color"] = tav::config::get_string("PAD_COLOR");
            char name[32];
            std::snprintf(name, sizeof name, "%04d.png", i);
            tav::imaging::generate_thumbnail(entry, kRatio, out / name, base);
        } catch (const std::exception& e) {
            std::cerr << "thumbnail failed: " << e.what() << "\n";
            ++failures;
        }
    });
    const double elapsed = seconds_since(start);
    // run_ours parses this line, so seconds and peak must stay first and in this order, and
    // nothing else may go to stdout before it. Error messages go to stderr for that reason.
    std::cout << elapsed << " " << peak_mb_self() << " " << failures.load() << "\n";
    return failures.load() == 0 ? 0 : 1;
}

struct Result {
    double per_second = 0.0;
    double peak_mb = 0.0;
};

// Starts this same binary with --measure and turns its one output line into a Result. count must
// be the number of files the child will find in dir, since the rate is derived from it: 24 files
// in 3 seconds give 8 pictures/s.
Result run_ours(const std::string& mode, const fs::path& dir, const fs::path& out, int threads,
                std::size_t count) {
    RunOptions options;
    options.capture = true;
    options.text = true;
    options.check = true;
    const auto result = run_tracked({self_path().string(), "--measure", mode, dir.string(),
                                     out.string(), std::to_string(threads)},
                                    options);
    std::istringstream line(result.stdout_data.value_or(""));
    double elapsed = 0.0;
    Result r;
    line >> elapsed >> r.peak_mb;
    // A missing or unreadable number leaves elapsed at zero, so this catches empty output and also
    // guards the division.
    if (!(elapsed > 0.0)) {
        throw std::runtime_error("the measuring child reported nothing");
    }
    r.per_second = static_cast<double>(count) / elapsed;
    return r;
}

// Reads the peak from the report that time -v prints. atof skips the blank after the colon and
// stops at the line's end, so "153600" gives 150 MB. A report without that line gives 0.
double max_rss_mb(const std::string& time_report) {
    const std::string key = "Maximum resident set size (kbytes):";
    const auto at = time_report.find(key);
    return at == std::string::npos ? 0.0 : std::atof(time_report.c_str() + at + key.size()) / 1024;
}

// vipsthumbnail into the same box, as `processes` programs each given a share of the files;
// peak memory is the sum of their peaks.
Result run_vipsthumbnail(const fs::path& tool, const fs::path& time_tool,
                         const std::vector<fs::path>& files, const fs::path& out, int processes) {
    fs::create_directories(out);
    // Sized before any thread starts and never resized, so each runner can write its own element
    // without a lock.
    std::vector<double> peaks(static_cast<std::size_t>(processes), 0.0);
    const auto start = std::chrono::steady_clock::now();
    std::vector<std::thread> runners;
    for (int p = 0; p < processes; ++p) {
        // p is captured by value because the loop changes it while earlier runners are still
        // starting; the rest is captured by reference and outlives them through the joins below.
        runners.emplace_back([&, p] {
            std::vector<std::string> command;
            if (!time_tool.empty()) {
                command = {time_tool.string(), "-v"};
            }
            // vipsthumbnail replaces %s with the input's base name, so inputs need distinct names
            // to get distinct outputs.
            command.insert(command.end(), {tool.string(), "--size", "200x112", "--output",
                                           (out / "%s.png").string()});
            // Deals the files out in strides: with 5 files and 2 processes, the first gets 0, 2
            // and 4 and the second gets 1 and 3.
            for (std::size_t i = static_cast<std::size_t>(p); i < files.size();
                 i += static_cast<std::size_t>(processes)) {
                command.push_back(files[i].string());
            }
            RunOptions options;
            options.capture = true;
            options.text = true;
            options.check = true;
            const auto result = run_tracked(command, options);
            // GNU time writes its report to stderr. When time_tool is empty there is no report and
            // the peak stays 0.
            peaks[static_cast<std::size_t>(p)] = max_rss_mb(result.stderr_data.value_or(""));
        });
    }
    for (auto& runner : runners) {
        runner.join();
    }
    Result r;
    r.per_second = static_cast<double>(files.size()) / seconds_since(start);
    for (double peak : peaks) {
        r.peak_mb += peak;
    }
    return r;
}

// Keeps the highest rate and the highest peak, which may come from different rounds: 10/s at 300
// MB and 12/s at 280 MB give 12/s at 300 MB. Memory is thus judged by its worst round.
Result best_of(int rounds, const std::string& label, const std::function<Result()>& measure) {
    Result best;
    for (int round = 0; round < rounds; ++round) {
        const Result r = measure();
        std::printf("    %-44s round %d: %6.2f pictures/s, peak %6.1f MB\n", label.c_str(),
                    round + 1, r.per_second, r.peak_mb);
        std::fflush(stdout);
        if (r.per_second > best.per_second) {
            best.per_second = r.per_second;
        }
        best.peak_mb = std::max(best.peak_mb, r.peak_mb);
    }
    return best;
}

Options parse(int argc, char** argv) {
    Options o;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        // Consumes the next argument by advancing the loop's own i, so it must be called exactly
        // once per option.
        auto value = [&]() -> std::string {
            if (i + 1 >= argc) {
                throw std::invalid_argument(arg + " needs a value");
            }
            return argv[++i];
        };
        if (arg == "--count") {
            // Zero and negative numbers become 1, which keeps the pool, the process stride and the
            // round loop from running empty. Text that isn't a number makes stoi throw, and main
            // reports it.
            o.count = std::max(1, std::stoi(value()));
        } else if (arg == "--threads") {
            o.threads = std::max(1, std::stoi(value()));
        } else if (arg == "--rounds") {
            o.rounds = std::max(1, std::stoi(value()));
        } else if (arg == "--dir") {
            o.dir = value();
        } else {
            throw std::invalid_argument("unknown option " + arg);
        }
    }
    return o;
}

// Missed targets are only printed and still return 0; 2 means vipsthumbnail wasn't found, which is
// checked before the costly generation.
int run_benchmark(const Options& options) {
    const fs::path tool = on_path("vipsthumbnail");
    if (tool.empty()) {
        std::cerr << "vipsthumbnail is not installed (sudo apt install libvips-tools)\n";
        return 2;
    }
    const fs::path time_tool = fs::exists("/usr/bin/time") ? fs::path("/usr/bin/time") : fs::path();

    const fs::path work = tav::bench::make_work_folder("thumbnails");
    fs::path inputs = options.dir;
    if (inputs.empty()) {
        inputs = work / "inputs";
        std::printf("generating %d pictures of %dx%d ...\n", options.count, kWidth, kHeight);
        std::fflush(stdout);
        const auto start = std::chrono::steady_clock::now();
        // Generation runs in a child too, so the picture's memory is gone before anything is
        // measured.
        RunOptions run;
        run.check = true;
        run_tracked({self_path().string(), "--generate", inputs.string(),
                     std::to_string(options.count), std::to_string(options.threads)},
                    run);
        std::printf("  done in %.1f s\n", seconds_since(start));
    }
    const auto files = jpegs_in(inputs);
    if (files.empty()) {
        throw std::runtime_error("no .jpg pictures in " + inputs.string());
    }
    std::printf("thumbnails of %zu JPEGs (%s), %d worker threads, %u CPUs\n", files.size(),
                inputs.c_str(), options.threads, std::thread::hardware_concurrency());

    // One counter serves all series, so every round writes to a new folder: with two rounds they
    // are ours1, ours2, vt3, vt4, vtp5, vtp6 and full7.
    int round_dir = 0;
    auto fresh = [&](const std::string& name) {
        return work / (name + std::to_string(++round_dir));
    };
    const Result ours = best_of(options.rounds, "tavelorin thumbnails from the file", [&] {
        return run_ours("file", inputs, fresh("ours"), options.threads, files.size());
    });
    const Result single = best_of(options.rounds, "vipsthumbnail, 1 process", [&] {
        return run_vipsthumbnail(tool, time_tool, files, fresh("vt"), 1);
    });
    const Result parallel = best_of(
        options.rounds, "vipsthumbnail, " + std::to_string(options.threads) + " processes",
        [&] { return run_vipsthumbnail(tool, time_tool, files, fresh("vtp"), options.threads); });
    const Result full = best_of(1, "tavelorin full decode, then thumbnail", [&] {
        return run_ours("full", inputs, fresh("full"), options.threads, files.size());
    });
    (void)full;

    // The comparison uses the faster vipsthumbnail setup. With 12/s for one process, 20/s for
    // several and 15/s for ours, the ratio is 15 / 20 = 0.75, which meets the target.
    const Result& anchor = parallel.per_second > single.per_second ? parallel : single;
    const double ratio = ours.per_second / anchor.per_second;
    std::printf("\n  tavelorin (from file):   %6.2f pictures/s, peak %6.1f MB\n", ours.per_second,
                ours.peak_mb);
    std::printf("  vipsthumbnail (1 proc):  %6.2f pictures/s, peak %6.1f MB\n", single.per_second,
                single.peak_mb);
    std::printf("  vipsthumbnail (%d procs): %6.2f pictures/s, peak %6.1f MB (sum)\n",
                options.threads, parallel.per_second, parallel.peak_mb);
    std::printf("  ratio to the faster vipsthumbnail: %.2fx (target >= 0.70x): %s\n", ratio,
                ratio >= 0.7 ? "met" : "MISSED");
    std::printf("  peak memory of %d workers: %.1f MB (target < 400 MB): %s\n", options.threads,
                ours.peak_mb, ours.peak_mb < 400.0 ? "met" : "MISSED");

    // Deletes only the work folder, never a folder given with --dir. The error code keeps a failed
    // deletion from throwing after the results are printed.
    std::error_code ec;
    fs::remove_all(work, ec);
    return 0;
}

} // namespace

int main(int argc, char** argv) {
    // The same heap and image-library settings as the programs whose import this measures.
    tav::keep_freed_memory_for_reuse();
    if (VIPS_INIT(argv[0]) != 0) {
        return 2;
    }
    tav::imaging::configure_image_library();
    int rc = 0;
    try {
        // The children come back through this same main. The internal modes need their exact
        // argument count; anything else goes to parse, which rejects --generate and --measure as
        // unknown options.
        const std::vector<std::string> args(argv + 1, argv + argc);
        if (args.size() == 4 && args[0] == "--generate") {
            generate(args[1], std::stoi(args[2]), std::stoi(args[3]));
        } else if (args.size() == 5 && args[0] == "--measure") {
            rc = measure_ours(args[1], args[2], args[3], std::stoi(args[4]));
        } else {
            rc = run_benchmark(parse(argc, argv));
        }
    } catch (const std::exception& e) {
        std::cerr << "bench_thumbnails: " << e.what() << "\n";
        rc = 1;
    }
    vips_shutdown();
    return rc;
}
