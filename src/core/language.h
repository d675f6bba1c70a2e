// What the listener needs from a description: the language it is written and spoken in (one
// table for every place that offers, stores or tags a language), how much detail it gives, and
// how fast it is spoken.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace tav::language {

struct Language {
    std::string_view code;         // "de": the value of DESCRIPTION_LANGUAGE and of documents
    std::string_view own_name;     // "Deutsch": how menus offer it
    std::string_view english_name; // "German": how the describe prompt names it
    std::string_view espeak;       // espeak-ng's language of its standard voice ("de", "cmn")
    std::string_view iso639_2;     // ISO 639-2/B tag of captions and sound tracks ("ger")
};

inline constexpr std::string_view kDefaultCode = "en";

// The languages that both the Gemini vision and speech models handle and espeak-ng has a voice
// for, English first, then in the order menus offer them.
const std::vector<Language>& languages();

// The table's row for a code, or nullptr for a code it does not hold.
const Language* find(std::string_view code);
// The row for a code; English for a code the table does not hold.
const Language& of(std::string_view code);
bool is_known(std::string_view code);

// The ISO 639-2 tag captions carry for a language ("eng", "ger", "fre"…); "eng" for a code the
// table does not hold.
std::string caption_tag(std::string_view code);

// Description detail: "brief", "standard" (the default) or "detailed".
inline constexpr std::string_view kDefaultDetail = "standard";
const std::vector<std::string>& details();
bool is_detail(std::string_view detail);

// Speaking rate, a percentage of the engine's normal pace.
inline constexpr int kMinSpeechRate = 75;
inline constexpr int kMaxSpeechRate = 150;
inline constexpr int kDefaultSpeechRate = 100;
// The rate limited to kMinSpeechRate … kMaxSpeechRate.
int limit_rate(long long percent);

} // namespace tav::language
