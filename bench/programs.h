// What the benchmarks need around the programs they time: a private work folder, the load
// average to print beside the figures, and a program run under /usr/bin/time -v, which reports
// what the program itself used.
#pragma once

#include "core/media/process.h"

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <string>
#include <unistd.h>
#include <utility>
#include <vector>

namespace tav::bench {

// A fresh folder tav-bench-<name>-XXXXXX in the temporary directory.
inline std::filesystem::path make_work_folder(const std::string& name) {
    std::string pattern =
        (std::filesystem::temp_directory_path() / ("tav-bench-" + name + "-XXXXXX")).string();
    if (::mkdtemp(pattern.data()) == nullptr) {
        throw std::runtime_error("cannot create a temporary folder");
    }
    return pattern;
}

inline std::string load_average() {
    std::ifstream in("/proc/loadavg");
    std::string line;
    std::getline(in, line);
    return line;
}

struct ProgramUsage {
    double wall = 0;    // seconds, as this process waited for it
    double cpu = 0;     // user + system seconds of the program
    double peak_mb = 0; // its largest resident set
    std::string out;    // what it printed
    std::string err;    // what it wrote to standard error, with the report of time after it
};

// Runs `command` under /usr/bin/time -v; a failure of the program ends the benchmark.
inline ProgramUsage measure_program(std::vector<std::string> command,
                                    std::vector<std::pair<std::string, std::string>> env = {}) {
    command.insert(command.begin(), {"/usr/bin/time", "-v"});
    media::RunOptions options;
    options.capture = true;
    options.text = true;
    options.check = true;
    options.environment = std::move(env);
    const auto start = std::chrono::steady_clock::now();
    const auto result = media::run_tracked(command, options);
    ProgramUsage u;
    u.wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    u.out = result.stdout_data.value_or("");
    u.err = result.stderr_data.value_or("");
    const auto field = [&u](const std::string& key) {
        const auto at = u.err.rfind(key);
        return at == std::string::npos ? 0.0 : std::atof(u.err.c_str() + at + key.size());
    };
    u.cpu = field("User time (seconds):") + field("System time (seconds):");
    u.peak_mb = field("Maximum resident set size (kbytes):") / 1024.0;
    return u;
}

} // namespace tav::bench
