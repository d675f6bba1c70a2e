// The speech engine's voice table becomes voice lines, and voice lines become the names the
// settings offer. Bytes are tried both as a table and as lines.
#include "core/platform/espeak_voices.h"
#include "core/services/speech.h"
#include "harness_support.h"

#include <sstream>

namespace {

bool is_locale(const std::string& code) {
    return code.size() == 5 && std::islower(static_cast<unsigned char>(code[0])) &&
           std::islower(static_cast<unsigned char>(code[1])) && code[2] == '_' &&
           std::isupper(static_cast<unsigned char>(code[3])) &&
           std::isupper(static_cast<unsigned char>(code[4]));
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace tav;
    const std::string text(fuzz::as_text(data, size));
    std::vector<std::string> lines;
    for (const auto& voice : platform::parse_espeak_voices(text)) {
        fuzz::require(voice.locale.empty() || is_locale(voice.locale), "a malformed locale");
        lines.push_back(platform::voice_line(voice));
    }
    (void)services::parse_voice_list(lines, false);

    std::vector<std::string> raw;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) {
        raw.push_back(line);
    }
    (void)services::parse_voice_list(raw, true);
    (void)services::parse_voice_list(raw, false);
    (void)platform::locale_for_language(text);
    return 0;
}
