// A private temporary folder, removed with everything in it when the owner goes away.
#pragma once

#include <filesystem>
#include <string>

namespace tav {

class TempFolder {
public:
    // Creates "<system temp>/<prefix>-XXXXXX" (mode 0700). Throws std::system_error on failure.
    explicit TempFolder(const std::string& prefix = "tavelorin");
    ~TempFolder();
    TempFolder(const TempFolder&) = delete;
    TempFolder& operator=(const TempFolder&) = delete;
    const std::filesystem::path& path() const { return path_; }
    std::filesystem::path operator/(const std::string& name) const { return path_ / name; }

private:
    std::filesystem::path path_;
};

} // namespace tav
