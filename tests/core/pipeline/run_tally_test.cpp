/*
 * Feeds hand-made driver events into two tallies and checks the sentences they build, one for
 * failed descriptions and one for failed rendering.
 */
#include "core/pipeline/run_tally.h"

#include <gtest/gtest.h>

namespace tav::pipeline {
namespace {

using Json = nlohmann::ordered_json;

// The end of a run counts from the drivers' own reports, whatever else they report.
TEST(RunTally, CountsWhatWasDescribedRenderedAndWhatFailed) {
    RunTally tally;
    EXPECT_FALSE(tally.any_failed());
    EXPECT_EQ(tally.render_note(), "");
    tally.observe(1, "text", "start", Json::object());
    tally.observe(1, "text", "done", Json{{"description", "A cat."}});
    tally.observe(2, "text", "error",
                  Json{{"reason", "Gemini API error: HTTP 503"},
                       {"summary", "The model is overloaded (503)"}});
    tally.observe(3, "voice", "done", Json::object());
    tally.observe(3, "render", "done", Json::object());
    // Pictures 1 and 2 make up the two. The "start" of picture 1 is not counted apart from its
    // "done", and picture 3 reported no "text" event. The error's short summary is shown in place
    // of its reason.
    EXPECT_EQ(tally.descriptions_note(),
              "Described 1 of 2 pictures; 1 failed: The model is overloaded (503)");
    EXPECT_TRUE(tally.any_failed());
    EXPECT_EQ(tally.render_note(), "");

    RunTally render;
    // There is no summary here, so the reason itself is shown.
    render.observe(4, "render", "error", Json{{"reason", "source image missing"}});
    // Failed books are worded on their own and do not add to the number of pictures not rendered.
    render.observe(0, "books", "error", Json{{"reason", "the disk is full"}});
    EXPECT_EQ(
        render.render_note(),
        "1 not rendered: source image missing; the books could not be made: the disk is full");
    EXPECT_EQ(render.render_failure_lines(),
              "Picture 4: source image missing\nThe books: the disk is full");
    EXPECT_TRUE(render.any_failed());
}

} // namespace
} // namespace tav::pipeline
