/*
 * Checks the language table and the choices next to it: codes and own names occur once, and the
 * expected codes are present. An unknown code is met in two ways: find gives null, while of and
 * caption_tag fall back to English. Detail names must match in case as well, and rates are held
 * between 75 and 150.
 */
#include "core/language.h"

#include <gtest/gtest.h>
#include <set>
#include <string>

namespace tav::language {
namespace {

TEST(Language, TheTableOffersEachLanguageOnceByItsOwnName) {
    std::set<std::string_view> codes;
    std::set<std::string_view> names;
    for (const Language& l : languages()) {
        // The second member of insert's result is false when the value was already in the set, so
        // a duplicate fails here and is named.
        EXPECT_TRUE(codes.insert(l.code).second) << l.code;
        EXPECT_TRUE(names.insert(l.own_name).second) << l.own_name;
        EXPECT_EQ(l.iso639_2.size(), 3u) << l.code;
    }
    for (const char* code : {"en", "de", "fr", "es", "it", "pt", "nl", "pl", "sv", "da", "nb",
                             "fi", "cs", "el", "tr", "ru", "uk", "ja", "zh", "ko", "hi", "ar"}) {
        EXPECT_TRUE(is_known(code)) << code;
    }
    EXPECT_EQ(languages().front().code, kDefaultCode);
    EXPECT_EQ(of("de").own_name, "Deutsch");
    EXPECT_EQ(of("fr").own_name, "Fran\u00e7ais");
    EXPECT_EQ(of("xx").code, "en");
    EXPECT_EQ(find("xx"), nullptr);
}

TEST(Language, CaptionTagsAreIso639Two) {
    const std::pair<const char*, const char*> cases[] = {
        {"en", "eng"}, {"de", "ger"}, {"fr", "fre"}, {"zh", "chi"},
        {"nb", "nob"}, {"el", "gre"}, {"xx", "eng"}, {"", "eng"}};
    for (const auto& [code, tag] : cases) {
        EXPECT_EQ(caption_tag(code), tag) << code;
    }
}

TEST(Language, DetailAndRateChoices) {
    EXPECT_TRUE(is_detail("brief"));
    EXPECT_TRUE(is_detail("standard"));
    EXPECT_TRUE(is_detail("detailed"));
    EXPECT_FALSE(is_detail("Brief"));
    EXPECT_EQ(limit_rate(10), 75);
    EXPECT_EQ(limit_rate(100), 100);
    EXPECT_EQ(limit_rate(1000000), 150);
}

} // namespace
} // namespace tav::language
