/*
 * Exercises the process-wide settings, their way to and from the preferences file, and the helpers
 * that write JSON atomically and repair UTF-8. Settings are shared by the whole process, so tests
 * that depend on them go back to the defaults first, and the fixture does so before and after each
 * of its tests. It also redirects the home folders before any preferences path is used, which
 * keeps the user's own file out of reach. The usual path through a test is to write or save a
 * file, reset, load it, and compare the settings with what the file should have given.
 */
#include "core/config.h"
#include "core/json_io.h"
#include "support/temp_dir.h"

#include <cstdlib>
#include <gtest/gtest.h>
#include <thread>

namespace tav {
namespace {

namespace fs = std::filesystem;
using config::Json;
using test::read_text;
using test::write_text;

// Points HOME and XDG_CONFIG_HOME at a fresh folder for the test and restores the defaults.
class PrefsTest : public ::testing::Test {
protected:
    void SetUp() override {
        // The value is copied into a string at once, since a later setenv may invalidate getenv's
        // pointer; an unset variable is kept as empty text because a string cannot be built from
        // null.
        old_home_ = std::getenv("HOME") ? std::getenv("HOME") : "";
        old_xdg_ = std::getenv("XDG_CONFIG_HOME") ? std::getenv("XDG_CONFIG_HOME") : "";
        ::setenv("HOME", dir_.path().c_str(), 1);
        ::setenv("XDG_CONFIG_HOME", (dir_.path() / ".config").c_str(), 1);
        config::reset_to_defaults();
    }
    void TearDown() override {
        ::setenv("HOME", old_home_.c_str(), 1);
        ::setenv("XDG_CONFIG_HOME", old_xdg_.c_str(), 1);
        // Without this, values loaded from a test's file would still be set when the next test in
        // the process begins.
        config::reset_to_defaults();
    }
    test::TempDir dir_;
    std::string old_home_, old_xdg_;
};

// These numbers pin the shipped defaults, so changing a default or adding a persisted setting
// means changing them here too.
TEST(Config, DefaultsAndTypedReads) {
    config::reset_to_defaults();
    EXPECT_EQ(config::get_int("PRE_SILENCE_MS"), 700);
    EXPECT_DOUBLE_EQ(config::get_float("MUSIC_VOLUME"), 0.22);
    EXPECT_TRUE(config::get_bool("MUSIC_DUCK"));
    EXPECT_EQ(config::get_string("OUTPUT_FPS"), "30000/1001");
    EXPECT_EQ(config::get_strings("GEMINI_TTS_VOICES").size(), 30u);
    EXPECT_EQ(config::get_strings("GEMINI_TTS_VOICES").back(), "Sulafat");
    EXPECT_EQ(config::get("ASPECT_RATIOS")["4:5"], Json({1080, 1350}));
    EXPECT_EQ(config::get("FRAME_RATES").begin().key(), "23.976 (film / NTSC)");
    // The saved file follows this list in length and order, as SavedFileHoldsAllInOrderAsAscii
    // checks; a new entry alters both this count and possibly the last name.
    EXPECT_EQ(config::persist_attrs().size(), 45u);
    EXPECT_EQ(config::persist_attrs().back(), "BOOK_MUSIC");
    EXPECT_TRUE(config::get_bool("WRITE_WEB_PAGE"));
    // The books are asked for; their music follows the videos' unless turned off.
    EXPECT_FALSE(config::get_bool("WRITE_AUDIOBOOK"));
    EXPECT_FALSE(config::get_bool("AUDIOBOOK_MP3"));
    EXPECT_FALSE(config::get_bool("WRITE_EPUB"));
    EXPECT_TRUE(config::get_bool("BOOK_MUSIC"));
    EXPECT_THROW(config::get("NO_SUCH_KEY"), std::out_of_range);
}

TEST(Config, ConcurrentReadsSeeWholeValues) {
    config::reset_to_defaults();
    // The two values differ in both letter and length, so a read that caught half of a change
    // would equal neither of them.
    const std::string a(200, 'a'), b(300, 'b');
    std::atomic<bool> stop{false};
    // Odd rounds write a, even rounds b. The flag goes up after the last write and ends the
    // reading loop.
    std::thread writer([&] {
        for (int i = 0; i < 20000; ++i) config::set("MUSIC_TRACK", i % 2 ? a : b);
        stop = true;
    });
    while (!stop) {
        const std::string v = config::get_string("MUSIC_TRACK");
        // Empty text is allowed because the first reads may happen before the writer has set
        // anything.
        ASSERT_TRUE(v.empty() || v == a || v == b);
    }
    // A thread that is still joinable when destroyed ends the program, so the join has to come
    // before the test returns.
    writer.join();
    config::reset_to_defaults();
}

// The length limit includes 80. The dots are not what rules out "../x" by themselves: LoadingRules
// accepts "my-tts.2".
TEST(Config, ModelNamePattern) {
    EXPECT_TRUE(config::is_valid_model_name("gemini-3-flash-preview"));
    EXPECT_TRUE(config::is_valid_model_name(std::string(80, 'a')));
    EXPECT_FALSE(config::is_valid_model_name(std::string(81, 'a')));
    EXPECT_FALSE(config::is_valid_model_name(""));
    EXPECT_FALSE(config::is_valid_model_name("a b"));
    EXPECT_FALSE(config::is_valid_model_name("../x"));
    EXPECT_FALSE(config::is_valid_model_name("m?key=1"));
}

// A first start without a preferences file is normal, so it must neither print anything nor alter
// a setting.
TEST_F(PrefsTest, NoFileKeepsDefaultsSilently) {
    testing::internal::CaptureStdout();
    config::load_prefs();
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
    EXPECT_EQ(config::get_int("PRE_SILENCE_MS"), 700);
}

TEST_F(PrefsTest, SavedFileHoldsAllInOrderAsAscii) {
    config::set("TTS_VOICE", "Zoë 🎙");
    config::set("MUSIC_VOLUME", 1.0);
    config::save_prefs();
    const std::string text = read_text(config::prefs_path());
    const Json parsed = Json::parse(text);
    // The sizes are compared first so that the running index below cannot leave the list.
    ASSERT_EQ(parsed.size(), config::persist_attrs().size());
    std::size_t i = 0;
    for (const auto& [k, v] : parsed.items()) {
        EXPECT_EQ(k, config::persist_attrs()[i++]);
    }
    EXPECT_NE(text.find("\"TTS_VOICE\": \"Zo\\u00eb \\ud83c\\udf99\""), std::string::npos) << text;
    // A whole number held as a float keeps its .0 in the file.
    EXPECT_NE(text.find("\"MUSIC_VOLUME\": 1.0,"), std::string::npos);
    EXPECT_EQ(text.rfind("{\n  \"GEMINI_MODEL\": \"gemini-3-flash-preview\",\n", 0), 0u);
    // The loop variable is unsigned because a signed char above 0x7f would be negative and pass
    // the comparison.
    for (const unsigned char c : text) ASSERT_LT(c, 0x80);
    // After the reset the voice can come from nowhere but the file, which makes this a real round
    // trip.
    config::reset_to_defaults();
    config::load_prefs();
    EXPECT_EQ(config::get_string("TTS_VOICE"), "Zoë 🎙");
}

TEST_F(PrefsTest, LegacyFileReadThenDeletedOnSave) {
    // The old file mixes today's upper-case names with a lower-case one; the latter must arrive in
    // ACCESSIBILITY_SOUNDS and be gone from the file that save_prefs writes.
    write_text(config::legacy_prefs_path(), R"({"PRE_SILENCE_MS": 900, "accessibility_sounds": false})");
    config::load_prefs();
    EXPECT_EQ(config::get_int("PRE_SILENCE_MS"), 900);
    EXPECT_FALSE(config::get_bool("ACCESSIBILITY_SOUNDS"));
    config::save_prefs();
    EXPECT_TRUE(fs::exists(config::prefs_path()));
    EXPECT_FALSE(fs::exists(config::legacy_prefs_path()));
    EXPECT_EQ(read_text(config::prefs_path()).find("accessibility_sounds"), std::string::npos);
}

TEST_F(PrefsTest, LoadingRules) {
    struct Case {
        const char* file;
        const char* key;
        Json expected;
    };
    // A value of the wrong type, null, or an unknown choice leaves the default. Not every number
    // is range-checked: -40 is kept for PRE_SILENCE_MS, while a SPEECH_RATE of 74 or 400 falls
    // back to 100. MAX_PROJECT_IMAGES stays at 2000 whatever the file says.
    const Case cases[] = {
        {R"({"appearance_mode": "dark", "APPEARANCE_MODE": "light"})", "APPEARANCE_MODE", "light"},
        {R"({"appearance_mode": "dark"})", "APPEARANCE_MODE", "dark"},
        {R"({"PRE_SILENCE_MS": null})", "PRE_SILENCE_MS", 700},
        {R"({"PRE_SILENCE_MS": "abc"})", "PRE_SILENCE_MS", 700},
        {R"({"PRE_SILENCE_MS": -40})", "PRE_SILENCE_MS", -40},
        {R"({"MUSIC_VOLUME": 1})", "MUSIC_VOLUME", 1},
        {R"({"GEMINI_MODEL": "models/x?key=1"})", "GEMINI_MODEL", "gemini-3-flash-preview"},
        {R"({"GEMINI_TTS_MODEL": "my-tts.2"})", "GEMINI_TTS_MODEL", "my-tts.2"},
        {R"({"MAX_PROJECT_IMAGES": 5})", "MAX_PROJECT_IMAGES", 2000},
        {R"([1, 2])", "PRE_SILENCE_MS", 700},
        // A lone surrogate escape in one value does not cost the file's other settings.
        {R"({"TTS_VOICE": "Zo\udcff", "PRE_SILENCE_MS": 900})", "PRE_SILENCE_MS", 900},
        {R"({"TTS_VOICE": "Zo\udcff"})", "TTS_VOICE", "Zo\uFFFD"},
        // The listener's choices keep their default when the file holds none of them.
        {R"({"DESCRIPTION_LANGUAGE": "de"})", "DESCRIPTION_LANGUAGE", "de"},
        {R"({"DESCRIPTION_LANGUAGE": "xx"})", "DESCRIPTION_LANGUAGE", "en"},
        {R"({"DESCRIPTION_DETAIL": "brief"})", "DESCRIPTION_DETAIL", "brief"},
        {R"({"DESCRIPTION_DETAIL": "long"})", "DESCRIPTION_DETAIL", "standard"},
        {R"({"SPEECH_RATE": 125})", "SPEECH_RATE", 125},
        {R"({"SPEECH_RATE": 400})", "SPEECH_RATE", 100},
        {R"({"SPEECH_RATE": 74})", "SPEECH_RATE", 100},
    };
    for (const auto& c : cases) {
        // Resetting per case matters: the 900 loaded by one case would otherwise still be there
        // when another expects 700.
        config::reset_to_defaults();
        write_text(config::prefs_path(), c.file);
        config::load_prefs();
        EXPECT_EQ(config::get(c.key), c.expected) << c.file;
    }
}

TEST_F(PrefsTest, MalformedFilePrintsOneLine) {
    write_text(config::prefs_path(), "{not json");
    testing::internal::CaptureStdout();
    config::load_prefs();
    const std::string out = testing::internal::GetCapturedStdout();
    // The fixed start and end are compared, and the parser's own words between the brackets are
    // left open.
    EXPECT_EQ(out.rfind("Tavelorin: could not read preferences (", 0), 0u) << out;
    EXPECT_NE(out.find("); using defaults.\n"), std::string::npos);
}

// Copying or writing a value nested a million deep recursed until the stack ran out, so such a
// file stopped the program at every start.
TEST_F(PrefsTest, DeeplyNestedFileIsMalformedNotACrash) {
    const std::string deep = std::string(1000000, '[') + std::string(1000000, ']');
    // The deep value sits once under a lower-case name and once under an upper-case one, after a
    // valid PRE_SILENCE_MS.
    const std::string files[] = {R"({"accessibility_sounds": )" + deep + "}",
                                 R"({"PRE_SILENCE_MS": 5, "GEMINI_TTS_VOICES": )" + deep + "}"};
    for (const std::string& file : files) {
        config::reset_to_defaults();
        write_text(config::prefs_path(), file);
        testing::internal::CaptureStdout();
        config::load_prefs();
        const std::string out = testing::internal::GetCapturedStdout();
        EXPECT_NE(out.find("could not read preferences (it is nested too deeply)"),
                  std::string::npos)
            << out;
        // The second file's 5 must not be taken over: a file nested too deeply is refused as a
        // whole.
        EXPECT_EQ(config::get_int("PRE_SILENCE_MS"), 700);
        // Writing the settings out again shows that no deeply nested value was stored on the way.
        EXPECT_NO_THROW(config::prefs_text());
    }
}

TEST_F(PrefsTest, FailedSaveIsSilentAndKeepsLegacy) {
    // A config "folder" that is a regular file fails even for root.
    write_text(dir_.path() / ".config" / "tavelorin", "not a folder");
    write_text(config::legacy_prefs_path(), "{}");
    config::set("PRE_SILENCE_MS", 1);
    EXPECT_NO_THROW(config::save_prefs());
    // The old file may be deleted only once the new one is written; after a failed save it is the
    // user's last copy.
    EXPECT_TRUE(fs::exists(config::legacy_prefs_path()));
    EXPECT_EQ(config::get_int("PRE_SILENCE_MS"), 1);
}

TEST(JsonIo, AtomicWriteFailureLeavesNothing) {
    test::TempDir dir;
    write_text(dir / "file", "x");
    // The parent of this path is a regular file, so nothing can be created inside it.
    EXPECT_THROW(write_file_atomic(dir / "file" / "doc.json", "{}"), std::runtime_error);
    write_text(dir / "doc.json", "old");
    // A target that is a folder cannot be replaced: the old content and no temp file remain.
    fs::create_directory(dir / "sub.json");
    EXPECT_THROW(write_file_atomic(dir / "sub.json", "new"), std::runtime_error);
    write_file_atomic(dir / "doc.json", "new");
    EXPECT_EQ(read_text(dir / "doc.json"), "new");
    EXPECT_EQ((fs::status(dir / "doc.json").permissions() & fs::perms::all), fs::perms::owner_read | fs::perms::owner_write);
    int entries = 0;
    for ([[maybe_unused]] const auto& e : fs::directory_iterator(dir.path())) ++entries;
    // The three entries are file, doc.json and sub.json; a fourth would be a temporary file left
    // by one of the failed writes.
    EXPECT_EQ(entries, 3);
}

TEST(JsonIo, Utf8RepairAndPrefix) {
    EXPECT_EQ(repair_utf8("ok \xC3\xA9"), "ok \xC3\xA9");
    EXPECT_EQ(repair_utf8("a\xFF" "b"), "a\xEF\xBF\xBD" "b");
    // A character cut short costs one replacement per byte: the two bytes here become two U+FFFD.
    // Valid text, as in the first check, passes unchanged.
    EXPECT_EQ(repair_utf8("\xE2\x82"), "\xEF\xBF\xBD\xEF\xBF\xBD");
    // The count is in characters, not bytes: two characters of this word are three bytes, and the
    // single one below is four, so no character is split.
    EXPECT_EQ(utf8_prefix("h\xC3\xA9llo", 2), "h\xC3\xA9");
    EXPECT_EQ(utf8_prefix("\xF0\x9F\x8E\x99x", 1), "\xF0\x9F\x8E\x99");
    Json doc = Json::object();
    doc["t"] = std::string("bad \xC0 byte");
    EXPECT_EQ(dump_json(doc), "{\n  \"t\": \"bad \\ufffd byte\"\n}");
}

} // namespace
} // namespace tav
