/*
 * Turns the words of the command line into one Args value, or throws UsageError with a message for
 * the user. A first pass fills the option fields and gathers the other words in order; the first
 * of these is the command, so options may stand before or after it. Only then is the command
 * known, and the second half refuses the options that do not belong to it and checks the words
 * left over. Options are told as given by a non-empty string, a set optional or a true flag.
 */
#include "cli/commands.h"

#include "core/language.h"

#include <charconv>

namespace tav::cli {

namespace {

const std::set<std::string> kRatios = {"16:9", "9:16", "1:1", "4:5"};

// Read from the language table at each call, so the error message lists what the table holds.
std::string language_codes() {
    std::string codes;
    for (const auto& l : language::languages()) {
        codes += (codes.empty() ? "" : ", ") + std::string(l.code);
    }
    return codes;
}

int parse_rate(const std::string& text) {
    int rate = 0;
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), rate);
    // The number must fill the whole text: "50%" and "12.5" stop early and are refused, as is a
    // leading plus, which from_chars does not take. A rate that limit_rate would change is refused
    // rather than quietly adjusted.
    if (text.empty() || ec != std::errc() || end != text.data() + text.size() ||
        rate != language::limit_rate(rate)) {
        throw UsageError("--rate takes a whole percentage from " +
                         std::to_string(language::kMinSpeechRate) + " to " +
                         std::to_string(language::kMaxSpeechRate) + ".");
    }
    return rate;
}

std::set<long long> parse_ids(const std::string& text) {
    std::set<long long> ids;
    std::size_t start = 0;
    // The test is <= so that a trailing comma still yields a last, empty part: for "1," the second
    // round starts at 2, equal to the size, and is refused. Empty text fails the same way, so the
    // result always holds at least one id.
    while (start <= text.size()) {
        const std::size_t comma = text.find(',', start);
        const std::string part =
            text.substr(start, comma == std::string::npos ? std::string::npos : comma - start);
        long long id = 0;
        const auto [end, ec] = std::from_chars(part.data(), part.data() + part.size(), id);
        // Spaces are not skipped, so "1, 3" is refused; a number too large for long long is
        // reported through ec.
        if (part.empty() || ec != std::errc() || end != part.data() + part.size() || id < 0) {
            throw UsageError("--only takes picture ids separated by commas, like 1,3,4.");
        }
        // Order and repeats are lost: "3,1,3" gives 1 and 3.
        ids.insert(id);
        if (comma == std::string::npos) {
            break;
        }
        start = comma + 1;
    }
    return ids;
}

// The match is exact, so "On" or "true" is refused; the name goes into the message because several
// options share this check.
bool parse_switch(const std::string& name, const std::string& value) {
    if (value != "on" && value != "off") {
        throw UsageError(name + " must be on or off.");
    }
    return value == "on";
}

} // namespace

// When an option is repeated the last value wins, also for --only, whose lists are not merged.
// Each value is checked as it is read, so a bad earlier one still throws.
Args parse_args(const std::vector<std::string>& args) {
    Args out;
    std::vector<std::string> positional;
    bool options_done = false;
    // Moves the caller's loop index onto the value, so the loop does not read that word again as
    // an option. The word is taken even when it starts with a dash.
    auto value_of = [&](std::size_t& i, const std::string& name) {
        if (i + 1 >= args.size()) {
            throw UsageError(name + " needs a value.");
        }
        return args[++i];
    };
    for (std::size_t i = 0; i < args.size(); ++i) {
        const std::string& a = args[i];
        // An empty word and a lone "-" count as positional, not as options.
        if (options_done || a.empty() || a[0] != '-' || a == "-") {
            positional.push_back(a);
            continue;
        }
        if (a == "--") {
            // The marker itself is dropped and every later word is positional, which lets a
            // picture named "-cover.png" be passed.
            options_done = true;
        } else if (a == "-h" || a == "--help") {
            // Reading goes on after this, so a wrong option beside --help still throws.
            out.help = true;
        } else if (a == "--api-base") {
            out.api_base = value_of(i, a);
        } else if (a == "--project-dir") {
            out.project_dir = value_of(i, a);
        } else if (a == "--ratio") {
            out.ratio = value_of(i, a);
            if (!kRatios.contains(out.ratio)) {
                throw UsageError("--ratio must be one of 16:9, 9:16, 1:1 or 4:5.");
            }
        } else if (a == "--sequence") {
            out.mode = project::ExportMode::Sequence;
        } else if (a == "--per-image") {
            out.mode = project::ExportMode::PerImage;
        } else if (a == "--out") {
            out.out_dir = value_of(i, a);
        } else if (a == "--only") {
            out.only_ids = parse_ids(value_of(i, a));
        } else if (a == "--keep-both") {
            out.keep_both = true;
        } else if (a == "--check") {
            out.check = true;
        } else if (a == "--engine") {
            // The command line says "system" for the engine documents call "macos".
            const std::string engine = value_of(i, a);
            if (engine != "system" && engine != "gemini" && engine != "server") {
                throw UsageError("--engine must be system, gemini or server.");
            }
            out.engine =
                engine == "system" ? project::SpeechEngine::System : project::speech_engine(engine);
        } else if (a == "--provider") {
            out.provider = value_of(i, a);
            if (*out.provider != "gemini" && *out.provider != "openai") {
                throw UsageError("--provider must be gemini or openai.");
            }
        } else if (a == "--server") {
            out.server = value_of(i, a);
        } else if (a == "--model") {
            out.model = value_of(i, a);
        } else if (a == "--voice") {
            out.voice = value_of(i, a);
        } else if (a == "--music") {
            out.music = value_of(i, a);
        } else if (a == "--transition") {
            out.transition = value_of(i, a);
            if (*out.transition != "cut" && *out.transition != "ftb" &&
                *out.transition != "cross") {
                throw UsageError("--transition must be one of cut, ftb or cross.");
            }
        } else if (a == "--language") {
            out.language = value_of(i, a);
            if (!language::is_known(*out.language)) {
                throw UsageError("--language must be one of " + language_codes() + ".");
            }
        } else if (a == "--detail") {
            out.detail = value_of(i, a);
            if (!language::is_detail(*out.detail)) {
                throw UsageError("--detail must be one of brief, standard or detailed.");
            }
        } else if (a == "--rate") {
            out.rate = parse_rate(value_of(i, a));
        } else if (a == "--captions") {
            out.captions = parse_switch(a, value_of(i, a));
        } else if (a == "--chapters") {
            out.chapters = parse_switch(a, value_of(i, a));
        } else if (a == "--loudness") {
            out.loudness = parse_switch(a, value_of(i, a));
        } else if (a == "--web-page" || a == "--no-web-page") {
            // Three states: unset means neither option was given, which differs from an explicit
            // --no-web-page.
            out.web_page = a == "--web-page";
        } else if (a == "--audiobook") {
            out.audiobook = true;
        } else if (a == "--mp3") {
            out.mp3 = true;
        } else if (a == "--epub") {
            out.epub = true;
        } else if (a == "--book-music") {
            out.book_music = parse_switch(a, value_of(i, a));
        } else if (a == "--no-video") {
            out.no_video = true;
        } else {
            throw UsageError("Unknown option " + a + ".");
        }
    }
    // Help needs no command, so this return comes before the command is looked for; out.command
    // has not been filled here.
    if (out.help) {
        return out;
    }
    if (positional.empty()) {
        throw UsageError("No command given.");
    }
    out.command = positional.front();
    // What stays behind are the command's own arguments, counted at the end.
    positional.erase(positional.begin());
    const std::string& c = out.command;

    // The first refusal throws, so with several misplaced options the order of the calls below
    // decides which one is named.
    auto refuse = [&](bool present, const std::string& option) {
        if (present) {
            throw UsageError(option + " does not apply to '" + c + "'.");
        }
    };
    const bool takes_inputs = c == "import" || c == "process";
    const bool takes_project = c == "describe" || c == "compose" || c == "photos";
    const bool lists = c == "voices" || c == "music";
    // "key" is the one command outside the three groups; the last else below relies on this test
    // having stopped all other names.
    if (!takes_inputs && !takes_project && !lists && c != "key") {
        throw UsageError("Unknown command '" + c + "'.");
    }
    refuse(!takes_inputs && !out.project_dir.empty(), "--project-dir");
    refuse(!takes_inputs && !out.ratio.empty(), "--ratio");
    refuse(c != "compose" && c != "photos" && !out.out_dir.empty(), "--out");
    refuse(c != "compose" && out.only_ids.has_value(), "--only");
    refuse(c != "compose" && c != "photos" && out.keep_both, "--keep-both");
    refuse(c != "compose" && c != "process" && out.web_page.has_value(),
           "--web-page/--no-web-page");
    refuse(c != "compose" && out.audiobook.has_value(), "--audiobook");
    refuse(c != "compose" && out.mp3.has_value(), "--mp3");
    refuse(c != "compose" && out.epub.has_value(), "--epub");
    refuse(c != "compose" && out.book_music.has_value(), "--book-music");
    refuse(c != "compose" && out.no_video, "--no-video");
    // A clash between options rather than with the command: --only has already been refused
    // outside compose. The book options are only ever set to true, so testing whether they are set
    // is enough.
    refuse(out.only_ids.has_value() && (out.audiobook || out.mp3 || out.epub || out.no_video),
           "--only with a book or --no-video");
    refuse(c != "key" && out.check, "--check");
    refuse(c != "compose" && c != "voices" && out.engine.has_value(), "--engine");
    refuse(c != "compose" && out.voice.has_value(), "--voice");
    refuse(c != "describe" && out.provider.has_value(), "--provider");
    refuse(c != "describe" && c != "compose" && c != "voices" && c != "key" &&
               out.server.has_value(),
           "--server");
    refuse(c != "describe" && c != "compose" && out.model.has_value(), "--model");
    // On compose and voices the server is the speech server, which only the server engine uses.
    if ((c == "compose" || c == "voices") && (out.server || out.model) &&
        out.engine.value_or(project::SpeechEngine::Server) != project::SpeechEngine::Server) {
        // An unset engine counts as the server engine in this test, so --server alone passes and
        // only an explicit system or gemini is refused. When both options are given, the message
        // names --server.
        throw UsageError(std::string(out.server ? "--server" : "--model") +
                         " applies to --engine server only.");
    }
    // An unset provider does not equal "gemini", so --server or --model without --provider passes
    // here.
    if (c == "describe" && out.provider == "gemini" && (out.server || out.model)) {
        throw UsageError("--server and --model apply to --provider openai only.");
    }
    refuse(c != "compose" && out.music.has_value(), "--music");
    refuse(c != "compose" && out.transition.has_value(), "--transition");
    // These three commands take language, detail and rate; voices takes the language alone.
    const bool describes = c == "describe" || c == "compose" || c == "process";
    refuse(!describes && c != "voices" && out.language.has_value(), "--language");
    refuse(!describes && out.detail.has_value(), "--detail");
    refuse(!describes && out.rate.has_value(), "--rate");
    refuse(c != "compose" && out.captions.has_value(), "--captions");
    refuse(c != "compose" && out.chapters.has_value(), "--chapters");
    refuse(c != "compose" && out.loudness.has_value(), "--loudness");
    refuse((c == "describe" || c == "photos" || c == "key" || lists) && out.mode.has_value(),
           "--sequence/--per-image");
    // Import and process accept --sequence but not --per-image; an unset mode passes, and compose
    // takes either.
    refuse((c == "import" || c == "process") && out.mode == project::ExportMode::PerImage,
           "--per-image");

    if (takes_inputs) {
        if (positional.empty()) {
            throw UsageError("'" + c + "' needs at least one picture or folder.");
        }
        if (out.project_dir.empty()) {
            throw UsageError("'" + c + "' needs --project-dir DIR.");
        }
        out.inputs = positional;
    } else if (takes_project) {
        // One document per run: "compose a b" is refused rather than handled in turn.
        if (positional.size() != 1) {
            throw UsageError("'" + c + "' needs exactly one project document.");
        }
        out.project = positional.front();
        // Compose may leave --out unset; photos may not.
        if (c == "photos" && out.out_dir.empty()) {
            throw UsageError("'photos' needs --out DIR.");
        }
    } else if (lists) {
        if (!positional.empty()) {
            throw UsageError("'" + c + "' takes no arguments.");
        }
    } else {
        // The size is tested first, so positional[0] is read only when it exists.
        if (positional.size() != 1 ||
            (positional[0] != "set" && positional[0] != "delete" && positional[0] != "status")) {
            throw UsageError("'key' needs one of set, delete or status.");
        }
        out.key_action = positional[0];
        // The earlier check let --check through for every key action; now that the action is
        // known, only status keeps it.
        refuse(out.key_action != "status" && out.check, "--check");
    }
    return out;
}

} // namespace tav::cli
