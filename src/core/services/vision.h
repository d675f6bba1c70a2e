// Spoken descriptions of pictures from the Gemini vision model.
#pragma once

#include <functional>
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

// True once whoever waits for a description has given up on it (the user pressed Cancel).
using CancelCheck = std::function<bool()>;

// A description abandoned because its caller cancelled: no retry follows it.
class DescriptionCancelled : public std::runtime_error {
public:
    DescriptionCancelled() : std::runtime_error("Cancelled") {}
};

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

// The description of the upright picture `image` (possibly empty). Call configure_api first.
// Starts are spaced process-wide by GEMINI_API_DELAY_SECONDS; each of GEMINI_MAX_RETRIES attempts
// is abandoned after GEMINI_HTTP_TIMEOUT_S + 15 s, with pauses of 2 s and 4 s between attempts.
// `style` absent: the settings' style. `cancelled` is polled about ten times a second while a
// request is in flight: once it answers true the transfer is aborted and DescriptionCancelled
// thrown, so a cancel never waits out an attempt.
std::string describe_image(const vips::VImage& image,
                           const std::optional<std::string>& model_name = std::nullopt,
                           const std::optional<std::string>& guidance = std::nullopt,
                           const std::optional<std::string>& prior_text = std::nullopt,
                           const std::optional<DescriptionStyle>& style = std::nullopt,
                           const CancelCheck& cancelled = {});

// Tests only: the watchdog's wait in seconds instead of GEMINI_HTTP_TIMEOUT_S + 15; absent
// restores the real rule.
void set_watchdog_seconds_for_tests(std::optional<double> seconds);

} // namespace tav::services
