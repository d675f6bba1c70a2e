// Spoken descriptions of pictures from the Gemini vision model.
#pragma once

#include "core/services/openai.h"

#include <atomic>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vips/vips8>

namespace tav::services {

// The language and detail a description is asked in.
struct DescriptionStyle {
    std::string language = "en";     // a code of core/language.h
    std::string detail = "standard"; // "brief", "standard" or "detailed"
};
// The style the settings ask for (DESCRIPTION_LANGUAGE, DESCRIPTION_DETAIL).
DescriptionStyle style_from_settings();

// The fixed instruction sent with every picture: four paragraphs, no trailing line feed.
const std::string& base_prompt();

// The base prompt; then, each as a paragraph of its own, the sentence of a "brief" or "detailed"
// style and the request to write in the style's language when that is not English; then the
// re-description block when `prior_text` or `guidance` is non-empty. English at standard detail
// adds nothing.
std::string build_prompt(const std::optional<std::string>& guidance,
                         const std::optional<std::string>& prior_text,
                         const DescriptionStyle& style = {});

// The picture as uploaded: JPEG, at most GEMINI_MAX_IMAGE_WIDTH wide (Lanczos), RGB or greyscale,
// transparency flattened onto white, no metadata.
std::string encode_upload_jpeg(const vips::VImage& image);

// One description service: turns a prepared picture (the upload JPEG) and a prompt into text in
// one attempt. Spacing, retries, time limits and cancelling are describe_image's, the same for
// every service.
class Describer {
public:
    virtual ~Describer() = default;
    // One attempt; setting `abort` stops the transfer within about a second. Throws.
    virtual std::string describe_once(const std::string& jpeg, const std::string& prompt,
                                      const std::atomic<bool>& abort) const = 0;
    // Seconds after which an unanswered attempt is abandoned.
    virtual double attempt_limit_s() const = 0;
    // The words an attempt that ran out of time fails with.
    virtual std::string exceeded_text() const = 0;
    // The opening of the error after the last attempt failed.
    virtual std::string failed_text(long long attempts) const = 0;
    // Whether starts are spaced by GEMINI_API_DELAY_SECONDS (a cloud service's quota).
    virtual bool spaced() const = 0;
};

// The describer of DESCRIPTION_PROVIDER: "openai" is the model server of the settings, anything
// else Gemini with `gemini_model` (GEMINI_MODEL when absent). Throws a readable sentence when the
// service cannot be used (no Gemini key; no or a refused server address; no server model). Reads
// the keyring, so never on the interface thread.
std::shared_ptr<const Describer>
make_describer(const std::optional<std::string>& gemini_model = std::nullopt);

// True once whoever waits for a description has given up on it (the user pressed Cancel).
using CancelCheck = std::function<bool()>;

// A description abandoned because the user cancelled while it was under way.
class DescriptionCancelled : public std::runtime_error {
public:
    DescriptionCancelled() : std::runtime_error("Cancelled.") {}
};

// The description of the upright picture `image` (possibly empty) from the describer of the
// settings (make_describer). Starts are spaced process-wide by GEMINI_API_DELAY_SECONDS for
// Gemini; each of GEMINI_MAX_RETRIES attempts is abandoned after the service's time limit
// (GEMINI_HTTP_TIMEOUT_S + 15 s for Gemini), with pauses of 2 s and 4 s between attempts, or the
// server's Retry-After. A refusal that another attempt cannot mend (a refused key or token, an
// unknown model) is not retried. Failures throw services::RequestFailed (core/services/failure.h),
// which says how far they reach. `style` absent: the settings' style. `cancelled` answering true
// stops the request under way and throws DescriptionCancelled.
std::string describe_image(const vips::VImage& image,
                           const std::optional<std::string>& model_name = std::nullopt,
                           const std::optional<std::string>& guidance = std::nullopt,
                           const std::optional<std::string>& prior_text = std::nullopt,
                           const std::optional<DescriptionStyle>& style = std::nullopt,
                           const std::function<bool()>& cancelled = {});
// The same with a describer already made (an attempt abandoned late keeps it alive).
std::string describe_with(const std::shared_ptr<const Describer>& describer,
                          const vips::VImage& image, const std::optional<std::string>& guidance,
                          const std::optional<std::string>& prior_text,
                          const DescriptionStyle& style,
                          const std::function<bool()>& cancelled = {});

// Tests only: the watchdog's wait in seconds instead of GEMINI_HTTP_TIMEOUT_S + 15; absent
// restores the real rule.
void set_watchdog_seconds_for_tests(std::optional<double> seconds);

} // namespace tav::services
