/*
 * Answers questions about languages from one fixed table that is built on first use. Code lookups
 * go through find, and of adds a fallback on top of it, so caption_tag has a tag for whatever code
 * it gets. Detail names and speaking rates are checked against their own short list and range.
 */
#include "core/language.h"

#include <algorithm>

namespace tav::language {

const std::vector<Language>& languages() {
    // Built once, at the first call; the views point into string literals, so rows and pointers to
    // them stay valid for the rest of the run. English must stay first, because of takes the front
    // row as its fallback.
    static const std::vector<Language> table = {
        {"en", "English", "English", "en-us", "eng"},
        {"de", "Deutsch", "German", "de", "ger"},
        {"fr", "Français", "French", "fr-fr", "fre"},
        {"es", "Español", "Spanish", "es", "spa"},
        {"it", "Italiano", "Italian", "it", "ita"},
        {"pt", "Português", "Portuguese", "pt", "por"},
        {"nl", "Nederlands", "Dutch", "nl", "dut"},
        {"pl", "Polski", "Polish", "pl", "pol"},
        {"sv", "Svenska", "Swedish", "sv", "swe"},
        {"da", "Dansk", "Danish", "da", "dan"},
        {"nb", "Norsk bokmål", "Norwegian Bokmål", "nb", "nob"},
        {"fi", "Suomi", "Finnish", "fi", "fin"},
        {"cs", "Čeština", "Czech", "cs", "cze"},
        {"el", "Ελληνικά", "Greek", "el", "gre"},
        {"tr", "Türkçe", "Turkish", "tr", "tur"},
        {"ru", "Русский", "Russian", "ru", "rus"},
        {"uk", "Українська", "Ukrainian", "uk", "ukr"},
        {"ja", "日本語", "Japanese", "ja", "jpn"},
        {"zh", "中文", "Chinese", "cmn", "chi"},
        {"ko", "한국어", "Korean", "ko", "kor"},
        {"hi", "हिन्दी", "Hindi", "hi", "hin"},
        {"ar", "العربية", "Arabic", "ar", "ara"},
    };
    return table;
}

const Language* find(std::string_view code) {
    const auto& table = languages();
    // Codes are compared exactly, so "EN" or "de-AT" finds nothing.
    const auto it = std::find_if(table.begin(), table.end(),
                                 [code](const Language& l) { return l.code == code; });
    return it == table.end() ? nullptr : &*it;
}

const Language& of(std::string_view code) {
    const Language* found = find(code);
    return found != nullptr ? *found : languages().front();
}

bool is_known(std::string_view code) {
    return find(code) != nullptr;
}

std::string caption_tag(std::string_view code) {
    return std::string(of(code).iso639_2);
}

const std::vector<std::string>& details() {
    static const std::vector<std::string> names = {"brief", "standard", "detailed"};
    return names;
}

bool is_detail(std::string_view detail) {
    const auto& names = details();
    return std::find(names.begin(), names.end(), detail) != names.end();
}

int limit_rate(long long percent) {
    // Clamped while still long long, so that a huge value cannot wrap in the narrowing: 1000 gives
    // 150 and -5 gives 75.
    return static_cast<int>(std::clamp<long long>(percent, kMinSpeechRate, kMaxSpeechRate));
}

} // namespace tav::language
