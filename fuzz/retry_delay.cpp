// A failed request's body becomes the error text, and the rate-limit rules read the delay the
// service asks for from that text. Both the body and a bare text are tried.
#include "core/json_io.h"
#include "core/services/gemini.h"
#include "core/services/speech.h"
#include "harness_support.h"

#include <cmath>

namespace {

void check_delay(std::string_view text) {
    if (const auto delay = tav::services::parse_retry_delay(text)) {
        tav::fuzz::require(std::isfinite(*delay) && *delay >= 0, "a delay out of range");
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace tav;
    const std::string body(fuzz::as_text(data, size));
    check_delay(body);
    const std::string message = services::http_error_text(429, body);
    fuzz::require(repair_utf8(message) == message, "the error text is not valid UTF-8");
    check_delay(message);
    return 0;
}
