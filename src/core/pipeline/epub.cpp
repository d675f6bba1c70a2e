/*
 * Builds the photo book in memory as strings of XHTML, SMIL and package XML, and writes them with
 * the pictures and the sound into one zip file. write_epub drives it: the generators make one
 * entry each and ZipWriter stores the entries in turn. The parts are joined by names and ids
 * derived from the page number, counted from 1, and the sentence number within the page, so the
 * same helper functions must serve the page, its overlay and the package. Sentence splitting is
 * shared too: page_xhtml numbers its spans from the same paragraph_sentences result that
 * overlay_clips times, which is what makes clip i speak span i. Failures to write or read are
 * thrown as std::runtime_error.
 */
#include "core/pipeline/epub.h"

#include "core/services/text.h"

#include <algorithm>
#include <array>
#include <cstdio>
#include <ctime>
#include <fstream>
#include <memory>
#include <minizip/zip.h>
#include <openssl/evp.h>
#include <stdexcept>
#include <zlib.h>

namespace tav::pipeline {

namespace fs = std::filesystem;

namespace {

// Relative to the EPUB folder, where the overlays and the package also lie; write_epub puts
// "EPUB/" in front for the zip entry.
constexpr const char* kAudioHref = "audio/narration.m4a";
// The class a reading system puts on the sentence being read.
constexpr const char* kActiveClass = "tav-reading";

// Closing quotes and brackets that stay with the sentence they follow, so that in "Hi!" the quote
// after the mark isn't left to open the next sentence.
bool closes_sentence(char32_t c) {
    return std::u32string_view(U"\"')]\u201D\u2019\u00BB").find(c) != std::u32string_view::npos;
}

// Marks that may end a sentence; whether one does depends on what follows it, which
// paragraph_sentences checks.
bool sentence_mark(char32_t c) {
    return std::u32string_view(U".!?\u2026").find(c) != std::u32string_view::npos;
}

// XML text and attribute values: markup characters escaped, and the characters XML cannot
// carry at all (most controls) left out.
std::string xml(std::string_view text) {
    // The result fits both element text and attributes in double quotes. An apostrophe is left
    // alone, so a value must not be put in a single-quoted attribute.
    std::string out;
    for (const char32_t c : services::to_code_points(text)) {
        switch (c) {
        case U'&':
            out += "&amp;";
            break;
        case U'<':
            out += "&lt;";
            break;
        case U'>':
            out += "&gt;";
            break;
        case U'"':
            out += "&quot;";
            break;
        default:
            // Tab, line feed and carriage return are the only characters below 0x20 that XML 1.0
            // permits. A single forbidden one would make the whole page ill-formed, and a reading
            // system may then refuse it.
            if ((c < 0x20 && c != U'\t' && c != U'\n' && c != U'\r') || c == 0xFFFE ||
                c == 0xFFFF || (c >= 0xD800 && c <= 0xDFFF)) {
                // Leaves the switch, not the loop: this character is dropped and the next one is
                // taken.
                break;
            }
            out += services::to_utf8(std::u32string(1, c));
        }
    }
    return out;
}

// Pads to at least three digits and never cuts: 7 gives "007" and 1000 gives "1000", so names stay
// unique in longer books.
std::string three_digits(std::size_t n) {
    char text[32];
    std::snprintf(text, sizeof text, "%03zu", n);
    return text;
}

// Callers pass the page's number from 1, not its index in book.pages. The result is both the link
// target inside the book and, after "EPUB/", the zip entry's name.
std::string page_name(std::size_t n) {
    return "page_" + three_digits(n) + ".xhtml";
}
std::string overlay_name(std::size_t n) {
    return "page_" + three_digits(n) + ".smil";
}
std::string picture_name(std::size_t n) {
    return "images/picture_" + three_digits(n) + ".jpg";
}
// The fragment an overlay points at: sentence 5 of page 2 is "p002-s5". The sentence number runs
// on across the page's paragraphs.
std::string sentence_id(std::size_t page, std::size_t sentence) {
    return "p" + three_digits(page) + "-s" + std::to_string(sentence);
}

constexpr const char* kXmlHead = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n";

// Leaves the html element open; the caller adds the body and the closing tag. Title and language
// are escaped here, so they must be passed in raw.
std::string xhtml_open(const EpubBook& book, const std::string& title) {
    const std::string lang = xml(book.language);
    return std::string(kXmlHead) +
           "<!DOCTYPE html>\n<html xmlns=\"http://www.w3.org/1999/xhtml\" "
           "xmlns:epub=\"http://www.idpf.org/2007/ops\" xml:lang=\"" +
           lang + "\" lang=\"" + lang + "\">\n<head>\n<meta charset=\"utf-8\"/>\n<title>" +
           xml(title) +
           "</title>\n<link rel=\"stylesheet\" type=\"text/css\" href=\"book.css\"/>\n"
           "</head>\n";
}

// The section's id "page" is the target of the overlay's textref, and the span ids are the targets
// of its text elements; changing either here breaks the overlay.
std::string page_xhtml(const EpubBook& book, std::size_t n, const EpubPage& page) {
    std::string h = xhtml_open(book, page.title);
    h += "<body>\n<section id=\"page\" epub:type=\"chapter\" aria-labelledby=\"heading\">\n<h1 "
         "id=\"heading\">" +
         xml(page.title) + "</h1>\n";
    if (!page.picture_jpeg.empty()) {
        h += "<figure>\n<img src=\"" + picture_name(n) + "\" alt=\"" + xml(page.alt) +
             "\" width=\"" + std::to_string(page.width) + "\" height=\"" +
             std::to_string(page.height) + "\"/>\n</figure>\n";
    }
    const auto paragraphs = paragraph_sentences(page.text);
    // A page without sentences shows its alt text under the id of sentence 1, because
    // overlay_clips still returns one clip for such a page and overlay_smil points it there.
    if (paragraphs.empty()) {
        h += "<p id=\"" + sentence_id(n, 1) + "\" class=\"text\">" + xml(page.alt) + "</p>\n";
    }
    // Declared outside the loops so that numbering doesn't restart with a paragraph: with two
    // sentences in the first, the second paragraph begins at s3, just as the flat list of clips
    // does.
    std::size_t s = 0;
    for (const auto& sentences : paragraphs) {
        h += "<p class=\"text\">";
        for (std::size_t i = 0; i < sentences.size(); ++i) {
            // The space goes between the spans, outside both, so it isn't part of the highlighted
            // text.
            h += (i == 0 ? "" : " ") + std::string("<span id=\"") + sentence_id(n, ++s) + "\">" +
                 xml(sentences[i]) + "</span>";
        }
        h += "</p>\n";
    }
    h += "</section>\n</body>\n</html>\n";
    return h;
}

// Writes one par per clip, pairing a sentence's span with its stretch of the shared sound file.
// Clip i belongs to sentence i + 1, which holds because overlay_clips returns its clips in the
// order in which page_xhtml numbers the spans.
std::string overlay_smil(std::size_t n, const EpubPage& page) {
    std::string s = std::string(kXmlHead) +
                    "<smil xmlns=\"http://www.w3.org/ns/SMIL\" "
                    "xmlns:epub=\"http://www.idpf.org/2007/ops\" version=\"3.0\">\n<body>\n"
                    "<seq id=\"seq\" epub:textref=\"" +
                    page_name(n) + "#page\" epub:type=\"chapter\">\n";
    const auto clips = overlay_clips(page);
    for (std::size_t i = 0; i < clips.size(); ++i) {
        s += "<par id=\"par" + std::to_string(i + 1) + "\">\n<text src=\"" + page_name(n) + "#" +
             sentence_id(n, i + 1) + "\"/>\n<audio src=\"" + kAudioHref + "\" clipBegin=\"" +
             smil_clock(clips[i].begin_ms) + "\" clipEnd=\"" + smil_clock(clips[i].end_ms) +
             "\"/>\n</par>\n";
    }
    s += "</seq>\n</body>\n</smil>\n";
    return s;
}

// The contents page EPUB 3 requires: a nav element of type toc, with one entry per page in book
// order.
std::string nav_xhtml(const EpubBook& book) {
    std::string h = xhtml_open(book, book.title);
    h += "<body>\n<nav epub:type=\"toc\" id=\"toc\">\n<h1>" + xml(book.title) + "</h1>\n<ol>\n";
    for (std::size_t i = 0; i < book.pages.size(); ++i) {
        h += "<li><a href=\"" + page_name(i + 1) + "\">" + xml(book.pages[i].title) + "</a></li>\n";
    }
    h += "</ol>\n</nav>\n</body>\n</html>\n";
    return h;
}

// The .tav-reading rule must carry the same name as kActiveClass, which the package declares as
// the active class; otherwise the sentence being read gets no highlight.
constexpr const char* kCss = R"(body { margin: 0 4%; line-height: 1.5; }
h1 { font-size: 1.3em; margin: 1em 0 0.6em; }
figure { margin: 0 0 1em; text-align: center; }
img { max-width: 100%; height: auto; }
p.text { margin: 0 0 0.8em; }
.tav-reading { background-color: #fff1a6; color: #000000; }
)";

// Writes metadata, manifest and spine. Its ids refer to one another: "overlay-001" is named by a
// duration and by its page's media-overlay, "page-001" by the spine. The manifest must also list
// the files write_epub adds, so both skip the picture under the same condition.
std::string package_opf(const EpubBook& book) {
    // Starts false for a book without pages, so an empty book doesn't claim to be fully described.
    // One page whose text yields no sentence is enough to turn it off.
    bool all_described = !book.pages.empty();
    long long total = 0;
    for (const EpubPage& page : book.pages) {
        all_described = all_described && !paragraph_sentences(page.text).empty();
        total += page.end_ms - page.start_ms;
    }
    // UTC, because the format ends in a literal Z. The current time is used only when the book
    // brings no modification time of its own.
    std::time_t now = std::time(nullptr);
    std::tm utc{};
    gmtime_r(&now, &utc);
    char stamp[32];
    std::strftime(stamp, sizeof stamp, "%Y-%m-%dT%H:%M:%SZ", &utc);
    const std::string modified = book.modified.empty() ? std::string(stamp) : book.modified;

    std::string o = std::string(kXmlHead) +
                    "<package xmlns=\"http://www.idpf.org/2007/opf\" version=\"3.0\" "
                    "unique-identifier=\"book-id\" xml:lang=\"" +
                    xml(book.language) +
                    "\">\n<metadata xmlns:dc=\"http://purl.org/dc/elements/1.1/\">\n"
                    "<dc:identifier id=\"book-id\">" +
                    xml(book.identifier) + "</dc:identifier>\n<dc:title>" + xml(book.title) +
                    "</dc:title>\n<dc:language>" + xml(book.language) +
                    "</dc:language>\n<meta property=\"dcterms:modified\">" + modified + "</meta>\n";
    // Only the value is escaped; the property names are literals from this function.
    const auto meta = [&o](const std::string& property, const std::string& value) {
        o += "<meta property=\"" + property + "\">" + xml(value) + "</meta>\n";
    };
    // How the book can be perceived, and which senses suffice for all of it: the text alone (and
    // so the read-aloud) only when every picture has its description.
    meta("schema:accessMode", "textual");
    meta("schema:accessMode", "visual");
    meta("schema:accessMode", "auditory");
    // Text or sound alone can stand for the book only if no picture lacks a description; otherwise
    // only text and sight together are declared sufficient.
    if (all_described) {
        meta("schema:accessModeSufficient", "textual");
        meta("schema:accessModeSufficient", "auditory");
    }
    meta("schema:accessModeSufficient", "textual,visual");
    if (all_described) {
        meta("schema:accessibilityFeature", "alternativeText");
        meta("schema:accessibilityFeature", "longDescription");
    }
    for (const char* feature : {"synchronizedAudioText", "readingOrder", "structuralNavigation",
                                "tableOfContents", "displayTransformability"}) {
        meta("schema:accessibilityFeature", feature);
    }
    meta("schema:accessibilityHazard", "none");
    meta("schema:accessibilitySummary",
         all_described
             ? "A photo book: every page holds one picture with a short alternative text and its "
               "full description as the page's text. The description is read aloud, each "
               "sentence highlighted as it is spoken, and the contents list every picture."
             : "A photo book: every page holds one picture, and the pictures that have a "
               "description carry it as alternative text and as the page's text, read aloud with "
               "each sentence highlighted as it is spoken. Some pictures have no description. "
               "The contents list every picture.");
    // Each overlay's length refers to its manifest item by id. These lengths and the total below
    // come from the same page stretches, so they add up: pages of 4000 and 5500 ms give
    // "0:00:04.000", "0:00:05.500" and a total of "0:00:09.500".
    for (std::size_t i = 0; i < book.pages.size(); ++i) {
        o += "<meta property=\"media:duration\" refines=\"#overlay-" + three_digits(i + 1) + "\">" +
             smil_clock(book.pages[i].end_ms - book.pages[i].start_ms) + "</meta>\n";
    }
    meta("media:duration", smil_clock(total));
    meta("media:active-class", kActiveClass);
    // The older EPUB 2 way to name the cover, beside the cover-image property in the manifest.
    // Both need the first page to have a picture, since "picture-001" exists only then.
    if (!book.pages.empty() && !book.pages.front().picture_jpeg.empty()) {
        o += "<meta name=\"cover\" content=\"picture-001\"/>\n";
    }
    o += "</metadata>\n<manifest>\n"
         "<item id=\"nav\" href=\"nav.xhtml\" media-type=\"application/xhtml+xml\" "
         "properties=\"nav\"/>\n"
         "<item id=\"css\" href=\"book.css\" media-type=\"text/css\"/>\n"
         "<item id=\"narration\" href=\"" +
         std::string(kAudioHref) + "\" media-type=\"audio/mp4\"/>\n";
    for (std::size_t i = 0; i < book.pages.size(); ++i) {
        const std::string n = three_digits(i + 1);
        o += "<item id=\"page-" + n + "\" href=\"" + page_name(i + 1) +
             "\" media-type=\"application/xhtml+xml\" media-overlay=\"overlay-" + n + "\"/>\n";
        o += "<item id=\"overlay-" + n + "\" href=\"" + overlay_name(i + 1) +
             "\" media-type=\"application/smil+xml\"/>\n";
        if (!book.pages[i].picture_jpeg.empty()) {
            o += "<item id=\"picture-" + n + "\" href=\"" + picture_name(i + 1) +
                 "\" media-type=\"image/jpeg\"" + (i == 0 ? " properties=\"cover-image\"" : "") +
                 "/>\n";
        }
    }
    o += "</manifest>\n<spine>\n";
    // The spine sets the reading order, which is the order of book.pages.
    for (std::size_t i = 0; i < book.pages.size(); ++i) {
        o += "<itemref idref=\"page-" + three_digits(i + 1) + "\"/>\n";
    }
    o += "</spine>\n</package>\n";
    return o;
}

// The full path named here is the one fixed link from the container to the book; it must match the
// entry name under which write_epub stores the package.
constexpr const char* kContainer =
    R"(<?xml version="1.0" encoding="UTF-8"?>
<container version="1.0" xmlns="urn:oasis:names:tc:opendocument:xmlns:container">
<rootfiles>
<rootfile full-path="EPUB/package.opf" media-type="application/oebps-package+xml"/>
</rootfiles>
</container>
)";

// The zip file being written; closing it writes the central directory.
class ZipWriter {
public:
    // When opening fails the constructor throws and no destructor runs, which is fine as there is
    // no handle to close.
    explicit ZipWriter(const fs::path& path)
        : path_(path), zip_(zipOpen64(path.c_str(), APPEND_STATUS_CREATE)) {
        if (zip_ == nullptr) {
            fail();
        }
    }
    // Closes the handle when an exception leaves finish() uncalled. The status is dropped because
    // a destructor must not throw; only finish() reports a failed close.
    ~ZipWriter() {
        if (zip_ != nullptr) {
            zipClose(zip_, nullptr);
        }
    }
    // A copy would hold the same handle and close it a second time.
    ZipWriter(const ZipWriter&) = delete;
    ZipWriter& operator=(const ZipWriter&) = delete;

    // `compress` false stores the bytes as they are: the mimetype must be, and pictures and
    // sound gain nothing from deflating.
    void add(const std::string& name, std::string_view bytes, bool compress) {
        open(name, compress);
        write(bytes);
        close_entry();
    }
    // Copies the source in blocks of 1 MiB, so a long narration is never wholly in memory. The
    // source is opened before the entry is, so a missing file fails without starting one.
    void add_file(const std::string& name, const fs::path& source) {
        std::ifstream in(source, std::ios::binary);
        if (!in) {
            throw std::runtime_error("Couldn't read " + source.filename().string() +
                                     " for the book.");
        }
        open(name, false);
        std::vector<char> block(1 << 20);
        while (in) {
            in.read(block.data(), static_cast<std::streamsize>(block.size()));
            // The last read usually comes up short and sets the fail state, yet its bytes count:
            // gcount gives their number, and the loop ends only after they are written.
            write(std::string_view(block.data(), static_cast<std::size_t>(in.gcount())));
        }
        // Reaching the end also sets the fail state, so only bad() tells a real read error from a
        // normal finish.
        if (in.bad()) {
            throw std::runtime_error("Couldn't read " + source.filename().string() +
                                     " for the book.");
        }
        close_entry();
    }
    void finish() {
        const int status = zipClose(zip_, nullptr);
        // Cleared before the status is checked, so that the destructor doesn't close the handle
        // again when fail() throws.
        zip_ = nullptr;
        if (status != ZIP_OK) {
            fail();
        }
    }

private:
    [[noreturn]] void fail() const {
        throw std::runtime_error("Couldn't write " + path_.filename().string() + ".");
    }
    void open(const std::string& name, bool compress) {
        zip_fileinfo info{};
        std::time_t now = std::time(nullptr);
        std::tm local{};
        // Local time, since a zip entry's date carries no zone. The month stays counted from 0, as
        // minizip expects, while the year is given in full.
        localtime_r(&now, &local);
        info.tmz_date = {static_cast<uInt>(local.tm_sec),  static_cast<uInt>(local.tm_min),
                         static_cast<uInt>(local.tm_hour), static_cast<uInt>(local.tm_mday),
                         static_cast<uInt>(local.tm_mon),  static_cast<uInt>(local.tm_year + 1900)};
        // No extra fields and no Zip64: reading systems (and the mimetype rule) want plain
        // entries.
        if (zipOpenNewFileInZip64(zip_, name.c_str(), &info, nullptr, 0, nullptr, 0, nullptr,
                                  compress ? Z_DEFLATED : 0, compress ? Z_DEFAULT_COMPRESSION : 0,
                                  0) != ZIP_OK) {
            fail();
        }
    }
    void write(std::string_view bytes) {
        // Empty input is skipped: add_file passes an empty block when the source's size is an
        // exact multiple of the block size.
        if (!bytes.empty() && zipWriteInFileInZip(zip_, bytes.data(),
                                                  static_cast<unsigned>(bytes.size())) != ZIP_OK) {
            fail();
        }
    }
    void close_entry() {
        if (zipCloseFileInZip(zip_) != ZIP_OK) {
            fail();
        }
    }

    // Declared before the handle because members are initialised in this order, and fail() needs
    // the path if opening goes wrong.
    fs::path path_;
    zipFile zip_;
};

} // namespace

// Works on code points, so the marks outside ASCII compare as single characters and no cut falls
// inside a UTF-8 sequence. For example, He said "Hi!" Then 3.5 m. gives two sentences, He said
// "Hi!" and Then 3.5 m., as the point in 3.5 has no white space after it.
std::vector<std::vector<std::string>> paragraph_sentences(std::string_view text) {
    std::vector<std::vector<std::string>> paragraphs;
    const std::u32string all = services::to_code_points(text);
    std::size_t line_start = 0;
    // The bound includes the size itself, so empty text takes one round and yields nothing. The
    // last line sets line_start past the size, which ends the loop.
    while (line_start <= all.size()) {
        std::size_t line_end = all.find_first_of(U"\n\r\u2028\u2029", line_start);
        if (line_end == std::u32string::npos) {
            line_end = all.size();
        }
        std::vector<std::string> sentences;
        std::size_t at = line_start;
        while (at < line_end) {
            while (at < line_end && services::is_unicode_space(all[at])) {
                ++at;
            }
            if (at == line_end) {
                break;
            }
            std::size_t end = at;
            while (end < line_end) {
                if (sentence_mark(all[end])) {
                    // Takes in a whole run of marks and closing characters, such as ?!" or three
                    // dots, before deciding whether the sentence ends.
                    std::size_t after = end + 1;
                    while (after < line_end &&
                           (sentence_mark(all[after]) || closes_sentence(all[after]))) {
                        ++after;
                    }
                    if (after == line_end || services::is_unicode_space(all[after])) {
                        end = after;
                        break;
                    }
                    // No white space follows, so the marks lie inside a word or number; the scan
                    // goes on after them within the same sentence.
                    end = after;
                    continue;
                }
                ++end;
            }
            // Matters for a line that ends without a mark but with spaces. At least one character
            // remains, because the sentence started at one that isn't white space.
            std::size_t trimmed = end;
            while (trimmed > at && services::is_unicode_space(all[trimmed - 1])) {
                --trimmed;
            }
            sentences.push_back(services::to_utf8(all.substr(at, trimmed - at)));
            at = end;
        }
        // Drops blank lines, including the empty one that appears between the two characters of a
        // CR LF pair.
        if (!sentences.empty()) {
            paragraphs.push_back(std::move(sentences));
        }
        // Steps over the line break, which belongs to neither paragraph.
        line_start = line_end + 1;
    }
    return paragraphs;
}

// Length in characters stands in for speaking time, as no timing per sentence is available here.
// Example: a page from 0 to 4000 ms with narration from 500 for 3000 ms and sentences of 10 and 20
// characters has its boundary at 500 + 1000, giving the clips 0 to 1500 and 1500 to 4000.
std::vector<OverlayClip> overlay_clips(const EpubPage& page) {
    std::vector<std::size_t> weights;
    for (const auto& sentences : paragraph_sentences(page.text)) {
        for (const auto& sentence : sentences) {
            weights.push_back(std::max<std::size_t>(1, services::to_code_points(sentence).size()));
        }
    }
    // With at most one sentence, or no narration to share out, the whole stretch becomes one clip,
    // tied to sentence 1. This also keeps the division below from meeting a total of zero.
    if (weights.size() <= 1 || page.narration_ms <= 0) {
        return {{page.start_ms, page.end_ms}};
    }
    std::size_t total = 0;
    for (const std::size_t w : weights) {
        total += w;
    }
    // Boundaries at the sentences' share of the narration; the ends are the page's own, so the
    // clips tile its stretch whatever the rounding. Each clip keeps at least a millisecond.
    const std::size_t n = weights.size();
    std::vector<long long> at(n + 1);
    at[0] = page.start_ms;
    at[n] = page.end_ms;
    std::size_t sum = 0;
    for (std::size_t i = 1; i < n; ++i) {
        // Boundaries come from the running sum, not from adding up rounded shares, so rounding
        // errors don't accumulate along the page. Adding half the total rounds to the nearest
        // millisecond.
        sum += weights[i - 1];
        const long long share = static_cast<long long>(
            (static_cast<unsigned long long>(page.narration_ms) * sum + total / 2) / total);
        // The lower limit keeps the boundary after the previous one; the upper leaves a
        // millisecond for each of the n - i clips still to come.
        at[i] = std::clamp(page.narration_start_ms + share, at[i - 1] + 1,
                           page.end_ms - static_cast<long long>(n - i));
    }
    std::vector<OverlayClip> clips;
    for (std::size_t i = 0; i < n; ++i) {
        clips.push_back({at[i], std::max(at[i], at[i + 1])});
    }
    return clips;
}

// Negative times count as zero. Hours are neither padded nor wrapped, while minutes and seconds
// stay below 60.
std::string smil_clock(long long ms) {
    ms = std::max(0LL, ms);
    char text[48];
    std::snprintf(text, sizeof text, "%lld:%02lld:%02lld.%03lld", ms / 3600000, ms / 60000 % 60,
                  ms / 1000 % 60, ms % 1000);
    return text;
}

// Depends on the seed alone, so a book made again from the same seed keeps its identity in a
// reader's library.
std::string book_identifier(std::string_view seed) {
    std::array<unsigned char, EVP_MAX_MD_SIZE> digest{};
    unsigned int length = 0;
    if (EVP_Digest(seed.data(), seed.size(), digest.data(), &length, EVP_sha256(), nullptr) != 1) {
        throw std::runtime_error("Couldn't make the book's identifier.");
    }
    // A version-5-style UUID from the first 16 bytes: the variant and version bits set.
    digest[6] = static_cast<unsigned char>((digest[6] & 0x0F) | 0x50);
    digest[8] = static_cast<unsigned char>((digest[8] & 0x3F) | 0x80);
    std::string out = "urn:uuid:";
    static constexpr char kHex[] = "0123456789abcdef";
    for (int i = 0; i < 16; ++i) {
        // A dash before these bytes gives the usual groups of 8, 4, 4, 4 and 12 hex digits.
        if (i == 4 || i == 6 || i == 8 || i == 10) {
            out += '-';
        }
        out += kHex[digest[static_cast<std::size_t>(i)] >> 4];
        out += kHex[digest[static_cast<std::size_t>(i)] & 15];
    }
    return out;
}

void write_epub(const EpubBook& book, const fs::path& out) {
    std::error_code ec;
    // An error here is ignored; what decides is whether ZipWriter can then open the path.
    fs::remove(out, ec);
    ZipWriter zip(out);
    // Must stay the first entry and uncompressed, so that the file type can be recognised from
    // bytes at a fixed place near the start.
    zip.add("mimetype", "application/epub+zip", false);
    zip.add("META-INF/container.xml", kContainer, true);
    zip.add("EPUB/package.opf", package_opf(book), true);
    zip.add("EPUB/nav.xhtml", nav_xhtml(book), true);
    zip.add("EPUB/book.css", kCss, true);
    for (std::size_t i = 0; i < book.pages.size(); ++i) {
        const EpubPage& page = book.pages[i];
        zip.add("EPUB/" + page_name(i + 1), page_xhtml(book, i + 1, page), true);
        zip.add("EPUB/" + overlay_name(i + 1), overlay_smil(i + 1, page), true);
        if (!page.picture_jpeg.empty()) {
            zip.add("EPUB/" + picture_name(i + 1), page.picture_jpeg, false);
        }
    }
    zip.add_file(std::string("EPUB/") + kAudioHref, book.audio);
    // Needed for success to be known: the central directory is written here, and a failure to
    // write it is thrown instead of being lost in the destructor.
    zip.finish();
}

} // namespace tav::pipeline
