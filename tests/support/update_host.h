// An in-process HTTPS update host on loopback, with a certificate made for the test and trusted
// only through the updater's CA setting, and a builder for release archives.
#pragma once

#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

namespace tav::test {

class UpdateHost {
public:
    // Makes a fresh self-signed certificate for localhost and 127.0.0.1 in `dir` and listens on
    // 127.0.0.1 at a free port.
    // `names` are the certificate's subject alternative names.
    explicit UpdateHost(const std::filesystem::path& dir,
                        const std::string& names = "DNS:localhost,IP:127.0.0.1");
    ~UpdateHost();
    UpdateHost(const UpdateHost&) = delete;
    UpdateHost& operator=(const UpdateHost&) = delete;

    // "https://<host>:<port><path>"; the certificate is valid for both loopback names.
    std::string url(const std::string& path, const std::string& host = "localhost") const;
    // The certificate, for UPDATE_CA_FILE.
    const std::filesystem::path& ca_file() const;

    void serve(const std::string& path, std::string body);
    // A reply sent slowly or without end: `piece` every `interval`, `pieces` times (-1: until the
    // client leaves), with `status` and, when not empty, a Location header.
    struct Stream {
        int status = 200;
        std::string location;
        std::string piece;
        std::chrono::milliseconds interval{0};
        long long pieces = -1;
    };
    void stream(const std::string& path, Stream reply);
    void redirect(const std::string& path, const std::string& location);
    // Requests received so far, and the User-Agent of the last one.
    int request_count() const;
    std::string last_user_agent() const;

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

// One entry of a release archive made with libarchive.
struct ArchiveEntry {
    enum class Type { File, Folder, Symlink, Hardlink, Fifo };
    std::string name;
    Type type = Type::File;
    std::string content; // a file's bytes, a link's target
    unsigned mode = 0755;
};

// Writes a gzip-compressed tar archive holding `entries` in order.
void write_archive(const std::filesystem::path& path, const std::vector<ArchiveEntry>& entries);
// A release: tavelorin/, tavelorin/VERSION holding `version`, tavelorin/bin/tavelorin holding
// `padding` (when non-empty, e.g. random bytes to reach a size).
void write_release_archive(const std::filesystem::path& path, const std::string& version,
                           const std::string& padding = "#!/bin/sh\n");

// `size` bytes that do not compress.
std::string random_bytes(std::size_t size);

} // namespace tav::test
