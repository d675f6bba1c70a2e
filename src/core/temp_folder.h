// A private temporary folder, removed with everything in it when the owner goes away.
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

// A hidden name beside `target` for a file being made,
// ".{stem}.partial-p{pid}s{start}-XXXXXXXX{ext}", to be renamed onto `target` once complete. The
// owner in the name lets a later run tell a partial whose maker was killed.
std::filesystem::path owned_partial_path(const std::filesystem::path& target);

// Removes the partial files in `folder` (named by owned_partial_path) whose owner process no
// longer runs: what a killed export left. Files of running programs and of other users stay.
// Returns how many were removed; never throws.
std::size_t remove_abandoned_partials(const std::filesystem::path& folder);

} // namespace tav
