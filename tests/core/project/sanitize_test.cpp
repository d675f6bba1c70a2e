/*
 * Checks how sanitize_project repairs a project document in place, along with coerce_int and
 * coerce_number. Tests send documents with odd members through the fixture, which supplies a fixed
 * voice listing and gathers the notes, and compare the result with a table. Many fallback values
 * come from the global config, so the order of config::set and run calls inside a test decides the
 * outcome. The last two tests go on to files: a clean document has to survive saving and loading
 * unchanged, and a huge random one has to satisfy expect_sane and stay the same on a second pass.
 */
#include "core/config.h"
#include "core/imaging/framing.h"
#include "core/json_io.h"
#include "core/project/document.h"
#include "core/project/sanitize.h"
#include "member_order.h"
#include "support/temp_dir.h"

#include <climits>
#include <gtest/gtest.h>
#include <map>
#include <random>
#include <set>

namespace tav::project {
namespace {

namespace fs = std::filesystem;
using test::read_text;
using test::TempDir;
using test::write_text;

// The first name is also what TTS_VOICE holds after a reset; tests that expect 'English (America)'
// for an unknown voice depend on that.
const std::vector<std::string> kListedVoices = {"English (America)", "English (Great Britain)",
                                                "English (Scotland)"};
// Order matters: a German project without a usable voice gets the first name, while the second
// lets a test tell that fallback from a TTS_VOICE set to 'German (Austria)'.
const std::vector<std::string> kGermanVoices = {"German", "German (Austria)"};

// The standard listing: English and German voices are installed, nothing else.
std::vector<std::string> listed(const std::string& language) {
    if (language == "en") {
        return kListedVoices;
    }
    // A code such as 'ja' gets an empty list, the case in which no installed voice speaks the
    // project's language.
    return language == "de" ? kGermanVoices : std::vector<std::string>{};
}

// Settings live in global state, so they are reset both before and after each test; a value set in
// one test would otherwise become the fallback in the next. Within a test nothing is reset: a
// config::set stays in force for every later run, so moving such a line changes what the checks
// after it see.
class SanitizeTest : public ::testing::Test {
protected:
    void SetUp() override { config::reset_to_defaults(); }
    void TearDown() override { config::reset_to_defaults(); }

    // Sanitises a copy with the standard voice listing and collects the notes.
    Json run(Json data) {
        // Emptied per call, so notes_ describes the latest run alone and has to be checked before
        // the next one.
        notes_.clear();
        sanitize_project(
            data, [this](const std::string& line) { notes_.push_back(line); }, listed);
        return data;
    }
    // The result is the whole repaired document, including the members that sanitising fills in,
    // not just the one passed.
    Json run_member(const char* key, const Json& value) {
        Json d = Json::object();
        d[key] = value;
        return run(d);
    }
    // Json::array is spelled out because the JSON library would take a bare brace list of
    // string-led pairs for an object.
    Json run_entry(const Json& entry) { return run(Json{{"images", Json::array({entry})}}); }
    std::vector<std::string> notes_;
};

// Every guarantee the rest of the system relies on after sanitising.
void expect_sane(const Json& d) {
    ASSERT_TRUE(d.is_object());
    ASSERT_TRUE(d["images"].is_array());
    EXPECT_LE(d["images"].size(), 2000u);
    for (const char* key : {"pre_silence_ms", "post_silence_ms", "inter_image_gap_ms",
                            "blank_image_duration_ms", "open_dissolve_ms", "close_dissolve_ms",
                            "transition_ms", "music_fade_in_ms", "music_fade_out_ms"}) {
        ASSERT_TRUE(d[key].is_number_integer()) << key;
        EXPECT_GE(d[key].get<long long>(), 0) << key;
        EXPECT_LE(d[key].get<long long>(), 600000) << key;
    }
    ASSERT_TRUE(d["music_volume"].is_number_float());
    // Track, frame rate and model names may be missing: sanitising an empty document under default
    // settings does not add them.
    EXPECT_TRUE(!d.contains("music_track") || d["music_track"].is_string());
    EXPECT_TRUE(!d.contains("fps") || is_valid_fps(d["fps"]));
    for (const char* key : {"gemini_model", "gemini_tts_model"}) {
        EXPECT_TRUE(!d.contains(key) ||
                    (d[key].is_string() && config::is_valid_model_name(d[key].get<std::string>())));
    }
    const auto& res = d["output_resolution"];
    ASSERT_TRUE(res.is_array() && res.size() == 2);
    for (const auto& v : res) {
        ASSERT_TRUE(v.is_number_integer());
        EXPECT_EQ(v.get<long long>() % 2, 0);
        EXPECT_GE(v.get<long long>(), 16);
        EXPECT_LE(v.get<long long>(), 8192);
    }
    std::set<long long> ids;
    for (const auto& e : d["images"]) {
        ASSERT_TRUE(e.is_object());
        ASSERT_TRUE(e["id"].is_number_integer());
        const long long id = e["id"].get<long long>();
        EXPECT_GE(id, 0);
        EXPECT_LE(id, 2147483647LL);
        EXPECT_TRUE(ids.insert(id).second) << "duplicate id " << id;
        EXPECT_TRUE(e["order_index"].is_number_integer());
        EXPECT_TRUE(e["description"].is_string());
        // The limit is 20,000 characters, but size() counts bytes and a UTF-8 character takes up
        // to four.
        EXPECT_LE(e["description"].get<std::string>().size(), 4u * 20000u);
        EXPECT_TRUE(e["scale"].is_number());
        EXPECT_TRUE(e["source_width"].is_number_integer());
        EXPECT_TRUE(e["source_height"].is_number_integer());
        for (const char* key : {"source_path", "thumb_path", "audio_path"}) {
            EXPECT_TRUE(!e.contains(key) || e[key].is_string()) << key;
        }
        for (const char* key : {"tts_ms", "segment_ms"}) {
            // Null is a legal duration: a value that cannot be read as a number becomes null
            // instead of a made-up length.
            EXPECT_TRUE(!e.contains(key) || e[key].is_null() || e[key].is_number_integer());
        }
        if (e.contains("crop") && !e["crop"].is_null()) {
            for (const char* key : {"x", "y", "w", "h"}) {
                ASSERT_TRUE(e["crop"][key].is_number_float());
            }
        }
    }
}

TEST_F(SanitizeTest, RefusesOnlyNonObjects) {
    for (Json bad : {Json::array(), Json("x"), Json(nullptr), Json(3)}) {
        try {
            // Called with the document alone, so the refusal needs neither a note callback nor a
            // voice listing. If nothing is thrown, the FAIL below ends the test.
            sanitize_project(bad);
            FAIL() << bad.dump();
        } catch (const std::invalid_argument& e) {
            EXPECT_STREQ(e.what(),
                         "Not a Tavelorin project: the file's top level must be an object.");
        }
    }
    const Json d = run(Json::object());
    EXPECT_EQ(d["images"], Json::array());
    expect_sane(d);
}

TEST_F(SanitizeTest, CoercionTables) {
    struct IntCase {
        Json in;
        std::optional<long long> out;
    };
    // An empty optional means the value cannot be read. Numbers are cut toward zero, so -2.9 gives
    // -2, but a string has to hold a whole number apart from a sign and surrounding blanks: '-3'
    // is read and '4.5' is not. Values that are too large saturate at LLONG_MAX instead of
    // failing, so a range check further on still sees a large number.
    const IntCase ints[] = {{5, 5},
                            {-7, -7},
                            {2.9, 2},
                            {-2.9, -2},
                            {true, 1},
                            {false, 0},
                            {"42", 42},
                            {" +42\n", 42},
                            {"-3", -3},
                            {"4.5", {}},
                            {"1e3", {}},
                            {"", {}},
                            {"abc", {}},
                            {nullptr, {}},
                            {Json::array(), {}},
                            {Json::object(), {}},
                            {1e300, LLONG_MAX},
                            {"99999999999999999999", LLONG_MAX},
                            {18446744073709551615ULL, LLONG_MAX}};
    for (const auto& c : ints) {
        EXPECT_EQ(coerce_int(c.in), c.out) << c.in.dump();
    }
    struct NumCase {
        Json in;
        std::optional<double> out;
    };
    // Strings have to be plain decimal numbers from end to end, blanks around them aside. '.5' and
    // '1.' pass, '.' and 'e5' lack digits, and 'nan', 'inf' and '0x10' are refused although strtod
    // would take them. Overflow differs from coerce_int: '1e999' gives no value rather than the
    // largest one.
    const NumCase nums[] = {
        {0.25, 0.25},  {3, 3.0},      {true, 1.0},           {false, 0.0},    {"0.5", 0.5},
        {" .5 ", 0.5}, {"1.", 1.0},   {"-2e-1", -0.2},       {"+1E2", 100.0}, {"1e999", {}},
        {"nan", {}},   {"inf", {}},   {"0x10", {}},          {"1,5", {}},     {"e5", {}},
        {".", {}},     {nullptr, {}}, {Json::array({1}), {}}};
    for (const auto& c : nums) {
        EXPECT_EQ(coerce_number(c.in), c.out) << c.in.dump();
    }
}

TEST_F(SanitizeTest, MillisecondMembers) {
    // 700 differs from both ends of the range, so a result shows whether it was clamped or taken
    // from the setting.
    config::set("PRE_SILENCE_MS", 700);
    struct Case {
        Json in;
        long long out;
    };
    // A readable value is clamped to 0..600000, so -5 becomes 0 and 600001 becomes 600000; an
    // unreadable one takes the setting. 12.9 is cut to 12 as a number, while the string '4.5'
    // counts as unreadable and gives 700.
    const Case cases[] = {
        {"1500", 1500}, {-5, 0},        {600001, 600000}, {"abc", 700}, {12.9, 12},
        {true, 1},      {nullptr, 700}, {" 42 ", 42},     {"4.5", 700}, {Json::array(), 700}};
    for (const auto& c : cases) {
        const Json d = run_member("pre_silence_ms", c.in);
        EXPECT_EQ(d["pre_silence_ms"], c.out) << c.in.dump();
        EXPECT_TRUE(d["pre_silence_ms"].is_number_integer());
    }
    // Every member of the group, missing: written with its setting.
    const std::map<std::string, std::string> members = {
        {"pre_silence_ms", "PRE_SILENCE_MS"},
        {"post_silence_ms", "POST_SILENCE_MS"},
        {"inter_image_gap_ms", "INTER_IMAGE_GAP_MS"},
        {"blank_image_duration_ms", "BLANK_IMAGE_DURATION_MS"},
        {"open_dissolve_ms", "OPEN_DISSOLVE_MS"},
        {"close_dissolve_ms", "CLOSE_DISSOLVE_MS"},
        {"transition_ms", "TRANSITION_MS"},
        {"music_fade_in_ms", "MUSIC_FADE_IN_MS"},
        {"music_fade_out_ms", "MUSIC_FADE_OUT_MS"}};
    for (const auto& [member, setting] : members) {
        config::set(setting, 1234);
    }
    const Json d = run(Json::object());
    for (const auto& [member, setting] : members) {
        EXPECT_EQ(d[member], 1234) << member;
        EXPECT_EQ(run_member(member.c_str(), "bad")[member], 1234) << member;
        // A readable value that is too large stops at the upper limit and does not fall back to
        // 1234.
        EXPECT_EQ(run_member(member.c_str(), 999999)[member], 600000) << member;
    }
}

TEST_F(SanitizeTest, MusicMembers) {
    EXPECT_FALSE(run(Json::object()).contains("music_track"));
    // A missing track stays missing, but one of the wrong type becomes an empty string, which
    // keeps the member a string wherever it exists.
    EXPECT_EQ(run_member("music_track", 5)["music_track"], "");
    EXPECT_EQ(run_member("music_track", nullptr)["music_track"], "");
    EXPECT_EQ(run_member("music_track", "calm.mp3")["music_track"], "calm.mp3");

    struct Case {
        Json in;
        double out;
    };
    // Volume is clamped to 0..1, so 2 gives 1.0 and -1 gives 0.0, while unreadable text and null
    // give the default 0.22. A boolean counts as a number here: true gives 1.0.
    const Case cases[] = {{"0.5", 0.5}, {2, 1.0},      {-1, 0.0},       {"abc", 0.22},
                          {true, 1.0},  {"1e-1", 0.1}, {nullptr, 0.22}, {0.3, 0.3}};
    for (const auto& c : cases) {
        const Json d = run_member("music_volume", c.in);
        EXPECT_DOUBLE_EQ(d["music_volume"].get<double>(), c.out) << c.in.dump();
    }
    // Comparing the text catches a value that went through a float, which would print with a long
    // tail of digits instead of 0.22.
    EXPECT_EQ(run(Json::object())["music_volume"].dump(), "0.22");
}

TEST_F(SanitizeTest, AccessibleOutputSwitches) {
    // With CHAPTERS off and the other two left on, a wrong type shows that the setting wins over
    // the value: chapters given 1 ends up false, and captions given 'no' ends up true.
    config::set("CHAPTERS", false);
    const Json fresh = run(Json::object());
    for (const char* member : {"captions", "chapters", "loudness_normalize"}) {
        EXPECT_FALSE(fresh.contains(member)) << "a missing switch reads as its setting";
        EXPECT_EQ(run_member(member, true)[member], true);
        EXPECT_EQ(run_member(member, false)[member], false);
    }
    // Any other type takes the setting's value.
    EXPECT_EQ(run_member("captions", "no")["captions"], true);
    EXPECT_EQ(run_member("chapters", 1)["chapters"], false);
    EXPECT_EQ(run_member("loudness_normalize", nullptr)["loudness_normalize"], true);
}

TEST_F(SanitizeTest, FrameRate) {
    // These are kept exactly as written: '000024' keeps its leading zeros, and the number 25 does
    // not turn into a string.
    const Json pass[] = {"30000/1001", 25, "25", "240", "240/1", "1", "000024", "60000/1001"};
    for (const auto& v : pass) {
        const Json d = run_member("fps", v);
        EXPECT_EQ(d["fps"], v) << v.dump();
        // Needed besides the value check because the JSON library holds 25 and 25.0 equal.
        EXPECT_EQ(d["fps"].type(), v.type()) << v.dump();
    }
    // Accepted rates run from 1 to 240: '1000/1001' is about 0.999 and falls short, while '241'
    // lies above. Zero denominators, signs, blanks and decimals are refused as well, and the
    // default rate takes their place.
    const Json fail[] = {"30/0", "0",  "241",   "29.97",           29.97,       "1234567", "-30",
                         -30,    true, nullptr, Json::array({30}), "1000/1001", " 25",     "25/",
                         "/25",  ""};
    for (const auto& v : fail) {
        EXPECT_EQ(run_member("fps", v)["fps"], "30000/1001") << v.dump();
    }
    EXPECT_FALSE(run(Json::object()).contains("fps"));
    config::set("OUTPUT_FPS", "25");
    EXPECT_EQ(run_member("fps", "abc")["fps"], "25");
    // An unusable setting never reaches the document.
    config::set("OUTPUT_FPS", "0/0");
    EXPECT_EQ(run_member("fps", "abc")["fps"], "30000/1001");
    // An empty document stayed without fps earlier; under an unusable setting the member is
    // written out, so a valid rate stands in the document itself.
    EXPECT_EQ(run(Json::object())["fps"], "30000/1001");
}

TEST_F(SanitizeTest, ModelNames) {
    config::set("GEMINI_MODEL", "gemini-current");
    // Blanks, slashes, question marks, empty text and other types are refused. The 81 characters
    // here and the 80 further down sit on either side of the length limit. Both model members get
    // the same values but fall back to their own settings.
    const Json bad[] = {"gemini 2", "a/b", std::string(81, 'm'), "", 5, nullptr, "../x", "m?x"};
    for (const auto& v : bad) {
        EXPECT_EQ(run_member("gemini_model", v)["gemini_model"], "gemini-current") << v.dump();
        EXPECT_EQ(run_member("gemini_tts_model", v)["gemini_tts_model"],
                  config::get_string("GEMINI_TTS_MODEL"));
    }
    const std::string longest(80, 'm');
    EXPECT_EQ(run_member("gemini_model", longest)["gemini_model"], longest);
    EXPECT_EQ(run_member("gemini_model", "gemini-2.5_flash")["gemini_model"], "gemini-2.5_flash");
    const Json d = run(Json::object());
    EXPECT_FALSE(d.contains("gemini_model"));
    EXPECT_FALSE(d.contains("gemini_tts_model"));
}

TEST_F(SanitizeTest, EngineAndVoices) {
    EXPECT_EQ(run_member("tts_engine", "macos")["tts_engine"], "macos");
    EXPECT_EQ(run_member("tts_engine", "espeak")["tts_engine"], "gemini");
    EXPECT_EQ(run(Json::object())["tts_engine"], "gemini");

    EXPECT_EQ(run_member("voice", "English (Scotland)")["voice"], "English (Scotland)");
    EXPECT_EQ(run_member("voice", "Samantha")["voice"], "English (America)");
    EXPECT_EQ(run_member("voice", 3)["voice"], "English (America)");
    EXPECT_EQ(run(Json::object())["voice"], "English (America)");

    EXPECT_EQ(run_member("gemini_voice", "Puck")["gemini_voice"], "Puck");
    // Names have to match in case, so 'puck' is unknown and the default 'Kore' takes its place.
    EXPECT_EQ(run_member("gemini_voice", "puck")["gemini_voice"], "Kore");
    EXPECT_EQ(run(Json::object())["gemini_voice"], "Kore");
    // The current setting is always allowed, listed or not.
    config::set("GEMINI_TTS_VOICE", "Custom");
    config::set("TTS_VOICE", "Mine");
    EXPECT_EQ(run_member("gemini_voice", "Custom")["gemini_voice"], "Custom");
    EXPECT_EQ(run_member("voice", "Mine")["voice"], "Mine");
    // The fallback follows the setting too: 'Samantha' gave 'English (America)' before TTS_VOICE
    // changed and gives 'Mine' now.
    EXPECT_EQ(run_member("voice", "Samantha")["voice"], "Mine");
}

TEST_F(SanitizeTest, ListenersChoicesAreRepairedAndOlderProjectsBecomeEnglish) {
    struct Case {
        const char* key;
        Json value;
        Json expected;
    };
    // The rate is cut to a whole number and clamped to 75..150: 500 gives 150, and 10.9 is cut to
    // 10, then raised to 75. Text that is not a number gives 100, an unknown language 'en' and an
    // unknown detail 'standard'.
    const Case cases[] = {
        {"description_language", "de", "de"},
        {"description_language", "xx", "en"},
        {"description_language", 7, "en"},
        {"description_detail", "brief", "brief"},
        {"description_detail", "long", "standard"},
        {"speech_rate", "80", 80},
        {"speech_rate", 500, 150},
        {"speech_rate", 10.9, 75},
        {"speech_rate", "fast", 100},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(run_member(c.key, c.value)[c.key], c.expected) << c.key << " " << c.value;
    }
    // Settings of another language do not change what an older project was made with.
    config::set("DESCRIPTION_LANGUAGE", "de");
    config::set("SPEECH_RATE", 125);
    // Without a language member the project counts as English at rate 100, whatever the settings
    // say. Its voice is then judged against the English listing rather than the German one, so it
    // stays and no note appears.
    const Json d = run(Json{{"voice", "English (Scotland)"}});
    EXPECT_EQ(d["description_language"], "en");
    EXPECT_EQ(d["description_detail"], "standard");
    EXPECT_EQ(d["speech_rate"], 100);
    EXPECT_EQ(d["voice"], "English (Scotland)");
    EXPECT_TRUE(notes_.empty());
}

TEST_F(SanitizeTest, SystemVoicesFollowTheProjectsLanguage) {
    // A voice of another language falls back to the language's first voice, with a note.
    Json d = run(Json{{"description_language", "de"},
                      {"voice", "English (America)"},
                      {"images", Json::array({Json{{"macos_voice", "English (Scotland)"}},
                                              Json{{"macos_voice", "German (Austria)"}}})}});
    EXPECT_EQ(d["voice"], "German");
    // An entry's unusable voice is removed rather than replaced, and it adds no note: the single
    // note is about the project's voice.
    EXPECT_FALSE(d["images"][0].contains("macos_voice"));
    EXPECT_EQ(d["images"][1]["macos_voice"], "German (Austria)");
    ASSERT_EQ(notes_.size(), 1u);
    EXPECT_EQ(notes_[0], "NOTE: the system voice 'English (America)' does not speak German; "
                         "using 'German' instead.");
    // The language's own voices stay; TTS_VOICE is preferred when it speaks the language.
    notes_.clear();
    EXPECT_EQ(run(Json{{"description_language", "de"}, {"voice", "German (Austria)"}})["voice"],
              "German (Austria)");
    // Now there are two possible German fallbacks, and the setting has to win over 'German', the
    // first in the list.
    config::set("TTS_VOICE", "German (Austria)");
    EXPECT_EQ(run(Json{{"description_language", "de"}, {"voice", "Klingon"}})["voice"],
              "German (Austria)");
    // No voice of the language installed: TTS_VOICE stays, and the note says why.
    notes_.clear();
    // The listing for Japanese is empty, so there is no first voice to take, and the setting stays
    // although it speaks another language.
    EXPECT_EQ(run(Json{{"description_language", "ja"}, {"voice", "German"}})["voice"],
              "German (Austria)");
    ASSERT_EQ(notes_.size(), 1u);
    EXPECT_EQ(notes_[0], "NOTE: no installed system voice speaks Japanese; the system voice is "
                         "'German (Austria)'.");
}

TEST_F(SanitizeTest, FailingVoiceListingAllowsOnlyTheSetting) {
    int calls = 0;
    // A listing that throws counts as an empty one and does not fail the whole call. The counter
    // shows that the failed attempt is remembered: the project's voice and three entries need the
    // listing, yet calls ends at 1.
    const VoiceLister failing = [&](const std::string&) -> std::vector<std::string> {
        ++calls;
        throw std::runtime_error("espeak-ng missing");
    };
    Json d = {{"voice", "English (Scotland)"},
              {"images", Json::array({Json{{"macos_voice", "English (Scotland)"}},
                                      Json{{"macos_voice", "English (America)"}},
                                      Json{{"macos_voice", "Other"}}})}};
    // The empty braces pass a note callback that holds no function, which sanitize_project has to
    // accept.
    sanitize_project(d, {}, failing);
    EXPECT_EQ(d["voice"], "English (America)");
    EXPECT_FALSE(d["images"][0].contains("macos_voice"));
    // Kept because it equals TTS_VOICE, which is allowed even without a listing.
    EXPECT_EQ(d["images"][1]["macos_voice"], "English (America)");
    EXPECT_FALSE(d["images"][2].contains("macos_voice"));
    EXPECT_EQ(calls, 1);

    // A working listing also runs once per call, however many entries ask.
    int lists = 0;
    Json many = {{"images", Json::array()}};
    for (int i = 0; i < 50; ++i) {
        many["images"].push_back(Json{{"macos_voice", "English (Scotland)"}});
    }
    sanitize_project(many, {}, [&](const std::string&) {
        ++lists;
        return kListedVoices;
    });
    EXPECT_EQ(lists, 1);
    EXPECT_EQ(many["images"][49]["macos_voice"], "English (Scotland)");
    // No listing at all: only TTS_VOICE.
    Json none = {{"voice", "English (Scotland)"}};
    sanitize_project(none);
    EXPECT_EQ(none["voice"], "English (America)");
}

TEST_F(SanitizeTest, SchemaVersionNote) {
    struct Case {
        Json version;
        bool note;
    };
    // The version is read as a whole number first, and the note appears from 2 up: '2' and 2.5
    // both read as 2, 1.5 reads as 1, and 'x' or null cannot be read at all.
    const Case cases[] = {{1, false},       {2, true},  {"2", true},  {"x", false},
                          {nullptr, false}, {0, false}, {1.5, false}, {2.5, true}};
    for (const auto& c : cases) {
        const Json d = run_member("schema_version", c.version);
        // The member itself is not repaired: '2' stays a string and 2.5 keeps its fraction.
        EXPECT_EQ(d["schema_version"], c.version);
        EXPECT_EQ(notes_.size(), c.note ? 1u : 0u) << c.version.dump();
        if (c.note) {
            EXPECT_EQ(notes_[0],
                      "NOTE: project was made with a newer Tavelorin; some settings may be "
                      "ignored.");
        }
    }
    EXPECT_FALSE(run(Json::object()).contains("schema_version"));
}

TEST_F(SanitizeTest, ImagesListIsCleanedAndCut) {
    EXPECT_EQ(run_member("images", "x")["images"], Json::array());
    EXPECT_EQ(run_member("images", Json::object())["images"], Json::array());
    // Four of the six elements are not objects and are dropped; the empty object stays and is
    // filled with defaults.
    const Json d = run_member(
        "images", Json::array({1, "x", nullptr, Json::object(), Json::array(), Json{{"id", 9}}}));
    ASSERT_EQ(d["images"].size(), 2u);
    EXPECT_EQ(d["images"][1]["id"], 9);

    Json big = {{"images", Json::array()}};
    for (int i = 0; i < 2500; ++i) {
        // order_index runs backwards: the cut follows array order, not order_index.
        big["images"].push_back(Json{{"id", i + 1}, {"order_index", 2500 - i}});
    }
    big["images"].push_back(7); // dropped before counting
    const Json cut = run(big);
    ASSERT_EQ(cut["images"].size(), 2000u);
    EXPECT_EQ(cut["images"][0]["id"], 1);
    // Ids 1 to 2000 carry order_index 2500 down to 501. A cut by lowest order_index would have
    // kept ids 501 to 2500 instead.
    EXPECT_EQ(cut["images"][1999]["id"], 2000);
    EXPECT_EQ(notes_,
              std::vector<std::string>{"NOTE: project lists 2500 images; keeping the first 2000."});
    // The shortened list no longer exceeds the limit, so a second pass has nothing to report.
    run(cut);
    EXPECT_TRUE(notes_.empty());
}

TEST_F(SanitizeTest, ChoiceMembers) {
    struct Case {
        const char* key;
        Json in;
        Json out;
    };
    // Anything outside a member's own set of values, wrong types included, takes the default.
    // 'custom' is valid for an entry's fit_mode but not for default_fit_mode, so here it becomes
    // 'fit'.
    const Case cases[] = {
        {"sequence_transition", "cross", "cross"}, {"sequence_transition", "wipe", "cut"},
        {"sequence_transition", 1, "cut"},         {"default_fit_mode", "fill", "fill"},
        {"default_fit_mode", "custom", "fit"},     {"default_pad_style", "color", "color"},
        {"default_pad_style", "Blur", "blur"},     {"export_mode", "sequence", "sequence"},
        {"export_mode", "both", "per_image"},      {"aspect_ratio", "4:5", "4:5"},
        {"aspect_ratio", "3:2", "16:9"},           {"aspect_ratio", Json::array(), "16:9"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(run_member(c.key, c.in)[c.key], c.out) << c.key << " " << c.in.dump();
    }
    const Json d = run(Json::object());
    EXPECT_EQ(d["sequence_transition"], "cut");
    EXPECT_EQ(d["default_fit_mode"], "fit");
    EXPECT_EQ(d["default_pad_style"], "blur");
    EXPECT_EQ(d["export_mode"], "per_image");
    EXPECT_EQ(d["aspect_ratio"], "16:9");
    // From here on the fallback has to be the changed setting, which shows that 'cut' and '16:9'
    // above were setting values rather than fixed ones.
    config::set("SEQUENCE_TRANSITION", "ftb");
    config::set("DEFAULT_ASPECT_RATIO", "1:1");
    EXPECT_EQ(run_member("sequence_transition", "x")["sequence_transition"], "ftb");
    EXPECT_EQ(run_member("aspect_ratio", "x")["aspect_ratio"], "1:1");
}

TEST_F(SanitizeTest, OutputResolution) {
    struct Case {
        Json ratio;
        Json in;
        Json out;
    };
    const Json hd = Json::array({1920, 1080});
    // A pair has to be two even whole numbers from 16 to 8192; otherwise the standard size of the
    // aspect ratio replaces it. The ratio is repaired first: 'bogus' becomes 16:9 and so leads to
    // 1920x1080, while 9:16 leads to 1080x1920. The shape is not compared with the ratio, which is
    // why 16x8192 passes under 16:9.
    const Case cases[] = {
        {"16:9", hd, hd},
        {"16:9", Json::array({16, 8192}), Json::array({16, 8192})},
        {"16:9", Json::array({8, 8}), hd},
        {"16:9", Json::array({1921, 1080}), hd}, // odd sizes break every H.264 encode
        {"16:9", Json::array({1920, 1081}), hd},
        {"16:9", Json::array({1920}), hd},
        {"16:9", Json::array({1920, 1080, 3}), hd},
        {"16:9", "1920x1080", hd},
        {"16:9", Json::array({9000, 1080}), hd},
        {"16:9", Json::array({8194, 1080}), hd},
        {"16:9", Json::array({"1920", "1080"}), hd}, // written back as integers
        {"16:9", Json::array({1280.0, 720.0}), Json::array({1280, 720})},
        {"16:9", Json::array({nullptr, 1080}), hd},
        {"9:16", Json::array({1, 1}), Json::array({1080, 1920})},
        {"bogus", nullptr, hd},
        {"4:5", Json::object(), Json::array({1080, 1350})},
    };
    for (const auto& c : cases) {
        const Json d = run(Json{{"aspect_ratio", c.ratio}, {"output_resolution", c.in}});
        // Text is compared because 1280.0 and 1280 are equal as JSON numbers, and the pair has to
        // come back as integers.
        EXPECT_EQ(d["output_resolution"].dump(), c.out.dump()) << c.in.dump();
    }
    EXPECT_EQ(run(Json{{"aspect_ratio", "1:1"}})["output_resolution"], Json::array({1080, 1080}));
}

TEST_F(SanitizeTest, EntryMembers) {
    struct Case {
        const char* key;
        Json in; // null in `out` with `removed` false means the member must be null
        Json out;
        bool removed = false;
    };
    // 19,999 letters and one four-byte emoji make 20,000 characters in 20,003 bytes, so 'tail'
    // lies just beyond the limit.
    const std::string long_text = std::string(19999, 'a') + "\xF0\x9F\x98\x80" + "tail";
    // Null is treated per member: a voice, duration or crop keeps it, status becomes 'approved'
    // and a path becomes empty text. Numbers are read first and then clamped: scale 0 becomes 0.1
    // and 50 becomes 10.0, source_width 1e9 becomes 100000, and tts_ms 1e12 becomes 86400000, a
    // day in milliseconds. Crop sides are clamped to 0..1, so y -1 gives 0.0 and w 2 gives 1.0; a
    // missing or unreadable side or a zero width turns the whole crop into null.
    const Case cases[] = {
        {"gemini_voice", "Puck", "Puck"},
        {"gemini_voice", "Nobody", nullptr, true},
        {"gemini_voice", 3, nullptr, true},
        {"gemini_voice", nullptr, nullptr},
        {"macos_voice", "English (Great Britain)", "English (Great Britain)"},
        {"macos_voice", "Zarvox", nullptr, true},
        {"macos_voice", nullptr, nullptr},
        {"order_index", "3", 3},
        {"order_index", 2.7, 2},
        {"order_index", "x", 0},
        {"order_index", -9, -9},
        {"status", "rejected", "rejected"},
        {"status", "pending", "pending"},
        {"status", "done", "approved"},
        {"status", nullptr, "approved"},
        {"description", 42, "42"},
        {"description", 4.5, "4.5"},
        {"description", true, "True"},
        {"description", false, "False"},
        {"description", nullptr, ""},
        {"description", Json::array({"a"}), ""},
        {"description", Json::object(), ""},
        {"description", std::string(25000, 'd'), std::string(20000, 'd')},
        // The cut never splits a character: the emoji is the 20,000th.
        {"description", long_text, std::string(19999, 'a') + "\xF0\x9F\x98\x80"},
        {"source_path", nullptr, ""},
        {"source_path", 5, ""},
        {"thumb_path", Json::array(), ""},
        {"audio_path", false, ""},
        {"audio_path", "/x.wav", "/x.wav"},
        {"fit_mode", "custom", "custom"},
        {"fit_mode", "fill", "fill"},
        {"fit_mode", "zoom", "fit"},
        {"pad_style", "color", "color"},
        {"pad_style", "colour", "blur"},
        {"scale", "0.5", 0.5},
        {"scale", 0, 0.1},
        {"scale", 50, 10.0},
        {"scale", "x", 1.0},
        {"scale", 2, 2},
        {"scale", true, 1.0},
        {"source_width", "640", 640},
        {"source_width", 0, 1},
        {"source_width", 1e9, 100000},
        {"source_width", "wide", 1},
        {"source_height", 480.9, 480},
        {"tts_ms", nullptr, nullptr},
        {"tts_ms", "1500", 1500},
        {"tts_ms", -3, 0},
        {"tts_ms", 1e12, 86400000},
        {"tts_ms", "x", nullptr},
        {"segment_ms", Json::array(), nullptr},
        {"segment_ms", 5000, 5000},
        {"crop", nullptr, nullptr},
        {"crop", Json{{"x", 0.2}, {"y", -1}, {"w", 2}, {"h", 0.5}},
         Json{{"x", 0.2}, {"y", 0.0}, {"w", 1.0}, {"h", 0.5}}},
        {"crop", Json{{"x", "0.5"}, {"y", 0}, {"w", "0.25"}, {"h", 1}},
         Json{{"x", 0.5}, {"y", 0.0}, {"w", 0.25}, {"h", 1.0}}},
        {"crop", Json{{"x", 0.1}, {"y", 0.1}, {"w", 0}, {"h", 0.5}}, nullptr},
        {"crop", Json{{"x", 0.1}, {"y", 0.1}, {"h", 0.5}}, nullptr},
        {"crop", Json{{"x", "left"}, {"y", 0.1}, {"w", 0.5}, {"h", 0.5}}, nullptr},
        {"crop", Json::object(), nullptr},
        {"crop", "full", nullptr},
        {"crop", Json::array({0, 0, 1, 1}), nullptr},
    };
    for (const auto& c : cases) {
        const Json d = run_entry(Json{{c.key, c.in}});
        const Json& e = d["images"][0];
        if (c.removed) {
            EXPECT_FALSE(e.contains(c.key)) << c.key << " " << c.in.dump();
        } else {
            ASSERT_TRUE(e.contains(c.key)) << c.key << " " << c.in.dump();
            // The text also shows the number type: a scale of 2 stays the integer 2, while the
            // unreadable 'x' gives the float 1.0.
            EXPECT_EQ(e[c.key].dump(), c.out.dump()) << c.key << " " << c.in.dump();
        }
    }
}

TEST_F(SanitizeTest, EntryDefaultsWhenMissing) {
    config::set("DEFAULT_FIT_MODE", "fill");
    config::set("DEFAULT_PAD_STYLE", "color");
    const Json d = run(Json{{"images", Json::array({Json::object(), Json::object()})}});
    // The second entry is checked because its position shows: order_index and id default to 1
    // here, where the first entry would give 0 whether or not position counted.
    const Json& e = d["images"][1];
    EXPECT_EQ(e["order_index"], 1);
    EXPECT_EQ(e["status"], "approved");
    EXPECT_EQ(e["description"], "");
    EXPECT_EQ(e["fit_mode"], "fill");
    EXPECT_EQ(e["pad_style"], "color");
    EXPECT_EQ(e["scale"].dump(), "1.0");
    EXPECT_EQ(e["source_width"], 1);
    EXPECT_EQ(e["source_height"], 1);
    EXPECT_EQ(e["id"], 1);
    // These stay absent instead of being filled in; EntryMembers covers what happens when they are
    // present with a wrong type.
    for (const char* key : {"source_path", "thumb_path", "audio_path", "tts_ms", "segment_ms",
                            "crop", "gemini_voice", "macos_voice"}) {
        EXPECT_FALSE(e.contains(key)) << key;
    }
    // Untouched members stay exactly as they were, whatever their type.
    const Json untouched = {{"pad_color", 12},     {"audio_text", Json::array()},
                            {"audio_engine", 1},   {"audio_voice", nullptr},
                            {"audio_model", true}, {"extra", {{"deep", 1}}}};
    const Json u = run_entry(untouched)["images"][0];
    for (const auto& [k, v] : untouched.items()) {
        EXPECT_EQ(u[k], v) << k;
    }
    const Json top = {{"app", 5},
                      {"created_utc", nullptr},
                      {"input_kind", 3},
                      {"input_path", 4.5},
                      {"default_pad_color", Json::array()},
                      {"skipped", "none"},
                      {"blank_randomize", "yes"},
                      {"music_duck", 0}};
    const Json t = run(top);
    for (const auto& [k, v] : top.items()) {
        EXPECT_EQ(t[k], v) << k;
    }
}

TEST_F(SanitizeTest, IdRepair) {
    // The optional separates an entry without an id from one whose id is null, since both have to
    // be renumbered.
    const auto ids_after = [this](const std::vector<std::optional<Json>>& ids) {
        Json images = Json::array();
        for (const auto& id : ids) {
            images.push_back(id ? Json{{"id", *id}} : Json::object());
        }
        std::vector<Json> out;
        const Json d = run(Json{{"images", images}});
        for (const auto& e : d["images"]) {
            out.push_back(e["id"]);
        }
        return out;
    };
    const std::optional<Json> absent;
    struct Case {
        std::vector<std::optional<Json>> in;
        std::vector<Json> out;
    };
    // The first entry with a valid id keeps it; duplicates and unusable ids are numbered on from
    // the highest valid id, wherever that stands. So {-1, 4} gives {5, 4}, and {5.9, null, true}
    // gives {5, 6, 1}, as true reads as 1. When the highest is 2147483647 there is no room above
    // it and the lowest free numbers serve: the last entry holds 0, which leaves 1 and 2.
    const Case cases[] = {
        {{3, 3, absent, "x"}, {3, 4, 5, 6}},
        {{"7", 2}, {7, 2}},
        {{absent, absent, absent}, {0, 1, 2}},
        {{5.9, nullptr, true}, {5, 6, 1}},
        {{-1, 4}, {5, 4}},           // negative ids are renumbered
        {{2147483648LL, 1}, {2, 1}}, // so are ids past 2^31-1
        {{"99999999999999999999", 0}, {1, 0}},
        {{2147483647LL, 2147483647LL, absent, 0}, {2147483647LL, 1, 2, 0}},
    };
    for (const auto& c : cases) {
        const auto got = ids_after(c.in);
        ASSERT_EQ(got.size(), c.out.size());
        for (std::size_t i = 0; i < got.size(); ++i) {
            EXPECT_EQ(got[i].dump(), c.out[i].dump()) << "case " << &c - cases << " at " << i;
        }
    }
}

TEST_F(SanitizeTest, CleanDocumentIsLeftAloneAndRoundTrips) {
    TempDir dir;
    NewProject fresh;
    fresh.input_path = "/home/u/Voyage \xC3\xA0 Z\xC3\xBCrich/";
    fresh.input_kind = "folder";
    fresh.aspect_ratio = "16:9";
    // Has to come before make_entry, so that e0 is built for fill and gets the crop that the text
    // checks below look for.
    config::set("DEFAULT_FIT_MODE", "fill");
    Json e0 = make_entry(0, "/home/u/\xE6\x97\x85/a.jpg", 4000, 3000, "16:9",
                         "Un caf\xC3\xA9 \xF0\x9F\x98\x80 \xE2\x80\x94 \"ok\"");
    Json e1 = make_entry(1, "/home/u/b.jpg", 3000, 4000, "16:9");
    // A null crop and a scale other than 1.0 are legal too and have to pass through untouched.
    e1["crop"] = nullptr;
    e1["scale"] = 0.75;
    fresh.images = Json::array({e0, e1});
    fresh.skipped = Json::array({make_skipped("/home/u/c.jpg", "Unreadable.")});
    const Json clean = make_project(fresh);

    const Json once = run(clean);
    // Comparing dumps is stricter than comparing values: a change of number type, such as 1.0 into
    // 1, would show.
    EXPECT_EQ(once.dump(), clean.dump());
    EXPECT_EQ(run(once).dump(), once.dump());

    const fs::path path = dir / "Voyage_tavelorin.json";
    write_project(path, once);
    const std::string text = read_text(path);
    // The cast matters where char is signed: a byte such as 0xC3 would be negative there and pass
    // the comparison.
    EXPECT_TRUE(std::all_of(text.begin(), text.end(),
                            [](char c) { return static_cast<unsigned char>(c) < 0x80; }));
    EXPECT_NE(text.find(R"("description": "Un caf\u00e9 \ud83d\ude00 \u2014 \"ok\"")"),
              std::string::npos);
    EXPECT_NE(text.find(R"("music_volume": 0.22,)"), std::string::npos);
    EXPECT_NE(text.find(R"("scale": 1.0,)"), std::string::npos);
    EXPECT_NE(text.find(R"("tts_ms": null,)"), std::string::npos);
    // Filling 16:9 from a 4000x3000 picture uses 4000 * 9 / 16 = 2250 rows, or 0.75 of the height.
    // The rest is split evenly, so y is (1 - 0.75) / 2 = 0.125.
    EXPECT_NE(text.find("\"crop\": {\n        \"x\": 0.0,\n        \"y\": 0.125,"),
              std::string::npos);
    const Json back = read_project(path);
    EXPECT_EQ(back, once);
    // Sanitising what was read back and dumping it has to give the very text of the file, so
    // loading and saving a clean project changes nothing.
    EXPECT_EQ(dump_json(run(back)), text);
}

// A document of random wrong types, thousands of entries and tens of megabytes of text.
std::string hostile_document_text(std::mt19937& rng) {
    // Each string is a piece of JSON source that is pasted in as it stands. Assembling the text by
    // hand allows repeated keys, bytes that are not UTF-8 and integers outside the 64-bit range.
    const std::vector<std::string> weird = {"null",
                                            "true",
                                            "false",
                                            "-1",
                                            "0",
                                            "1e308",
                                            "-1e308",
                                            "3.7",
                                            "\"\"",
                                            "\"x\"",
                                            "[]",
                                            "{}",
                                            "[1,2]",
                                            "{\"x\":\"y\"}",
                                            "\"12abc\"",
                                            "\"\\u0000\"",
                                            "18446744073709551615",
                                            "-9223372036854775809",
                                            "\"../../etc/passwd\"",
                                            "\"\xFF\xFE broken\"",
                                            "[[[[[]]]]]",
                                            "\"30000/0\"",
                                            "\"2147483648\""};
    // mt19937 yields the same numbers on all platforms, and the plain remainder keeps it that way,
    // whereas the standard distributions may differ between libraries. Each call uses up one
    // number, so a change to weird or to the key lists changes the document.
    const auto pick = [&]() { return weird[rng() % weird.size()]; };
    const std::vector<std::string>& top_keys = kProjectMemberOrder;
    const std::vector<std::string> entry_keys = {
        "id",           "order_index",   "source_path", "thumb_path",
        "source_width", "source_height", "status",      "fit_mode",
        "crop",         "scale",         "pad_style",   "pad_color",
        "tts_ms",       "segment_ms",    "audio_path",  "audio_text",
        "audio_engine", "audio_voice",   "audio_model", "audio_sha256",
        "gemini_voice", "macos_voice"};
    std::string text = "{";
    for (const auto& k : top_keys) {
        if (k == "images") {
            continue; // written below
        }
        // The trailing comma is valid because the images member follows in any case.
        text += "\"" + k + "\":" + pick() + ",";
    }
    text += "\"images\":[";
    const std::string chunk(20000, 'w');
    for (int i = 0; i < 2500; ++i) {
        if (i) {
            text += ",";
        }
        // Hits 0, 97 and so on up to 2425, 26 places in all. That leaves at least 2474 objects and
        // keeps the list over the limit of 2000.
        if (i % 97 == 0) {
            text += pick(); // not even an object
            continue;
        }
        text += "{";
        for (const auto& k : entry_keys) {
            text += "\"" + k + "\":" + pick() + ",";
        }
        if (i % 5 == 0) {
            // crop already came from entry_keys, so such an entry names it twice. This one is an
            // object with four random sides, which reaches the per-side checks that a plain wrong
            // type would not.
            text += "\"crop\":{\"x\":" + pick() + ",\"y\":" + pick() + ",\"w\":" + pick() +
                    ",\"h\":" + pick() + "},";
        }
        text += "\"description\":";
        // Entry 1 gets 20 MiB that end in 0xC3, the first byte of a two-byte character with
        // nothing after it. Index 1 is no multiple of 97 and lies well before the cut, so this
        // text does get sanitised. The other descriptions sit exactly at the limit of 20,000
        // characters.
        text += i == 1 ? "\"" + std::string(20 * 1024 * 1024, 'x') + "\xC3\"" : "\"" + chunk + "\"";
        text += "}";
    }
    text += "]}";
    return text;
}

TEST_F(SanitizeTest, HostileDocumentIsRepairedWithoutHarm) {
    TempDir dir;
    const fs::path project_dir = dir / "project";
    const fs::path outside = dir / "outside";
    fs::create_directories(project_dir / "tts_clips");
    fs::create_directories(outside);
    // This file and passwd stand outside the project folder and are read again at the end, to show
    // that paths in the document did not lead to changes there.
    write_text(outside / "keep.txt", "untouched");
    write_text(dir / "passwd", "root:x:0:0");

    std::mt19937 rng(20261215);
    const std::string text = hostile_document_text(rng);
    // 2473 descriptions of 20,000 bytes and one of 20 MiB come to about 70 million bytes, so the
    // check notices a generator that has shrunk.
    ASSERT_GT(text.size(), 50u * 1000 * 1000);
    const fs::path path = project_dir / "hostile_tavelorin.json";
    write_text(path, text);

    Json d = read_project(path);
    std::vector<std::string> notes;
    sanitize_project(
        d, [&](const std::string& l) { notes.push_back(l); }, listed);
    expect_sane(d);
    ASSERT_EQ(d["images"].size(), 2000u);
    // The one note is about the image count. This rests on the seed as well: a schema_version
    // drawn as 3.7 would add the note about a newer version.
    ASSERT_EQ(notes.size(), 1u);
    // Just the start is compared, since the number depends on how many of the 26 random elements
    // happened to be objects.
    EXPECT_EQ(notes[0].rfind("NOTE: project lists ", 0), 0u);

    // Second run changes nothing.
    Json again = d;
    sanitize_project(again, {}, listed);
    // EXPECT_TRUE keeps a failure short; EXPECT_EQ would print both documents, tens of megabytes
    // each.
    EXPECT_TRUE(again == d);

    // Everything the renderer derives from it stays well-formed and inside the project.
    const auto res = d["output_resolution"];
    std::vector<const Json*> ptrs;
    for (const auto& e : d["images"]) {
        // The pointers refer into d, so its images must not change until assign_output_basenames
        // has used them.
        ptrs.push_back(&e);
        const auto plan = imaging::resolve_render(e, res[0].get<int>(), res[1].get<int>());
        EXPECT_GE(plan.paste_size.width, 1);
        EXPECT_GE(plan.src_box.width(), 1);
        // No clip was written to tts_clips, so no entry may pass as already narrated.
        EXPECT_FALSE(narration_is_current(e, entry_string(e, "description"), entry_speech(d, e),
                                          project_dir));
    }
    for (const auto& name : assign_output_basenames(ptrs)) {
        // A slash would let an output name point into another folder.
        EXPECT_EQ(name.find('/'), std::string::npos) << name;
    }
    (void)project_base_name(d.contains("input_path") ? d["input_path"] : Json(), "folder");

    write_project(path, d);
    EXPECT_EQ(read_project(path), d);
    EXPECT_EQ(read_text(outside / "keep.txt"), "untouched");
    EXPECT_EQ(read_text(dir / "passwd"), "root:x:0:0");
    std::set<std::string> listing;
    for (const auto& f : fs::recursive_directory_iterator(dir.path())) {
        listing.insert(fs::relative(f.path(), dir.path()).string());
    }
    // The complete listing shows that saving and the checks above left no extra file behind,
    // neither in the project nor beside it. Names are gathered in a set because directory
    // iteration has no fixed order.
    EXPECT_EQ(listing,
              (std::set<std::string>{"outside", "outside/keep.txt", "passwd", "project",
                                     "project/tts_clips", "project/hostile_tavelorin.json"}));
}

} // namespace
} // namespace tav::project
