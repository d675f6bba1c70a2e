// How far a failed request to a service reaches, and a short reason to show for it. A run uses
// this to tell a picture's own failure from an outage of the service and from a refusal that
// every later picture would meet too.
#pragma once

#include <exception>
#include <stdexcept>
#include <string>

namespace tav::services {

enum class FailureScope {
    Request, // this request alone (the picture, a reply that cannot be used)
    Outage,  // the service or the way to it is down for now: busy, failing, no answer
    Refusal, // every request would be refused the same way: the key or token, an unknown model
};

// A request given up after its attempts: the full text, how far it reaches and a short reason.
class RequestFailed : public std::runtime_error {
public:
    RequestFailed(const std::string& message, FailureScope scope, std::string summary)
        : std::runtime_error(message), scope_(scope), summary_(std::move(summary)) {}
    FailureScope scope() const { return scope_; }
    const std::string& summary() const { return summary_; }

private:
    FailureScope scope_;
    std::string summary_;
};

// Refusal: HTTP 401 or 403, an invalid Gemini key, 404 for the model or the API. Outage: 429,
// 5xx, no reply in time, nothing reachable. Request: everything else.
FailureScope failure_scope(const std::exception& error);

// A short reason for a row or a count: the service's first sentence with its status ("The model
// is overloaded (503)"), otherwise the error's own text, at most about 100 characters.
std::string failure_summary(const std::exception& error);

} // namespace tav::services
