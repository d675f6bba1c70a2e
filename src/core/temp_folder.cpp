#include "core/temp_folder.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <optional>
#include <random>
#include <regex>
#include <sstream>
#include <sys/stat.h>
#include <system_error>
#include <unistd.h>

namespace tav {

namespace {

// When the process with this id started, in clock ticks since boot (field 22 of its stat
// line); nothing when no such process runs. Together with the id it names one process for good:
// an id given to a later process comes with another start time.
std::optional<unsigned long long> process_start(long long pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    std::string line;
    if (!std::getline(in, line)) {
        return std::nullopt;
    }
    const auto close = line.rfind(')');
    if (close == std::string::npos) {
        return std::nullopt;
    }
    std::istringstream fields(line.substr(close + 1));
    std::string field;
    // The fields after the name start at the third; the start time is the twenty-second.
    for (int index = 3; index <= 22 && fields >> field; ++index) {
        if (index == 22) {
            try {
                return std::stoull(field);
            } catch (const std::exception&) {
                return std::nullopt;
            }
        }
    }
    return std::nullopt;
}

// "-p{pid}s{start}": the owner, written into the folder's name so the folder itself holds only
// what its owner puts there.
std::string owner_tag() {
    const long long pid = ::getpid();
    return "-p" + std::to_string(pid) + "s" + std::to_string(process_start(pid).value_or(0));
}

// Whether the owner named by these two fields is gone: a malformed tag counts as running, so that
// nothing is removed on a guess.
bool owner_gone(const std::string& pid_text, const std::string& start_text) {
    try {
        const auto running = process_start(std::stoll(pid_text));
        return !running || *running != std::stoull(start_text);
    } catch (const std::exception&) {
        return false;
    }
}

// Only our own entries of the given kind, never through a link.
bool owned_by_us(const std::filesystem::path& path, bool folder) {
    struct stat info {};
    return ::lstat(path.c_str(), &info) == 0 && info.st_uid == ::getuid() &&
           (folder ? S_ISDIR(info.st_mode) : S_ISREG(info.st_mode));
}

} // namespace

TempFolder::TempFolder(const std::string& prefix) {
    std::string pattern =
        (std::filesystem::temp_directory_path() / (prefix + owner_tag() + "-XXXXXX")).string();
    if (::mkdtemp(pattern.data()) == nullptr) {
        throw std::system_error(errno, std::generic_category(),
                                "Couldn't create a temporary folder");
    }
    path_ = pattern;
}

TempFolder::~TempFolder() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
}

std::size_t remove_abandoned_temp_folders(const std::filesystem::path& root) {
    static const std::regex ours(R"(^[Tt]avelorin.*-p(\d+)s(\d+)-[A-Za-z0-9]{6}$)");
    std::size_t removed = 0;
    std::error_code ec;
    for (const auto& item : std::filesystem::directory_iterator(root, ec)) {
        const std::string name = item.path().filename().string();
        std::smatch match;
        if (!std::regex_match(name, match, ours)) {
            continue;
        }
        if (!owned_by_us(item.path(), true) || !owner_gone(match[1].str(), match[2].str())) {
            continue;
        }
        std::error_code gone;
        std::filesystem::remove_all(item.path(), gone);
        if (!gone) {
            ++removed;
        }
    }
    return removed;
}

std::filesystem::path owned_partial_path(const std::filesystem::path& target) {
    std::random_device rd;
    char suffix[16];
    std::snprintf(suffix, sizeof suffix, "%08x", static_cast<unsigned>(rd()));
    return target.parent_path() / ("." + target.stem().string() + ".partial" + owner_tag() + "-" +
                                   suffix + target.extension().string());
}

std::size_t remove_abandoned_partials(const std::filesystem::path& folder) {
    static const std::regex partial(R"(^\..*\.partial-p(\d+)s(\d+)-[0-9a-f]{8}(\.[^./]*)?$)");
    std::size_t removed = 0;
    std::error_code ec;
    for (const auto& item : std::filesystem::directory_iterator(folder, ec)) {
        const std::string name = item.path().filename().string();
        std::smatch match;
        if (!std::regex_match(name, match, partial) || !owned_by_us(item.path(), false) ||
            !owner_gone(match[1].str(), match[2].str())) {
            continue;
        }
        std::error_code gone;
        if (std::filesystem::remove(item.path(), gone) && !gone) {
            ++removed;
        }
    }
    return removed;
}

} // namespace tav
