/*
 * Builds one FFmpeg command line and runs it. The inputs come first and are numbered as they are
 * added: the sound's own, then the cover, then the chapter list; the output sections refer to them
 * by those numbers. When several files are wanted, the mix is split in the filter graph and each
 * section takes the next label. FFmpeg applies output options to the file named after them, so a
 * section must be complete before its path is appended.
 */
#include "core/pipeline/audiobook.h"

#include "core/config.h"
#include "core/media/process.h"
#include "core/media/tools.h"

#include <fstream>
#include <stdexcept>

namespace tav::pipeline {

namespace fs = std::filesystem;

namespace {

void append(std::vector<std::string>& to, const std::vector<std::string>& more) {
    to.insert(to.end(), more.begin(), more.end());
}

std::vector<std::string> aac_options() {
    return {"-c:a", "aac",
            "-b:a", config::get_string("AAC_BITRATE"),
            "-ar",  std::to_string(config::get_int("TTS_SAMPLE_RATE")),
            "-ac",  "2"};
}

// The tags a player lists the book by. The metadata comes from the chapter list (which carries
// the chapters' titles and no other tag), never from the sound's inputs.
std::vector<std::string> book_tags(const AudioBookMeta& meta, const std::string& chapters_input) {
    // With "-1" FFmpeg copies no global tags; left to its default it would take them from the
    // first input, which is sound.
    return {"-map_metadata", chapters_input.empty() ? "-1" : chapters_input,
            "-metadata",     "title=" + meta.title,
            "-metadata",     "album=" + meta.title,
            "-metadata",     "genre=Audiobook"};
}

} // namespace

void encode_audio_books(const media::SoundInputs& sound, const std::vector<Chapter>& chapters,
                        const AudioBookMeta& meta, const AudioBookFiles& files,
                        const fs::path& temp_dir) {
    const int outputs = (files.m4b ? 1 : 0) + (files.mp3 ? 1 : 0) + (files.m4a ? 1 : 0);
    if (outputs == 0) {
        return;
    }
    std::vector<std::string> cmd = {fs::path(media::get_ffmpeg()).string(), "-hide_banner",
                                    "-nostats"};
    append(cmd, sound.inputs);
    // Input numbers go on after the sound's: with sound.count 2 the cover is input 2 and the
    // chapter list 3, or 2 when there is no cover.
    int next_input = sound.count;
    std::string cover_input;
    if (meta.cover_jpeg) {
        append(cmd, {"-i", meta.cover_jpeg->string()});
        cover_input = std::to_string(next_input++);
    }
    std::string chapters_input;
    if (!chapters.empty()) {
        const fs::path list = temp_dir / "book_chapters.txt";
        std::ofstream file(list, std::ios::binary | std::ios::trunc);
        file << ffmetadata_text(chapters);
        file.close();
        // Checked after close(), which flushes, so a disk that fills up on the last write is
        // noticed too.
        if (!file) {
            throw std::runtime_error("Couldn't write the list of chapters.");
        }
        append(cmd, {"-f", "ffmetadata", "-i", list.string()});
        chapters_input = std::to_string(next_input++);
    }

    // One decode and one mix of the sound, split for every file that encodes it.
    std::string graph = sound.graph;
    std::vector<std::string> labels;
    // A filter output can be mapped only once, so a second file needs a split; a single file maps
    // the sound's output as it stands.
    if (outputs == 1) {
        labels.push_back(sound.output);
    } else {
        // Inside a graph a stream must stand in brackets. An output of "0:a" with no graph and two
        // files becomes "[0:a]asplit=2[book0][book1]".
        const std::string source =
            sound.output.front() == '[' ? sound.output : "[" + sound.output + "]";
        std::string split = source + "asplit=" + std::to_string(outputs);
        for (int i = 0; i < outputs; ++i) {
            labels.push_back("[book" + std::to_string(i) + "]");
            split += labels.back();
        }
        graph = graph.empty() ? split : graph + ";" + split;
    }
    if (!graph.empty()) {
        append(cmd, {"-filter_complex", graph});
    }
    // Steps through the labels in the order m4b, mp3, m4a. `outputs` counts the same three
    // conditions, so there is a label for each section.
    std::size_t label = 0;
    // The JPEG is copied without encoding it again, and attached_pic marks it as artwork instead
    // of a video track.
    const auto artwork = [&](std::vector<std::string>& to) {
        if (!cover_input.empty()) {
            append(to, {"-map", cover_input + ":v", "-c:v", "copy", "-disposition:v:0",
                        "attached_pic"});
        }
    };
    const auto chapter_marks = [&](std::vector<std::string>& to) {
        // Without "-1" FFmpeg would copy chapters from the first input that has some.
        append(to, {"-map_chapters", chapters_input.empty() ? "-1" : chapters_input});
    };
    if (files.m4b) {
        append(cmd, {"-map", labels[label++]});
        append(cmd, aac_options());
        artwork(cmd);
        chapter_marks(cmd);
        append(cmd, book_tags(meta, chapters_input));
        // iTunes' media kind 2 is "audiobook": players file it with the books, not the music.
        append(cmd,
               {"-metadata", "media_type=2", "-metadata:s:a:0", "language=" + meta.language_tag,
                "-movflags", "+faststart", "-f", "ipod", "-y", files.m4b->string()});
    }
    if (files.mp3) {
        append(cmd, {"-map", labels[label++], "-c:a", "libmp3lame", "-b:a", kMp3Bitrate, "-ar",
                     std::to_string(config::get_int("TTS_SAMPLE_RATE")), "-ac", "2"});
        artwork(cmd);
        // This option addresses the output's video stream, which exists only with a cover.
        if (!cover_input.empty()) {
            append(cmd, {"-metadata:s:v:0", "comment=Cover (front)"});
        }
        chapter_marks(cmd);
        append(cmd, book_tags(meta, chapters_input));
        // ID3v2.3: the version most players read, CHAP and CTOC included.
        append(cmd, {"-metadata", "language=" + meta.language_tag, "-id3v2_version", "3",
                     "-write_id3v1", "0", "-f", "mp3", "-y", files.mp3->string()});
    }
    if (files.m4a) {
        append(cmd, {"-map", labels[label++]});
        append(cmd, aac_options());
        // The chapter list is still an input of this command when there are chapters, so both
        // marks and tags have to be switched off here.
        append(cmd, {"-map_chapters", "-1", "-map_metadata", "-1", "-movflags", "+faststart", "-f",
                     "mp4", "-y", files.m4a->string()});
    }
    media::RunOptions options;
    options.capture = true;
    options.check = true;
    media::run_tracked(cmd, options);
}

} // namespace tav::pipeline
