/*
 * Builds a web page around finished videos and puts it on disk. The page is assembled as one
 * string from a WebPage value: pictures and text tracks are embedded as data URLs, while videos,
 * caption files and books are linked by relative name. Text from the caller is escaped on its way
 * into the markup. The chapter and thumbnail functions produce content of the kind the page
 * embeds, and the file writer saves the text through a temporary file. The functions share no
 * mutable state, so the caller fills the WebPage first, renders it, then writes the result.
 */
#include "core/pipeline/web_page.h"

#include "core/imaging/render.h"
#include "core/language.h"
#include "core/services/base64.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <fstream>
#include <glib.h>
#include <random>
#include <stdexcept>
#include <sys/stat.h>
#include <system_error>

namespace tav::pipeline {

namespace fs = std::filesystem;

namespace {

// Covers both quote marks as well as the markup characters, so the result fits element text and
// quoted attributes alike. It works byte by byte and leaves UTF-8 sequences untouched. Text must
// pass through once only, or "&amp;" would become "&amp;amp;".
std::string escape_html(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (const char c : text) {
        switch (c) {
        case '&':
            out += "&amp;";
            break;
        case '<':
            out += "&lt;";
            break;
        case '>':
            out += "&gt;";
            break;
        case '"':
            out += "&quot;";
            break;
        case '\'':
            out += "&#39;";
            break;
        default:
            out += c;
        }
    }
    return out;
}

// A file name as one relative URL path segment: anything but the unreserved characters is
// percent-encoded, so a name holding "#", "?", "%" or a space still points at its file.
std::string url_segment(std::string_view name) {
    static constexpr char kHex[] = "0123456789ABCDEF";
    std::string out;
    for (const char c : name) {
        // Bytes of 128 and up may be negative as plain char, which would make the shift below
        // index outside kHex. As unsigned, the two UTF-8 bytes of "é" become "%C3%A9".
        const auto u = static_cast<unsigned char>(c);
        if ((u >= 'A' && u <= 'Z') || (u >= 'a' && u <= 'z') || (u >= '0' && u <= '9') ||
            c == '-' || c == '.' || c == '_' || c == '~') {
            out += c;
        } else {
            out += '%';
            out += kHex[u >> 4];
            out += kHex[u & 15];
        }
    }
    // "./" keeps a name such as "a:b.mp4" from reading as a URL scheme.
    return "./" + out;
}

// Formats a WebVTT timestamp: 3723045 ms becomes "01:02:03.045". Negative times are raised to
// zero, as the format has no sign.
std::string vtt_time(long long ms) {
    ms = std::max(0LL, ms);
    char text[40];
    std::snprintf(text, sizeof text, "%02lld:%02lld:%02lld.%03lld", ms / 3600000, ms / 60000 % 60,
                  ms / 1000 % 60, ms % 1000);
    return text;
}

// Seconds with milliseconds kept, for the link fragment and the script's seek: 7250 becomes
// "7.250".
std::string seconds_text(long long ms) {
    char text[40];
    std::snprintf(text, sizeof text, "%.3f", static_cast<double>(std::max(0LL, ms)) / 1000.0);
    return text;
}

std::string vtt_escape(std::string_view text) {
    std::string out;
    for (const char c : text) {
        if (c == '&') {
            out += "&amp;";
        } else if (c == '<') {
            out += "&lt;";
        } else if (c == '>') {
            // Escaping ">" also keeps a title from containing "-->", which WebVTT reserves for the
            // timing line.
            out += "&gt;";
        } else if (c == '\n' || c == '\r') {
            // A blank line ends a WebVTT cue, so a line break inside the text could cut it short.
            // Breaks become spaces.
            out += ' ';
        } else {
            out += c;
        }
    }
    return out;
}

// Readable in light and dark, at any zoom (one column that reflows), with a focus ring that
// every control shows.
constexpr const char* kStyle = R"(:root { color-scheme: light dark; --bg: #ffffff; --fg: #1b1b1b;
  --link: #0b57a4; --line: #6b6b6b; --panel: #f3f3f3; }
@media (prefers-color-scheme: dark) {
  :root { --bg: #141414; --fg: #f1f1f1; --link: #9cc8ff; --line: #9a9a9a; --panel: #222222; }
}
* { box-sizing: border-box; }
body { margin: 0; background: var(--bg); color: var(--fg);
  font: 1.125rem/1.6 system-ui, -apple-system, "Segoe UI", Roboto, "DejaVu Sans", sans-serif; }
main { max-width: 60rem; margin: 0 auto; padding: 1rem 1.25rem 3rem; }
a { color: var(--link); }
a:focus-visible, video:focus-visible, [tabindex]:focus-visible {
  outline: 3px solid var(--link); outline-offset: 3px; }
.skip-link { position: absolute; left: 0.5rem; top: -10rem; padding: 0.5rem 1rem;
  background: var(--bg); color: var(--link); border: 2px solid var(--link); z-index: 1; }
.skip-link:focus { top: 0.5rem; }
h1 { font-size: 2rem; line-height: 1.25; margin: 1.5rem 0 0.5rem; }
h2 { font-size: 1.5rem; margin: 2rem 0 0.75rem; }
h3 { font-size: 1.2rem; margin: 0 0 0.25rem; }
video { display: block; width: 100%; height: auto; background: #000; }
.download { margin: 0.5rem 0 1.5rem; }
.transcript { list-style: none; margin: 0; padding: 0; }
.transcript > li { display: flex; flex-wrap: wrap; gap: 0.75rem 1.25rem; padding: 1rem 0;
  border-top: 1px solid var(--line); }
.transcript img { flex: 0 0 auto; max-width: 100%; height: auto; border-radius: 4px;
  background: var(--panel); }
.transcript .entry { flex: 1 1 18rem; min-width: 0; }
.transcript .time { margin: 0; }
.transcript .text { margin: 0.25rem 0 0; white-space: pre-line; overflow-wrap: anywhere; }
.visually-hidden { position: absolute; width: 1px; height: 1px; margin: -1px; padding: 0;
  overflow: hidden; clip: rect(0 0 0 0); white-space: nowrap; border: 0; }
)";

// Optional: without it the times open the video file at that moment; with it they seek the
// video on the page and move the focus there.
constexpr const char* kScript = R"(document.addEventListener('click', function (event) {
  var link = event.target.closest ? event.target.closest('a[data-video]') : null;
  if (!link) { return; }
  var video = document.getElementById(link.getAttribute('data-video'));
  if (!video) { return; }
  event.preventDefault();
  video.currentTime = parseFloat(link.getAttribute('data-start'));
  video.focus();
  var playing = video.play();
  if (playing && playing.catch) { playing.catch(function () {}); }
});
)";

// The base64 alphabet has no quotes or markup characters, so the URL goes into an attribute
// without further escaping.
std::string vtt_data_url(const std::string& vtt) {
    return "data:text/vtt;charset=utf-8;base64," + services::encode_base64(vtt);
}

std::string language_name(std::string_view code) {
    const language::Language* row = language::find(code);
    // A code the language table does not know is shown as it is, so the captions menu still has a
    // label.
    return row ? std::string(row->own_name) : std::string(code);
}

// What a download is, said before its file name.
std::string download_label(const std::string& file) {
    // Only the last extension counts, dot included, and the comparison is case-sensitive; anything
    // unmatched gets the general label.
    const std::string extension = fs::path(file).extension().string();
    if (extension == ".m4b") {
        return "Audiobook with a chapter for every picture";
    }
    if (extension == ".mp3") {
        return "Audiobook as MP3, with a chapter for every picture";
    }
    if (extension == ".epub") {
        return "EPUB photo book that reads itself aloud";
    }
    return "Download";
}

} // namespace

fs::path sequence_page_path(const fs::path& video) {
    fs::path path = video;
    // Only the last extension is replaced: "trip.v2.mp4" gives "trip.v2.html".
    return path.replace_extension(".html");
}

fs::path per_picture_page_path(const fs::path& video_dir, const std::string& base) {
    // The suffix is appended to the name, not swapped in as an extension, so a base such as
    // "trip.v2" keeps its ".v2".
    return video_dir / (base + ".html");
}

std::string chapters_vtt_text(const std::vector<Chapter>& chapters) {
    std::string out = "WEBVTT\n\n";
    int number = 0;
    for (const Chapter& chapter : chapters) {
        // A cue must end after it starts, so empty or reversed chapters are left out. The number
        // advances only for chapters written: spans 0-4000, 4000-4000 and 4000-9000 come out as
        // chapter-1 and chapter-2.
        if (chapter.end_ms <= chapter.start_ms) {
            continue;
        }
        out += "chapter-" + std::to_string(++number) + "\n" + vtt_time(chapter.start_ms) + " --> " +
               vtt_time(chapter.end_ms) + "\n" + vtt_escape(chapter.title) + "\n\n";
    }
    return out;
}

std::string clock_text(long long ms) {
    // Part seconds are cut, not rounded, so 7999 ms reads "0:07". The hour appears only from 3600
    // s on: 765000 ms is "12:45" and 3723000 ms is "1:02:03".
    const long long s = std::max(0LL, ms) / 1000;
    char text[40];
    if (s >= 3600) {
        std::snprintf(text, sizeof text, "%lld:%02lld:%02lld", s / 3600, s / 60 % 60, s % 60);
    } else {
        std::snprintf(text, sizeof text, "%lld:%02lld", s / 60, s % 60);
    }
    return text;
}

std::string page_html(const WebPage& page) {
    // Escaped once here, because the value goes into several lang and srclang attributes below.
    const std::string lang = escape_html(page.language.empty() ? "en" : page.language);
    // The page's own words are English; the descriptions carry their language where it differs.
    const std::string text_lang = lang == "en" ? "" : " lang=\"" + lang + "\"";
    const std::string title = escape_html(page.title.empty() ? "Described pictures" : page.title);
    std::size_t picture_count = 0;
    for (const PageVideo& v : page.videos) {
        picture_count += v.pictures.size();
    }
    // Only one video holding several pictures gets the sequence wording; one video of a single
    // picture is introduced like the per-picture renders.
    const bool sequence = page.videos.size() == 1 && picture_count > 1;

    std::string h;
    h += "<!DOCTYPE html>\n<html lang=\"en\">\n<head>\n<meta charset=\"utf-8\">\n";
    h += "<meta name=\"viewport\" content=\"width=device-width, initial-scale=1\">\n";
    h += "<title>" + title + "</title>\n<style>\n" + kStyle + "</style>\n</head>\n<body>\n";
    h += "<a class=\"skip-link\" href=\"#transcript\">Skip to the transcript</a>\n";
    h += "<main>\n<h1" + text_lang + ">" + title + "</h1>\n";
    const std::string count =
        std::to_string(picture_count) + (picture_count == 1 ? " picture" : " pictures");
    if (sequence) {
        h += "<p>An audio-described video of " + count +
             ". The transcript below gives every description in writing, with the time its "
             "picture appears.</p>\n";
    } else {
        h += "<p>Audio-described videos of " + count +
             ", one video each. The transcript below gives every description in writing.</p>\n";
    }

    h += "<section aria-labelledby=\"videos-heading\">\n<h2 id=\"videos-heading\">" +
         std::string(page.videos.size() == 1 ? "Video" : "Videos") + "</h2>\n";
    for (std::size_t i = 0; i < page.videos.size(); ++i) {
        const PageVideo& v = page.videos[i];
        // The transcript loop below builds the same id from the same index, and its links find
        // their video by it. Both must change together.
        const std::string id = "video-" + std::to_string(i + 1);
        // Percent-encoding comes first and HTML escaping second. The encoded name has no markup
        // characters left, so the escaping cannot alter the URL.
        const std::string src = escape_html(url_segment(v.file_name));
        // A lone video takes its accessible name from the section heading; with several, each gets
        // a heading of its own to point to.
        std::string label_id = "videos-heading";
        if (page.videos.size() > 1) {
            label_id = id + "-heading";
            // Headings use the picture's own position so that they match the transcript. The loop
            // index stands in only when a video lists no pictures.
            const int position =
                v.pictures.empty() ? static_cast<int>(i + 1) : v.pictures.front().position;
            h += "<h3 id=\"" + label_id + "\">Picture " + std::to_string(position) + "</h3>\n";
        }
        // Asks the browser to load only metadata up front, which matters on a page with many
        // videos. The poster attribute is left out entirely when there are no bytes for it.
        h += "<video id=\"" + id + "\" controls preload=\"metadata\" aria-labelledby=\"" +
             label_id + "\" src=\"" + src + "\"" +
             (v.poster_jpeg.empty() ? std::string()
                                    : " poster=\"data:image/jpeg;base64," +
                                          services::encode_base64(v.poster_jpeg) + "\"") +
             ">\n";
        // The embedded track and the caption download further down are independent: either may be
        // present without the other. The default attribute makes the captions show unless the
        // reader's settings choose otherwise.
        if (!v.captions_vtt.empty()) {
            h += "<track kind=\"captions\" src=\"" + vtt_data_url(v.captions_vtt) +
                 "\" srclang=\"" + lang + "\" label=\"" +
                 escape_html(language_name(page.language)) + "\" default>\n";
        }
        if (!v.chapters_vtt.empty()) {
            h += "<track kind=\"chapters\" src=\"" + vtt_data_url(v.chapters_vtt) +
                 "\" srclang=\"" + lang + "\" label=\"Pictures\">\n";
        }
        // Content inside the video element is shown only by browsers that do not support the
        // element.
        h += "<p>This browser cannot play the video here: <a href=\"" + src + "\">open " +
             escape_html(v.file_name) + "</a>.</p>\n</video>\n";
        h += "<p class=\"download\"><a href=\"" + src + "\" download>Download the video (" +
             escape_html(v.file_name) + ")</a>";
        if (v.captions_file) {
            h += " · <a href=\"" + escape_html(url_segment(*v.captions_file)) +
                 "\" download>captions (" + escape_html(*v.captions_file) + ")</a>";
        }
        h += "</p>\n";
    }
    h += "</section>\n";
    // Without books the whole section is dropped, so no heading stands over an empty list.
    if (!page.downloads.empty()) {
        h += "<section aria-labelledby=\"books-heading\">\n<h2 id=\"books-heading\">Listen and "
             "read</h2>\n<ul class=\"download\">\n";
        for (const std::string& file : page.downloads) {
            // The label comes from a fixed set of plain phrases and needs no escaping; the file
            // name does, in the link and in the text.
            h += "<li><a href=\"" + escape_html(url_segment(file)) + "\" download>" +
                 download_label(file) + " (" + escape_html(file) + ")</a></li>\n";
        }
        h += "</ul>\n</section>\n";
    }

    // A tabindex of -1 lets the skip link move focus to the section without adding a stop to the
    // normal tab order.
    h += "<section id=\"transcript\" tabindex=\"-1\" aria-labelledby=\"transcript-heading\">\n"
         "<h2 id=\"transcript-heading\">Transcript</h2>\n<ol class=\"transcript\">\n";
    for (std::size_t i = 0; i < page.videos.size(); ++i) {
        const PageVideo& v = page.videos[i];
        const std::string id = "video-" + std::to_string(i + 1);
        for (const PagePicture& p : v.pictures) {
            const std::string position = std::to_string(p.position);
            const bool described = !p.description.empty();
            // Without a description the alternative text falls back to English words and the file
            // name. That is why the language attribute on the image and the paragraph is added
            // only for described pictures.
            const std::string alt =
                described ? p.description : "Picture " + position + ": " + p.file_name;
            h += "<li>\n";
            if (!p.thumbnail_jpeg.empty()) {
                h += "<img src=\"data:image/jpeg;base64," +
                     services::encode_base64(p.thumbnail_jpeg) + "\" width=\"" +
                     std::to_string(p.thumb_width) + "\" height=\"" +
                     std::to_string(p.thumb_height) + "\" alt=\"" + escape_html(alt) + "\"" +
                     (described ? text_lang : "") + ">\n";
            }
            h += "<div class=\"entry\">\n<h3>Picture " + position + "</h3>\n";
            // The start time appears three ways: for 7250 ms the link ends in "#t=7.250" for use
            // without script, data-start holds "7.250" for the script, and the reader sees "0:07".
            // The hidden words give the link a meaning when it is read out of context.
            h += "<p class=\"time\"><a href=\"" + escape_html(url_segment(v.file_name)) +
                 "#t=" + seconds_text(p.start_ms) + "\" data-video=\"" + id + "\" data-start=\"" +
                 seconds_text(p.start_ms) + "\"><span class=\"visually-hidden\">Play picture " +
                 position + " from </span>" + clock_text(p.start_ms) + "</a></p>\n";
            if (described) {
                h += "<p class=\"text\"" + text_lang + ">" + escape_html(p.description) + "</p>\n";
            } else {
                h += "<p class=\"text\">No description: this picture is shown without "
                     "narration.</p>\n";
            }
            h += "</div>\n</li>\n";
        }
    }
    h += "</ol>\n</section>\n</main>\n<script>\n" + std::string(kScript) + "</script>\n";
    h += "</body>\n</html>\n";
    return h;
}

std::string page_thumbnail(const Json& entry, int video_width, int video_height, int& width,
                           int& height, int long_edge) {
    // The scale brings the longer side to long_edge: 1920x1080 at 240 gives 0.125 and so 240x135.
    // Capping it at 1 below keeps a small video from being enlarged: 160x120 stays 160x120. The 1
    // in the maximum prevents a division by zero.
    const double scale = static_cast<double>(long_edge) / std::max({1, video_width, video_height});
    // A very flat or narrow frame could round to zero on its short side: 10000x10 at 240 gives a
    // height of 0.24. Each side is therefore at least one pixel.
    width = std::max(1, static_cast<int>(std::lround(video_width * std::min(1.0, scale))));
    height = std::max(1, static_cast<int>(std::lround(video_height * std::min(1.0, scale))));
    const vips::VImage image = imaging::render_framed(entry, width, height);
    void* buffer = nullptr;
    std::size_t size = 0;
    // The encoder allocates the buffer and passes its ownership here. Stripping leaves out the
    // metadata, which a small embedded image does not need.
    image.write_to_buffer(".jpg", &buffer, &size,
                          vips::VImage::option()->set("Q", 82)->set("strip", true));
    // The length is given explicitly because JPEG data contains zero bytes, which would end a C
    // string early. The copy must be made before the buffer is released.
    std::string bytes(static_cast<const char*>(buffer), size);
    // libvips allocates through GLib, so the memory goes back through g_free and not free or
    // delete.
    g_free(buffer);
    return bytes;
}

void write_page_file(const fs::path& path, const std::string& text, unsigned mode) {
    std::random_device rd;
    char suffix[16];
    std::snprintf(suffix, sizeof suffix, "%08x", static_cast<unsigned>(rd()));
    // The temporary file sits in the target's own folder so that the rename stays within one file
    // system. The random suffix keeps writers of the same page from sharing a partial file.
    const fs::path temp =
        path.parent_path() / ("." + path.filename().string() + ".partial-" + suffix);
    const std::string failure = "Couldn't write " + path.filename().string() + ".";
    std::ofstream out(temp, std::ios::binary | std::ios::trunc);
    out << text;
    // Closing flushes what is still buffered, so a full disk shows up in the stream state checked
    // below, before the old page is replaced.
    out.close();
    std::error_code ec;
    // The mask allows only read and write bits: 0755 becomes 0644. Setting the mode explicitly
    // makes it independent of the process umask.
    if (!out || ::chmod(temp.c_str(), static_cast<mode_t>(mode & 0666)) != 0) {
        // The error code form does not throw, so a failed cleanup cannot take the place of the
        // readable message.
        fs::remove(temp, ec);
        throw std::runtime_error(failure);
    }
    // Until this succeeds, `path` still holds its earlier content, or nothing if the page is new.
    fs::rename(temp, path, ec);
    if (ec) {
        fs::remove(temp, ec);
        throw std::runtime_error(failure);
    }
}

} // namespace tav::pipeline
