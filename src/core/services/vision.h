// Spoken descriptions of pictures from the Gemini vision model.
#pragma once

#include <optional>
#include <string>
#include <vips/vips8>

namespace tav::services {

// The fixed instruction sent with every picture: four paragraphs, no trailing line feed.
const std::string& base_prompt();

// The base prompt with the re-description block when `prior_text` or `guidance` is non-empty.
std::string build_prompt(const std::optional<std::string>& guidance,
                         const std::optional<std::string>& prior_text);

// The picture as uploaded: JPEG, at most GEMINI_MAX_IMAGE_WIDTH wide (Lanczos), RGB or greyscale,
// transparency flattened onto white, no metadata.
std::string encode_upload_jpeg(const vips::VImage& image);

// The description of the upright picture `image` (possibly empty). Call configure_api first.
// Starts are spaced process-wide by GEMINI_API_DELAY_SECONDS; each of GEMINI_MAX_RETRIES attempts
// is abandoned after GEMINI_HTTP_TIMEOUT_S + 15 s, with pauses of 2 s and 4 s between attempts.
std::string describe_image(const vips::VImage& image,
                           const std::optional<std::string>& model_name = std::nullopt,
                           const std::optional<std::string>& guidance = std::nullopt,
                           const std::optional<std::string>& prior_text = std::nullopt);

// Tests only: the watchdog's wait in seconds instead of GEMINI_HTTP_TIMEOUT_S + 15; absent
// restores the real rule.
void set_watchdog_seconds_for_tests(std::optional<double> seconds);

} // namespace tav::services
