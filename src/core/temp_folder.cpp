#include "core/temp_folder.h"

#include "core/config.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <fstream>
#include <mutex>
#include <optional>
#include <random>
#include <regex>
#include <set>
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

// Whether the process named in an owner tag's two numbers has gone: its id is free, or now
// names a process that started at another time.
bool owner_gone(const std::string& pid_text, const std::string& start_text) {
    try {
        const auto running = process_start(std::stoll(pid_text));
        return !running || *running != std::stoull(start_text);
    } catch (const std::exception&) {
        return false; // not a name we made: leave it
    }
}

// A regular file of this user (a link is not followed), removed.
bool remove_own_file(const std::filesystem::path& path) {
    struct stat info {};
    return ::lstat(path.c_str(), &info) == 0 && S_ISREG(info.st_mode) &&
           info.st_uid == ::getuid() && ::unlink(path.c_str()) == 0;
}

// The partial files this process is making, and the record of their folders: one file per owner
// in the state folder, named by its owner tag, holding each folder's path ended by a NUL byte.
struct PartialRegistry {
    std::mutex mutex;
    std::set<std::filesystem::path> live;
    std::set<std::filesystem::path> recorded;
};

PartialRegistry& partial_registry() {
    static PartialRegistry* registry = new PartialRegistry; // outlives every static destructor
    return *registry;
}

std::filesystem::path partial_records_dir() {
    return config::app_state_dir() / "partials";
}

std::filesystem::path own_partial_record() {
    return partial_records_dir() / owner_tag().substr(1);
}

// Best effort: without the record a killed run's partial file stays, which is no reason to refuse
// the work itself.
void record_partial_folder(PartialRegistry& registry, const std::filesystem::path& folder) {
    if (registry.recorded.contains(folder)) {
        return;
    }
    std::error_code ec;
    std::filesystem::create_directories(partial_records_dir(), ec);
    const int fd = ::open(own_partial_record().c_str(),
                          O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0) {
        return;
    }
    const std::string line = folder.string() + '\0';
    if (::write(fd, line.data(), line.size()) == static_cast<ssize_t>(line.size())) {
        registry.recorded.insert(folder);
    }
    ::close(fd);
}

// Called with the registry locked, once a partial file is gone or placed.
void forget_partial(PartialRegistry& registry, const std::filesystem::path& path) {
    registry.live.erase(path);
    if (registry.live.empty() && !registry.recorded.empty()) {
        ::unlink(own_partial_record().c_str());
        registry.recorded.clear();
    }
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
        struct stat info {};
        if (::lstat(item.path().c_str(), &info) != 0 || !S_ISDIR(info.st_mode) ||
            info.st_uid != ::getuid()) {
            continue; // only our own folders, never through a link
        }
        if (!owner_gone(match[1].str(), match[2].str())) {
            continue; // its owner still runs
        }
        std::error_code gone;
        std::filesystem::remove_all(item.path(), gone);
        if (!gone) {
            ++removed;
        }
    }
    return removed;
}

PartialFile::PartialFile(const std::filesystem::path& destination) {
    const std::filesystem::path folder = destination.parent_path();
    PartialRegistry& registry = partial_registry();
    std::lock_guard lock(registry.mutex);
    record_partial_folder(registry, std::filesystem::absolute(folder));
    int error = EEXIST;
    // A fresh name each try; another file of that name is never opened or replaced.
    for (int attempt = 0; attempt < 100 && error == EEXIST; ++attempt) {
        const std::filesystem::path candidate = partial_path(destination);
        const int fd = ::open(candidate.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
        if (fd >= 0) {
            ::close(fd);
            path_ = candidate;
            registry.live.insert(path_);
            return;
        }
        error = errno;
    }
    forget_partial(registry, {});
    throw std::system_error(error, std::generic_category(),
                            "Couldn't create a file in " + folder.string());
}

PartialFile::~PartialFile() {
    PartialRegistry& registry = partial_registry();
    std::lock_guard lock(registry.mutex);
    if (!placed_) {
        ::unlink(path_.c_str());
    }
    forget_partial(registry, path_);
}

bool PartialFile::place(const std::filesystem::path& target, bool replace) {
    PartialRegistry& registry = partial_registry();
    std::lock_guard lock(registry.mutex);
    int result =
        replace ? ::rename(path_.c_str(), target.c_str())
                : ::renameat2(AT_FDCWD, path_.c_str(), AT_FDCWD, target.c_str(), RENAME_NOREPLACE);
    if (result != 0 && !replace && errno == EINVAL) {
        // A file system without the no-replace rename: a hard link refuses an existing name too.
        result = ::link(path_.c_str(), target.c_str());
        if (result == 0) {
            ::unlink(path_.c_str());
        }
    }
    if (result != 0) {
        if (!replace && errno == EEXIST) {
            return false;
        }
        throw std::system_error(errno, std::generic_category(),
                                "Couldn't put " + target.filename().string() + " in place");
    }
    placed_ = true;
    forget_partial(registry, path_);
    return true;
}

void remove_partial_files_before_exit() {
    PartialRegistry& registry = partial_registry();
    // Never unlocked: the process ends while holding it, so nothing new is made or placed.
    registry.mutex.lock();
    for (const auto& path : registry.live) {
        ::unlink(path.c_str());
    }
    if (!registry.recorded.empty()) {
        ::unlink(own_partial_record().c_str());
    }
}

std::size_t remove_abandoned_partial_files() {
    static const std::regex record_name(R"(^p(\d+)s(\d+)$)");
    std::size_t removed = 0;
    std::error_code ec;
    for (const auto& record : std::filesystem::directory_iterator(partial_records_dir(), ec)) {
        std::smatch match;
        const std::string owner = record.path().filename().string();
        if (!std::regex_match(owner, match, record_name) ||
            !owner_gone(match[1].str(), match[2].str())) {
            continue;
        }
        std::ifstream in(record.path(), std::ios::binary);
        std::string folder;
        while (std::getline(in, folder, '\0')) {
            removed += remove_abandoned_partials(folder);
        }
        in.close();
        remove_own_file(record.path());
    }
    return removed;
}

std::filesystem::path partial_path(const std::filesystem::path& target) {
    std::random_device rd;
    char suffix[16];
    std::snprintf(suffix, sizeof suffix, "%08x", static_cast<unsigned>(rd()));
    return target.parent_path() / ("." + target.stem().string() + ".partial" + owner_tag() + "-" +
                                   suffix + target.extension().string());
}

std::size_t remove_abandoned_partials(const std::filesystem::path& folder) {
    static const std::regex ours(R"(^\..+\.partial-p(\d+)s(\d+)-[0-9a-f]{8}(\..*)?$)");
    std::size_t removed = 0;
    std::error_code ec;
    for (const auto& item : std::filesystem::directory_iterator(folder, ec)) {
        const std::string name = item.path().filename().string();
        std::smatch match;
        if (!std::regex_match(name, match, ours)) {
            continue;
        }
        struct stat info {};
        if (::lstat(item.path().c_str(), &info) != 0 || !S_ISREG(info.st_mode) ||
            info.st_uid != ::getuid()) {
            continue; // only our own files, never through a link
        }
        if (!owner_gone(match[1].str(), match[2].str())) {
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
