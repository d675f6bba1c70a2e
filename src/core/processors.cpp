#include "core/processors.h"

#include <algorithm>
#include <fstream>
#include <sched.h>
#include <sstream>
#include <thread>

namespace tav {

namespace {

std::size_t affinity_processors() {
    cpu_set_t set;
    CPU_ZERO(&set);
    if (::sched_getaffinity(0, sizeof set, &set) == 0) {
        const int count = CPU_COUNT(&set);
        if (count > 0) {
            return static_cast<std::size_t>(count);
        }
    }
    return std::max(1u, std::thread::hardware_concurrency());
}

// The quota of the cgroup this process is in (cgroup v2 keeps it in its own folder; a process
// in the root group or under cgroup v1 has no file there, which means no limit we can read).
std::size_t quota_processors() {
    std::ifstream self("/proc/self/cgroup");
    std::string line;
    std::string group;
    while (std::getline(self, line)) {
        if (line.rfind("0::", 0) == 0) {
            group = line.substr(3);
        }
    }
    std::ifstream max("/sys/fs/cgroup" + group + "/cpu.max");
    std::string quota;
    if (!std::getline(max, quota)) {
        return 0;
    }
    return processors_of_cpu_max(quota);
}

} // namespace

std::size_t processors_of_cpu_max(const std::string& line) {
    std::istringstream fields(line);
    std::string quota;
    long long period = 0;
    if (!(fields >> quota >> period) || quota == "max" || period <= 0) {
        return 0;
    }
    long long allowed = 0;
    try {
        allowed = std::stoll(quota);
    } catch (...) {
        return 0;
    }
    if (allowed <= 0) {
        return 0;
    }
    return static_cast<std::size_t>((allowed + period - 1) / period);
}

std::size_t usable_processors() {
    const std::size_t affinity = affinity_processors();
    const std::size_t quota = quota_processors();
    return quota > 0 ? std::max<std::size_t>(1, std::min(affinity, quota)) : affinity;
}

} // namespace tav
