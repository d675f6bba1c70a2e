/*
 * Runs an HTTPS server on loopback that answers GET requests from tables a test fills in, and
 * writes the gzipped tar archives such a server can hand out. The constructor makes a self-signed
 * certificate, loads it, binds a free port and returns once a background thread is listening. The
 * test thread then changes the tables while server threads read them, with one mutex guarding both
 * sides. The destructor stops the server and joins the thread before the shared state goes away.
 */
#include "support/update_host.h"

#include <archive.h>
#include <archive_entry.h>
#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <httplib.h>
#include <map>
#include <mutex>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/x509v3.h>
#include <stdexcept>
#include <thread>

namespace tav::test {

namespace fs = std::filesystem;

namespace {

// Subject and issuer are the same certificate because it signs itself. X509_add_ext stores a copy,
// so the extension made here is still ours to free.
void add_extension(X509* cert, int nid, const char* value) {
    X509V3_CTX ctx;
    X509V3_set_ctx_nodb(&ctx);
    X509V3_set_ctx(&ctx, cert, cert, nullptr, nullptr, 0);
    X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
    if (ext == nullptr) {
        throw std::runtime_error("could not make a certificate extension");
    }
    X509_add_ext(cert, ext, -1);
    X509_EXTENSION_free(ext);
}

// A self-signed P-256 certificate for the loopback names, valid for a day.
void make_certificate(const fs::path& cert_path, const fs::path& key_path,
                      const std::string& names) {
    std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key(EVP_EC_gen("P-256"), &EVP_PKEY_free);
    std::unique_ptr<X509, decltype(&X509_free)> cert(X509_new(), &X509_free);
    if (!key || !cert) {
        throw std::runtime_error("could not make a test certificate");
    }
    // Versions count from zero, so 2 means X.509 v3, the first that allows extensions.
    X509_set_version(cert.get(), 2);
    ASN1_INTEGER_set(X509_get_serialNumber(cert.get()), 1);
    // Starting a minute in the past keeps the certificate valid from the moment it is made.
    X509_gmtime_adj(X509_getm_notBefore(cert.get()), -60);
    X509_gmtime_adj(X509_getm_notAfter(cert.get()), 24 * 3600);
    X509_set_pubkey(cert.get(), key.get());
    X509_NAME* name = X509_get_subject_name(cert.get());
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                               reinterpret_cast<const unsigned char*>("localhost"), -1, -1, 0);
    X509_set_issuer_name(cert.get(), name);
    // The one certificate serves as both the server's own and the authority that clients are given
    // through ca_file(), hence the CA flag and both key usages.
    add_extension(cert.get(), NID_basic_constraints, "critical,CA:TRUE");
    add_extension(cert.get(), NID_key_usage, "critical,digitalSignature,keyCertSign");
    add_extension(cert.get(), NID_subject_alt_name, names.c_str());
    // Signing comes last because the signature covers all the fields set above.
    if (X509_sign(cert.get(), key.get(), EVP_sha256()) == 0) {
        throw std::runtime_error("could not sign the test certificate");
    }
    // Both files are closed, and so flushed, when this function returns, before the server loads
    // them.
    std::unique_ptr<FILE, decltype(&std::fclose)> c(std::fopen(cert_path.c_str(), "wb"),
                                                    &std::fclose);
    std::unique_ptr<FILE, decltype(&std::fclose)> k(std::fopen(key_path.c_str(), "wb"),
                                                    &std::fclose);
    if (!c || !k || PEM_write_X509(c.get(), cert.get()) != 1 ||
        PEM_write_PrivateKey(k.get(), key.get(), nullptr, nullptr, 0, nullptr, nullptr) != 1) {
        throw std::runtime_error("could not write the test certificate");
    }
}

} // namespace

// The mutex guards the three maps and the user agent. The two atomics are used without it, so a
// running stream can see `stopping` without taking the lock.
struct UpdateHost::Impl {
    fs::path cert;
    fs::path key;
    std::unique_ptr<httplib::SSLServer> server;
    std::thread thread;
    int port = 0;
    mutable std::mutex mutex;
    std::map<std::string, std::string> bodies;
    std::map<std::string, std::string> redirects;
    std::map<std::string, UpdateHost::Stream> streams;
    std::atomic<bool> stopping{false};
    std::atomic<int> requests{0};
    std::string user_agent;
};

UpdateHost::UpdateHost(const fs::path& dir, const std::string& names)
    : impl_(std::make_unique<Impl>()) {
    impl_->cert = dir / "update-host.crt";
    impl_->key = dir / "update-host.key";
    make_certificate(impl_->cert, impl_->key, names);
    impl_->server = std::make_unique<httplib::SSLServer>(impl_->cert.c_str(), impl_->key.c_str());
    if (!impl_->server->is_valid()) {
        throw std::runtime_error("the test update host could not load its certificate");
    }
    Impl* impl = impl_.get();
    // One handler takes all GET paths and looks in streams, then redirects, then bodies, so a path
    // entered in several tables gets the first match. Anything else is a 404, which still counts
    // as a request.
    impl_->server->Get(".*", [impl](const httplib::Request& req, httplib::Response& res) {
        ++impl->requests;
        std::lock_guard lock(impl->mutex);
        impl->user_agent = req.get_header_value("User-Agent");
        // With a query the whole target is the key, so an entry for "/a?x=1" is not found by a
        // request for plain "/a".
        std::string target = req.path;
        if (!req.params.empty()) {
            target = req.target;
        }
        if (const auto it = impl->streams.find(target); it != impl->streams.end()) {
            // Copied because the provider below runs after this handler has returned and released
            // the lock, when stream() may already have replaced the entry.
            const Stream reply = it->second;
            res.status = reply.status;
            if (!reply.location.empty()) {
                res.set_header("Location", reply.location);
            }
            // Counts the pieces of this one reply. It is shared so that the count survives between
            // calls and copies of the provider.
            auto sent = std::make_shared<long long>(0);
            res.set_chunked_content_provider(
                "application/octet-stream", [impl, reply, sent](size_t, httplib::DataSink& sink) {
                    // With `pieces` at 3, calls that find 0, 1 and 2 each send a piece and the
                    // fourth, finding 3, ends the reply. A negative number streams until the host
                    // stops or the client leaves.
                    if (impl->stopping || (reply.pieces >= 0 && *sent >= reply.pieces)) {
                        sink.done();
                        return true;
                    }
                    // The pause comes before each piece, the first included.
                    std::this_thread::sleep_for(reply.interval);
                    ++*sent;
                    return sink.is_writable() && sink.write(reply.piece.data(), reply.piece.size());
                });
            return;
        }
        if (const auto it = impl->redirects.find(target); it != impl->redirects.end()) {
            res.status = 302;
            res.set_header("Location", it->second);
            return;
        }
        if (const auto it = impl->bodies.find(target); it != impl->bodies.end()) {
            res.set_content(it->second, "application/octet-stream");
            return;
        }
        res.status = 404;
    });
    // Binding happens here rather than in the thread, so the port is known before anything can ask
    // for a URL.
    impl_->port = impl_->server->bind_to_any_port("127.0.0.1");
    impl_->thread = std::thread([impl] {
        // A client that leaves mid-reply (a refused download) must not end the test program.
        sigset_t set;
        // Threads inherit the signal mask of the one that starts them, so SIGPIPE has to be
        // blocked before listening starts the server's workers.
        sigemptyset(&set);
        sigaddset(&set, SIGPIPE);
        pthread_sigmask(SIG_BLOCK, &set, nullptr);
        impl->server->listen_after_bind();
    });
    // Waiting here means that a URL works as soon as the constructor returns and that the
    // destructor's stop() meets a running server.
    while (!impl_->server->is_running()) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
}

UpdateHost::~UpdateHost() {
    // Set first so that endless streams finish; otherwise their workers could keep the join below
    // waiting.
    impl_->stopping = true;
    impl_->server->stop();
    impl_->thread.join();
}

// `host` only changes the name in the URL, not where the server listens, so a test can use any
// name that resolves to loopback.
std::string UpdateHost::url(const std::string& path, const std::string& host) const {
    return "https://" + host + ":" + std::to_string(impl_->port) + path;
}

const fs::path& UpdateHost::ca_file() const {
    return impl_->cert;
}

// Replaces an earlier body for the same path and may be called while the server runs.
void UpdateHost::serve(const std::string& path, std::string body) {
    std::lock_guard lock(impl_->mutex);
    impl_->bodies[path] = std::move(body);
}

void UpdateHost::stream(const std::string& path, Stream reply) {
    std::lock_guard lock(impl_->mutex);
    impl_->streams[path] = std::move(reply);
}

void UpdateHost::redirect(const std::string& path, const std::string& location) {
    std::lock_guard lock(impl_->mutex);
    impl_->redirects[path] = location;
}

int UpdateHost::request_count() const {
    return impl_->requests.load();
}

// Empty until a first request has come in.
std::string UpdateHost::last_user_agent() const {
    std::lock_guard lock(impl_->mutex);
    return impl_->user_agent;
}

// Entries are written in the order given, with names and modes as they stand. `content` is the
// data of a file but the target of a symlink or hardlink; folders and fifos ignore it.
void write_archive(const fs::path& path, const std::vector<ArchiveEntry>& entries) {
    std::unique_ptr<archive, decltype(&archive_write_free)> a(archive_write_new(),
                                                              &archive_write_free);
    archive_write_add_filter_gzip(a.get());
    archive_write_set_format_pax_restricted(a.get());
    if (archive_write_open_filename(a.get(), path.c_str()) != ARCHIVE_OK) {
        throw std::runtime_error("could not create " + path.string());
    }
    for (const auto& e : entries) {
        std::unique_ptr<archive_entry, decltype(&archive_entry_free)> entry(archive_entry_new(),
                                                                            &archive_entry_free);
        archive_entry_set_pathname(entry.get(), e.name.c_str());
        archive_entry_set_perm(entry.get(), e.mode);
        switch (e.type) {
        case ArchiveEntry::Type::File:
            archive_entry_set_filetype(entry.get(), AE_IFREG);
            // A tar header carries the size ahead of the data, so it has to be set before the
            // header is written.
            archive_entry_set_size(entry.get(), static_cast<la_int64_t>(e.content.size()));
            break;
        case ArchiveEntry::Type::Folder:
            archive_entry_set_filetype(entry.get(), AE_IFDIR);
            break;
        case ArchiveEntry::Type::Symlink:
            archive_entry_set_filetype(entry.get(), AE_IFLNK);
            archive_entry_set_symlink(entry.get(), e.content.c_str());
            break;
        case ArchiveEntry::Type::Hardlink:
            // A hardlink is a regular file entry with a target and no data of its own.
            archive_entry_set_filetype(entry.get(), AE_IFREG);
            archive_entry_set_hardlink(entry.get(), e.content.c_str());
            break;
        case ArchiveEntry::Type::Fifo:
            archive_entry_set_filetype(entry.get(), AE_IFIFO);
            break;
        }
        if (archive_write_header(a.get(), entry.get()) != ARCHIVE_OK) {
            throw std::runtime_error(std::string("could not add ") + e.name + ": " +
                                     archive_error_string(a.get()));
        }
        if (e.type == ArchiveEntry::Type::File && !e.content.empty()) {
            archive_write_data(a.get(), e.content.data(), e.content.size());
        }
    }
    // Closing writes the end of the archive and flushes the compressor.
    archive_write_close(a.get());
}

// `padding` becomes the content of the program file, which lets a test choose the size of the
// release.
void write_release_archive(const fs::path& path, const std::string& version,
                           const std::string& padding) {
    write_archive(path, {{"tavelorin", ArchiveEntry::Type::Folder, ""},
                         {"tavelorin/VERSION", ArchiveEntry::Type::File, version + "\n"},
                         {"tavelorin/bin", ArchiveEntry::Type::Folder, ""},
                         {"tavelorin/bin/tavelorin", ArchiveEntry::Type::File, padding}});
}

// Random data hardly compresses, so used as padding it keeps the archive about as large as `size`,
// which must fit in an int.
std::string random_bytes(std::size_t size) {
    std::string out(size, '\0');
    RAND_bytes(reinterpret_cast<unsigned char*>(out.data()), static_cast<int>(size));
    return out;
}

} // namespace tav::test
