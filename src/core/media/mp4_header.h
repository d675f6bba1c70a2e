#pragma once

#include <filesystem>
#include <optional>

namespace tav::media {

// The length an MP4 (or QuickTime) file declares in its movie header, in whole ms (fraction cut
// off), read from the file's boxes without starting a program; nullopt when the file is not such
// a file or its header cannot be found or read.
std::optional<long long> mp4_duration_ms(const std::filesystem::path& path);

} // namespace tav::media
