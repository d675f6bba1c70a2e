// The one Gemini API client the whole application shares, reached over its REST interface.
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <stdexcept>
#include <string>

namespace tav::services {

// A failure of one request: the text carries the HTTP status code, the service's status name and
// its retry hint when it sent them, and never the API key.
class GeminiError : public std::runtime_error {
public:
    explicit GeminiError(const std::string& message, int http_status = 0,
                         std::string service_message = {}, std::string reason = {})
        : std::runtime_error(message), http_status_(http_status),
          service_message_(std::move(service_message)), reason_(std::move(reason)) {}
    // 0 when no HTTP reply arrived (network failure, time-out, abort).
    int http_status() const { return http_status_; }
    // The service's own words (its error message), empty when it sent none.
    const std::string& service_message() const { return service_message_; }
    // The machine-readable reason of its ErrorInfo detail ("API_KEY_INVALID"), or empty.
    const std::string& reason() const { return reason_; }

private:
    int http_status_;
    std::string service_message_;
    std::string reason_;
};

// The client's own transfer time-out expired before the service answered.
class GeminiTimeout : public GeminiError {
public:
    using GeminiError::GeminiError;
};

// Nothing answered: no network, no route, the name did not resolve, the connection was refused.
class GeminiUnreachable : public GeminiError {
public:
    using GeminiError::GeminiError;
};

class GeminiClient {
public:
    GeminiClient(std::string api_key, long timeout_ms);
    GeminiClient(const GeminiClient&) = delete;
    GeminiClient& operator=(const GeminiClient&) = delete;

    // POST models/{model}:generateContent with one user turn made of `parts`; a null
    // `generation_config` sends none. Setting `*abort` stops the transfer within about a second.
    // Returns the parsed reply; throws GeminiError.
    nlohmann::json generate_content(const std::string& model, const nlohmann::json& parts,
                                    const nlohmann::json& generation_config = nullptr,
                                    const std::atomic<bool>* abort = nullptr) const;

    // generate_content with the single text part `text` (the key and model probes' "Say OK").
    nlohmann::json generate_text(const std::string& model, const std::string& text,
                                 const std::atomic<bool>* abort = nullptr) const;

    // GET models/{model}: the model's metadata; throws GeminiError when it is not accessible.
    nlohmann::json get_model(const std::string& model) const;

    long timeout_ms() const { return timeout_ms_; }
    bool created_with(const std::string& api_key) const { return api_key == api_key_; }

private:
    nlohmann::json request(const std::string& method, const std::string& model,
                           const std::string& body, const std::atomic<bool>* abort) const;

    std::string api_key_;
    long timeout_ms_;
};

// Makes sure the shared client exists for `api_key`, or for the stored key when none is given.
void configure_api(const std::optional<std::string>& api_key = std::nullopt);

// The shared client; throws when configure_api was never called.
std::shared_ptr<const GeminiClient> get_client();

// The model name (GEMINI_MODEL when absent) once the service reports it accessible.
std::string validate_model(const std::optional<std::string>& model_name = std::nullopt);

// A failed request's reply body turned into one line of error text: the HTTP status code, the
// service's status name and message, and its retryDelay, where the rate-limit rules look.
std::string http_error_text(long code, const std::string& body);

// The reply's text: the text parts of its first candidate joined, empty when there are none.
std::string reply_text(const nlohmann::json& reply);

// GEMINI_API_BASE without a trailing slash, after checking that it is https:// or a loopback
// http:// address; anything else throws, so the key never travels in the clear.
std::string api_base();

// Pauses between attempts. Tests may install a function that records the requested seconds
// instead of waiting; an empty function restores real sleeping.
void pause_for(double seconds);
// The same, ending early once `stop` answers true (checked every tenth of a second).
void pause_for(double seconds, const std::function<bool()>& stop);
void set_pause_function(std::function<void(double)> fn);

} // namespace tav::services
