// Checking the update host for a newer release, and downloading one: every address HTTPS on the
// update host (redirects included), the manifest signed, the archive's digest, detached signature,
// contents and version checked before it is moved into the user's download folder.
#pragma once

#include "core/callbacks.h"

#include <atomic>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tav::update {

// The release a manifest offers.
struct UpdateInfo {
    std::string version;
    std::string url;
    long long size_mb = 0;
    std::string sha256;
    std::string release_notes;
    std::string release_date;
    bool required = false;
};

std::string get_current_version();

// Dotted whole numbers; anything else (or a value that is not text) parses as {0}.
std::vector<long long> parse_version(const nlohmann::ordered_json& value);
// True when `latest` parses to a greater version than `current` (1.0 is newer than 1).
bool is_newer(std::string_view current, std::string_view latest);

// What bounds every request to the update host, besides the byte caps: the manifest's and the
// signature's whole request time, the archive's (its advertised size at a slow rate, plus a
// margin), and the low-speed limit (a transfer slower than `low_speed_bytes` per second for
// `low_speed_time_s` seconds is abandoned). Process-wide; tests shorten them.
struct TransferLimits {
    double manifest_s = 30;
    double signature_s = 30;
    double archive_bytes_per_s = 50 * 1024;
    double archive_extra_s = 60;
    long low_speed_bytes = 1024;
    long low_speed_time_s = 20;
};
TransferLimits transfer_limits();
void set_transfer_limits(const TransferLimits& limits);

// The offered release when the host offers one newer than this version; nothing when this version
// is current or checks are turned off (then no request is made). Throws std::runtime_error when
// the check failed, so that a failure is never taken for "up to date". `url` defaults to
// UPDATE_CHECK_URL, whose host is the only one accepted; `timeout_s` is the connect time-out.
// `log` receives a line when the manifest is accepted without an expiry date.
// Setting `*abort` stops a request in flight within about a second (the check then throws).
std::optional<UpdateInfo> fetch_update_info(const std::optional<std::string>& url = std::nullopt,
                                            double timeout_s = 5, const ProgressCallback& log = {},
                                            const std::atomic<bool>* abort = nullptr);

// Downloads the release and its detached signature into a private temporary folder, verifies
// both, and moves the archive into the download folder. Returns its path; throws
// std::runtime_error with a sentence for the user on any failure, leaving nothing behind.
// Setting `*abort` stops it the same way, and the temporary folder goes with it.
std::filesystem::path download_and_verify(const UpdateInfo& info,
                                          const ProgressCallback& progress = {},
                                          const std::atomic<bool>* abort = nullptr);

// The steps of a download, usable on their own.
bool verify_sha256(const std::filesystem::path& path, const std::string& expected);
// Checks the signature in `path` + ".sig" against the trusted release key its first line names,
// and lists the archive (see release_archive.h). Throws std::runtime_error with the reason.
void verify_signature(const std::filesystem::path& path);
// The archive's tavelorin/VERSION must be newer than `current`. Throws std::runtime_error with the
// reason.
void verify_archive_is_newer(const std::filesystem::path& path,
                             const std::optional<std::string>& current = std::nullopt);
// The text of tavelorin/VERSION inside a release archive, or nothing when there is none.
std::optional<std::string> archive_version(const std::filesystem::path& path);
// Creates an empty file in the download folder under `filename`, or "name (2).ext" up to 100,
// and returns its path; never touches an existing file.
std::filesystem::path reserve_downloads_path(const std::string& filename);
// Puts the verified `from` at `reserved` (made by reserve_downloads_path) when a rename cannot,
// as across file systems: a copy into a new hidden file beside it (never through a link, never
// over anything), flushed to disk, then renamed. Any failure removes the copy and the reserved
// file and throws std::runtime_error in words.
void copy_into_reserved(const std::filesystem::path& from, const std::filesystem::path& reserved);
// The user's download folder (xdg-user-dirs, default ~/Downloads).
std::filesystem::path downloads_dir();

} // namespace tav::update
