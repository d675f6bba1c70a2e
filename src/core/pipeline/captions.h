// Captions and chapters: the narration split into short timed cues (SRT, WebVTT and the video's
// own subtitle stream), and one titled chapter per picture of a combined video.
#pragma once

#include "core/callbacks.h"

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tav::pipeline {

// The longest caption line, in characters, and the most lines a cue holds.
inline constexpr std::size_t kCaptionLineChars = 42;
inline constexpr std::size_t kCaptionMaxLines = 2;
// The shortest a cue is made when the narration is long enough to give every cue that much.
inline constexpr long long kCaptionMinCueMs = 1000;
// A chapter title's description part is at most this many characters.
inline constexpr std::size_t kChapterTitleChars = 60;

struct Cue {
    long long start_ms = 0;
    long long end_ms = 0;
    std::vector<std::string> lines;
};

struct Chapter {
    long long start_ms = 0;
    long long end_ms = 0;
    std::string title;
};

// The three-letter language tag of the project's captions (the narration's language).
std::string caption_language_tag(const Json& project);

// The narrated text cut into cue texts, each as its lines: split at sentence ends, and a sentence
// that does not fit in two lines split again at a comma or else a space. Lines are at most
// kCaptionLineChars characters; white space runs count as one space.
std::vector<std::vector<std::string>> caption_cue_lines(std::string_view text);

// The cues of one narration heard from `start_ms` for `length_ms`: each gets a share of that span
// in proportion to its characters, at least kCaptionMinCueMs when the span allows it for all.
// The cues follow each other without overlap and never leave the span. Empty text or span: none.
std::vector<Cue> narration_cues(std::string_view text, long long start_ms, long long length_ms);

// The cues as SubRip and as WebVTT text. SubRip has no escapes: what its readers would take as
// markup or timing (<b>, {\i1}, \N, &lt;, "-->") gets an invisible word joiner (U+2060) inside,
// so that the text reads exactly as narrated and no cue is added or lost. WebVTT escapes instead.
std::string srt_text(const std::vector<Cue>& cues);
std::string vtt_text(const std::vector<Cue>& cues);
// The cues as SubRip for the encoder's mov_text stream, which FFmpeg reads as plain text (see
// media::Companions): only what the mov_text encoder itself takes as markup ({\, \N, \n, \h) and
// "-->" get a word joiner, so the stream's text is the narration's, character for character.
std::string subtitle_feed_text(const std::vector<Cue>& cues);

// "{stem}.srt" and "{stem}.vtt" beside a video.
std::vector<std::filesystem::path> caption_paths(const std::filesystem::path& video);

// The largest captions file beside a video that a page carries inside it.
inline constexpr std::uintmax_t kMaxCaptionFileBytes = 4u << 20;

// The WebVTT file written beside `video`: vtt_text with a note after the header that names the
// video, so that the file can later be told apart from any other file of that name.
std::string vtt_file_text(const std::filesystem::path& video, const std::vector<Cue>& cues);

// The captions file beside `video` when it is the one written for that video: a regular file
// (never through a link), at most kMaxCaptionFileBytes, beginning with the header and note of
// vtt_file_text. Anything else is nothing: a page never carries another file's contents.
std::optional<std::string> read_own_captions(const std::filesystem::path& video);

// Writes both caption files beside `video`, each complete or not at all, with the video's
// permission bits. Throws with a readable sentence when one cannot be written.
void write_caption_files(const std::filesystem::path& video, const std::vector<Cue>& cues);
// Writes subtitle_feed_text to `path` (a scratch file), complete or not at all.
void write_subtitle_feed(const std::filesystem::path& path, const std::vector<Cue>& cues);
// Removes caption files left beside `video` by an earlier render of the same name.
void remove_caption_files(const std::filesystem::path& video);
// After `video` is in place: writes its caption files, or removes old ones when it has no cues
// (players load them by name and would show them with the new video). A failed write is only
// a warning in the log: the video stands.
void place_caption_files(const std::filesystem::path& video, const std::vector<Cue>& cues,
                         const Callbacks& callbacks);

// The short text that stands for a picture where there is no room for its description: a
// chapter's title, a book picture's alt text. For now the description's first sentence (white
// space runs as one space); empty for a picture without description.
std::string short_alt_text(const Json& entry);

// "{position}. {short_alt_text, cut at 60 characters with …}", or the picture's file name when
// it has no description.
std::string chapter_title(int position, const Json& entry);
// The chapters as an FFmetadata file's text (times in milliseconds).
std::string ffmetadata_text(const std::vector<Chapter>& chapters);

} // namespace tav::pipeline
