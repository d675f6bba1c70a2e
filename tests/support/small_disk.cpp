/*
 * Mounts a size-limited tmpfs inside a temporary folder and fills it on demand, and lets a test
 * replace the free-space reader for a scope.
 */
#include "support/small_disk.h"

#include "core/disk_space.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/mount.h>
#include <unistd.h>
#include <vector>

namespace tav::test {

namespace fs = std::filesystem;

SmallDisk::SmallDisk(std::uintmax_t bytes) : path_(holder_.path() / "disk") {
    fs::create_directory(path_);
    const std::string options = "size=" + std::to_string(bytes) + ",mode=0700";
    if (::mount("tavtest", path_.c_str(), "tmpfs", MS_NOSUID | MS_NODEV, options.c_str()) != 0) {
        skip_reason_ = std::string("cannot mount a small tmpfs here: ") + std::strerror(errno);
    }
}

SmallDisk::~SmallDisk() {
    // An empty reason means the mount succeeded; it must be detached before holder_, destroyed
    // after this body, removes its folder.
    if (skip_reason_.empty()) {
        ::umount2(path_.c_str(), MNT_DETACH);
    }
}

// Call only when skip_reason() is empty: otherwise path_ is a plain folder and this fills the disk
// beneath it.
void SmallDisk::fill(std::uintmax_t leave) const {
    const int fd = ::open((path_ / "filler").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
    if (fd < 0) {
        return;
    }
    const std::vector<char> block(1 << 16, 'x');
    while (::write(fd, block.data(), block.size()) > 0) {
    }
    // Single bytes use up a remainder too small for a 64 KiB block.
    while (::write(fd, block.data(), 1) > 0) {
    }
    const off_t size = ::lseek(fd, 0, SEEK_END);
    // With size 1048576 and leave 4096, the file is cut to 1044480 bytes; a leave above size cuts
    // it to 0.
    if (leave > 0 && size > 0) {
        [[maybe_unused]] const int rc =
            ::ftruncate(fd, std::max<off_t>(0, size - static_cast<off_t>(leave)));
    }
    ::close(fd);
}

ScopedFreeSpace::ScopedFreeSpace(
    std::function<std::optional<std::uintmax_t>(const fs::path&)> reader) {
    set_free_space_reader(std::move(reader));
}

ScopedFreeSpace::~ScopedFreeSpace() {
    set_free_space_reader({});
}

} // namespace tav::test
