/*
 * Runs the update and release commands: asking for and downloading a newer version, and making
 * keys, signatures and manifests for publishing one. run_update_command parses the words against
 * one table of actions, then goes to run_release or run_update and turns exceptions into status 1.
 * run_update passes its options on by writing them into the configuration, so they must be set
 * before the fetch that follows. Results go to standard output; errors and progress go to standard
 * error.
 */
#include "cli/update_commands.h"

#include "cli/commands.h"
#include "cli/terminal.h"

#include "core/config.h"
#include "core/json_io.h"
#include "core/update/manifest.h"
#include "core/update/release_key.h"
#include "core/update/updater.h"

#include <algorithm>
#include <charconv>
#include <chrono>
#include <cstdio>
#include <iostream>
#include <map>
#include <optional>
#include <unistd.h>

namespace tav::cli {

namespace fs = std::filesystem;
using update::Json;

namespace {

// Filled by parse, which has checked it by the time a command sees it: release has exactly one
// positional file and update has none, so the run functions read required entries without testing
// again.
struct UpdateArgs {
    std::string command; // update, release
    std::string action;  // check, download; keygen, sign-manifest, sign-archive
    std::vector<std::string> positional;
    std::map<std::string, std::string> values; // --url, --key, …
    bool required = false;
    long long expires_days = 30;
};

// The one list of what exists: a key is the command and action joined by a space, its value the
// options allowed there. A new option added here is accepted with a value unless parse treats it
// as a flag, as it does --required.
const std::map<std::string, std::vector<std::string>> kActions = {
    {"update check", {"--url", "--public-key", "--ca-file"}},
    {"update download", {"--url", "--public-key", "--ca-file"}},
    {"release keygen", {}},
    {"release sign-archive", {"--key"}},
    {"release sign-manifest",
     {"--key", "--url", "--notes", "--date", "--expires-in", "--required", "--out"}},
};

// Expects at least one word, which is_update_command has made sure of. Problems are thrown as
// UsageError, so the user is also pointed to --help.
UpdateArgs parse(const std::vector<std::string>& args) {
    UpdateArgs out;
    out.command = args.at(0);
    if (args.size() < 2 || !kActions.contains(out.command + " " + args[1])) {
        throw UsageError(out.command == "update"
                             ? "'update' needs check or download."
                             : "'release' needs keygen, sign-manifest or sign-archive.");
    }
    out.action = args[1];
    const auto& allowed = kActions.at(out.command + " " + out.action);
    for (std::size_t i = 2; i < args.size(); ++i) {
        const std::string& a = args[i];
        // Anything that does not begin with two dashes counts as a file, including "-" and "-x";
        // the count of files below then catches a mistyped short option.
        if (a.size() < 2 || a.rfind("--", 0) != 0) {
            out.positional.push_back(a);
            continue;
        }
        // Checked before the value is looked for, so "release keygen FILE --url" complains that
        // --url does not apply and not that its value is missing.
        if (std::find(allowed.begin(), allowed.end(), a) == allowed.end()) {
            throw UsageError(a + " does not apply to '" + out.command + " " + out.action + "'.");
        }
        if (a == "--required") {
            out.required = true;
        } else if (i + 1 >= args.size()) {
            throw UsageError(a + " needs a value.");
        } else {
            // Takes the next word whatever it looks like, even one that begins with dashes. An
            // option given twice keeps its last value.
            out.values[a] = args[++i];
        }
    }
    const bool takes_file = out.command == "release";
    if (out.positional.size() != (takes_file ? 1u : 0u)) {
        throw UsageError(takes_file ? "'release " + out.action + "' needs exactly one file."
                                    : "'update " + out.action + "' takes no file.");
    }
    if (out.command == "release" && out.action != "keygen" && !out.values.contains("--key")) {
        throw UsageError("'release " + out.action + "' needs --key PRIVATE_KEY_FILE.");
    }
    // The whole text must be a number: "30d" stops at the d and is refused, as are "0" and "3651".
    // Without the option the default of 30 days stays.
    if (out.values.contains("--expires-in")) {
        const std::string& text = out.values.at("--expires-in");
        const auto [end, ec] =
            std::from_chars(text.data(), text.data() + text.size(), out.expires_days);
        if (ec != std::errc() || end != text.data() + text.size() || out.expires_days < 1 ||
            out.expires_days > 3650) {
            throw UsageError("--expires-in needs a whole number of days from 1 to 3650.");
        }
    }
    if (out.action == "sign-manifest" && !out.values.contains("--url")) {
        throw UsageError("'release sign-manifest' needs --url URL (the archive's address).");
    }
    return out;
}

// The archive must be one the application accepts: listable, plain entries, a version inside.
std::string checked_version(const fs::path& archive) {
    const auto version = update::archive_version(archive);
    if (!version) {
        throw std::runtime_error(archive.string() +
                                 " holds no tavelorin/VERSION; the application would refuse it.");
    }
    // A result of just {0} is taken to mean that the text could not be read as a version. Refusing
    // it here keeps such an archive from being signed.
    if (update::parse_version(Json(*version)) == std::vector<long long>{0}) {
        throw std::runtime_error("'" + repair_utf8(*version) +
                                 "' in tavelorin/VERSION is not a version of dotted numbers.");
    }
    return *version;
}

// Release files are published, so they are readable by everyone, unlike the private documents
// write_file_atomic is made for.
void write_public_file(const fs::path& path, const std::string& text) {
    write_file_atomic(path, text);
    // Set after the write, on the finished file: the owner may read and write, everyone else may
    // only read (0644).
    fs::permissions(path, fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read |
                              fs::perms::others_read);
    std::cout << path.string() << '\n';
}

// Without --out the text itself goes to standard output, ready for a pipe; with it the file is
// written and its path is printed instead.
void write_output(const std::optional<std::string>& out, const std::string& text) {
    if (!out) {
        std::cout << text;
        std::cout.flush();
        return;
    }
    write_public_file(*out, text);
}

// Signing goes from cheap checks to costly ones: the key is loaded, then the archive's version is
// read, and only then is anything hashed, signed or written. A wrong key file or archive therefore
// leaves no output behind.
int run_release(const UpdateArgs& a) {
    const fs::path file = a.positional.front();
    if (a.action == "keygen") {
        const auto key = update::SigningKey::generate(file);
        // Only the public half and its id are printed; of the private key the output shows just
        // the file's path.
        const std::string public_key = key.public_key_b64();
        std::cout << "Private key: " << file.string() << " (keep it out of every repository)\n"
                  << "Public key: " << public_key << '\n'
                  << "Key id: " << update::key_id(public_key) << '\n'
                  << "Build with -DTAV_UPDATE_PUBLIC_KEYS=" << public_key
                  << " (and -DTAV_UPDATE_CHECK_URL=https://…) to trust it.\n"
                  << "Replacing a key: for one release cycle build with the new key first and the "
                     "old one after it,\n  -DTAV_UPDATE_PUBLIC_KEYS="
                  << public_key
                  << ",OLD_PUBLIC_KEY\nand sign that cycle's releases with the new key; then drop "
                     "the old key.\n";
        return 0;
    }
    const auto key = update::SigningKey::load(a.values.at("--key"));
    const std::string version = checked_version(file);
    if (a.action == "sign-archive") {
        fs::path sig = file;
        // Appends to the full name, so a.tar.gz becomes a.tar.gz.sig; replacing the extension
        // would lose the .gz.
        sig += ".sig";
        write_public_file(sig, key.sign_archive(file));
        return 0;
    }
    const std::string url = a.values.at("--url");
    if (url.rfind("https://", 0) != 0) {
        throw std::runtime_error("The archive's address must begin with https://.");
    }
    Json payload = Json::object();
    // The version comes from inside the archive, not from an option, so the manifest cannot
    // announce a different version from the one it offers.
    payload["version"] = version;
    payload["url"] = url;
    const auto bytes = static_cast<long long>(fs::file_size(file));
    // Rounds up to whole units of 1024 * 1024 bytes: 5242880 bytes give 5, one byte more gives 6,
    // and a tiny archive gives 1 instead of 0.
    payload["size_mb"] = (bytes + 1024 * 1024 - 1) / (1024 * 1024);
    payload["sha256"] = update::to_hex(update::sha256_of_file(file));
    // Command-line text can hold any bytes, so it is repaired to valid UTF-8 before it goes into
    // the JSON. A missing option leaves an empty string, and the field is still present.
    payload["release_notes"] =
        repair_utf8(a.values.contains("--notes") ? a.values.at("--notes") : "");
    payload["release_date"] = repair_utf8(a.values.contains("--date") ? a.values.at("--date") : "");
    payload["required"] = a.required;
    // A host that keeps serving this manifest past its date cannot hide a newer release for long.
    payload["expires"] = update::format_utc(std::chrono::system_clock::now() +
                                            std::chrono::hours(24 * a.expires_days));
    const auto out =
        a.values.contains("--out") ? std::optional(a.values.at("--out")) : std::nullopt;
    // Signing comes last because the signature has to cover the finished payload; a field added
    // afterwards would not be part of what was signed.
    write_output(out, key.sign_manifest(payload));
    return 0;
}

int run_update(const UpdateArgs& a) {
    // --url points the check at a mirror: its host becomes the one host accepted for this run.
    if (a.values.contains("--url")) {
        config::set("UPDATE_CHECK_URL", a.values.at("--url"));
    }
    // A publisher's own key (a mirror that signs its releases itself): the only key trusted.
    if (a.values.contains("--public-key")) {
        const std::string& key = a.values.at("--public-key");
        // Tested before any key setting is changed, so a mistyped key stops the command with a
        // clear message and not later as a failed signature.
        if (!update::usable_public_key(key)) {
            throw std::runtime_error("--public-key needs the base64 text of a valid Ed25519 public "
                                     "key (44 characters).");
        }
        config::set("UPDATE_PUBLIC_KEY", key);
        // The list of earlier keys is emptied and the id is derived from the new key, so the three
        // settings describe the same single key.
        config::set("UPDATE_PREVIOUS_PUBLIC_KEYS", Json::array());
        config::set("UPDATE_TEAM_ID", update::key_id(key));
    }
    if (a.values.contains("--ca-file")) {
        // Made absolute against the current folder, so the setting names the same file wherever it
        // is read later.
        config::set("UPDATE_CA_FILE", fs::absolute(a.values.at("--ca-file")).string());
    }
    // An address and a key given by the person running this work in every build; without them
    // only a build made with its own host and key checks.
    if (a.values.contains("--url") && a.values.contains("--public-key")) {
        // Both options are needed to switch the check on; with only one of them the build's own
        // setting still decides.
        config::set("UPDATE_CHECK_ENABLED", true);
    } else if (!config::get_bool("UPDATE_CHECK_ENABLED")) {
        std::cout << "This build does not check for updates. Give --url and --public-key to "
                     "check a host you trust.\n";
        // Counts as success: nothing was asked of a server, and a script is not stopped by a build
        // without update checks.
        return 0;
    }
    // Progress lines go to standard error, which leaves standard output to the result.
    const auto offered = update::fetch_update_info(
        std::nullopt, 5, [](const std::string& line) { std::cerr << terminal_text(line) << '\n'; });
    // Having nothing newer is also status 0, so a script must read the output to tell the two
    // outcomes apart.
    if (!offered) {
        std::cout << "You're up to date (v" << update::get_current_version() << ").\n";
        return 0;
    }
    if (a.action == "check") {
        // The version, date, notes and address come from the manifest, so each is escaped before
        // printing; line breaks in the notes show as \x0a.
        std::cout << "Update available: v" << terminal_text(offered->version) << '\n';
        if (!offered->release_date.empty()) {
            std::cout << "Released: " << terminal_text(offered->release_date) << '\n';
        }
        if (!offered->release_notes.empty()) {
            std::cout << "Notes: " << terminal_text(offered->release_notes) << '\n';
        }
        std::cout << "Download: " << terminal_text(offered->url) << '\n';
        return 0;
    }
    Reporter reporter(::isatty(STDERR_FILENO) == 1);
    const fs::path path =
        update::download_and_verify(*offered, [&](const std::string& line) { reporter.log(line); });
    // Removes any progress line before the path is printed, so the two do not mix on a shared
    // terminal.
    reporter.finish();
    std::cout << path.string() << '\n';
    return 0;
}

} // namespace

// Looks only at the first word; a missing or unknown action still counts, so that parse can name
// the valid ones.
bool is_update_command(const std::vector<std::string>& args) {
    return !args.empty() && (args[0] == "update" || args[0] == "release");
}

int run_update_command(const std::vector<std::string>& args) {
    try {
        const UpdateArgs parsed = parse(args);
        if (parsed.command == "release") {
            return run_release(parsed);
        }
        // Loaded only for update, and before run_update lays its options over the settings. The
        // release commands work from their arguments alone, so a publishing machine needs no
        // preferences.
        config::load_prefs();
        return run_update(parsed);
    } catch (const UsageError& e) {
        std::fprintf(stderr, "ERROR: %s\nRun 'tavelorin-cli --help' for usage.\n",
                     terminal_text(e.what()).c_str());
    } catch (const std::exception& e) {
        std::fprintf(stderr, "ERROR: %s\n", terminal_text(e.what()).c_str());
    }
    // Both handlers fall through to here, so usage errors and failed runs give the same status.
    return 1;
}

} // namespace tav::cli
