// Takes recorded in the project as they are made, and the pictures another voice read.
#include "core/pipeline/takes.h"

#include "core/project/document.h"
#include "support/temp_dir.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

namespace tav::pipeline {
namespace {

namespace fs = std::filesystem;

// Comparing this number before and after a call shows whether a new file has taken the document's
// place. The struct starts zeroed, so a path that cannot be read gives 0.
ino_t inode(const fs::path& path) {
    struct stat info {};
    ::stat(path.c_str(), &info);
    return info.st_ino;
}

// The audio_fallback key is added just when a reason is given. A take without the key was read by
// the engine that was asked for, and both the journal and the report tell the two kinds apart by
// it.
Json take(const std::string& path, const std::string& engine, const std::string& fallback = "") {
    Json t = {{"audio_path", path},     {"audio_text", "A red door."},
              {"audio_engine", engine}, {"audio_voice", "Kore"},
              {"audio_model", nullptr}, {"audio_sha256", "ab"},
              {"audio_rate", 100},      {"tts_ms", 1500}};
    if (!fallback.empty()) {
        t["audio_fallback"] = fallback;
    }
    return t;
}

TEST(TakeJournal, EachTakeIsInTheDocumentAsSoonAsItIsMade) {
    test::TempDir dir;
    const fs::path doc = dir / "in_tavelorin.json";
    Json project = {{"app", "tavelorin"}, {"custom", {{"kept", true}}}};
    project["images"] = Json::array(
        {{{"id", 1}, {"description", "A red door."}}, {{"id", 2}, {"description", "A blue sky."}}});
    project::write_project(doc, project);
    std::vector<std::string> warnings;
    TakeJournal journal(doc, [&](const std::string& line) { warnings.push_back(line); });

    journal.observe(2, "voice", "start", nullptr);
    journal.observe(2, "render", "done", nullptr);
    EXPECT_EQ(project::read_project(doc), project) << "only finished takes are written";

    // Picture 2 is found by its id, not its position: the entry that changes is at index 1.
    journal.observe(2, "voice", "done", take("/p/tts_clips/tts_img0002.wav", "macos", "Why"));
    Json on_disk = project::read_project(doc);
    EXPECT_EQ(on_disk["images"][1]["audio_path"], "/p/tts_clips/tts_img0002.wav");
    EXPECT_EQ(on_disk["images"][1]["audio_fallback"], "Why");
    EXPECT_EQ(on_disk["images"][1]["description"], "A blue sky.");
    EXPECT_FALSE(on_disk["images"][0].contains("audio_path"));
    EXPECT_EQ(on_disk["custom"], project["custom"]) << "the rest of the document is untouched";

    // A take reused as it stands changes nothing, and the document is not written again.
    const ino_t before = inode(doc);
    // The same fields with the same values as the last call, so there is nothing to store.
    journal.observe(2, "voice", "done", take("/p/tts_clips/tts_img0002.wav", "macos", "Why"));
    EXPECT_EQ(inode(doc), before);

    // A new take of the chosen engine leaves nothing of the stand-in behind.
    journal.observe(2, "voice", "done", take("/p/tts_clips/tts_img0002.wav", "gemini"));
    on_disk = project::read_project(doc);
    EXPECT_EQ(on_disk["images"][1]["audio_engine"], "gemini");
    // The new take has no audio_fallback key, so merging its fields over the old ones would leave
    // "Why" in place. The old key has to be removed.
    EXPECT_FALSE(on_disk["images"][1].contains("audio_fallback"));
    EXPECT_TRUE(warnings.empty());

    // A document that cannot be written is said once; the render goes on.
    fs::remove(doc);
    // A folder at the document's path makes the write fail for every user, while permission bits
    // would not stop root.
    fs::create_directory(doc);
    journal.observe(1, "voice", "done", take("a.wav", "macos"));
    journal.observe(2, "voice", "done", take("b.wav", "macos"));
    // Both takes fail to be stored, yet there is one warning, and it names image 1 because that
    // take failed first.
    ASSERT_EQ(warnings.size(), 1u);
    EXPECT_EQ(warnings[0].rfind("  WARNING: the narration of image 1 could not be saved", 0), 0u);
}

TEST(FallbackReport, SaysWhichPicturesTheSystemVoiceReadAndWhy) {
    FallbackReport report;
    EXPECT_EQ(report.summary(), "");
    report.observe(3, "voice", "done", take("c.wav", "macos", "Gemini speech failed: HTTP 503"));
    // This take is finished too, but it has no audio_fallback, so the count stays at 1.
    report.observe(1, "voice", "done", take("a.wav", "gemini"));
    report.observe(3, "render", "done", nullptr);
    EXPECT_EQ(report.summary(),
              "1 picture was read by System voice \u2014 Gemini speech failed: HTTP 503");
    // The count rises to 2 while the summary goes on quoting the first reason, HTTP 503 and not
    // 429.
    report.observe(5, "voice", "done", take("e.wav", "macos", "Gemini speech failed: HTTP 429"));
    EXPECT_EQ(report.summary(),
              "2 pictures were read by System voice \u2014 Gemini speech failed: HTTP 503");
    ASSERT_EQ(report.fallbacks().size(), 2u);
    // Entries keep the order in which they were observed: picture 3, then picture 5.
    EXPECT_EQ(report.fallbacks()[1].id, 5);
    EXPECT_EQ(report.fallbacks()[1].voice, "Kore");
    EXPECT_EQ(fallback_note("Gemini speech failed: HTTP 503"),
              "Read by System voice \u2014 Gemini speech failed: HTTP 503");
}

} // namespace
} // namespace tav::pipeline
