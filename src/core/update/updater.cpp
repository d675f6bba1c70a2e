/*
 * Finds, downloads and verifies updates of the installed program. fetch_update_info reads the
 * signed manifest and returns its contents when they name a newer version. download_and_verify
 * takes that result, streams the archive into a temporary folder, fetches its detached signature,
 * and then checks hash, signature, contents and version in that order before the file gets a name
 * in the downloads folder. Both send their requests through get_checked, which tests the address
 * of every hop and turns what the curl callbacks record into exceptions. The stop flag reaches
 * those callbacks through a thread-local pointer, while the transfer limits are shared by all
 * threads under a mutex.
 */
#include "core/update/updater.h"

#include "core/config.h"
#include "core/json_io.h"
#include "core/services/base64.h"
#include "core/sigpipe_guard.h"
#include "core/temp_folder.h"
#include "core/unique_fd.h"
#include "core/update/manifest.h"
#include "core/update/release_archive.h"
#include "core/update/release_key.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <curl/curl.h>
#include <exception>
#include <fcntl.h>
#include <fstream>
#include <functional>
#include <limits>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <sys/stat.h>

namespace tav::update {

namespace fs = std::filesystem;

namespace {

// Sizes in the manifest count in these units, so a size_mb of 3 stands for 3,145,728 bytes.
constexpr long long kMiB = 1024 * 1024;
// A longer manifest is cut at this length, while a signature file longer than its own limit below
// fails the download.
constexpr std::size_t kMaxManifestBytes = 1024 * 1024;
constexpr std::size_t kMaxSignatureBytes = 4096;
// Counts the redirects followed, not the requests: with five allowed, one call of get_checked can
// send six GETs.
constexpr int kMaxRedirects = 5;
constexpr double kDownloadConnectTimeoutS = 30;
// Redirects and error pages carry nothing we read; a few KiB is all a real one holds.
constexpr std::size_t kMaxOtherBodyBytes = 64 * 1024;
// Applies to one hop, because each hop starts with a new TransferState.
constexpr std::size_t kMaxHeaderBytes = 64 * 1024;
constexpr std::string_view kArchiveSuffix = ".tar.gz";

// A failure of the network or the file system, as opposed to a refusal: the download wraps these
// in "Download failed: …" and lets refusals through as they are.
class TransferError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// curl's global set-up has to happen once, before the first transfer, even when two threads start
// a request together.
std::once_flag curl_once;

// Guards current_limits, which is copied whole under the lock so that a reader cannot see half of
// an update.
std::mutex limits_mutex;
TransferLimits current_limits;

void init_curl() {
    std::call_once(curl_once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

using UrlPtr = std::unique_ptr<CURLU, decltype(&curl_url_cleanup)>;

// Null when the text does not parse. With no flags set curl does not guess a scheme, so
// "example.org/a" fails here instead of becoming some default address.
UrlPtr parse_url(const std::string& text) {
    UrlPtr url(curl_url(), &curl_url_cleanup);
    if (url && curl_url_set(url.get(), CURLUPART_URL, text.c_str(), 0) != CURLUE_OK) {
        url.reset();
    }
    return url;
}

// Accepts the null pointer of a failed parse and returns an empty string for it, which lets
// callers chain the two calls and test only the result.
std::string url_part(CURLU* url, CURLUPart part) {
    char* value = nullptr;
    if (url == nullptr || curl_url_get(url, part, &value, 0) != CURLUE_OK || value == nullptr) {
        return {};
    }
    // curl allocated the text, so it is copied first and then released with curl's own function.
    std::string out(value);
    curl_free(value);
    return out;
}

std::string lower(std::string text) {
    for (char& c : text) {
        // std::tolower is undefined for negative values, which a plain char can hold for bytes
        // above 127; hence the cast.
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    }
    return text;
}

// Host names do not depend on case, so the result is lowered to be compared directly. The port is
// not part of it.
std::string host_of(const std::string& address) {
    const UrlPtr url = parse_url(address);
    return lower(url_part(url.get(), CURLUPART_HOST));
}

// Every address the updater contacts passes this first: HTTPS, on the host of UPDATE_CHECK_URL.
void check_url_allowed(const std::string& address, const std::string& what) {
    // An address that does not parse yields an empty scheme and is refused by the HTTPS test, so
    // it needs no branch of its own.
    const UrlPtr url = parse_url(address);
    if (lower(url_part(url.get(), CURLUPART_SCHEME)) != "https") {
        throw std::runtime_error("Download aborted — the " + what +
                                 " is not HTTPS. This could indicate a server misconfiguration "
                                 "or a security issue.");
    }
    const std::string host = lower(url_part(url.get(), CURLUPART_HOST));
    const std::string allowed = host_of(config::get_string("UPDATE_CHECK_URL"));
    // The empty test matters when UPDATE_CHECK_URL itself has no host: two empty strings would
    // otherwise compare equal and let the address through.
    if (host.empty() || host != allowed) {
        throw std::runtime_error("Download aborted — the " + what + " points at '" +
                                 safe_excerpt(host) + "', but updates may only come from '" +
                                 safe_excerpt(allowed) + "'.");
    }
}

// Where a GET delivers the final reply's body. `on_start` receives its Content-Length (or -1);
// `on_data` returns false to stop early without failing, and may throw to fail.
struct Receiver {
    // May be left unset, as get_small does. For a successful reply without a body, get_checked
    // calls it with 0.
    std::function<void(long long)> on_start;
    // Must be set, because on_write calls it without testing it first.
    std::function<bool(const char*, std::size_t)> on_data;
};

// What the curl callbacks and get_checked share during one hop. The callbacks receive it as their
// user pointer, and as they can only answer curl with a byte count, the reason for a failure
// travels back in here.
struct TransferState {
    CURL* handle = nullptr;
    Receiver* receiver = nullptr;
    std::size_t other_body_cap = 0; // for the body of a redirect or an error reply
    std::size_t other_body_bytes = 0;
    std::size_t header_bytes = 0;
    // Set before on_start runs, so that it is called once, with the first piece of a successful
    // body.
    bool started = false;
    // Tells a deliberate early stop from a real failure; curl reports a write error for both.
    bool stopped = false;
    // An exception must not unwind through curl's C code, so it is parked here and get_checked
    // rethrows it after the transfer has returned.
    std::exception_ptr failure;
};

// The stop flag of the check or download running on this thread (null when it cannot be
// stopped); every request of it polls the flag while it transfers.
thread_local const std::atomic<bool>* current_abort = nullptr;

// Puts a stop flag in force for the current scope and restores the earlier one on exit, even when
// an exception leaves the scope. Copying is disabled because a second destructor would restore the
// pointer at the wrong moment. The flag itself must outlive the scope, since only its address is
// held.
struct AbortScope {
    explicit AbortScope(const std::atomic<bool>* abort) : saved(current_abort) {
        current_abort = abort;
    }
    ~AbortScope() { current_abort = saved; }
    AbortScope(const AbortScope&) = delete;
    AbortScope& operator=(const AbortScope&) = delete;
    const std::atomic<bool>* saved;
};

// curl calls this repeatedly during a transfer, and a non-zero result makes it give up.
// get_checked then reports that as a TransferError like other curl errors.
int on_progress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
    const auto* abort = static_cast<const std::atomic<bool>*>(user);
    return abort != nullptr && abort->load() ? 1 : 0;
}

// curl calls this once per header line. The sum is what is limited, so many short lines count as
// much as a long one: 65,536 bytes in total still pass, and one more fails.
size_t on_header(char* /*data*/, size_t size, size_t count, void* user) {
    auto* t = static_cast<TransferState*>(user);
    const size_t n = size * count;
    t->header_bytes += n;
    if (t->header_bytes > kMaxHeaderBytes) {
        t->failure =
            std::make_exception_ptr(TransferError("the server's reply headers were larger than " +
                                                  std::to_string(kMaxHeaderBytes) + " bytes"));
        // Returning fewer bytes than were handed over is how a curl callback ends the transfer.
        return 0;
    }
    return n;
}

// Sorts the body by status: pieces of a 2xx reply go to the receiver, those of other replies are
// counted and dropped. A redirect's page therefore cannot end up in the downloaded file.
size_t on_write(char* data, size_t size, size_t count, void* user) {
    auto* t = static_cast<TransferState*>(user);
    const size_t n = size * count;
    long status = 0;
    curl_easy_getinfo(t->handle, CURLINFO_RESPONSE_CODE, &status);
    if (status < 200 || status >= 300) {
        // The body of a redirect or an error page is never used, but it is counted: an endless
        // one must not keep the request open.
        t->other_body_bytes += n;
        if (t->other_body_bytes > t->other_body_cap) {
            t->failure = std::make_exception_ptr(TransferError(
                "the server's HTTP " + std::to_string(status) + " reply was larger than " +
                std::to_string(t->other_body_cap) + " bytes"));
            return 0;
        }
        return n;
    }
    try {
        if (!t->started) {
            t->started = true;
            // Stays -1 when the server announces no length, as with a chunked reply.
            curl_off_t length = -1;
            curl_easy_getinfo(t->handle, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &length);
            if (t->receiver->on_start) {
                t->receiver->on_start(static_cast<long long>(length));
            }
        }
        // Returning 0 makes curl fail with a write error; the stopped mark lets get_checked treat
        // that as success.
        if (!t->receiver->on_data(data, n)) {
            t->stopped = true;
            return 0;
        }
    } catch (...) {
        // Keeps the original type. download_and_verify relies on it to tell a TransferError, which
        // it rewords, from a refusal, which it passes on.
        t->failure = std::current_exception();
        return 0;
    }
    return n;
}

// What bounds one request: the connect time-out, the time the whole request may take (every
// redirect included), and the largest body it may bring (redirect and error bodies included).
struct RequestLimits {
    // Both times are in seconds and are turned into whole milliseconds by get_checked.
    double connect_s = 5;
    double total_s = 30;
    // get_checked applies this to redirect and error bodies. The body of the final reply is held
    // to its limit by the receiver's on_data, so a new receiver needs a check of its own.
    std::size_t body_cap = 0;
};

// GETs `address`, following redirects one by one so that each address — the first with
// `first_what`, every later one with `hop_what` — passes the address check before anything is
// sent to it. At most five redirects; refusals throw std::runtime_error, network failures
// TransferError.
void get_checked(const std::string& address, const std::string& first_what,
                 const std::string& hop_what, const RequestLimits& limits, Receiver& receiver) {
    init_curl();
    // One copy serves all hops, so a change of the limits in the middle of a request does not
    // affect it.
    const TransferLimits shared = transfer_limits();
    const std::string user_agent = "Tavelorin/" + get_current_version();
    const std::string ca_file = config::get_string("UPDATE_CA_FILE");
    // At least 1 ms, because curl reads a connect time-out of 0 as its own long default.
    const long connect_ms = std::max(1L, std::lround(limits.connect_s * 1000));
    // The deadline is fixed before the first hop, so redirects share one allowance instead of
    // renewing it. The steady clock keeps a change of the system time from moving it.
    const auto deadline =
        std::chrono::steady_clock::now() +
        std::chrono::milliseconds(std::max(1LL, std::llround(limits.total_s * 1000)));
    std::string current = address;
    for (int redirects = 0;; ++redirects) {
        check_url_allowed(current, redirects == 0 ? first_what : hop_what);
        // The time left for this hop: with 30 s in total and 12 s spent on the first address, the
        // second gets 18,000 ms.
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                              deadline - std::chrono::steady_clock::now())
                              .count();
        // A remaining time of 0 must not reach curl, which would take it as no time limit at all.
        if (left <= 0) {
            throw TransferError("the update host took longer than " +
                                std::to_string(std::lround(limits.total_s)) + " s to answer");
        }
        // A new handle for each hop, so no option, counter or connection carries over from the
        // previous address.
        std::unique_ptr<CURL, decltype(&curl_easy_cleanup)> curl(curl_easy_init(),
                                                                 &curl_easy_cleanup);
        if (!curl) {
            throw TransferError("could not start a network request");
        }
        CURL* h = curl.get();
        TransferState state;
        state.handle = h;
        state.receiver = &receiver;
        // The smaller of the two applies: 65,536 bytes for a manifest request, whose own limit is
        // 1 MiB, but 4,096 for a signature request.
        state.other_body_cap = std::min(limits.body_cap, kMaxOtherBodyBytes);
        char error_buffer[CURL_ERROR_SIZE] = {0};
        curl_easy_setopt(h, CURLOPT_URL, current.c_str());
        curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "https");
        // curl must not follow redirects itself, or the next address would be contacted before
        // check_url_allowed has seen it.
        curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 0L);
        // Without this curl may use signals for its time-outs, which does not work in a program
        // with several threads.
        curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
        // Requests to this machine itself bypass a proxy set in the environment.
        curl_easy_setopt(h, CURLOPT_NOPROXY, "localhost,127.0.0.1,::1");
        curl_easy_setopt(h, CURLOPT_USERAGENT, user_agent.c_str());
        curl_easy_setopt(h, CURLOPT_HTTPGET, 1L);
        // Connecting may not take longer than what is left of the whole request.
        curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT_MS,
                         std::min(connect_ms, static_cast<long>(left)));
        // A host that stalls, trickles or never ends its reply cannot hold a check open: the
        // request has a deadline, and a transfer that crawls for too long is abandoned.
        curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, static_cast<long>(left));
        // These two work together: curl gives up once the speed has stayed below low_speed_bytes
        // per second for low_speed_time_s seconds.
        curl_easy_setopt(h, CURLOPT_LOW_SPEED_LIMIT, shared.low_speed_bytes);
        curl_easy_setopt(h, CURLOPT_LOW_SPEED_TIME, shared.low_speed_time_s);
        curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, &on_header);
        curl_easy_setopt(h, CURLOPT_HEADERDATA, &state);
        curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, &on_write);
        curl_easy_setopt(h, CURLOPT_WRITEDATA, &state);
        curl_easy_setopt(h, CURLOPT_ERRORBUFFER, error_buffer);
        if (current_abort != nullptr) {
            // A flag that is already set ends the request before any connection is opened. This
            // also covers a stop that arrives between two redirects.
            if (current_abort->load()) {
                throw TransferError("the request was stopped");
            }
            curl_easy_setopt(h, CURLOPT_XFERINFOFUNCTION, &on_progress);
            curl_easy_setopt(h, CURLOPT_XFERINFODATA, current_abort);
            // curl's progress reports are off by default, and on_progress would not be called
            // without this.
            curl_easy_setopt(h, CURLOPT_NOPROGRESS, 0L);
        }
        if (!ca_file.empty()) {
            // The configured file takes the place of curl's default bundle, and clearing the
            // directory keeps certificates from a default folder from being accepted beside it.
            curl_easy_setopt(h, CURLOPT_CAINFO, ca_file.c_str());
            curl_easy_setopt(h, CURLOPT_CAPATH, nullptr);
        }
        CURLcode rc;
        {
            // The inner block limits the guard to the transfer itself; it is gone before the
            // result is examined.
            SigpipeGuard guard;
            rc = curl_easy_perform(h);
        }
        // Tested before curl's own code, which would only say that a callback failed and hide the
        // real reason.
        if (state.failure) {
            std::rethrow_exception(state.failure);
        }
        // curl uses this one code for a slow connect, a passed deadline and a transfer below the
        // minimum speed.
        if (rc == CURLE_OPERATION_TIMEDOUT) {
            throw TransferError(
                "the update host was too slow (" +
                std::string(error_buffer[0] != '\0' ? error_buffer : curl_easy_strerror(rc)) + ")");
        }
        // An early stop by the receiver also arrives as an error code, so it is excluded here; the
        // status checks below still apply to it.
        if (rc != CURLE_OK && !state.stopped) {
            throw TransferError(error_buffer[0] != '\0' ? std::string(error_buffer)
                                                        : std::string(curl_easy_strerror(rc)));
        }
        long status = 0;
        curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &status);
        if (status >= 300 && status < 400) {
            char* next = nullptr;
            // curl resolves a relative Location header against the current address, so what comes
            // back is complete and can be checked like the first one.
            curl_easy_getinfo(h, CURLINFO_REDIRECT_URL, &next);
            if (next == nullptr) {
                throw TransferError("the server answered " + std::to_string(status) +
                                    " without a new address");
            }
            // The counter starts at 0, so this is reached when the sixth request is answered with
            // yet another redirect.
            if (redirects == kMaxRedirects) {
                throw TransferError("too many redirects (more than " +
                                    std::to_string(kMaxRedirects) + ")");
            }
            // The text belongs to the curl handle, which is destroyed at the end of this pass, so
            // it must be copied now.
            current = next;
            continue;
        }
        if (status < 200 || status >= 300) {
            throw TransferError("the server answered HTTP " + std::to_string(status));
        }
        // on_write does not run when a successful reply has no body, so the receiver learns of the
        // start here, with length 0.
        if (!state.started && receiver.on_start) {
            receiver.on_start(0);
        }
        return;
    }
}

// A small body (manifest, signature) read into memory, at most `limits.body_cap` bytes.
// `truncate` keeps the first bytes of a longer one; otherwise a longer body fails.
std::string get_small(const std::string& address, const std::string& first_what,
                      const std::string& hop_what, const RequestLimits& limits, bool truncate) {
    std::string body;
    const std::size_t limit = limits.body_cap;
    Receiver receiver;
    receiver.on_data = [&](const char* data, std::size_t n) {
        // body never grows past the limit, so the subtraction below cannot wrap. With a limit of
        // 4,096, 4,000 bytes held and 200 arriving, truncation keeps 96 more and stops. A body of
        // exactly the limit is complete and passes.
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
    get_checked(address, first_what, hop_what, limits, receiver);
    return body;
}

// Reads one dot-separated part as a whole number, ignoring space around it. An empty part, a sign,
// trailing letters as in "3rc1" and a number too large for long long all throw, which
// parse_version turns into its fallback.
long long parse_part(std::string_view part) {
    const std::string text = trim_space(part);
    long long value = 0;
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (text.empty() || ec != std::errc() || end != text.data() + text.size() || value < 0) {
        throw std::invalid_argument("not a version");
    }
    return value;
}

// Copies the fields that have the expected JSON type and leaves the others at their defaults: a
// size_mb of "12" or 12.5 is ignored, not converted. It checks no signature, so it must be given a
// payload that has already been verified.
UpdateInfo info_from_payload(const Json& payload) {
    auto text = [&](const char* name) {
        const auto it = payload.find(name);
        return it != payload.end() && it->is_string() ? it->get<std::string>() : std::string();
    };
    UpdateInfo info;
    info.version = text("version");
    info.url = text("url");
    // The JSON library counts signed and unsigned values as integers alike. 18446744073709551615
    // would turn into -1 in a long long; held at the maximum instead, it meets the size limit in
    // download_and_verify.
    if (const auto it = payload.find("size_mb"); it != payload.end() && it->is_number_integer()) {
        // A value past what a long long holds stays absurd instead of wrapping to a small one.
        info.size_mb = it->is_number_unsigned() &&
                               it->get<std::uint64_t>() >
                                   static_cast<std::uint64_t>(std::numeric_limits<long long>::max())
                           ? std::numeric_limits<long long>::max()
                           : it->get<long long>();
    }
    info.sha256 = text("sha256");
    info.release_notes = text("release_notes");
    info.release_date = text("release_date");
    // Only a real JSON boolean counts; 1 or "true" leaves the default in place.
    if (const auto it = payload.find("required"); it != payload.end() && it->is_boolean()) {
        info.required = it->get<bool>();
    }
    return info;
}

// 1-80 of A-Z a-z 0-9 . _ space -, then ".tar.gz".
bool is_plain_archive_name(std::string_view name) {
    // The size must exceed the suffix, so ".tar.gz" alone, with nothing before it, is refused.
    if (name.size() <= kArchiveSuffix.size() || !name.ends_with(kArchiveSuffix)) {
        return false;
    }
    const std::string_view stem = name.substr(0, name.size() - kArchiveSuffix.size());
    if (stem.size() > 80) {
        return false;
    }
    // The set leaves out '/', '%' and '?', so a name with a folder, an escape or a query string
    // fails and the caller makes up a name from the version.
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
    // Compares the paths as text, without touching the disk. For a home of /home/u,
    // /home/u/Downloads gives "Downloads" and is shortened, while /srv/files gives a path starting
    // with ".." and is shown in full.
    const fs::path relative = folder.lexically_relative(config::home_dir());
    if (!relative.empty() && *relative.begin() != "..") {
        return (fs::path("~") / relative).string();
    }
    return folder.string();
}

// The detached signature beside `path`: its first line names the key (one this build trusts),
// its second holds the signature over the domain text and the archive's digest.
void check_archive_signature(const fs::path& path) {
    const std::string team = config::get_string("UPDATE_TEAM_ID");
    const std::string refused = "not validly signed by release key " + team + ": ";
    fs::path sig_path = path;
    // Appends to the whole name and does not replace the extension: a.tar.gz goes with
    // a.tar.gz.sig, the name download_and_verify writes.
    sig_path += ".sig";
    std::ifstream in(sig_path, std::ios::binary);
    if (!in) {
        throw std::runtime_error("signature check could not run: the signature file is missing");
    }
    std::string key_line;
    std::string signature_line;
    // A missing line leaves its string empty, which the format test below reports as malformed.
    std::getline(in, key_line);
    std::getline(in, signature_line);
    const auto signature = services::decode_base64_strict(trim_space(signature_line));
    const std::string signer = trim_space(key_line);
    // The first line must have the form key_id produces, ten upper-case hexadecimal digits, and an
    // Ed25519 signature is 64 bytes once decoded.
    if (signer.size() != 10 || signer.find_first_not_of("0123456789ABCDEF") != std::string::npos ||
        !signature || signature->size() != 64) {
        throw std::runtime_error(refused + "the signature file is malformed");
    }
    std::optional<std::string> key_text;
    // The file merely names a key. The key itself comes from this build's list, so an unknown name
    // is refused and a wrong one fails the verification below.
    for (const std::string& trusted : trusted_public_keys()) {
        if (key_id(trusted) == signer) {
            key_text = trusted;
        }
    }
    if (!key_text) {
        throw std::runtime_error(refused + "it was signed with key " + signer);
    }
    // A failure here lies in the build's configuration and not in the archive, so the message
    // differs from a refusal.
    const auto key = usable_public_key(*key_text);
    if (!key) {
        throw std::runtime_error("signature check could not run: the built-in release key " +
                                 signer + " is not a valid Ed25519 public key");
    }
    std::string digest;
    try {
        digest = sha256_of_file(path);
    } catch (const std::runtime_error& e) {
        throw std::runtime_error(std::string("signature check could not run: ") + e.what());
    }
    // The signature covers the domain text and the 32-byte digest, not the archive's bytes, so the
    // file is read in pieces and need not fit in memory.
    if (!ed25519_verify(*key, archive_signed_message(digest), *signature)) {
        throw std::runtime_error(refused + "the signature does not match this file");
    }
}

// list_release_archive reports problems as text in the listing; this turns them into exceptions.
// It does not look at the version, which check_newer handles.
void check_listing(const ArchiveListing& listing) {
    if (!listing.unreadable.empty()) {
        throw std::runtime_error("the release archive was not accepted: it is not a readable " +
                                 std::string(kArchiveSuffix) + " archive (" + listing.unreadable +
                                 ")");
    }
    if (!listing.refusal.empty()) {
        throw std::runtime_error("the release archive was not accepted: " + listing.refusal);
    }
}

// Judges the version found inside the archive, since the one in the manifest says nothing about
// which file was actually served. An equal version is refused too, and so is one that does not
// parse: "beta" counts as {0}, which is newer than nothing.
void check_newer(const std::optional<std::string>& version, const std::string& installed) {
    if (!version) {
        throw std::runtime_error(
            "the update archive holds no readable app version, so it cannot be confirmed as newer");
    }
    if (!is_newer(installed, *version)) {
        throw std::runtime_error("the update archive contains Tavelorin " + safe_excerpt(*version) +
                                 ", which is not newer than the installed " + installed +
                                 " — a genuine but outdated release can be replayed by a "
                                 "compromised update server, so it was refused");
    }
}

// Removes the empty file reserve_downloads_path made, and nothing else that may be there now.
void remove_if_reserved(const fs::path& reserved) {
    struct stat st {};
    // lstat looks at the name itself, so a link placed there is seen as a link and left alone, as
    // is a file that already has content.
    if (::lstat(reserved.c_str(), &st) == 0 && S_ISREG(st.st_mode) && st.st_size == 0) {
        ::unlink(reserved.c_str());
    }
}

} // namespace

std::string get_current_version() {
    return config::get_string("APP_VERSION");
}

// Turns " 1.10.2 " into {1, 10, 2}. A value that is not text, or has a malformed part as in "v1.2"
// or "1..2", becomes {0}, the lowest result possible, so a broken version cannot pass as an
// update.
std::vector<long long> parse_version(const Json& value) {
    if (!value.is_string()) {
        return {0};
    }
    const std::string text = trim_space(value.get_ref<const std::string&>());
    std::vector<long long> parts;
    try {
        std::size_t start = 0;
        for (;;) {
            const std::size_t dot = text.find('.', start);
            // Without a further dot the rest of the text is the last part. A trailing dot, as in
            // "1.", leaves an empty part and so fails.
            parts.push_back(parse_part(std::string_view(text).substr(
                start, dot == std::string::npos ? std::string::npos : dot - start)));
            if (dot == std::string::npos) {
                break;
            }
            start = dot + 1;
        }
    } catch (const std::invalid_argument&) {
        // Drops the parts read so far: "1.2.x" becomes {0}, not {1, 2}.
        return {0};
    }
    return parts;
}

// Vectors compare number by number from the left, so "1.10" is newer than "1.9". When one is the
// start of the other the longer one is greater, which makes "1.2.0" newer than "1.2".
bool is_newer(std::string_view current, std::string_view latest) {
    return parse_version(Json(std::string(current))) < parse_version(Json(std::string(latest)));
}

TransferLimits transfer_limits() {
    std::lock_guard lock(limits_mutex);
    return current_limits;
}

// Affects requests that start afterwards; a running one keeps the copy it took.
void set_transfer_limits(const TransferLimits& limits) {
    std::lock_guard lock(limits_mutex);
    current_limits = limits;
}

// Returns nothing when checks are disabled or the offered version is not newer, and throws when
// the server cannot be reached or its answer is not acceptable. A caller can thus tell "up to
// date" from "could not find out".
std::optional<UpdateInfo> fetch_update_info(const std::optional<std::string>& url, double timeout_s,
                                            const ProgressCallback& log,
                                            const std::atomic<bool>* abort) {
    const AbortScope stoppable(abort);
    if (!config::get_bool("UPDATE_CHECK_ENABLED")) {
        return std::nullopt;
    }
    std::string body;
    try {
        RequestLimits limits;
        // The caller's time-out bounds only the connecting; the whole request is bounded by the
        // shared manifest_s.
        limits.connect_s = timeout_s;
        limits.total_s = transfer_limits().manifest_s;
        limits.body_cap = kMaxManifestBytes;
        body = get_small(url ? *url : config::get_string("UPDATE_CHECK_URL"), "update manifest URL",
                         "update manifest URL (after redirects)", limits, true);
        // The signature is checked over the text as fetched, so a body that would need repair is
        // refused and not altered.
        if (repair_utf8(body) != body) {
            throw std::runtime_error("the reply is not UTF-8 text");
        }
    } catch (const std::exception& e) {
        throw std::runtime_error(std::string("Could not reach update server: ") + e.what());
    }
    // Outside the try block on purpose: a bad signature keeps its own exception type and is not
    // reported as an unreachable server. Nothing in the payload is used before this call has
    // returned.
    const Json payload = verify_signed_manifest(body);
    if (!check_manifest_not_expired(payload) && log) {
        log("The update manifest carries no expiry date (an older publisher); it was accepted.");
    }
    const auto version = payload.find("version");
    // A version of another type, such as a number, gets past this test, but parse_version reads it
    // as {0}, so the result is that there is no update.
    if (version == payload.end() || version->is_null() ||
        (version->is_string() && version->get_ref<const std::string&>().empty())) {
        throw std::runtime_error("Update server response missing version field");
    }
    if (parse_version(Json(get_current_version())) >= parse_version(*version)) {
        return std::nullopt;
    }
    return info_from_payload(payload);
}

// An empty expected hash or an unreadable file counts as a mismatch, not as an exception. The
// expected text is lowered first, so upper-case digits match as well.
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

// The signature comes first, so the archive's contents are parsed only once it has held.
void verify_signature(const fs::path& path) {
    check_archive_signature(path);
    check_listing(list_release_archive(path));
}

// Separates three outcomes: it throws for an archive that cannot be read or breaks a rule, returns
// nothing when the version file is missing or empty, and otherwise returns its text.
std::optional<std::string> archive_version(const fs::path& path) {
    const ArchiveListing listing = list_release_archive(path);
    if (!listing.unreadable.empty()) {
        throw std::runtime_error("the update archive could not be opened to confirm its version");
    }
    if (!listing.refusal.empty()) {
        throw std::runtime_error("the release archive was not accepted: " + listing.refusal);
    }
    if (!listing.version || listing.version->empty()) {
        return std::nullopt;
    }
    return listing.version;
}

// An archive without a version is passed on as nothing, which check_newer refuses.
void verify_archive_is_newer(const fs::path& path, const std::optional<std::string>& current) {
    check_newer(archive_version(path), current ? *current : get_current_version());
}

fs::path downloads_dir() {
    return config::user_dir("DOWNLOAD", "Downloads");
}

// Claims a free name by creating an empty file there and returns its path. The caller owns that
// file and must replace it or clear it with remove_if_reserved.
fs::path reserve_downloads_path(const std::string& filename) {
    if (filename.empty() || filename == "." || filename == ".." ||
        filename.find('/') != std::string::npos) {
        throw std::runtime_error("'" + safe_excerpt(filename) + "' is not a plain file name.");
    }
    const fs::path folder = downloads_dir();
    fs::create_directories(folder);
    std::string stem = filename;
    std::string extension;
    // The path library would see only ".gz" as the extension. Treating the whole suffix as one
    // makes the second name "App (2).tar.gz" and not "App.tar (2).gz".
    if (filename.size() > kArchiveSuffix.size() && filename.ends_with(kArchiveSuffix)) {
        extension = kArchiveSuffix;
    } else {
        extension = fs::path(filename).extension().string();
    }
    stem.resize(filename.size() - extension.size());
    // The first attempt uses the plain name, the following ones the numbers 2 to 100.
    for (int number = 1; number <= 100; ++number) {
        const std::string name =
            number == 1 ? filename : stem + " (" + std::to_string(number) + ")" + extension;
        const fs::path candidate = folder / name;
        // O_EXCL makes testing and creating a single step, so two programs cannot both get the
        // same name.
        const int fd =
            ::open(candidate.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
        if (fd >= 0) {
            ::close(fd);
            return candidate;
        }
        // Only a taken name is worth another number; a full disk or a missing permission would
        // fail for the next one as well.
        if (errno != EEXIST) {
            throw std::runtime_error("Could not create " + candidate.string() + ": " +
                                     std::strerror(errno) + ".");
        }
    }
    throw std::runtime_error("Could not find a free filename in " + display_folder(folder) + ".");
}

// Used when the temporary folder and the downloads folder lie on different file systems, where a
// rename is impossible. The bytes go to a hidden neighbour of the reserved file first, so that the
// last step can be a rename within one folder.
void copy_into_reserved(const fs::path& from, const fs::path& reserved) {
    const fs::path hidden = reserved.parent_path() / ("." + reserved.filename().string() + ".part");
    // Remembers whether the hidden file is ours. If creating it failed because something was
    // already there, the clean-up must not delete that.
    bool created = false;
    try {
        UniqueFd in(::open(from.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
        if (!in) {
            throw std::runtime_error("the verified file could not be read again (" +
                                     std::string(std::strerror(errno)) + ")");
        }
        // Created afresh, never through a link and never over anything already there, so that
        // nothing planted in the download folder receives the release.
        UniqueFd out(
            ::open(hidden.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644));
        if (!out) {
            throw std::runtime_error(
                errno == EEXIST
                    ? "something else is already at " + safe_excerpt(hidden.filename().string())
                    : "could not create " + safe_excerpt(hidden.filename().string()) + " (" +
                          std::strerror(errno) + ")");
        }
        created = true;
        char buffer[65536];
        for (;;) {
            const ssize_t n = ::read(in.get(), buffer, sizeof buffer);
            // A signal that interrupts the call is not an error; the read is simply repeated.
            if (n < 0 && errno == EINTR) {
                continue;
            }
            if (n < 0) {
                throw std::runtime_error("could not read the verified file (" +
                                         std::string(std::strerror(errno)) + ")");
            }
            if (n == 0) {
                break;
            }
            // write may accept fewer bytes than offered, so the rest of the buffer is offered
            // again until all n are out.
            for (ssize_t done = 0; done < n;) {
                const ssize_t w = ::write(out.get(), buffer + done, static_cast<size_t>(n - done));
                if (w < 0 && errno == EINTR) {
                    continue;
                }
                if (w <= 0) {
                    throw std::runtime_error("could not write the copy (" +
                                             std::string(std::strerror(errno)) + ")");
                }
                done += w;
            }
        }
        // Forces the data to disk before the rename, so a crash cannot leave the final name on a
        // file whose contents were not written.
        if (::fsync(out.get()) != 0) {
            throw std::runtime_error("could not write the copy (" +
                                     std::string(std::strerror(errno)) + ")");
        }
        out.reset();
        // The rename replaces whatever is at the reserved name (a link there is replaced, not
        // followed), and the final name never holds a partial file.
        if (::rename(hidden.c_str(), reserved.c_str()) != 0) {
            throw std::runtime_error("could not give the copy its name (" +
                                     std::string(std::strerror(errno)) + ")");
        }
    } catch (const std::runtime_error& e) {
        if (created) {
            ::unlink(hidden.c_str());
        }
        // The reserved name is given up as well, so a failed save leaves no empty file behind.
        remove_if_reserved(reserved);
        throw std::runtime_error("Could not save the update in " +
                                 display_folder(reserved.parent_path()) + ": " + e.what() +
                                 ". Nothing was kept.");
    }
}

// Returns the path of the saved archive after all checks have passed, and throws otherwise.
// progress may be empty, and abort may be null when the download cannot be stopped.
fs::path download_and_verify(const UpdateInfo& info, const ProgressCallback& progress,
                             const std::atomic<bool>* abort) {
    const AbortScope stoppable(abort);
    auto report = [&](const std::string& line) {
        if (progress) {
            progress(line);
        }
    };
    // get_checked would test this address again, but here a bad one is refused before a folder is
    // made or progress is reported.
    check_url_allowed(info.url, "update URL");
    // Checked before any arithmetic on it: a signed but absurd size cannot overflow the cap.
    const long long max_mb = config::get_int("UPDATE_MAX_DOWNLOAD_MB");
    if (info.size_mb < 0 || info.size_mb > max_mb) {
        throw std::runtime_error("Download aborted — the update server advertised a size that no "
                                 "release can have (more than " +
                                 std::to_string(max_mb) + "MB). Nothing was downloaded.");
    }
    const std::string last_part = info.url.substr(info.url.rfind('/') + 1);
    const std::string filename = is_plain_archive_name(last_part)
                                     ? last_part
                                     : "Tavelorin_" + trim_space(info.version) + ".tar.gz";
    // Allows twice the advertised size, within the configured maximum. With a maximum of 500, 40
    // gives 80, 300 gives 500, and an advertised 0 counts as 1 and gives 2.
    const long long cap_mb = std::min(std::max(info.size_mb, 1LL) * 2, max_mb);
    const long long cap = cap_mb * kMiB;
    // Serves only the progress lines; the limit on the download does not depend on it.
    long long expected_total = info.size_mb * kMiB;
    report("Downloading " + filename + " (" + std::to_string(info.size_mb) + "MB)...");

    const TransferLimits limits = transfer_limits();
    // No line below deletes the download itself. The messages that say it has been deleted depend
    // on this object cleaning up when the function is left.
    TempFolder temp("TavelorinUpdate");
    const fs::path file = temp / filename;
    try {
        // Mode 0600 keeps the file to its owner while it is still unverified.
        UniqueFd fd(
            ::open(file.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
        if (!fd) {
            throw TransferError(std::string("could not create the download file: ") +
                                std::strerror(errno));
        }
        long long count = 0;
        Receiver receiver;
        receiver.on_start = [&](long long length) {
            // A length of -1 or 0 says nothing useful, so the manifest's size stays as the
            // estimate.
            if (length > 0) {
                expected_total = length;
            }
        };
        receiver.on_data = [&](const char* data, std::size_t n) {
            const long long before = count;
            count += static_cast<long long>(n);
            // Tested before writing, so no byte past the limit reaches the disk. It throws a plain
            // runtime_error, because this is a refusal and not a network failure.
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
                // With 5 MiB of an expected 20 MiB received, this reads "25% (5.0/20.0 MB)".
                report("Downloading... " + std::to_string(count * 100 / expected_total) + "% (" +
                       one_decimal(static_cast<double>(count) / kMiB) + "/" +
                       one_decimal(static_cast<double>(expected_total) / kMiB) + " MB)");
            }
            return true;
        };
        RequestLimits archive_limits;
        archive_limits.connect_s = kDownloadConnectTimeoutS;
        // Gives a large archive more time: at 1,048,576 bytes per second, a size of 50 MB would be
        // allowed 50 s plus the fixed extra.
        archive_limits.total_s =
            static_cast<double>(info.size_mb * kMiB) / limits.archive_bytes_per_s +
            limits.archive_extra_s;
        archive_limits.body_cap = static_cast<std::size_t>(cap);
        get_checked(info.url, "update URL", "final download URL (after redirects)", archive_limits,
                    receiver);
        // Brings out write errors the system has held back, so they are reported as a failed
        // download and not as a wrong hash.
        if (::fsync(fd.get()) != 0) {
            throw TransferError(std::string("could not write the download: ") +
                                std::strerror(errno));
        }
        RequestLimits signature_limits;
        signature_limits.connect_s = kDownloadConnectTimeoutS;
        signature_limits.total_s = limits.signature_s;
        signature_limits.body_cap = kMaxSignatureBytes;
        // The last argument makes an oversized signature file fail, where the manifest request
        // would cut it.
        const std::string signature =
            get_small(signature_url(info.url), "update URL", "final download URL (after redirects)",
                      signature_limits, false);
        fs::path sig_path = file;
        sig_path += ".sig";
        // The temporary stream is closed at the end of this statement, before
        // check_archive_signature opens the file.
        std::ofstream(sig_path, std::ios::binary) << signature;
    } catch (const TransferError& e) {
        // Refusals from get_checked and the size limit are plain runtime_errors, so they pass this
        // handler and keep their own wording.
        throw std::runtime_error(std::string("Download failed: ") + e.what());
    } catch (const fs::filesystem_error& e) {
        throw std::runtime_error(std::string("Download failed: ") + e.what());
    }

    // verify_sha256 would also say no to an empty hash, but the user would then be told of a
    // mismatch that was never measured.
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
    // The archive is listed once; the listing serves both the contents and the version checks.
    ArchiveListing listing;
    try {
        // The order matters: the archive is unpacked for listing only after its signature has
        // held.
        check_archive_signature(file);
        listing = list_release_archive(file);
        check_listing(listing);
    } catch (const std::runtime_error& e) {
        throw std::runtime_error("Download rejected — the update failed authenticity checks (" +
                                 std::string(e.what()) + "). The file has been deleted.");
    }
    report("Confirming the update is newer than this version...");
    try {
        // An empty version file is treated like a missing one, so the message says that no version
        // could be read.
        check_newer(listing.version && !listing.version->empty() ? listing.version : std::nullopt,
                    get_current_version());
    } catch (const std::runtime_error& e) {
        throw std::runtime_error(
            "Download rejected — the update is not newer than the version you already have (" +
            std::string(e.what()) + "). The file has been deleted.");
    }
    report("Integrity and signature verified.");

    // A name is claimed only now, after the last check, so a rejected download leaves no trace in
    // the downloads folder.
    const fs::path destination = reserve_downloads_path(filename);
    // The rename replaces the empty reserved file in one step, without copying.
    if (::rename(file.c_str(), destination.c_str()) != 0) {
        if (errno != EXDEV) {
            // Copied at once, because the calls inside remove_if_reserved can overwrite errno.
            const std::string error = std::strerror(errno);
            remove_if_reserved(destination);
            throw std::runtime_error("Could not save the update in " +
                                     display_folder(destination.parent_path()) + ": " + error +
                                     ". Nothing was kept.");
        }
        // Cleans up after itself and throws on failure, so reaching the return below means the
        // file is complete.
        copy_into_reserved(file, destination);
    }
    return destination;
}

} // namespace tav::update
