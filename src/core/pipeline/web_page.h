// The web page written beside the videos: each video with its captions and chapters, and a
// transcript (time, thumbnail, description) of every picture, in one file that works from a disk
// or any web server.
#pragma once

#include "core/callbacks.h"
#include "core/pipeline/captions.h"

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace tav::pipeline {

// The thumbnails inside the page are at most this many pixels on their long side, and a
// sequence's poster (the frame shown before it plays) this many.
inline constexpr int kPageThumbLongEdge = 240;
inline constexpr int kPagePosterLongEdge = 640;

// One picture in the transcript.
struct PagePicture {
    int position = 0;           // 1-based, in the order of the videos
    long long start_ms = 0;     // where it begins in its video
    std::string file_name;      // the picture's own file name, for pictures without text
    std::string description;    // may be empty
    std::string thumbnail_jpeg; // JPEG bytes; empty: no thumbnail
    int thumb_width = 0;
    int thumb_height = 0;
};

// One video on the page and the pictures it shows, in order. The tracks are carried inside the
// page: a browser refuses a track file beside a page opened from a disk.
struct PageVideo {
    std::string file_name;                    // beside the page: "holiday_sequence.mp4"
    std::optional<std::string> captions_file; // its .vtt beside it, offered as a download
    std::string captions_vtt;                 // WebVTT captions; empty: no captions track
    std::string chapters_vtt;                 // WebVTT chapters; empty: no chapters track
    std::string poster_jpeg;                  // JPEG bytes of its first picture; may be empty
    std::vector<PagePicture> pictures;
};

struct WebPage {
    std::string title;
    std::string language = "en"; // the descriptions' language code (BCP 47: "en", "de")
    std::vector<PageVideo> videos;
    // Files beside the page offered as downloads: the books ("holiday.m4b", "holiday.epub").
    std::vector<std::string> downloads;
};

// The page of a sequence video: "{stem}.html" beside it.
std::filesystem::path sequence_page_path(const std::filesystem::path& video);
// The page of a render of one video per picture: "{base}.html" in the videos' folder.
std::filesystem::path per_picture_page_path(const std::filesystem::path& video_dir,
                                            const std::string& base);

// The chapters as a WebVTT chapters track.
std::string chapters_vtt_text(const std::vector<Chapter>& chapters);

// The page's HTML: only relative links, everything from outside escaped, readable without
// script (a short script makes the transcript's times seek the video in place).
std::string page_html(const WebPage& page);

// "0:07", "12:45", "1:02:03".
std::string clock_text(long long ms);

// A picture's framed thumbnail (the video's framing) as JPEG bytes at most `long_edge` on its
// long side; sets the size. Loading errors pass through.
std::string page_thumbnail(const Json& entry, int video_width, int video_height, int& width,
                           int& height, int long_edge = kPageThumbLongEdge);

// Writes `text` to `path` complete or not at all, with `mode` as its permission bits.
// Throws with a readable sentence on failure.
void write_page_file(const std::filesystem::path& path, const std::string& text,
                     unsigned mode = 0644);

} // namespace tav::pipeline
