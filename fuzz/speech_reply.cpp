// A speech reply body: parsed as the client parses it, then checked the way narration checks it
// before anything is written (MIME type, sample rate, base64, length of the PCM data).
#include "core/services/speech.h"
#include "harness_support.h"

#include <stdexcept>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace tav;
    const std::string_view text = fuzz::as_text(data, size);
    (void)services::sample_rate_from_mime(text);
    nlohmann::json reply;
    try {
        reply = nlohmann::json::parse(text);
    } catch (const nlohmann::json::exception&) {
        return 0;
    }
    try {
        const auto [pcm, rate] = services::reply_audio(reply);
        fuzz::require(rate >= 8000 && rate <= 96000, "an unusable sample rate was accepted");
        fuzz::require(!pcm.empty() && pcm.size() % 2 == 0, "PCM data of a wrong length passed");
    } catch (const std::runtime_error&) {
    }
    return 0;
}
