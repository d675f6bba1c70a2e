// One HTTP exchange with a model service over libcurl, shared by every service client: no
// redirect is followed, the reply is capped, an abort flag is polled while it transfers, and a
// peer that hangs up never raises SIGPIPE. Each client turns the outcome into its own errors.
#pragma once

#include <atomic>
#include <cstddef>
#include <optional>
#include <string>
#include <vector>

namespace tav::services {

struct HttpRequest {
    std::string method = "GET"; // "GET" or "POST"
    std::string url;
    std::string body; // sent with POST
    std::vector<std::string> headers;
    bool tls = true;     // https only; false: plain http only
    bool direct = false; // never through a proxy (else loopback addresses only bypass it)
    long timeout_ms = 0;
    long connect_timeout_ms = 0; // 0: libcurl's own
    std::size_t max_reply_bytes = 0;
    const std::atomic<bool>* abort = nullptr;
};

struct HttpOutcome {
    enum class Failure {
        None,     // a reply arrived (any status)
        Aborted,  // *abort was set
        TimedOut, // timeout_ms passed
        TooLarge, // the reply outgrew max_reply_bytes
        Network,  // no reply: `network_error` says why, in libcurl's words
    };
    Failure failure = Failure::None;
    std::string network_error;
    long status = 0;
    std::string content_type;
    // Retry-After in seconds (a number, or an HTTP date turned into the wait until then).
    std::optional<double> retry_after;
    std::string body;
};

// Throws std::runtime_error only when libcurl cannot start a request at all.
HttpOutcome perform_http(const HttpRequest& request);

} // namespace tav::services
