// What the harnesses share: input presented as a file, and invariants that stop the run.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

namespace tav::fuzz {

// A file that lives in memory, so that each input can be read the way the program reads a file
// (by descriptor or by path) without touching the disk.
class MemoryFile {
public:
    MemoryFile();
    MemoryFile(const MemoryFile&) = delete;
    MemoryFile& operator=(const MemoryFile&) = delete;
    ~MemoryFile();

    // Replaces the whole content with `bytes` and rewinds.
    void fill(std::string_view bytes);
    int fd() const { return fd_; }
    // A path that opens this file afresh ("/proc/self/fd/N").
    std::filesystem::path path() const;

private:
    int fd_ = -1;
};

// The input as text.
inline std::string_view as_text(const std::uint8_t* data, std::size_t size) {
    return {reinterpret_cast<const char*>(data), size};
}

// A broken invariant is a finding like a crash: print `what` and abort so libFuzzer keeps the
// input.
void require(bool condition, const char* what);

// Sends standard output to /dev/null: the code under test prints one line per rejected file,
// which would drown libFuzzer's own report (on standard error).
void silence_stdout();

// A fresh folder for the run, removed at exit.
std::filesystem::path scratch_folder();

} // namespace tav::fuzz
