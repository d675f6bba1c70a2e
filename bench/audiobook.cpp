// The audiobook of a project whose narration is ready: `tavelorin-cli compose --audiobook
// --no-video` (the sequence's sound built from the takes, measured for loudness, the cover
// scaled from the first photo, one AAC encode with chapters and artwork) against the bare
// FFmpeg concat of the same padded WAVs into AAC. Wall and processor time of each, best of
// alternating rounds.
#include "programs.h"
#include "report.h"

#include "core/config.h"
#include "core/media/audio.h"
#include "core/media/encode.h"
#include "core/media/tools.h"
#include "core/project/document.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <vips/vips8>

namespace {

namespace fs = std::filesystem;
using Json = nlohmann::ordered_json;
using tav::bench::measure_program;
using tav::bench::num;
using tav::bench::ProgramUsage;

// A narration take of this length per picture: a spoken sentence or two.
constexpr long long kNarrationMs = 8000;

// Both numbers are at least 1 by the time run sees them, because main clamps what the user gives.
// `run` relies on that: there is always a first photo for the cover and at least one timed round.
struct Options {
    int pictures = 20;
    int rounds = 5;
    fs::path cli;
};

// Imports generated photos with the CLI, then edits the project document so that each picture has
// approved text and a recorded take. Only after that does it time the two programs in turn. An
// exception from any step goes up to main, which prints it and returns 1.
int run(const Options& o) {
    const fs::path work = tav::bench::make_work_folder("audiobook");
    // Gives the CLI a configuration and temporary folder of its own inside the work folder, so the
    // user's settings don't colour the result. The same environment serves the import and each
    // timed compose.
    const std::vector<std::pair<std::string, std::string>> env = {
        {"XDG_CONFIG_HOME", (work / "config").string()}, {"TMPDIR", (work / "tmp").string()}};
    fs::create_directories(work / "tmp");
    std::printf("preparing a %d-picture project with ready narration ...\n", o.pictures);
    std::fflush(stdout);
    fs::create_directories(work / "in");
    for (int i = 0; i < o.pictures; ++i) {
        // Camera-sized photos: the cover is scaled from the first one.
        vips::VImage xy = vips::VImage::xyz(4000, 3000);
        // Red ramps with x, green with y, and the third band is flat at i * 10, so picture 3 has
        // 30 there. From picture 26 on the value passes 255 and the cast clips it. The final copy
        // changes only the colour tag, not the pixels.
        vips::VImage photo =
            ((xy[0] * (255.0 / 4000))
                 .bandjoin(xy[1] * (255.0 / 3000))
                 .bandjoin(vips::VImage::black(4000, 3000) + i * 10))
                .cast(VIPS_FORMAT_UCHAR)
                .copy(vips::VImage::option()->set("interpretation", VIPS_INTERPRETATION_sRGB));
        char name[32];
        // Zero padding keeps name order equal to number order: photo002 sorts before photo010.
        std::snprintf(name, sizeof name, "photo%03d.jpg", i);
        photo.jpegsave((work / "in" / name).c_str(), vips::VImage::option()->set("Q", 90));
    }
    const fs::path project_dir = work / "project";
    tav::media::RunOptions quiet;
    quiet.capture = true;
    quiet.check = true;
    quiet.environment = env;
    tav::media::run_tracked(
        {o.cli.string(), "import", (work / "in").string(), "--project-dir", project_dir.string()},
        quiet);
    // The import names the document after its input folder, here "in", so the two names must
    // change together.
    const fs::path doc_path = project_dir / "in_tavelorin.json";
    Json doc = tav::project::read_project(doc_path);
    doc["tts_engine"] = "macos";
    doc["music_track"] = "";
    // The voice and the three silences come from the imported document, so the recorded takes and
    // the anchor's padding follow the same values as the project that compose reads.
    const std::string voice = doc["voice"].get<std::string>();
    const long long pre = doc["pre_silence_ms"].get<long long>();
    const long long gap = doc["inter_image_gap_ms"].get<long long>();
    const long long post = doc["post_silence_ms"].get<long long>();
    const fs::path clips = project_dir / "tts_clips";
    fs::create_directories(clips);
    // The anchor's WAVs: the same padded narrations the book lays end to end, made beforehand.
    const fs::path bare = work / "bare";
    fs::create_directories(bare);
    std::string list;
    double book_seconds = 0;
    const std::size_t count = doc["images"].size();
    for (std::size_t k = 0; k < count; ++k) {
        // A reference, so the edits land in `doc` itself; they reach the disk with write_project
        // after the loop.
        Json& entry = doc["images"][k];
        const long long id = entry["id"].get<long long>();
        const std::string text = "Picture number " + std::to_string(id) + " of the harbour walk.";
        entry["description"] = text;
        entry["status"] = "approved";
        // 8000 ms at 24000 Hz in one channel makes 192000 samples.
        tav::media::AudioBuffer tone = tav::media::AudioBuffer::silence(kNarrationMs, 24000, 1);
        auto& samples = tone.samples();
        // The slow sine moves the factor between 0.2 and 1.0 three times a second, so the peaks of
        // the 220 Hz tone swing between 0.05 and 0.25.
        for (std::size_t i = 0; i < samples.size(); ++i) {
            // A voice-like level that rises and falls, so the loudness pass has work to do.
            samples[i] = static_cast<float>(0.25 * std::sin(2 * M_PI * 220.0 * i / 24000.0) *
                                            (0.6 + 0.4 * std::sin(2 * M_PI * 3.0 * i / 24000.0)));
        }
        const fs::path wav = clips / tav::project::narration_file_name(id);
        tone.write_wav(wav);
        // The text passed here is the very string stored as the description, so the take and the
        // entry agree.
        tav::project::record_narration_take(entry, wav, text,
                                            {tav::project::SpeechEngine::System, voice, "", 100},
                                            tone.length_ms());
        const fs::path padded = bare / ("audio_" + std::to_string(id) + ".wav");
        // The last picture is followed by the closing silence instead of the gap: three pictures
        // get gap, gap, post. The returned milliseconds add up to the book's length in seconds,
        // used for the throughput row.
        book_seconds += static_cast<double>(tav::media::build_padded_audio(
                            wav, pre, k + 1 == count ? post : gap, padded)) /
                        1000.0;
        list += tav::media::concat_list_line(padded);
    }
    tav::project::write_project(doc_path, doc);
    {
        // The inner scope closes the file, so the whole list is on disk before FFmpeg opens it.
        std::ofstream file(bare / "list.txt", std::ios::binary);
        file << list;
    }

    // Starting values larger than any real time, so the first round always replaces them.
    double ours_wall = 1e300;
    double ours_cpu = 1e300;
    double bare_wall = 1e300;
    double bare_cpu = 1e300;
    std::size_t reused = 0;
    for (int round = 0; round < o.rounds; ++round) {
        const ProgramUsage ours = measure_program(
            {o.cli.string(), "compose", doc_path.string(), "--audiobook", "--no-video"}, env);
        reused = 0;
        // Counts the CLI's reuse messages in its error output. The count restarts each round, so
        // the closing line reports the last one; stepping `at` forward keeps the search from
        // finding the same match again.
        for (std::size_t at = 0;
             (at = ours.err.find("Using approved audio", at)) != std::string::npos; ++at) {
            ++reused;
        }
        // `-safe 0` lets the concat demuxer accept absolute paths, and `-y` overwrites the file
        // left by the round before.
        const ProgramUsage anchor = measure_program({tav::media::get_ffmpeg().string(),
                                                     "-v",
                                                     "error",
                                                     "-f",
                                                     "concat",
                                                     "-safe",
                                                     "0",
                                                     "-i",
                                                     (bare / "list.txt").string(),
                                                     "-c:a",
                                                     "aac",
                                                     "-b:a",
                                                     tav::config::get_string("AAC_BITRATE"),
                                                     "-ar",
                                                     "48000",
                                                     "-ac",
                                                     "2",
                                                     "-f",
                                                     "ipod",
                                                     "-y",
                                                     (bare / "bare.m4b").string()});
        std::printf("  round %d: tavelorin-cli %.2f s (%.2f s processor), bare ffmpeg %.2f s "
                    "(%.2f s processor)\n",
                    round + 1, ours.wall, ours.cpu, anchor.wall, anchor.cpu);
        std::fflush(stdout);
        // Each minimum is taken on its own, so the best wall time and the best processor time may
        // come from different rounds.
        ours_wall = std::min(ours_wall, ours.wall);
        ours_cpu = std::min(ours_cpu, ours.cpu);
        bare_wall = std::min(bare_wall, anchor.wall);
        bare_cpu = std::min(bare_cpu, anchor.cpu);
    }
    tav::bench::print_table_head();
    const std::string what = "audiobook " + std::to_string(count) + " pictures";
    // The ratio is ours over the anchor's, so lower is better: 3.0 s against 2.0 s gives 1.5, just
    // within the target.
    tav::bench::print_row(what + ": wall time (s)", num(ours_wall), num(bare_wall),
                          num(ours_wall / bare_wall), "<= 1.5");
    tav::bench::print_row(what + ": processor (s)", num(ours_cpu), num(bare_cpu),
                          num(ours_cpu / bare_cpu), "<= 1.5");
    // Here higher is better: a book of 200 s composed in 2 s gives 100.
    tav::bench::print_row("audiobook: seconds of sound per second",
                          num(book_seconds / ours_wall, 0), num(book_seconds / bare_wall, 0), "",
                          "");
    std::printf("(anchor: ffmpeg concat of the same padded WAVs, made beforehand, into AAC in MP4; "
                "ours also measures the loudness, scales the cover from a 12 MP photo and writes "
                "chapters; %zu of %zu narrations reused; load %s)\n",
                reused, count, tav::bench::load_average().c_str());
    // Only the variable's presence counts; even an empty value keeps the folder.
    if (std::getenv("TAV_BENCH_KEEP") == nullptr) {
        fs::remove_all(work);
    } else {
        std::printf("(kept %s)\n", work.c_str());
    }
    return 0;
}

} // namespace

int main(int argc, char** argv) {
    if (VIPS_INIT(argv[0]) != 0) {
        return 2;
    }
    Options o;
    // By default the CLI is looked for beside this executable, whatever the current directory;
    // `--cli` replaces it.
    o.cli = fs::canonical("/proc/self/exe").parent_path() / "tavelorin-cli";
    try {
        for (int i = 1; i < argc; ++i) {
            const std::string arg = argv[i];
            // Each option takes a value, so one check covers them all. It runs before the name is
            // looked at, so an unknown option in last place is also reported as needing a value.
            if (i + 1 >= argc) {
                throw std::invalid_argument(arg + " needs a value");
            }
            if (arg == "--pictures") {
                // Zero and negative numbers become 1, while text that is not a number makes stoi
                // throw and ends in the handler below.
                o.pictures = std::max(1, std::stoi(argv[++i]));
            } else if (arg == "--rounds") {
                o.rounds = std::max(1, std::stoi(argv[++i]));
            } else if (arg == "--cli") {
                o.cli = argv[++i];
            } else {
                throw std::invalid_argument("unknown option " + arg);
            }
        }
        // Must come before run, which reads the anchor's AAC bitrate from this configuration.
        tav::config::reset_to_defaults();
        return run(o);
    } catch (const std::exception& e) {
        std::cerr << "bench_audiobook: " << e.what() << "\n";
        return 1;
    }
}
