/*
 * Stores a file name in a JSON entry as readable UTF-8 text, adding a %XX-escaped copy of the
 * exact bytes when repairing the text changed them. Reading prefers the escaped copy, but only
 * while its repaired form still equals the readable path; otherwise the readable path is used.
 */
#include "core/source_file.h"

#include "core/json_io.h"

#include <cstring>

namespace tav {

namespace {

constexpr char kHex[] = "0123456789ABCDEF";

std::string escape_bytes(std::string_view raw) {
    std::string out;
    for (const char c : raw) {
        // Unsigned, so that a byte such as 0xE9 indexes kHex with 14 and 9, giving "%E9", not with
        // a negative number.
        const auto u = static_cast<unsigned char>(c);
        if (u >= 0x20 && u < 0x7f && c != '%') {
            out += c;
        } else {
            out += '%';
            out += kHex[u >> 4];
            out += kHex[u & 15];
        }
    }
    return out;
}

std::optional<std::string> unescape_bytes(std::string_view text) {
    const auto digit = [](char c) -> int {
        // strchr also finds the terminating NUL, which would otherwise count as digit 16.
        // Lowercase hex is refused.
        const char* at = c == '\0' ? nullptr : std::strchr(kHex, c);
        return at != nullptr ? static_cast<int>(at - kHex) : -1;
    };
    std::string out;
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] != '%') {
            out += text[i];
            continue;
        }
        // Both digits must lie inside the text: "%4" has size 2, so the whole text is refused.
        const int high = i + 2 < text.size() ? digit(text[i + 1]) : -1;
        const int low = high >= 0 ? digit(text[i + 2]) : -1;
        if (low < 0) {
            return std::nullopt;
        }
        out += static_cast<char>(high * 16 + low);
        i += 2;
    }
    return out;
}

std::string readable_path(const nlohmann::ordered_json& entry) {
    const auto it = entry.find("source_path");
    return it != entry.end() && it->is_string() ? it->get<std::string>() : std::string();
}

} // namespace

std::optional<std::string> entry_source_bytes(const nlohmann::ordered_json& entry) {
    if (!entry.is_object()) {
        return std::nullopt;
    }
    const auto it = entry.find("source_path_bytes");
    if (it == entry.end() || !it->is_string()) {
        return std::nullopt;
    }
    auto bytes = unescape_bytes(it->get_ref<const std::string&>());
    if (!bytes || repair_utf8(*bytes) != readable_path(entry)) {
        return std::nullopt;
    }
    return bytes;
}

std::filesystem::path entry_source_file(const nlohmann::ordered_json& entry) {
    if (auto bytes = entry_source_bytes(entry)) {
        return *bytes;
    }
    return entry.is_object() ? readable_path(entry) : std::string();
}

void set_entry_source(nlohmann::ordered_json& entry, const std::filesystem::path& path) {
    const std::string& raw = path.native();
    const std::string text = repair_utf8(raw);
    entry["source_path"] = text;
    if (text != raw) {
        entry["source_path_bytes"] = escape_bytes(raw);
    } else {
        // Bytes left from an earlier name could still match if the new name itself contains
        // U+FFFD, and would then win.
        entry.erase("source_path_bytes");
    }
}

} // namespace tav
