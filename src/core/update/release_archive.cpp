/*
 * Walks a gzip-compressed tar once through libarchive and reports what it finds in an
 * ArchiveListing, writing nothing to disk. Each header first passes the stream-size limit and the
 * entry count, then entry_problem, then the running sum of declared sizes; the first failure ends
 * the walk. Read failures go to `unreadable` and broken rules to `refusal`, so a caller has to
 * test both before it relies on `version`.
 */
#include "core/update/release_archive.h"

#include "core/json_io.h"

#include <algorithm>
#include <archive.h>
#include <archive_entry.h>
#include <memory>
#include <sys/stat.h>
#include <system_error>

namespace tav::update {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kRoot = "tavelorin";
constexpr std::size_t kMaxVersionBytes = 256;
// Per entry: its header block, a long name's extension header and the padding of its data.
constexpr long long kHeaderRoom = 4096;
constexpr long long kStreamSlack = 1024 * 1024;

// Tar tools often write "./tavelorin/x" for "tavelorin/x"; the loop also reduces "././tavelorin/x"
// to the same name.
std::string without_dot_slash(std::string name) {
    while (name.starts_with("./")) {
        name.erase(0, 2);
    }
    return name;
}

// Returns the reason to refuse an entry, or an empty string when it passes. Name checks come first
// because the later messages quote the name.
std::string entry_problem(archive_entry* entry) {
    const char* raw = archive_entry_pathname(entry);
    if (raw == nullptr) {
        return "it holds an entry without a readable name";
    }
    const std::string name = raw;
    const std::string quoted = "'" + safe_excerpt(name) + "'";
    if (name.empty()) {
        return "it holds an entry without a name";
    }
    if (name.front() == '/') {
        return "it holds an absolute path, " + quoted;
    }
    // Compares whole path components, so "tavelorin/a..b" passes while "tavelorin/x/../y" is
    // refused.
    for (const auto& part : fs::path(name)) {
        if (part == "..") {
            return "it holds a path that leaves its folder, " + quoted;
        }
    }
    const std::string inside = without_dot_slash(name);
    // The slash is part of the prefix test; without it "tavelorin-old/x" would count as inside the
    // root.
    if (inside != kRoot && !inside.starts_with(std::string(kRoot) + "/")) {
        return "it holds a path outside " + std::string(kRoot) + "/, " + quoted;
    }
    // Tested before the type, because a tar hard link can be reported as a regular file and would
    // pass the switch below.
    if (archive_entry_hardlink(entry) != nullptr) {
        return "it holds a hard link, " + quoted;
    }
    switch (archive_entry_filetype(entry)) {
    case AE_IFREG:
    case AE_IFDIR:
        break;
    case AE_IFLNK:
        return "it holds a symbolic link, " + quoted;
    default:
        return "it holds a special file, " + quoted;
    }
    const auto mode = archive_entry_mode(entry);
    if ((mode & (S_ISUID | S_ISGID)) != 0) {
        return "it holds a setuid or setgid entry, " + quoted;
    }
    if ((mode & S_IWOTH) != 0) {
        return "it holds a world-writable entry, " + quoted;
    }
    return {};
}

} // namespace

ArchiveListing list_release_archive(const fs::path& path) {
    ArchiveListing listing;
    std::error_code ec;
    const auto archive_size = static_cast<long long>(fs::file_size(path, ec));
    if (ec) {
        listing.unreadable = safe_excerpt(ec.message());
        return listing;
    }
    // The ratio decides for archives under 512 MiB: 10 MiB may expand to 80 MiB. From 512 MiB on,
    // the fixed 4 GiB limit applies.
    const long long limit = std::min(kMaxExpandedBytes, archive_size * kMaxExpansionRatio);
    const std::string too_large =
        archive_size * kMaxExpansionRatio < kMaxExpandedBytes
            ? "it expands to more than " + std::to_string(kMaxExpansionRatio) +
                  " times its own size"
            : "it expands to more than " + std::to_string(kMaxExpandedBytes >> 30) + " GiB";

    std::unique_ptr<archive, decltype(&archive_read_free)> a(archive_read_new(),
                                                             &archive_read_free);
    archive_read_support_filter_gzip(a.get());
    archive_read_support_format_tar(a.get());
    auto fail = [&] {
        const char* error = archive_error_string(a.get());
        listing.unreadable = error != nullptr ? safe_excerpt(error) : std::string("unknown error");
        return listing;
    };
    if (archive_read_open_filename(a.get(), path.c_str(), 65536) != ARCHIVE_OK) {
        return fail();
    }
    // Declared sizes are summed before any entry's data is decompressed (skipping it would
    // decompress it). The tar stream itself is held to the same limit plus room for the headers
    // and padding, so that no filler between entries escapes the count.
    long long declared = 0;
    for (;;) {
        archive_entry* entry = nullptr;
        const int rc = archive_read_next_header(a.get(), &entry);
        const long long stream = archive_filter_bytes(a.get(), 0);
        // `entries` does not yet include the header just read, hence the +2, which leaves room for
        // that one and one more. The test runs before `rc` is looked at, so the stream is also
        // measured at the end of the archive and after a read error.
        if (stream > limit + (listing.entries + 2) * kHeaderRoom + kStreamSlack) {
            listing.expanded_bytes = stream;
            listing.refusal = too_large;
            return listing;
        }
        if (rc == ARCHIVE_EOF) {
            break;
        }
        // A warning still delivers a usable entry; codes below ARCHIVE_WARN are real failures.
        if (rc < ARCHIVE_WARN) {
            return fail();
        }
        if (++listing.entries > kMaxArchiveEntries) {
            listing.refusal =
                "it holds more than " + std::to_string(kMaxArchiveEntries) + " entries";
            return listing;
        }
        listing.refusal = entry_problem(entry);
        if (!listing.refusal.empty()) {
            return listing;
        }
        const long long size = archive_entry_size_is_set(entry) ? archive_entry_size(entry) : 0;
        if (size < 0) {
            listing.unreadable = "an entry has a negative size";
            return listing;
        }
        // Comparing against the room left avoids overflow in the sum. With a limit of 100 and 90
        // declared, a size of 20 exceeds the remaining 10 and gives 101, which the next test
        // refuses.
        declared = size > limit - declared ? limit + 1 : declared + size;
        listing.expanded_bytes = declared;
        if (declared > limit) {
            listing.refusal = too_large;
            return listing;
        }
        if (without_dot_slash(archive_entry_pathname(entry)) == "tavelorin/VERSION" &&
            archive_entry_filetype(entry) == AE_IFREG) {
            std::string text;
            char buffer[256];
            la_ssize_t n = 0;
            // The size is tested before each append, so `text` can reach at most 512 bytes however
            // long the entry is. Passing 256 is enough to know that it is no version.
            while ((n = archive_read_data(a.get(), buffer, sizeof buffer)) > 0 &&
                   text.size() <= kMaxVersionBytes) {
                text.append(buffer, static_cast<std::size_t>(n));
            }
            if (n < 0) {
                return fail();
            }
            // A version is one short line; anything longer is not one.
            listing.version =
                text.size() <= kMaxVersionBytes ? std::optional(trim_space(text)) : std::nullopt;
        }
    }
    // An archive of nothing is no release; libarchive reports an empty input as a clean end.
    if (listing.entries == 0) {
        listing.unreadable = "it holds no files";
    }
    return listing;
}

} // namespace tav::update
