// The books beside the videos: an audiobook (M4B, and an MP3 copy) with a chapter per picture and
// an EPUB 3 photo book that reads itself aloud, both made from the sound a sequence video of the
// same pictures carries, with no picture encoded.
#pragma once

#include "core/callbacks.h"
#include "core/media/finish.h"
#include "core/pipeline/segment.h"

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace tav::pipeline {

struct BookChoice {
    bool audiobook = false; // "{base}.m4b"
    bool mp3 = false;       // "{base}.mp3", an MP3 copy of the audiobook
    bool epub = false;      // "{base}.epub"
    bool music = true;      // the music bed under the books' narration, ducked as in the sequence
    bool any() const { return audiobook || mp3 || epub; }
};

// The choice the settings make now: WRITE_AUDIOBOOK, AUDIOBOOK_MP3 (only with the audiobook),
// WRITE_EPUB and BOOK_MUSIC.
BookChoice book_choice_from_settings();

// The files the chosen books named after `base` take in `folder`, in the order they are made.
std::vector<std::filesystem::path>
book_paths(const BookChoice& choice, const std::filesystem::path& folder, const std::string& base);

// How a sequence lays its pictures' sounds end to end.
struct SequenceTiming {
    long long post_ms = 0;       // silence after the last picture
    long long gap_ms = 0;        // silence after every other picture
    long long fade_in_ms = 0;    // fade room before the first picture, 0 for none
    long long fade_out_ms = 0;   // fade room after the last
    long long transition_ms = 0; // silence between two pictures, 0 for a cut
};

// One picture's place in the books' sound, in milliseconds of the whole sound.
struct BookPage {
    std::size_t index = 0;  // its entry in the project's images
    int position = 0;       // 1-based, counting only the pictures in the books
    long long start_ms = 0; // its chapter: from where its sound starts to where the next one's
    long long end_ms = 0;   // starts, or the end
    long long narration_start_ms = 0;
    long long narration_ms = 0; // 0 for a silent still
    std::string text;           // the narrated description; empty for a silent still
    std::string title;          // the chapter's title
};

struct BookTrack {
    std::vector<std::filesystem::path> wavs; // the sound, file after file
    std::vector<BookPage> pages;
    long long total_ms = 0;
};

// The sequence's sound for the pictures `order` (indexes into `images`), made as a sequence video
// makes it but with no still and no video: each narration take is reused, or made and recorded
// into its entry so that a render after this one reuses it. A picture whose sound cannot be made
// is left out and reported, as a sequence leaves it out. Files go into `temp_dir`. No pages when
// cancelled or when no picture could be made.
BookTrack narrate_book_track(Json& images, const std::vector<std::size_t>& order,
                             const SegmentSpec& common, const SequenceTiming& timing,
                             const std::filesystem::path& temp_dir, const Callbacks& callbacks);

// What the compose driver hands over for the books.
struct BookJob {
    BookChoice choice;
    std::string title;            // the project's name
    std::string base;             // file names: "{base}.m4b"
    std::string language;         // the descriptions' language code ("en")
    std::string language_tag;     // its three-letter tag for the sound ("eng")
    std::filesystem::path folder; // where the books go
    // Keep Both numbers the books as the videos are.
    project::OnConflict on_conflict = project::OnConflict::Overwrite;
    SegmentSpec common; // the render's narration settings
    SequenceTiming timing;
    std::optional<media::MusicChoice> music; // the project's bed, laid under when choice.music
    std::string identifier_seed; // keeps the EPUB's identifier from one render to the next
};

// Narrates the pictures as narrate_book_track does and writes the chosen books into job.folder,
// each under a hidden name renamed onto its own only once complete (what a killed run left there
// goes first). The sound is brought to the videos' loudness. Returns the books written; none when
// cancelled or when no picture could be narrated. Throws when a book cannot be made, leaving no
// part of it.
std::vector<std::filesystem::path> make_books(Json& images, const std::vector<std::size_t>& order,
                                              const BookJob& job, const Callbacks& callbacks);

} // namespace tav::pipeline
