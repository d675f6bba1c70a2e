// A page made by a row's own Create carries the other pictures' videos already in the folder, and
// their captions only when the track beside each is the one written for it.
#include "core/config.h"
#include "core/pipeline/analyze.h"
#include "core/pipeline/captions.h"
#include "core/pipeline/compose.h"
#include "core/project/document.h"
#include "core/services/base64.h"
#include "pipeline_fixtures.h"
#include "support/temp_dir.h"

#include <gtest/gtest.h>
#include <regex>

namespace tav::pipeline {
namespace {

namespace fs = std::filesystem;

// Every caption track the page carries inside it, decoded.
std::vector<std::string> embedded_tracks(const std::string& html) {
    static const std::regex track(R"re(data:text/vtt;charset=utf-8;base64,([A-Za-z0-9+/=]*))re");
    std::vector<std::string> out;
    for (auto it = std::sregex_iterator(html.begin(), html.end(), track);
         it != std::sregex_iterator(); ++it) {
        out.push_back(services::decode_base64_strict((*it)[1].str()).value_or("(not base64)"));
    }
    return out;
}

TEST(PageTracks, OnlyTheTrackWrittenForAVideoIsCarriedNeverALinkAnotherFileOrAHugeOne) {
    config::reset_to_defaults();
    config::set("TTS_ENGINE", "macos");
    test::TempDir dir;
    const std::vector<std::string> names = {"a.jpg",     "link.jpg",  "huge.jpg",
                                            "plain.jpg", "other.jpg", "ours.jpg"};
    for (const std::string& name : names) {
        test::write_picture(dir / "in" / name, 320, 240);
    }
    const fs::path project = dir / "project";
    const fs::path doc = analyze((dir / "in").string(), "16:9", project,
                                 tav::project::ExportMode::PerImage, false, {});
    Json d = project::read_project(doc);
    d["output_resolution"] = Json::array({320, 180});
    d["blank_image_duration_ms"] = 500;
    project::write_project(doc, d);

    // The videos of earlier renders (their contents do not matter to the page) and what lies
    // beside them under their tracks' names.
    const std::vector<Cue> cues = {{0, 900, {"A line of our own."}}};
    const auto video = [&](const std::string& stem) { return project / (stem + "_slideshow.mp4"); };
    for (std::size_t i = 1; i < names.size(); ++i) {
        test::write_text(video(fs::path(names[i]).stem().string()), "an older video");
    }
    const std::string secret = "SECRET diary entry";
    test::write_text(dir / "private.txt", vtt_file_text(video("link"), cues) + secret + "\n");
    fs::create_symlink(dir / "private.txt", project / "link_slideshow.vtt");
    test::write_text(project / "huge_slideshow.vtt",
                     vtt_file_text(video("huge"), cues) + std::string(kMaxCaptionFileBytes, 'x'));
    test::write_text(project / "plain_slideshow.vtt", secret + "\n");
    test::write_text(project / "other_slideshow.vtt", vtt_file_text(video("a"), cues) + secret);
    write_caption_files(video("ours"), cues);
    // The reader tells the track written for a video from a plain file.
    ASSERT_TRUE(read_own_captions(video("ours")));
    EXPECT_FALSE(read_own_captions(video("plain")));

    ComposeOptions one;
    one.only_ids = std::set<long long>{1};
    ASSERT_EQ(compose(doc, project, one).size(), 1u);
    const std::string html = test::read_text(project / "in.html");
    const auto tracks = embedded_tracks(html);
    ASSERT_EQ(tracks.size(), 1u);
    EXPECT_EQ(tracks[0], test::read_text(project / "ours_slideshow.vtt"));
    EXPECT_TRUE(tracks[0].starts_with("WEBVTT\n\nNOTE Captions of ours_slideshow.mp4"));
    EXPECT_EQ(html.find("SECRET"), std::string::npos);
    EXPECT_NE(html.find("captions (ours_slideshow.vtt)"), std::string::npos);
    for (const char* stem : {"link", "huge", "plain", "other"}) {
        EXPECT_EQ(html.find(std::string("captions (") + stem), std::string::npos) << stem;
        EXPECT_NE(html.find(std::string("./") + stem + "_slideshow.mp4"), std::string::npos)
            << "the video itself stays on the page";
    }
    config::reset_to_defaults();
}

// A file name cannot end the note or pass for a cue timing.
TEST(PageTracks, TheNoteNamesTheVideoSafely) {
    const std::vector<Cue> cues = {{0, 900, {"Text."}}};
    const std::string text = vtt_file_text("/v/a-->b\n100%.mp4", cues);
    EXPECT_TRUE(text.starts_with("WEBVTT\n\nNOTE Captions of a--%3Eb%0A100%25.mp4, made by "
                                 "Tavelorin\n\n00:00:00.000 --> 00:00:00.900\nText.\n"))
        << text;
}

} // namespace
} // namespace tav::pipeline
