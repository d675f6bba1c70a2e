/*
 * Decodes UTF-8 into code points, encodes it again, and tests code points for white space and
 * closing punctuation. Trimming makes the full round trip: decode, drop white space at both ends,
 * encode. The sentence and clause tests look only at the end of the text they are given, so a
 * caller can probe a cut by passing the part before it.
 */
#include "core/services/text.h"

#include "core/json_io.h"

#include <cstddef>

namespace tav::services {

bool is_unicode_space(char32_t c) {
    // The second range takes in the separators U+001C to U+001F along with the ordinary space.
    if ((c >= 0x09 && c <= 0x0D) || (c >= 0x1C && c <= 0x20)) {
        return true;
    }
    switch (c) {
    case 0x85:
    case 0xA0:
    case 0x1680:
    case 0x2028:
    case 0x2029:
    case 0x202F:
    case 0x205F:
    case 0x3000:
        return true;
    default:
        return c >= 0x2000 && c <= 0x200A;
    }
}

std::u32string to_code_points(std::string_view text) {
    const std::string valid = repair_utf8(text);
    std::u32string out;
    out.reserve(valid.size());
    // The lead byte gives both the length and the first bits. For E2 80 A6 the length is 3 and c
    // starts as 2, then becomes 0x80 and finally 0x2026, the ellipsis.
    for (std::size_t i = 0; i < valid.size();) {
        const auto b = static_cast<unsigned char>(valid[i]);
        std::size_t len = 1;
        char32_t c = b;
        if (b >= 0xF0) {
            len = 4;
            c = b & 0x07;
        } else if (b >= 0xE0) {
            len = 3;
            c = b & 0x0F;
        } else if (b >= 0xC0) {
            len = 2;
            c = b & 0x1F;
        }
        // The bound on i + k keeps a sequence cut short at the end from being read past the
        // string.
        for (std::size_t k = 1; k < len && i + k < valid.size(); ++k) {
            c = (c << 6) | (static_cast<unsigned char>(valid[i + k]) & 0x3F);
        }
        out.push_back(c);
        i += len;
    }
    return out;
}

std::string to_utf8(std::u32string_view code_points) {
    std::string out;
    // One byte per code point is only the least needed; other than ASCII text makes the string
    // grow.
    out.reserve(code_points.size());
    for (const char32_t c : code_points) {
        if (c < 0x80) {
            out.push_back(static_cast<char>(c));
        } else if (c < 0x800) {
            out.push_back(static_cast<char>(0xC0 | (c >> 6)));
            out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
        } else if (c < 0x10000) {
            out.push_back(static_cast<char>(0xE0 | (c >> 12)));
            out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
            out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
        } else {
            out.push_back(static_cast<char>(0xF0 | (c >> 18)));
            out.push_back(static_cast<char>(0x80 | ((c >> 12) & 0x3F)));
            out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
            out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
        }
    }
    return out;
}

std::string trim_text(std::string_view text) {
    const std::u32string cps = to_code_points(text);
    std::size_t begin = 0;
    std::size_t end = cps.size();
    while (begin < end && is_unicode_space(cps[begin])) {
        ++begin;
    }
    while (end > begin && is_unicode_space(cps[end - 1])) {
        --end;
    }
    // For text that is all white space, begin meets end and the result is empty.
    return to_utf8(std::u32string_view(cps).substr(begin, end - begin));
}

bool ends_sentence(std::u32string_view text) {
    std::size_t end = text.size();
    // For `Done.")` end moves from 7 back to 5 and the full stop is found. Text made only of
    // closing marks reaches 0 and is no sentence end.
    while (end > 0 && std::u32string_view(U"\"')]\u201D\u2019\u00BB").find(text[end - 1]) !=
                          std::u32string_view::npos) {
        --end;
    }
    return end > 0 && std::u32string_view(U".!?\u2026\u3002\uFF01\uFF1F").find(text[end - 1]) !=
                          std::u32string_view::npos;
}

bool ends_clause(std::u32string_view text) {
    // Closing quotes are not skipped here, unlike in ends_sentence, so a comma followed by a quote
    // does not count.
    return !text.empty() &&
           std::u32string_view(U",;:").find(text.back()) != std::u32string_view::npos;
}

} // namespace tav::services
