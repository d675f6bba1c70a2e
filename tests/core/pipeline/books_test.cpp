/*
 * Checks the books compose makes from a project: M4B and MP3 audiobooks, EPUBs with narration, and
 * the text helpers behind the EPUB. The cases build a project through analyze, write descriptions
 * into its JSON, run compose with a choice of books, and then examine the finished files with
 * outside tools: ffprobe and ffmpeg for sound and chapters, minizip for the archive, and EPUBCheck
 * where it is installed. The fixture points TMPDIR into the case's own temporary folder and
 * restores it afterwards. Chapters and narration are compared with the sequence video of the same
 * project, since both should follow one timeline.
 */
#include "core/pipeline/books.h"

#include "core/config.h"
#include "core/media/process.h"
#include "core/pipeline/analyze.h"
#include "core/pipeline/compose.h"
#include "core/pipeline/epub.h"
#include "core/project/document.h"
#include "core/source_file.h"
#include "core/temp_folder.h"
#include "pipeline_fixtures.h"
#include "support/loudness.h"
#include "support/temp_dir.h"

#include <cstdlib>
#include <fstream>
#include <gtest/gtest.h>
#include <map>
#include <minizip/unzip.h>
#include <regex>

namespace tav::pipeline {
namespace {

namespace fs = std::filesystem;
using test::Recorder;

// One video frame at 30000/1001.
constexpr double kFrameS = 1001.0 / 30000.0;

// The argument what is the ffprobe option that selects a section, such as "-show_chapters". The
// answer is a JSON object with that section under its own key.
nlohmann::json probe(const fs::path& file, const std::string& what) {
    return nlohmann::json::parse(test::run_text({media::get_ffprobe().string(), "-v", "quiet",
                                                 "-print_format", "json", what, file.string()}));
}

std::vector<double> chapter_starts(const fs::path& file) {
    std::vector<double> starts;
    // The result needs a name of its own. Looping straight over probe(...)["chapters"] would leave
    // the loop reading from a temporary that is already destroyed.
    const auto found = probe(file, "-show_chapters");
    for (const auto& chapter : found["chapters"]) {
        // ffprobe writes times as JSON strings, so they are parsed here rather than read as
        // numbers.
        starts.push_back(std::stod(chapter["start_time"].get<std::string>()));
    }
    return starts;
}

std::vector<std::string> chapter_titles(const fs::path& file) {
    std::vector<std::string> titles;
    const auto found = probe(file, "-show_chapters");
    for (const auto& chapter : found["chapters"]) {
        titles.push_back(chapter["tags"].value("title", ""));
    }
    return titles;
}

// Cover art shows up as a video stream whose attached_pic disposition is 1. Testing for a video
// stream alone would also accept a file with real moving pictures.
bool has_cover(const fs::path& file) {
    const auto found = probe(file, "-show_streams");
    for (const auto& stream : found["streams"]) {
        if (stream.value("codec_type", "") == "video" &&
            stream["disposition"].value("attached_pic", 0) == 1) {
            return true;
        }
    }
    return false;
}

// Every file of a zip archive by name, read with the same library that wrote it.
std::map<std::string, std::string> unzip_all(const fs::path& archive) {
    std::map<std::string, std::string> files;
    unzFile zip = unzOpen64(archive.c_str());
    if (zip == nullptr) {
        // The ASSERT macros return without a value and so cannot be used in a function that
        // returns a map. The failure is recorded and the empty map makes the caller's own lookups
        // fail as well.
        ADD_FAILURE() << "not a zip file: " << archive;
        return files;
    }
    for (int status = unzGoToFirstFile(zip); status == UNZ_OK; status = unzGoToNextFile(zip)) {
        char name[512];
        unz_file_info64 info{};
        unzGetCurrentFileInfo64(zip, &info, name, sizeof name, nullptr, 0, nullptr, 0);
        // Sized from the entry's uncompressed length, so that a single read takes in the whole
        // file.
        std::string bytes(static_cast<std::size_t>(info.uncompressed_size), '\0');
        unzOpenCurrentFile(zip);
        unzReadCurrentFile(zip, bytes.data(), static_cast<unsigned>(bytes.size()));
        unzCloseCurrentFile(zip);
        files[name] = std::move(bytes);
    }
    unzClose(zip);
    return files;
}

// The inner replacement turns each run of white space into one space, so at most one is left at
// either end for the outer one to remove. For example " a \n b " becomes " a b " and then "a b".
std::string collapse_space(const std::string& text) {
    return std::regex_replace(std::regex_replace(text, std::regex(R"(\s+)"), " "),
                              std::regex(R"(^ | $)"), "");
}

// The text of every <p> of a page, tags dropped and the few entities we write read back.
std::string page_text(const std::string& xhtml) {
    std::string text;
    // A dot does not match line breaks in this regex dialect, so [\s\S] stands in for it. The lazy
    // *? stops at the first closing tag; a greedy match would swallow all paragraphs as one.
    const std::regex paragraph(R"(<p[^>]*>([\s\S]*?)</p>)");
    for (auto it = std::sregex_iterator(xhtml.begin(), xhtml.end(), paragraph);
         it != std::sregex_iterator(); ++it) {
        std::string inner = std::regex_replace((*it)[1].str(), std::regex("<[^>]+>"), "");
        // The order matters: &amp; must come last. Text that was written as "&amp;lt;" stands for
        // the characters "&lt;", and reading &amp; back first would turn it into "<".
        for (const auto& [entity, ch] : std::vector<std::pair<std::string, std::string>>{
                 {"&lt;", "<"}, {"&gt;", ">"}, {"&quot;", "\""}, {"&amp;", "&"}}) {
            inner = std::regex_replace(inner, std::regex(entity), ch);
        }
        // The line break keeps the last word of one paragraph apart from the first of the next; it
        // ends up as a single space.
        text += inner + "\n";
    }
    return collapse_space(text);
}

// Reads a clock as milliseconds: "0:01:23.456" is (0 * 60 + 1) * 60 + 23 = 83 seconds, so 83456.
// Text of another form fails the expectation and then makes stoll throw, as there are no groups to
// read.
long long clock_ms(const std::string& clock) {
    std::smatch m;
    const std::string text = clock;
    EXPECT_TRUE(std::regex_match(text, m, std::regex(R"((\d+):(\d\d):(\d\d)\.(\d\d\d))"))) << clock;
    return ((std::stoll(m[1]) * 60 + std::stoll(m[2])) * 60 + std::stoll(m[3])) * 1000 +
           std::stoll(m[4]);
}

// EPUBCheck's verdict: its whole report when it found anything, empty when clean; nothing when
// it is not installed.
std::optional<std::string> epubcheck(const fs::path& epub) {
    const fs::path jar = "/usr/share/java/epubcheck.jar";
    const fs::path java = media::find_on_path("java");
    // With an error code, a path that cannot be examined counts as not installed instead of
    // throwing.
    std::error_code ec;
    if (java.empty() || !fs::exists(jar, ec)) {
        return std::nullopt;
    }
    media::RunOptions options;
    options.capture = true;
    options.text = true;
    const auto result =
        media::run_tracked({java.string(), "-jar", jar.string(), epub.string()}, options);
    // Both streams are joined, so a finding counts wherever it was printed.
    const std::string report = result.stdout_data.value_or("") + result.stderr_data.value_or("");
    // The exit status is not enough by itself, since EPUBCheck can end with 0 and still have
    // warnings in its report. The sentence it prints for a faultless book is required too.
    const bool clean = result.exit_status == 0 &&
                       report.find("No errors or warnings detected.") != std::string::npos;
    return clean ? std::string() : report;
}

// Sets up a project folder whose name, "Harbour walk", differs from the input's "in": the first
// becomes the book's title, the second the stem of the output files. The web page is switched off
// by default so that the output lists hold books and videos alone.
class BooksTest : public ::testing::Test {
protected:
    void SetUp() override {
        config::reset_to_defaults();
        config::set("TTS_ENGINE", "macos");
        config::set("WRITE_WEB_PAGE", false);
        old_tmpdir_ = std::getenv("TMPDIR") ? std::getenv("TMPDIR") : "";
        fs::create_directories(dir / "tmp");
        ::setenv("TMPDIR", (dir / "tmp").c_str(), 1);
    }
    // An empty saved value stands for a variable that was not set, so it is removed rather than
    // set to nothing. This runs before the member dir is destroyed, so TMPDIR does not go on
    // naming a folder that has been deleted.
    void TearDown() override {
        if (old_tmpdir_.empty()) {
            ::unsetenv("TMPDIR");
        } else {
            ::setenv("TMPDIR", old_tmpdir_.c_str(), 1);
        }
        config::reset_to_defaults();
    }

    // Imports one picture per description without asking the service, then writes the texts into
    // the document by position. Names p1.jpg, p2.jpg and so on keep scan order and description
    // order the same for the few pictures used here. The edit function runs last, so it can
    // override anything set before it, and its changes are saved with the rest.
    fs::path make_project(const std::vector<std::string>& descriptions,
                          const std::function<void(Json&)>& edit = {}) {
        for (std::size_t i = 0; i < descriptions.size(); ++i) {
            test::write_picture(dir / "in" / ("p" + std::to_string(i + 1) + ".jpg"), 480, 320, 1,
                                static_cast<int>(i * 50));
        }
        const fs::path path = analyze((dir / "in").string(), "16:9", project_dir(),
                                      tav::project::ExportMode::Sequence, false, {});
        Json doc = project::read_project(path);
        for (std::size_t i = 0; i < doc["images"].size(); ++i) {
            doc["images"][i]["description"] = descriptions[i];
        }
        // 64 x 36 keeps the 16:9 shape given to analyze while making the videos cheap to encode.
        doc["output_resolution"] = Json::array({64, 36});
        if (edit) {
            edit(doc);
        }
        project::write_project(path, doc);
        return path;
    }
    fs::path project_dir() const { return dir / "Harbour walk"; }
    // Names that begin with a dot are passed over, which includes partial files such as
    // ".in.partial-...". A test that cares about those has to look through the folder itself.
    std::vector<fs::path> files_in_project(const std::string& extension) const {
        std::vector<fs::path> found;
        for (const auto& e : fs::directory_iterator(project_dir())) {
            if (e.path().extension() == extension && e.path().filename().string()[0] != '.') {
                found.push_back(e.path());
            }
        }
        return found;
    }

    test::TempDir dir;

private:
    std::string old_tmpdir_;
};

// The texts cover the awkward cases: a line break inside a description, characters that XML must
// escape (& and quotes), and a third one of blanks alone, which has to count as no description.
const std::vector<std::string> kTexts = {
    "A fishing boat rests at the quay. Its blue hull shines with fresh paint!",
    "Gulls circle above the harbour wall.\nA lighthouse stands at the end, white & red.", "   ",
    "Nets hang drying on wooden posts (\"tar and salt\"). The tide is out."};

TEST_F(BooksTest, AudiobookHasTheSequenceChaptersLoudnessAndCoverWithOneNarrationEach) {
    // The cross transition and the opening dissolve make the timeline more than narrations laid
    // end to end, so the chapter comparison below would show a book that merely added up its
    // clips.
    const fs::path doc = make_project(kTexts, [](Json& d) {
        d["sequence_transition"] = "cross";
        d["transition_ms"] = 400;
        d["open_dissolve"] = true;
        d["open_dissolve_ms"] = 300;
    });
    ComposeOptions options;
    // The four flags are M4B, MP3, EPUB and the music bed, in that order.
    options.books = BookChoice{true, true, false, false};
    Recorder rec;
    const auto outputs = compose(doc, project_dir(), options, rec.callbacks());
    const fs::path m4b = project_dir() / "in.m4b";
    const fs::path mp3 = project_dir() / "in.mp3";
    const fs::path video = project_dir() / "in_sequence.mp4";
    // Books are listed before the video, whatever the caller asks for besides; the log checked at
    // the end keeps the same order.
    ASSERT_EQ(outputs, (std::vector<fs::path>{m4b, mp3, video}));

    // The books narrate each described picture once; the video reuses those takes.
    EXPECT_EQ(rec.events_of("voice", "start").size(), 3u);
    // This line comes from the video's part of the run, which finds the narration of picture 4
    // already made for the books.
    EXPECT_TRUE(rec.logged("  Using approved audio for image 4"));

    // One chapter per picture, where the sequence's own chapters are, with the same titles.
    const auto expected = chapter_starts(video);
    ASSERT_EQ(expected.size(), 4u);
    for (const fs::path& book : {m4b, mp3}) {
        const auto starts = chapter_starts(book);
        ASSERT_EQ(starts.size(), expected.size()) << book;
        for (std::size_t k = 0; k < starts.size(); ++k) {
            // One frame, about 33 ms, is the finest step at which the video can place a chapter,
            // so the books may differ from it by that much.
            EXPECT_NEAR(starts[k], expected[k], kFrameS) << book << " chapter " << k + 1;
        }
        EXPECT_EQ(chapter_titles(book), chapter_titles(video)) << book;
        EXPECT_TRUE(has_cover(book)) << book;
        EXPECT_NEAR(test::probe_seconds(book), test::probe_seconds(video), 0.1) << book;
    }
    // The third picture has no description, so its chapter falls back to the file name. The number
    // in front is the picture's place, counted from 1.
    EXPECT_EQ(chapter_titles(m4b)[2], "3. p3.jpg");

    const auto loudness = test::measure_loudness(m4b);
    // The loudness aims at -16 LUFS with one unit of tolerance, and the true peak has to stay at
    // or below -1 dB.
    EXPECT_NEAR(loudness.lufs, -16.0, 1.0);
    EXPECT_LE(loudness.true_peak, -1.0);
    const auto format = probe(m4b, "-show_format");
    const auto& tags = format["format"]["tags"];
    EXPECT_EQ(tags.value("title", ""), "Harbour walk");
    EXPECT_EQ(tags.value("genre", ""), "Audiobook");
    // Both chapter conventions: the QuickTime chapter track (Apple's players) and the Nero list
    // (most others), and the cover as the file's artwork.
    std::ifstream in(m4b, std::ios::binary);
    // The extra parentheses around the first iterator keep the line from being read as a function
    // declaration. Box names are four plain letters in the file, so a simple search in the bytes
    // finds them.
    const std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    for (const char* box : {"tref", "chap", "chpl", "covr", "stik"}) {
        EXPECT_NE(bytes.find(box), std::string::npos) << box;
    }

    // The render's log names the books with the video.
    const Json log = project::read_project(project_dir() / "in_tavelorin_log.json");
    EXPECT_EQ(log["output_files"].size(), 3u);
    EXPECT_EQ(log["output_files"][0], m4b.string());
}

TEST_F(BooksTest, EpubAloneEncodesNoPictureAndPassesEpubcheck) {
    // The book is in the descriptions' language.
    const fs::path doc = make_project(kTexts, [](Json& d) { d["description_language"] = "de"; });
    // Switched on against the fixture's default, so that the missing .html below is due to there
    // being no videos and not to the setting.
    config::set("WRITE_WEB_PAGE", true);
    ComposeOptions options;
    options.books = BookChoice{false, false, true, true};
    options.videos = false;
    Recorder rec;
    const auto outputs = compose(doc, project_dir(), options, rec.callbacks());
    const fs::path epub = project_dir() / "in.epub";
    ASSERT_EQ(outputs, std::vector<fs::path>{epub});
    EXPECT_TRUE(files_in_project(".mp4").empty()) << "no video when only the book is asked for";
    EXPECT_TRUE(files_in_project(".html").empty()) << "no page without videos";
    // A finished render would be reported per picture; none may appear, since an EPUB needs the
    // narration and the original pictures but no encoded clips.
    EXPECT_TRUE(rec.events_of("render", "done").empty());

    // A missing tool gives no value and just prints a note. GTEST_SKIP would end the test here and
    // lose the checks below, which do not depend on EPUBCheck.
    if (const auto report = epubcheck(epub)) {
        EXPECT_EQ(*report, "") << "EPUBCheck found problems";
    } else {
        std::printf("[  SKIPPED ] EPUBCheck is not installed (scripts/install-deps brings it)\n");
    }

    const auto files = unzip_all(epub);
    ASSERT_TRUE(files.count("mimetype"));
    // The comparison is exact, as the EPUB format allows no line break or other padding in this
    // entry.
    EXPECT_EQ(files.at("mimetype"), "application/epub+zip");
    const std::string opf = files.at("EPUB/package.opf");
    for (const char* property :
         {"schema:accessMode", "schema:accessModeSufficient", "schema:accessibilityFeature",
          "schema:accessibilityHazard", "schema:accessibilitySummary"}) {
        // The closing quote belongs to the search: without it, "schema:accessMode" would already
        // be found inside "schema:accessModeSufficient".
        EXPECT_NE(opf.find(std::string("property=\"") + property + "\""), std::string::npos)
            << property;
    }
    EXPECT_NE(opf.find("<dc:language>de</dc:language>"), std::string::npos);
    // A picture without description: the text alone is not enough, and the metadata says so.
    EXPECT_EQ(opf.find("accessModeSufficient\">textual</meta>"), std::string::npos);
    EXPECT_NE(opf.find("accessModeSufficient\">textual,visual</meta>"), std::string::npos);

    // Each page's text is its description, its picture's alt the description's first sentence.
    for (std::size_t i = 0; i < kTexts.size(); ++i) {
        // Page files are numbered from 1 with three digits, so index 0 is EPUB/page_001.xhtml.
        char name[64];
        std::snprintf(name, sizeof name, "EPUB/page_%03zu.xhtml", i + 1);
        ASSERT_TRUE(files.count(name)) << name;
        const std::string& page = files.at(name);
        EXPECT_NE(page.find("xml:lang=\"de\""), std::string::npos);
        // The blank description does not give an empty page: it gets a sentence with the picture's
        // number and file name.
        if (i == 2) {
            EXPECT_EQ(page_text(page), "Picture 3 (p3.jpg), not described.");
        } else {
            // White space is collapsed on both sides, because a line break in the description
            // becomes a new paragraph on the page.
            EXPECT_EQ(page_text(page), collapse_space(kTexts[i])) << name;
        }
    }
    // The alt text stops after the first sentence, although this description goes on about the
    // blue hull.
    EXPECT_NE(files.at("EPUB/page_001.xhtml").find("alt=\"A fishing boat rests at the quay.\""),
              std::string::npos);
    EXPECT_NE(files.at("EPUB/nav.xhtml").find("4. Nets hang drying on wooden posts"),
              std::string::npos);

    // The overlays' clips follow each other and add up to the sound's length.
    const fs::path audio = dir / "narration.m4a";
    {
        // The inner block closes the stream, which writes out what is still buffered before
        // ffprobe opens the file.
        std::ofstream out(audio, std::ios::binary);
        out << files.at("EPUB/audio/narration.m4a");
    }
    long long clips_ms = 0;
    // Kept across the pages and not reset for each: the first clip of a page must begin exactly
    // where the last clip of the page before it ended, and the very first one at 0.
    long long last_end = 0;
    for (std::size_t i = 0; i < kTexts.size(); ++i) {
        char name[64];
        std::snprintf(name, sizeof name, "EPUB/page_%03zu.smil", i + 1);
        const std::string& smil = files.at(name);
        // The pattern itself contains a parenthesis followed by a quote, which would end a plain
        // raw string, so the delimiter "re" is needed.
        const std::regex clip(R"re(clipBegin="([^"]+)" clipEnd="([^"]+)")re");
        for (auto it = std::sregex_iterator(smil.begin(), smil.end(), clip);
             it != std::sregex_iterator(); ++it) {
            const long long begin = clock_ms((*it)[1]);
            const long long end = clock_ms((*it)[2]);
            EXPECT_EQ(begin, last_end) << name;
            EXPECT_GT(end, begin) << name;
            clips_ms += end - begin;
            last_end = end;
        }
    }
    // Within one AAC frame (21.3 ms at 48 kHz) of the encoded sound.
    EXPECT_NEAR(static_cast<double>(clips_ms), test::probe_seconds(audio) * 1000, 22.0);
    std::smatch total;
    ASSERT_TRUE(std::regex_search(opf, total,
                                  std::regex(R"re(<meta property="media:duration">([^<]+)<)re")));
    // The declared total must match the clips to the millisecond; the tolerance above is for the
    // encoded sound alone, whose length comes in whole frames.
    EXPECT_EQ(clock_ms(total[1]), clips_ms);
}

// A picture whose file name is not UTF-8 is still its page's picture: the book reads the file
// by its exact bytes, not by the name the document shows.
TEST_F(BooksTest, APictureNamedInLatin1KeepsItsPageInTheEpub) {
    // The byte e9 is an accented e in Latin-1, but alone before a dot it is not valid UTF-8.
    const fs::path latin1 = dir / "in" / "caf\xe9.jpg";
    const fs::path doc = make_project({"A small caf\u00e9 by the harbour."}, [&](Json& d) {
        // The rename happens after analyze has imported p1.jpg, so the entry has to be pointed at
        // the new path or the book would look for a file that is gone.
        fs::rename(dir / "in" / "p1.jpg", latin1);
        set_entry_source(d["images"][0], latin1);
    });
    ComposeOptions options;
    options.books = BookChoice{false, false, true, false};
    options.videos = false;
    Recorder rec;
    const auto outputs = compose(doc, project_dir(), options, rec.callbacks());
    ASSERT_EQ(outputs.size(), 1u);
    const auto files = unzip_all(outputs.front());
    // Inside the archive pictures are named by number, so the odd source name does not appear
    // there.
    EXPECT_TRUE(files.count("EPUB/images/picture_001.jpg")) << "the page lost its picture";
}

TEST_F(BooksTest, CancelAndAKilledRunLeaveNoPartialBook) {
    const fs::path doc = make_project({"A quiet street.", "A red door."});
    // What a run killed while writing its book left: its owner's process is gone.
    const fs::path orphan = project_dir() / ".in.partial-p999999999s1-0123abcd.m4b";
    // One of a run still going (this process) stays.
    const fs::path running = partial_path(project_dir() / "other.m4b");
    for (const fs::path& path : {orphan, running}) {
        // The temporary stream closes at the end of the statement, so both files are complete
        // before compose starts.
        std::ofstream(path) << "half a book";
    }
    ComposeOptions options;
    options.books = BookChoice{true, false, true, false};
    options.videos = false;

    Recorder rec;
    bool cancel = false;
    Callbacks cb = rec.callbacks();
    cb.cancel = [&cancel] { return cancel; };
    const auto inner = cb.image_progress;
    cb.image_progress = [&](long long id, const std::string& phase, const std::string& state,
                            const Json& info) {
        inner(id, phase, state, info);
        // Cancels once the second and last narration is done, the point where the voices are ready
        // and the books are still to be finished. The "cancel ||" keeps the flag set when later
        // events arrive.
        cancel = cancel || (phase == "voice" && state == "done" && id == 2);
    };
    // A cancelled run returns an empty list; it does not throw.
    EXPECT_TRUE(compose(doc, project_dir(), options, cb).empty());
    EXPECT_TRUE(files_in_project(".m4b").empty());
    EXPECT_TRUE(files_in_project(".epub").empty());
    EXPECT_FALSE(fs::exists(orphan)) << "a killed run's partial goes when the next one starts";
    EXPECT_TRUE(fs::exists(running));
    // Looks at every name in the folder, hidden ones included, which files_in_project would pass
    // over. The partial of the run still going is the one exception.
    for (const auto& e : fs::directory_iterator(project_dir())) {
        const std::string name = e.path().filename().string();
        if (e.path() != running) {
            EXPECT_EQ(name.find(".partial"), std::string::npos) << name;
        }
    }
    fs::remove(running);

    // Without the cancel the same render writes both, and "Keep Both" numbers them together.
    cancel = false;
    cb.cancel = {};
    ASSERT_EQ(compose(doc, project_dir(), options, cb).size(), 2u);
    // The run before left in.m4b and in.epub, and now in_2.epub is taken while in_2.m4b is free.
    // As the books share one number, both move on to 3 instead of becoming in_2.m4b and in_3.epub.
    std::ofstream(project_dir() / "in_2.epub") << "taken";
    options.on_conflict = tav::project::OnConflict::Rename;
    EXPECT_EQ(compose(doc, project_dir(), options, cb),
              (std::vector<fs::path>{project_dir() / "in_3.m4b", project_dir() / "in_3.epub"}));
}

// Books that could not be made while the videos were: the run goes on, and says so at its end
// (the event every end message counts), instead of only in a passing status line.
TEST_F(BooksTest, BooksThatFailBesideVideosAreReportedAtTheEnd) {
    const fs::path doc = make_project({"A quiet street."});
    // A folder that is not empty stands where the book belongs, so no file can take its place. The
    // video has another name and is not affected.
    fs::create_directories(project_dir() / "in.m4b" / "in the way");
    ComposeOptions options;
    options.books = BookChoice{true, false, false, false};
    Recorder rec;
    const auto made = compose(doc, project_dir(), options, rec.callbacks());
    ASSERT_EQ(made.size(), 1u);
    EXPECT_EQ(made.front().extension(), ".mp4");
    EXPECT_EQ(rec.events_of("books", "error").size(), 1u);
}

// The level (dB RMS) of a file's sound above 10 kHz in its first 0.6 s, the silence before the
// narration: the test's music is a 12 kHz tone, so this is the music alone.
double music_level_db(const fs::path& file) {
    // astats prints its figures to ffmpeg's log on standard error, which is why that stream is
    // read and the sound itself goes to the null output. Two highpass filters in a row cut the
    // lower sounds more steeply than one would.
    media::RunOptions options;
    options.capture = true;
    options.text = true;
    options.check = true;
    const std::string log =
        media::run_tracked({media::get_ffmpeg().string(), "-hide_banner", "-nostats", "-i",
                            file.string(), "-map", "0:a", "-af",
                            "atrim=end=0.6,highpass=f=10000,highpass=f=10000,astats", "-f", "null",
                            "-"},
                           options)
            .stderr_data.value_or("");
    // astats lists the channels first and the overall figures after them, so the last match is the
    // level of the whole sound. When there is no such line, -200 stands for silence.
    const std::string label = "RMS level dB:";
    const auto at = log.rfind(label);
    return at == std::string::npos ? -200.0 : std::stod(log.substr(at + label.size()));
}

TEST_F(BooksTest, TheMusicBedGoesUnderTheBooksOrIsLeftOut) {
    // The music library is looked up below XDG_DATA_HOME, which is set for this test alone. The
    // track is then named by its file's stem, "tone".
    const fs::path library = dir / "data" / "tavelorin" / "music";
    fs::create_directories(library);
    test::run_text({media::get_ffmpeg().string(), "-v", "quiet", "-f", "lavfi", "-i",
                    "sine=frequency=12000:duration=3", "-ac", "2", "-ar", "48000", "-y",
                    (library / "tone.wav").string()});
    const test::ScopedEnv data("XDG_DATA_HOME", (dir / "data").string());
    const fs::path doc = make_project({"A quiet street at dawn."}, [](Json& d) {
        d["music_track"] = "tone";
        d["music_volume"] = 0.5;
        // With a fade the tone would still be rising during the 0.6 s that music_level_db
        // measures.
        d["music_fade_in_ms"] = 0;
    });
    ComposeOptions options;
    options.videos = false;
    options.books = BookChoice{true, false, false, true};
    ASSERT_EQ(compose(doc, project_dir(), options).size(), 1u);
    // Measured before the second run, since that one writes to the same in.m4b.
    const double with_music = music_level_db(project_dir() / "in.m4b");
    options.books->music = false;
    ASSERT_EQ(compose(doc, project_dir(), options).size(), 1u);
    const double without = music_level_db(project_dir() / "in.m4b");
    EXPECT_GT(with_music, -40.0);
    // The second limit is relative: if the book with music measures -35 dB, the one without must
    // lie below -65 dB. That shows the tone is gone and not just quieter.
    EXPECT_LT(without, with_music - 30.0);
}

TEST(EpubText, SentencesKeepTheirCharactersAndClipsTileThePage) {
    // The outer list holds the paragraphs, the inner ones their sentences. A closing quote stays
    // with its sentence, the point in 3.5 splits nothing, an ellipsis does end a sentence, and
    // blank text gives no paragraph at all instead of an empty one.
    struct Case {
        std::string text;
        std::vector<std::vector<std::string>> sentences;
    };
    const std::vector<Case> cases = {
        {"One. Two!  Three?", {{"One.", "Two!", "Three?"}}},
        {"A \"quoted.\" Then 3.5 m of rope\u2026 End",
         {{"A \"quoted.\"", "Then 3.5 m of rope\u2026", "End"}}},
        {"First line.\n\n  Second line", {{"First line."}, {"Second line"}}},
        {" \n\t ", {}},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(paragraph_sentences(c.text), c.sentences) << c.text;
    }

    // The narration fills 1700 to 4000 ms of a page that lasts from 1000 to 5000, so there is
    // silence on both sides which the clips have to take in.
    EpubPage page;
    page.text = "Short. A much longer second sentence.";
    page.start_ms = 1000;
    page.end_ms = 5000;
    page.narration_start_ms = 1700;
    page.narration_ms = 2300;
    const auto clips = overlay_clips(page);
    ASSERT_EQ(clips.size(), 2u);
    // The first clip begins with the page, not with the voice at 1700, and the last one runs on to
    // the page's end, 1000 ms after the voice stops. This is what lets the clips of a whole book
    // follow each other without gaps.
    EXPECT_EQ(clips[0].begin_ms, 1000);
    EXPECT_EQ(clips[0].end_ms, clips[1].begin_ms);
    EXPECT_EQ(clips[1].end_ms, 5000);
    // "Short." is 6 of 36 characters: its share of the 2300 ms narration is 383 ms.
    EXPECT_EQ(clips[0].end_ms, 1700 + 383);

    // A page without text still needs one clip over its full time, or the overlay would have a
    // hole there.
    page.text.clear();
    ASSERT_EQ(overlay_clips(page).size(), 1u);
    EXPECT_EQ(overlay_clips(page)[0].end_ms, 5000);

    // 83456 ms is 83 s and 456 ms, that is 1 min 23 s. Hours are written without padding, while
    // minutes, seconds and milliseconds keep their leading zeros, as 3723004 shows.
    EXPECT_EQ(smil_clock(83456), "0:01:23.456");
    EXPECT_EQ(smil_clock(3723004), "1:02:03.004");
    // The identifier depends on its argument alone, so making the same book again gives the same
    // one.
    EXPECT_EQ(book_identifier("a"), book_identifier("a"));
    EXPECT_NE(book_identifier("a"), book_identifier("b"));
    // The fixed 5 marks a UUID derived from a name, and the digit 8, 9, a or b marks the standard
    // variant.
    EXPECT_TRUE(std::regex_match(
        book_identifier("a"),
        std::regex(
            "urn:uuid:[0-9a-f]{8}-[0-9a-f]{4}-5[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}")));
}

} // namespace
} // namespace tav::pipeline
