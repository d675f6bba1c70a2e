// The typed reads at the core's edge: the stored words of the choices, the render settings of a
// document over the settings, and a picture's entry by named getters.
#include "core/config.h"
#include "core/project/choices.h"
#include "core/project/entry.h"
#include "core/project/render_settings.h"

#include <gtest/gtest.h>

namespace tav::project {
namespace {

// Guards the words saved in documents: each one must read back as the choice that wrote it. The
// three words spelled out here are fixed, because changing one would make documents that already
// hold it read as the default choice.
TEST(Choices, EachChoiceHasOneStoredWordAndComesBackFromIt) {
    // The system engine keeps the word documents made on the other desktop use.
    EXPECT_EQ(key_of(SpeechEngine::System), "macos");
    for (const SpeechEngine engine :
         {SpeechEngine::System, SpeechEngine::Gemini, SpeechEngine::Server}) {
        EXPECT_EQ(speech_engine(key_of(engine)), engine);
    }
    for (const ExportMode mode : {ExportMode::PerImage, ExportMode::Sequence}) {
        EXPECT_EQ(export_mode(key_of(mode)), mode);
    }
    for (const OnConflict rule : {OnConflict::Overwrite, OnConflict::Rename}) {
        EXPECT_EQ(on_conflict(key_of(rule)), rule);
    }
    EXPECT_EQ(key_of(ExportMode::PerImage), "per_image");
    EXPECT_EQ(key_of(OnConflict::Rename), "rename");
}

TEST(Choices, AnUnknownWordIsTheHarmlessChoice) {
    // As the speaker always treated it: any other engine word is the system voice.
    EXPECT_EQ(speech_engine("festival"), SpeechEngine::System);
    EXPECT_EQ(speech_engine(""), SpeechEngine::System);
    // Words are matched with their case. The stored word is "sequence", so the capital S makes
    // this an unknown word and it falls back to PerImage.
    EXPECT_EQ(export_mode("Sequence"), ExportMode::PerImage);
    EXPECT_EQ(on_conflict("keep both"), OnConflict::Overwrite);
    EXPECT_FALSE(speaks_with_model(SpeechEngine::System));
    EXPECT_TRUE(speaks_with_model(SpeechEngine::Gemini));
    EXPECT_TRUE(speaks_with_model(SpeechEngine::Server));
}

// The settings are shared by the whole process, so they are reset before each test and again after
// it. Otherwise a value set here would leak into whichever test runs next.
class RenderSettingsTest : public ::testing::Test {
protected:
    void SetUp() override { config::reset_to_defaults(); }
    void TearDown() override { config::reset_to_defaults(); }
};

TEST_F(RenderSettingsTest, ADocumentWithoutMembersGivesTheSettings) {
    config::set("PRE_SILENCE_MS", 450);
    config::set("OPEN_DISSOLVE", true);
    config::set("MUSIC_VOLUME", 0.25);
    config::set("TTS_ENGINE", "gemini");
    // An empty object has no members at all, so every value checked below comes from the settings
    // or from a built-in default.
    const RenderSettings r = read_render_settings(Json::object());
    EXPECT_EQ(r.pre_silence_ms, 450);
    EXPECT_TRUE(r.open_dissolve);
    EXPECT_DOUBLE_EQ(r.music_volume, 0.25);
    EXPECT_EQ(r.speech.engine, SpeechEngine::Gemini);
    EXPECT_EQ(r.export_mode, ExportMode::PerImage);
    EXPECT_EQ(r.fps, config::get_string("OUTPUT_FPS"));
    EXPECT_EQ(r.aspect_ratio, config::get_string("DEFAULT_ASPECT_RATIO"));
    EXPECT_EQ(r.input_kind, "folder");
}

TEST_F(RenderSettingsTest, TheDocumentsOwnMembersWinAndAWrongTypeCountsAsMissing) {
    config::set("POST_SILENCE_MS", 900);
    config::set("CAPTIONS", true);
    // Each member tries one reading rule. The two settings changed above differ from what the
    // document says, so the result shows which side was used: 900 must survive the unusable
    // "long", while CAPTIONS true must give way to the document's 0.
    const Json doc = {{"export_mode", "sequence"},
                      {"aspect_ratio", "1:1"},
                      {"fps", 25},
                      {"tts_engine", "macos"},
                      {"pre_silence_ms", 120.7},   // a fraction is cut
                      {"post_silence_ms", "long"}, // not a number: the setting
                      {"captions", 0},             // present and false
                      {"music_duck", "yes"},       // a truth value
                      {"music_volume", true},      // not a number: the setting
                      {"input_kind", "single"}};
    const RenderSettings r = read_render_settings(doc);
    EXPECT_EQ(r.export_mode, ExportMode::Sequence);
    EXPECT_TRUE(r.single_input);
    // fps is kept as text, so the number 25 in the document comes out as the string "25".
    EXPECT_EQ(r.fps, "25");
    EXPECT_EQ(r.width, r.height) << "a square ratio makes a square video";
    EXPECT_EQ(r.speech.engine, SpeechEngine::System);
    EXPECT_EQ(r.pre_silence_ms, 120);
    EXPECT_EQ(r.post_silence_ms, 900);
    EXPECT_FALSE(r.captions);
    // For a truth value a wrong type is not treated as missing: the non-empty string "yes" counts
    // as true.
    EXPECT_TRUE(r.music_duck);
    EXPECT_DOUBLE_EQ(r.music_volume, config::get_float("MUSIC_VOLUME"));
    // An explicit size wins over the ratio's.
    EXPECT_EQ(read_render_settings({{"output_resolution", {320, 180}}}).width, 320);
}

TEST(EntryView, NamedGettersWithTheirDefaults) {
    const Json entry = {{"id", 7},
                        {"status", "approved"},
                        {"description", "  A harbour at dawn.  "},
                        {"source_path", "/in/p.jpg"},
                        {"order_index", 3},
                        {"tts_ms", 2500},
                        {"audio_voice", "Kore"}};
    const EntryView view(entry);
    EXPECT_EQ(view.id(), 7);
    EXPECT_TRUE(view.approved());
    // description() returns the stored text untouched, with its outer spaces. Only spoken_text()
    // trims them.
    EXPECT_EQ(view.description(), "  A harbour at dawn.  ");
    EXPECT_EQ(view.spoken_text(), "A harbour at dawn.");
    EXPECT_EQ(view.source_file(), "/in/p.jpg");
    EXPECT_EQ(view.order_index(), 3);
    EXPECT_EQ(view.tts_ms(), 2500);
    EXPECT_EQ(view.audio_voice(), "Kore");
    EXPECT_EQ(view.audio_fallback(), "");

    // Every member here has the wrong type, and none may throw or be converted: the string "7"
    // does not become the number 7.
    const Json odd = {{"id", "7"}, {"status", 1}, {"description", nullptr}, {"tts_ms", "x"}};
    const EntryView bare(odd);
    EXPECT_EQ(bare.id(), 0);
    // id() gives 0 for an unusable id, which looks the same as a stored 0. id_if_any() is the
    // getter that tells the two apart, since it comes back empty.
    EXPECT_FALSE(bare.id_if_any());
    EXPECT_FALSE(bare.approved());
    EXPECT_FALSE(bare.has_text());
    EXPECT_FALSE(bare.tts_ms());
    // order_index is absent here rather than mistyped, and still reads as 0.
    EXPECT_EQ(bare.order_index(), 0);
}

} // namespace
} // namespace tav::project
