// Descriptions of real 24-megapixel photos against the Gemini stand-in, by the window's road
// (the importer's "Generate All Text" on a shown project, Qt's offscreen platform) and by
// `tavelorin-cli describe`: the processor time each spends, which should be the same within 5 %
// since both go through the one describe driver.
//
//   bench_describe_paths [--fixtures DIR] [--count N] [--rounds R] [--cli PATH]
//
// The shared fixtures' 24 MP photo is copied N times (default 20) into a temporary folder and
// imported once; each road then describes a fresh copy of that project. Without the fixtures the
// benchmark says so and ends cleanly.

// GLib's headers come before Qt's, whose "signals" keyword would break them.
#include "core/config.h"
#include "core/heap.h"
#include "core/imaging/intake.h"
#include "core/media/process.h"
#include "core/project/document.h"
#include "core/services/keystore.h"
#include "programs.h"
#include "report.h"
#include "support/gemini_stub.h"
#include "support/private_keyring.h"

#include "app/importer.h"
#include "app/jobs.h"
#include "app/project_model.h"
#include "app/review/panel.h"
#include "app/workflow_host.h"

#include <QApplication>
#include <QEventLoop>
#include <QThread>
#include <QVBoxLayout>
#include <QWidget>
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
#include <unistd.h>
#include <vector>
#include <vips/vips8>

namespace fs = std::filesystem;
using tav::bench::load_average;
using tav::bench::num;
using tav::bench::print_row;
using tav::bench::print_table_head;
using tav::media::run_tracked;
using tav::media::RunOptions;
using Json = nlohmann::ordered_json;
using Env = std::vector<std::pair<std::string, std::string>>;

namespace {

constexpr const char* kPhoto = "unsplash_24mp_progressive.jpg";
constexpr const char* kKey = "AIza-bench-key";

double cpu_seconds_self() {
    rusage u{};
    getrusage(RUSAGE_SELF, &u);
    return static_cast<double>(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
           static_cast<double>(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

double median(std::vector<double> values) {
    std::sort(values.begin(), values.end());
    const std::size_t n = values.size();
    return n % 2 == 1 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2.0;
}

struct Usage {
    double cpu = 0;  // user + system of the whole program
    double run = -1; // the describe run alone, when the program reports it
};

Usage measure(const std::vector<std::string>& command, const Env& env) {
    const tav::bench::ProgramUsage program = tav::bench::measure_program(command, env);
    Usage u;
    u.cpu = program.cpu;
    const auto at = program.out.find("describe-run-cpu ");
    if (at != std::string::npos) {
        u.run = std::atof(program.out.c_str() + at + 17);
    }
    return u;
}

void pump(const std::function<bool()>& done) {
    while (!done()) {
        QApplication::processEvents(QEventLoop::AllEvents, 50);
        QThread::msleep(5);
    }
    QApplication::processEvents();
}

// The window's road, in this (child) process: a shown review panel and status line around the
// importer, as in the main window; prints the processor time of the run from the click to the
// job's end.
int window_road(int argc, char** argv, const fs::path& doc_path, const std::string& base) {
    QApplication app(argc, argv);
    tav::config::set("GEMINI_API_BASE", base);
    tav::services::set_api_key_cache_for_tests(std::string(kKey), true);
    const Json data = tav::project::read_project(doc_path);

    tav::app::Jobs* jobs = nullptr;
    tav::app::ProjectModel model([&jobs] { return jobs != nullptr && jobs->running(); });
    QWidget window;
    window.resize(1180, 760);
    auto* layout = new QVBoxLayout(&window);
    auto* panel = new tav::review::ReviewPanel(
        model, [&jobs] { return jobs != nullptr && jobs->running(); }, &window);
    jobs = new tav::app::Jobs(&window);
    layout->addWidget(panel, 1);
    layout->addWidget(jobs);
    QObject::connect(jobs, &tav::app::Jobs::running_changed, panel,
                     [panel](bool running) { panel->set_busy(running); });
    tav::app::OptionalPath review = doc_path;
    tav::app::WorkflowHost host;
    host.window = &window;
    host.model = &model;
    host.panel = panel;
    host.jobs = jobs;
    host.input = [&] { return data["input_path"]; };
    host.review_path = [&] { return review; };
    host.output_dir = [&] { return tav::app::OptionalPath(doc_path.parent_path()); };
    host.aspect_ratio = [&] { return data["aspect_ratio"].get<std::string>(); };
    host.export_mode = [] { return tav::project::ExportMode::PerImage; };
    tav::app::Importer importer(host);
    window.show();
    // Rows far from the viewport are never built as widgets, so the wait is for the panel's own
    // word that every row is in place.
    bool built = false;
    QObject::connect(panel, &tav::review::ReviewPanel::rows_built, [&built] { built = true; });
    panel->load_project(data, doc_path);
    pump([&] { return built; });

    // The run waits in an event loop of its own, as the window's does, not in a polling one.
    QEventLoop loop;
    QObject::connect(jobs, &tav::app::Jobs::running_changed, &loop, [&loop](bool running) {
        if (!running) {
            loop.quit();
        }
    });
    const double before = cpu_seconds_self();
    importer.generate_all_text();
    if (jobs->running()) {
        loop.exec();
    }
    QApplication::processEvents();
    const double run = cpu_seconds_self() - before;
    const Json saved = tav::project::read_project(doc_path);
    int described = 0;
    for (const auto& entry : saved["images"]) {
        described += tav::project::entry_string(entry, "description").empty() ? 0 : 1;
    }
    std::printf("describe-run-cpu %.3f described %d\n", run, described);
    return described == static_cast<int>(saved["images"].size()) ? 0 : 1;
}

int run(const fs::path& fixtures, int count, int rounds, const fs::path& cli) {
    const fs::path photo = fixtures / "images" / "jpeg" / kPhoto;
    if (!fs::exists(photo)) {
        std::printf("describe, window vs command line: skipped, %s is not there (the shared "
                    "fixtures live beside the project; TAV_FIXTURES_DIR names another place)\n",
                    photo.c_str());
        return 0;
    }
    if (!fs::exists("/usr/bin/time")) {
        std::printf("describe, window vs command line: skipped, /usr/bin/time is needed\n");
        return 0;
    }
    const fs::path work = tav::bench::make_work_folder("describe");
    const fs::path photos = work / "photos";
    fs::create_directories(photos);
    for (int i = 0; i < count; ++i) {
        char name[32];
        std::snprintf(name, sizeof name, "photo%02d.jpg", i);
        fs::copy_file(photo, photos / name);
    }

    // The command line reads the key from the system keyring: a private one, with the key in it.
    tav::test::PrivateKeyring keyring;
    Env env = keyring.environment();
    env.emplace_back("QT_QPA_PLATFORM", "offscreen");
    RunOptions checked;
    checked.capture = true;
    checked.text = true;
    checked.check = true;
    checked.environment = env;
    const fs::path self = fs::read_symlink("/proc/self/exe");
    run_tracked({self.string(), "--save-key"}, checked);

    tav::test::GeminiStub stand_in(kKey);
    const fs::path project = work / "project";
    run_tracked({cli.string(), "import", photos.string(), "--project-dir", project.string()},
                checked);
    const fs::path doc = project / "photos_tavelorin.json";
    const fs::path pristine = work / "pristine.json";
    fs::copy_file(doc, pristine);

    std::printf("describe of %d copies of %s against the Gemini stand-in, load average %s\n", count,
                kPhoto, load_average().c_str());
    std::fflush(stdout);
    // Rounds alternate so that load from elsewhere falls on both alike. The machine's speed drifts
    // by a tenth from one run to the next, so each road's median round counts, not its best.
    std::vector<double> window_runs;
    std::vector<double> window_wholes;
    std::vector<double> command_cpus;
    for (int round = 0; round < rounds; ++round) {
        fs::copy_file(pristine, doc, fs::copy_options::overwrite_existing);
        const Usage window =
            measure({self.string(), "--window", doc.string(), stand_in.base_url()}, env);
        fs::copy_file(pristine, doc, fs::copy_options::overwrite_existing);
        const Usage command = measure(
            {cli.string(), "--api-base", stand_in.base_url(), "describe", doc.string()}, env);
        std::printf("  round %d: window %.2f s CPU for the run (%.2f s for the whole program with "
                    "Qt and the rows); tavelorin-cli describe %.2f s CPU\n",
                    round + 1, window.run, window.cpu, command.cpu);
        std::fflush(stdout);
        window_runs.push_back(window.run);
        window_wholes.push_back(window.cpu);
        command_cpus.push_back(command.cpu);
    }
    const int requests = stand_in.count(tav::test::GeminiStub::Kind::Describe);
    const double window_run = median(window_runs);
    const double window_whole = median(window_wholes);
    const double command_cpu = median(command_cpus);

    print_table_head();
    print_row("describe " + std::to_string(count) + " x 24 MP: CPU (s)", num(window_run),
              num(command_cpu), num(window_run / command_cpu), "0.95-1.05");
    std::printf("(tavelorin: the window's Generate All Text, from the click to the job's end "
                "(%.2f s with Qt's start and the rows); anchor: the whole tavelorin-cli describe "
                "program; medians of %d rounds; load average now %s)\n",
                window_whole, rounds, load_average().c_str());
    fs::remove_all(work);
    return requests == 2 * count * rounds ? 0 : 1;
}

} // namespace

int main(int argc, char** argv) {
    // As the window's own program does.
    tav::keep_freed_memory_for_reuse();
    if (VIPS_INIT(argv[0]) != 0) {
        return 2;
    }
    tav::imaging::configure_image_library();
    try {
        const std::vector<std::string> args(argv + 1, argv + argc);
        if (args.size() == 1 && args[0] == "--save-key") {
            tav::services::save_api_key(kKey);
            return 0;
        }
        if (args.size() == 3 && args[0] == "--window") {
            return window_road(argc, argv, args[1], args[2]);
        }
        fs::path cli = fs::canonical("/proc/self/exe").parent_path() / "tavelorin-cli";
        const char* fixtures_env = std::getenv("TAV_FIXTURES_DIR");
        fs::path fixtures = fixtures_env ? fs::path(fixtures_env) : fs::path("../shared/fixtures");
        int count = 20;
        int rounds = 5;
        for (std::size_t i = 0; i < args.size(); ++i) {
            if (i + 1 >= args.size()) {
                throw std::invalid_argument(args[i] + " needs a value");
            }
            if (args[i] == "--fixtures") {
                fixtures = args[++i];
            } else if (args[i] == "--count") {
                count = std::max(1, std::stoi(args[++i]));
            } else if (args[i] == "--rounds") {
                rounds = std::max(1, std::stoi(args[++i]));
            } else if (args[i] == "--cli") {
                cli = args[++i];
            } else {
                throw std::invalid_argument("unknown option " + args[i]);
            }
        }
        tav::config::reset_to_defaults();
        return run(fixtures, count, rounds, cli);
    } catch (const std::exception& e) {
        std::cerr << "bench_describe_paths: " << e.what() << "\n";
        return 1;
    }
}
