/*
 * Measures the room left on a file system and turns a shortage into an OutOfSpace that names the
 * folder. The check before a render adds up the needs per device and compares each sum with one
 * reading, while the check after a failed write only asks whether the disk is nearly full. Both
 * get their figure from free_space, which uses a replaceable reader guarded by a mutex, or statvfs
 * when none is set. A reading that fails counts as no shortage.
 */
#include "core/disk_space.h"

#include <algorithm>
#include <cstdio>
#include <map>
#include <mutex>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

namespace tav {

namespace fs = std::filesystem;

namespace {

// Below this a disk counts as full: a failed write has just used up what was left.
constexpr std::uintmax_t kFullBelow = 1024 * 1024;

struct Reader {
    std::mutex mutex;
    FreeSpaceReader reader;
};

// Allocated once and never freed, so a call made while static objects are destroyed at exit still
// finds a live mutex.
Reader& reader() {
    static Reader* const instance = new Reader;
    return *instance;
}

std::optional<std::uintmax_t> disk_free_space(const fs::path& folder) {
    struct statvfs info {};
    if (::statvfs(folder.c_str(), &info) != 0) {
        return std::nullopt;
    }
    // The superuser may also write into the blocks a file system keeps back.
    const auto blocks = ::geteuid() == 0 ? info.f_bfree : info.f_bavail;
    // statvfs counts blocks in units of f_frsize, not f_bsize; both factors are widened before
    // multiplying.
    return static_cast<std::uintmax_t>(blocks) * static_cast<std::uintmax_t>(info.f_frsize);
}

// The folder itself, or its nearest parent that exists (a folder the render has yet to make).
fs::path existing(const fs::path& folder) {
    fs::path at = folder.empty() ? fs::path(".") : fs::absolute(folder);
    std::error_code ec;
    // With only /out present, /out/a/b climbs to /out. The root is its own parent, which ends the
    // loop.
    while (!fs::exists(at, ec) && at.has_parent_path() && at.parent_path() != at) {
        at = at.parent_path();
    }
    return at;
}

} // namespace

std::optional<std::uintmax_t> free_space(const fs::path& folder) {
    FreeSpaceReader stand_in;
    {
        Reader& r = reader();
        std::lock_guard lock(r.mutex);
        stand_in = r.reader;
    }
    return stand_in ? stand_in(folder) : disk_free_space(folder);
}

void set_free_space_reader(FreeSpaceReader stand_in) {
    Reader& r = reader();
    std::lock_guard lock(r.mutex);
    r.reader = std::move(stand_in);
}

std::string size_text(std::uintmax_t bytes) {
    char text[32];
    // The unit is chosen before rounding, so 999999999 bytes reads "1000 MB".
    if (bytes >= 1000ULL * 1000 * 1000) {
        std::snprintf(text, sizeof text, "%.1f GB", static_cast<double>(bytes) / 1e9);
    } else if (bytes >= 1000ULL * 1000) {
        std::snprintf(text, sizeof text, "%.0f MB", static_cast<double>(bytes) / 1e6);
    } else {
        std::snprintf(text, sizeof text, "%.0f KB", static_cast<double>(bytes) / 1e3);
    }
    return text;
}

fs::path known_folder(const fs::path& folder) {
    std::error_code ec;
    const fs::path temp = fs::temp_directory_path(ec);
    if (!ec && !temp.empty()) {
        const fs::path root = fs::absolute(temp).lexically_normal();
        const fs::path inside = fs::absolute(folder).lexically_normal().lexically_relative(root);
        // For /tmp/tavelorin-x/a this is "tavelorin-x", which yields /tmp; a path outside the
        // temporary folder starts with ".." and is returned unchanged.
        const std::string first = inside.empty() ? std::string() : inside.begin()->string();
        if (first.rfind("tavelorin", 0) == 0 || first.rfind("Tavelorin", 0) == 0) {
            return root;
        }
    }
    return folder;
}

void require_free_space(const std::vector<SpaceNeed>& needs) {
    // Folders on one file system draw on the same free space.
    struct Disk {
        std::vector<fs::path> folders;
        std::uintmax_t needed = 0;
    };
    std::map<dev_t, Disk> disks;
    // Keeps devices in the order of the needs, so the first short one listed is reported; the map
    // sorts by device number.
    std::vector<dev_t> order;
    for (const SpaceNeed& need : needs) {
        struct stat info {};
        if (::stat(existing(need.folder).c_str(), &info) != 0) {
            continue;
        }
        auto [it, fresh] = disks.try_emplace(info.st_dev);
        if (fresh) {
            order.push_back(info.st_dev);
        }
        const fs::path shown = known_folder(need.folder);
        if (std::find(it->second.folders.begin(), it->second.folders.end(), shown) ==
            it->second.folders.end()) {
            it->second.folders.push_back(shown);
        }
        // Added even when the folder is already listed: needs of 700 MB and 600 MB on one disk
        // require 1.3 GB.
        it->second.needed += need.bytes;
    }
    for (dev_t device : order) {
        const Disk& disk = disks[device];
        const auto free = free_space(existing(disk.folders.front()));
        if (!free || *free >= disk.needed) {
            continue;
        }
        std::string where;
        for (std::size_t i = 0; i < disk.folders.size(); ++i) {
            where += (i == 0 ? "" : " and ") + disk.folders[i].string();
        }
        throw OutOfSpace("Not enough free space in " + where + ": " + size_text(disk.needed) +
                         " needed, " + size_text(*free) + " free");
    }
}

// Matches the English system messages for ENOSPC and EDQUOT; translated ones are not recognised.
bool says_disk_full(std::string_view text) {
    return text.find("No space left on device") != std::string_view::npos ||
           text.find("Disk quota exceeded") != std::string_view::npos;
}

void throw_if_disk_full(const fs::path& folder, const std::string& what) {
    const auto free = free_space(existing(folder));
    if (free && *free < kFullBelow) {
        throw_disk_full(folder, what);
    }
}

void throw_disk_full(const fs::path& folder, const std::string& what) {
    throw OutOfSpace("Not enough free space in " + known_folder(folder).string() + ": " + what +
                     ".");
}

} // namespace tav
