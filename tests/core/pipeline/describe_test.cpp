/*
 * Runs describe_pictures over three small generated pictures against a stubbed Gemini service and
 * checks the report, the recorded events and the number of requests that reached the stub. The
 * fixture prepares the configuration, the stub and the targets; each test then sets a fault or a
 * refused model before calling run, because the run uses up what was set. A separate table test
 * feeds hand-built reports to describe_summary, with no service involved.
 */
#include "core/pipeline/describe.h"

#include "core/config.h"
#include "core/services/failure.h"
#include "core/services/gemini.h"
#include "core/services/keystore.h"
#include "pipeline_fixtures.h"
#include "support/gemini_stub.h"
#include "support/temp_dir.h"

#include <gtest/gtest.h>

namespace tav::pipeline {
namespace {

namespace fs = std::filesystem;
using test::GeminiStub;
using test::Recorder;

class DescribePicturesTest : public ::testing::Test {
protected:
    void SetUp() override {
        config::reset_to_defaults();
        stub = std::make_unique<test::GeminiSession>("test-key-for-describing");
        // Retries go through this pause hook, so an empty one lets the outage test use up its
        // attempts without waiting.
        services::set_pause_function([](double) {});
        for (int i = 1; i <= 3; ++i) {
            const fs::path path = dir / ("p" + std::to_string(i) + ".jpg");
            test::write_picture(path, 64, 48);
            targets.push_back({i, path});
        }
    }
    void TearDown() override {
        services::set_pause_function({});
        stub.reset();
        config::reset_to_defaults();
    }
    DescribeReport run(Recorder& rec, const std::string& model) {
        return describe_pictures(services::make_describer(model), targets, {}, rec.callbacks());
    }

    test::TempDir dir;
    std::unique_ptr<test::GeminiSession> stub;
    std::vector<DescribeTarget> targets;
};

// A busy service fails a picture after its attempts; the run goes on and counts both kinds.
TEST_F(DescribePicturesTest, AnOutageFailsOnePictureAndTheRunGoesOn) {
    // The number of faults equals the attempts one picture gets, so p1 consumes all of them and p2
    // and p3 succeed. With 3 attempts that makes 3 + 1 + 1 = 5 requests, the count checked at the
    // end.
    stub->fail_next(GeminiStub::Fault::Overloaded, config::get_int("GEMINI_MAX_RETRIES"));
    Recorder rec;
    const DescribeReport report = run(rec, config::get_string("GEMINI_MODEL"));
    EXPECT_EQ(report.asked, 3u);
    EXPECT_EQ(report.described, 2u);
    ASSERT_EQ(report.failures.size(), 1u);
    EXPECT_FALSE(report.stopped);
    EXPECT_EQ(report.failures[0].id, 1);
    EXPECT_EQ(report.failures[0].summary, "The model is overloaded (503)");
    EXPECT_EQ(report.failures[0].reason,
              "Gemini API call failed after 3 retries: Gemini API error: HTTP 503 UNAVAILABLE: The "
              "model is overloaded. Please try again later.");
    EXPECT_EQ(describe_summary(report),
              "Generated text for 3 images; 2 described, 1 failed: The model is overloaded (503)");
    EXPECT_EQ(failure_lines(report.failures), "p1.jpg: " + report.failures[0].reason);
    const auto errors = rec.events_of("text", "error");
    ASSERT_EQ(errors.size(), 1u);
    EXPECT_EQ(errors[0].info["summary"], "The model is overloaded (503)");
    // A failure confined to one picture leaves the key out altogether instead of setting it to
    // false.
    EXPECT_FALSE(errors[0].info.contains("stops_run"));
    EXPECT_EQ(rec.events_of("text", "done").size(), 2u);
    EXPECT_EQ(stub->count(GeminiStub::Kind::Describe), 5);
}

// An unknown model would refuse every picture: the first refusal ends the run, unretried, and is
// the only failure reported.
TEST_F(DescribePicturesTest, AnUnknownModelStopsTheRunAtTheFirstPicture) {
    stub->refuse_model("no-such-model");
    Recorder rec;
    const DescribeReport report = run(rec, "no-such-model");
    ASSERT_TRUE(report.stopped);
    EXPECT_NE(report.stopped->find("HTTP 404 NOT_FOUND: models/no-such-model is not found"),
              std::string::npos)
        << *report.stopped;
    // Counts the pictures reached, not the three targets, since the run ended at the first.
    EXPECT_EQ(report.asked, 1u);
    EXPECT_EQ(report.described, 0u);
    EXPECT_EQ(stub->count(GeminiStub::Kind::Describe), 1);
    const auto errors = rec.events_of("text", "error");
    ASSERT_EQ(errors.size(), 1u);
    EXPECT_EQ(errors[0].id, 1);
    EXPECT_EQ(errors[0].info["stops_run"], true);
    EXPECT_EQ(rec.events_of("text", "start").size(), 1u) << "no later picture was asked for";
}

TEST(DescribeSummary, CountsAndReasons) {
    // The reason is a filler unlike the summary, so a line built from the wrong field would not
    // match.
    const PictureFailure busy{1, "a.jpg", "…", "The model is overloaded (503)"};
    const PictureFailure gone{2, "b.jpg", "…", "b.jpg is empty (0 bytes)"};
    // Each report lists asked, described, failures and stopped. Two failures with the same summary
    // state it once; differing ones give only the last, marked as such. Without failures the
    // counts are dropped.
    const std::vector<std::pair<DescribeReport, std::string>> cases = {
        {{1, 1, {}, {}}, "Generated text for 1 image"},
        {{2, 0, {busy, busy}, {}},
         "Generated text for 2 images; 0 described, 2 failed: The model is overloaded (503)"},
        {{3, 1, {busy, gone}, {}},
         "Generated text for 3 images; 1 described, 2 failed, the last: b.jpg is empty (0 bytes)"},
    };
    for (const auto& [report, text] : cases) {
        EXPECT_EQ(describe_summary(report), text);
    }
}

} // namespace
} // namespace tav::pipeline
