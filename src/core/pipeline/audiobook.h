// The audiobook files: the books' prepared sound encoded in one FFmpeg run into each file asked
// for, with a chapter per picture, the project's name, its language and the cover picture.
#pragma once

#include "core/media/encode.h"
#include "core/pipeline/captions.h"

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace tav::pipeline {

// The MP3 copy's bit rate: constant, so that players seek to a chapter exactly.
inline constexpr const char* kMp3Bitrate = "128k";

struct AudioBookMeta {
    std::string title;
    std::string language_tag = "eng"; // three letters
    std::optional<std::filesystem::path> cover_jpeg;
};

// Where each file goes; absent ones are not made.
struct AudioBookFiles {
    // AAC in MP4 (the iPod flavour players take as an audiobook): the chapters both as a
    // QuickTime chapter track and as a Nero chapter list, the cover as its artwork.
    std::optional<std::filesystem::path> m4b;
    // MP3 with ID3v2.3 tags: the chapters as CHAP frames under a CTOC, the cover as APIC.
    std::optional<std::filesystem::path> mp3;
    // Plain AAC in MP4 for the EPUB's read-aloud: no chapters, no cover, no tags.
    std::optional<std::filesystem::path> m4a;
};

// Encodes `sound` (prepared as for a video: its inputs and graph) into every file of `files`.
// `temp_dir` holds the chapter list. Throws ProcessError when FFmpeg fails; the files written
// so far are then the caller's to remove.
void encode_audio_books(const media::SoundInputs& sound, const std::vector<Chapter>& chapters,
                        const AudioBookMeta& meta, const AudioBookFiles& files,
                        const std::filesystem::path& temp_dir);

} // namespace tav::pipeline
