// The EPUB 3 photo book: one page per picture with the picture, its alt text and its
// description, and a Media Overlay that ties each sentence to the stretch of the narration that
// speaks it, so that a reading system highlights what it reads and can read the whole book aloud.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace tav::pipeline {

struct EpubPage {
    std::string title;        // heading and table-of-contents entry
    std::string text;         // the description; empty for a picture shown without narration
    std::string alt;          // the picture's alt text
    std::string picture_jpeg; // JPEG bytes; empty: the page has no picture
    int width = 0;
    int height = 0;
    // Its stretch of the book's sound, and where the narration is heard inside it (ms).
    long long start_ms = 0;
    long long end_ms = 0;
    long long narration_start_ms = 0;
    long long narration_ms = 0;
};

struct EpubBook {
    std::string title;
    std::string language = "en"; // BCP 47, the descriptions' language
    std::string identifier;      // "urn:uuid:…"
    std::string modified;        // "2026-03-01T09:15:02Z"
    std::filesystem::path audio; // the whole book's sound, AAC in MP4
    std::vector<EpubPage> pages;
};

// A text's paragraphs (split at line breaks, blank ones dropped), each as its sentences: a
// sentence ends after . ! ? or … (closing quotes and brackets may follow) before white space or
// the end. Sentences keep their own characters; the white space between them is dropped.
std::vector<std::vector<std::string>> paragraph_sentences(std::string_view text);

// One clip of a page's overlay: [begin_ms, end_ms) of the book's sound.
struct OverlayClip {
    long long begin_ms = 0;
    long long end_ms = 0;
};
// The clips of a page's sentences (one clip when it has none): together they cover the page's
// stretch exactly, each sentence's share of the narration in proportion to its characters, the
// silence before the narration going to the first and the silence after it to the last.
std::vector<OverlayClip> overlay_clips(const EpubPage& page);

// A SMIL clock value: 83456 ms gives "0:01:23.456".
std::string smil_clock(long long ms);

// "urn:uuid:" and a name-based UUID of `seed`: the same seed gives the same identifier.
std::string book_identifier(std::string_view seed);

// Writes the book as an EPUB 3 file at `out` (replacing it): the mimetype first and stored, then
// the container, package, navigation, pages, overlays, pictures and sound. Throws with a readable
// sentence when the file cannot be written or the sound cannot be read.
void write_epub(const EpubBook& book, const std::filesystem::path& out);

} // namespace tav::pipeline
