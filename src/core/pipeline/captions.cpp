#include "core/pipeline/captions.h"
#include "core/language.h"

#include "core/project/document.h"
#include "core/project/entry.h"
#include "core/services/text.h"

#include "core/unique_fd.h"

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <fcntl.h>
#include <fstream>
#include <numeric>
#include <random>
#include <stdexcept>
#include <sys/stat.h>
#include <system_error>

namespace tav::pipeline {

namespace fs = std::filesystem;
using services::ends_clause;
using services::ends_sentence;

namespace {

using Words = std::vector<std::u32string>;

bool is_separator(char32_t c) {
    // Control characters would break a cue's line structure; they separate words like spaces.
    return services::is_unicode_space(c) || c < 0x20 || c == 0x7F;
}

// Returns words of 1 to kCaptionLineChars characters, never an empty one; wrap relies on this when
// it puts a word on a line of its own. Empty or all-blank text gives no words.
Words split_words(std::string_view text) {
    Words words;
    std::u32string word;
    for (const char32_t c : services::to_code_points(text)) {
        if (is_separator(c)) {
            if (!word.empty()) {
                words.push_back(std::move(word));
                // A moved-from string has an unspecified value, so it is emptied before it
                // collects the next word.
                word.clear();
            }
        } else {
            word.push_back(c);
        }
    }
    if (!word.empty()) {
        words.push_back(std::move(word));
    }
    // A word longer than a line is cut into line-long pieces: no line may exceed the limit.
    Words fitted;
    for (auto& w : words) {
        // A word of 100 characters becomes pieces of 42, 42 and 16; a word within the limit passes
        // through as one piece.
        for (std::size_t at = 0; at < w.size(); at += kCaptionLineChars) {
            fitted.push_back(w.substr(at, kCaptionLineChars));
        }
    }
    return fitted;
}

// Greedy wrap of words[first, last) into lines of at most kCaptionLineChars.
std::vector<std::u32string> wrap(const Words& words, std::size_t first, std::size_t last) {
    std::vector<std::u32string> lines;
    for (std::size_t i = first; i < last; ++i) {
        // The extra 1 is the joining space: a line of 36 characters takes a word of 5 (42 in all),
        // but a word of 6 starts a new line.
        if (!lines.empty() && lines.back().size() + 1 + words[i].size() <= kCaptionLineChars) {
            lines.back() += U' ';
            lines.back() += words[i];
        } else {
            lines.push_back(words[i]);
        }
    }
    return lines;
}

// Splits one sentence into cues that fit in two lines each.
void split_sentence(const Words& words, std::size_t first, std::size_t last,
                    std::vector<std::vector<std::u32string>>& cues) {
    while (first < last) {
        // The most words from `first` that still fit in two lines.
        std::size_t fit = first + 1;
        // One word fits by itself, so the search starts there and each round of the outer loop
        // makes progress. Adding a word can't lower the greedy line count, so the first failure
        // ends the search.
        while (fit < last && wrap(words, first, fit + 1).size() <= kCaptionMaxLines) {
            ++fit;
        }
        std::size_t cut = fit;
        if (fit < last) {
            // Prefer a comma, unless it would leave a cue of a few words only.
            std::size_t chars = 0;
            // length_at[j] is the size of the first j words, counting one space after each; after
            // the loop chars is the size of everything that fits.
            std::vector<std::size_t> length_at(fit - first + 1, 0);
            for (std::size_t i = first; i < fit; ++i) {
                chars += words[i].size() + 1;
                length_at[i - first + 1] = chars;
            }
            // Tries the latest comma first and accepts it when the part before it has at least a
            // third of the fitting characters. With 80 that fit, a comma at 27 passes (81 >= 80)
            // and one at 20 does not (60 < 80). Single words are not tried, and without a suitable
            // comma the cue keeps all the words that fit.
            for (std::size_t i = fit; i > first + 1; --i) {
                if (ends_clause(words[i - 1]) && length_at[i - first] * 3 >= chars) {
                    cut = i;
                    break;
                }
            }
        }
        cues.push_back(wrap(words, first, cut));
        first = cut;
    }
}

std::string utf8(const std::u32string& text) {
    return services::to_utf8(text);
}

// Counts each line break as one character, because it stands for the space the wrap removed. A
// cue's weight thus doesn't depend on where its lines break.
std::size_t cue_chars(const std::vector<std::string>& lines) {
    std::size_t n = lines.empty() ? 0 : lines.size() - 1;
    for (const auto& line : lines) {
        n += services::to_code_points(line).size();
    }
    return n;
}

// Whole-millisecond shares of `total` in proportion to `weights`, with every share at least
// `floor_ms` when total allows that for all; the shares add up to `total` exactly.
std::vector<long long> shares(const std::vector<std::size_t>& weights, long long total,
                              long long floor_ms) {
    const std::size_t n = weights.size();
    std::vector<bool> fixed(n, false);
    // The floor holds for all or for none: three cues in 2500 ms can't each have 1000 ms, so they
    // are shared purely by weight.
    if (floor_ms * static_cast<long long>(n) > total) {
        floor_ms = 0;
    }
    std::vector<double> exact(n, 0.0);
    // Raising a small share to the floor takes time from the others, which may push another below
    // it, so rounds repeat until none is newly fixed. Weights 10, 30 and 60 over 5000 ms first
    // give 500, 1500 and 3000; the first is fixed at 1000 and the other two split 4000 into 1333.3
    // and 2666.7.
    for (bool changed = true; changed;) {
        changed = false;
        long long rest = total;
        double weight = 0;
        for (std::size_t i = 0; i < n; ++i) {
            if (fixed[i]) {
                rest -= floor_ms;
            } else {
                weight += static_cast<double>(weights[i]);
            }
        }
        for (std::size_t i = 0; i < n; ++i) {
            if (fixed[i]) {
                exact[i] = static_cast<double>(floor_ms);
                continue;
            }
            exact[i] = weight > 0
                           ? static_cast<double>(rest) * static_cast<double>(weights[i]) / weight
                           : 0.0;
            if (exact[i] < static_cast<double>(floor_ms)) {
                fixed[i] = true;
                changed = true;
            }
        }
    }
    // Largest remainders: every share is at least its whole part, so a floor stays a floor.
    std::vector<long long> out(n);
    long long given = 0;
    for (std::size_t i = 0; i < n; ++i) {
        // Cutting off the fractions can leave the sum short of total: 1000, 1333 and 2666 make
        // 4999, and the missing millisecond goes to the third share, whose fraction is largest.
        out[i] = static_cast<long long>(exact[i]);
        given += out[i];
    }
    std::vector<std::size_t> order(n);
    std::iota(order.begin(), order.end(), 0);
    // A stable sort gives the earlier cue the extra millisecond when fractions are equal, so the
    // same input yields the same timing.
    std::stable_sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) {
        return exact[a] - static_cast<double>(out[a]) > exact[b] - static_cast<double>(out[b]);
    });
    // The index wraps around, so more than n leftover milliseconds can be handed out, as happens
    // when all weights are zero.
    for (std::size_t k = 0; given < total && n > 0; k = (k + 1) % n) {
        ++out[order[k]];
        ++given;
    }
    return out;
}

// 3723004 ms with a comma gives 01:02:03,004. Hours are padded to two digits but may grow wider.
// SubRip uses a comma before the milliseconds, WebVTT a dot.
std::string timestamp(long long ms, char decimal) {
    char text[40];
    std::snprintf(text, sizeof text, "%02lld:%02lld:%02lld%c%03lld", ms / 3600000, ms / 60000 % 60,
                  ms / 1000 % 60, decimal, ms % 1000);
    return text;
}

// An ampersand or a less-than sign would start an entity or a tag in WebVTT, and escaping the
// greater-than sign keeps an arrow in the narration from looking like a timing line. Going byte by
// byte is fine because no byte of a multi-byte UTF-8 character equals an ASCII one.
std::string vtt_escape(const std::string& line) {
    std::string out;
    for (const char c : line) {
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
        default:
            out += c;
        }
    }
    return out;
}

// U+2060 WORD JOINER: invisible and never a line break. Put inside a sequence that a subtitle
// reader takes as markup or timing, it breaks the sequence and leaves the text reading the same.
constexpr std::string_view kJoiner = "\u2060";

// Who reads a cue's text: a SubRip reader (FFmpeg's, libass's behind it, players'), or FFmpeg
// reading the encoder's feed as plain text, where only the mov_text encoder's own markup counts.
enum class Reader { SubRip, PlainText };

bool at_entity(const std::string& line, std::size_t at) {
    std::size_t end = at + 1;
    while (end < line.size() &&
           (std::isalnum(static_cast<unsigned char>(line[end])) != 0 || line[end] == '#')) {
        ++end;
    }
    return end > at + 1 && end < line.size() && line[end] == ';';
}

// Whether the character at `i` opens what `reader` would not show as text: <tags>, {\overrides}
// and {Y:styles}, \N \n \h line breaks and spaces, &entities; and "-->", which starts a new cue
// in a SubRip file wherever it stands.
bool opens_markup(const std::string& line, std::size_t i, Reader reader) {
    const char c = line[i];
    const char next = i + 1 < line.size() ? line[i + 1] : '\0';
    if (i >= 1 && line.compare(i - 1, 3, "-->") == 0) {
        return true;
    }
    if (c == '\\' && next != '\0') {
        const std::string_view escapes = reader == Reader::SubRip ? "nNh{}" : "nNh";
        return escapes.find(next) != std::string_view::npos;
    }
    if (reader == Reader::PlainText) {
        return c == '{' && next == '\\';
    }
    return c == '<' || c == '{' || (c == '&' && at_entity(line, i));
}

// The line with a word joiner after every character that opens markup for `reader`.
std::string neutralised(const std::string& line, Reader reader) {
    std::string out;
    for (std::size_t i = 0; i < line.size(); ++i) {
        out += line[i];
        if (opens_markup(line, i, reader)) {
            out += kJoiner;
        }
    }
    return out;
}

std::string subrip_text(const std::vector<Cue>& cues, Reader reader) {
    std::string out;
    for (std::size_t i = 0; i < cues.size(); ++i) {
        out += std::to_string(i + 1) + "\n" + timestamp(cues[i].start_ms, ',') + " --> " +
               timestamp(cues[i].end_ms, ',') + "\n";
        for (const auto& line : cues[i].lines) {
            out += neutralised(line, reader) + "\n";
        }
        out += "\n";
    }
    return out;
}

// These five characters have a meaning in the FFmetadata format and need a backslash before them:
// A=B is written as A\=B.
std::string metadata_escape(const std::string& text) {
    std::string out;
    for (const char c : text) {
        if (c == '=' || c == ';' || c == '#' || c == '\\' || c == '\n') {
            out += '\\';
        }
        out += c;
    }
    return out;
}

// Writes `text` to `target` through a hidden name in the same folder, so that a reader never
// sees half a file, with the permission bits `mode`.
void write_whole(const fs::path& target, const std::string& text, mode_t mode) {
    // The random suffix lets two writers of the same target work on different temporary files.
    std::random_device rd;
    char suffix[16];
    std::snprintf(suffix, sizeof suffix, "%08x", static_cast<unsigned>(rd()));
    const fs::path temp =
        target.parent_path() / ("." + target.filename().string() + ".partial-" + suffix);
    std::ofstream out(temp, std::ios::binary | std::ios::trunc);
    out << text;
    out.close();
    std::error_code ec;
    // The stream is tested after close, so an error while flushing the last bytes counts too. The
    // mode is set before the rename, so the file appears under its real name with its final
    // permissions.
    if (!out || ::chmod(temp.c_str(), mode) != 0) {
        fs::remove(temp, ec);
        throw std::runtime_error("Couldn't write the captions " + target.filename().string() + ".");
    }
    fs::rename(temp, target, ec);
    if (ec) {
        fs::remove(temp, ec);
        throw std::runtime_error("Couldn't write the captions " + target.filename().string() + ".");
    }
}

// "NOTE Captions of {video}, made by Tavelorin", the name escaped so that no name can end the
// note or pose as a cue timing ("-->").
std::string captions_note(const fs::path& video) {
    static constexpr char kHex[] = "0123456789ABCDEF";
    std::string name;
    for (const char c : video.filename().string()) {
        const auto u = static_cast<unsigned char>(c);
        if (u < 0x20 || u >= 0x7f || c == '%' || c == '>') {
            name += '%';
            name += kHex[u >> 4];
            name += kHex[u & 15];
        } else {
            name += c;
        }
    }
    return "NOTE Captions of " + name + ", made by Tavelorin\n\n";
}

} // namespace

std::string vtt_file_text(const fs::path& video, const std::vector<Cue>& cues) {
    const std::string body = vtt_text(cues); // "WEBVTT\n\n" and the cues
    return body.substr(0, 8) + captions_note(video) + body.substr(8);
}

std::optional<std::string> read_own_captions(const fs::path& video) {
    const fs::path path = caption_paths(video)[1];
    const UniqueFd fd(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    struct stat info {};
    if (!fd || ::fstat(fd.get(), &info) != 0 || !S_ISREG(info.st_mode) ||
        static_cast<std::uintmax_t>(info.st_size) > kMaxCaptionFileBytes) {
        return std::nullopt;
    }
    std::string text(static_cast<std::size_t>(info.st_size), '\0');
    std::size_t got = 0;
    while (got < text.size()) {
        const ssize_t n = ::read(fd.get(), text.data() + got, text.size() - got);
        if (n <= 0) {
            return std::nullopt;
        }
        got += static_cast<std::size_t>(n);
    }
    if (!text.starts_with("WEBVTT\n\n" + captions_note(video))) {
        return std::nullopt;
    }
    return text;
}

std::string caption_language_tag(const Json& project) {
    return language::caption_tag(project::description_language(project));
}

std::vector<std::vector<std::string>> caption_cue_lines(std::string_view text) {
    const Words words = split_words(text);
    std::vector<std::vector<std::u32string>> cues;
    std::size_t start = 0;
    for (std::size_t i = 0; i < words.size(); ++i) {
        // The last word closes a sentence even without a mark, so trailing text isn't lost. Every
        // sentence starts a new cue, which chapter_title depends on.
        if (ends_sentence(words[i]) || i + 1 == words.size()) {
            split_sentence(words, start, i + 1, cues);
            start = i + 1;
        }
    }
    std::vector<std::vector<std::string>> out;
    for (const auto& cue : cues) {
        std::vector<std::string> lines;
        for (const auto& line : cue) {
            lines.push_back(utf8(line));
        }
        out.push_back(std::move(lines));
    }
    return out;
}

std::vector<Cue> narration_cues(std::string_view text, long long start_ms, long long length_ms) {
    const auto texts = caption_cue_lines(text);
    if (texts.empty() || length_ms <= 0) {
        return {};
    }
    std::vector<std::size_t> weights;
    for (const auto& lines : texts) {
        weights.push_back(cue_chars(lines));
    }
    // The lengths add up to length_ms, so the last cue ends exactly at start_ms + length_ms.
    const std::vector<long long> lengths = shares(weights, length_ms, kCaptionMinCueMs);
    std::vector<Cue> cues;
    long long at = start_ms;
    for (std::size_t i = 0; i < texts.size(); ++i) {
        // Each cue ends at the very millisecond the next begins: lengths of 1000 and 1500 from 200
        // give 200 to 1200 and 1200 to 2700.
        cues.push_back({at, at + lengths[i], texts[i]});
        at += lengths[i];
    }
    return cues;
}

std::string srt_text(const std::vector<Cue>& cues) {
    return subrip_text(cues, Reader::SubRip);
}

std::string subtitle_feed_text(const std::vector<Cue>& cues) {
    return subrip_text(cues, Reader::PlainText);
}

std::string vtt_text(const std::vector<Cue>& cues) {
    std::string out = "WEBVTT\n\n";
    for (const Cue& cue : cues) {
        out += timestamp(cue.start_ms, '.') + " --> " + timestamp(cue.end_ms, '.') + "\n";
        for (const auto& line : cue.lines) {
            out += vtt_escape(line) + "\n";
        }
        out += "\n";
    }
    return out;
}

std::vector<fs::path> caption_paths(const fs::path& video) {
    fs::path srt = video;
    fs::path vtt = video;
    // The order matters: callers take index 0 as SubRip and index 1 as WebVTT. Only the last
    // extension is replaced, so a.b.mp4 gives a.b.srt.
    return {srt.replace_extension(".srt"), vtt.replace_extension(".vtt")};
}

void write_caption_files(const fs::path& video, const std::vector<Cue>& cues) {
    struct stat info {};
    const mode_t mode = ::stat(video.c_str(), &info) == 0 ? (info.st_mode & 0666) : 0644;
    const auto paths = caption_paths(video);
    write_whole(paths[0], srt_text(cues), mode);
    write_whole(paths[1], vtt_file_text(video, cues), mode);
}

void write_subtitle_feed(const fs::path& path, const std::vector<Cue>& cues) {
    write_whole(path, subtitle_feed_text(cues), 0600);
}

void remove_caption_files(const fs::path& video) {
    for (const fs::path& path : caption_paths(video)) {
        std::error_code ec;
        // The link itself is examined, not what it points to, so a symbolic link or a folder of
        // that name stays. Errors are ignored, and a missing file simply isn't a regular one.
        if (fs::is_regular_file(fs::symlink_status(path, ec))) {
            fs::remove(path, ec);
        }
    }
}

void place_caption_files(const fs::path& video, const std::vector<Cue>& cues,
                         const Callbacks& callbacks) {
    if (cues.empty()) {
        remove_caption_files(video);
        return;
    }
    try {
        write_caption_files(video, cues);
    } catch (const std::exception& e) {
        callbacks.log(std::string("  WARNING: ") + e.what());
    }
}

std::string short_alt_text(const Json& entry) {
    // The first sentence: cues up to the one that ends it.
    std::u32string sentence;
    for (const auto& lines : caption_cue_lines(project::EntryView(entry).description())) {
        for (const auto& line : lines) {
            const std::u32string part = services::to_code_points(line);
            sentence += (sentence.empty() ? U"" : U" ") + part;
        }
        if (ends_sentence(services::to_code_points(lines.back()))) {
            break;
        }
    }
    return utf8(sentence);
}

std::string chapter_title(int position, const Json& entry) {
    const std::string prefix = std::to_string(position) + ". ";
    std::u32string sentence = services::to_code_points(short_alt_text(entry));
    if (sentence.empty()) {
        std::string name = fs::path(project::EntryView(entry).source_path()).filename().string();
        return prefix + project::clean_text(name.empty() ? "image" : name);
    }
    if (sentence.size() > kChapterTitleChars) {
        // Cut before the word the limit falls in, when there is an earlier word to keep.
        const bool mid_word = sentence[kChapterTitleChars - 1] != U' ';
        sentence.resize(kChapterTitleChars - 1);
        const std::size_t space = sentence.rfind(U' ');
        if (mid_word && space != std::u32string::npos) {
            sentence.resize(space);
        }
        while (!sentence.empty() && (sentence.back() == U' ' || sentence.back() == U',')) {
            sentence.pop_back();
        }
        sentence += U'\u2026';
    }
    return prefix + utf8(sentence);
}

std::string ffmetadata_text(const std::vector<Chapter>& chapters) {
    // The format needs this line first; the time base of 1/1000 in each chapter makes START and
    // END milliseconds.
    std::string out = ";FFMETADATA1\n";
    for (const Chapter& c : chapters) {
        out += "[CHAPTER]\nTIMEBASE=1/1000\nSTART=" + std::to_string(c.start_ms) +
               "\nEND=" + std::to_string(c.end_ms) + "\ntitle=" + metadata_escape(c.title) + "\n";
    }
    return out;
}

} // namespace tav::pipeline
