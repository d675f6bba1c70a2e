// How many processors this process may actually use: the ones its affinity mask allows (taskset,
// a container's cpuset) and no more than its cgroup's processor quota, rather than the machine's
// count that std::thread::hardware_concurrency() reports.
#pragma once

#include <cstddef>
#include <string>

namespace tav {

// At least 1.
std::size_t usable_processors();

// The whole processors a cgroup v2 "cpu.max" line ("200000 100000", "max 100000") allows,
// rounded up; 0 when it sets no limit or cannot be read.
std::size_t processors_of_cpu_max(const std::string& line);

} // namespace tav
