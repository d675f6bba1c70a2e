/*
 * Narrates a project's pictures in order, joins the pieces into one soundtrack and makes audiobook
 * files and an EPUB from it. make_books drives the work: narrate_book_track yields the pages with
 * their times and the list of sounds, and the later steps take their timing from that one track.
 * Narration writes new takes into the picture entries, so it has to end before the picture threads
 * start reading them. The books are written under partial names and renamed together at the end,
 * so a cancel or a failure before that puts none in place.
 */
#include "core/pipeline/books.h"

#include "core/config.h"
#include "core/imaging/intake.h"
#include "core/imaging/render.h"
#include "core/media/audio.h"
#include "core/media/encode.h"
#include "core/pipeline/audiobook.h"
#include "core/pipeline/captions.h"
#include "core/pipeline/decode_gate.h"
#include "core/pipeline/epub.h"
#include "core/project/document.h"
#include "core/project/entry.h"
#include "core/temp_folder.h"

#include <algorithm>
#include <atomic>
#include <fstream>
#include <future>
#include <glib.h>
#include <stdexcept>
#include <system_error>
#include <thread>

namespace tav::pipeline {

namespace fs = std::filesystem;

namespace {

// Pictures in the books are at most this many pixels on their long side: sharp on a tablet, and
// a 20-picture book stays a few megabytes.
constexpr int kBookPictureLongEdge = 1600;

// An empty jpeg means that there is no picture, and both sizes are then 0.
struct BookPicture {
    std::string jpeg;
    int width = 0;
    int height = 0;
};

// The whole upright picture scaled for reading, as JPEG; nothing when it cannot be loaded (the
// page then has its text alone).
BookPicture book_picture(const Json& entry, DecodeGate& gate) {
    BookPicture picture;
    try {
        // The file byte for byte: a name that is not UTF-8 is still the picture's.
        const fs::path source = project::EntryView(entry).source_file();
        const imaging::Size full = imaging::upright_size(source);
        // The size is read first so that the gate can be asked for the memory the decode will
        // need. The pass lives to the end of the try block because libvips may compute pixels only
        // when the JPEG is written.
        const DecodeGate::Pass pass(gate, decode_peak_bytes(full.width, full.height));
        // A 4000 x 3000 picture gets 1600 / 4000 = 0.4 and becomes 1600 x 1200; a 1000 x 800 one
        // is held at 1.0 and not enlarged. The 1 in the list keeps the divisor above zero.
        const double scale =
            std::min(1.0, static_cast<double>(kBookPictureLongEdge) /
                              static_cast<double>(std::max({1, full.width, full.height})));
        // At least one pixel remains: 5000 x 1 scales by 0.32, and its height would round to 0.
        picture.width = std::max(1, static_cast<int>(std::lround(full.width * scale)));
        picture.height = std::max(1, static_cast<int>(std::lround(full.height * scale)));
        vips::VImage image = imaging::load_oriented_reduced(source, scale);
        // JPEG has no transparency, so see-through areas are laid on white; the libvips default is
        // black.
        if (image.has_alpha()) {
            image = image.flatten(vips::VImage::option()->set("background", 255));
        }
        image = imaging::resample_lanczos(image, picture.width, picture.height);
        void* buffer = nullptr;
        std::size_t size = 0;
        // libvips allocates the buffer and leaves it to the caller, hence the copy into the string
        // and the g_free.
        image.write_to_buffer(".jpg", &buffer, &size,
                              vips::VImage::option()->set("Q", 85)->set("strip", true));
        picture.jpeg.assign(static_cast<const char*>(buffer), size);
        g_free(buffer);
    } catch (const std::exception&) {
        // Width and height may already be set when the load fails, so the whole result is reset,
        // not just the bytes.
        picture = {};
    }
    return picture;
}

// The first `count` pages' pictures, decoded side by side as an import decodes them.
std::vector<BookPicture> book_pictures(const Json& images, const BookTrack& track,
                                       std::size_t count) {
    // Sized once and never resized, so each worker can fill its own slots without a lock. `count`
    // must not exceed the number of pages.
    std::vector<BookPicture> pictures(count);
    const std::size_t workers = std::max<std::size_t>(1, std::min(count, import_workers()));
    DecodeGate gate(workers, decode_budget_bytes());
    const OneThreadPerPicture one_thread(workers);
    std::atomic<std::size_t> next{0};
    {
        std::vector<std::jthread> pool;
        for (std::size_t w = 0; w < workers; ++w) {
            pool.emplace_back([&] {
                // The atomic step gives each index to one worker, and a worker that finishes early
                // simply takes the next picture.
                for (std::size_t i = next++; i < count; i = next++) {
                    // An exception leaving a thread would end the program; book_picture turns a
                    // failed decode into an empty picture instead.
                    pictures[i] = book_picture(images[track.pages[i].index], gate);
                }
            });
        }
    } // every picture is made before the list is handed over
    return pictures;
}

// Uses the entry's short description if it has one. Otherwise the text is built from the page
// number and file name: page 3 of "beach.jpg" gives "Picture 3 (beach.jpg), not described." if
// clean_text leaves the name unchanged.
std::string book_alt_text(const Json& entry, int position) {
    const std::string alt = short_alt_text(entry);
    if (!alt.empty()) {
        return alt;
    }
    const std::string name = fs::path(project::EntryView(entry).source_path()).filename().string();
    return "Picture " + std::to_string(position) + " (" + project::clean_text(name) +
           "), not described.";
}

// The books' final names: the plain ones, or with Keep Both the first number that is free for
// all of them at once, so that the books of one render keep one name as a video and its
// captions do.
std::vector<fs::path> final_names(const BookChoice& choice, const fs::path& folder,
                                  const std::string& base, project::OnConflict on_conflict) {
    std::vector<fs::path> names = book_paths(choice, folder, base);
    if (on_conflict != project::OnConflict::Rename || names.empty()) {
        return names;
    }
    // The first name is tested along with the extensions of the others. If unique_path answered
    // "Trip_2.m4b", the stem "Trip_2" would be given to the .mp3 and .epub as well.
    std::vector<std::string> others;
    for (std::size_t i = 1; i < names.size(); ++i) {
        others.push_back(names[i].extension().string());
    }
    const std::string stem = media::unique_path(names.front(), others).stem().string();
    for (fs::path& name : names) {
        name = folder / (stem + name.extension().string());
    }
    return names;
}

// The books' files under their hidden names until every one is complete.
class Partials {
public:
    // Notes the pair and returns the path to write to; no file is created here. place() later
    // renames in the order of these calls.
    fs::path add(const fs::path& target) {
        pairs_.emplace_back(partial_path(target), target);
        return pairs_.back().first;
    }
    // The list is cleared only after the last rename. If one throws, the destructor still removes
    // the partial files that were not renamed.
    std::vector<fs::path> place() {
        std::vector<fs::path> placed;
        for (const auto& [partial, target] : pairs_) {
            fs::rename(partial, target);
            placed.push_back(target);
        }
        pairs_.clear();
        return placed;
    }
    // The error_code form keeps the destructor from throwing, and a file that was never written is
    // no error to it.
    ~Partials() {
        for (const auto& pair : pairs_) {
            std::error_code ec;
            fs::remove(pair.first, ec);
        }
    }

private:
    std::vector<std::pair<fs::path, fs::path>> pairs_;
};

} // namespace

BookChoice book_choice_from_settings() {
    BookChoice choice;
    choice.audiobook = config::get_bool("WRITE_AUDIOBOOK");
    // The MP3 is a copy of the audiobook, so its setting has no effect while the audiobook is off.
    choice.mp3 = choice.audiobook && config::get_bool("AUDIOBOOK_MP3");
    choice.epub = config::get_bool("WRITE_EPUB");
    choice.music = config::get_bool("BOOK_MUSIC");
    return choice;
}

// The order m4b, mp3, epub is relied on: make_books takes its targets from the list in that order.
// Extensions are appended as text, so a base such as "Day 1.5" keeps its dot.
std::vector<fs::path> book_paths(const BookChoice& choice, const fs::path& folder,
                                 const std::string& base) {
    std::vector<fs::path> paths;
    if (choice.audiobook) {
        paths.push_back(folder / (base + ".m4b"));
    }
    if (choice.mp3) {
        paths.push_back(folder / (base + ".mp3"));
    }
    if (choice.epub) {
        paths.push_back(folder / (base + ".epub"));
    }
    return paths;
}

// Renders each picture as a sound-only segment and adds up the lengths in sample frames;
// milliseconds are worked out only at the end. Pictures that fail are left out, and a cancel
// returns an empty track.
BookTrack narrate_book_track(Json& images, const std::vector<std::size_t>& order,
                             const SegmentSpec& common, const SequenceTiming& timing,
                             const fs::path& temp_dir, const Callbacks& cb) {
    BookTrack track;
    const std::size_t n = order.size();
    // The silence a transition lays between two pictures, as in the sequence.
    const fs::path transition = temp_dir / "book_transition.wav";
    // Stays 0 when there is no transition, which the loop below takes as the sign to add none.
    std::size_t transition_frames = 0;
    if (timing.transition_ms > 0 && n >= 2) {
        media::build_silent_audio(timing.transition_ms, transition);
        transition_frames = media::sound_file_info(transition).frames;
    }
    // A take made here is recorded in its entry at once, so that the videos made after the books
    // reuse it instead of paying for it again.
    std::size_t current = 0;
    // A copy of the callbacks with only image_progress replaced. The lambda refers to local
    // variables, so it must not be used after this function returns, and `current` must be set
    // before each render.
    Callbacks recording = cb;
    recording.image_progress = [&images, &current, &cb](long long id, const std::string& phase,
                                                        const std::string& state,
                                                        const Json& info) {
        if (phase == "voice" && state == "done" && info.is_object()) {
            for (const auto& item : info.items()) {
                images[current][item.key()] = item.value();
            }
        }
        cb.image(id, phase, state, info);
    };
    std::size_t end_frame = 0;
    int sample_rate = 0;
    // Runs parallel to track.pages, not to `order`: a picture left out has no entry in either.
    std::vector<std::size_t> start_frames;
    for (std::size_t k = 0; k < n; ++k) {
        if (cb.cancelled()) {
            return {};
        }
        cb.set_status("Narrating the books (" + std::to_string(k + 1) + "/" + std::to_string(n) +
                      ")...");
        SegmentSpec spec = common;
        spec.position = static_cast<int>(k);
        spec.temp_dir = temp_dir;
        spec.sound_only = true;
        // The last picture is followed by post_ms, the others by gap_ms. Only the first fades in
        // and only the last fades out; a single picture does both.
        spec.trailing_ms = k + 1 == n ? timing.post_ms : timing.gap_ms;
        spec.fade_in_ms = k == 0 ? timing.fade_in_ms : 0;
        spec.fade_out_ms = k + 1 == n ? timing.fade_out_ms : 0;
        current = order[k];
        SegmentResult made;
        try {
            made = render_segment(images[order[k]], spec, recording);
        } catch (const std::exception& e) {
            cb.log("  Left image " + std::to_string(k + 1) + " out of the books (" + e.what() +
                   ")");
            // Page numbers close up over a gap: when the second of three pictures fails, the third
            // becomes page 2.
            continue;
        }
        // The first piece's rate converts the total frame count, so the pieces and the transition
        // must share it.
        if (sample_rate == 0) {
            sample_rate = made.sound_info.sample_rate;
        }
        // Added before each page except the first one made, so a picture left out never leaves two
        // transitions in a row or one at the start.
        if (!track.pages.empty() && transition_frames > 0) {
            track.wavs.push_back(transition);
            end_frame += transition_frames;
        }
        start_frames.push_back(end_frame);
        track.wavs.push_back(made.sound);
        end_frame += made.sound_info.frames;

        BookPage page;
        page.index = order[k];
        page.position = static_cast<int>(track.pages.size() + 1);
        page.text = made.narrated_text;
        page.narration_ms = made.narration_ms;
        page.title = chapter_title(page.position, images[order[k]]);
        track.pages.push_back(std::move(page));
        // Both offsets hold the piece's own start until its place is known below.
        track.pages.back().narration_start_ms = made.narration_start_ms;
    }
    // Without a page the sample rate is still 0, and the conversion below would divide by it.
    if (track.pages.empty()) {
        return track;
    }
    // Converting running totals keeps rounding from piling up. Three pieces of 24012 frames at
    // 24000 Hz end at 3001 ms; adding each piece's cut-off 1000 ms would give 3000.
    const auto ms_at = [sample_rate](std::size_t frame) {
        return static_cast<long long>(frame * 1000 / static_cast<std::size_t>(sample_rate));
    };
    track.total_ms = ms_at(end_frame);
    for (std::size_t i = 0; i < track.pages.size(); ++i) {
        BookPage& page = track.pages[i];
        page.start_ms = ms_at(start_frames[i]);
        // A page lasts until the next one starts, so chapters leave no gaps and a transition
        // belongs to the page before it. A 5000 ms piece and a 1000 ms transition make page 1 run
        // from 0 to 6000.
        page.end_ms = i + 1 < track.pages.size() ? ms_at(start_frames[i + 1]) : track.total_ms;
        // Moves the offset within the piece onto the book's timeline: 300 ms into a page that
        // starts at 6000 is 6300. A page without text points to its own start.
        page.narration_start_ms =
            page.text.empty() ? page.start_ms : page.start_ms + page.narration_start_ms;
    }
    return track;
}

// Returns the finished books' paths, or an empty list when nothing is chosen, nothing could be
// narrated or the run is cancelled. Failures to write or encode leave as exceptions.
std::vector<fs::path> make_books(Json& images, const std::vector<std::size_t>& order,
                                 const BookJob& job, const Callbacks& cb) {
    if (!job.choice.any() || order.empty()) {
        return {};
    }
    fs::create_directories(job.folder);
    remove_abandoned_partials(job.folder);
    TempFolder temp("tavelorin-books");
    const BookTrack track =
        narrate_book_track(images, order, job.common, job.timing, temp.path(), cb);
    // Asked before the empty check, because a cancelled narration also returns no pages and would
    // be logged as a failure.
    if (cb.cancelled()) {
        return {};
    }
    if (track.pages.empty()) {
        cb.log("  No picture could be narrated for the books.");
        return {};
    }

    std::vector<Chapter> chapters;
    for (const BookPage& page : track.pages) {
        chapters.push_back({page.start_ms, page.end_ms, page.title});
    }
    const fs::path sound_list = temp / "book_sound.txt";
    {
        std::ofstream file(sound_list, std::ios::binary | std::ios::trunc);
        for (const fs::path& wav : track.wavs) {
            file << media::concat_list_line(wav);
        }
        file.close();
        if (!file) {
            throw std::runtime_error("Couldn't write the list of the books' sounds.");
        }
    }
    // "-safe 0" lets the concat list name files by absolute path.
    const std::vector<std::string> track_input = {"-f", "concat", "-safe",
                                                  "0",  "-i",     sound_list.string()};
    // The videos' loudness always: a listener moving between books should not reach for the
    // volume. The music goes under only when asked for, and a track that cannot be mixed leaves
    // the books without it.
    cb.set_status("Making the books...");
    // The pictures (every page's for the EPUB, the cover for the audiobook) are made while the
    // sound is measured.
    auto pictures_made =
        std::async(std::launch::async, book_pictures, std::cref(images), std::cref(track),
                   job.choice.epub ? track.pages.size() : std::size_t{1});
    const fs::path bed = temp / "book_bed.wav";
    media::SoundInputs sound;
    bool mixed = false;
    if (job.choice.music && job.music) {
        try {
            sound =
                media::prepare_sound(track_input, track.total_ms, job.music, true, bed, track.wavs);
            mixed = true;
        } catch (const std::exception& e) {
            // A cancel can surface as an exception from the mix; it ends the work here instead of
            // being logged and followed by a second attempt.
            if (cb.cancelled()) {
                return {};
            }
            cb.log(std::string("  Music mix failed for the books (") + e.what() + ").");
        }
    }
    // Reached when music is not wanted, no track is given or the mix failed. An exception from
    // this call is not caught, since there would be no sound to encode.
    if (!mixed) {
        sound =
            media::prepare_sound(track_input, track.total_ms, std::nullopt, true, bed, track.wavs);
    }

    // The picture thread reads `images` and `track` by reference, so neither may change before
    // this point. On an earlier exit the future's destructor waits for the thread.
    std::vector<BookPicture> pictures = pictures_made.get();
    std::optional<fs::path> cover;
    if (!pictures.empty() && !pictures.front().jpeg.empty()) {
        cover = temp / "cover.jpg";
        std::ofstream file(*cover, std::ios::binary | std::ios::trunc);
        file << pictures.front().jpeg;
        file.close();
        // A cover that cannot be written is dropped, and the audiobook goes on without artwork.
        if (!file) {
            cover.reset();
        }
    }

    // Exists before encoding starts, so files left half-written by a failing FFmpeg run are
    // removed on the way out.
    Partials partials;
    AudioBookFiles files;
    const std::vector<fs::path> targets =
        final_names(job.choice, job.folder, job.base, job.on_conflict);
    // Must advance in the order of book_paths. With audiobook and EPUB but no MP3, the targets are
    // .m4b and .epub, and the index is 1 when the EPUB takes its name.
    std::size_t next_target = 0;
    if (job.choice.audiobook) {
        files.m4b = partials.add(targets[next_target++]);
    }
    if (job.choice.mp3) {
        files.mp3 = partials.add(targets[next_target++]);
    }
    // The EPUB's sound goes to the temporary folder, not among the partials, because it is packed
    // into the book and not delivered by itself. It has to be encoded before write_epub runs.
    if (job.choice.epub) {
        files.m4a = temp / "narration.m4a";
    }
    encode_audio_books(sound, chapters, {job.title, job.language_tag, cover}, files, temp.path());
    if (job.choice.epub) {
        EpubBook book;
        book.title = job.title;
        book.language = job.language;
        book.identifier = book_identifier(job.identifier_seed);
        book.audio = *files.m4a;
        // `pictures` has one element per page here, since the count was chosen by the same epub
        // setting. The bytes can be moved out because the cover is already on disk.
        for (std::size_t i = 0; i < track.pages.size(); ++i) {
            const BookPage& from = track.pages[i];
            EpubPage page;
            page.title = from.title;
            page.text = from.text;
            page.alt = book_alt_text(images[from.index], from.position);
            page.picture_jpeg = std::move(pictures[i].jpeg);
            page.width = pictures[i].width;
            page.height = pictures[i].height;
            page.start_ms = from.start_ms;
            page.end_ms = from.end_ms;
            page.narration_start_ms = from.narration_start_ms;
            page.narration_ms = from.narration_ms;
            book.pages.push_back(std::move(page));
        }
        write_epub(book, partials.add(targets[next_target]));
    }
    // A cancel while the files were made leaves none of them, as a cancelled sequence does.
    if (cb.cancelled()) {
        return {};
    }
    const std::vector<fs::path> placed = partials.place();
    for (const fs::path& path : placed) {
        cb.log("  Book: " + path.filename().string());
    }
    return placed;
}

} // namespace tav::pipeline
