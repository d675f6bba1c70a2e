#include "core/pipeline/captions.h"

#include <gtest/gtest.h>

namespace tav::pipeline {
namespace {

TEST(Captions, CuesSplitAtSentencesThenAtCommasOrSpaces) {
    struct Case {
        const char* text;
        std::vector<std::vector<std::string>> cues;
    };
    const Case cases[] = {
        {"", {}},
        {"  \n ", {}},
        {"One line.  Two\tlines? \"Three!\" Four",
         {{"One line."}, {"Two lines?"}, {"\"Three!\""}, {"Four"}}},
        // Too long for two lines: cut at the last comma that leaves a real cue.
        {"The old lighthouse keeper, who had watched the sea for forty years, climbed the stairs "
         "slowly.",
         {{"The old lighthouse keeper, who had watched", "the sea for forty years,"},
          {"climbed the stairs slowly."}}},
        // No comma: the fullest two lines, cut at a space.
        {"aaaa bbbb cccc dddd eeee ffff gggg hhhh iiii jjjj kkkk llll mmmm nnnn oooo pppp qqqq "
         "rrrr",
         {{"aaaa bbbb cccc dddd eeee ffff gggg hhhh", "iiii jjjj kkkk llll mmmm nnnn oooo pppp"},
          {"qqqq rrrr"}}},
        // A word longer than a line is cut to fit.
        {"https://example.org/a/very/long/address/that/goes/on",
         {{"https://example.org/a/very/long/address/th", "at/goes/on"}}},
        // Characters, not bytes: 42 accented letters fill one line.
        {"\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9 ab",
         {{"\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9 ab"}}},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(caption_cue_lines(c.text), c.cues) << c.text;
    }
}

TEST(Captions, CueTimesShareTheSpanByCharactersWithASecondAtLeast) {
    // 5 and 25 characters over 6 s: 1 s and 5 s; over 4 s the short cue is raised to 1 s.
    const auto wide = narration_cues("Hi a. Here comes a longish one.", 700, 6000);
    ASSERT_EQ(wide.size(), 2u);
    EXPECT_EQ(wide[0].start_ms, 700);
    EXPECT_EQ(wide[0].end_ms, 1700);
    EXPECT_EQ(wide[1].start_ms, 1700);
    EXPECT_EQ(wide[1].end_ms, 6700);
    const auto narrow = narration_cues("Hi. Here comes a much longer one than that.", 0, 4000);
    EXPECT_EQ(narrow[0].end_ms, 1000);
    EXPECT_EQ(narrow[1].end_ms, 4000);
    // A span too short for a second each: shares by characters, still inside the span.
    const auto tight = narration_cues("One. Two. Three.", 100, 1500);
    ASSERT_EQ(tight.size(), 3u);
    EXPECT_EQ(tight.front().start_ms, 100);
    EXPECT_EQ(tight.back().end_ms, 1600);
    for (std::size_t i = 1; i < tight.size(); ++i) {
        EXPECT_EQ(tight[i].start_ms, tight[i - 1].end_ms);
    }
    EXPECT_TRUE(narration_cues("Words.", 0, 0).empty());
}

TEST(Captions, FileTextsEscapeWhatTheirFormatsReserve) {
    const std::vector<Cue> cues = {{700, 3723456, {"Tom & Jerry <run>", "a --> b"}}};
    EXPECT_EQ(srt_text(cues), "1\n00:00:00,700 --> 01:02:03,456\nTom & Jerry <\u2060run>\n"
                              "a --\u2060> b\n\n");
    EXPECT_EQ(subtitle_feed_text(cues), "1\n00:00:00,700 --> 01:02:03,456\nTom & Jerry <run>\n"
                                        "a --\u2060> b\n\n");
    EXPECT_EQ(vtt_text(cues), "WEBVTT\n\n00:00:00.700 --> 01:02:03.456\n"
                              "Tom &amp; Jerry &lt;run&gt;\na --&gt; b\n\n");
    // SubRip has no escapes: a word joiner (U+2060, shown here as |) goes inside whatever a
    // SubRip reader takes as markup or timing; the encoder's plain-text feed needs it only where
    // the mov_text encoder itself reads markup.
    struct Case {
        std::string line, srt, feed;
    };
    const Case cases[] = {
        {"<b>fragile</b> <<b>>", "<|b>fragile<|/b> <|<|b>>", "<b>fragile</b> <<b>>"},
        {"{\\i1}x{\\i0} { y } {Y:i}", "{|\\i1}x{|\\i0} {| y } {|Y:i}",
         "{|\\i1}x{|\\i0} { y } {Y:i}"},
        {"C:\\Network \\h \\{ \\x \\", "C:\\|Network \\|h \\|{| \\x \\",
         "C:\\|Network \\|h \\{ \\x \\"},
        {"&amp; & &#60; AT&T;x &", "&|amp; & &|#60; AT&|T;x &", "&amp; & &#60; AT&T;x &"},
        {"00:00:00,000 --> 00:00:01,000 --->", "00:00:00,000 --|> 00:00:01,000 ---|>",
         "00:00:00,000 --|> 00:00:01,000 ---|>"},
        {"plain words, 42 > 7 - 1", "plain words, 42 > 7 - 1", "plain words, 42 > 7 - 1"},
    };
    const auto bars = [](std::string text) {
        for (std::size_t at; (at = text.find("\u2060")) != std::string::npos;) {
            text.replace(at, 3, "|");
        }
        return text;
    };
    for (const Case& c : cases) {
        const std::vector<Cue> one = {{0, 1000, {c.line}}};
        const std::string head = "1\n00:00:00,000 --> 00:00:01,000\n";
        EXPECT_EQ(bars(srt_text(one)), head + c.srt + "\n\n") << c.line;
        EXPECT_EQ(bars(subtitle_feed_text(one)), head + c.feed + "\n\n") << c.line;
    }
    EXPECT_EQ(ffmetadata_text({{0, 1500, "1. a=b; #c \\ d"}}),
              ";FFMETADATA1\n[CHAPTER]\nTIMEBASE=1/1000\nSTART=0\nEND=1500\n"
              "title=1. a\\=b\\; \\#c \\\\ d\n");
}

TEST(Captions, ChapterTitles) {
    Json entry = {{"source_path", "/pics/IMG_0042.jpg"}, {"description", "  "}};
    EXPECT_EQ(chapter_title(3, entry), "3. IMG_0042.jpg");
    entry["description"] = "A cat sleeps. It dreams.";
    EXPECT_EQ(chapter_title(1, entry), "1. A cat sleeps.");
    entry["description"] = "A very long first sentence that goes on and on, well past sixty "
                           "characters. Second.";
    EXPECT_EQ(chapter_title(2, entry),
              "2. A very long first sentence that goes on and on, well past\xE2\x80\xA6");
}

} // namespace
} // namespace tav::pipeline
