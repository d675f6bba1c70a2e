// The commands of tavelorin-cli: parsing the command line and running one command.
#pragma once

#include "core/project/choices.h"

#include "cli/terminal.h"

#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

namespace tav::cli {

// A command line that makes no sense; the message says why.
class UsageError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

struct Args {
    bool help = false;
    std::optional<std::string> api_base;
    std::string command; // import, describe, compose, process, photos, key, voices, music
    std::vector<std::string> inputs;         // pictures or folders (import, process)
    std::string project;                     // PROJECT.json (describe, compose, photos)
    std::string project_dir;                 // --project-dir
    std::string ratio;                       // --ratio (empty: the default ratio)
    std::optional<project::ExportMode> mode; // --sequence or --per-image
    std::string out_dir;                     // --out
    std::optional<std::set<long long>> only_ids;
    bool keep_both = false;
    // compose: render choices written into the project before rendering (voices: --engine).
    std::optional<project::SpeechEngine> engine; // --engine system, gemini or server
    std::optional<std::string> voice;            // a voice of the project's engine
    std::optional<std::string> music;            // a track name, or "none"
    std::optional<std::string> transition;       // "cut", "ftb" or "cross"
    // describe, compose and process: the listener's choices, written into the project.
    std::optional<std::string> language; // a language code ("de")
    std::optional<std::string> detail;   // "brief", "standard" or "detailed"
    std::optional<int> rate;             // speaking rate in percent, 75-150
    std::optional<bool> captions;        // --captions on|off
    std::optional<bool> chapters;        // --chapters on|off
    std::optional<bool> loudness;        // --loudness on|off
    std::optional<bool> web_page;        // --web-page / --no-web-page (compose, process)
    // compose: the books beside the videos (for this run; absent: the settings), and none of the
    // videos with --no-video.
    std::optional<bool> audiobook;  // --audiobook: {name}.m4b
    std::optional<bool> mp3;        // --mp3: {name}.mp3
    std::optional<bool> epub;       // --epub: {name}.epub
    std::optional<bool> book_music; // --book-music on|off
    bool no_video = false;          // --no-video
    // Model servers: describe --provider openai --server URL --model NAME; compose and voices
    // --engine server --server URL [--model NAME]; key --server URL (that server's token).
    std::optional<std::string> provider; // "gemini" or "openai"
    std::optional<std::string> server;   // the server's base address
    std::optional<std::string> model;    // the server's model
    std::string key_action;              // set, delete, status
    bool check = false;                  // key status --check
};

Args parse_args(const std::vector<std::string>& args);

// The exit status of a command that finished but could not do everything: some pictures could
// not be read, described or rendered (each is named on standard error).
constexpr int kSomeFailed = 2;

// Runs the command; returns the exit status (0, kSomeFailed, or 130 when cancelled). Throws on
// failure.
int run_command(const Args& args, Reporter& reporter, Interrupts& interrupts);

} // namespace tav::cli
