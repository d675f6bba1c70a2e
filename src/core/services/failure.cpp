/*
 * Sorts an exception by its dynamic type into a scope and boils it down to a short reason. Both
 * public functions take a RequestFailed at its word first, since it already carries the two
 * answers, then try the server and Gemini error types. Whatever matches none of them counts as a
 * failure of the one request and is summed up by its own text.
 */
#include "core/services/failure.h"

#include "core/json_io.h"
#include "core/services/gemini.h"
#include "core/services/openai.h"

#include <algorithm>

namespace tav::services {

namespace {

constexpr std::size_t kSummaryChars = 100;

// Trailing stops go first so that a status can follow cleanly; the ellipsis appears only when
// something was really cut off.
std::string shortened(std::string text) {
    while (!text.empty() && (text.back() == '.' || text.back() == ' ' || text.back() == '\n')) {
        text.pop_back();
    }
    const std::string cut = utf8_prefix(text, kSummaryChars);
    return cut.size() < text.size() ? cut + "…" : cut;
}

// The first sentence of a service's message, without its full stop.
std::string first_sentence(const std::string& message) {
    std::size_t end = message.size();
    // A stop that is not found gives npos, the largest value, so min keeps the earlier end. "Model
    // v1.5 is busy. Try later." yields "Model v1.5 is busy", as a dot counts only before a space
    // or line break.
    for (const char* stop : {". ", ".\n", "\n"}) {
        end = std::min(end, message.find(stop));
    }
    return shortened(message.substr(0, end));
}

std::string with_status(const std::string& message, int status) {
    const std::string code = std::to_string(status);
    return message.empty() ? "HTTP " + code : first_sentence(message) + " (" + code + ")";
}

} // namespace

FailureScope failure_scope(const std::exception& error) {
    if (const auto* failed = dynamic_cast<const RequestFailed*>(&error)) {
        return failed->scope();
    }
    if (const auto* server = dynamic_cast<const ServerError*>(&error)) {
        switch (server->failure()) {
        case ServerFailure::BadToken:
        case ServerFailure::ModelMissing:
        case ServerFailure::NoApi:
            return FailureScope::Refusal;
        case ServerFailure::Unreachable:
        case ServerFailure::TimedOut:
        case ServerFailure::Busy:
        case ServerFailure::ServerFault:
            return FailureScope::Outage;
        default:
            return FailureScope::Request;
        }
    }
    // These carry status 0 when no reply arrived, which no status test below matches, so without
    // this check they would end as Request.
    if (dynamic_cast<const GeminiTimeout*>(&error) != nullptr ||
        dynamic_cast<const GeminiUnreachable*>(&error) != nullptr) {
        return FailureScope::Outage;
    }
    if (const auto* gemini = dynamic_cast<const GeminiError*>(&error)) {
        const int status = gemini->http_status();
        // Gemini answers a key it does not know with 400 INVALID_ARGUMENT, reason API_KEY_INVALID.
        if (status == 401 || status == 403 || status == 404 ||
            gemini->reason() == "API_KEY_INVALID") {
            return FailureScope::Refusal;
        }
        if (status == 429 || status >= 500) {
            return FailureScope::Outage;
        }
    }
    return FailureScope::Request;
}

std::string failure_summary(const std::exception& error) {
    if (const auto* failed = dynamic_cast<const RequestFailed*>(&error)) {
        return failed->summary();
    }
    // Status 0 means there is no reply to quote, so such errors fall through to their own text at
    // the end.
    if (const auto* server = dynamic_cast<const ServerError*>(&error);
        server && server->http_status() > 0) {
        return with_status(server->service_message(), server->http_status());
    }
    if (const auto* gemini = dynamic_cast<const GeminiError*>(&error);
        gemini && gemini->http_status() > 0) {
        return with_status(gemini->service_message(), gemini->http_status());
    }
    return shortened(repair_utf8(error.what()));
}

} // namespace tav::services
