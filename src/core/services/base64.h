// Base64 for the inline data of Gemini requests and replies.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace tav::services {

std::string encode_base64(std::string_view bytes);

// Strict standard base64 (alphabet, "=" padding only at the end, length a multiple of four);
// nothing when `text` is anything else.
std::optional<std::string> decode_base64_strict(std::string_view text);

} // namespace tav::services
