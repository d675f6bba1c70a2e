#include "core/update/updater.h"

#include "core/config.h"
#include "core/json_io.h"
#include "core/services/base64.h"
#include "core/sigpipe_guard.h"
#include "core/temp_folder.h"
#include "core/unique_fd.h"
#include "core/update/manifest.h"
#include "core/update/release_key.h"

#include <algorithm>
#include <archive.h>
#include <archive_entry.h>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <curl/curl.h>
#include <exception>
#include <fcntl.h>
#include <fstream>
#include <functional>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <sys/stat.h>

namespace tav::update {

namespace fs = std::filesystem;

namespace {

constexpr long long kMiB = 1024 * 1024;
constexpr std::size_t kMaxManifestBytes = 1024 * 1024;
constexpr std::size_t kMaxSignatureBytes = 4096;
constexpr int kMaxRedirects = 5;
constexpr double kDownloadTimeoutS = 300;
constexpr std::string_view kArchiveSuffix = ".tar.gz";

// A failure of the network or the file system, as opposed to a refusal: the download wraps these
// in "Download failed: …" and lets refusals through as they are.
class TransferError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

std::once_flag curl_once;

void init_curl() {
    std::call_once(curl_once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

std::string trimmed(std::string_view text) {
    constexpr std::string_view space = " \t\n\r\f\v";
    const auto first = text.find_first_not_of(space);
    if (first == std::string_view::npos) {
        return {};
    }
    return std::string(text.substr(first, text.find_last_not_of(space) - first + 1));
}

// Text from outside, made safe to put in a message.
std::string shown(std::string_view text) {
    return utf8_prefix(repair_utf8(text), 200);
}

using UrlPtr = std::unique_ptr<CURLU, decltype(&curl_url_cleanup)>;

UrlPtr parse_url(const std::string& text) {
    UrlPtr url(curl_url(), &curl_url_cleanup);
    if (url && curl_url_set(url.get(), CURLUPART_URL, text.c_str(), 0) != CURLUE_OK) {
        url.reset();
    }
    return url;
}

std::string url_part(CURLU* url, CURLUPart part) {
    char* value = nullptr;
    if (url == nullptr || curl_url_get(url, part, &value, 0) != CURLUE_OK || value == nullptr) {
        return {};
    }
    std::string out(value);
    curl_free(value);
    return out;
}

std::string lower(std::string text) {
    for (char& c : text) {
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    }
    return text;
}

std::string host_of(const std::string& address) {
    const UrlPtr url = parse_url(address);
    return lower(url_part(url.get(), CURLUPART_HOST));
}

// Every address the updater contacts passes this first: HTTPS, on the host of UPDATE_CHECK_URL.
void check_url_allowed(const std::string& address, const std::string& what) {
    const UrlPtr url = parse_url(address);
    if (lower(url_part(url.get(), CURLUPART_SCHEME)) != "https") {
        throw std::runtime_error("Download aborted — the " + what +
                                 " is not HTTPS. This could indicate a server misconfiguration "
                                 "or a security issue.");
    }
    const std::string host = lower(url_part(url.get(), CURLUPART_HOST));
    const std::string allowed = host_of(config::get_string("UPDATE_CHECK_URL"));
    if (host.empty() || host != allowed) {
        throw std::runtime_error("Download aborted — the " + what + " points at '" + shown(host) +
                                 "', but updates may only come from '" + shown(allowed) + "'.");
    }
}

// Where a GET delivers the final reply's body. `on_start` receives its Content-Length (or -1);
// `on_data` returns false to stop early without failing, and may throw to fail.
struct Receiver {
    std::function<void(long long)> on_start;
    std::function<bool(const char*, std::size_t)> on_data;
};

struct TransferState {
    CURL* handle = nullptr;
    Receiver* receiver = nullptr;
    bool started = false;
    bool stopped = false;
    std::exception_ptr failure;
};

size_t on_write(char* data, size_t size, size_t count, void* user) {
    auto* t = static_cast<TransferState*>(user);
    const size_t n = size * count;
    long status = 0;
    curl_easy_getinfo(t->handle, CURLINFO_RESPONSE_CODE, &status);
    if (status < 200 || status >= 300) {
        return n; // the body of a redirect or an error page is never used
    }
    try {
        if (!t->started) {
            t->started = true;
            curl_off_t length = -1;
            curl_easy_getinfo(t->handle, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &length);
            if (t->receiver->on_start) {
                t->receiver->on_start(static_cast<long long>(length));
            }
        }
        if (!t->receiver->on_data(data, n)) {
            t->stopped = true;
            return 0;
        }
    } catch (...) {
        t->failure = std::current_exception();
        return 0;
    }
    return n;
}

// GETs `address`, following redirects one by one so that each address — the first with
// `first_what`, every later one with `hop_what` — passes the address check before anything is
// sent to it. At most five redirects; refusals throw std::runtime_error, network failures
// TransferError.
void get_checked(const std::string& address, const std::string& first_what,
                 const std::string& hop_what, double timeout_s, Receiver& receiver) {
    init_curl();
    const std::string user_agent = "Tavelorin/" + get_current_version();
    const std::string ca_file = config::get_string("UPDATE_CA_FILE");
    const long timeout = std::max(1L, std::lround(timeout_s));
    std::string current = address;
    for (int redirects = 0;; ++redirects) {
        check_url_allowed(current, redirects == 0 ? first_what : hop_what);
        std::unique_ptr<CURL, decltype(&curl_easy_cleanup)> curl(curl_easy_init(),
                                                                 &curl_easy_cleanup);
        if (!curl) {
            throw TransferError("could not start a network request");
        }
        CURL* h = curl.get();
        TransferState state;
        state.handle = h;
        state.receiver = &receiver;
        char error_buffer[CURL_ERROR_SIZE] = {0};
        curl_easy_setopt(h, CURLOPT_URL, current.c_str());
        curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "https");
        curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 0L);
        curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
        curl_easy_setopt(h, CURLOPT_NOPROXY, "localhost,127.0.0.1,::1");
        curl_easy_setopt(h, CURLOPT_USERAGENT, user_agent.c_str());
        curl_easy_setopt(h, CURLOPT_HTTPGET, 1L);
        // The time-out bounds each wait, not the whole transfer: a large download on a slow line
        // is fine as long as it keeps moving.
        curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT, timeout);
        curl_easy_setopt(h, CURLOPT_LOW_SPEED_LIMIT, 1L);
        curl_easy_setopt(h, CURLOPT_LOW_SPEED_TIME, timeout);
        curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, &on_write);
        curl_easy_setopt(h, CURLOPT_WRITEDATA, &state);
        curl_easy_setopt(h, CURLOPT_ERRORBUFFER, error_buffer);
        if (!ca_file.empty()) {
            curl_easy_setopt(h, CURLOPT_CAINFO, ca_file.c_str());
            curl_easy_setopt(h, CURLOPT_CAPATH, nullptr);
        }
        CURLcode rc;
        {
            SigpipeGuard guard;
            rc = curl_easy_perform(h);
        }
        if (state.failure) {
            std::rethrow_exception(state.failure);
        }
        if (rc != CURLE_OK && !state.stopped) {
            throw TransferError(error_buffer[0] != '\0' ? std::string(error_buffer)
                                                        : std::string(curl_easy_strerror(rc)));
        }
        long status = 0;
        curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &status);
        if (status >= 300 && status < 400) {
            char* next = nullptr;
            curl_easy_getinfo(h, CURLINFO_REDIRECT_URL, &next);
            if (next == nullptr) {
                throw TransferError("the server answered " + std::to_string(status) +
                                    " without a new address");
            }
            if (redirects == kMaxRedirects) {
                throw TransferError("too many redirects (more than " +
                                    std::to_string(kMaxRedirects) + ")");
            }
            current = next;
            continue;
        }
        if (status < 200 || status >= 300) {
            throw TransferError("the server answered HTTP " + std::to_string(status));
        }
        if (!state.started && receiver.on_start) {
            receiver.on_start(0);
        }
        return;
    }
}

// A small body (manifest, signature) read into memory, at most `limit` bytes. `truncate` keeps the
// first `limit` bytes of a longer one; otherwise a longer body fails.
std::string get_small(const std::string& address, const std::string& first_what,
                      const std::string& hop_what, double timeout_s, std::size_t limit,
                      bool truncate) {
    std::string body;
    Receiver receiver;
    receiver.on_data = [&](const char* data, std::size_t n) {
        if (body.size() + n > limit) {
            if (!truncate) {
                throw TransferError("the reply is larger than " + std::to_string(limit) + " bytes");
            }
            body.append(data, limit - body.size());
            return false;
        }
        body.append(data, n);
        return true;
    };
    get_checked(address, first_what, hop_what, timeout_s, receiver);
    return body;
}

long long parse_part(std::string_view part) {
    const std::string text = trimmed(part);
    long long value = 0;
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (text.empty() || ec != std::errc() || end != text.data() + text.size() || value < 0) {
        throw std::invalid_argument("not a version");
    }
    return value;
}

UpdateInfo info_from_payload(const Json& payload) {
    auto text = [&](const char* name) {
        const auto it = payload.find(name);
        return it != payload.end() && it->is_string() ? it->get<std::string>() : std::string();
    };
    UpdateInfo info;
    info.version = text("version");
    info.url = text("url");
    if (const auto it = payload.find("size_mb"); it != payload.end() && it->is_number_integer()) {
        info.size_mb = it->get<long long>();
    }
    info.sha256 = text("sha256");
    info.release_notes = text("release_notes");
    info.release_date = text("release_date");
    if (const auto it = payload.find("required"); it != payload.end() && it->is_boolean()) {
        info.required = it->get<bool>();
    }
    return info;
}

// 1-80 of A-Z a-z 0-9 . _ space -, then ".tar.gz".
bool is_plain_archive_name(std::string_view name) {
    if (name.size() <= kArchiveSuffix.size() || !name.ends_with(kArchiveSuffix)) {
        return false;
    }
    const std::string_view stem = name.substr(0, name.size() - kArchiveSuffix.size());
    if (stem.size() > 80) {
        return false;
    }
    for (const char c : stem) {
        const bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') ||
                        (c >= '0' && c <= '9') || c == '.' || c == '_' || c == ' ' || c == '-';
        if (!ok) {
            return false;
        }
    }
    return true;
}

// The archive's address with ".sig" added to its path (a query string stays at the end).
std::string signature_url(const std::string& address) {
    const UrlPtr url = parse_url(address);
    const std::string path = url_part(url.get(), CURLUPART_PATH);
    if (!url || curl_url_set(url.get(), CURLUPART_PATH, (path + ".sig").c_str(), 0) != CURLUE_OK) {
        throw std::runtime_error("Download aborted — the update URL is not a valid address.");
    }
    return url_part(url.get(), CURLUPART_URL);
}

std::string one_decimal(double value) {
    char buffer[32];
    std::snprintf(buffer, sizeof buffer, "%.1f", value);
    return buffer;
}

// "~/Downloads" rather than the full path when the folder is in the home folder.
std::string display_folder(const fs::path& folder) {
    const fs::path relative = folder.lexically_relative(config::home_dir());
    if (!relative.empty() && *relative.begin() != "..") {
        return (fs::path("~") / relative).string();
    }
    return folder.string();
}

// What a walk through a release archive found: the first entry that makes it unacceptable, and
// the text of tavelorin/VERSION.
struct ArchiveScan {
    std::string unreadable; // libarchive's complaint when the archive cannot be read
    std::string refusal;
    std::optional<std::string> version;
};

std::string entry_problem(archive_entry* entry) {
    const char* raw = archive_entry_pathname(entry);
    if (raw == nullptr) {
        return "it holds an entry without a readable name";
    }
    const std::string name = raw;
    const std::string quoted = "'" + shown(name) + "'";
    if (name.empty()) {
        return "it holds an entry without a name";
    }
    if (name.front() == '/') {
        return "it holds an absolute path, " + quoted;
    }
    for (const auto& part : fs::path(name)) {
        if (part == "..") {
            return "it holds a path that leaves its folder, " + quoted;
        }
    }
    if (archive_entry_hardlink(entry) != nullptr) {
        return "it holds a hard link, " + quoted;
    }
    switch (archive_entry_filetype(entry)) {
    case AE_IFREG:
    case AE_IFDIR:
        return {};
    case AE_IFLNK:
        return "it holds a symbolic link, " + quoted;
    default:
        return "it holds a special file, " + quoted;
    }
}

// Lists the archive without extracting anything; stops at the first unacceptable entry.
ArchiveScan scan_archive(const fs::path& path) {
    ArchiveScan scan;
    std::unique_ptr<archive, decltype(&archive_read_free)> a(archive_read_new(),
                                                             &archive_read_free);
    archive_read_support_filter_gzip(a.get());
    archive_read_support_format_tar(a.get());
    auto fail = [&] {
        const char* error = archive_error_string(a.get());
        scan.unreadable = error != nullptr ? shown(error) : std::string("unknown error");
        return scan;
    };
    if (archive_read_open_filename(a.get(), path.c_str(), 65536) != ARCHIVE_OK) {
        return fail();
    }
    // An archive of nothing is no release; libarchive reports an empty input as a clean end.
    bool any_entry = false;
    for (;;) {
        archive_entry* entry = nullptr;
        const int rc = archive_read_next_header(a.get(), &entry);
        if (rc == ARCHIVE_EOF) {
            break;
        }
        if (rc < ARCHIVE_WARN) {
            return fail();
        }
        any_entry = true;
        scan.refusal = entry_problem(entry);
        if (!scan.refusal.empty()) {
            return scan;
        }
        std::string name = archive_entry_pathname(entry);
        while (name.starts_with("./")) {
            name.erase(0, 2);
        }
        if (name == "tavelorin/VERSION" && archive_entry_filetype(entry) == AE_IFREG) {
            std::string text;
            char buffer[256];
            la_ssize_t n = 0;
            while ((n = archive_read_data(a.get(), buffer, sizeof buffer)) > 0 &&
                   text.size() <= 256) {
                text.append(buffer, static_cast<std::size_t>(n));
            }
            if (n < 0) {
                return fail();
            }
            // A version is one short line; anything longer is not one.
            scan.version = text.size() <= 256 ? std::optional(trimmed(text)) : std::nullopt;
        }
    }
    if (!any_entry) {
        scan.unreadable = "it holds no files";
    }
    return scan;
}

} // namespace

std::string get_current_version() {
    return config::get_string("APP_VERSION");
}

std::vector<long long> parse_version(const Json& value) {
    if (!value.is_string()) {
        return {0};
    }
    const std::string text = trimmed(value.get_ref<const std::string&>());
    std::vector<long long> parts;
    try {
        std::size_t start = 0;
        for (;;) {
            const std::size_t dot = text.find('.', start);
            parts.push_back(parse_part(std::string_view(text).substr(
                start, dot == std::string::npos ? std::string::npos : dot - start)));
            if (dot == std::string::npos) {
                break;
            }
            start = dot + 1;
        }
    } catch (const std::invalid_argument&) {
        return {0};
    }
    return parts;
}

bool is_newer(std::string_view current, std::string_view latest) {
    return parse_version(Json(std::string(current))) < parse_version(Json(std::string(latest)));
}

std::optional<UpdateInfo> fetch_update_info(const std::optional<std::string>& url,
                                            double timeout_s) {
    if (!config::get_bool("UPDATE_CHECK_ENABLED")) {
        return std::nullopt;
    }
    std::string body;
    try {
        body =
            get_small(url ? *url : config::get_string("UPDATE_CHECK_URL"), "update manifest URL",
                      "update manifest URL (after redirects)", timeout_s, kMaxManifestBytes, true);
        if (repair_utf8(body) != body) {
            throw std::runtime_error("the reply is not UTF-8 text");
        }
    } catch (const std::exception& e) {
        throw std::runtime_error(std::string("Could not reach update server: ") + e.what());
    }
    const Json payload = verify_signed_manifest(body);
    const auto version = payload.find("version");
    if (version == payload.end() || version->is_null() ||
        (version->is_string() && version->get_ref<const std::string&>().empty())) {
        throw std::runtime_error("Update server response missing version field");
    }
    if (parse_version(Json(get_current_version())) >= parse_version(*version)) {
        return std::nullopt;
    }
    return info_from_payload(payload);
}

bool verify_sha256(const fs::path& path, const std::string& expected) {
    if (expected.empty()) {
        return false;
    }
    try {
        return to_hex(sha256_of_file(path)) == lower(expected);
    } catch (const std::runtime_error&) {
        return false;
    }
}

void verify_signature(const fs::path& path) {
    const std::string team = config::get_string("UPDATE_TEAM_ID");
    const std::string refused = "not validly signed by release key " + team + ": ";
    fs::path sig_path = path;
    sig_path += ".sig";
    std::ifstream in(sig_path, std::ios::binary);
    if (!in) {
        throw std::runtime_error("signature check could not run: the signature file is missing");
    }
    std::string key_line;
    std::string signature_line;
    std::getline(in, key_line);
    std::getline(in, signature_line);
    const auto signature = services::decode_base64_strict(trimmed(signature_line));
    const std::string signer = trimmed(key_line);
    if (signer.size() != 10 || signer.find_first_not_of("0123456789ABCDEF") != std::string::npos ||
        !signature || signature->size() != 64) {
        throw std::runtime_error(refused + "the signature file is malformed");
    }
    if (signer != team) {
        throw std::runtime_error(refused + "it was signed with key " + signer);
    }
    const auto key = services::decode_base64_strict(config::get_string("UPDATE_PUBLIC_KEY"));
    if (!key || key->size() != 32) {
        throw std::runtime_error("signature check could not run: the built-in release key is the "
                                 "wrong length");
    }
    std::string digest;
    try {
        digest = sha256_of_file(path);
    } catch (const std::runtime_error& e) {
        throw std::runtime_error(std::string("signature check could not run: ") + e.what());
    }
    if (!ed25519_verify(*key, archive_signed_message(digest), *signature)) {
        throw std::runtime_error(refused + "the signature does not match this file");
    }
    const ArchiveScan scan = scan_archive(path);
    if (!scan.unreadable.empty()) {
        throw std::runtime_error("the release archive was not accepted: it is not a readable " +
                                 std::string(kArchiveSuffix) + " archive (" + scan.unreadable +
                                 ")");
    }
    if (!scan.refusal.empty()) {
        throw std::runtime_error("the release archive was not accepted: " + scan.refusal);
    }
}

std::optional<std::string> archive_version(const fs::path& path) {
    const ArchiveScan scan = scan_archive(path);
    if (!scan.unreadable.empty()) {
        throw std::runtime_error("the update archive could not be opened to confirm its version");
    }
    if (!scan.refusal.empty()) {
        throw std::runtime_error("the release archive was not accepted: " + scan.refusal);
    }
    if (!scan.version || scan.version->empty()) {
        return std::nullopt;
    }
    return scan.version;
}

void verify_archive_is_newer(const fs::path& path, const std::optional<std::string>& current) {
    const std::string installed = current ? *current : get_current_version();
    const auto version = archive_version(path);
    if (!version) {
        throw std::runtime_error(
            "the update archive holds no readable app version, so it cannot be confirmed as newer");
    }
    if (!is_newer(installed, *version)) {
        throw std::runtime_error("the update archive contains Tavelorin " + shown(*version) +
                                 ", which is not newer than the installed " + installed +
                                 " — a genuine but outdated release can be replayed by a "
                                 "compromised update server, so it was refused");
    }
}

fs::path downloads_dir() {
    return config::user_dir("DOWNLOAD", "Downloads");
}

fs::path reserve_downloads_path(const std::string& filename) {
    if (filename.empty() || filename == "." || filename == ".." ||
        filename.find('/') != std::string::npos) {
        throw std::runtime_error("'" + shown(filename) + "' is not a plain file name.");
    }
    const fs::path folder = downloads_dir();
    fs::create_directories(folder);
    std::string stem = filename;
    std::string extension;
    if (filename.size() > kArchiveSuffix.size() && filename.ends_with(kArchiveSuffix)) {
        extension = kArchiveSuffix;
    } else {
        extension = fs::path(filename).extension().string();
    }
    stem.resize(filename.size() - extension.size());
    for (int number = 1; number <= 100; ++number) {
        const std::string name =
            number == 1 ? filename : stem + " (" + std::to_string(number) + ")" + extension;
        const fs::path candidate = folder / name;
        const int fd =
            ::open(candidate.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
        if (fd >= 0) {
            ::close(fd);
            return candidate;
        }
        if (errno != EEXIST) {
            throw std::runtime_error("Could not create " + candidate.string() + ": " +
                                     std::strerror(errno) + ".");
        }
    }
    throw std::runtime_error("Could not find a free filename in " + display_folder(folder) + ".");
}

fs::path download_and_verify(const UpdateInfo& info, const pipeline::ProgressCallback& progress) {
    auto report = [&](const std::string& line) {
        if (progress) {
            progress(line);
        }
    };
    check_url_allowed(info.url, "update URL");
    const std::string last_part = info.url.substr(info.url.rfind('/') + 1);
    const std::string filename = is_plain_archive_name(last_part)
                                     ? last_part
                                     : "Tavelorin_" + trimmed(info.version) + ".tar.gz";
    const long long cap_mb =
        std::min(std::max(info.size_mb, 1LL) * 2, config::get_int("UPDATE_MAX_DOWNLOAD_MB"));
    const long long cap = cap_mb * kMiB;
    long long expected_total = info.size_mb * kMiB;
    report("Downloading " + filename + " (" + std::to_string(info.size_mb) + "MB)...");

    TempFolder temp("TavelorinUpdate");
    const fs::path file = temp / filename;
    try {
        UniqueFd fd(
            ::open(file.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
        if (!fd) {
            throw TransferError(std::string("could not create the download file: ") +
                                std::strerror(errno));
        }
        long long count = 0;
        Receiver receiver;
        receiver.on_start = [&](long long length) {
            if (length > 0) {
                expected_total = length;
            }
        };
        receiver.on_data = [&](const char* data, std::size_t n) {
            const long long before = count;
            count += static_cast<long long>(n);
            if (count > cap) {
                throw std::runtime_error("download exceeded the expected size (" +
                                         std::to_string(cap_mb) + "MB cap)");
            }
            for (std::size_t done = 0; done < n;) {
                const ssize_t w = ::write(fd.get(), data + done, n - done);
                if (w < 0 && errno == EINTR) {
                    continue;
                }
                if (w <= 0) {
                    throw TransferError(std::string("could not write the download: ") +
                                        std::strerror(errno));
                }
                done += static_cast<std::size_t>(w);
            }
            // One line each time the count passes a whole MiB, whatever size the pieces are.
            if (expected_total > 0 && count / kMiB > before / kMiB) {
                report("Downloading... " + std::to_string(count * 100 / expected_total) + "% (" +
                       one_decimal(static_cast<double>(count) / kMiB) + "/" +
                       one_decimal(static_cast<double>(expected_total) / kMiB) + " MB)");
            }
            return true;
        };
        get_checked(info.url, "update URL", "final download URL (after redirects)",
                    kDownloadTimeoutS, receiver);
        if (::fsync(fd.get()) != 0) {
            throw TransferError(std::string("could not write the download: ") +
                                std::strerror(errno));
        }
        const std::string signature =
            get_small(signature_url(info.url), "update URL", "final download URL (after redirects)",
                      kDownloadTimeoutS, kMaxSignatureBytes, false);
        fs::path sig_path = file;
        sig_path += ".sig";
        std::ofstream(sig_path, std::ios::binary) << signature;
    } catch (const TransferError& e) {
        throw std::runtime_error(std::string("Download failed: ") + e.what());
    } catch (const fs::filesystem_error& e) {
        throw std::runtime_error(std::string("Download failed: ") + e.what());
    }

    if (info.sha256.empty()) {
        throw std::runtime_error(
            "Download aborted — the update server did not provide a SHA256 hash for integrity "
            "verification. The file has been deleted.");
    }
    report("Verifying download integrity...");
    if (!verify_sha256(file, info.sha256)) {
        throw std::runtime_error(
            "Download integrity check failed — the file's SHA256 hash does not match the expected "
            "value. The download may be corrupted or tampered with. The file has been deleted. "
            "Try again later or download manually.");
    }
    report("Verifying code signature...");
    try {
        verify_signature(file);
    } catch (const std::runtime_error& e) {
        throw std::runtime_error("Download rejected — the update failed authenticity checks (" +
                                 std::string(e.what()) + "). The file has been deleted.");
    }
    report("Confirming the update is newer than this version...");
    try {
        verify_archive_is_newer(file);
    } catch (const std::runtime_error& e) {
        throw std::runtime_error(
            "Download rejected — the update is not newer than the version you already have (" +
            std::string(e.what()) + "). The file has been deleted.");
    }
    report("Integrity and signature verified.");

    const fs::path destination = reserve_downloads_path(filename);
    std::error_code ec;
    fs::rename(file, destination, ec);
    if (ec) {
        // Across file systems a rename is impossible: copy the contents and the permissions.
        fs::copy_file(file, destination, fs::copy_options::overwrite_existing);
        fs::permissions(destination, fs::status(file).permissions());
    }
    return destination;
}

} // namespace tav::update
