/*
 * Pins down the project document: how a project and its picture entries are built, written as
 * JSON, read back with defaults, and turned into output file names. Builders copy settings into a
 * new document, while the readers fall back to settings or fixed values when a member is missing
 * or has the wrong type. Saving goes through a temporary file, so the tests also look for
 * leftovers after failures. The later tests record a narration take in an entry and then change
 * the entry, the wanted speech settings or the sound file to see whether the take may still be
 * reused. Settings are shared by the whole process, so the fixture resets them around its tests.
 */
#include "core/config.h"
#include "core/media/audio.h"
#include "core/project/document.h"
#include "member_order.h"
#include "support/temp_dir.h"

#include <csignal>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>

namespace tav::project {
namespace {

namespace fs = std::filesystem;
using test::read_text;
using test::TempDir;
using test::write_text;

// Returns the names in iteration order, so comparing the result with a list checks the order of
// the members as well as their presence.
std::vector<std::string> keys_of(const Json& object) {
    std::vector<std::string> keys;
    for (const auto& [k, v] : object.items()) {
        keys.push_back(k);
    }
    return keys;
}

// Looks at the folder itself and not below it, which is enough where the document is written
// directly into that folder.
bool has_tmp_file(const fs::path& folder) {
    for (const auto& f : fs::directory_iterator(folder)) {
        if (f.path().string().ends_with(".tmp")) {
            return true;
        }
    }
    return false;
}

// The reset before a test gives it known defaults, and the reset after it keeps changed settings
// from reaching tests outside this fixture.
class DocumentTest : public ::testing::Test {
protected:
    void SetUp() override { config::reset_to_defaults(); }
    void TearDown() override { config::reset_to_defaults(); }
    TempDir dir_;
};

TEST_F(DocumentTest, FreshEntryHasTheFifteenMembersInOrder) {
    // The first argument is the zero-based position: 4 becomes order_index 4 and id 5.
    const Json e = make_entry(4, "/pics/a.jpg", 4000, 3000, "16:9");
    EXPECT_EQ(keys_of(e), (std::vector<std::string>{
                              "id", "order_index", "source_path", "thumb_path", "source_width",
                              "source_height", "description", "status", "fit_mode", "crop", "scale",
                              "pad_style", "pad_color", "tts_ms", "segment_ms"}));
    EXPECT_EQ(e["id"], 5);
    EXPECT_EQ(e["order_index"], 4);
    EXPECT_EQ(e["source_path"], "/pics/a.jpg");
    EXPECT_EQ(e["thumb_path"], "");
    EXPECT_EQ(e["description"], "");
    EXPECT_EQ(e["status"], "approved");
    EXPECT_EQ(e["fit_mode"], "fit");
    // Compared as text because JSON equality treats 1.0 and 1 as equal. The dump shows that whole
    // values are still written as floating-point numbers.
    EXPECT_EQ(e["crop"].dump(), R"({"x":0.0,"y":0.0,"w":1.0,"h":1.0})");
    EXPECT_EQ(e["scale"].dump(), "1.0");
    EXPECT_EQ(e["pad_style"], "blur");
    EXPECT_EQ(e["pad_color"], "#000000");
    EXPECT_TRUE(e["tts_ms"].is_null());
    EXPECT_TRUE(e["segment_ms"].is_null());

    // The crop follows DEFAULT_FIT_MODE at the project's ratio.
    config::set("DEFAULT_FIT_MODE", "fill");
    // A 4000 x 3000 picture filled to 16:9 keeps its full width and 4000 * 9 / 16 = 2250 rows.
    // That is 0.75 of the height, and the remaining 0.25 is split evenly, so y is 0.125.
    const Json f = make_entry(0, "/pics/b.jpg", 4000, 3000, "16:9");
    EXPECT_EQ(f["fit_mode"], "fill");
    EXPECT_EQ(f["crop"].dump(), R"({"x":0.0,"y":0.125,"w":1.0,"h":0.75})");
}

TEST_F(DocumentTest, EntryTextFromOutsideIsMadeValid) {
    const std::string broken_name = "/pics/caf\xE9.jpg"; // Latin-1 file name
    // This is 20001 characters but 20003 bytes. The expected result keeps 20000 characters, so the
    // limit counts characters and cannot cut a two-byte letter in half.
    const std::string long_text = std::string(19999, 'a') + "\xC3\xA9\xC3\xA9";
    const Json e = make_entry(0, broken_name, 10, 10, "16:9", long_text);
    EXPECT_EQ(e["source_path"], "/pics/caf\xEF\xBF\xBD.jpg");
    EXPECT_EQ(e["description"], std::string(19999, 'a') + "\xC3\xA9");
    // Dumping throws on invalid UTF-8, so a bad byte let in here would otherwise surface when the
    // project is saved.
    EXPECT_NO_THROW((void)Json(e).dump());
}

TEST_F(DocumentTest, ProjectMembersInWritingOrder) {
    config::set("PRE_SILENCE_MS", 900);
    // Differs on purpose from the model given in NewProject below, to show that an explicit value
    // wins over the setting.
    config::set("GEMINI_MODEL", "gemini-x");
    NewProject fresh;
    fresh.input_path = Json::array({"/a/1.jpg", "/a/2.jpg"});
    fresh.input_kind = "folder";
    fresh.aspect_ratio = "4:5";
    fresh.export_mode = tav::project::ExportMode::Sequence;
    fresh.gemini_model = "gemini-taken-at-start";
    fresh.images.push_back(make_entry(0, "/a/1.jpg", 10, 10, "4:5"));
    fresh.skipped.push_back(make_skipped("/a/2.jpg", "Unreadable."));
    const Json d = make_project(fresh);
    // Member order is part of the written format, so a new member has to be added to
    // kProjectMemberOrder at the same place.
    EXPECT_EQ(keys_of(d), kProjectMemberOrder);
    EXPECT_EQ(d["schema_version"], 1);
    EXPECT_EQ(d["app"], "tavelorin");
    EXPECT_EQ(d["gemini_model"], "gemini-taken-at-start");
    EXPECT_EQ(d["pre_silence_ms"], 900);
    // The size follows from the ratio: 4:5 at a width of 1080 gives a height of 1350.
    EXPECT_EQ(d["output_resolution"], Json::array({1080, 1350}));
    EXPECT_EQ(d["fps"], "30000/1001");
    EXPECT_EQ(d["music_volume"].dump(), "0.22");
    EXPECT_EQ(d["export_mode"], "sequence");
    EXPECT_EQ(d["skipped"][0].dump(), R"({"source_path":"/a/2.jpg","reason":"Unreadable."})");
    EXPECT_EQ(d["images"].size(), 1u);
    EXPECT_EQ(d["description_language"], "en");
    EXPECT_EQ(d["description_detail"], "standard");
    EXPECT_EQ(d["speech_rate"], 100);
    // The count is fixed here so that adding or dropping a mirrored setting is noticed. The loop
    // then checks that make_project wrote each of them.
    EXPECT_EQ(mirrored_settings().size(), 28u);
    for (const auto& [member, setting] : mirrored_settings()) {
        EXPECT_TRUE(d.contains(member)) << member;
    }

    // Without an explicit model the current setting is used. Settings are read when make_project
    // runs, so the speech rate set below shows up although NewProject was filled earlier.
    fresh.gemini_model.reset();
    EXPECT_EQ(make_project(fresh)["gemini_model"], "gemini-x");
    fresh.description_language = "de";
    config::set("SPEECH_RATE", 80);
    EXPECT_EQ(make_project(fresh)["description_language"], "de");
    EXPECT_EQ(make_project(fresh)["speech_rate"], 80);
}

TEST_F(DocumentTest, ProjectsWithoutTheListenersChoicesAreEnglishStandardAndNormalPace) {
    // Whatever the settings say now, an older document was made before these choices existed.
    config::set("DESCRIPTION_LANGUAGE", "de");
    config::set("DESCRIPTION_DETAIL", "brief");
    config::set("SPEECH_RATE", 125);
    // The three choices are absent here. They take fixed values and not the settings changed
    // above, unlike members such as transition_ms, which do follow the settings.
    const Json old = {{"tts_engine", "macos"}, {"voice", "V"}};
    EXPECT_EQ(project_member(old, "description_language"), "en");
    EXPECT_EQ(project_member(old, "description_detail"), "standard");
    EXPECT_EQ(project_member(old, "speech_rate"), 100);
    EXPECT_EQ(description_language(old), "en");
    EXPECT_EQ(description_detail(old), "standard");
    // The stored engine name "macos" maps to SpeechEngine::System, the voice comes from "voice",
    // and the model stays empty.
    EXPECT_EQ(project_speech(old), (SpeechSettings{SpeechEngine::System, "V", "", 100}));
    const Json set = {
        {"description_language", "ja"}, {"description_detail", "detailed"}, {"speech_rate", 80}};
    EXPECT_EQ(description_language(set), "ja");
    EXPECT_EQ(description_detail(set), "detailed");
    EXPECT_EQ(speech_rate(set), 80);
    // A rate that is out of range is limited and not rejected: 400 becomes 150.
    EXPECT_EQ(speech_rate(Json{{"speech_rate", 400}}), 150);
}

TEST_F(DocumentTest, CreatedUtcFormat) {
    using namespace std::chrono;
    const sys_seconds base = sys_days{2026y / 3 / 1} + 9h + 15min + 2s;
    // Whole seconds are written without a fraction. Otherwise there are six digits with leading
    // zeros, so 50 microseconds become .000050.
    EXPECT_EQ(format_created_utc(base), "2026-03-01T09:15:02+00:00");
    EXPECT_EQ(format_created_utc(base + microseconds(123456)), "2026-03-01T09:15:02.123456+00:00");
    EXPECT_EQ(format_created_utc(base + microseconds(50)), "2026-03-01T09:15:02.000050+00:00");
    NewProject fresh;
    fresh.created = base;
    EXPECT_EQ(make_project(fresh)["created_utc"], "2026-03-01T09:15:02+00:00");
}

TEST_F(DocumentTest, InputKind) {
    write_text(dir_ / "pic.jpg", "x");
    // A plain string is looked up on disk, so the file and the folder must exist for this check.
    // An array is judged by its length: one path is "single", two are "folder".
    EXPECT_EQ(input_kind_of(Json(dir_.path().string())), "folder");
    EXPECT_EQ(input_kind_of(Json((dir_ / "pic.jpg").string())), "single");
    EXPECT_EQ(input_kind_of(Json::array({"a"})), "single");
    EXPECT_EQ(input_kind_of(Json::array({"a", "b"})), "folder");
}

TEST_F(DocumentTest, SerialisationIsAsciiAndByteExact) {
    Json d = Json::object();
    d["app"] = "tavelorin";
    d["music_volume"] = 0.22;
    d["scale"] = 1.0;
    d["count"] = 3;
    d["tts_ms"] = nullptr;
    // Covers the three escaping cases: a letter inside the basic plane, a character beyond it that
    // needs a surrogate pair, and punctuation that must also be escaped. Quotes and the line break
    // use their short escapes.
    d["description"] = "Caf\xC3\xA9 \xF0\x9F\x98\x80 \xE2\x80\x94 \"quoted\"\n";
    Json entry = Json::object();
    entry["crop"] = {{"x", 0.0}, {"y", 0.125}, {"w", 1.0}, {"h", 0.75}};
    entry["empty"] = Json::array();
    entry["none"] = Json::object();
    d["images"] = Json::array({entry});
    const fs::path path = dir_ / "Trip_tavelorin.json";
    write_project(path, d);
    // The exact text matters here: two spaces of indent, members in insertion order, empty
    // containers on one line, and no line break after the last brace.
    const std::string expected = R"({
  "app": "tavelorin",
  "music_volume": 0.22,
  "scale": 1.0,
  "count": 3,
  "tts_ms": null,
  "description": "Caf\u00e9 \ud83d\ude00 \u2014 \"quoted\"\n",
  "images": [
    {
      "crop": {
        "x": 0.0,
        "y": 0.125,
        "w": 1.0,
        "h": 0.75
      },
      "empty": [],
      "none": {}
    }
  ]
})";
    EXPECT_EQ(read_text(path), expected);
    EXPECT_EQ(read_project(path), d);
    // Equality alone would accept 1 for 1.0, so the dumps are compared too. This shows that number
    // types survive reading.
    EXPECT_EQ(read_project(path).dump(), d.dump());
    struct stat st {};
    ASSERT_EQ(::stat(path.c_str(), &st), 0);
    // The finished file may be read and written by its owner and by nobody else.
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    EXPECT_FALSE(has_tmp_file(dir_.path()));
}

TEST_F(DocumentTest, FailedWriteLeavesNoTemporaryFileAndOldDocument) {
    // A folder that is a regular file cannot hold the document, for root too.
    write_text(dir_ / "blocker", "not a folder");
    EXPECT_THROW(write_project(dir_ / "blocker" / "x_tavelorin.json", Json::object()),
                 std::runtime_error);

    // A target that is a folder: the rename fails after the temporary file was written.
    fs::create_directories(dir_ / "taken_tavelorin.json" / "inside");
    EXPECT_THROW(write_project(dir_ / "taken_tavelorin.json", Json::object()), std::runtime_error);
    EXPECT_FALSE(has_tmp_file(dir_.path()));

    // A write cut short (file size limit, which binds root as well) keeps the old document.
    const fs::path path = dir_ / "p_tavelorin.json";
    Json old_doc = {{"app", "tavelorin"}, {"images", Json::array()}};
    write_project(path, old_doc);
    Json big = old_doc;
    big["description"] = std::string(64 * 1024, 'x');
    rlimit saved{};
    ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &saved), 0);
    // Writing past the limit raises SIGXFSZ, which ends the process by default. With the signal
    // ignored, the write call fails instead and write_project can report it.
    const auto old_handler = std::signal(SIGXFSZ, SIG_IGN);
    rlimit small = saved;
    // Just the soft limit is lowered. The hard limit stays, so the process may raise the soft one
    // again afterwards. The 64 KiB description is well past 4096 bytes.
    small.rlim_cur = 4096;
    ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
    EXPECT_THROW(write_project(path, big), std::runtime_error);
    ::setrlimit(RLIMIT_FSIZE, &saved);
    std::signal(SIGXFSZ, old_handler);
    // The old document is intact because the failed write went to another file and never replaced
    // this one.
    EXPECT_EQ(read_project(path), old_doc);
    EXPECT_FALSE(has_tmp_file(dir_.path()));
}

TEST_F(DocumentTest, NameAtTheFileSystemLimitCanBeSaved) {
    // 250 bytes: about 75 CJK characters in the folder name plus "_tavelorin.json".
    std::string base;
    // The 3 is the next character and the 15 is the length of "_tavelorin.json". The loop stops at
    // 78 characters, or 234 bytes, and one "x" then brings the whole name to exactly 250.
    while (base.size() + 3 + 15 <= 250) {
        base += "\xE5\x86\x99"; // a three-byte character
    }
    base += std::string(250 - 15 - base.size(), 'x');
    const fs::path path = dir_ / (base + "_tavelorin.json");
    ASSERT_EQ(path.filename().string().size(), 250u);
    const Json doc = {{"app", "tavelorin"}, {"images", Json::array()}};
    // File systems commonly allow 255 bytes in a name. A temporary name made by adding more than
    // five bytes to this one would be refused, although the target name itself is allowed.
    write_project(path, doc);
    EXPECT_EQ(read_project(path), doc);
    write_project(path, doc); // and again over the existing file
    EXPECT_FALSE(has_tmp_file(dir_.path()));
}

TEST_F(DocumentTest, ReadingDefaultsAndTruthValues) {
    config::set("MUSIC_DUCK", false);
    config::set("TRANSITION_MS", 777);
    config::set("DEFAULT_ASPECT_RATIO", "1:1");
    const Json empty = Json::object();
    // A missing member is answered from the current setting, so these values are the ones set just
    // above and not built-in defaults.
    EXPECT_EQ(project_member(empty, "transition_ms"), 777);
    EXPECT_EQ(project_member(empty, "aspect_ratio"), "1:1");
    // The size is derived from the ratio. With no ratio in the document the setting 1:1 counts,
    // and a ratio in the document takes its place, as the 9:16 case shows.
    EXPECT_EQ(project_member(empty, "output_resolution"), Json::array({1080, 1080}));
    EXPECT_EQ(project_member(Json{{"aspect_ratio", "9:16"}}, "output_resolution"),
              Json::array({1080, 1920}));
    EXPECT_EQ(project_member(empty, "export_mode"), "per_image");
    EXPECT_EQ(project_member(empty, "images"), Json::array());
    // An unknown name gives null and does not throw.
    EXPECT_TRUE(project_member(empty, "unknown").is_null());
    EXPECT_FALSE(project_flag(empty, "music_duck"));
    config::set("MUSIC_DUCK", true);
    EXPECT_TRUE(project_flag(empty, "music_duck"));

    struct Case {
        Json value;
        bool truth;
    };
    // Null, zero and empty strings, arrays or objects are false, and other values are true. The
    // string "false" is therefore true because it isn't empty, and so is an array that holds a
    // single 0.
    const Case cases[] = {{false, false},
                          {true, true},
                          {0, false},
                          {0.0, false},
                          {2, true},
                          {-0.5, true},
                          {nullptr, false},
                          {"", false},
                          {"false", true},
                          {Json::array(), false},
                          {Json::array({0}), true},
                          {Json::object(), false},
                          {Json{{"a", 1}}, true}};
    for (const auto& c : cases) {
        EXPECT_EQ(truth_value(c.value), c.truth) << c.value.dump();
        // Reading the same value through a project member must agree with truth_value, so flags of
        // other types than bool follow the same rule.
        EXPECT_EQ(project_flag(Json{{"open_dissolve", c.value}}, "open_dissolve"), c.truth);
    }
}

TEST_F(DocumentTest, TypedReadsTreatWrongTypesAsMissing) {
    // One member for each kind of mismatch: a number where text is wanted, a whole and a
    // fractional floating-point number, and a bool.
    const Json e = {{"pad_color", 5}, {"name", "x"}, {"n", 3.0}, {"f", 2.5}, {"b", true}};
    EXPECT_EQ(entry_string(e, "pad_color", "#000000"), "#000000");
    EXPECT_EQ(entry_string(e, "name"), "x");
    EXPECT_EQ(entry_string(e, "missing"), "");
    // An entry that isn't an object is treated like one without the member, so the given default
    // comes back.
    EXPECT_EQ(entry_string(Json::array(), "name", "d"), "d");
    // A floating-point number is accepted as an integer if it has no fraction: 3.0 reads as 3,
    // while 2.5 gives nothing and is not rounded. A bool counts as no number at all.
    EXPECT_EQ(entry_int(e, "n"), 3);
    EXPECT_EQ(entry_int(e, "f"), std::nullopt);
    EXPECT_EQ(entry_int(e, "b"), std::nullopt);
    EXPECT_EQ(entry_number(e, "f"), 2.5);
    EXPECT_EQ(entry_number(e, "b"), std::nullopt);

    // A single string reads as a list of one path. One element of another type makes the whole
    // list invalid, so callers never get a list with paths silently left out.
    EXPECT_EQ(input_paths(Json{{"input_path", "/a"}}), std::vector<std::string>{"/a"});
    EXPECT_EQ(input_paths(Json{{"input_path", {"/a", "/b"}}}),
              (std::vector<std::string>{"/a", "/b"}));
    EXPECT_EQ(input_paths(Json{{"input_path", {"/a", 3}}}), std::nullopt);
    EXPECT_EQ(input_paths(Json{{"input_path", 3}}), std::nullopt);
    EXPECT_EQ(input_paths(Json::object()), std::nullopt);
}

TEST_F(DocumentTest, ReadProjectRepairsAndRefuses) {
    write_text(dir_ / "bad_utf8.json", "{\"description\": \"caf\xE9\"}");
    // The stray byte is replaced by U+FFFD before parsing can fail on it, and the rest of the text
    // is kept.
    EXPECT_EQ(read_project(dir_ / "bad_utf8.json")["description"], "caf\xEF\xBF\xBD");

    // Valid JSON, but nested 200000 deep. It must be refused with an ordinary exception, since
    // recursion to that depth could exhaust the stack.
    write_text(dir_ / "deep.json", std::string(200000, '[') + std::string(200000, ']'));
    EXPECT_THROW(read_project(dir_ / "deep.json"), std::runtime_error);
    // Brackets inside strings do not count.
    write_text(dir_ / "brackets.json", "{\"d\": \"" + std::string(5000, '[') + "\"}");
    EXPECT_EQ(read_project(dir_ / "brackets.json")["d"], std::string(5000, '['));

    // A lone surrogate escape is valid JSON text (written for undecodable bytes in file names):
    // it reads as U+FFFD, while a proper pair and an escaped backslash stay as they are.
    const std::vector<std::pair<std::string, std::string>> escapes = {
        {R"(a\udcffb)", "a\xEF\xBF\xBD"
                        "b"},
        {R"(\ud83d)", "\xEF\xBF\xBD"},
        {R"(\ud83dx\ude00)", "\xEF\xBF\xBDx\xEF\xBF\xBD"},
        {R"(\ud83d\ud83d\ude00)", "\xEF\xBF\xBD\xF0\x9F\x98\x80"},
        {R"(\ud83d\ude00)", "\xF0\x9F\x98\x80"},
        {R"(\\udcff)", "\\udcff"},
        {R"(\u00e9\n)", "\xC3\xA9\n"}};
    // In the fourth case the first high surrogate has no partner and is replaced, while the second
    // joins the low one that follows. In the sixth the backslash itself is escaped, so the text
    // after it is no escape at all.
    for (const auto& [escaped, text] : escapes) {
        write_text(dir_ / "surrogate.json", "{\"source_path\": \"" + escaped + "\"}");
        EXPECT_EQ(read_project(dir_ / "surrogate.json")["source_path"], text) << escaped;
    }

    write_text(dir_ / "text.json", "not json");
    try {
        read_project(dir_ / "text.json");
        // Reached when nothing was thrown. Without it the test would pass although the text was
        // accepted.
        FAIL();
    } catch (const std::runtime_error& e) {
        // The message names the file without its folder, and its wording is checked in full.
        EXPECT_STREQ(e.what(), "text.json is not a Tavelorin project: it is not valid JSON.");
    }
    EXPECT_THROW(read_project(dir_ / "missing.json"), std::runtime_error);
}

TEST_F(DocumentTest, ProjectBaseName) {
    const fs::path cwd = fs::current_path();
    // The inputs "." and "./1.jpg" are resolved against the current folder, so the test moves to
    // one whose name it knows.
    fs::current_path(dir_.path());
    struct Case {
        Json input;
        // Tells a string input apart: for "folder" the last path part is the name, for "single"
        // the file name without its extension is.
        const char* kind;
        std::string base;
    };
    // Trailing slashes are ignored, and just the last extension is dropped, so x.tar.gz gives
    // x.tar. A list takes the name of the folder that holds its first path. Where no name can be
    // had, as for "/", a bare "1.jpg", an empty list or a wrong type, the result is "photos".
    const Case cases[] = {
        {"/home/u/Trips/Rome/", "folder", "Rome"},
        {"/home/u/Trips/Rome", "folder", "Rome"},
        {"~/Trips/Rome//", "folder", "Rome"},
        {"/", "folder", "photos"},
        {".", "folder", dir_.path().filename().string()},
        {"/home/u/x.heic", "single", "x"},
        {"/home/u/x.tar.gz", "single", "x.tar"},
        {Json::array({"~/Trips/Rome/1.jpg", "/elsewhere/2.jpg"}), "folder", "Rome"},
        {Json::array({"1.jpg"}), "single", "photos"},
        {Json::array({"./1.jpg"}), "single", dir_.path().filename().string()},
        {Json::array(), "folder", "photos"},
        {Json::array({7}), "folder", "photos"},
        {Json::array({"/a/Rome/1.jpg", 7}), "folder", "photos"}, // not a list of strings
        {nullptr, "folder", "photos"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(project_base_name(c.input, c.kind), c.base) << c.input.dump();
    }
    // The current folder belongs to the whole process, so it is put back before the fixture
    // removes its temporary folder.
    fs::current_path(cwd);
    EXPECT_EQ(project_file_name("Rome"), "Rome_tavelorin.json");
}

TEST_F(DocumentTest, OutputNames) {
    // A null source leaves the member out altogether, which differs from the empty and the
    // wrong-typed sources used below.
    const auto entry = [](Json source, Json description) {
        Json e = Json::object();
        if (!source.is_null()) {
            e["source_path"] = source;
        }
        e["description"] = description;
        return e;
    };
    const Json entries[] = {
        entry("/p/photo.jpg", "A cat."),
        entry("/p/photo.png", "A dog."),
        entry("/p/photo.tif", " \n\t "),
        entry("/p/Photo.jpg", "Text"),
        entry("/q/photo.jpeg", "Text"),
        entry(nullptr, "Text"),
        entry("", ""),
        entry(42, "Text"),
        entry("/p/.hidden", 7),
        entry("/p/noext", "\xE3\x80\x80"), // ideographic space only
    };
    // The names are assigned over pointers in this order, and the order decides which entry gets
    // the plain name and which ones get numbers.
    std::vector<const Json*> ptrs;
    for (const auto& e : entries) {
        ptrs.push_back(&e);
    }
    // Text in the description gives "_described"; blank or non-text gives "_slideshow". Numbers
    // count equal results and not equal sources: photo.jpg, photo.png and photo.jpeg become plain,
    // _2 and _3, while photo.tif is the first "_slideshow". Upper case makes a different name, so
    // Photo.jpg needs no number. A missing, empty or non-text source is called "image".
    EXPECT_EQ(assign_output_basenames(ptrs),
              (std::vector<std::string>{"photo_described.mp4", "photo_described_2.mp4",
                                        "photo_slideshow.mp4", "Photo_described.mp4",
                                        "photo_described_3.mp4", "image_described.mp4",
                                        "image_slideshow.mp4", "image_described_2.mp4",
                                        ".hidden_slideshow.mp4", "noext_slideshow.mp4"}));
    // Taken alone, an entry knows nothing of the others, so the second one loses its "_2" here.
    EXPECT_EQ(per_image_output_basename(entries[1]), "photo_described.mp4");

    // The number is padded to four digits but never cut, so 12345 keeps all five.
    EXPECT_EQ(narration_file_name(7), "tts_img0007.wav");
    EXPECT_EQ(narration_file_name(12345), "tts_img12345.wav");
    EXPECT_EQ(thumbnail_file_name(0), "0000.png");
    EXPECT_EQ(thumbnail_file_name(42), "0042.png");
    // The same path must give the same name on every run, so the exact result is fixed here.
    EXPECT_EQ(added_thumbnail_file_name("/home/u/Pictures/b.jpg"), "add_6e91c494.png");
}

TEST_F(DocumentTest, StripTextRemovesUnicodeWhiteSpace) {
    EXPECT_EQ(strip_text("  a b \n"), "a b");
    // A no-break space and an ideographic space in front and a line separator behind, none of
    // which an ASCII-only check would remove.
    EXPECT_EQ(strip_text("\xC2\xA0\xE3\x80\x80x\xE2\x80\xA8"), "x");
    EXPECT_EQ(strip_text("\t\r\n"), "");
    EXPECT_EQ(strip_text("\xC3\xA9"), "\xC3\xA9");
}

TEST_F(DocumentTest, SpeechSettingsOfProjectAndEntry) {
    Json doc = {{"tts_engine", "gemini"},
                {"gemini_voice", "Puck"},
                {"gemini_tts_model", "m1"},
                {"voice", "English (Great Britain)"}};
    // With the Gemini engine the voice comes from gemini_voice, and "voice" is ignored. The rate
    // isn't given on either side, so SpeechSettings must itself default to 100, the value for a
    // project without one.
    EXPECT_EQ(project_speech(doc), (SpeechSettings{SpeechEngine::Gemini, "Puck", "m1"}));
    EXPECT_EQ(entry_speech(doc, Json{{"gemini_voice", "Kore"}}),
              (SpeechSettings{SpeechEngine::Gemini, "Kore", "m1"}));
    // An empty voice in an entry counts as no choice, and the voice for the other engine has no
    // effect, so the project's voice stays.
    EXPECT_EQ(entry_speech(doc, Json{{"gemini_voice", ""}, {"macos_voice", "X"}}),
              (SpeechSettings{SpeechEngine::Gemini, "Puck", "m1"}));
    doc["tts_engine"] = "macos";
    // The same document now yields the system voice and an empty model, although the Gemini
    // members are still there.
    EXPECT_EQ(project_speech(doc),
              (SpeechSettings{SpeechEngine::System, "English (Great Britain)", ""}));
    EXPECT_EQ(entry_speech(doc, Json{{"macos_voice", "X"}}),
              (SpeechSettings{SpeechEngine::System, "X", ""}));
    // Missing or wrong-typed members fall back to the settings.
    EXPECT_EQ(
        project_speech(Json{{"tts_engine", 3}}),
        (SpeechSettings{SpeechEngine::Gemini, "Kore", config::get_string("GEMINI_TTS_MODEL")}));
}

// Starts each test with a real 1500 ms sound file and an entry whose take was recorded from it, so
// a test needs to change just the one thing it is about.
class NarrationRuleTest : public DocumentTest {
protected:
    void SetUp() override {
        // Overriding SetUp hides the base version, so it is called here to keep the settings
        // reset.
        DocumentTest::SetUp();
        fs::create_directories(dir_ / "tts_clips");
        wav_ = dir_ / "tts_clips" / "tts_img0001.wav";
        write_wav(wav_, 1500, 0.0f);
        entry_ = {{"id", 1}, {"description", "  A red door.\n"}};
        // The file must be written first, because recording stores a digest of its content. The
        // text is passed with its white space to show that it is stripped before it is stored.
        record_narration_take(entry_, wav_, "  A red door.\n", gemini_, 1500);
    }
    static void write_wav(const fs::path& path, long long ms, float level) {
        // Filling the samples with a constant level gives files of equal length but different
        // content, which the digest must tell apart.
        media::AudioBuffer a = media::AudioBuffer::silence(ms, 48000, 1);
        for (auto& s : a.samples()) {
            s = level;
        }
        a.write_wav(path);
    }
    // Fixes the text and the project folder. With nonzero set, a take without any length is
    // refused as well.
    bool current(const Json& e, const SpeechSettings& s, bool nonzero = false) const {
        return narration_is_current(e, "A red door.", s, dir_.path(), nonzero);
    }
    fs::path wav_;
    Json entry_;
    SpeechSettings gemini_{SpeechEngine::Gemini, "Kore", "tts-model"};
};

TEST_F(NarrationRuleTest, RecordedTakeMembers) {
    EXPECT_EQ(entry_["audio_path"], wav_.string());
    EXPECT_EQ(entry_["audio_text"], "A red door.");
    EXPECT_EQ(entry_["audio_engine"], "gemini");
    EXPECT_EQ(entry_["audio_voice"], "Kore");
    EXPECT_EQ(entry_["audio_model"], "tts-model");
    // A SHA-256 digest written as hexadecimal digits, two for each of its 32 bytes.
    EXPECT_EQ(entry_["audio_sha256"].get<std::string>().size(), 64u);
    EXPECT_EQ(entry_["audio_rate"], 100);
    EXPECT_EQ(entry_["tts_ms"], 1500);
    Json sys = Json::object();
    record_narration_take(sys, wav_, "x", SpeechSettings{SpeechEngine::System, "V", "ignored"},
                          1500);
    // The system engine has no model, so the one passed in is dropped and null is stored.
    EXPECT_TRUE(sys["audio_model"].is_null());
    // A take can't be recorded without its file, as there would be nothing to take the digest
    // from.
    EXPECT_THROW(record_narration_take(sys, dir_ / "nope.wav", "x", gemini_, 1),
                 std::runtime_error);
}

TEST_F(NarrationRuleTest, CasesThatMakeATakeStale) {
    EXPECT_TRUE(current(entry_, gemini_));
    // Gives the path of the file to use, where narration_is_current answers yes or no for the same
    // take.
    EXPECT_EQ(current_narration(entry_, "A red door.", gemini_, dir_.path()), wav_);
    // White space around the text does not matter; the text itself does.
    EXPECT_TRUE(narration_is_current(entry_, "\nA red door.  ", gemini_, dir_.path()));
    EXPECT_FALSE(narration_is_current(entry_, "A blue door.", gemini_, dir_.path()));

    // A case changes the entry, the wanted settings or neither, and says whether the take is still
    // usable.
    struct Case {
        const char* what;
        std::function<void(Json&)> change;
        SpeechSettings wanted;
        bool current;
    };
    const SpeechSettings other_model{SpeechEngine::Gemini, "Kore", "other"};
    // A stored path counts by its file name, looked up in tts_clips, so a project moved from
    // another machine keeps its takes. A take without audio_rate counts as 100, so it fits a
    // wanted rate of 100 but not 125. A rate of the wrong type is not treated as missing and makes
    // the take stale.
    const Case cases[] = {
        {"unchanged", [](Json&) {}, gemini_, true},
        {"other engine", [](Json&) {}, SpeechSettings{SpeechEngine::System, "Kore", ""}, false},
        {"other voice", [](Json&) {}, SpeechSettings{SpeechEngine::Gemini, "Puck", "tts-model"},
         false},
        {"other model", [](Json&) {}, other_model, false},
        {"path elsewhere, same name in tts_clips",
         [](Json& e) { e["audio_path"] = "/old/machine/tts_clips/tts_img0001.wav"; }, gemini_,
         true},
        {"name not in tts_clips", [](Json& e) { e["audio_path"] = "/etc/passwd"; }, gemini_, false},
        {"empty path", [](Json& e) { e["audio_path"] = ""; }, gemini_, false},
        {"path of wrong type", [](Json& e) { e["audio_path"] = 5; }, gemini_, false},
        {"dot-dot name", [](Json& e) { e["audio_path"] = ".."; }, gemini_, false},
        {"no digest", [](Json& e) { e.erase("audio_sha256"); }, gemini_, false},
        {"wrong digest", [](Json& e) { e["audio_sha256"] = std::string(64, '0'); }, gemini_, false},
        {"length differs from tts_ms", [](Json& e) { e["tts_ms"] = 900; }, gemini_, false},
        {"tts_ms missing", [](Json& e) { e.erase("tts_ms"); }, gemini_, false},
        {"tts_ms null", [](Json& e) { e["tts_ms"] = nullptr; }, gemini_, false},
        {"audio_text of wrong type", [](Json& e) { e["audio_text"] = 1; }, gemini_, false},
        {"other speaking rate", [](Json&) {},
         SpeechSettings{SpeechEngine::Gemini, "Kore", "tts-model", 80}, false},
        {"take from before rates, normal pace", [](Json& e) { e.erase("audio_rate"); }, gemini_,
         true},
        {"take from before rates, other pace", [](Json& e) { e.erase("audio_rate"); },
         SpeechSettings{SpeechEngine::Gemini, "Kore", "tts-model", 125}, false},
        {"rate of wrong type", [](Json& e) { e["audio_rate"] = "100"; }, gemini_, false},
    };
    for (const auto& c : cases) {
        // Works on a copy, so a change made for one case can't affect the next.
        Json e = entry_;
        c.change(e);
        EXPECT_EQ(current(e, c.wanted), c.current) << c.what;
    }

    // Under the system engine the model is not compared.
    Json sys = entry_;
    // Recorded anew under the system engine with an empty model. The wanted settings below name a
    // model, and the take must still match.
    record_narration_take(sys, wav_, "A red door.", SpeechSettings{SpeechEngine::System, "V", ""},
                          1500);
    EXPECT_TRUE(current(sys, SpeechSettings{SpeechEngine::System, "V", "whatever"}));
}

TEST_F(NarrationRuleTest, FileContentMustStillMatch) {
    // Same length, other sound: an undo that restored old take fields must not reuse it.
    write_wav(wav_, 1500, 0.25f);
    EXPECT_FALSE(current(entry_, gemini_));
    fs::remove(wav_);
    EXPECT_FALSE(current(entry_, gemini_));
    write_wav(wav_, 1500, 0.0f);
    // Writing the same sound again makes the take current once more, so the content decides and
    // not the identity or time of the file.
    EXPECT_TRUE(current(entry_, gemini_));
    fs::remove(wav_);

    // A link in tts_clips to a file elsewhere is not the project's own file.
    write_wav(dir_ / "elsewhere.wav", 1500, 0.0f);
    fs::create_symlink(dir_ / "elsewhere.wav", wav_);
    // The digest is read through the link and matches. The refusal below can therefore come from
    // nothing but the link itself.
    EXPECT_EQ(file_sha256(wav_), entry_["audio_sha256"]);
    EXPECT_FALSE(current(entry_, gemini_));
    fs::remove(wav_);

    // A file that is not a 16-bit WAV is never reused, even with a matching digest.
    write_text(wav_, std::string(1000, 'x'));
    Json e = entry_;
    // With the digest made to match, what remains to refuse the file is that it isn't readable as
    // sound.
    e["audio_sha256"] = file_sha256(wav_);
    EXPECT_FALSE(current(e, gemini_));
}

TEST_F(NarrationRuleTest, ReviewRowsAlsoNeedANonZeroLength) {
    // An empty sound with a recorded length of 0 is consistent in itself: 0 ms in the file and 0
    // in tts_ms. It passes the plain rule and fails when a length above zero is demanded.
    write_wav(wav_, 0, 0.0f);
    Json e = entry_;
    record_narration_take(e, wav_, "A red door.", gemini_, 0);
    EXPECT_TRUE(current(e, gemini_, false));
    EXPECT_FALSE(current(e, gemini_, true));
}

TEST_F(DocumentTest, NarrationTakeKeys) {
    // The list is compared with its order. It holds the members that record_narration_take writes
    // and audio_fallback as well.
    EXPECT_EQ(narration_take_keys(),
              (std::vector<std::string>{"audio_path", "audio_text", "audio_engine", "audio_voice",
                                        "audio_model", "audio_sha256", "audio_rate", "tts_ms",
                                        "audio_fallback"}));
    write_text(dir_ / "abc", "abc");
    EXPECT_EQ(file_sha256(dir_ / "abc"),
              "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
    EXPECT_THROW(file_sha256(dir_ / "none"), std::runtime_error);
}

} // namespace
} // namespace tav::project

namespace tav::project {
namespace {

TEST(OutputNames, NumberEveryPictureARenderCanMakeInProjectOrder) {
    TempDir dir;
    // gone.jpg is left out here on purpose, so that the entry for it below points to a missing
    // file.
    for (const char* name : {"photo.jpg", "photo.png", "other.jpg"}) {
        write_text(dir.path() / name, "x");
    }
    const auto entry = [&](const char* name, int order, const char* status) {
        return Json{{"source_path", (dir.path() / name).string()},
                    {"description", "Text"},
                    {"status", status},
                    {"order_index", order}};
    };
    // Document order differs from project order; a rejected picture and a missing one take no
    // name, so they never push a later picture to "_2".
    const Json images =
        Json::array({entry("photo.png", 3, "approved"), entry("photo.jpg", 1, "approved"),
                     entry("photo.jpg", 0, "rejected"), entry("gone.jpg", 2, "approved"),
                     entry("other.jpg", 4, "approved")});
    // The keys are the addresses of the elements inside images, so the array must stay alive and
    // unchanged while the names are in use.
    const auto names = project_output_names(images);
    ASSERT_EQ(names.size(), 3u);
    // By order_index, photo.jpg at 0 is rejected, photo.jpg at 1 takes the plain name, gone.jpg at
    // 2 is skipped, photo.png at 3 gets "_2" and other.jpg at 4 stays plain. Going by array
    // position would have given photo.png the plain name.
    EXPECT_EQ(names.at(&images[1]), "photo_described.mp4");
    EXPECT_EQ(names.at(&images[0]), "photo_described_2.mp4");
    EXPECT_EQ(names.at(&images[4]), "other_described.mp4");
    EXPECT_FALSE(names.contains(&images[2]));
    EXPECT_FALSE(names.contains(&images[3]));
}

} // namespace
} // namespace tav::project
