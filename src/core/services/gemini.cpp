/*
 * Sends requests to the Gemini REST interface through one shared client and turns each failed
 * transfer or reply into an error of the GeminiError family. configure_api has to run before
 * get_client or validate_model, because it creates the client they use. Both kinds of call,
 * generating content and looking up a model, meet in GeminiClient::request, which checks the name
 * and address, sends, and parses the reply; reply_text then extracts the answer. The shared client
 * and the replaceable pause function each have their own mutex.
 */
#include "core/services/gemini.h"

#include "core/config.h"
#include "core/json_io.h"
#include "core/services/http.h"
#include "core/services/keystore.h"

#include <arpa/inet.h>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <ctime>
#include <curl/curl.h>
#include <mutex>
#include <thread>

namespace tav::services {

using Json = nlohmann::json;

namespace {

// Speech replies carry up to 100 MiB of sound as base64 inside JSON.
constexpr std::size_t kMaxReplyBytes = 160u * 1024u * 1024u;

// The search resumes behind the inserted text, so a replacement that contains the searched text is
// not replaced again. An empty search text would match at every position and never finish, hence
// the early return.
std::string replace_all(std::string text, const std::string& what, const std::string& with) {
    if (what.empty()) {
        return text;
    }
    for (std::size_t pos = text.find(what); pos != std::string::npos;
         pos = text.find(what, pos + with.size())) {
        text.replace(pos, what.size(), with);
    }
    return text;
}

} // namespace

namespace {

// What a failed reply's error document says.
struct ErrorBody {
    bool parsed = false;
    std::string status;
    std::string message;
    std::string retry_delay;
    std::string reason;
};

ErrorBody parse_error_body(const std::string& body) {
    ErrorBody out;
    try {
        const Json parsed_body = Json::parse(body);
        // Some Google front ends wrap the error document in a one-element list. It is looked at
        // where it lies: copying a deeply nested reply would recurse until the stack runs out.
        const Json& doc =
            parsed_body.is_array() && !parsed_body.empty() ? parsed_body[0] : parsed_body;
        // Reading a missing key of a const Json with [] is undefined, so contains must come before
        // each access here and below.
        if (doc.is_object() && doc.contains("error") && doc["error"].is_object()) {
            const Json& e = doc["error"];
            out.parsed = true;
            if (e.contains("status") && e["status"].is_string()) {
                out.status = e["status"].get<std::string>();
            }
            if (e.contains("message") && e["message"].is_string()) {
                out.message = e["message"].get<std::string>();
            }
            if (e.contains("details") && e["details"].is_array()) {
                // The delay and the reason may sit in different entries, so the whole list is
                // walked; when several entries carry the same field, the last one wins.
                for (const Json& d : e["details"]) {
                    if (!d.is_object()) {
                        continue;
                    }
                    if (d.contains("retryDelay") && d["retryDelay"].is_string()) {
                        out.retry_delay = d["retryDelay"].get<std::string>();
                    }
                    if (d.contains("reason") && d["reason"].is_string()) {
                        out.reason = d["reason"].get<std::string>();
                    }
                }
            }
        }
    } catch (const Json::exception&) {
        // Fields filled before the exception are dropped too, leaving parsed false so that
        // http_error_text falls back to the raw body.
        out = ErrorBody{};
    }
    return out;
}

} // namespace

// With code 429, status RESOURCE_EXHAUSTED, message "Quota exceeded" and delay "30s" this gives
// "Gemini API error: HTTP 429 RESOURCE_EXHAUSTED: Quota exceeded (retryDelay: 30s)". A part that
// is missing is left out along with its punctuation. The raw body is quoted, cut short, only when
// no error document was recognised in it.
std::string http_error_text(long code, const std::string& body) {
    const ErrorBody e = parse_error_body(body);
    std::string text = "Gemini API error: HTTP " + std::to_string(code);
    if (!e.status.empty()) {
        text += " " + e.status;
    }
    if (!e.message.empty()) {
        text += ": " + e.message;
    } else if (!e.parsed && !body.empty()) {
        text += ": " + utf8_prefix(repair_utf8(body), 300);
    }
    if (!e.retry_delay.empty()) {
        text += " (retryDelay: " + e.retry_delay + ")";
    }
    return repair_utf8(text);
}

namespace {

bool is_loopback_host(const std::string& host) {
    if (host == "localhost" || host == "[::1]") {
        return true;
    }
    in_addr addr{};
    return inet_pton(AF_INET, host.c_str(), &addr) == 1 && (ntohl(addr.s_addr) >> 24) == 127;
}

// libcurl allocates the part, so it is copied and released with curl_free. A part that cannot be
// read comes back empty, which api_base refuses as a scheme.
std::string url_part(CURLU* url, CURLUPart part) {
    char* value = nullptr;
    if (curl_url_get(url, part, &value, 0) != CURLUE_OK || value == nullptr) {
        return {};
    }
    std::string out(value);
    curl_free(value);
    return out;
}

// Guards pause_function, which is copied out under the lock and called after its release.
std::mutex pause_mutex;
std::function<void(double)> pause_function;

// Guards the pointer shared_client, not the requests made through it; callers hold their own
// shared_ptr, so a replaced client lives until its last user lets go.
std::mutex client_mutex;
std::shared_ptr<const GeminiClient> shared_client;

} // namespace

std::string api_base() {
    std::string base = config::get_string("GEMINI_API_BASE");
    // All trailing slashes go, because request appends a path that starts with one.
    while (!base.empty() && base.back() == '/') {
        base.pop_back();
    }
    const std::string refused = "The Gemini API address '" + utf8_prefix(repair_utf8(base), 200) +
                                "' is refused: only https:// or a loopback http:// address may "
                                "carry the API key.";
    std::unique_ptr<CURLU, decltype(&curl_url_cleanup)> url(curl_url(), &curl_url_cleanup);
    // Without a flag for a default scheme, libcurl rejects an address that names none, so a bare
    // host name is refused here.
    if (!url || curl_url_set(url.get(), CURLUPART_URL, base.c_str(), 0) != CURLUE_OK) {
        throw std::runtime_error(refused);
    }
    const std::string scheme = url_part(url.get(), CURLUPART_SCHEME);
    const std::string host = url_part(url.get(), CURLUPART_HOST);
    if (scheme == "https" || (scheme == "http" && is_loopback_host(host))) {
        return base;
    }
    throw std::runtime_error(refused);
}

GeminiClient::GeminiClient(std::string api_key, long timeout_ms)
    : api_key_(std::move(api_key)), timeout_ms_(timeout_ms) {}

Json GeminiClient::generate_content(const std::string& model, const Json& parts,
                                    const Json& generation_config,
                                    const std::atomic<bool>* abort) const {
    Json body = Json::object();
    body["contents"] = Json::array({Json{{"role", "user"}, {"parts", parts}}});
    if (!generation_config.is_null()) {
        body["generationConfig"] = generation_config;
    }
    // Invalid UTF-8 in the parts is replaced in the output; with the default handler dump would
    // throw instead.
    return request("POST", model, body.dump(-1, ' ', false, Json::error_handler_t::replace), abort);
}

Json GeminiClient::generate_text(const std::string& model, const std::string& text,
                                 const std::atomic<bool>* abort) const {
    return generate_content(model, Json::array({Json{{"text", text}}}), nullptr, abort);
}

Json GeminiClient::get_model(const std::string& model) const {
    return request("GET", model, std::string(), nullptr);
}

Json GeminiClient::request(const std::string& method, const std::string& model,
                           const std::string& body, const std::atomic<bool>* abort) const {
    if (!config::is_valid_model_name(model)) {
        throw GeminiError("'" + utf8_prefix(repair_utf8(model), 100) +
                          "' is not a valid Gemini model name.");
    }
    const std::string base = api_base();
    char* escaped = curl_easy_escape(nullptr, model.data(), static_cast<int>(model.size()));
    if (escaped == nullptr) {
        throw GeminiError("Could not start a request to the Gemini API.");
    }
    HttpRequest request;
    request.method = method;
    request.url = base + "/v1beta/models/" + escaped;
    curl_free(escaped);
    // The method suffix is added after escaping, which would have turned its colon into %3A. A
    // model "m-1" thus ends the address with "/v1beta/models/m-1:generateContent".
    if (method == "POST") {
        request.url += ":generateContent";
    }
    request.body = body;
    request.headers = {"x-goog-api-key: " + api_key_, "Content-Type: application/json"};
    // api_base() let through only https or loopback http, so the scheme is one of the two.
    request.tls = base.size() > 5 && (base[4] == 's' || base[4] == 'S');
    request.timeout_ms = timeout_ms_;
    // Base64 grows data by a third, so 100 MiB of sound take about 134 MiB and still fit under the
    // limit with the JSON around them.
    request.max_reply_bytes = kMaxReplyBytes;
    request.abort = abort;
    HttpOutcome reply;
    try {
        reply = perform_http(request);
    } catch (const std::runtime_error&) {
        throw GeminiError("Could not start a request to the Gemini API.");
    }
    switch (reply.failure) {
    case HttpOutcome::Failure::None:
        break;
    case HttpOutcome::Failure::Aborted:
        throw GeminiError("The Gemini API request was abandoned.");
    case HttpOutcome::Failure::TimedOut: {
        // Whole seconds only: 1500 ms is reported as "1 second."
        const long seconds = timeout_ms_ / 1000;
        throw GeminiTimeout("The Gemini API did not answer within " + std::to_string(seconds) +
                            (seconds == 1 ? " second." : " seconds."));
    }
    case HttpOutcome::Failure::TooLarge:
        throw GeminiError("The Gemini API reply is larger than " +
                          std::to_string(kMaxReplyBytes / (1024 * 1024)) + " MiB.");
    case HttpOutcome::Failure::Network:
        // The transport's wording is passed on, so any copy of the key in it is masked before the
        // text leaves this class.
        throw GeminiUnreachable(
            replace_all(repair_utf8("Could not reach the Gemini API: " + reply.network_error + "."),
                        api_key_, "[API key]"));
    }
    const long status = reply.status;
    // Redirects count as failures too. The full text is for display, while the separate message
    // and reason feed failure_summary and failure_scope.
    if (status < 200 || status >= 300) {
        const ErrorBody e = parse_error_body(reply.body);
        throw GeminiError(replace_all(http_error_text(status, reply.body), api_key_, "[API key]"),
                          static_cast<int>(status),
                          replace_all(repair_utf8(e.message), api_key_, "[API key]"), e.reason);
    }
    try {
        return Json::parse(reply.body);
    } catch (const Json::exception&) {
        throw GeminiError("The Gemini API sent a reply that is not valid JSON (HTTP " +
                              std::to_string(status) + ").",
                          static_cast<int>(status));
    }
}

// An empty key counts as absent and leads to the stored one. The lock is held throughout, so two
// callers cannot both create a client.
void configure_api(const std::optional<std::string>& api_key) {
    std::lock_guard lock(client_mutex);
    std::string key;
    if (api_key && !api_key->empty()) {
        key = *api_key;
    } else if (auto stored = get_api_key()) {
        key = *stored;
    }
    if (key.empty()) {
        throw std::runtime_error(
            "No Gemini API key found. Configure it in the GUI settings panel.");
    }
    // The same key keeps the existing client together with the time-out it was created with.
    if (shared_client && shared_client->created_with(key)) {
        return;
    }
    const long timeout_ms = static_cast<long>(config::get_int("GEMINI_HTTP_TIMEOUT_S") * 1000);
    shared_client = std::make_shared<const GeminiClient>(key, timeout_ms);
}

std::shared_ptr<const GeminiClient> get_client() {
    std::lock_guard lock(client_mutex);
    if (!shared_client) {
        throw std::runtime_error("Gemini API not configured. Call configure_api() first.");
    }
    return shared_client;
}

std::string validate_model(const std::optional<std::string>& model_name) {
    const std::string model =
        (model_name && !model_name->empty()) ? *model_name : config::get_string("GEMINI_MODEL");
    // Stands outside the try block, so a missing configuration is reported as such and not as an
    // inaccessible model.
    const auto client = get_client();
    try {
        client->get_model(model);
    } catch (const std::exception& e) {
        throw std::runtime_error("Gemini model '" + utf8_prefix(repair_utf8(model), 100) +
                                 "' is not accessible: " + e.what() +
                                 ". Check your API key and model name in settings.");
    }
    return model;
}

// Every level is checked for its type, so a reply of an unexpected shape gives an empty string
// instead of an exception. Parts marked as thoughts are skipped: a thought "plan" followed by
// "Hel" and "lo" yields "Hello".
std::string reply_text(const Json& reply) {
    if (!reply.is_object() || !reply.contains("candidates") || !reply["candidates"].is_array() ||
        reply["candidates"].empty()) {
        return {};
    }
    const Json& candidate = reply["candidates"][0];
    if (!candidate.is_object() || !candidate.contains("content") ||
        !candidate["content"].is_object() || !candidate["content"].contains("parts") ||
        !candidate["content"]["parts"].is_array()) {
        return {};
    }
    std::string text;
    for (const Json& part : candidate["content"]["parts"]) {
        if (!part.is_object() || !part.contains("text") || !part["text"].is_string()) {
            continue;
        }
        if (part.contains("thought") && part["thought"].is_boolean() &&
            part["thought"].get<bool>()) {
            continue;
        }
        text += part["text"].get<std::string>();
    }
    return text;
}

void pause_for(double seconds) {
    std::function<void(double)> fn;
    {
        // The lock ends with this block, so the installed function may itself call
        // set_pause_function without a deadlock.
        std::lock_guard lock(pause_mutex);
        fn = pause_function;
    }
    if (fn) {
        fn(seconds);
    } else if (seconds > 0) {
        std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
    }
}

void pause_for(double seconds, const std::function<bool()>& stop) {
    std::function<void(double)> fn;
    {
        std::lock_guard lock(pause_mutex);
        fn = pause_function;
    }
    // An installed function receives the full duration in one call, and stop is not asked. The
    // call below locks pause_mutex again, which works only because the block above has released
    // it.
    if (fn || !stop) {
        pause_for(seconds);
        return;
    }
    const auto until = std::chrono::steady_clock::now() +
                       std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                           std::chrono::duration<double>(seconds));
    // stop is asked before the time is checked, so even a pause of zero seconds asks it once.
    while (!stop()) {
        const auto now = std::chrono::steady_clock::now();
        if (now >= until) {
            return;
        }
        // The last sleep is cut to the time left: 0.25 seconds become sleeps of about 100, 100 and
        // 50 ms.
        std::this_thread::sleep_for(std::min<std::chrono::steady_clock::duration>(
            std::chrono::milliseconds(100), until - now));
    }
}

void set_pause_function(std::function<void(double)> fn) {
    std::lock_guard lock(pause_mutex);
    pause_function = std::move(fn);
}

} // namespace tav::services
