/*
 * Turns a project document into finished media: it reads and sanitises the project, picks and
 * orders the approved pictures, and checks that the disks have room before rendering. It then
 * makes the books, followed by one joined sequence video or one video per picture. The stages
 * share one in-memory copy of the project and refer to its pictures by index, so what rendering
 * records in an entry reaches later stages and the log. Books run before videos so that narration
 * is reused. Web page and log come last, because they describe files already in place. A second
 * entry point runs the analysis first and then this render.
 */
#include "core/pipeline/compose.h"
#include "core/temp_folder.h"

#include "core/config.h"
#include "core/disk_space.h"
#include "core/imaging/framing.h"
#include "core/language.h"
#include "core/media/encode.h"
#include "core/media/finish.h"
#include "core/media/music.h"
#include "core/pipeline/analyze.h"
#include "core/pipeline/captions.h"
#include "core/pipeline/render_space.h"
#include "core/pipeline/segment.h"
#include "core/pipeline/sidecar_log.h"
#include "core/pipeline/takes.h"
#include "core/pipeline/web_page.h"
#include "core/project/document.h"
#include "core/project/entry.h"
#include "core/project/render_settings.h"
#include "core/project/sanitize.h"
#include "core/services/speech.h"

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <future>
#include <sys/stat.h>
#include <utility>

namespace tav::pipeline {

namespace fs = std::filesystem;

namespace {

// Gives a short name for log lines. An empty path gives "?", and a path ending in a slash, such as
// "pics/day1/", has an empty filename, so its parent's last part, "day1", is used.
std::string last_component(const std::string& path) {
    if (path.empty()) {
        return "?";
    }
    fs::path p(path);
    std::string name = p.filename().string();
    return name.empty() ? p.parent_path().filename().string() : name;
}

// The sort key for both the render order and the web page, so the two agree on which picture comes
// first.
double order_of(const Json& entry) {
    return project::EntryView(entry).order_index();
}

// One picture of the page's transcript; a thumbnail that cannot be made leaves the text alone.
PagePicture page_picture(const Json& entry, int position, long long start_ms, int out_w,
                         int out_h) {
    PagePicture picture;
    picture.position = position;
    picture.start_ms = start_ms;
    const project::EntryView view(entry);
    picture.file_name = last_component(view.source_path());
    picture.description = project::strip_text(view.description());
    try {
        picture.thumbnail_jpeg =
            page_thumbnail(entry, out_w, out_h, picture.thumb_width, picture.thumb_height);
    } catch (const std::exception&) {
        // The thumbnail call may have failed part way, so the bytes are emptied and the picture
        // goes on the page with its name and description alone.
        picture.thumbnail_jpeg.clear();
    }
    return picture;
}

// The page beside the videos, in the mode of the videos' own files. A page that cannot be
// written is a warning: the videos stand.
void place_page(const fs::path& path, const WebPage& page, const fs::path& video,
                const Callbacks& cb) {
    try {
        struct stat info {};
        // The mask keeps the read and write bits and drops execute bits and the file type: a video
        // with mode 0100600 gives a page with 0600. If the video cannot be examined, the page gets
        // 0644.
        const unsigned mode = ::stat(video.c_str(), &info) == 0 ? (info.st_mode & 0666) : 0644;
        write_page_file(path, page_html(page), mode);
        cb.log("  Web page: " + path.filename().string());
    } catch (const std::exception& e) {
        cb.log(std::string("  WARNING: ") + e.what());
    }
}

// The name of the captions file beside `video`, offered for download when it is its own.
std::optional<std::string> own_captions_name(const fs::path& video) {
    // An absent result means no download is offered, so the page does not link to a captions file
    // that read_own_captions would not accept.
    return read_own_captions(video) ? std::optional(caption_paths(video)[1].filename().string())
                                    : std::nullopt;
}

} // namespace

// Loads the project and repairs the loaded copy, sending each correction to the log. The voice
// lookup is passed in as a function, so the sanitiser can ask which voices a language has without
// calling the speech service itself.
Json read_sanitized_project(const fs::path& project_path, const Callbacks& cb) {
    Json project = project::read_project(project_path);
    project::sanitize_project(
        project, [&cb](const std::string& note) { cb.log(note); },
        [](const std::string& language) { return services::list_language_voices(language); });
    return project;
}

// Renders the project and returns the files made, books first. An empty list comes back when there
// is nothing to render or when the run is cancelled during the books or the sequence; a cancelled
// per-picture run returns what it had finished. Running out of disk space ends the run with an
// exception, while other failures of a single picture are reported and skipped.
std::vector<fs::path> compose(const fs::path& project_path, const fs::path& output_dir,
                              const ComposeOptions& options, const Callbacks& callbacks) {
    const auto start = Clock::now();
    // The pictures another voice read go into the log as well as to the caller.
    FallbackReport fallbacks;
    // The caller's callbacks are copied so that the picture hook can be replaced without changing
    // the caller's object. The new hook records the event, then forwards it to the original
    // callbacks, not to this copy that holds the hook.
    Callbacks cb = callbacks;
    cb.image_progress = [&fallbacks, &callbacks](long long id, const std::string& phase,
                                                 const std::string& state, const Json& info) {
        fallbacks.observe(id, phase, state, info);
        callbacks.image(id, phase, state, info);
    };
    Json project = read_sanitized_project(project_path, cb);

    const project::RenderSettings settings = project::read_render_settings(project);
    // A mode given in the options wins over the one saved in the project, but both can still be
    // overruled below: rendering chosen ids or a single input forces one video per picture.
    project::ExportMode mode = options.export_mode.value_or(settings.export_mode);
    const int out_w = settings.width;
    const int out_h = settings.height;
    // fps, speech, transition and music_track are references into settings, which therefore has to
    // live as long as the rest of this function.
    const std::string& fps = settings.fps;
    const project::SpeechSettings& speech = settings.speech;
    const long long pre_ms = settings.pre_silence_ms;
    const long long post_ms = settings.post_silence_ms;
    const long long gap_ms = settings.gap_ms;
    const long long blank_ms = settings.blank_ms;
    const bool blank_random = settings.blank_randomize;
    const bool open_dissolve = settings.open_dissolve;
    const long long open_ms = settings.open_dissolve_ms;
    const bool close_dissolve = settings.close_dissolve;
    const long long close_ms = settings.close_dissolve_ms;
    const std::string& transition = settings.transition;
    const long long transition_ms = settings.transition_ms;
    const std::string& music_track = settings.music_track;
    const bool captions = settings.captions;
    const bool chapters = settings.chapters;
    const bool loudness = settings.loudness_normalize;
    const bool web_page = config::get_bool("WRITE_WEB_PAGE");

    // With a missing or malformed list replaced by an empty one, the reference below is valid and
    // the run ends at the "No approved images" message instead of failing.
    if (!project.contains("images") || !project["images"].is_array()) {
        project["images"] = Json::array();
    }
    // From here on the list must not grow, shrink or be replaced: the index lists below point into
    // it, and the output names are looked up by the address of each entry.
    Json& images = project["images"];

    // Candidates, as indexes into the project's own list so that the lengths recorded while
    // rendering land in the copy the log is written from.
    std::vector<std::size_t> candidates;
    for (std::size_t i = 0; i < images.size(); ++i) {
        const Json& e = images[i];
        // The object test comes first because a damaged list may hold plain values that have no
        // fields to read.
        if (!e.is_object() || !project::EntryView(e).approved()) {
            continue;
        }
        if (options.only_ids) {
            // An entry without an id cannot be asked for by id, so it is left out of a partial
            // render.
            const auto id = project::EntryView(e).id_if_any();
            if (!id || !options.only_ids->contains(*id)) {
                continue;
            }
        }
        candidates.push_back(i);
    }
    // A sequence of a few chosen pictures would take the place of the full one, so a partial
    // render makes separate videos.
    if (options.only_ids) {
        mode = project::ExportMode::PerImage;
    }
    // The sort is stable, so pictures with equal order keep their place in the project: entries 0,
    // 1, 2 with orders 2, 1, 1 render as 1, 2, 0.
    std::stable_sort(candidates.begin(), candidates.end(), [&images](std::size_t a, std::size_t b) {
        return order_of(images[a]) < order_of(images[b]);
    });
    if (candidates.empty()) {
        cb.log("No approved images to compose.");
        return {};
    }

    std::vector<std::size_t> usable;
    for (std::size_t i : candidates) {
        const project::EntryView entry(images[i]);
        const fs::path source = entry.source_file();
        // With an error code, a path that cannot be examined counts as missing and skips one
        // picture, where the throwing form would end the whole render.
        std::error_code ec;
        if (source.empty() || !fs::exists(source, ec)) {
            cb.log("  Skipping (source image missing): " + last_component(entry.source_path()));
            cb.image(entry.id(), "render", "error", Json{{"reason", "source image missing"}});
            continue;
        }
        usable.push_back(i);
    }
    if (usable.empty()) {
        cb.log("No usable images \u2014 every source file is missing.");
        return {};
    }
    if (usable.size() < candidates.size()) {
        cb.log("  " + std::to_string(candidates.size() - usable.size()) +
               " image(s) skipped (source missing).");
    }
    // This comes after the options have been applied, so a project made from a single input gives
    // a per-picture video even when a sequence was asked for.
    if (settings.single_input) {
        mode = project::ExportMode::PerImage;
    }

    // Narration clips stay under the project's output folder even when the videos go elsewhere, so
    // renders to different video folders share the same takes.
    const fs::path tts_dir = output_dir / "tts_clips";
    const fs::path video_dir = options.video_out_dir ? *options.video_out_dir : output_dir;
    fs::create_directories(output_dir);
    fs::create_directories(tts_dir);
    fs::create_directories(video_dir);

    // Named over every picture a full render would make, also when rendering only some.
    const std::map<const Json*, std::string> all_names = project::project_output_names(images);
    // Parallel to usable: names[k] is the output name of picture usable[k]. The at() lookup throws
    // if a picture has no name, so a mismatch cannot pass as an empty file name.
    std::vector<std::string> names;
    for (std::size_t i : usable) {
        names.push_back(all_names.at(&images[i]));
    }
    // The common stem of the sequence video, the web page and the log.
    const std::string base = project::project_base_name(settings.input_path, settings.input_kind);

    // Holds what is the same for every picture. Each picture works on its own copy, to which
    // position, temporary folder, silences and fades are added.
    SegmentSpec common;
    common.out_w = out_w;
    common.out_h = out_h;
    common.fps = fps;
    common.engine = speech.engine;
    common.voice = speech.voice;
    common.model =
        project::speaks_with_model(speech.engine) ? std::optional(speech.model) : std::nullopt;
    common.rate = speech.rate;
    // A project in another language falls back to its own system voice, which the sanitiser
    // made one of that language.
    common.fallback_voice = settings.fallback_voice;
    common.leading_ms = pre_ms;
    common.narration_dir = tts_dir;
    common.final_dir = video_dir;
    common.on_conflict = options.on_conflict;
    common.blank_hold_ms = blank_ms;
    common.randomize_blank = blank_random;
    common.captions = captions;
    common.captions_language = caption_language_tag(project);

    // What killed renders left half-written in these folders goes first; then a render the disks
    // have no room for is refused before anything is spent on it.
    remove_abandoned_partials(video_dir);
    remove_abandoned_partials(tts_dir);
    // When videos go to the output folder itself, it has already been swept above. The test
    // compares the paths as written.
    if (output_dir != video_dir) {
        remove_abandoned_partials(output_dir);
    }
    {
        const bool sequence = mode == project::ExportMode::Sequence;
        const bool transitions_on = transition == "ftb" || transition == "cross";
        RenderShape shape;
        shape.width = out_w;
        shape.height = out_h;
        shape.sequence = sequence;
        // In a sequence only the two ends can fade, so fades are flagged here just for separate
        // videos, where each one has its own opening and closing.
        shape.fades = !sequence && (open_dissolve || close_dissolve);
        shape.extra_sound_pass = !music_track.empty() || loudness;
        // Transitions lie between neighbours, so there is one fewer than there are pictures: five
        // pictures with 800 ms transitions add 4 * 800 / 1000 = 3.2 seconds.
        if (sequence && transitions_on && usable.size() >= 2) {
            shape.transition_seconds = static_cast<double>(usable.size() - 1) *
                                       static_cast<double>(media::transition_ms(transition_ms)) /
                                       1000.0;
        }
        shape.working_rate = static_cast<int>(config::get_int("TTS_SAMPLE_RATE"));
        shape.narration_rate = shape.working_rate;
        shape.audio_bitrate = bitrate_bits(config::get_string("AAC_BITRATE"));
        std::vector<PlannedPicture> planned;
        for (std::size_t k = 0; k < usable.size(); ++k) {
            const Json& entry = images[usable[k]];
            // In per-picture mode each picture is both first and last, because each video has its
            // own start and end. In a sequence these hold for the two ends alone.
            const bool first = k == 0 || !sequence;
            const bool last = k + 1 == usable.size() || !sequence;
            double ms =
                (first && open_dissolve ? open_ms : 0) + (last && close_dissolve ? close_ms : 0);
            PlannedPicture picture;
            const std::string text = project::EntryView(entry).spoken_text();
            if (text.empty()) {
                // A picture with no text is held for the blank time. If that time is randomised,
                // the largest possible addition is counted, so the estimate errs on the high side.
                ms += static_cast<double>(blank_ms) +
                      (blank_random ? static_cast<double>(config::get_int("BLANK_RANDOM_MAX_MS"))
                                    : 0.0);
            } else {
                // A take that still matches the text and the wanted speech is looked up first,
                // because its recorded length is better than a guess from the text and it needs no
                // new narration file.
                const auto take = project::current_narration(
                    entry, text, wanted_speech(entry, common), output_dir);
                const double narration =
                    take ? static_cast<double>(project::EntryView(entry).tts_ms().value_or(0)) /
                               1000.0
                         : narration_seconds_estimate(text, common.rate);
                picture.new_take_seconds = take ? 0.0 : narration;
                // For a middle picture of a sequence with 300 ms before, a 700 ms gap and 4 s of
                // narration, this gives 300 + 700 + 4000 = 5000 ms, so 5 seconds below.
                ms += static_cast<double>(pre_ms + (last ? post_ms : gap_ms)) + narration * 1000.0;
            }
            picture.seconds = ms / 1000.0;
            planned.push_back(picture);
        }
        const RenderSpace space = estimate_render_space(shape, planned);
        // Each folder is checked against its own share, since temporary files, videos and
        // narration may sit on different disks. This has to stay ahead of the books and the
        // narration, which already cost time and space.
        require_free_space({{fs::temp_directory_path(), space.working},
                            {video_dir, space.videos},
                            {tts_dir, space.narrations}});
    }

    const std::string& page_language = settings.language;
    std::vector<std::string> book_files; // the books' names, for the page beside the videos
    // One page for all of a project's per-picture videos: a render of only some pictures keeps
    // the others' videos already in the folder on it.
    auto write_per_picture_page = [&](const std::map<std::size_t, fs::path>& made) {
        // Built from the approved pictures instead of usable, because a partial render narrows
        // usable to the chosen ids while the page has to cover the others too.
        std::vector<std::size_t> approved;
        for (std::size_t i = 0; i < images.size(); ++i) {
            if (images[i].is_object() && project::EntryView(images[i]).approved()) {
                approved.push_back(i);
            }
        }
        std::stable_sort(approved.begin(), approved.end(), [&images](std::size_t a, std::size_t b) {
            return order_of(images[a]) < order_of(images[b]);
        });
        WebPage page{base, page_language, {}, book_files};
        for (std::size_t i : approved) {
            fs::path video;
            // A video made in this run is taken as it is. In a partial render the others are
            // looked for under the name a full render would give them; in a full render a picture
            // without a new video is left off, so an old file does not pass for a fresh one.
            if (auto it = made.find(i); it != made.end()) {
                video = it->second;
            } else if (options.only_ids) {
                const auto name = all_names.find(&images[i]);
                if (name == all_names.end()) {
                    continue;
                }
                video = video_dir / name->second;
                std::error_code ec;
                if (!fs::is_regular_file(video, ec)) {
                    continue;
                }
            } else {
                continue;
            }
            // Only the track written for this video: never a link, another file or a huge one.
            const std::optional<std::string> captions = read_own_captions(video);
            PageVideo entry{video.filename().string(),
                            captions ? std::optional(caption_paths(video)[1].filename().string())
                                     : std::nullopt,
                            captions.value_or(std::string()),
                            std::string(),
                            std::string(),
                            {}};
            // Numbers follow the videos that made it onto the page: if the second of three is left
            // out, the third is shown as 2. The start is 0 because each of these videos holds one
            // picture.
            entry.pictures.push_back(
                page_picture(images[i], static_cast<int>(page.videos.size() + 1), 0, out_w, out_h));
            page.videos.push_back(std::move(entry));
        }
        fs::path path = per_picture_page_path(video_dir, base);
        if (options.on_conflict == project::OnConflict::Rename) {
            path = media::unique_path(path);
        }
        place_page(path, page, made.begin()->second, cb);
    };

    const std::size_t n = usable.size();
    const std::string count_n = std::to_string(n);
    std::vector<fs::path> outputs;
    auto id_of = [&images](std::size_t i) { return project::EntryView(images[i]).id(); };

    // Picture k's spec; its still comes from the prefetch, and the next picture's still is made
    // while this one encodes.
    auto spec_for = [&](std::size_t k, const fs::path& temp_dir,
                        std::shared_future<void>& next_still) {
        // Has to be called once for each k, in rising order, even for a picture that then fails:
        // next_still belongs to the picture after the last call, and leaving one out would pair a
        // still with the wrong picture.
        SegmentSpec spec = common;
        spec.position = static_cast<int>(k);
        spec.temp_dir = temp_dir;
        if (!next_still.valid()) {
            // The first still is made while its narration is.
            next_still = prepare_still(images[usable[k]], spec);
        }
        // The future moves into this picture's spec and leaves next_still empty, ready for the
        // following picture. After the last picture it stays empty.
        spec.still_ready = std::exchange(next_still, {});
        if (k + 1 < n) {
            // The next still is started from the shared settings, position and folder alone.
            // Silences, fades and output name are set by the loops after this returns, so the
            // making of a still cannot depend on them.
            SegmentSpec following = common;
            following.position = static_cast<int>(k + 1);
            following.temp_dir = temp_dir;
            next_still = prepare_still(images[usable[k + 1]], following, spec.still_ready);
        }
        return spec;
    };
    // Tells of a failed picture twice: in the log by its place in the render, counted from 1, and
    // to the caller by its id, with the reason.
    auto report_skip = [&](std::size_t k, const std::exception& e) {
        cb.log("  Skipped image " + std::to_string(k + 1) + " (render failed: " + e.what() + ")");
        cb.image(id_of(usable[k]), "render", "error", Json{{"reason", e.what()}});
    };

    // The music goes into each video's own encode. A track that cannot be found is reported once
    // at the end of a render that was not cancelled; a video its mix fails for is made without
    // music and counted.
    std::optional<fs::path> track;
    if (!music_track.empty()) {
        track = media::resolve_track_path(music_track);
    }
    std::optional<media::MusicChoice> music;
    // Three cases follow from these two values: no track means it was not found, a track without
    // music means the volume is 0, and both set means each video gets a mix.
    if (track && settings.music_volume > 0) {
        music = media::MusicChoice{*track, settings.music_volume, settings.music_fade_in_ms,
                                   settings.music_fade_out_ms, settings.music_duck};
    }
    std::size_t music_failed = 0;
    std::size_t music_videos = 0;
    auto report_music = [&](const SegmentResult& made, const std::string& file) {
        if (track && !music) {
            cb.log("  Music volume is 0 \u2014 skipping " + file + ".");
        }
        if (!music) {
            return;
        }
        // Counts videos that were meant to have music, so the closing warning can say, for
        // example, "1 of 3".
        ++music_videos;
        if (made.music_added) {
            cb.log("  Added music to " + file);
        } else if (made.music_error) {
            ++music_failed;
            cb.log("  Music mix failed for " + file + " (" + *made.music_error + ").");
        }
    };
    auto report_music_end = [&] {
        if (!music_track.empty() && !track && !cb.cancelled()) {
            cb.log("  Background music '" + music_track + "' not found \u2014 skipping.");
            cb.set_status("WARNING: music track '" + music_track + "' not found.");
        }
        if (music_failed > 0) {
            cb.set_status("WARNING: background music could not be added to " +
                          std::to_string(music_failed) + " of " + std::to_string(music_videos) +
                          " video(s).");
        }
    };

    // The outputs are captured by reference, so this has to run after the last file is added. It
    // is called both when only books are made and at the normal end.
    const auto write_log = [&] {
        try {
            write_sidecar_log(output_dir / (base + "_tavelorin_log.json"), project, outputs, start,
                              Clock::now(), fallbacks.fallbacks());
        } catch (const std::exception&) {
            // The log is a record only; a failure to write it never fails the render.
        }
    };
    // The books come first: the narration they make is recorded in the entries, so the videos
    // reuse it.
    if (const BookChoice books = options.books ? *options.books : book_choice_from_settings();
        books.any() && !options.only_ids) {
        // The folder's name is used where there is one. A path with a trailing slash, such as
        // "out/", has an empty filename, so the project's base name takes its place. Fades and
        // transitions that are switched off go in as 0.
        BookJob job{books,
                    output_dir.filename().empty() ? base : output_dir.filename().string(),
                    base,
                    page_language,
                    common.captions_language,
                    video_dir,
                    options.on_conflict,
                    common,
                    {post_ms, gap_ms, open_dissolve ? open_ms : 0, close_dissolve ? close_ms : 0,
                     transition == "ftb" || transition == "cross"
                         ? media::transition_ms(transition_ms)
                         : 0},
                    music,
                    fs::absolute(project_path).string()};
        try {
            // The files are recorded after make_books has returned, so if it throws, no book from
            // that call is listed among the outputs or on the page.
            for (const fs::path& book : make_books(images, usable, job, cb)) {
                outputs.push_back(book);
                book_files.push_back(book.filename().string());
            }
        } catch (const std::exception& e) {
            // With no videos to follow, a failed book means the whole request failed, so the error
            // goes to the caller. It also does after a cancel, so that no warning is shown for a
            // run being stopped.
            if (!options.videos || cb.cancelled()) {
                throw;
            }
            cb.log(std::string("  The books could not be made (") + e.what() + ").");
            cb.set_status(std::string("WARNING: the books could not be made: ") + e.what());
            // Said again at the end of the run, which the videos alone would call a success.
            cb.image(0, "books", "error", Json{{"reason", e.what()}});
        }
        if (cb.cancelled()) {
            cb.log("Cancelled.");
            return {};
        }
    }
    // For a run that makes only books, progress and the log are completed here, because the normal
    // end of the function is not reached.
    if (!options.videos) {
        cb.fraction(1.0);
        write_log();
        return outputs;
    }

    if (mode == project::ExportMode::Sequence) {
        cb.set_status("Assembling sequence video...");
        TempFolder temp("tavelorin-compose");
        // Declared after the folder: a still still being made is waited for before it goes.
        std::shared_future<void> next_still;
        // Adds the place in the sequence to a segment's result. It is filled by braces below in
        // the order base, index, track_start, so a new field or a changed order has to be matched
        // there.
        struct Piece : SegmentResult {
            std::size_t index;       // the picture's entry in `images`
            std::size_t track_start; // where its sound starts in the joined track
        };
        std::vector<Piece> pieces;
        const bool transitions_on = transition == "ftb" || transition == "cross";
        // The silence under every transition; its length in the track is known before the
        // pieces are encoded, so that each piece's picture can be cut to its place in the join.
        const fs::path transition_sound = temp.path() / "transition.wav";
        media::SoundFileInfo transition_info;
        if (transitions_on && n >= 2) {
            media::build_silent_audio(media::transition_ms(transition_ms), transition_sound);
            transition_info = media::sound_file_info(transition_sound);
        }
        // Positions are kept in whole sample frames instead of milliseconds, so rounding does not
        // build up over a long sequence.
        std::size_t track_end = 0; // sample frames laid so far
        for (std::size_t k = 0; k < n; ++k) {
            if (cb.cancelled()) {
                cb.log("Cancelled.");
                return {};
            }
            SegmentSpec spec = spec_for(k, temp.path(), next_still);
            spec.as_transport_stream = true;
            // The closing silence belongs to the end of the whole video; pieces before it get the
            // shorter role of a gap to the next picture.
            spec.trailing_ms = k + 1 == n ? post_ms : gap_ms;
            spec.fade_in_ms = (k == 0 && open_dissolve) ? open_ms : 0;
            spec.fade_out_ms = (k + 1 == n && close_dissolve) ? close_ms : 0;
            // A transition goes between this piece and the kept one before it.
            spec.track_start =
                track_end + (transitions_on && !pieces.empty() ? transition_info.frames : 0);
            try {
                pieces.push_back(
                    {render_segment(images[usable[k]], spec, cb), usable[k], spec.track_start});
            } catch (const OutOfSpace&) {
                throw; // every picture after it would fail the same way
            } catch (const std::exception& e) {
                report_skip(k, e);
                // A failed picture leaves track_end untouched, so the next one is placed directly
                // after the last kept piece and no hole appears in the track.
                continue;
            }
            // At 48000 Hz, a first piece of 96000 frames sets this to 96000. With a transition of
            // 24000 frames, the second piece starts at 120000, and its own length is then added to
            // that.
            track_end = spec.track_start + pieces.back().sound_info.frames;
            cb.fraction(static_cast<double>(k + 1) / static_cast<double>(n));
            cb.log("  Rendered image " + std::to_string(k + 1) + "/" + count_n);
        }
        if (cb.cancelled()) {
            return {};
        }
        if (pieces.empty()) {
            cb.log("No segments rendered.");
            return {};
        }
        const int sample_rate = pieces.front().sound_info.sample_rate;
        const media::FrameRate rate = media::parse_frame_rate(fps);
        // Multiplies before dividing to keep the part below a second: 66150 samples at 44100 Hz
        // give 1500 ms, where dividing first would give 1000. What is left below a millisecond is
        // dropped.
        const auto ms_at = [sample_rate](std::size_t sample) {
            return static_cast<long long>(sample * 1000 / static_cast<std::size_t>(sample_rate));
        };
        // Where a piece's picture starts: the video frame nearest to where its sound starts.
        const auto picture_ms = [&](std::size_t sample) {
            return media::video_frame_us(media::video_frame_at(sample, sample_rate, rate), rate) /
                   1000;
        };
        std::vector<fs::path> parts;
        std::string sound_list; // the track under the join, piece by piece
        std::vector<fs::path> sound_parts;
        // Counted again over the pieces that were really made: if failures leave a single piece,
        // there is nothing to go between.
        const bool transitions = transitions_on && pieces.size() >= 2;
        if (transitions) {
            cb.set_status("Building transitions...");
        }
        for (std::size_t k = 0; k < pieces.size(); ++k) {
            if (transitions && k > 0) {
                char name[32];
                std::snprintf(name, sizeof name, "trans_%04zu.ts", k);
                const fs::path trans = temp.path() / name;
                // The silence lies directly before the piece, so its start is found by going back
                // from the piece: 120000 - 24000 = 96000.
                const std::size_t from = pieces[k].track_start - transition_info.frames;
                // The picture's length is the difference of two rounded positions, not a rounded
                // duration, so picture and sound stay together. At 30 fps and 48000 Hz a frame is
                // 1600 samples: a silence of 24600 samples covers 15 frames from 96000 to 120600
                // (60 to 75), but 16 from 96600 to 121200 (60 to 76).
                media::build_transition_piece(
                    pieces[k - 1].still, pieces[k].still, trans, fps,
                    media::video_frame_at(pieces[k].track_start, sample_rate, rate) -
                        media::video_frame_at(from, sample_rate, rate),
                    transition);
                parts.push_back(trans);
                // Picture parts and sound lines are added in the same order, transition before its
                // piece; changing one without the other would shift the sound against the picture.
                // The one silent file is listed again for each transition.
                sound_list += media::concat_list_line(transition_sound);
                sound_parts.push_back(transition_sound);
            }
            parts.push_back(pieces[k].piece);
            sound_list += media::concat_list_line(pieces[k].sound);
            sound_parts.push_back(pieces[k].sound);
        }
        const long long total_ms = ms_at(track_end);

        std::vector<Cue> cues;
        media::Companions companions;
        if (captions) {
            // Cue times are moved from the piece to the whole video: a piece starting at 2500 ms
            // whose narration begins 300 ms in has its cues start at 2800 ms.
            for (const Piece& piece : pieces) {
                for (Cue& cue : narration_cues(piece.narrated_text,
                                               ms_at(piece.track_start) + piece.narration_start_ms,
                                               piece.narration_ms)) {
                    cues.push_back(std::move(cue));
                }
            }
            if (!cues.empty()) {
                companions.captions_srt = temp.path() / "captions.srt";
                write_subtitle_feed(*companions.captions_srt, cues);
                companions.captions_language = common.captions_language;
            }
        }
        // Built even when chapters are switched off, because the web page takes its start times
        // from here. There is one mark for each piece, in the same order.
        std::vector<Chapter> marks;
        for (std::size_t k = 0; k < pieces.size(); ++k) {
            const long long start = picture_ms(pieces[k].track_start);
            // Each mark first runs to the end of the video and is cut when the next one arrives:
            // with starts 0 and 2500 in 7000 ms, the first becomes 0 to 2500 and the second stays
            // 2500 to 7000.
            if (!marks.empty()) {
                marks.back().end_ms = start;
            }
            marks.push_back(
                {start, total_ms, chapter_title(static_cast<int>(k + 1), images[pieces[k].index])});
        }
        if (chapters) {
            const fs::path metadata = temp.path() / "chapters.txt";
            std::ofstream file(metadata, std::ios::binary);
            file << ffmetadata_text(marks);
            // Closed before the test, because a full disk may show only when the buffered text is
            // flushed.
            file.close();
            if (!file) {
                throw std::runtime_error("Couldn't write the list of chapters.");
            }
            companions.chapters = metadata;
        }
        const fs::path sound_list_file = temp.path() / "sound.txt";
        {
            std::ofstream file(sound_list_file, std::ios::binary);
            file << sound_list;
            file.close();
            if (!file) {
                throw std::runtime_error("Couldn't write the list of sounds to join.");
            }
        }
        // The concat demuxer reads the files named in the list as one input. It refuses absolute
        // paths by default, and "-safe 0" lifts that.
        const std::vector<std::string> track_input = {"-f", "concat", "-safe",
                                                      "0",  "-i",     sound_list_file.string()};

        fs::path out = video_dir / (base + "_sequence.mp4");
        if (options.on_conflict == project::OnConflict::Rename) {
            // The endings of the files that will stand beside the video are passed along, so that
            // the new name can be chosen with them in mind and not just the video's own.
            std::vector<std::string> companion_files;
            if (!cues.empty()) {
                companion_files = {".srt", ".vtt"};
            }
            if (web_page) {
                companion_files.push_back(".html");
            }
            out = media::unique_path(out, companion_files);
        }
        // The whole track is measured and mixed before the join, which encodes it once.
        SegmentResult mixed;
        media::SoundInputs sound;
        const fs::path bed = temp.path() / "bed.wav";
        if (music) {
            cb.set_status("Adding background music...");
            // A mix that fails must not cost the video: the error is kept for the report and the
            // sound is prepared again below without music.
            try {
                sound =
                    media::prepare_sound(track_input, total_ms, music, loudness, bed, sound_parts);
                mixed.music_added = true;
            } catch (const std::exception& e) {
                mixed.music_error = e.what();
            }
        }
        // Reached both when no music was wanted and when the mix failed. An error here is not
        // caught, since without sound inputs there is nothing to join.
        if (!mixed.music_added) {
            sound = media::prepare_sound(track_input, total_ms, std::nullopt, loudness, bed,
                                         sound_parts);
        }
        cb.set_status("Exporting sequence...");
        // Joined under a hidden name and renamed only when complete: a failed or killed join
        // neither leaves a broken video nor destroys the one it would replace.
        const fs::path partial = partial_path(out);
        try {
            media::join_video(parts, sound, companions, partial);
            fs::rename(partial, out);
        } catch (...) {
            // The removal uses an error code so that a failure to delete cannot replace the error
            // that is being passed on.
            std::error_code ec;
            fs::remove(partial, ec);
            throw;
        }
        // Reported after the rename, so the log does not claim music for a video that was never
        // completed.
        report_music(mixed, out.filename().string());
        report_music_end();
        // Caption files only ever stand beside their video.
        place_caption_files(out, cues, cb);
        outputs.push_back(out);
        if (web_page && !cb.cancelled()) {
            // The captions file is checked after it has been placed, so the page offers a download
            // only if the file is there. The caption text itself comes from the cues in memory.
            PageVideo video{out.filename().string(),
                            own_captions_name(out),
                            cues.empty() ? std::string() : vtt_text(cues),
                            chapters_vtt_text(marks),
                            std::string(),
                            {}};
            try {
                int w = 0;
                int h = 0;
                video.poster_jpeg = page_thumbnail(images[pieces[0].index], out_w, out_h, w, h,
                                                   kPagePosterLongEdge);
            } catch (const std::exception&) {
                video.poster_jpeg.clear();
            }
            for (std::size_t k = 0; k < pieces.size(); ++k) {
                // Pieces and marks share the index k, so each picture gets the start time of its
                // own chapter.
                video.pictures.push_back(page_picture(images[pieces[k].index],
                                                      static_cast<int>(k + 1), marks[k].start_ms,
                                                      out_w, out_h));
            }
            place_page(sequence_page_path(out),
                       {base, page_language, {std::move(video)}, book_files}, out, cb);
        }
    } else {
        TempFolder temp("tavelorin-compose");
        std::shared_future<void> next_still;
        std::map<std::size_t, fs::path> made; // picture entry -> its video
        for (std::size_t k = 0; k < n; ++k) {
            // Videos already made are complete by themselves, so a cancel leaves the loop instead
            // of returning, and they are still logged and handed back.
            if (cb.cancelled()) {
                cb.log("Cancelled.");
                break;
            }
            const std::string i = std::to_string(k + 1);
            cb.set_status("Generating video (" + i + "/" + count_n + ")...");
            SegmentSpec spec = spec_for(k, temp.path(), next_still);
            // Each video stands alone, so it gets the closing silence and both fades that a
            // sequence gives only to its ends.
            spec.trailing_ms = post_ms;
            spec.fade_in_ms = open_dissolve ? open_ms : 0;
            spec.fade_out_ms = close_dissolve ? close_ms : 0;
            spec.output_name = names[k];
            // Music and loudness are handled inside each segment's own render here, while a
            // sequence leaves them out of its pieces and treats the joined track as a whole.
            spec.music = music;
            spec.normalize_loudness = loudness;
            try {
                const SegmentResult video = render_segment(images[usable[k]], spec, cb);
                outputs.push_back(video.piece);
                // Keyed by the entry's index in the project, not by k, because the page walks the
                // project's own list.
                made[usable[k]] = outputs.back();
                report_music(video, video.piece.filename().string());
            } catch (const OutOfSpace&) {
                throw; // every picture after it would fail the same way
            } catch (const std::exception& e) {
                report_skip(k, e);
                continue;
            }
            cb.fraction(static_cast<double>(k + 1) / static_cast<double>(n));
            cb.log("  Created " + outputs.back().filename().string());
        }
        if (!outputs.empty()) {
            report_music_end();
        }
        if (web_page && !outputs.empty() && !cb.cancelled()) {
            write_per_picture_page(made);
        }
    }

    // Said once at the end for the whole run; the summary is empty when there is nothing to tell.
    if (const std::string read_by = fallbacks.summary(); !read_by.empty()) {
        cb.log("  " + read_by);
    }
    cb.fraction(1.0);
    write_log();
    return outputs;
}

// Analyses the input into a project document and renders that document at once, with videos and
// project files in the same folder. An export mode passed here takes precedence over the saved
// one, within the limits compose sets.
std::vector<fs::path> process_all(const Json& input_path, const std::string& aspect_ratio,
                                  const fs::path& output_dir, project::ExportMode export_mode,
                                  const Callbacks& callbacks) {
    const fs::path document =
        analyze(input_path, aspect_ratio, output_dir, export_mode, true, callbacks);
    // The cancel hook may be unset, so it is tested before being called. Stopping here keeps a
    // cancel during the analysis from starting a render.
    if (callbacks.cancel && callbacks.cancel()) {
        return {};
    }
    ComposeOptions options;
    options.export_mode = export_mode;
    // A repeated run replaces its earlier files instead of adding numbered copies beside them.
    options.on_conflict = project::OnConflict::Overwrite;
    options.video_out_dir = output_dir;
    return compose(document, output_dir, options, callbacks);
}

} // namespace tav::pipeline
