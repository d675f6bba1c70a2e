// A small file system of a test's own (tmpfs), for what happens when a disk fills up. Mounting
// needs the right to (root with CAP_SYS_ADMIN, as in CI); where it is missing, tests skip.
#pragma once

#include "support/temp_dir.h"

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>

namespace tav::test {

class SmallDisk {
public:
    explicit SmallDisk(std::uintmax_t bytes);
    ~SmallDisk();
    SmallDisk(const SmallDisk&) = delete;
    SmallDisk& operator=(const SmallDisk&) = delete;

    // Empty when mounted, else why it could not be (for GTEST_SKIP).
    const std::string& skip_reason() const { return skip_reason_; }
    const std::filesystem::path& path() const { return path_; }
    // Writes a file that takes all the room there is but `leave` bytes.
    void fill(std::uintmax_t leave = 0) const;

private:
    TempDir holder_;
    std::filesystem::path path_;
    std::string skip_reason_;
};

// Free-space readings answered by `reader` for as long as the object lives.
class ScopedFreeSpace {
public:
    explicit ScopedFreeSpace(
        std::function<std::optional<std::uintmax_t>(const std::filesystem::path&)> reader);
    ~ScopedFreeSpace();
    ScopedFreeSpace(const ScopedFreeSpace&) = delete;
    ScopedFreeSpace& operator=(const ScopedFreeSpace&) = delete;
};

} // namespace tav::test
