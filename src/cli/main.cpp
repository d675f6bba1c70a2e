// tavelorin-cli: the pipeline without the window, for scripts and servers.
#include "cli/commands.h"
#include "cli/terminal.h"
#include "cli/update_commands.h"
#include "core/temp_folder.h"

#include "core/config.h"
#include "core/heap.h"
#include "core/imaging/intake.h"
#include "core/services/gemini.h"

#include <cstdio>
#include <exception>
#include <iostream>
#include <unistd.h>
#include <vips/vips8>

namespace {

// The text goes out through fputs exactly as typed here, so line breaks and indentation are part
// of the output and a percent sign needs no doubling. In a raw string the \x1b near the end stays
// four visible characters instead of becoming an escape byte. The text may hold quotes and
// parentheses, but a closing parenthesis directly followed by a double quote would end it early.
const char* const kHelp = R"(Usage: tavelorin-cli [--api-base URL] COMMAND [OPTIONS]

Turns photographs into audio-described videos without the window.

Commands:
  import INPUT... --project-dir DIR [--ratio 16:9|9:16|1:1|4:5] [--sequence]
      Makes a new project in DIR from a folder, one picture or several pictures:
      upright pictures, thumbnails and the project document (no descriptions).
      Prints the project document's path.
  describe PROJECT.json [--language CODE] [--detail brief|standard|detailed]
          [--rate PERCENT] [--provider gemini|openai] [--server URL] [--model NAME]
      Describes every picture that is not rejected and has no text yet, one at a
      time, saving the project after each. --language writes the descriptions in
      that language (en, de, fr, es, it, pt, nl, pl, sv, da, nb, fi, cs, el, tr, ru,
      uk, ja, zh, ko, hi, ar), --detail asks for two or three sentences or for every
      detail, --rate sets the speaking pace (75 to 150 percent); all three are saved
      into the project, as on compose and process. --provider openai describes
      with a model server of your choice through its OpenAI-compatible API at
      --server (its base address, like http://127.0.0.1:11434/v1) with the vision
      model --model; the three are saved into the preferences.
  compose PROJECT.json [--out DIR] [--sequence|--per-image] [--only ID,...] [--keep-both]
          [--engine system|gemini|server] [--voice NAME] [--music TRACK|none]
          [--server URL] [--model NAME]
          [--transition cut|ftb|cross] [--language CODE] [--detail D] [--rate PERCENT]
          [--captions on|off] [--chapters on|off] [--loudness on|off]
          [--web-page|--no-web-page] [--audiobook] [--mp3] [--epub]
          [--book-music on|off] [--no-video]
      Narrates and renders the project's approved pictures. --out puts the videos
      in DIR (default: the project folder); --only renders just those pictures,
      one video each; --keep-both keeps existing videos and numbers the new ones.
      --captions writes the narration as captions (in the video and as .srt and
      .vtt files beside it), --chapters marks each picture of a sequence video,
      --loudness brings the sound to -16 LUFS. These and --engine, --voice,
      --music and --transition are saved into the project first, so the window
      and the next run use the same choices. --engine server narrates with a speech
      server's OpenAI-compatible API at --server with its --voice and --model
      (default tts-1); the engine is saved into the project, the server's address,
      voice and model into the preferences.
      --no-web-page leaves out the web page otherwise written beside the videos
      ({name}.html: the videos with captions and a transcript; setting
      WRITE_WEB_PAGE). Saves each narration take into the project as soon as it
      is made, so that the next run, also after a kill, reuses it. Prints the
      paths of the videos made.
      --audiobook also writes {name}.m4b, an audiobook with a chapter for every
      picture and the first picture as its cover; --mp3 the same as {name}.mp3
      (ID3 chapters); --epub {name}.epub, a photo book with a page for every
      picture that reads its description aloud. They use the sequence's timing
      and the videos' loudness, with the music under them unless --book-music
      off (settings WRITE_AUDIOBOOK, AUDIOBOOK_MP3, WRITE_EPUB, BOOK_MUSIC).
      --no-video writes only the books: no picture is encoded.
  process INPUT... --project-dir DIR [--ratio R] [--sequence] [--language CODE]
          [--detail D] [--rate PERCENT] [--web-page|--no-web-page]
      import, describe and compose in one go.
  photos PROJECT.json --out DIR [--keep-both]
      Copies the approved, described pictures into DIR, upright, with each
      description inside as alt text (IPTC Alt Text, XMP dc:description, EXIF
      ImageDescription; HEIC pictures get a .xmp file beside the copy). Names
      follow the videos (photo_described.jpg); existing files are replaced, or
      kept with --keep-both; a picture of the project is never replaced (the copy
      is numbered). A description too long for the format's metadata is stored
      once, as the alt text. Prints the paths of the copies made.
  voices [--engine system|gemini|server] [--language CODE] [--server URL]
      Lists the voices --voice accepts, for both engines or for the one given; the
      system voices are those of the language (default: the settings' language).
      --engine server asks the speech server (--server, or the saved address).
  music
      Lists the music tracks --music accepts.
  key set        Stores the Gemini API key read from standard input.
  key delete     Removes the stored key.
  key status [--check]
      Says whether a key is stored; --check also asks the service whether it works.
  key set|delete|status --server URL
      The same for a model server's bearer token (kept per server; only for an
      https:// server or one on this computer).
  update check [--url URL] [--public-key KEY] [--ca-file FILE]
      Asks the update host whether a newer release is offered (exit status 1 when
      the check fails). --url checks a mirror (its host is then the one accepted),
      --public-key trusts that release key instead of the built-in one, --ca-file
      trusts the certificate authorities in FILE instead of the system's.
  update download [--url URL] [--public-key KEY] [--ca-file FILE]
      Downloads and verifies the offered release into the download folder and
      prints its path.
  release keygen PRIVATE_KEY_FILE
      Makes a release key pair; prints the public key to build with.
  release sign-archive ARCHIVE.tar.gz --key PRIVATE_KEY_FILE
      Writes ARCHIVE.tar.gz.sig, the archive's detached signature.
  release sign-manifest ARCHIVE.tar.gz --key PRIVATE_KEY_FILE --url URL
          [--notes TEXT] [--date DATE] [--required] [--out MANIFEST.json]
      Writes the signed update manifest offering the archive at URL.

Options:
  --api-base URL  Gemini API address for this run (https://, or http:// on loopback).
  -h, --help      Shows this text.

The settings come from the same preferences file as the application, the key from
the same key store. A model server's address may be plain http:// only on this
computer or a private network address typed as a number; otherwise https://.
Progress goes to standard error, with one line for every file that was not
imported and every picture that failed, and a last line that counts them.
Text from servers and files is shown with control characters escaped (\x1b).
Ctrl-C once cancels after the current step; a second Ctrl-C stops at once.

Exit status:
  0    everything asked for was done.
  1    an error stopped the command (a refused key or token and an unknown model
       stop a run at once); the ERROR line says why.
  2    the command finished, but some pictures could not be read, described or
       rendered (photos: a copy was not made); each is named on standard error.
  130  cancelled with Ctrl-C.
)";

} // namespace

// Starts the image library, clears leftovers of killed runs, then hands the arguments to one of
// two command families. The update and release commands parse their own arguments and report their
// own errors; the others go through parse_args and run_command, and their exceptions become an
// ERROR line and status 1 here. Statuses that run_command returns, such as 2 or 130, pass through
// unchanged.
int main(int argc, char** argv) {
    // Comes before everything else, so that what it sets up already holds when libvips starts and
    // makes its first allocations.
    tav::keep_freed_memory_for_reuse();
    // libvips must be started before any picture is opened. A failure ends the program before the
    // temp folder is touched, and there is nothing to shut down yet.
    if (VIPS_INIT(argv[0]) != 0) {
        std::fprintf(stderr, "ERROR: The image library could not be started.\n");
        return 1;
    }
    // Needs the library started above, and has to run before a command begins to load pictures.
    tav::imaging::configure_image_library();
    // What killed runs left in the temp folder, and their partial copies, go first.
    try {
        // Clearing up is best effort: a folder that cannot be listed or removed must not keep the
        // user's command from running, so the exception is dropped without a message.
        tav::remove_abandoned_temp_folders();
    } catch (const std::exception&) {
    }
    // Stands outside the try block, so the partial files are still dealt with when removing the
    // folders has thrown.
    tav::remove_abandoned_partial_files();
    // The program name is left out, so args[0] is the first word the user typed and the vector is
    // empty when there was none.
    std::vector<std::string> args(argv + 1, argv + argc);
    // Asked before parse_args, because these commands have an option table of their own. Only the
    // first word decides, so "update check" goes this way while "--api-base URL update check" is
    // left to parse_args.
    if (tav::cli::is_update_command(args)) {
        // Needs no try block here: run_update_command turns standard exceptions into an ERROR line
        // and returns 1.
        const int status = tav::cli::run_update_command(args);
        vips_shutdown();
        return status;
    }
    int rc = 0;
    try {
        auto parsed = tav::cli::parse_args(args);
        // Help is answered before the preferences are read, so a damaged preferences file cannot
        // stand in its way. It goes to standard output, where it can be piped into a pager.
        if (parsed.help) {
            std::fputs(kHelp, stdout);
            return 0;
        }
        // Loaded before the override below, so that --api-base is laid over the stored settings
        // and not the other way round.
        tav::config::load_prefs();
        if (parsed.api_base) {
            tav::config::set("GEMINI_API_BASE", *parsed.api_base);
            // Called only for its check; the returned address is not used. A refused address
            // throws here and ends in the handler below with status 1, before the command has done
            // any work.
            tav::services::api_base(); // refuses anything but https:// or loopback http:// now
        }
        // The progress line is drawn only when standard error is a terminal. Standard output is
        // not asked, so "compose ... > paths.txt" still shows progress while the paths go to the
        // file.
        tav::cli::Reporter reporter(::isatty(STDERR_FILENO) == 1);
        // Declared after the reporter on purpose. Locals are destroyed in reverse order, so the
        // watching thread is joined before the reporter it writes to goes away; swapping the two
        // would leave that thread with a dangling pointer.
        tav::cli::Interrupts interrupts;
        interrupts.set_reporter(&reporter);
        rc = tav::cli::run_command(parsed, reporter, interrupts);
        // Takes the progress line off after a normal return. When run_command throws, the
        // reporter's destructor does the same during unwinding, before a handler below prints its
        // ERROR line.
        reporter.finish();
    } catch (const tav::cli::UsageError& e) {
        // A usage error also points to --help, which would not help with a failed run. UsageError
        // derives from std::runtime_error, so this handler must stay ahead of the general one.
        std::fprintf(stderr, "ERROR: %s\nRun 'tavelorin-cli --help' for usage.\n",
                     tav::cli::terminal_text(e.what()).c_str());
        rc = 1;
    } catch (const std::exception& e) {
        // The message may quote a server's answer or a file name, so it is escaped before it
        // reaches the terminal.
        std::fprintf(stderr, "ERROR: %s\n", tav::cli::terminal_text(e.what()).c_str());
        rc = 1;
    }
    // Reached after success and after a caught error alike. By now the try block's locals are
    // gone, so the watching thread has ended before the library shuts down.
    vips_shutdown();
    return rc;
}
