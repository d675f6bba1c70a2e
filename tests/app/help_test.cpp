// The user guide that Help ▸ User Guide opens: found from the build tree as from an installed one,
// and readable by a screen reader (one title, a table of contents, no outside resources).
#include "core/media/tools.h"

#include <fstream>
#include <gtest/gtest.h>
#include <sstream>

TEST(UserGuide, IsFoundAndSelfContained) {
    const auto guide = tav::media::find_resource("assets/help.html");
    ASSERT_FALSE(guide.empty());
    std::ifstream in(guide);
    std::stringstream text;
    text << in.rdbuf();
    const std::string html = text.str();
    EXPECT_NE(html.find("<html lang=\"en\">"), std::string::npos);
    EXPECT_NE(html.find("<h1>Tavelorin User Guide</h1>"), std::string::npos);
    EXPECT_NE(html.find("<nav"), std::string::npos);
    for (const char* outside : {"http://", "https://", "<script", "<img", "<link"}) {
        EXPECT_EQ(html.find(outside), std::string::npos) << outside;
    }
}
