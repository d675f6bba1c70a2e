// Free space on the disks a render writes to: reading it, checking it against what a render
// needs before it starts, and the sentence a write gets when it failed because a disk was full.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace tav {

// A write failed, or would fail, because a disk has no room for it. The message names the folder
// the user knows ("Not enough free space in /tmp: …").
class OutOfSpace : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// The bytes this program may still write in `folder`'s file system; nothing when that cannot be
// read.
std::optional<std::uintmax_t> free_space(const std::filesystem::path& folder);

// Stands in for every later free_space reading (tests); an empty function brings back the disks'.
using FreeSpaceReader =
    std::function<std::optional<std::uintmax_t>(const std::filesystem::path& folder)>;
void set_free_space_reader(FreeSpaceReader reader);

// "1.2 GB", "300 MB", "12 KB": decimal units, as file managers show sizes.
std::string size_text(std::uintmax_t bytes);

// The folder a user knows a path by: the system's temporary folder for anything inside one of
// our private working folders there (their names are long and change), else the path itself.
std::filesystem::path known_folder(const std::filesystem::path& folder);

struct SpaceNeed {
    std::filesystem::path folder; // exists, or has an existing parent
    std::uintmax_t bytes = 0;
};

// Throws OutOfSpace ("Not enough free space in /tmp: 1.2 GB needed, 300 MB free") when a file
// system has less room than the folders on it need together. A folder whose free space cannot be
// read is not held against the render.
void require_free_space(const std::vector<SpaceNeed>& needs);

// True when a program's error output says that a disk was full.
bool says_disk_full(std::string_view text);

// For writers that fail without saying why (espeak-ng, libsndfile, libvips): throws OutOfSpace
// "Not enough free space in {folder}: {what}." when `folder`'s disk is full or as good as full,
// and returns otherwise, leaving the caller to report its own error.
void throw_if_disk_full(const std::filesystem::path& folder, const std::string& what);

// OutOfSpace for a write into `folder` that is known to have failed for lack of room.
[[noreturn]] void throw_disk_full(const std::filesystem::path& folder, const std::string& what);

} // namespace tav
