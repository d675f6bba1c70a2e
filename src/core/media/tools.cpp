/*
 * Locates ffmpeg, ffprobe and shipped data, puts ffmpeg's folder on PATH, and turns a user's sound
 * file into a WAV through two child processes. Tool and data lookups both walk the folders from
 * app_search_roots, which are derived from the running executable's own location. The two tool
 * getters share one mutex-guarded cache, while prime_path changes the environment of the whole
 * process. A sound file goes through probe_user_media first, and the MediaProbe it returns
 * supplies the demuxer and decoder arguments for decode_user_media.
 */
#include "core/media/tools.h"

#include "core/config.h"
#include "core/media/process.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <sys/stat.h>
#include <system_error>
#include <unistd.h>

namespace tav::media {

namespace fs = std::filesystem;

namespace {

// stat follows symbolic links, so a link to a binary passes. The regular-file test is needed
// because X_OK on a folder means only that it may be entered.
bool is_executable_file(const fs::path& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) &&
           ::access(path.c_str(), X_OK) == 0;
}

// /proc/self/exe links to the running binary whatever the working folder is. An unreadable link
// gives an empty path, which app_search_roots turns into an empty list of roots.
fs::path executable_folder() {
    std::error_code ec;
    const fs::path exe = fs::read_symlink("/proc/self/exe", ec);
    return ec ? fs::path() : exe.parent_path();
}

std::string not_found_message(const std::string& name) {
    return "'" + name +
           "' not found. It should be bundled inside the app. If running from source, install "
           "ffmpeg (sudo apt install ffmpeg) or place a static binary in the bin/ directory.";
}

// Made once and never destroyed, like the running children's list: a worker may still look a
// tool up while the process exits.
struct FoundTools {
    std::mutex mutex;
    std::map<std::string, fs::path> paths;
};

fs::path cached_tool(const std::string& name) {
    static FoundTools* const found = new FoundTools;
    // The lock is held through the search, so threads asking for the same tool at once cause one
    // search. If find_binary throws, nothing is stored and the next call searches again.
    std::lock_guard lock(found->mutex);
    if (const auto it = found->paths.find(name); it != found->paths.end()) {
        return it->second;
    }
    fs::path path = find_binary(name);
    found->paths.emplace(name, path);
    return path;
}

std::string not_usable_message(const std::string& file) {
    return file + " isn't an audio file Tavelorin can use. If it plays elsewhere, it may be a file "
                  "pretending to be one.";
}

// The user's file as FFmpeg must see it: absolute and behind "file:", so no name is ever taken
// for another protocol, a device or an option.
std::string file_url(const fs::path& absolute) {
    return "file:" + absolute.string();
}

// Refuses what is not a regular file before any child opens it: a FIFO or a device would hold
// the child (and its worker) until the time-out.
fs::path checked_regular_file(const fs::path& path, const std::string& verb) {
    const std::string file = path.filename().string();
    const fs::path absolute = fs::absolute(path);
    struct stat st {};
    if (::stat(absolute.c_str(), &st) != 0) {
        // Taken straight after the failed stat, before building the message can overwrite errno.
        // The nullptr below means no cause, as no exception lies behind this refusal.
        const std::error_code ec(errno, std::generic_category());
        throw UnsupportedMedia("Couldn't " + verb + " " + file + ": " + ec.message(), nullptr);
    }
    if (!S_ISREG(st.st_mode)) {
        throw UnsupportedMedia("Couldn't " + verb + " " + file + ": it is not a regular file",
                               nullptr);
    }
    return absolute;
}

std::string max_alloc() {
    return std::to_string(config::get_int("FFMPEG_MAX_ALLOC_BYTES"));
}

// A non-object, a missing key and a value that is not a string all give an empty string, so
// callers need to test for that alone.
std::string json_text(const nlohmann::json& object, const char* key) {
    if (!object.is_object()) {
        return {};
    }
    const auto it = object.find(key);
    return it != object.end() && it->is_string() ? it->get<std::string>() : std::string();
}

} // namespace

// For an executable in /opt/app/bin the roots are /opt/app/share/tavelorin, /opt/app/bin and
// /opt/app. The last one makes find_binary look in /opt/app/bin itself, since it appends "bin" to
// each root.
std::vector<fs::path> app_search_roots() {
    const fs::path exe_dir = executable_folder();
    if (exe_dir.empty()) {
        return {};
    }
    const fs::path parent = exe_dir.parent_path();
    return {parent / "share" / "tavelorin", exe_dir, parent};
}

// Shipped copies win over PATH. With no roots the loop is skipped and PATH alone decides.
fs::path find_binary(const std::string& name, const std::vector<fs::path>& roots) {
    for (const fs::path& root : roots) {
        const fs::path candidate = root / "bin" / name;
        if (is_executable_file(candidate)) {
            return fs::absolute(candidate);
        }
    }
    fs::path on_path = find_on_path(name);
    if (!on_path.empty()) {
        return on_path;
    }
    throw ToolNotFound(not_found_message(name));
}

fs::path find_binary(const std::string& name) {
    return find_binary(name, app_search_roots());
}

fs::path get_ffmpeg() {
    return cached_tool("ffmpeg");
}

fs::path get_ffprobe() {
    return cached_tool("ffprobe");
}

// A missing ffmpeg leaves PATH untouched. setenv can invalidate a string that another thread got
// from getenv, which is why this has to run before there are other threads.
void prime_path() {
    fs::path ffmpeg;
    try {
        ffmpeg = get_ffmpeg();
    } catch (const ToolNotFound&) {
        return;
    }
    const std::string folder = ffmpeg.parent_path().string();
    if (folder.empty()) {
        return;
    }
    const char* current = std::getenv("PATH");
    const std::string path_list = current != nullptr ? current : "";
    std::vector<std::string> entries;
    std::size_t start = 0;
    // Splits on colons and drops empty pieces. "/usr/bin::/bin" has 14 characters: the pieces end
    // at 8, 9 and 14, the middle one is empty, and start = 15 ends the loop.
    while (start <= path_list.size()) {
        std::size_t end = path_list.find(':', start);
        if (end == std::string::npos) {
            end = path_list.size();
        }
        if (end > start) {
            entries.push_back(path_list.substr(start, end - start));
        }
        start = end + 1;
    }
    // Entries are compared as plain text, so "/usr/bin/" does not match "/usr/bin". A match at any
    // position leaves PATH as it is, without moving the folder to the front.
    for (const auto& entry : entries) {
        if (entry == folder) {
            return;
        }
    }
    // Rebuilt from the split entries, so empty ones, which a PATH search reads as the current
    // folder, are not carried over.
    std::string rewritten = folder;
    for (const auto& entry : entries) {
        rewritten += ":" + entry;
    }
    ::setenv("PATH", rewritten.c_str(), 1);
}

fs::path find_resource(const fs::path& relative) {
    for (const fs::path& root : app_search_roots()) {
        std::error_code ec;
        const fs::path candidate = root / relative;
        if (fs::exists(candidate, ec)) {
            return candidate;
        }
    }
    return {};
}

MediaProbe probe_user_media(const fs::path& path, double timeout_s) {
    const std::string file = path.filename().string();
    // The list is built outside the try below, so a missing ffprobe surfaces as ToolNotFound and
    // is not reported as a fault of the user's file.
    const std::vector<std::string> command = {get_ffprobe().string(),
                                              "-max_alloc",
                                              max_alloc(),
                                              "-format_whitelist",
                                              USER_AUDIO_FORMATS,
                                              "-protocol_whitelist",
                                              "file",
                                              "-v",
                                              "quiet",
                                              "-print_format",
                                              "json",
                                              "-show_format",
                                              "-show_streams",
                                              file_url(checked_regular_file(path, "read"))};
    RunOptions options;
    options.capture = true;
    options.text = true;
    options.timeout_s = timeout_s;
    RunResult result;
    try {
        result = run_tracked(command, options);
    } catch (const std::exception& e) {
        // The cause is left to its default argument, which captures the exception being handled
        // here. Outside a handler the other throws pass nullptr.
        throw UnsupportedMedia("Couldn't read " + file + ": " + e.what());
    }
    const std::string& out = result.stdout_data.value_or("");
    // options.check is off, so a non-zero exit arrives as a result and not as an exception. Blank
    // output is refused here too, before the JSON parser sees it.
    if (result.exit_status != 0 || out.find_first_not_of(" \t\r\n") == std::string::npos) {
        throw UnsupportedMedia(not_usable_message(file), nullptr);
    }
    const nlohmann::json info = nlohmann::json::parse(out);
    std::string format_name;
    if (info.is_object() && info.contains("format")) {
        format_name = json_text(info["format"], "format_name");
        // FFprobe may list aliases: "mov,mp4,m4a" becomes "mov". Without a comma, find gives npos
        // and the whole name is kept.
        format_name = format_name.substr(0, format_name.find(','));
    }
    const nlohmann::json* audio = nullptr;
    if (info.is_object() && info.contains("streams") && info["streams"].is_array()) {
        // The first audio stream wins; cover art is listed as a video stream and passed over. The
        // pointer refers into info, which must outlive it.
        for (const auto& stream : info["streams"]) {
            if (json_text(stream, "codec_type") == "audio") {
                audio = &stream;
                break;
            }
        }
    }
    if (format_name.empty() || audio == nullptr) {
        throw UnsupportedMedia(file + " has no audio in it.", nullptr);
    }
    return {format_name, json_text(*audio, "codec_name")};
}

void decode_user_media(const fs::path& path, const MediaProbe& probe, const fs::path& out_wav,
                       double timeout_s, std::optional<double> max_duration_s) {
    const std::string file = path.filename().string();
    std::vector<std::string> command = {get_ffmpeg().string(), "-max_alloc", max_alloc(), "-f",
                                        probe.format_name};
    // Without a codec name the option is left out, and FFmpeg picks the decoder itself.
    if (!probe.codec_name.empty()) {
        command.insert(command.end(), {"-c:a", probe.codec_name});
    }
    // FFmpeg applies options to the next file named, so -f and -c:a must come before -i to
    // describe the input. Those after the input, -vn and -t, act on the output.
    command.insert(command.end(), {"-protocol_whitelist", "file", "-i",
                                   file_url(checked_regular_file(path, "decode")), "-vn"});
    if (max_duration_s) {
        // 12.5 becomes "12.500"; a negative limit becomes "0.000".
        char seconds[48];
        std::snprintf(seconds, sizeof seconds, "%.3f", std::max(0.0, *max_duration_s));
        command.insert(command.end(), {"-t", seconds});
    }
    // An absolute output path can never be read as a protocol or an option.
    command.insert(command.end(), {"-y", fs::absolute(out_wav).string()});

    RunOptions options;
    options.capture = true;
    options.timeout_s = timeout_s;
    // A failed or stopped decode may leave half a WAV behind, which must never pass for a result.
    const auto discard_output = [&] {
        std::error_code ignored;
        fs::remove(out_wav, ignored);
    };
    RunResult result;
    try {
        result = run_tracked(command, options);
    } catch (const std::exception& e) {
        discard_output();
        throw UnsupportedMedia("Couldn't decode " + file + ": " + e.what());
    }
    std::error_code ec;
    // An exit status of 0 is not enough: the WAV must also exist as a regular file.
    if (result.exit_status != 0 || !fs::is_regular_file(out_wav, ec)) {
        discard_output();
        throw UnsupportedMedia(not_usable_message(file), nullptr);
    }
}

} // namespace tav::media
