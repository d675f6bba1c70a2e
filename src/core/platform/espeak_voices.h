// Reading espeak-ng's voice table and naming its voices the way the rest of the application
// expects voice lines: "<name words> <xx_YY> # <sample sentence>".
#pragma once

#include <string>
#include <vector>

namespace tav::platform {

struct EspeakVoice {
    std::string name;       // the display name: espeak's name with underscores as spaces
    std::string identifier; // what `espeak-ng -v` is given: the voice file, e.g. "gmw/en-US"
    std::string locale;     // xx_YY, or "" when the language has none of that form
    bool mbrola = false;    // needs the separate MBROLA synthesiser and its voice data
};

// The voice's language tag as a locale code of two lower-case letters, "_" and two upper-case
// letters, or "" when the tag has no usable language. A tag without a country gets the one its
// speakers are most associated with: "en" is espeak's British English (en_GB), "en-029"
// (Caribbean) becomes en_JM; "uk" is written GB.
std::string locale_for_language(const std::string& language);

// The voices of an `espeak-ng --voices[=xx]` table in its order; variants are left out.
std::vector<EspeakVoice> parse_espeak_voices(const std::string& table);

// "English (America) en_US # Hello, my name is English (America)."; a voice without a locale
// code has none in its line ("Amharic # Hello, my name is Amharic.").
std::string voice_line(const EspeakVoice& voice);

} // namespace tav::platform
