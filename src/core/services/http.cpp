/*
 * Runs one blocking libcurl transfer for an HttpRequest and sorts its result into an HttpOutcome.
 * perform_http sets up a fresh handle and gives both callbacks the same Transfer on its stack:
 * on_write fills the body up to the cap, on_progress polls the caller's abort flag. Either
 * callback can end the transfer early; the code libcurl then returns, together with too_large,
 * picks the kind of failure. Status, content type and Retry-After are read only after a completed
 * transfer, while the handle is still alive.
 */
#include "core/services/http.h"

#include "core/services/text.h"
#include "core/sigpipe_guard.h"

#include <algorithm>
#include <charconv>
#include <ctime>
#include <curl/curl.h>
#include <memory>
#include <mutex>
#include <stdexcept>

namespace tav::services {

namespace {

std::once_flag curl_once;

struct Transfer {
    std::string body;
    // Zero refuses the first byte of any body, so a request has to set max_reply_bytes.
    std::size_t cap = 0;
    bool too_large = false;
    const std::atomic<bool>* abort = nullptr;
};

// Returning fewer bytes than offered makes libcurl stop with a write error. A reply of exactly
// `cap` bytes still fits: with a cap of 10 and 8 bytes held, 2 more are taken and 3 are refused.
size_t on_write(char* data, size_t size, size_t count, void* user) {
    auto* t = static_cast<Transfer*>(user);
    const size_t n = size * count;
    if (t->body.size() + n > t->cap) {
        t->too_large = true;
        return 0;
    }
    t->body.append(data, n);
    return n;
}

int on_progress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
    const auto* t = static_cast<const Transfer*>(user);
    return (t->abort != nullptr && t->abort->load()) ? 1 : 0;
}

// Tries the value as a plain number first, then as an HTTP date; a date already past gives 0
// rather than a negative wait.
std::optional<double> retry_after_of(CURL* h) {
    curl_header* header = nullptr;
    if (curl_easy_header(h, "Retry-After", 0, CURLH_HEADER, -1, &header) != CURLHE_OK ||
        header == nullptr || header->value == nullptr) {
        return std::nullopt;
    }
    const std::string value = trim_text(header->value);
    double seconds = 0;
    const auto [end, ec] = std::from_chars(value.data(), value.data() + value.size(), seconds);
    // The number must fill the whole value, so a text that merely starts with digits is not cut
    // down to them.
    if (ec == std::errc() && end == value.data() + value.size() && seconds >= 0) {
        return seconds;
    }
    const time_t when = curl_getdate(value.c_str(), nullptr);
    if (when > 0) {
        return std::max(0.0, static_cast<double>(when - std::time(nullptr)));
    }
    return std::nullopt;
}

} // namespace

HttpOutcome perform_http(const HttpRequest& request) {
    std::call_once(curl_once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
    std::unique_ptr<CURL, decltype(&curl_easy_cleanup)> curl(curl_easy_init(), &curl_easy_cleanup);
    if (!curl) {
        throw std::runtime_error("could not start a network request");
    }
    curl_slist* headers = nullptr;
    for (const std::string& header : request.headers) {
        headers = curl_slist_append(headers, header.c_str());
    }
    // libcurl only borrows the list, so it has to stay alive until the transfer is over.
    std::unique_ptr<curl_slist, decltype(&curl_slist_free_all)> header_list(headers,
                                                                            &curl_slist_free_all);
    Transfer transfer;
    transfer.cap = request.max_reply_bytes;
    transfer.abort = request.abort;
    char error_buffer[CURL_ERROR_SIZE] = {0};
    CURL* h = curl.get();
    curl_easy_setopt(h, CURLOPT_URL, request.url.c_str());
    curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, request.tls ? "https" : "http");
    curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 0L);
    // Keeps libcurl from using signals for its time-outs, which would disturb a program with
    // several threads.
    curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
    if (request.direct) {
        // An empty proxy also overrides the proxy environment variables.
        curl_easy_setopt(h, CURLOPT_PROXY, "");
    } else {
        curl_easy_setopt(h, CURLOPT_NOPROXY, "localhost,127.0.0.1,::1");
    }
    curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, request.timeout_ms);
    if (request.connect_timeout_ms > 0) {
        curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT_MS, request.connect_timeout_ms);
    }
    curl_easy_setopt(h, CURLOPT_HTTPHEADER, header_list.get());
    // Offers every encoding this libcurl can decode; the cap therefore counts decoded bytes.
    curl_easy_setopt(h, CURLOPT_ACCEPT_ENCODING, "");
    curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, &on_write);
    curl_easy_setopt(h, CURLOPT_WRITEDATA, &transfer);
    curl_easy_setopt(h, CURLOPT_XFERINFOFUNCTION, &on_progress);
    curl_easy_setopt(h, CURLOPT_XFERINFODATA, &transfer);
    // Without this libcurl never calls on_progress, and the abort flag would go unseen.
    curl_easy_setopt(h, CURLOPT_NOPROGRESS, 0L);
    curl_easy_setopt(h, CURLOPT_ERRORBUFFER, error_buffer);
    if (request.method == "POST") {
        curl_easy_setopt(h, CURLOPT_POST, 1L);
        // The body is not copied, and its size is given so that a NUL byte does not end it.
        curl_easy_setopt(h, CURLOPT_POSTFIELDS, request.body.c_str());
        curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE,
                         static_cast<curl_off_t>(request.body.size()));
    } else {
        curl_easy_setopt(h, CURLOPT_HTTPGET, 1L);
    }
    CURLcode rc;
    {
        SigpipeGuard guard;
        rc = curl_easy_perform(h);
    }
    HttpOutcome outcome;
    if (rc != CURLE_OK) {
        using Failure = HttpOutcome::Failure;
        if (rc == CURLE_ABORTED_BY_CALLBACK) {
            outcome.failure = Failure::Aborted;
        } else if (rc == CURLE_OPERATION_TIMEDOUT) {
            outcome.failure = Failure::TimedOut;
        } else if (transfer.too_large) {
            // libcurl reports only a write error here; the flag tells it from a network failure.
            outcome.failure = Failure::TooLarge;
        } else {
            outcome.failure = Failure::Network;
            outcome.network_error = error_buffer[0] != '\0' ? std::string(error_buffer)
                                                            : std::string(curl_easy_strerror(rc));
        }
        return outcome;
    }
    curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &outcome.status);
    char* type = nullptr;
    curl_easy_getinfo(h, CURLINFO_CONTENT_TYPE, &type);
    outcome.content_type = type != nullptr ? std::string(type) : std::string();
    outcome.retry_after = retry_after_of(h);
    outcome.body = std::move(transfer.body);
    return outcome;
}

} // namespace tav::services
