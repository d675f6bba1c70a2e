/*
 * Turns the text of an espeak-ng voice table into records, and a record into the line shown for a
 * voice. parse_espeak_voices reads the table row by row and has locale_for_language reduce each
 * language tag to a locale, which voice_line later leaves out if it is empty.
 */
#include "core/platform/espeak_voices.h"

#include <algorithm>
#include <cctype>
#include <map>
#include <sstream>

namespace tav::platform {

namespace {

// False for empty text, which all_of alone would accept. The unsigned char matters because the
// ctype functions are undefined for negative values.
bool all_of_kind(const std::string& text, int (*kind)(int)) {
    return !text.empty() &&
           std::all_of(text.begin(), text.end(), [kind](unsigned char c) { return kind(c) != 0; });
}

std::string lower(std::string text) {
    std::transform(text.begin(), text.end(), text.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return text;
}

std::string upper(std::string text) {
    std::transform(text.begin(), text.end(), text.begin(),
                   [](unsigned char c) { return static_cast<char>(std::toupper(c)); });
    return text;
}

} // namespace

// Only the first two parts of the tag count: "en-gb-scotland" gives en_GB. A second part that is
// neither two letters nor three digits is passed over, so "zh-latn-pinyin" gets its region from
// the home table and becomes zh_CN.
std::string locale_for_language(const std::string& language) {
    std::vector<std::string> parts;
    std::stringstream in(lower(language));
    for (std::string part; std::getline(in, part, '-');) {
        parts.push_back(part);
    }
    // Mandarin has a three-letter tag of its own; its voices speak Chinese (zh).
    if (!parts.empty() && parts[0] == "cmn") {
        parts[0] = "zh";
    }
    if (parts.empty() || parts[0].size() != 2 || !all_of_kind(parts[0], &std::isalpha)) {
        return {};
    }
    const std::string& lang = parts[0];
    std::string region;
    if (parts.size() > 1 && parts[1].size() == 2 && all_of_kind(parts[1], &std::isalpha)) {
        // Here "uk" is a region. As a language it is Ukrainian and gets UA from the home table.
        region = parts[1] == "uk" ? "GB" : upper(parts[1]);
    } else if (parts.size() > 1 && parts[1].size() == 3 && all_of_kind(parts[1], &std::isdigit)) {
        // A UN M.49 area instead of a country.
        static const std::map<std::string, std::string> areas = {
            {"029", "JM"}, {"001", ""}, {"150", ""}, {"419", ""}};
        const auto it = areas.find(parts[1]);
        // An empty region leads on to the home table, so "es-419" becomes es_ES.
        region = it != areas.end() ? it->second : "";
    }
    if (region.empty()) {
        static const std::map<std::string, std::string> home = {
            {"en", "GB"}, {"de", "DE"}, {"fr", "FR"}, {"es", "ES"}, {"it", "IT"}, {"pt", "PT"},
            {"nl", "NL"}, {"sv", "SE"}, {"da", "DK"}, {"pl", "PL"}, {"nb", "NO"}, {"fi", "FI"},
            {"cs", "CZ"}, {"el", "GR"}, {"tr", "TR"}, {"ru", "RU"}, {"uk", "UA"}, {"ja", "JP"},
            {"zh", "CN"}, {"ko", "KR"}, {"hi", "IN"}, {"ar", "SA"}};
        const auto it = home.find(lang);
        if (it == home.end()) {
            return {};
        }
        region = it->second;
    }
    return lang + "_" + region;
}

std::vector<EspeakVoice> parse_espeak_voices(const std::string& table) {
    std::vector<EspeakVoice> voices;
    std::stringstream lines(table);
    for (std::string line; std::getline(lines, line);) {
        // Pty Language Age/Gender VoiceName File Other-languages...
        std::stringstream words(line);
        std::string priority, language, age_gender, name, file;
        if (!(words >> priority >> language >> age_gender >> name >> file)) {
            continue;
        }
        // The table's heading row is dropped here too, since its first word is not a number.
        if (!all_of_kind(priority, &std::isdigit) || language == "variant" ||
            file.rfind("!v/", 0) == 0) {
            continue;
        }
        EspeakVoice voice;
        voice.name = name;
        std::replace(voice.name.begin(), voice.name.end(), '_', ' ');
        // Kept exactly as listed, underscores included, because espeak-ng is given this and not
        // the display name.
        voice.identifier = file;
        voice.locale = locale_for_language(language);
        voice.mbrola = file.rfind("mb/", 0) == 0;
        voices.push_back(std::move(voice));
    }
    return voices;
}

std::string voice_line(const EspeakVoice& voice) {
    const std::string code = voice.locale.empty() ? "" : voice.locale + " ";
    return voice.name + " " + code + "# Hello, my name is " + voice.name + ".";
}

} // namespace tav::platform
