/*
 * Checks the JSON log of a finished run: its keys and their order, the local times, the rounded
 * duration and the estimated cost. Project documents are built in memory by a helper and passed to
 * sidecar_log_json for the values, or to write_sidecar_log for the file. The expected costs all
 * follow from 0.0015 per picture plus, with the Gemini engine, 0.001 per second of approved
 * speech.
 */
#include "core/pipeline/sidecar_log.h"

#include "support/temp_dir.h"

#include <gtest/gtest.h>

#include <ctime>

namespace tav::pipeline {
namespace {

using Json = nlohmann::ordered_json;

// The first `approved` pictures are approved and have speech of the given length. The others are
// rejected and have a null speech time, so the log code must cope with null there.
Json project_of(int total, int approved, long long tts_each_ms, const std::string& engine) {
    Json p = Json::object();
    p["input_path"] = "/photos/Rome";
    p["input_kind"] = "folder";
    p["gemini_model"] = "gemini-3-flash-preview";
    p["tts_engine"] = engine;
    p["voice"] = "English (America)";
    p["gemini_voice"] = "Kore";
    p["gemini_tts_model"] = "gemini-3.1-flash-tts-preview";
    p["aspect_ratio"] = "16:9";
    p["output_resolution"] = Json::array({1920, 1080});
    p["fps"] = "30000/1001";
    p["images"] = Json::array();
    for (int i = 0; i < total; ++i) {
        Json e = {{"id", i + 1}, {"status", i < approved ? "approved" : "rejected"}};
        // Both branches are wrapped in Json because the conditional operator needs one common
        // type.
        e["tts_ms"] = i < approved ? Json(tts_each_ms) : Json(nullptr);
        p["images"].push_back(e);
    }
    return p;
}

// Builds a moment from local clock time on 4 March 2026, so the expected log text is the same in
// any time zone.
Clock::time_point local_time(int h, int m, int s, int micros) {
    std::tm tm{};
    tm.tm_year = 2026 - 1900;
    // Months count from 0, so 2 is March.
    tm.tm_mon = 2;
    tm.tm_mday = 4;
    tm.tm_hour = h;
    tm.tm_min = m;
    tm.tm_sec = s;
    // A negative value lets mktime work out whether daylight saving time applies.
    tm.tm_isdst = -1;
    // A time_t carries whole seconds here, so the microseconds are added afterwards.
    return Clock::from_time_t(std::mktime(&tm)) + std::chrono::microseconds(micros);
}

TEST(SidecarLog, CostEstimateFollowsEngine) {
    struct Case {
        std::string engine;
        double cost;
    };
    // 10 pictures, 4 approved, 30 s of speech in all.
    for (const auto& c : {Case{"gemini", 0.045}, Case{"macos", 0.015}}) {
        // Four approved pictures of 7.5 s make 30 s. All ten pictures count for descriptions,
        // rejected ones included: 10 * 0.0015 = 0.015, and Gemini speech adds 30 * 0.001 = 0.03,
        // giving 0.045.
        const Json p = project_of(10, 4, 7500, c.engine);
        const Json log = sidecar_log_json(p, {}, Clock::now(), Clock::now());
        EXPECT_EQ(log["total_images"], 10);
        EXPECT_EQ(log["images_approved"], 4);
        EXPECT_DOUBLE_EQ(log["estimated_api_cost_usd"].get<double>(), c.cost) << c.engine;
        EXPECT_EQ(log["voice"], c.engine == "gemini" ? "Kore" : "English (America)");
    }
}

TEST(SidecarLog, WritesAllKeysInOrderWithNullsTimesAndDuration) {
    test::TempDir dir;
    Json p = project_of(2, 2, 1234, "gemini");
    // A key missing from the project must still appear in the log, as null.
    p.erase("input_kind");
    p["input_path"] = Json::array({"/a/\xc3\xa9t\xc3\xa9/1.jpg", "/a/2.jpg"});
    const auto start = local_time(9, 5, 7, 0);
    // The run lasts 61.040005 s. The last 5 microseconds show that the end time keeps all six
    // decimals.
    const auto end = start + std::chrono::microseconds(61040000) + std::chrono::microseconds(5);
    const auto path = dir / "Rome_tavelorin_log.json";
    // An older log at the same path must be replaced as a whole, or parsing the text would fail.
    test::write_text(path, "old");
    write_sidecar_log(path, p, {dir / "a_described.mp4", dir / "b_described.mp4"}, start, end);

    const std::string text = test::read_text(path);
    // Read as unsigned char because a signed char holds bytes from 0x80 up as negative numbers,
    // which would pass the comparison.
    for (unsigned char c : text) {
        ASSERT_LT(c, 0x80) << "log must be plain ASCII";
    }
    EXPECT_NE(text.find("\\u00e9"), std::string::npos);
    EXPECT_NE(text.find("\n  \"app\": \"tavelorin\""), std::string::npos);
    // The ordered JSON type keeps keys as they stand in the file, which makes the order check
    // below meaningful.
    const Json log = Json::parse(text);
    std::vector<std::string> keys;
    for (const auto& item : log.items()) {
        keys.push_back(item.key());
    }
    const std::vector<std::string> expected = {"app",
                                               "input_path",
                                               "input_kind",
                                               "gemini_model",
                                               "tts_engine",
                                               "voice",
                                               "gemini_tts_model",
                                               "aspect_ratio",
                                               "output_resolution",
                                               "fps",
                                               "total_images",
                                               "images_approved",
                                               "estimated_api_cost_usd",
                                               "output_files",
                                               "processing_start",
                                               "processing_end",
                                               "processing_duration_seconds"};
    EXPECT_EQ(keys, expected);
    EXPECT_TRUE(log["input_kind"].is_null());
    EXPECT_EQ(log["input_path"][0], "/a/\xc3\xa9t\xc3\xa9/1.jpg");
    EXPECT_EQ(log["output_resolution"], Json::array({1920, 1080}));
    EXPECT_EQ(log["output_files"].size(), 2u);
    // The start falls on a whole second and is written without a fraction, unlike the end time.
    EXPECT_EQ(log["processing_start"], "2026-03-04T09:05:07");
    EXPECT_EQ(log["processing_end"], "2026-03-04T09:06:08.040005");
    EXPECT_DOUBLE_EQ(log["processing_duration_seconds"].get<double>(), 61.0);
    // 2.468 s of Gemini speech + 2 descriptions.
    EXPECT_DOUBLE_EQ(log["estimated_api_cost_usd"].get<double>(), 0.0055);
}

TEST(SidecarLog, RoundsTheExactValueOnceWithTiesToEven) {
    struct Case {
        long long tts_ms;      // one approved Gemini picture with this much speech
        long long duration_us; // the run's length
        double cost;           // 4 decimals
        double duration_s;     // 1 decimal
    };
    const Case cases[] = {
        // 0.00155 and 0.35 are stored just below their decimal text: they round down.
        {50, 350000, 0.0015, 0.3},
        // Exact binary ties go to the even digit: 0.125 s gives 0.1, 0.25 s gives 0.2.
        {1000, 125000, 0.0025, 0.1},
        {1000, 250000, 0.0025, 0.2},
        {0, 1049999, 0.0015, 1.0},
    };
    for (const auto& c : cases) {
        const Json p = project_of(1, 1, c.tts_ms, "gemini");
        // The start is read once and reused, so the difference is exactly duration_us.
        const auto start = Clock::now();
        const Json log =
            sidecar_log_json(p, {}, start, start + std::chrono::microseconds(c.duration_us));
        // Exact equality is intended, since the result must be the very double nearest to the
        // short decimal.
        EXPECT_EQ(log["estimated_api_cost_usd"].get<double>(), c.cost) << c.tts_ms;
        EXPECT_EQ(log["processing_duration_seconds"].get<double>(), c.duration_s) << c.duration_us;
    }
}

TEST(SidecarLog, UnwritablePathThrows) {
    test::TempDir dir;
    // A plain file stands where the path needs a folder, so the log cannot be created whatever the
    // user's permissions are.
    test::write_text(dir / "file", "x");
    EXPECT_THROW(write_sidecar_log(dir / "file" / "log.json", Json::object(), {}, Clock::now(),
                                   Clock::now()),
                 std::exception);
}

} // namespace
} // namespace tav::pipeline
