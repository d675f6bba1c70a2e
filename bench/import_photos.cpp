// Import of real camera photographs against vipsthumbnail on the same files: the processor time
// (user + system) and peak memory of each program, and the wall time.
//
//   bench_import_photos [--fixtures DIR] [--copies N] [--rounds R] [--cli PATH]
//
// The shared fixtures' camera JPEGs (12 and 24 megapixels) are repeated N times (default 8, so
// 24 files) into a temporary folder. Without the fixtures the benchmark says so and ends cleanly.
#include "programs.h"
#include "report.h"

#include "core/media/process.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <stdexcept>
#include <string>
#include <unistd.h>
#include <vector>
#include <vips/vips8>

namespace fs = std::filesystem;
using tav::bench::load_average;
using tav::bench::measure_program;
using tav::bench::num;
using tav::bench::print_row;
using tav::bench::print_table_head;

namespace {

// The camera photographs among the fixtures: a 12 MP Olympus, a 12.5 MP Pixel 8 (with its gain
// map) and a 24 MP progressive photograph.
constexpr const char* kPhotos[] = {"olympus_e-p3_12mp.jpg", "pixel8_ultrahdr_12.5mp.jpg",
                                   "unsplash_24mp_progressive.jpg"};

// The inputs and the command to compare. main keeps copies and rounds at 1 or more, so there is
// always a file to import and a round to fill the minima in run.
struct Options {
    fs::path fixtures;
    int copies = 8;
    int rounds = 3;
    fs::path cli;
};

// Walks the directories of PATH in order and returns the first one's executable file of that name,
// or an empty path if there is none, which run takes as a reason to skip.
fs::path on_path(const std::string& name) {
    const char* path = std::getenv("PATH");
    std::string dirs = path ? path : "/usr/bin:/bin";
    std::size_t begin = 0;
    while (begin <= dirs.size()) {
        // Without a further colon find returns npos, which min turns into the end of the string.
        // For "/usr/bin:/bin" the pieces are 0 to 8 and 9 to 13; begin then becomes 14 and the
        // loop ends.
        const std::size_t end = std::min(dirs.find(':', begin), dirs.size());
        const fs::path candidate = fs::path(dirs.substr(begin, end - begin)) / name;
        // An empty entry, as from a doubled or trailing colon, has end equal to begin and is
        // passed over.
        if (end > begin && ::access(candidate.c_str(), X_OK) == 0) {
            return candidate;
        }
        begin = end + 1;
    }
    return {};
}

// Missing photographs or system tools skip the benchmark with exit code 0, while a missing
// tavelorin-cli is an error. After these checks both programs import the same copies in
// alternating rounds.
int run(const Options& o) {
    const fs::path jpegs = o.fixtures / "images" / "jpeg";
    // All photographs are required: one missing file skips the whole comparison, so the table
    // always describes the same mix of pictures.
    for (const char* name : kPhotos) {
        if (!fs::exists(jpegs / name)) {
            std::printf("import of camera photos: skipped, %s is not there (the shared fixtures "
                        "live beside the project; TAV_FIXTURES_DIR names another place)\n",
                        (jpegs / name).c_str());
            return 0;
        }
    }
    const fs::path vipsthumbnail = on_path("vipsthumbnail");
    if (vipsthumbnail.empty() || !fs::exists("/usr/bin/time")) {
        std::printf("import of camera photos: skipped, vipsthumbnail and /usr/bin/time are needed "
                    "(sudo apt install libvips-tools time)\n");
        return 0;
    }
    if (!fs::exists(o.cli)) {
        throw std::runtime_error("tavelorin-cli not found at " + o.cli.string());
    }
    const fs::path work = tav::bench::make_work_folder("photos");
    const fs::path inputs = work / "photos";
    fs::create_directories(inputs);
    std::vector<std::string> files;
    for (int copy = 0; copy < o.copies; ++copy) {
        for (const char* name : kPhotos) {
            // The copy number in front keeps the names distinct, as copy_file refuses to
            // overwrite: 8 copies of 3 photographs give 24 files from "0_" to "7_".
            const fs::path target = inputs / (std::to_string(copy) + "_" + name);
            fs::copy_file(jpegs / name, target);
            files.push_back(target.string());
        }
    }
    std::sort(files.begin(), files.end());
    fs::create_directories(work / "config");
    // An empty settings folder for the import, so the user's preferences do not affect the
    // figures.
    const std::vector<std::pair<std::string, std::string>> env = {
        {"XDG_CONFIG_HOME", (work / "config").string()}};

    std::printf("import of %zu camera photos (%s), %d rounds, load average %s\n", files.size(),
                jpegs.c_str(), o.rounds, load_average().c_str());
    // Best wall and processor time, highest peak.
    struct Best {
        // Larger than any real time, so the first round always replaces it; the peak starts at 0
        // for the same reason, as it looks for the highest.
        double wall = 1e300;
        double cpu = 1e300;
        double peak_mb = 0;
        // Takes the three figures independently, so they may come from different rounds: 5.0 s
        // wall, 9.0 s CPU, 180 MB followed by 4.5 s, 9.2 s, 190 MB leaves 4.5 s, 9.0 s and 190 MB.
        void keep(const tav::bench::ProgramUsage& u) {
            wall = std::min(wall, u.wall);
            cpu = std::min(cpu, u.cpu);
            peak_mb = std::max(peak_mb, u.peak_mb);
        }
    };
    Best ours;
    Best anchor;
    // Rounds alternate so that load from elsewhere falls on both alike; each program's best
    // round counts, and its highest peak.
    for (int round = 0; round < o.rounds; ++round) {
        // A new project folder for each round, so that an import never meets the pictures and
        // results of the round before.
        const fs::path project = work / ("project" + std::to_string(round));
        const auto a = measure_program(
            {o.cli.string(), "import", inputs.string(), "--project-dir", project.string()}, env);
        const fs::path out = work / ("thumbs" + std::to_string(round));
        // Made before the command runs, outside the measured time, to hold this round's
        // thumbnails.
        fs::create_directories(out);
        std::vector<std::string> command = {vipsthumbnail.string(), "--size", "200x112", "--output",
                                            (out / "%s.png").string()};
        // One process gets all files, so the anchor's start-up cost counts once per round.
        command.insert(command.end(), files.begin(), files.end());
        const auto b = measure_program(command);
        std::printf("  round %d: tavelorin-cli import %.2f s CPU, %.2f s wall, %.0f MB; "
                    "vipsthumbnail %.2f s CPU, %.2f s wall, %.0f MB\n",
                    round + 1, a.cpu, a.wall, a.peak_mb, b.cpu, b.wall, b.peak_mb);
        std::fflush(stdout);
        ours.keep(a);
        anchor.keep(b);
    }
    print_table_head();
    const std::string what = "import " + std::to_string(files.size()) + " camera photos: ";
    // Less is better: 12 s against 15 s gives 0.80. This is processor time, so work spread over
    // several threads is added up and not hidden by a short wall time.
    print_row(what + "CPU (s)", num(ours.cpu), num(anchor.cpu), num(ours.cpu / anchor.cpu),
              "<= 1.00");
    // The ratio is shown for information; the target in the last column is an absolute size for
    // the import.
    print_row("import camera photos: peak memory (MB)", num(ours.peak_mb, 0),
              num(anchor.peak_mb, 0), num(ours.peak_mb / anchor.peak_mb), "<= 250 MB");
    // Wall time does profit from several threads, which is why its target is stricter than the one
    // for processor time.
    print_row("import camera photos: wall time (s)", num(ours.wall), num(anchor.wall),
              num(ours.wall / anchor.wall), "<= 0.60");
    std::printf("(anchor: vipsthumbnail, one process, all files, 200x112; CPU is user + system "
                "of the program; load average now %s)\n",
                load_average().c_str());
    // Removes the copied photographs and the projects and thumbnails of all rounds once the
    // figures are printed.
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
    const char* fixtures = std::getenv("TAV_FIXTURES_DIR");
    // The --fixtures option overrides the environment variable, which overrides this default; the
    // default is relative to the current directory, not to the program.
    o.fixtures = fixtures ? fs::path(fixtures) : fs::path("../shared/fixtures");
    try {
        for (int i = 1; i < argc; ++i) {
            const std::string arg = argv[i];
            // Checked before the option is recognised, so the branches can step to the next
            // argument without a test of their own.
            if (i + 1 >= argc) {
                throw std::invalid_argument(arg + " needs a value");
            }
            if (arg == "--fixtures") {
                o.fixtures = argv[++i];
            } else if (arg == "--copies") {
                o.copies = std::max(1, std::stoi(argv[++i]));
            } else if (arg == "--rounds") {
                o.rounds = std::max(1, std::stoi(argv[++i]));
            } else if (arg == "--cli") {
                o.cli = argv[++i];
            } else {
                throw std::invalid_argument("unknown option " + arg);
            }
        }
        return run(o);
    } catch (const std::exception& e) {
        // Bad options, a missing command and failures of a measured program all end here with exit
        // code 1, unlike the skips in run, which return 0.
        std::cerr << "bench_import_photos: " << e.what() << "\n";
        return 1;
    }
}
