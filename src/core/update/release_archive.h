// Listing a release archive (a .tar.gz of the installed tree) without extracting anything, in one
// pass: every entry must be a plain file or folder under tavelorin/, with no setuid, setgid or
// world-writable mode, and the whole must stay small enough to be no decompression bomb.
#pragma once

#include <filesystem>
#include <optional>
#include <string>

namespace tav::update {

inline constexpr long long kMaxArchiveEntries = 100000;
inline constexpr long long kMaxExpandedBytes = 4LL * 1024 * 1024 * 1024;
inline constexpr long long kMaxExpansionRatio = 8;

// What one walk through a release archive found.
struct ArchiveListing {
    std::string unreadable;             // why the archive cannot be read, when it cannot
    std::string refusal;                // the first rule an entry breaks, as a reason for the user
    std::optional<std::string> version; // the trimmed text of tavelorin/VERSION
    long long entries = 0;
    long long expanded_bytes = 0; // the entries' sizes added up (or the stream, when it ran over)
};

// Reads the archive once; stops at the first entry that breaks a rule.
ArchiveListing list_release_archive(const std::filesystem::path& path);

} // namespace tav::update
