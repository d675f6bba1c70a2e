/*
 * Carries out one parsed command of the command-line tool and returns its exit status. run_command
 * is the way in: key, voices and music are answered at once, while the other commands get
 * callbacks tied to the reporter and the interrupts, and run inside a handler that turns an error
 * after a cancel into the cancelled status. Choices from the command line take effect in two ways:
 * config::set puts a setting in force for this process, and save_prefs or write_project makes a
 * choice last. The render is handed a project path, not a document, so choices have to be in the
 * file or the settings before it starts. Paths of made files go to standard output, and notes go
 * through the reporter.
 */
#include "cli/commands.h"

#include "core/config.h"
#include "core/imaging/intake.h"
#include "core/language.h"
#include "core/media/music.h"
#include "core/pipeline/analyze.h"
#include "core/pipeline/compose.h"
#include "core/pipeline/describe.h"
#include "core/pipeline/described_photos.h"
#include "core/pipeline/run_tally.h"
#include "core/pipeline/takes.h"
#include "core/project/document.h"
#include "core/project/sanitize.h"
#include "core/services/gemini.h"
#include "core/services/keystore.h"
#include "core/services/openai.h"
#include "core/services/speech.h"
#include "core/services/vision.h"
#include "core/temp_folder.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <iterator>
#include <map>
#include <termios.h>
#include <unistd.h>

namespace tav::cli {

namespace fs = std::filesystem;
using Json = nlohmann::ordered_json;

namespace {

// 128 plus SIGINT's number 2, the status shells report for a program ended by Ctrl-C, so a calling
// script sees the usual value.
constexpr int kCancelled = 130;

// Zero takes the "s" too: 0 gives "0 files", 1 gives "1 file", 2 gives "2 files".
std::string plural(std::size_t count) {
    return count == 1 ? "" : "s";
}

// The made files on standard output, after the progress line is gone. A terminal gets them
// through terminal_text; a pipe gets the names exactly, for the script reading them.
void print_paths(Reporter& reporter, const std::vector<fs::path>& paths) {
    reporter.finish();
    // Asked of standard output itself, so sending the paths to a file gives exact names even when
    // the command was typed at a terminal.
    const bool terminal = ::isatty(STDOUT_FILENO) == 1;
    for (const auto& p : paths) {
        std::cout << (terminal ? terminal_text(p.string()) : p.string()) << '\n';
    }
    std::cout.flush();
}

// The exit status of a command that finished: cancelled, some pictures failed, or all went well.
int finished_status(const Interrupts& interrupts, bool some_failed) {
    // A cancel outranks failed pictures: a run that was stopped after two failures returns
    // kCancelled, not kSomeFailed.
    return interrupts.cancelled() ? kCancelled : some_failed ? kSomeFailed : 0;
}

// The input as the document stores it: one path as a string, several as a list. Paths are made
// absolute so that the project still finds its pictures when used from another folder.
Json input_json(const std::vector<std::string>& inputs) {
    // With /home/u as the current folder, "pics/../a.jpg" becomes "/home/u/a.jpg".
    // lexically_normal works on the text alone, so symbolic links are not resolved and the path
    // need not exist.
    if (inputs.size() == 1) {
        return fs::absolute(inputs.front()).lexically_normal().string();
    }
    Json list = Json::array();
    for (const auto& p : inputs) {
        list.push_back(fs::absolute(p).lexically_normal().string());
    }
    return list;
}

// Appends a name unless it is empty or already present, keeping the order of first appearance.
// Callers rely on this to pass a setting straight in: an unset voice adds nothing, and one already
// in the list is not shown twice.
void add_unique(std::vector<std::string>& names, const std::string& name) {
    if (!name.empty() && std::find(names.begin(), names.end(), name) == names.end()) {
        names.push_back(name);
    }
}

// The separator goes in front of each name once the text has begun, so "A" and "B" give "A, B"
// with nothing trailing. An empty list gives an empty string.
std::string joined(const std::vector<std::string>& names) {
    std::string text;
    for (const auto& name : names) {
        text += (text.empty() ? "" : ", ") + name;
    }
    return text;
}

// The voices a project may name, as the project sanitiser allows them: for the system engine
// the installed voices of the project's language (and TTS_VOICE for English), for Gemini
// GEMINI_TTS_VOICES and GEMINI_TTS_VOICE.
std::vector<std::string> system_voice_choices(const std::string& language) {
    std::vector<std::string> voices;
    try {
        voices = services::list_language_voices(language);
    } catch (const std::exception&) {
        // No voice list: only the setting's voice is allowed.
        voices.clear();
        add_unique(voices, config::get_string("TTS_VOICE"));
    }
    // After a failed listing this repeats the addition made in the handler, and add_unique makes
    // the repeat harmless. For other languages the setting's voice is not added to a list that was
    // obtained, since it may speak the wrong language.
    if (language == language::kDefaultCode) {
        add_unique(voices, config::get_string("TTS_VOICE"));
    }
    return voices;
}

// The lister handed to the project sanitiser. Unlike system_voice_choices it has no fallback to
// TTS_VOICE: an exception from the listing passes on to the sanitiser.
std::vector<std::string> language_voice_lister(const std::string& language) {
    return services::list_language_voices(language);
}

// The list comes from a JSON setting, so entries that are not strings are skipped instead of
// making the conversion throw. The single configured voice comes last and is dropped if it is
// empty or already listed.
std::vector<std::string> gemini_voice_choices() {
    std::vector<std::string> voices;
    for (const auto& voice : config::get("GEMINI_TTS_VOICES")) {
        if (voice.is_string()) {
            add_unique(voices, voice.get<std::string>());
        }
    }
    add_unique(voices, config::get_string("GEMINI_TTS_VOICE"));
    return voices;
}

// Writes the render choices given on the command line into the project's own members, so that
// the window and the next run see the same choice; an unknown voice or track is refused with
// the choices named.
void apply_render_choices(const fs::path& path, const Args& args, const Callbacks& cb) {
    // Without a render choice the project file is left untouched, neither sanitised nor rewritten.
    // For compose, --server or --model counts as a choice even without --engine, because either
    // one selects the speech server below.
    if (!args.engine && !args.voice && !args.music && !args.transition && !args.language &&
        !args.detail && !args.rate && !args.captions && !args.chapters && !args.loudness &&
        !(args.command == "compose" && (args.server || args.model))) {
        return;
    }
    // All changes are made to this copy in memory, and the file is written once at the very end. A
    // refused voice or track throws before that, so the project on disk keeps its earlier choices,
    // including those already set in the copy.
    Json doc = pipeline::read_sanitized_project(path, cb);
    if (args.language) {
        doc["description_language"] = *args.language;
    }
    if (args.detail) {
        doc["description_detail"] = *args.detail;
    }
    if (args.rate) {
        doc["speech_rate"] = *args.rate;
    }
    // A new language brings its own system voice, with a note, before a voice is checked.
    project::sanitize_project(
        doc, [&cb](const std::string& note) { cb.log(note); }, language_voice_lister);
    // An explicit --engine wins over the one implied by --server or --model: "compose --engine
    // system --server URL" leaves the system engine selected.
    if (args.engine) {
        doc["tts_engine"] = project::key_of(*args.engine);
    } else if (args.command == "compose" && (args.server || args.model)) {
        doc["tts_engine"] = project::key_of(project::SpeechEngine::Server);
    }
    // Read back from the document, not from the arguments, so that a voice given without --engine
    // is checked against the engine the project already uses.
    const project::SpeechEngine engine =
        project::speech_engine(project::entry_string(doc, "tts_engine"));
    const bool gemini = engine == project::SpeechEngine::Gemini;
    if (engine == project::SpeechEngine::Server) {
        // The server's voice and model are preferences, which apply_server_choices checked.
        if (config::get_string("SPEECH_SERVER_VOICE").empty()) {
            throw std::runtime_error("The speech server needs a voice: give --voice NAME "
                                     "('tavelorin-cli voices --engine server' lists them).");
        }
    } else if (args.voice) {
        // The system choices depend on the document's language, which is why a new language had to
        // be stored and sanitised before this point.
        const auto choices = gemini ? gemini_voice_choices()
                                    : system_voice_choices(project::description_language(doc));
        if (std::find(choices.begin(), choices.end(), *args.voice) == choices.end()) {
            throw std::runtime_error("Unknown voice '" + *args.voice + "' for the " +
                                     (gemini ? "Gemini" : "system") + " engine; the choices are: " +
                                     joined(choices) + " ('tavelorin-cli voices' lists them).");
        }
        // Each engine has its own member, so choosing a Gemini voice leaves the project's system
        // voice as it was, and the other way round.
        doc[gemini ? "gemini_voice" : "voice"] = *args.voice;
    }
    if (args.music) {
        // "none" is tested before the track lookup and is stored as an empty track name.
        if (*args.music == "none") {
            doc["music_track"] = "";
        } else if (media::resolve_track_path(*args.music)) {
            // The lookup only confirms that the track can be found; the name as given is stored,
            // not the path it resolved to.
            doc["music_track"] = *args.music;
        } else {
            std::vector<std::string> names;
            for (const auto& track : media::list_music_tracks()) {
                names.push_back(track.name);
            }
            names.emplace_back("none");
            throw std::runtime_error("Unknown music track '" + *args.music +
                                     "'; the choices are: " + joined(names) +
                                     " ('tavelorin-cli music' lists them).");
        }
    }
    if (args.transition) {
        doc["sequence_transition"] = *args.transition;
    }
    // Pairs each project member with its option, so that the three are handled alike. An option
    // that was not given leaves the project's own value in place.
    for (const auto& [member, choice] :
         {std::pair{"captions", args.captions}, std::pair{"chapters", args.chapters},
          std::pair{"loudness_normalize", args.loudness}}) {
        if (choice) {
            doc[member] = *choice;
        }
    }
    // The second pass covers the members set since the first one, so that the document is written
    // in the form the sanitiser accepts.
    project::sanitize_project(
        doc, [&cb](const std::string& note) { cb.log(note); }, language_voice_lister);
    project::write_project(path, doc);
}

// The model server choices of describe and compose: checked, put in force for this run and saved
// into the preferences, as the window's settings sheet does.
void apply_server_choices(const Args& args) {
    const bool describing = args.command == "describe";
    if (!args.provider && !args.server && !args.model) {
        return;
    }
    // The model name and the server address are checked before the first config::set, so a bad
    // value ends the command with the settings as they were.
    if (args.model && !config::is_valid_server_name(*args.model)) {
        throw UsageError("--model needs the name of one of the server's models.");
    }
    if (args.server) {
        // Called for the check alone; the address it returns is not needed here. The label names
        // the kind of server being described.
        services::check_server_url(*args.server,
                                   describing ? "description server" : "speech server");
    }
    if (describing) {
        if (args.provider) {
            // An explicit provider wins. Without one, naming a server or a model implies the
            // "openai" provider, so "describe --model NAME" is enough to switch to the server.
            config::set("DESCRIPTION_PROVIDER", *args.provider);
        } else if (args.server || args.model) {
            config::set("DESCRIPTION_PROVIDER", "openai");
        }
        if (args.server) {
            config::set("DESCRIPTION_SERVER_URL", *args.server);
        }
        if (args.model) {
            config::set("DESCRIPTION_SERVER_MODEL", *args.model);
        }
    } else if (args.command == "compose") {
        // Server and model are put in force before the voice is looked at, because the voice list
        // below is requested through speech_server() and SPEECH_SERVER_MODEL, which must already
        // be the new ones.
        if (args.server) {
            config::set("SPEECH_SERVER_URL", *args.server);
        }
        if (args.model) {
            config::set("SPEECH_SERVER_MODEL", *args.model);
        }
        if (args.voice) {
            if (!config::is_valid_server_name(*args.voice)) {
                throw UsageError("--voice needs the name of one of the server's voices.");
            }
            // A server that lists its voices is held to them; one that does not takes the name.
            // Checked before anything is saved, so a refused voice changes nothing.
            const auto offered = services::list_server_voices(
                services::speech_server(), config::get_string("SPEECH_SERVER_MODEL"));
            // An empty list means there is nothing to compare with, so the name is accepted as
            // given.
            if (!offered.empty() &&
                std::find(offered.begin(), offered.end(), *args.voice) == offered.end()) {
                throw std::runtime_error(
                    "Unknown voice '" + *args.voice +
                    "' for the speech server; its voices are: " + joined(offered) + ".");
            }
            config::set("SPEECH_SERVER_VOICE", *args.voice);
        }
    } else if (args.server) {
        config::set("SPEECH_SERVER_URL", *args.server); // voices: for this run only
        return;
    }
    // Reached after all checks have passed. An exception above leaves the saved preferences
    // unchanged, although settings already made in memory stay for the rest of the process.
    config::save_prefs();
}

// The listener's choices for a project this run creates: the new project takes them from the
// settings (for this run only), with a system voice of the chosen language.
void apply_listener_settings(const Args& args) {
    // The language is set first and the voice is then picked from that language's list, with the
    // current TTS_VOICE passed in. Nothing here calls save_prefs, which is what limits the choices
    // to this run.
    if (args.language) {
        config::set("DESCRIPTION_LANGUAGE", *args.language);
        try {
            config::set("TTS_VOICE",
                        services::voice_for_language(services::list_language_voices(*args.language),
                                                     config::get_string("TTS_VOICE")));
        } catch (const std::exception&) {
            // Without a voice list the voice stays; the render reports what it cannot speak.
        }
    }
    if (args.detail) {
        config::set("DESCRIPTION_DETAIL", *args.detail);
    }
    if (args.rate) {
        config::set("SPEECH_RATE", *args.rate);
    }
}

// What an import came to: the pictures in the project, the files of the input that are not,
// and whether any of those is a picture that failed (rather than a file the scan passed over).
struct ImportOutcome {
    std::size_t imported = 0;
    // Counts failed pictures and passed-over files alike; failed below tells whether the first
    // kind was among them.
    std::size_t left_out = 0;
    bool failed = false;
};

// Names every file of the input that the project at `document` does not hold, with its reason,
// one line each.
ImportOutcome report_not_imported(const Json& input, const fs::path& document, Reporter& reporter) {
    Json doc;
    try {
        // Read back from disk, so the counts describe what was really saved. An error here is
        // given a message saying that the project was written, which the reader's own error would
        // not tell the user.
        doc = project::read_project(document);
    } catch (const std::exception& e) {
        throw std::runtime_error("The project was written but cannot be read back: " +
                                 std::string(e.what()));
    }
    ImportOutcome outcome;
    // A project without an "images" member counts as holding no pictures.
    outcome.imported = doc.value("images", Json::array()).size();
    for (const auto& item : pipeline::not_imported(input, doc)) {
        reporter.log("Skipped " + item.path.filename().string() + ": " + item.reason);
        ++outcome.left_out;
        // Once set, the flag stays set: a later item that was merely passed over does not clear
        // it.
        outcome.failed = outcome.failed || item.failed;
    }
    return outcome;
}

// Builds the project with pipeline::analyze, then compares the saved result with the input. With
// three pictures taken and one file left out, the summary reads "Imported 3 images; 1 file not
// imported".
int run_import(const Args& args, Callbacks cb, Reporter& reporter, Interrupts& interrupts) {
    const std::string ratio =
        args.ratio.empty() ? config::get_string("DEFAULT_ASPECT_RATIO") : args.ratio;
    const Json input = input_json(args.inputs);
    const fs::path path =
        pipeline::analyze(input, ratio, args.project_dir,
                          args.mode.value_or(project::ExportMode::PerImage), false, cb);
    const ImportOutcome outcome = report_not_imported(input, path, reporter);
    std::string summary =
        "Imported " + std::to_string(outcome.imported) + " image" + plural(outcome.imported);
    if (outcome.left_out > 0) {
        summary += "; " + std::to_string(outcome.left_out) + " file" + plural(outcome.left_out) +
                   " not imported";
    }
    reporter.log(summary);
    print_paths(reporter, {path});
    // Files the scan merely passed over do not change the status, so importing a folder that also
    // holds other files can still return 0.
    return finished_status(interrupts, outcome.failed);
}

// Fills in text for the pictures that lack it, saving the project after each one. The server
// choices come first, so that they are in force when the describer is made, and the project is
// read after apply_render_choices, so that language and detail are the new ones.
int run_describe(const Args& args, Callbacks cb, Reporter& reporter, Interrupts& interrupts) {
    const fs::path path = args.project;
    apply_server_choices(args);
    apply_render_choices(path, args, cb);
    Json doc = pipeline::read_sanitized_project(path, cb);
    std::vector<std::size_t> targets;
    // A picture is wanted when it is not rejected and its description is empty or just white
    // space. Existing text is therefore kept, and running the command again goes on with what is
    // still missing.
    for (std::size_t i = 0; i < doc["images"].size(); ++i) {
        const Json& entry = doc["images"][i];
        if (project::entry_string(entry, "status") != "rejected" &&
            project::strip_text(project::entry_string(entry, "description")).empty()) {
            targets.push_back(i);
        }
    }
    if (targets.empty()) {
        cb.log("All images already have text.");
        return 0;
    }
    // The project's own model comes before the setting, which serves as the fallback when the
    // project names none.
    std::string model = project::entry_string(doc, "gemini_model");
    if (model.empty()) {
        model = config::get_string("GEMINI_MODEL");
    }
    const auto describer = services::make_describer(model);
    const services::DescriptionStyle style{project::description_language(doc),
                                           project::description_detail(doc)};
    cb.set_status("Generating text...");
    std::vector<pipeline::DescribeTarget> wanted;
    // Progress arrives by picture id, while the document is an array. This map leads from the id
    // back to the position, which differs from the id as soon as pictures are missing or
    // reordered.
    std::map<long long, std::size_t> index_of;
    for (std::size_t i : targets) {
        const Json& entry = doc["images"][i];
        const long long id = project::entry_int(entry, "id").value_or(0);
        wanted.push_back({id, entry_source_file(entry)});
        index_of[id] = i;
    }
    // A copy, so that the handler goes into this set of callbacks while cb stays as it was for the
    // messages below. The handler holds references to doc, path, cb and index_of, which outlive
    // the describe_pictures call that uses it.
    Callbacks each = cb;
    each.image_progress = [&](long long id, const std::string&, const std::string& state,
                              const Json& info) {
        if (state == "done") {
            Json& entry = doc["images"][index_of.at(id)];
            const std::string text = info.value("description", std::string());
            entry["description"] = project::clean_description(text);
            entry["status"] = "approved";
            // The whole document is written after each picture, so a cancel or a later error does
            // not lose text that was already received.
            project::write_project(path, doc);
            cb.log("  Image " + std::to_string(id) + ": " +
                   (project::strip_text(text).empty() ? "no text returned" : "described"));
        } else if (state == "error" && !info.value("stops_run", false)) {
            // A failure that ends the run is said once, as the command's error.
            cb.log("  Image " + std::to_string(id) +
                   ": text failed: " + info.value("reason", std::string()));
        }
    };
    const pipeline::DescribeReport report =
        pipeline::describe_pictures(describer, wanted, style, each);
    // The text made so far is already in the project; the exception gives the reason and the
    // count, such as "2 of 7 pictures were described", and keeps the run from looking finished.
    if (report.stopped) {
        throw std::runtime_error(
            *report.stopped + " The run stopped there: " + std::to_string(report.described) +
            " of " + std::to_string(wanted.size()) + " pictures were described.");
    }
    cb.log(pipeline::describe_summary(report));
    print_paths(reporter, {path});
    return finished_status(interrupts, !report.failures.empty());
}

// The books of this run: the settings' choice, with the command line's on top.
pipeline::BookChoice book_choice(const Args& args) {
    pipeline::BookChoice books = pipeline::book_choice_from_settings();
    // value_or lets a given option override the setting in both directions: an explicit false
    // switches off a book that the settings switch on, and an option not given keeps the setting.
    books.audiobook = args.audiobook.value_or(books.audiobook);
    books.mp3 = args.mp3.value_or(books.mp3);
    books.epub = args.epub.value_or(books.epub);
    books.music = args.book_music.value_or(books.music);
    return books;
}

// Each take goes into the project as it is made, and every picture's end is counted.
ImageProgressCallback record_takes_and_tally(pipeline::TakeJournal& takes,
                                             pipeline::RunTally& tally) {
    // The callback refers to the journal and the tally without owning them, so both must live
    // until the pipeline call that reports to it has returned.
    return [&takes, &tally](long long id, const std::string& phase, const std::string& state,
                            const Json& info) {
        takes.observe(id, phase, state, info);
        tally.observe(id, phase, state, info);
    };
}

int run_compose(const Args& args, Callbacks cb, Reporter& reporter, Interrupts& interrupts) {
    // Made absolute because the parent folder is handed to compose below. A bare "trip.json" has
    // an empty parent path, while "/home/u/trip.json" gives "/home/u".
    const fs::path path = fs::absolute(args.project);
    if (args.server || args.model || args.engine == project::SpeechEngine::Server) {
        apply_server_choices(args);
    }
    // Must come before compose, which gets the path and so sees the choices that were saved in the
    // file. It also comes after apply_server_choices, because it requires SPEECH_SERVER_VOICE to
    // be set when the project uses the speech server.
    apply_render_choices(path, args, cb);
    pipeline::TakeJournal takes(path, cb.progress);
    pipeline::RunTally tally;
    cb.image_progress = record_takes_and_tally(takes, tally);
    pipeline::ComposeOptions options;
    options.export_mode = args.mode;
    options.on_conflict =
        args.keep_both ? project::OnConflict::Rename : project::OnConflict::Overwrite;
    options.only_ids = args.only_ids;
    if (!args.out_dir.empty()) {
        options.video_out_dir = fs::absolute(args.out_dir);
    }
    options.books = book_choice(args);
    options.videos = !args.no_video;
    // Tested on the merged choice, so a book switched on in the settings is enough, while one
    // switched off on the command line does not count.
    if (args.no_video && !options.books->any()) {
        throw UsageError("--no-video needs --audiobook, --mp3 or --epub (or a book switched on "
                         "in the settings).");
    }
    const std::vector<fs::path> outputs = pipeline::compose(path, path.parent_path(), options, cb);
    if (const std::string note = tally.render_note(); !note.empty()) {
        reporter.log(note);
    }
    print_paths(reporter, outputs);
    return finished_status(interrupts, tally.any_failed());
}

int run_photos(const Args& args, Callbacks cb, Reporter& reporter, Interrupts& interrupts) {
    // A second Ctrl-C ends the export there and then, leaving no partial copy behind.
    interrupts.set_stop_now([] {
        // std::_Exit runs no destructors and no exit handlers, so the cleanup they would do has to
        // be called by hand first.
        remove_partial_files_before_exit();
        std::_Exit(kCancelled);
    });
    pipeline::PhotoExportOptions options;
    options.on_conflict =
        args.keep_both ? project::OnConflict::Rename : project::OnConflict::Overwrite;
    const auto result = pipeline::export_described_photos(fs::absolute(args.project),
                                                          fs::absolute(args.out_dir), options, cb);
    // Nothing planned means no summary line. With five planned, four written and one skipped it
    // reads "Exported 4 of 5 described photos; 1 could not be made."
    if (result.planned > 0) {
        cb.log("Exported " + std::to_string(result.written.size()) + " of " +
               std::to_string(result.planned) + " described photo" + plural(result.planned) +
               (result.skipped.empty()
                    ? std::string(".")
                    : "; " + std::to_string(result.skipped.size()) + " could not be made."));
    }
    print_paths(reporter, result.written);
    // The cancel may be noted by the export or by the interrupts alone; either one is enough, and
    // it outranks skipped photos.
    if (result.cancelled || interrupts.cancelled()) {
        return kCancelled;
    }
    return result.skipped.empty() ? 0 : kSomeFailed;
}

// Takes pictures to finished files in one run. The journal needs the project's path before the
// project exists, so the path is worked out here from the input, using the shared naming
// functions.
int run_process(const Args& args, Callbacks cb, Reporter& reporter, Interrupts& interrupts) {
    const Json input = input_json(args.inputs);
    const fs::path dir = fs::absolute(args.project_dir);
    const std::string ratio =
        args.ratio.empty() ? config::get_string("DEFAULT_ASPECT_RATIO") : args.ratio;
    apply_listener_settings(args);
    // The document the analysis writes first, which each take of the render then goes into.
    const fs::path document = dir / project::project_file_name(project::project_base_name(
                                        input, project::input_kind_of(input)));
    pipeline::TakeJournal takes(document, cb.progress);
    pipeline::RunTally tally;
    cb.image_progress = record_takes_and_tally(takes, tally);
    std::vector<fs::path> outputs;
    // The failure is held back so that the files left out of the project are still named before
    // the error ends the command. Catching everything keeps that order for exceptions of other
    // types too.
    std::exception_ptr failure;
    try {
        outputs = pipeline::process_all(input, ratio, dir,
                                        args.mode.value_or(project::ExportMode::PerImage), cb);
    } catch (...) {
        failure = std::current_exception();
    }
    std::error_code ec;
    bool unreadable = false;
    // If the run failed before the document was written there is nothing to compare, and the
    // report is skipped. The error_code form returns false on a file system error instead of
    // throwing, which would hide the held failure.
    if (fs::exists(document, ec)) {
        try {
            // The flag is set both by a picture that failed to import and, in the handler below,
            // by a document that cannot be read. Either makes an otherwise successful run return
            // kSomeFailed.
            unreadable = report_not_imported(input, document, reporter).failed;
        } catch (const std::exception&) {
            // The run's own failure, if any, is the one to report.
            unreadable = true;
        }
    }
    if (failure) {
        std::rethrow_exception(failure);
    }
    reporter.log(tally.descriptions_note());
    if (const std::string note = tally.render_note(); !note.empty()) {
        reporter.log(note);
    }
    print_paths(reporter, outputs);
    return finished_status(interrupts, unreadable || tally.any_failed());
}

// The key from standard input; typed at a terminal it is not echoed.
std::string read_secret_input(const char* prompt = "Gemini API key (not shown): ") {
    // Piped input is taken whole, including the newline that usually ends a file, so callers strip
    // the result before testing or saving it.
    if (::isatty(STDIN_FILENO) != 1) {
        return std::string((std::istreambuf_iterator<char>(std::cin)),
                           std::istreambuf_iterator<char>());
    }
    // The prompt goes to standard error, which keeps it out of standard output when that is
    // redirected.
    std::fputs(prompt, stderr);
    std::fflush(stderr);
    termios saved{};
    const bool have_terminal = ::tcgetattr(STDIN_FILENO, &saved) == 0;
    if (have_terminal) {
        // Changes a copy, so that the saved settings can be put back exactly. Only echo is
        // switched off; line editing stays as it was. TCSAFLUSH also discards input typed before
        // the switch, so it does not become part of the key.
        termios quiet = saved;
        quiet.c_lflag &= ~static_cast<tcflag_t>(ECHO);
        ::tcsetattr(STDIN_FILENO, TCSAFLUSH, &quiet);
    }
    std::string line;
    std::getline(std::cin, line);
    if (have_terminal) {
        ::tcsetattr(STDIN_FILENO, TCSAFLUSH, &saved);
    }
    // With echo off the user's Enter is not shown, so the line is ended here.
    std::fputs("\n", stderr);
    return line;
}

// key set|delete|status --server URL: that server's bearer token in the keyring.
int run_server_key(const Args& args) {
    // The checks on the address and on whether a token may travel to it come before the action is
    // chosen, so they hold for delete and status as well. The token is filed under address.origin,
    // not under the URL as typed.
    const services::ServerAddress address = services::check_server_url(*args.server, "server");
    if (!services::token_may_travel(address)) {
        throw std::runtime_error("A token is kept only for an https:// server or one on this "
                                 "computer: over plain http across a network anyone on the way "
                                 "could read it.");
    }
    if (args.key_action == "set") {
        const std::string token =
            project::strip_text(read_secret_input("Server token (not shown): "));
        if (token.empty()) {
            throw std::runtime_error("No token on standard input; pipe the token in, e.g. "
                                     "'tavelorin-cli key set --server URL < tokenfile'.");
        }
        services::save_server_token(address.origin, token);
        std::cout << "Token saved for " << address.origin << "." << std::endl;
        return 0;
    }
    if (args.key_action == "delete") {
        services::delete_server_token(address.origin);
        std::cout << "Token removed for " << address.origin << "." << std::endl;
        return 0;
    }
    // What is left is the status query. A missing token and an empty one are treated alike and
    // return 1, so a script can test the result without reading the text.
    const auto token = services::get_server_token(address.origin);
    if (!token || token->empty()) {
        std::cout << "No token is stored for " << address.origin << "." << std::endl;
        return 1;
    }
    std::cout << "A token is stored for " << address.origin << "." << std::endl;
    return 0;
}

// With --server the command concerns that server's token; otherwise it concerns the Gemini API
// key. Both parts follow the same pattern: set, delete, or else a status that returns 1 when
// nothing is stored.
int run_key(const Args& args) {
    if (args.server) {
        return run_server_key(args);
    }
    if (args.key_action == "set") {
        const std::string key = project::strip_text(read_secret_input());
        if (key.empty()) {
            throw std::runtime_error("No key on standard input; pipe the key in, e.g. "
                                     "'tavelorin-cli key set < keyfile'.");
        }
        services::save_api_key(key);
        std::cout << "API key saved." << std::endl;
        return 0;
    }
    if (args.key_action == "delete") {
        services::delete_api_key();
        std::cout << "API key removed." << std::endl;
        return 0;
    }
    const auto key = services::get_api_key();
    if (!key || key->empty()) {
        std::cout << "No API key is stored." << std::endl;
        return 1;
    }
    std::cout << "An API key is stored." << std::endl;
    if (!args.check) {
        return 0;
    }
    // A stored key may still be refused, so --check sends a short prompt to the configured model.
    // The reply is dropped: getting one without an exception is the test. A failure is printed and
    // returns 1 instead of leaving the function as an error.
    try {
        services::configure_api(*key);
        nlohmann::json parts = nlohmann::json::array();
        parts.push_back({{"text", "Say OK"}});
        services::get_client()->generate_content(config::get_string("GEMINI_MODEL"), parts);
    } catch (const std::exception& e) {
        std::cout << "API check failed: " << terminal_text(e.what()) << std::endl;
        return 1;
    }
    std::cout << "API check: OK" << std::endl;
    return 0;
}

int run_voices(const Args& args) {
    const auto print = [](const std::vector<std::string>& names, const char* indent) {
        for (const auto& name : names) {
            std::cout << indent << terminal_text(name) << '\n';
        }
    };
    // The language matters for the system voices alone; the Gemini and server lists do not depend
    // on it.
    const std::string language = args.language.value_or(config::get_string("DESCRIPTION_LANGUAGE"));
    if (args.engine == project::SpeechEngine::Server) {
        // Puts a --server address in force before the list is requested from it.
        apply_server_choices(args);
        const auto voices = services::list_server_voices(services::speech_server(),
                                                         config::get_string("SPEECH_SERVER_MODEL"));
        if (voices.empty()) {
            // Sent to standard error, so that standard output holds names alone and a script
            // reading it gets an empty list.
            std::cerr << "The speech server offers no list of voices; give --voice the name its "
                         "documentation uses."
                      << std::endl;
        }
        print(voices, "");
    } else if (args.engine) {
        print(*args.engine == project::SpeechEngine::Gemini ? gemini_voice_choices()
                                                            : system_voice_choices(language),
              "");
    } else {
        // Without --engine both lists are printed, each under a heading and indented. With an
        // engine given the names stand alone, one per line, which suits a script.
        std::cout << "System voices (--engine system):\n";
        print(system_voice_choices(language), "  ");
        std::cout << "Gemini voices (--engine gemini):\n";
        print(gemini_voice_choices(), "  ");
    }
    std::cout.flush();
    return 0;
}

int run_music() {
    const auto tracks = media::list_music_tracks();
    if (tracks.empty()) {
        // Having no tracks is not an error: the hint goes to standard error, standard output stays
        // empty and the status is 0.
        std::cerr << "No music tracks are installed; tracks put in " << media::user_music_dir()
                  << " are offered." << std::endl;
    }
    for (const auto& track : tracks) {
        std::cout << terminal_text(track.name) << '\n';
    }
    std::cout.flush();
    return 0;
}

} // namespace

int run_command(const Args& args, Reporter& reporter, Interrupts& interrupts) {
    // These three are handled before the callbacks are made and outside the try block, so their
    // exceptions go straight to the caller and are not turned into a cancelled status.
    if (args.command == "key") {
        return run_key(args);
    }
    if (args.command == "voices") {
        return run_voices(args);
    }
    if (args.command == "music") {
        return run_music();
    }
    // The commands take this by value, so each can install its own image_progress without
    // affecting another copy.
    const Callbacks cb = make_callbacks(reporter, interrupts);
    if (args.web_page) {
        // For this run only: the command never writes the preferences file.
        config::set("WRITE_WEB_PAGE", *args.web_page);
    }
    try {
        if (args.command == "import") {
            return run_import(args, cb, reporter, interrupts);
        }
        if (args.command == "describe") {
            return run_describe(args, cb, reporter, interrupts);
        }
        if (args.command == "compose") {
            return run_compose(args, cb, reporter, interrupts);
        }
        if (args.command == "photos") {
            return run_photos(args, cb, reporter, interrupts);
        }
        // Any command name not matched above ends up here, so a new command needs its own test
        // before this line.
        return run_process(args, cb, reporter, interrupts);
    } catch (const std::exception&) {
        // A child killed by the second Ctrl-C surfaces as an error; the user asked for that.
        if (interrupts.cancelled()) {
            reporter.log("Cancelled.");
            return kCancelled;
        }
        // Without a cancel the exception goes on unchanged, which lets the caller tell a
        // UsageError from other errors.
        throw;
    }
}

} // namespace tav::cli
