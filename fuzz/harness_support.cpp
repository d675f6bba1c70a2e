/*
 * Gives fuzz targets a reusable in-memory file, a fatal invariant check, a way to mute stdout and
 * a scratch folder. Setup and write failures abort, as broken invariants do, so the fuzzer stops
 * there. The scratch path is process-wide state, created on first use and removed at normal exit.
 */
#include "harness_support.h"

#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <stdexcept>
#include <sys/mman.h>
#include <unistd.h>

namespace tav::fuzz {

namespace fs = std::filesystem;

MemoryFile::MemoryFile() : fd_(::memfd_create("fuzz-input", MFD_CLOEXEC)) {
    if (fd_ < 0) {
        std::perror("memfd_create");
        std::abort();
    }
}

MemoryFile::~MemoryFile() {
    ::close(fd_);
}

// Truncating first keeps a longer previous input from leaving its tail behind. pwrite doesn't move
// the offset, so the rewind is separate.
void MemoryFile::fill(std::string_view bytes) {
    if (::ftruncate(fd_, 0) != 0 ||
        ::pwrite(fd_, bytes.data(), bytes.size(), 0) != static_cast<ssize_t>(bytes.size()) ||
        ::lseek(fd_, 0, SEEK_SET) != 0) {
        std::perror("memory file");
        std::abort();
    }
}

// The path works only in this process and while the object lives.
fs::path MemoryFile::path() const {
    return fs::path("/proc/self/fd") / std::to_string(fd_);
}

void require(bool condition, const char* what) {
    if (!condition) {
        std::fprintf(stderr, "invariant broken: %s\n", what);
        std::abort();
    }
}

void silence_stdout() {
    const int null_fd = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
    if (null_fd >= 0) {
        ::dup2(null_fd, STDOUT_FILENO);
        ::close(null_fd);
    }
}

namespace {

fs::path g_scratch;

void remove_scratch() {
    std::error_code ec;
    fs::remove_all(g_scratch, ec);
}

} // namespace

fs::path scratch_folder() {
    if (g_scratch.empty()) {
        // Memory-backed when the machine has it: these files are rewritten for every input.
        const fs::path base =
            fs::is_directory("/dev/shm") ? fs::path("/dev/shm") : fs::temp_directory_path();
        std::string pattern = (base / "tavelorin-fuzz-XXXXXX").string();
        // mkdtemp replaces the X's inside pattern itself, so pattern then holds the real name.
        if (::mkdtemp(pattern.data()) == nullptr) {
            std::perror("mkdtemp");
            std::abort();
        }
        g_scratch = pattern;
        std::atexit(remove_scratch);
    }
    return g_scratch;
}

} // namespace tav::fuzz
