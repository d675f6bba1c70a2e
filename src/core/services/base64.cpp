/*
 * Converts between raw bytes and base64 text with OpenSSL's block functions, which work in groups
 * of 3 bytes and 4 characters. Decoding checks the shape of the text first, then cuts off the
 * bytes that stand for padding.
 */
#include "core/services/base64.h"

#include <algorithm>
#include <openssl/evp.h>

namespace tav::services {

std::string encode_base64(std::string_view bytes) {
    // OpenSSL also writes a terminating NUL, hence the extra byte: 5 input bytes give 4 * (7 / 3)
    // + 1 = 9, and the resize below leaves 8.
    std::string out(4 * ((bytes.size() + 2) / 3) + 1, '\0');
    const int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                  reinterpret_cast<const unsigned char*>(bytes.data()),
                                  static_cast<int>(bytes.size()));
    out.resize(static_cast<std::size_t>(std::max(n, 0)));
    return out;
}

// EVP_DecodeBlock skips surrounding white space, tolerates stray characters in some positions and
// counts padding as output bytes, so the shape is checked here first.
std::optional<std::string> decode_base64_strict(std::string_view text) {
    if (text.size() % 4 != 0) {
        return std::nullopt;
    }
    std::size_t padding = 0;
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        const bool alphabet = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') ||
                              (c >= '0' && c <= '9') || c == '+' || c == '/';
        if (c == '=') {
            // Padding may stand only in the last two positions; the next branch refuses a letter
            // after it, as in "AB=C".
            if (i + 2 < text.size()) {
                return std::nullopt;
            }
            ++padding;
        } else if (!alphabet || padding > 0) {
            return std::nullopt;
        }
    }
    std::string out(text.size() / 4 * 3, '\0');
    if (text.empty()) {
        return out;
    }
    const int n = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                  reinterpret_cast<const unsigned char*>(text.data()),
                                  static_cast<int>(text.size()));
    if (n < 0 || static_cast<std::size_t>(n) != out.size()) {
        return std::nullopt;
    }
    // "TQ==" decodes to 3 bytes, 2 of them from padding, so 1 remains.
    out.resize(out.size() - padding);
    return out;
}

} // namespace tav::services
