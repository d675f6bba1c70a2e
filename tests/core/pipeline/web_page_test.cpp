/*
 * Checks the HTML page that goes with rendered videos, at two levels. The first test fills a page
 * by hand and searches the text that page_html returns. The fixture tests build a small project,
 * render it with compose and look at the files on disk; two of them then load the page in Chromium
 * through a Node script, which answers with one JSON report. Those two check the files first and
 * skip the rest when the browser tools are absent. Settings are shared by the whole process, so
 * the fixture resets them around each test.
 */
#include "core/pipeline/web_page.h"

#include "core/config.h"
#include "core/media/process.h"
#include "core/pipeline/analyze.h"
#include "core/pipeline/compose.h"
#include "core/project/document.h"
#include "pipeline_fixtures.h"
#include "support/temp_dir.h"

#include <cstdlib>
#include <gtest/gtest.h>
#include <regex>
#include <sstream>
#include <unistd.h>

namespace tav::pipeline {
namespace {

namespace fs = std::filesystem;

TEST(WebPage, OutsideTextStaysTextAndLinksStayRelative) {
    WebPage page;
    page.title = "Trip <b>&</b> \"more\"";
    page.language = "de";
    // The name holds a space, "#" and "?", which would each break or cut short a link if they were
    // written as they are.
    PageVideo video{"my #1 video?.mp4", "my #1 video?.vtt", "WEBVTT\n\n", "", "", {}};
    video.pictures.push_back(
        {1, 0, "a.jpg", "<script>alert('x')</script> Ä & B", "jpegbytes", 4, 3});
    // The start is in milliseconds: 65432 gives the link target #t=65.432 and the label 1:05. This
    // picture also has no text, no image bytes and no size, which brings out the page's
    // replacement texts.
    video.pictures.push_back({2, 65432, "b b.jpg", "", "", 0, 0});
    page.videos.push_back(video);
    const std::string html = page_html(page);

    EXPECT_EQ(html.find("<script>alert"), std::string::npos);
    EXPECT_NE(html.find("&lt;script&gt;alert(&#39;x&#39;)&lt;/script&gt; Ä &amp; B"),
              std::string::npos);
    EXPECT_NE(html.find("<title>Trip &lt;b&gt;&amp;&lt;/b&gt; &quot;more&quot;</title>"),
              std::string::npos);
    // The file name is one path segment: "#" and "?" are not a fragment and a query.
    EXPECT_NE(html.find("src=\"./my%20%231%20video%3F.mp4\""), std::string::npos);
    EXPECT_NE(html.find("href=\"./my%20%231%20video%3F.mp4#t=65.432\""), std::string::npos);
    EXPECT_NE(html.find("srclang=\"de\""), std::string::npos);
    EXPECT_NE(html.find(">1:05</a>"), std::string::npos);
    // No address leaves the folder: every link is a file beside the page or inline data.
    const std::regex address(R"re((src|href)="([^"]*)")re");
    for (auto it = std::sregex_iterator(html.begin(), html.end(), address);
         it != std::sregex_iterator(); ++it) {
        // Group 1 is the attribute's name, group 2 the address between the quotes.
        const std::string value = (*it)[2];
        EXPECT_TRUE(value.starts_with("./") || value.starts_with("#") ||
                    value.starts_with("data:image/jpeg;base64,") ||
                    value.starts_with("data:text/vtt;charset=utf-8;base64,"))
            << value;
    }
    // A picture without text still has an alt text and says why it has no description.
    EXPECT_EQ(html.find("alt=\"\""), std::string::npos);
    EXPECT_NE(html.find("No description"), std::string::npos);

    EXPECT_EQ(clock_text(0), "0:00");
    // Milliseconds are cut off, not rounded: 754999 is 754 whole seconds, 12 * 60 + 34, where
    // rounding up would show 12:35.
    EXPECT_EQ(clock_text(754999), "12:34");
    // From one hour on, the minutes get two digits: 3723 = 3600 + 2 * 60 + 3.
    EXPECT_EQ(clock_text(3723000), "1:02:03");
    // Each chapter gives its start and its end. The second one starts and ends at 1500, so it has
    // no length and gets no cue. The title is escaped, because "<" and "&" have a meaning in
    // WebVTT text.
    EXPECT_EQ(chapters_vtt_text({{0, 1500, "1. A <b> & c"}, {1500, 1500, "empty"}}),
              "WEBVTT\n\nchapter-1\n00:00:00.000 --> 00:00:01.500\n1. A &lt;b&gt; &amp; c\n\n");
}

// ---- The page of a real render, opened in a real browser. ----

class WebPageRenderTest : public ::testing::Test {
protected:
    void SetUp() override {
        config::reset_to_defaults();
        config::set("TTS_ENGINE", "macos");
    }
    void TearDown() override { config::reset_to_defaults(); }

    // Writes p1.jpg, p2.jpg and so on, lets analyze make the document, then edits that document
    // and returns its path. Texts are matched by position, so the caller must give one for each
    // picture; an empty string makes a picture without narration.
    fs::path make_project(const std::vector<std::string>& descriptions, const std::string& mode) {
        for (std::size_t i = 0; i < descriptions.size(); ++i) {
            test::write_picture(dir / "in" / ("p" + std::to_string(i + 1) + ".jpg"), 320, 240, 1,
                                static_cast<int>(i * 60));
        }
        const fs::path path = analyze((dir / "in").string(), "16:9", dir / "project",
                                      project::export_mode(mode), false, {});
        Json doc = project::read_project(path);
        for (std::size_t i = 0; i < doc["images"].size(); ++i) {
            doc["images"][i]["description"] = descriptions[i];
        }
        // 160 by 90 keeps the 16:9 shape that analyze was given.
        doc["output_resolution"] = Json::array({160, 90});
        doc["export_mode"] = mode;
        project::write_project(path, doc);
        return path;
    }

    // GoogleTest makes a new fixture object for each test, so no test sees another's pictures in
    // "in" or output in "project".
    test::TempDir dir;
};

// What the browser saw, or a skip reason when no browser or test packages are installed.
struct BrowserReport {
    nlohmann::json report;
    // Empty once the browser was started. That does not mean the check worked: after a failed run
    // the report is null, so callers test skip first and then that the report is an object.
    std::string skip;
};

// Looks for Node.js, Chromium and the two packages in turn and returns a skip reason at the first
// one absent. Otherwise it runs the check script on the page and parses what the script prints as
// JSON.
BrowserReport open_in_browser(const fs::path& page) {
    const fs::path chromium = "/usr/bin/chromium";
    const fs::path modules = fs::path(TAV_WEB_TEST_DIR) / "node_modules";
    bool node = false;
    const char* path = std::getenv("PATH");
    std::stringstream dirs(path ? path : "");
    for (std::string d; std::getline(dirs, d, ':');) {
        // Empty PATH entries are passed over; one executable "node" in any folder is enough.
        node = node || (!d.empty() && ::access((fs::path(d) / "node").c_str(), X_OK) == 0);
    }
    if (!node) {
        return {{}, "Node.js is not installed (scripts/install-deps installs it)"};
    }
    if (!fs::exists(chromium)) {
        return {{}, "Chromium is not installed (scripts/install-deps installs it)"};
    }
    if (!fs::exists(modules / "puppeteer-core") || !fs::exists(modules / "axe-core")) {
        return {{},
                "puppeteer-core and axe-core are not in " + modules.string() +
                    " (scripts/install-deps installs them)"};
    }
    media::RunOptions options;
    options.capture = true;
    options.text = true;
    options.timeout_s = 180;
    const auto result = media::run_tracked(
        {"node", (fs::path(TAV_SOURCE_DIR) / "tests/web/check_page.cjs").string(), page.string(),
         chromium.string(), modules.string()},
        options);
    // Tools that are installed but fail are a test failure, not a skip. ADD_FAILURE is used
    // because FAIL contains a bare return, which a function with a result cannot have.
    if (result.exit_status != 0) {
        ADD_FAILURE() << "the browser check failed: " << result.stderr_data.value_or("");
        return {};
    }
    // With no captured output this parses "null", which the caller's is_object check then rejects.
    return {nlohmann::json::parse(result.stdout_data.value_or("null")), ""};
}

// Both browser tests end here. The report is const, and reading an absent key of a const JSON
// object is undefined behaviour in nlohmann::json, so the check script has to supply every key
// named below.
void expect_accessible(const nlohmann::json& r) {
    EXPECT_EQ(r["lang"], "en");
    EXPECT_EQ(r["h1"], 1);
    EXPECT_TRUE(r["violations_light"].empty()) << r["violations_light"].dump(2);
    EXPECT_TRUE(r["violations_dark"].empty()) << r["violations_dark"].dump(2);
    // If the background were still white, the dark audit would have measured the light colours
    // again.
    EXPECT_NE(r["dark_background"], "rgb(255, 255, 255)");
    EXPECT_TRUE(r["fits_at_200"].get<bool>());
    EXPECT_TRUE(r["outside_requests"].empty()) << r["outside_requests"].dump();
    for (const auto& image : r["images"]) {
        EXPECT_FALSE(image["alt"].get<std::string>().empty());
        EXPECT_TRUE(image["loaded"].get<bool>());
    }
    // The transcript's times seek the video in place and take the focus there.
    // The video plays on from there while the check waits.
    EXPECT_GE(r["seek"]["at"].get<double>(), r["seek"]["wanted"].get<double>() - 0.05);
    // With a wanted time of 2.0 s, positions from 1.95 up to but not including 3.0 pass.
    EXPECT_LT(r["seek"]["at"].get<double>(), r["seek"]["wanted"].get<double>() + 1.0);
    EXPECT_TRUE(r["seek"]["focused"].get<bool>());
}

TEST_F(WebPageRenderTest, SequencePageWorksInABrowserAndPassesTheAudit) {
    const std::vector<std::string> texts = {
        "A red card lies on a wooden table. It is bent at one corner.",
        "Ein grünes Blatt schwimmt auf stillem Wasser.",
        "A sign reads <script>alert(\"hi\")</script> & nothing else."};
    const fs::path doc = make_project(texts, "sequence");
    // The books made with the video are offered on its page as downloads.
    ComposeOptions options;
    // Two of the four choices are on, and they give in.m4b and in.epub.
    options.books = BookChoice{true, false, true, false};
    const auto outputs = compose(doc, dir / "project", options);
    ASSERT_EQ(outputs.size(), 3u);
    // The outputs are the two books followed by the video, so the video is the last. The page has
    // the video's name with the ending .html.
    const fs::path video = outputs.back();
    const fs::path page = video.parent_path() / (video.stem().string() + ".html");
    ASSERT_TRUE(fs::exists(page));
    for (const char* book : {"in.m4b", "in.epub"}) {
        EXPECT_NE(test::read_text(page).find(std::string("<a href=\"./") + book + "\" download>"),
                  std::string::npos)
            << book;
    }
    EXPECT_EQ(test::read_text(page).find("<script>alert"), std::string::npos);
    // The first picture shows before the video plays.
    EXPECT_NE(test::read_text(page).find(" poster=\"data:image/jpeg;base64,"), std::string::npos);

    // The checks on the file's text come before this, so they run even on a machine without a
    // browser.
    const BrowserReport browser = open_in_browser(page);
    if (!browser.skip.empty()) {
        GTEST_SKIP() << browser.skip;
    }
    const nlohmann::json& r = browser.report;
    ASSERT_TRUE(r.is_object());
    ASSERT_EQ(r["videos"].size(), 1u);
    const auto& v = r["videos"][0];
    EXPECT_EQ(v["error"], 0) << "Chromium could not play the video";
    EXPECT_NEAR(v["duration"].get<double>(), test::probe_seconds(video), 0.05);
    // The tracks are read in page order, captions before chapters. The first text has two
    // sentences and the others one each, so there are 2 + 1 + 1 = 4 caption cues, against 3
    // chapters for 3 pictures.
    ASSERT_EQ(v["tracks"].size(), 2u);
    EXPECT_EQ(v["tracks"][0]["kind"], "captions");
    EXPECT_EQ(v["tracks"][0]["srclang"], "en");
    // Every sentence its own cue, as in the .vtt beside the video.
    EXPECT_EQ(v["tracks"][0]["cues"], 4);
    EXPECT_EQ(v["tracks"][1]["kind"], "chapters");
    EXPECT_EQ(v["tracks"][1]["cues"], 3);
    ASSERT_EQ(r["images"].size(), 3u);
    for (std::size_t k = 0; k < texts.size(); ++k) {
        EXPECT_EQ(r["images"][k]["alt"], texts[k]);
        // The browser has undone the escaping by now, so the third text must come back with its
        // angle brackets, quotes and "&" exactly as written.
        EXPECT_EQ(r["texts"][k], texts[k]);
    }
    expect_accessible(r);
}

TEST_F(WebPageRenderTest, PerPicturePageHasEveryVideoAndARowsCreateKeepsTheOthers) {
    const fs::path doc =
        make_project({"A blue kite in the sky.", "", "A yellow taxi."}, "per_image");
    const auto outputs = compose(doc, dir / "project");
    // The picture without a description gets a video as well.
    ASSERT_EQ(outputs.size(), 3u);
    const fs::path page = dir / "project" / "in.html";
    ASSERT_TRUE(fs::exists(page));

    // Rendering one picture again leaves the other two on the page.
    ComposeOptions one;
    // This run renders and returns the video of picture 3 alone, but the page it writes must still
    // list all three.
    one.only_ids = std::set<long long>{3};
    ASSERT_EQ(compose(doc, dir / "project", one).size(), 1u);

    const BrowserReport browser = open_in_browser(page);
    if (!browser.skip.empty()) {
        GTEST_SKIP() << browser.skip;
    }
    const nlohmann::json& r = browser.report;
    ASSERT_TRUE(r.is_object());
    ASSERT_EQ(r["videos"].size(), 3u);
    for (std::size_t k = 0; k < 3; ++k) {
        // The paths in outputs come from the first run and are probed after the second, so the
        // page has to match the files as they are now.
        const auto& v = r["videos"][k];
        EXPECT_EQ(v["error"], 0);
        EXPECT_NEAR(v["duration"].get<double>(), test::probe_seconds(outputs[k]), 0.05);
        // The silent picture has no narration, so no captions; the others one cue each.
        ASSERT_EQ(v["tracks"].size(), k == 1 ? 0u : 1u);
        if (k != 1) {
            EXPECT_EQ(v["tracks"][0]["cues"], 1);
        }
    }
    // With no description, the alt text is made of the picture's number and file name.
    EXPECT_EQ(r["images"][1]["alt"], "Picture 2: p2.jpg");
    expect_accessible(r);
}

TEST_F(WebPageRenderTest, SettingOffWritesNoPage) {
    // Set after SetUp has reset the settings; TearDown puts the default back for later tests.
    config::set("WRITE_WEB_PAGE", false);
    const fs::path doc = make_project({"A kite."}, "sequence");
    // The video is still made, so the folder lacks just the page.
    ASSERT_EQ(compose(doc, dir / "project").size(), 1u);
    EXPECT_TRUE(test::files_with(dir / "project", ".html").empty());
}

} // namespace
} // namespace tav::pipeline
