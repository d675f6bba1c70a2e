/*
 * Talks to model servers that offer the OpenAI-style HTTP API: chat completions that describe a
 * JPEG, speech synthesis and voice listing. An address first goes through check_server_url, which
 * yields the base for requests and the origin under which its token is kept; a ServerClient is
 * then built from address, token and timeout. Requests pass through ServerClient::perform, which
 * turns transport failures and non-2xx statuses into a ServerError whose ServerFailure kind drives
 * retries and user wording. Replies are then reduced to what callers need: an answer without
 * reasoning, a list of voice names, or raw bytes. The two test functions run the same path with a
 * small request and return a sentence instead of throwing, empty meaning success.
 */
#include "core/services/openai.h"

#include "core/config.h"
#include "core/json_io.h"
#include "core/services/base64.h"
#include "core/services/http.h"
#include "core/services/keystore.h"
#include "core/services/text.h"

#include <algorithm>
#include <arpa/inet.h>
#include <cctype>
#include <charconv>
#include <curl/curl.h>
#include <memory>
#include <mutex>
#include <vips/vips8>

namespace tav::services {

using Json = nlohmann::json;

namespace {

// Speech replies are whole WAV files; 100 MiB of sound is far more than any narration.
constexpr std::size_t kMaxReplyBytes = 128u * 1024u * 1024u;

// The cast to unsigned char matters: std::tolower is undefined for negative values, which plain
// char can give for bytes above 127. In the usual C locale only ASCII letters change.
std::string lower(std::string s) {
    std::transform(s.begin(), s.end(), s.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return s;
}

// A part that is absent makes curl_url_get return an error, so callers see an absent part and an
// empty one alike, as an empty string. libcurl allocates the value, hence the copy followed by
// curl_free.
std::string url_part(CURLU* url, CURLUPart part, unsigned flags = 0) {
    char* value = nullptr;
    if (curl_url_get(url, part, &value, flags) != CURLUE_OK || value == nullptr) {
        return {};
    }
    std::string out(value);
    curl_free(value);
    return out;
}

bool is_loopback(const std::string& host) {
    if (host == "localhost" || host == "[::1]") {
        return true;
    }
    in_addr v4{};
    return inet_pton(AF_INET, host.c_str(), &v4) == 1 && (ntohl(v4.s_addr) >> 24) == 127;
}

// Only numeric addresses can qualify; a host name gives false even if it would resolve to a
// private address, since what it resolves to can change.
bool is_private(const std::string& host) {
    in_addr v4{};
    if (inet_pton(AF_INET, host.c_str(), &v4) == 1) {
        const std::uint32_t a = ntohl(v4.s_addr);
        return (a >> 24) == 10 || (a >> 20) == ((172u << 4) | 1u) ||
               (a >> 16) == ((192u << 8) | 168u) || (a >> 16) == ((169u << 8) | 254u);
    }
    // inet_pton does not take the brackets of a URL host, so they are cut off first.
    if (host.size() > 2 && host.front() == '[' && host.back() == ']') {
        in6_addr v6{};
        const std::string inner = host.substr(1, host.size() - 2);
        if (inet_pton(AF_INET6, inner.c_str(), &v6) == 1) {
            const unsigned char b0 = v6.s6_addr[0];
            const unsigned char b1 = v6.s6_addr[1];
            // The masks test fc00::/7 (unique local) and fe80::/10 (link-local). fd12::1 has b0 =
            // 0xFD, and 0xFD & 0xFE is 0xFC, so it passes.
            return (b0 & 0xFE) == 0xFC || (b0 == 0xFE && (b1 & 0xC0) == 0x80);
        }
    }
    return false;
}

// Text from servers and settings passes through here before it enters a message. Bytes are
// repaired first, so that the cut works on valid UTF-8.
std::string shown(const std::string& text, std::size_t limit = 200) {
    return utf8_prefix(repair_utf8(text), limit);
}

// The server's own explanation in the shapes servers use: {"error": {"message"}} (the API's
// own), {"error": "text"}, {"detail": "text" or {"message"}}, {"message": "text"}.
std::string server_message(const std::string& body) {
    // Error bodies are often HTML or plain text; a parse failure is therefore normal and ends in
    // an empty string, which callers read as "no explanation given".
    try {
        const Json doc = Json::parse(body);
        if (!doc.is_object()) {
            return {};
        }
        // The check before each v[key] is needed: operator[] on a const Json object requires that
        // the key exists.
        const auto text_of = [](const Json& v) -> std::string {
            if (v.is_string()) {
                return v.get<std::string>();
            }
            if (v.is_object()) {
                for (const char* key : {"message", "msg", "detail"}) {
                    if (v.contains(key) && v[key].is_string()) {
                        return v[key].get<std::string>();
                    }
                }
            }
            // Covers validation errors given as a list, like {"detail": [{"msg": "field
            // required"}]}; only the first entry is used.
            if (v.is_array() && !v.empty() && v[0].is_object() && v[0].contains("msg") &&
                v[0]["msg"].is_string()) {
                return v[0]["msg"].get<std::string>();
            }
            return {};
        };
        // The order sets the priority. A key whose value yields no text does not stop the search,
        // so {"error": null, "message": "busy"} gives "busy".
        for (const char* key : {"error", "detail", "message"}) {
            if (doc.contains(key)) {
                if (std::string text = text_of(doc[key]); !text.empty()) {
                    return text;
                }
            }
        }
    } catch (const Json::exception&) {
    }
    return {};
}

bool mentions_model(const std::string& message) {
    const std::string m = lower(message);
    return m.find("model") != std::string::npos;
}

// Built on first use and kept for the life of the process. If libvips throws during the build, the
// static stays uninitialised and the next call tries again.
const std::string& describe_probe_jpeg() {
    // A small grey square with a dark stripe: enough for a vision model to say something.
    static const std::string jpeg = [] {
        vips::VImage img = vips::VImage::black(32, 32).new_from_image({180, 180, 180});
        const vips::VImage stripe = vips::VImage::black(32, 8).new_from_image({30, 30, 30});
        // The stripe is 8 rows high and placed at y = 12, so it covers rows 12 to 19 of 32 and the
        // size of the picture does not change.
        img = img.insert(stripe, 0, 12);
        img = img.cast(VIPS_FORMAT_UCHAR)
                  .copy(vips::VImage::option()->set("interpretation", VIPS_INTERPRETATION_sRGB));
        VipsBlob* blob = img.jpegsave_buffer(vips::VImage::option()->set("Q", 85));
        std::size_t size = 0;
        const void* data = vips_blob_get(blob, &size);
        // The bytes must be copied before the blob is released on the next line, because data
        // points into it.
        std::string out(static_cast<const char*>(data), size);
        vips_area_unref(VIPS_AREA(blob));
        return out;
    }();
    return jpeg;
}

bool mentions_vision(const std::string& message) {
    const std::string m = lower(message);
    for (const char* word : {"image", "vision", "multimodal", "multi-modal", "image_url"}) {
        if (m.find(word) != std::string::npos) {
            return true;
        }
    }
    return false;
}

// What a failed check request means, in words a person can act on.
std::string failure_words(const ServerError& e, const std::string& model, bool vision,
                          bool has_token) {
    // Each ServerFailure value shown here has its own case and there is no default, so a compiler
    // that warns about unhandled enum values can point here when one is added. The return after
    // the switch covers a value outside the enum.
    switch (e.failure()) {
    case ServerFailure::Unreachable:
        return "No server answered at this address. Check that the server is running and that "
               "the address and port are right.";
    case ServerFailure::TimedOut:
        return "The server did not answer in time. It may still be loading the model; try again "
               "in a moment.";
    case ServerFailure::Cancelled:
        return "The test was stopped.";
    case ServerFailure::BadToken:
        return has_token ? "The server refused the token. Check the token and save it again."
                         : "The server asks for a token. Enter the token and test again.";
    case ServerFailure::ModelMissing:
        return "The server has no model named '" + shown(model, 100) +
               "'. Check the model name, or install the model on the server.";
    case ServerFailure::NoApi:
        return "There is a server at this address, but it does not offer the OpenAI-compatible "
               "API there. The address usually ends in /v1.";
    case ServerFailure::Busy:
        return "The server is busy. Try again in a moment.";
    case ServerFailure::ServerFault:
    case ServerFailure::Refused:
        // The search runs over the full error text, but the words this client puts around the
        // server's explanation contain none of the searched terms, so a hit comes from the server.
        // Only the description test passes vision = true.
        if (vision && mentions_vision(e.what())) {
            return "The model '" + shown(model, 100) +
                   "' cannot look at pictures. Choose a model with vision support.";
        }
        return std::string("The server could not do the request: ") + e.what();
    case ServerFailure::BadReply:
        return std::string("The server's reply was not understood: ") + e.what();
    }
    return e.what();
}

} // namespace

bool description_uses_server() {
    return config::get_string("DESCRIPTION_PROVIDER") == "openai";
}

// True for failures that may pass by themselves. A bad token, a missing model, a missing API, a
// refusal or a cancelled request would end the same way if the request were simply sent again.
bool ServerError::worth_retrying() const {
    switch (failure_) {
    case ServerFailure::Unreachable:
    case ServerFailure::TimedOut:
    case ServerFailure::Busy:
    case ServerFailure::ServerFault:
    case ServerFailure::BadReply:
        return true;
    default:
        return false;
    }
}

// Returns a normalised address or throws std::invalid_argument with a sentence fit for the user;
// `what` names the server in it. Nothing is sent and no name is looked up.
ServerAddress check_server_url(const std::string& url, const std::string& what) {
    std::string base = trim_text(url);
    while (!base.empty() && base.back() == '/') {
        base.pop_back();
    }
    if (base.empty()) {
        throw std::invalid_argument("No address is set for the " + what +
                                    ". Enter its address, like http://127.0.0.1:8080/v1.");
    }
    const std::string refused = "The " + what + " address '" + shown(base) + "' ";
    std::unique_ptr<CURLU, decltype(&curl_url_cleanup)> parsed(curl_url(), &curl_url_cleanup);
    if (!parsed || curl_url_set(parsed.get(), CURLUPART_URL, base.c_str(), 0) != CURLUE_OK) {
        throw std::invalid_argument(refused + "is not a web address. Enter it like "
                                              "http://127.0.0.1:8080/v1.");
    }
    // Scheme and host are case-insensitive. Lowering them lets the comparisons below work and
    // gives one server one origin, however the user typed it.
    const std::string scheme = lower(url_part(parsed.get(), CURLUPART_SCHEME));
    const std::string host = lower(url_part(parsed.get(), CURLUPART_HOST));
    if (scheme != "http" && scheme != "https") {
        throw std::invalid_argument(refused + "must begin with http:// or https://.");
    }
    if (!url_part(parsed.get(), CURLUPART_USER).empty() ||
        !url_part(parsed.get(), CURLUPART_PASSWORD).empty()) {
        throw std::invalid_argument(refused + "holds a user name or password; put a token in "
                                              "the token field instead.");
    }
    if (!url_part(parsed.get(), CURLUPART_QUERY).empty() ||
        !url_part(parsed.get(), CURLUPART_FRAGMENT).empty()) {
        throw std::invalid_argument(refused + "may not hold a query (?…) or a fragment (#…).");
    }
    ServerAddress address;
    address.tls = scheme == "https";
    address.loopback = is_loopback(host);
    // Relies on both host tests being numeric apart from localhost: plain http to a named machine
    // is refused even on a home network.
    if (!address.tls && !address.loopback && !is_private(host)) {
        throw std::invalid_argument(
            refused + "is refused: plain http:// is only for this computer or a private network "
                      "address typed as a number (like 192.168.1.20). Use https:// for any other "
                      "server.");
    }
    address.base = base;
    address.origin =
        scheme + "://" + host + ":" + url_part(parsed.get(), CURLUPART_PORT, CURLU_DEFAULT_PORT);
    return address;
}

bool token_may_travel(const ServerAddress& address) {
    return address.tls || address.loopback;
}

// An empty token is treated like none, so token_ is either absent or non-empty and perform can
// test it alone. The body reads address_, not the parameter, which has already been moved from.
ServerClient::ServerClient(ServerAddress address, std::optional<std::string> token, long timeout_ms,
                           std::string what)
    : address_(std::move(address)), timeout_ms_(timeout_ms), what_(std::move(what)) {
    // A token is dropped rather than sent in the clear across a network.
    if (token && !token->empty() && token_may_travel(address_)) {
        token_ = std::move(token);
    }
}

// Throws ServerError for failed requests and for a 2xx reply that does not parse; the caller still
// has to check the shape of the JSON.
Json ServerClient::post_json(const std::string& path, const Json& body,
                             const std::atomic<bool>* abort) const {
    // The replace handler swaps invalid UTF-8 in a prompt or name for U+FFFD; with the default
    // handler dump would throw instead. The -1 keeps the body on one line.
    const Reply reply =
        perform("POST", path, body.dump(-1, ' ', false, Json::error_handler_t::replace), abort);
    try {
        return Json::parse(reply.body);
    } catch (const Json::exception&) {
        throw ServerError("The " + what_ + " sent a reply that is not valid JSON.",
                          ServerFailure::BadReply, 200);
    }
}

// For replies that are not JSON, such as sound: body and content type are handed over as received,
// with only the status checked.
ServerClient::Reply ServerClient::post_raw(const std::string& path, const Json& body,
                                           const std::atomic<bool>* abort) const {
    return perform("POST", path, body.dump(-1, ' ', false, Json::error_handler_t::replace), abort);
}

Json ServerClient::get_json(const std::string& path, const std::atomic<bool>* abort) const {
    const Reply reply = perform("GET", path, std::string(), abort);
    try {
        return Json::parse(reply.body);
    } catch (const Json::exception&) {
        throw ServerError("The " + what_ + " sent a reply that is not valid JSON.",
                          ServerFailure::BadReply, 200);
    }
}

// Returns only for a 2xx status; other outcomes leave as a ServerError. The transport result is
// judged first, because status and body mean something only when a reply arrived.
ServerClient::Reply ServerClient::perform(const std::string& method, const std::string& path,
                                          const std::string& body,
                                          const std::atomic<bool>* abort) const {
    HttpRequest request;
    request.method = method;
    request.url = address_.base + "/" + path;
    request.body = body;
    // token_ was already filtered by the constructor, so its presence alone decides whether the
    // header is sent.
    if (token_) {
        request.headers.push_back("Authorization: Bearer " + *token_);
    }
    if (method == "POST") {
        request.headers.emplace_back("Content-Type: application/json");
    }
    request.tls = address_.tls;
    // A proxy would see the picture in the clear: plain http goes straight to the server.
    request.direct = !address_.tls;
    request.timeout_ms = timeout_ms_;
    // Connecting may take at most 15 seconds, and never longer than the whole request: a timeout
    // of 60000 gives 15000, one of 5000 gives 5000.
    request.connect_timeout_ms = std::min(timeout_ms_, 15000L);
    request.max_reply_bytes = kMaxReplyBytes;
    request.abort = abort;
    HttpOutcome outcome;
    // perform_http reports network trouble in the outcome and throws only when libcurl cannot
    // start. That case joins Unreachable, so callers have a single exception type to handle.
    try {
        outcome = perform_http(request);
    } catch (const std::runtime_error&) {
        throw ServerError("Could not start a request to the " + what_ + ".",
                          ServerFailure::Unreachable);
    }
    const std::string where = "the " + what_ + " at " + shown(address_.base);
    switch (outcome.failure) {
    case HttpOutcome::Failure::None:
        break;
    case HttpOutcome::Failure::Aborted:
        throw ServerError("The request to " + where + " was abandoned.", ServerFailure::Cancelled);
    case HttpOutcome::Failure::TimedOut: {
        const long seconds = timeout_ms_ / 1000;
        throw ServerError("The " + what_ + " did not answer within " + std::to_string(seconds) +
                              (seconds == 1 ? " second." : " seconds."),
                          ServerFailure::TimedOut);
    }
    case HttpOutcome::Failure::TooLarge:
        throw ServerError("The " + what_ + "'s reply is larger than " +
                              std::to_string(kMaxReplyBytes / (1024 * 1024)) + " MiB.",
                          ServerFailure::BadReply);
    case HttpOutcome::Failure::Network:
        throw ServerError(
            repair_utf8("Could not reach " + where + ": " + outcome.network_error + "."),
            ServerFailure::Unreachable);
    }
    const long status = outcome.status;
    // The body is moved out here, so the error paths below must read reply.body; outcome.status
    // and outcome.retry_after are still intact.
    Reply reply{std::move(outcome.body), std::move(outcome.content_type)};
    if (status >= 200 && status < 300) {
        return reply;
    }
    const std::string text = "The " + what_ + " " + server_error_text(status, reply.body);
    const std::string message = server_message(reply.body);
    const std::string said = shown(message, 300);
    const int code = static_cast<int>(status);
    // The error carries both the full sentence and `said`, the server's own words alone, which is
    // empty when the body gave no explanation.
    const auto fail = [&](ServerFailure failure, std::optional<double> retry_after = std::nullopt) {
        return ServerError(text, failure, code, retry_after, said);
    };
    if (status == 401 || status == 403) {
        throw fail(ServerFailure::BadToken);
    }
    if (status == 404) {
        // A 404 can mean a wrong path or an unknown model, and only the text tells them apart:
        // "model 'x' not found" gives ModelMissing, a bare "Not Found" page gives NoApi.
        throw fail(mentions_model(message) ? ServerFailure::ModelMissing : ServerFailure::NoApi);
    }
    // These must be tested before the general 5xx rule, which would otherwise claim 503 as a
    // ServerFault and lose the server's Retry-After.
    if (status == 429 || status == 503) {
        throw fail(ServerFailure::Busy, outcome.retry_after);
    }
    if (status >= 500) {
        throw fail(ServerFailure::ServerFault);
    }
    // Some servers report an unknown model with a status such as 400. Both "model" and "not found"
    // are required, since many other refusals mention the model too.
    if (status >= 400 && mentions_model(message) &&
        lower(message).find("not found") != std::string::npos) {
        throw fail(ServerFailure::ModelMissing);
    }
    // What is left includes 3xx: redirects are not followed, so a 302 ends here as Refused. 408 is
    // the server's own timeout and stays retryable.
    throw fail(status == 408 ? ServerFailure::TimedOut : ServerFailure::Refused);
}

// Yields the predicate of a sentence, to follow a subject like "The speech server": a 500 with
// {"error": "out of memory"} gives "answered HTTP 500: out of memory." and an empty body gives
// "answered HTTP 500.".
std::string server_error_text(long code, const std::string& body) {
    std::string text = "answered HTTP " + std::to_string(code);
    if (const std::string message = server_message(body); !message.empty()) {
        text += ": " + shown(message, 300);
    } else if (!body.empty() && body.find('\0') == std::string::npos) {
        text += ": " + shown(trim_text(body), 300);
    }
    // text begins with a fixed phrase, so back() is never called on an empty string. The test
    // avoids a second full stop after a message that ends in one.
    return repair_utf8(text) + (text.back() == '.' ? "" : ".");
}

namespace {

// Reads the settings at each call, so a changed address or timeout applies to the next client.
// Throws std::invalid_argument for an unusable address. The token lookup may wait for the
// keyring's unlock prompt, so this does not belong on the interface thread.
ServerClient client_from_settings(const char* url_key, const std::string& what) {
    ServerAddress address = check_server_url(config::get_string(url_key), what);
    std::optional<std::string> token;
    if (token_may_travel(address)) {
        token = get_server_token(address.origin);
    }
    // The setting is in seconds and the client counts milliseconds: 60 becomes 60000.
    return ServerClient(std::move(address), std::move(token),
                        static_cast<long>(config::get_int("SERVER_HTTP_TIMEOUT_S") * 1000), what);
}

} // namespace

ServerClient description_server() {
    return client_from_settings("DESCRIPTION_SERVER_URL", "description server");
}

ServerClient speech_server() {
    return client_from_settings("SPEECH_SERVER_URL", "speech server");
}

// `jpeg` holds the raw file bytes; they travel inside the JSON as a base64 data URL, about a third
// larger than the picture.
Json chat_request(const std::string& model, const std::string& prompt, const std::string& jpeg,
                  long long max_tokens) {
    Json content = Json::array();
    content.push_back({{"type", "text"}, {"text", prompt}});
    content.push_back({{"type", "image_url"},
                       {"image_url", {{"url", "data:image/jpeg;base64," + encode_base64(jpeg)}}}});
    return Json{{"model", model},
                {"messages", Json::array({Json{{"role", "user"}, {"content", content}}})},
                {"max_tokens", max_tokens},
                // Low, for factual descriptions that read the same when asked again.
                {"temperature", 0.2},
                {"stream", false}};
}

namespace {

// Blank text counts as absent, so a server that sends an empty reasoning member does not make the
// reply look reasoned.
bool has_text_member(const Json& object, const char* key) {
    return object.contains(key) && object[key].is_string() &&
           !trim_text(object[key].get<std::string>()).empty();
}

// Only `text` is lowered, so `what` must already be in lower case. Comparing in place keeps the
// returned offset valid for erasing from the original text.
std::size_t find_lower(const std::string& text, const std::string& what, std::size_t from = 0) {
    // An offset past the end would make an invalid iterator; one equal to the size is fine and
    // finds nothing.
    if (from > text.size()) {
        return std::string::npos;
    }
    const auto at = std::search(
        text.begin() + static_cast<std::ptrdiff_t>(from), text.end(), what.begin(), what.end(),
        [](char a, char b) { return std::tolower(static_cast<unsigned char>(a)) == b; });
    return at == text.end() ? std::string::npos : static_cast<std::size_t>(at - text.begin());
}

// Removes the model's reasoning from `text`: every <think>…</think> block, a reply that opens
// with reasoning and only closes it (the server's template opened it), and an unclosed <think>
// to the end. Returns whether there was none.
bool without_reasoning(std::string& text) {
    const std::string open = "<think>";
    const std::string close = "</think>";
    bool none = true;
    const std::size_t first_open = find_lower(text, open);
    const std::size_t first_close = find_lower(text, close);
    // npos is the largest value, so a close tag with no open tag at all passes this test too:
    // "plan</think>Hi" has the close at 4, 4 + 8 = 12 characters go, and "Hi" stays.
    if (first_close != std::string::npos && first_close < first_open) {
        text.erase(0, first_close + close.size());
        none = false;
    }
    // After an erase the rest slides down to `at`, so the search resumes there and adjacent blocks
    // are found. In "<think>a</think>Hi" the close is at 8, so 8 + 8 - 0 = 16 characters go. Each
    // pass removes at least the open tag, so the loop ends.
    for (std::size_t at = find_lower(text, open); at != std::string::npos;
         at = find_lower(text, open, at)) {
        const std::size_t end = find_lower(text, close, at + open.size());
        text.erase(at, end == std::string::npos ? std::string::npos : end + close.size() - at);
        none = false;
    }
    return none;
}

} // namespace

namespace {

// A chat reply's answer, without the model's reasoning, and whether there was reasoning.
struct ChatAnswer {
    // Trimmed; empty when the model gave no answer, which chat_answer itself does not treat as an
    // error.
    std::string text;
    // Lets chat_reply_text tell a model that used up its reply on reasoning from one that returned
    // nothing.
    bool reasoned = false;
};

// Throws BadReply only when there is no message object at choices[0]; whether an empty answer is
// acceptable is left to the caller, since the connection test allows it and chat_reply_text does
// not.
ChatAnswer chat_answer(const Json& reply) {
    // Points into `reply`, which the caller keeps alive; nothing is copied until the text is
    // taken.
    const Json* message = nullptr;
    if (reply.is_object() && reply.contains("choices") && reply["choices"].is_array() &&
        !reply["choices"].empty() && reply["choices"][0].is_object() &&
        reply["choices"][0].contains("message") && reply["choices"][0]["message"].is_object()) {
        message = &reply["choices"][0]["message"];
    }
    if (message == nullptr) {
        // Some servers send an error object with a success status, so the reply is searched for an
        // explanation as an error body would be.
        const std::string why =
            server_message(reply.dump(-1, ' ', false, Json::error_handler_t::replace));
        throw ServerError("The description server's reply holds no message" +
                              (why.empty() ? std::string(".") : ": " + shown(why, 300)),
                          ServerFailure::BadReply, 200);
    }
    std::string text;
    // Content may be a string or a list of typed parts, whose text parts are joined without a
    // separator. A null content leaves the text empty.
    if (message->contains("content")) {
        const Json& content = (*message)["content"];
        if (content.is_string()) {
            text = content.get<std::string>();
        } else if (content.is_array()) {
            for (const Json& part : content) {
                if (part.is_object() && part.value("type", std::string()) == "text" &&
                    part.contains("text") && part["text"].is_string()) {
                    text += part["text"].get<std::string>();
                }
            }
        }
    }
    // Reasoning models think aloud: in a member of its own (reasoning_content, reasoning,
    // thinking: never read here) or inside <think>…</think> in the text. Only the answer is a
    // description; the reasoning is never narrated.
    const bool reasoned = !without_reasoning(text) ||
                          has_text_member(*message, "reasoning_content") ||
                          has_text_member(*message, "reasoning");
    return {trim_text(text), reasoned};
}

} // namespace

// The two errors differ in kind on purpose of their effect: Refused is not worth retrying, because
// the same token limit would likely run out again, while an empty reply is BadReply and may be
// retried.
std::string chat_reply_text(const Json& reply) {
    ChatAnswer answer = chat_answer(reply);
    if (!answer.text.empty()) {
        // The member needs an explicit std::move, as automatic moving on return applies to whole
        // local variables only.
        return std::move(answer.text);
    }
    if (answer.reasoned) {
        throw ServerError("The description server's model spent its whole reply reasoning and gave "
                          "no description. Allow it more tokens (DESCRIPTION_SERVER_MAX_TOKENS) "
                          "or choose a model that answers directly.",
                          ServerFailure::Refused, 200);
    }
    throw ServerError("The description server's reply holds no description.",
                      ServerFailure::BadReply, 200);
}

namespace {

// The voice names in one listing reply: a list, or {"voices": …} or {"data": …}, of names or of
// objects naming them.
std::vector<std::string> voice_names(const Json& reply) {
    const Json* list = &reply;
    if (reply.is_object()) {
        list = nullptr;
        // The first key that holds an array wins, even when that array is empty.
        for (const char* key : {"voices", "data"}) {
            if (reply.contains(key) && reply[key].is_array()) {
                list = &reply[key];
                break;
            }
        }
    }
    std::vector<std::string> voices;
    if (list == nullptr || !list->is_array()) {
        return voices;
    }
    for (const Json& item : *list) {
        std::string name;
        if (item.is_string()) {
            name = item.get<std::string>();
        } else if (item.is_object()) {
            // The order prefers the identifier over the display name: {"id": "v1", "name": "Anna"}
            // is listed as "v1".
            for (const char* key : {"id", "name", "voice_id", "voice"}) {
                if (item.contains(key) && item[key].is_string()) {
                    name = item[key].get<std::string>();
                    break;
                }
            }
        }
        name = repair_utf8(name);
        // Names that the settings would not accept are left out, and a repeated name keeps its
        // first position. The linear search is adequate for lists of this kind.
        if (config::is_valid_server_name(name) &&
            std::find(voices.begin(), voices.end(), name) == voices.end()) {
            voices.push_back(name);
        }
    }
    return voices;
}

// Escapes everything but unreserved characters, so "a/b c" becomes "a%2Fb%20c" and cannot break
// the query. The buffer belongs to libcurl and is freed by curl_free; a failure gives an empty
// string.
std::string query_escaped(const std::string& text) {
    std::unique_ptr<char, decltype(&curl_free)> escaped(
        curl_easy_escape(nullptr, text.data(), static_cast<int>(text.size())), &curl_free);
    return escaped ? std::string(escaped.get()) : std::string();
}

} // namespace

// Returns the first non-empty list, or an empty one when no place has voices. The requests run one
// after another, each with the client's full timeout.
std::vector<std::string> list_server_voices(const ServerClient& client, const std::string& model) {
    // Servers list voices in different places: the model's own list first where the server keeps
    // one per model (LocalAI's unfiltered list leaves out most models), then the common paths.
    std::vector<std::string> paths;
    if (const std::string name = trim_text(model); config::is_valid_server_name(name)) {
        paths.push_back("audio/voices?model=" + query_escaped(name));
    }
    paths.emplace_back("audio/voices");
    paths.emplace_back("audio/speech/voices");
    for (const std::string& path : paths) {
        try {
            // An empty list is no answer: the loop goes on, since another path may still know the
            // voices.
            if (auto voices = voice_names(client.get_json(path)); !voices.empty()) {
                return voices;
            }
        } catch (const ServerError& e) {
            // No list there (or none for that model): try the next place.
            if (e.failure() != ServerFailure::NoApi && e.failure() != ServerFailure::ModelMissing &&
                e.http_status() != 405) {
                throw;
            }
        }
    }
    return {};
}

// Tests the values passed in, not the saved settings, though the token comes from the keystore and
// must be saved beforehand. It blocks for the keyring and for up to 60 seconds of request time, so
// run it on a worker.
std::string test_description_server(const std::string& url, const std::string& model) {
    try {
        if (!config::is_valid_server_name(model)) {
            return "Enter the name of the model to use.";
        }
        ServerAddress address = check_server_url(url, "description server");
        std::optional<std::string> token;
        if (token_may_travel(address)) {
            token = get_server_token(address.origin);
        }
        const bool has_token = token.has_value() && !token->empty();
        const ServerClient client(address, token, 60000, "description server");
        // The inner handler turns server failures into advice and needs has_token for it; the
        // outer one catches the rest, such as the std::invalid_argument of check_server_url, whose
        // text is already meant for the user.
        try {
            const Json reply = client.post_json(
                "chat/completions", chat_request(model, "Say OK.", describe_probe_jpeg(), 16));
            // Any answer proves the server and the model work, even one of reasoning alone: the
            // test allows the model only a few tokens.
            (void)chat_answer(reply);
            return {};
        } catch (const ServerError& e) {
            return failure_words(e, model, true, has_token);
        }
    } catch (const std::exception& e) {
        return e.what();
    }
}

// Works like test_description_server but asks for a short spoken "OK.". Name checks come first, so
// an empty field is reported without touching the keyring or the network.
std::string test_speech_server(const std::string& url, const std::string& model,
                               const std::string& voice) {
    try {
        if (!config::is_valid_server_name(model)) {
            return "Enter the name of the speech model to use.";
        }
        if (!config::is_valid_server_name(voice)) {
            return "Enter the name of the voice to use.";
        }
        ServerAddress address = check_server_url(url, "speech server");
        std::optional<std::string> token;
        if (token_may_travel(address)) {
            token = get_server_token(address.origin);
        }
        const bool has_token = token.has_value() && !token->empty();
        const ServerClient client(address, token, 60000, "speech server");
        try {
            const auto reply = client.post_raw("audio/speech", Json{{"model", model},
                                                                    {"input", "OK."},
                                                                    {"voice", voice},
                                                                    {"response_format", "wav"}});
            // A success status alone is not enough: a body under 44 bytes is reported as no sound.
            // The content is not examined further, so a longer body of another kind passes.
            if (reply.body.size() < 44) {
                return "The server answered without any sound.";
            }
            return {};
        } catch (const ServerError& e) {
            // Must come before failure_words, which knows nothing of voices and would give only
            // the general message. The client's own wording never contains "voice", so a match
            // comes from the server's explanation.
            if (e.failure() == ServerFailure::Refused) {
                const std::string m = lower(e.what());
                if (m.find("voice") != std::string::npos) {
                    return "The server has no voice named '" + shown(voice, 100) +
                           "'. Choose one of its voices.";
                }
            }
            return failure_words(e, model, false, has_token);
        }
    } catch (const std::exception& e) {
        return e.what();
    }
}

} // namespace tav::services
