// What a process makes only for a while: a private temporary folder, and a file being made under
// a hidden name beside where it will stand. Both carry their owner in their name and are removed
// when the owner goes away; what a killed owner leaves, a later run removes.
#pragma once

#include <filesystem>
#include <string>

namespace tav {

class TempFolder {
public:
    // Creates "<system temp>/<prefix>-p<pid>s<start>-XXXXXX" (mode 0700): the name records the
    // owner process, so a later run can tell a folder whose owner was killed. Throws
    // std::system_error on failure.
    explicit TempFolder(const std::string& prefix = "tavelorin");
    ~TempFolder();
    TempFolder(const TempFolder&) = delete;
    TempFolder& operator=(const TempFolder&) = delete;
    const std::filesystem::path& path() const { return path_; }
    std::filesystem::path operator/(const std::string& name) const { return path_ / name; }

private:
    std::filesystem::path path_;
};

// Removes what killed runs left behind in `root`: the private folders ("tavelorin…"/"Tavelorin…")
// whose owner process no longer runs. Folders of running programs, of other users and without an
// owner in their name are left alone. Returns how many were removed; never throws.
std::size_t remove_abandoned_temp_folders(
    const std::filesystem::path& root = std::filesystem::temp_directory_path());

// A file being made under a hidden name beside its destination, the name of partial_path (mode
// 0600, the extension kept for writers that go by it), removed again unless it is put in place. Its folder is recorded under
// config::app_state_dir() while it exists, so that remove_abandoned_partial_files finds it when
// the owner is killed first.
class PartialFile {
public:
    // Throws std::system_error when the file cannot be made.
    explicit PartialFile(const std::filesystem::path& destination);
    ~PartialFile();
    PartialFile(const PartialFile&) = delete;
    PartialFile& operator=(const PartialFile&) = delete;
    const std::filesystem::path& path() const { return path_; }
    // Renames the file onto `target`, a name in the same folder. Without `replace` an existing
    // `target` is never replaced: false, and the file stays partial. Throws std::system_error on
    // any other failure.
    bool place(const std::filesystem::path& target, bool replace);

private:
    std::filesystem::path path_;
    bool placed_ = false;
};

// For a process about to end at once (a second Ctrl-C): removes every partial file it is making
// and keeps any new one from being made or placed until it has ended.
void remove_partial_files_before_exit();

// Removes what killed runs left behind: in the folders that owners which no longer run recorded,
// what remove_abandoned_partials removes. Returns how many were removed; never throws.
std::size_t remove_abandoned_partial_files();

// The hidden name a file is made under beside `target` until it is complete:
// ".{stem}.partial-p{pid}s{start}-{8 hex digits}{ext}". The owner in the name lets a later run
// tell the leftover of a killed writer from a file still being written.
std::filesystem::path partial_path(const std::filesystem::path& target);

// Removes from `folder` (not below it) the hidden partial files of the name above, and files
// named after one (a writer's own temporary beside its partial), whose owner no longer runs.
// Files of running programs, of other users and of other names are left alone. Returns how many
// were removed; never throws.
std::size_t remove_abandoned_partials(const std::filesystem::path& folder);

} // namespace tav
