// Model servers of the user's choice, reached through their OpenAI-compatible API: chat
// completions with a picture for descriptions, audio/speech for narration, and the model and
// voice lists. The address policy keeps pictures and tokens where the user meant them to go.
#pragma once

#include <atomic>
#include <nlohmann/json.hpp>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

namespace tav::services {

// Whether descriptions go to a model server of the user's choice (DESCRIPTION_PROVIDER "openai")
// rather than Gemini.
bool description_uses_server();

// A server address that passed check_server_url.
struct ServerAddress {
    std::string base;   // as typed, without trailing slashes: requests go to base + "/path"
    std::string origin; // scheme://host:port in lower case: the token's name in the keyring
    bool tls = false;   // https
    bool loopback = false;
};

// Plain http:// is allowed only to this computer or a private network address typed as a
// number (10.x, 172.16-31.x, 192.168.x, 169.254.x, fc00::/7, fe80::/10); everything else must be
// https://. No user name or password in the address, no query. `what` names the server in the
// refusal ("description server"). Throws std::invalid_argument with one sentence.
ServerAddress check_server_url(const std::string& url, const std::string& what);

// Whether a bearer token may travel to `address`: over https, or plain http to this computer.
bool token_may_travel(const ServerAddress& address);

// What went wrong with a request, for retry decisions and the words the window shows.
enum class ServerFailure {
    Unreachable,  // nothing answered at the address
    TimedOut,     // no complete reply within the time-out
    Cancelled,    // the caller abandoned the request
    BadToken,     // 401 or 403
    ModelMissing, // 404 naming the model
    NoApi,        // 404 for the path: not an OpenAI-compatible API at this address
    Busy,         // 429 or 503; retry_after() says when when the server said so
    ServerFault,  // another 5xx
    Refused,      // another 4xx: the request was understood and turned down
    BadReply,     // a reply that is not what the API promises
};

class ServerError : public std::runtime_error {
public:
    ServerError(const std::string& message, ServerFailure failure, int http_status = 0,
                std::optional<double> retry_after = std::nullopt, std::string service_message = {})
        : std::runtime_error(message), failure_(failure), http_status_(http_status),
          retry_after_(retry_after), service_message_(std::move(service_message)) {}
    ServerFailure failure() const { return failure_; }
    int http_status() const { return http_status_; }
    std::optional<double> retry_after() const { return retry_after_; }
    // The server's own words (its error message), empty when it sent none.
    const std::string& service_message() const { return service_message_; }
    // Whether another attempt can help: no reply, a busy or failing server, a garbled reply.
    bool worth_retrying() const;

private:
    ServerFailure failure_;
    int http_status_;
    std::optional<double> retry_after_;
    std::string service_message_;
};

// One server and its optional token. Every call throws ServerError; none follows redirects, and
// plain http never goes through a proxy, so the picture reaches only the configured machine.
class ServerClient {
public:
    ServerClient(ServerAddress address, std::optional<std::string> token, long timeout_ms,
                 std::string what);

    struct Reply {
        std::string body;
        std::string content_type;
    };

    // POST base/path with a JSON body; the reply parsed as JSON.
    nlohmann::json post_json(const std::string& path, const nlohmann::json& body,
                             const std::atomic<bool>* abort = nullptr) const;
    // POST base/path with a JSON body; the reply's bytes as they came (audio).
    Reply post_raw(const std::string& path, const nlohmann::json& body,
                   const std::atomic<bool>* abort = nullptr) const;
    // GET base/path; the reply parsed as JSON.
    nlohmann::json get_json(const std::string& path,
                            const std::atomic<bool>* abort = nullptr) const;

    const ServerAddress& address() const { return address_; }
    const std::string& what() const { return what_; }
    long timeout_ms() const { return timeout_ms_; }

private:
    Reply perform(const std::string& method, const std::string& path, const std::string& body,
                  const std::atomic<bool>* abort) const;

    ServerAddress address_;
    std::optional<std::string> token_;
    long timeout_ms_;
    std::string what_;
};

// The description server of the settings (DESCRIPTION_SERVER_URL, its token from the keyring).
// Throws std::invalid_argument when the address is missing or refused.
ServerClient description_server();
// The speech server of the settings (SPEECH_SERVER_URL).
ServerClient speech_server();

// The chat completions request for one picture: the prompt as a text part, the JPEG as an
// image_url data URI, max_tokens and temperature.
nlohmann::json chat_request(const std::string& model, const std::string& prompt,
                            const std::string& jpeg, long long max_tokens);
// choices[0].message.content as text (a string, or the text parts of a list), trimmed, without
// the reasoning of reasoning models (<think>…</think> blocks; reasoning_content and its kin are
// never read). Throws ServerError when the reply has no message, or no text once the reasoning is
// gone (not retried when the model spent its reply reasoning: it would again).
std::string chat_reply_text(const nlohmann::json& reply);

// One line of error text for a failed reply: the status and the server's own message.
std::string server_error_text(long code, const std::string& body);

// The voices the speech server offers: its list for `model` (GET audio/voices?model=…) when a
// model is given, else or then GET audio/voices and GET audio/speech/voices, the first that names
// any; empty when it has no such list.
std::vector<std::string> list_server_voices(const ServerClient& client,
                                            const std::string& model = std::string());

// One tiny real request to each server, for the window's "Test" button: "" when it worked,
// otherwise what failed in words (no server there, model not found, no vision support, bad
// token…). Never throws; reads the keyring, so never on the interface thread.
std::string test_description_server(const std::string& url, const std::string& model);
std::string test_speech_server(const std::string& url, const std::string& model,
                               const std::string& voice);

} // namespace tav::services
