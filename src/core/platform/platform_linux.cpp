// The desktop operations on Linux: espeak-ng, ffplay, xdg-open, the freedesktop file-manager
// interface, GNOME's animation setting and ImageMagick, each run through the subprocess tracker.
#include "core/platform/espeak_voices.h"
#include "core/platform/platform.h"

#include "core/disk_space.h"
#include "core/temp_folder.h"

#include "core/media/process.h"
#include "core/media/tools.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <fcntl.h>
#include <fstream>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <sndfile.h>
#include <soxr.h>
#include <stdexcept>
#include <string>
#include <string_view>
#include <sys/stat.h>
#include <system_error>
#include <thread>
#include <unistd.h>
#include <utility>

namespace tav::platform {

namespace fs = std::filesystem;
using media::run_tracked;
using media::RunOptions;

namespace {

constexpr const char* kVoiceListCommand = "espeak-ng --voices=en";
constexpr double kConvertTimeoutS = 60.0;
// How long an opener's own exit is waited for; one still running then is left to run.
constexpr double kOpenerTimeoutS = 10.0;

// Desktop calls run on detached threads that may still be looking up a tool while the process
// exits and destroys its statics, so this state is made once and never destroyed.
struct ToolLookup {
    std::mutex mutex;
    std::optional<fs::path> folder_override;
    std::map<std::string, fs::path> found;
};

ToolLookup& tool_lookup() {
    static ToolLookup* const lookup = new ToolLookup;
    return *lookup;
}

// A program found on PATH, resolved once so every later run starts the same file.
fs::path tool_path(const std::string& name) {
    ToolLookup& lookup = tool_lookup();
    std::lock_guard lock(lookup.mutex);
    if (lookup.folder_override) {
        const fs::path stand_in = *lookup.folder_override / name;
        if (::access(stand_in.c_str(), X_OK) == 0) {
            return stand_in;
        }
    }
    if (const auto it = lookup.found.find(name); it != lookup.found.end()) {
        return it->second;
    }
    fs::path path = media::find_on_path(name);
    if (path.empty()) {
        constexpr std::pair<std::string_view, std::string_view> kPackages[] = {
            {"ffplay", "ffmpeg"},
            {"gsettings", "libglib2.0-bin"},
            {"gdbus", "libglib2.0-bin"},
            {"xdg-open", "xdg-utils"}};
        std::string package = name;
        for (const auto& [tool, owner] : kPackages) {
            if (tool == name) {
                package = owner;
            }
        }
        throw std::runtime_error(name + " is not installed (sudo apt install " + package + ").");
    }
    lookup.found.emplace(name, path);
    return path;
}

// espeak-ng's own pace in words per minute, which its -s option replaces.
constexpr int kEspeakWordsPerMinute = 175;

// The pace options for espeak-ng: none at 100 %, so the engine keeps its own.
std::vector<std::string> speed_options(int speed_percent) {
    if (speed_percent == 100) {
        return {};
    }
    const long long wpm = std::lround(kEspeakWordsPerMinute * speed_percent / 100.0);
    return {"-s", std::to_string(std::max(80LL, wpm))};
}

// A private folder under the temporary folder, removed with everything in it.
bool is_regular(const fs::path& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

class InertPlayback : public PlaybackHandle {
public:
    bool running() override { return false; }
    void stop() override {}
};

// A tracked child on its own thread; stopping (or dropping the handle) kills it.
class ChildPlayback : public PlaybackHandle {
public:
    explicit ChildPlayback(std::vector<std::string> command)
        : thread_([this, command = std::move(command)](std::stop_token stop) {
              try {
                  RunOptions options;
                  options.capture = true; // players chatter on the terminal otherwise
                  options.stop = stop;
                  run_tracked(command, options);
              } catch (const std::exception&) {
                  // A player that cannot start leaves the feature inert.
              }
              running_ = false;
          }) {}
    ~ChildPlayback() override { stop(); }
    bool running() override { return running_; }
    void stop() override {
        thread_.request_stop();
        if (thread_.joinable() && thread_.get_id() != std::this_thread::get_id()) {
            thread_.join();
        }
    }

private:
    std::atomic<bool> running_{true};
    std::jthread thread_;
};

// MBROLA voices are listed by espeak-ng even when the synthesiser or its voice data is missing,
// and then fail; only usable ones are offered.
bool mbrola_voice_installed(const EspeakVoice& voice) {
    if (media::find_on_path("mbrola").empty()) {
        return false;
    }
    // "mb/mb-us1" and "mb/mb-de1-en" use the data "us1" and "de1".
    std::string data = voice.identifier.substr(voice.identifier.find('/') + 1);
    if (data.rfind("mb-", 0) == 0) {
        data = data.substr(3);
    }
    data = data.substr(0, data.find('-'));
    for (const char* dir : {"/usr/share/mbrola/", "/usr/share/mbrola/voices/"}) {
        std::error_code ec;
        if (fs::exists(fs::path(dir) / data, ec)) {
            return true;
        }
    }
    return false;
}

std::vector<EspeakVoice> installed_voices() {
    RunOptions options;
    options.capture = true;
    options.text = true;
    options.check = true;
    options.timeout_s = 30.0;
    // Every language: the English-only list is the speech module's filtered reading of this one.
    const auto result = run_tracked({tool_path("espeak-ng").string(), "--voices"}, options);
    std::vector<EspeakVoice> voices = parse_espeak_voices(result.stdout_data.value_or(""));
    std::erase_if(voices,
                  [](const EspeakVoice& v) { return v.mbrola && !mbrola_voice_installed(v); });
    return voices;
}

// The espeak-ng voice file for a listed voice name (spaces or espeak's own underscores). Only
// installed voices are handed to espeak-ng, so a name from a shared project is never an option
// or a path.
std::string voice_identifier(const std::string& voice) {
    std::string spaced = voice;
    std::replace(spaced.begin(), spaced.end(), '_', ' ');
    for (const auto& installed : installed_voices()) {
        if (installed.name == spaced) {
            return installed.identifier;
        }
    }
    throw std::runtime_error("Voice '" + voice + "' is not installed. Available voices: run '" +
                             kVoiceListCommand + "'");
}

struct Samples {
    std::vector<float> data;
    int rate = 0;
};

// The mono samples of a WAV file espeak-ng wrote (it may write several channels in future).
Samples read_mono(const fs::path& path) {
    SF_INFO info{};
    SNDFILE* file = sf_open(path.c_str(), SFM_READ, &info);
    if (file == nullptr) {
        throw std::runtime_error("The system voice wrote no readable sound.");
    }
    std::vector<float> interleaved(static_cast<std::size_t>(info.frames) *
                                   static_cast<std::size_t>(std::max(1, info.channels)));
    const sf_count_t got = sf_readf_float(file, interleaved.data(), info.frames);
    sf_close(file);
    Samples out;
    out.rate = info.samplerate;
    out.data.resize(static_cast<std::size_t>(std::max<sf_count_t>(got, 0)));
    const auto channels = static_cast<std::size_t>(std::max(1, info.channels));
    for (std::size_t i = 0; i < out.data.size(); ++i) {
        float sum = 0.0f;
        for (std::size_t c = 0; c < channels; ++c) {
            sum += interleaved[i * channels + c];
        }
        out.data[i] = sum / static_cast<float>(channels);
    }
    return out;
}

std::vector<float> resample(const std::vector<float>& in, int from, int to) {
    if (from == to || in.empty()) {
        return in;
    }
    const double ratio = static_cast<double>(to) / from;
    std::vector<float> out(static_cast<std::size_t>(static_cast<double>(in.size()) * ratio + 16));
    std::size_t done = 0;
    const soxr_quality_spec_t quality = soxr_quality_spec(SOXR_HQ, 0);
    const soxr_io_spec_t io = soxr_io_spec(SOXR_FLOAT32_I, SOXR_FLOAT32_I);
    const soxr_error_t error = soxr_oneshot(from, to, 1, in.data(), in.size(), nullptr, out.data(),
                                            out.size(), &done, &io, &quality, nullptr);
    if (error != nullptr) {
        throw std::runtime_error(std::string("Couldn't resample the spoken sound: ") + error);
    }
    out.resize(done);
    return out;
}

// Writes 16-bit PCM mono to a temporary file beside `target` and renames it over the target, so
// a failure never leaves half a file under the target's name.
void write_pcm16_wav(const fs::path& target, const std::vector<float>& samples, int rate) {
    const fs::path folder = target.has_parent_path() ? target.parent_path() : fs::path(".");
    std::string pattern = (folder / ("." + target.filename().string() + "-XXXXXX")).string();
    const int fd = ::mkstemp(pattern.data());
    if (fd < 0) {
        const std::error_code ec(errno, std::generic_category());
        throw std::runtime_error("Couldn't write " + target.string() + ": " + ec.message());
    }
    const fs::path temp = pattern;
    SF_INFO info{};
    info.samplerate = rate;
    info.channels = 1;
    info.format = SF_FORMAT_WAV | SF_FORMAT_PCM_16;
    SNDFILE* file = sf_open_fd(fd, SFM_WRITE, &info, SF_TRUE);
    bool ok = file != nullptr;
    if (ok) {
        sf_command(file, SFC_SET_CLIPPING, nullptr, SF_TRUE);
        ok = sf_writef_float(file, samples.data(), static_cast<sf_count_t>(samples.size())) ==
             static_cast<sf_count_t>(samples.size());
        ok = sf_close(file) == 0 && ok;
    } else {
        ::close(fd);
    }
    std::error_code ec;
    if (ok) {
        ::chmod(temp.c_str(), 0644);
        fs::rename(temp, target, ec);
    }
    if (!ok || ec) {
        fs::remove(temp, ec);
        throw_if_disk_full(folder, "couldn't write " + target.filename().string());
        throw std::runtime_error("Couldn't write " + target.string() + ".");
    }
}

// ImageMagick coders by file extension: plain raster formats only, matching the shipped policy.
const std::map<std::string, std::string>& raster_coders() {
    static const std::map<std::string, std::string> coders = {
        {"jpg", "JPEG"},  {"jpeg", "JPEG"}, {"jpe", "JPEG"},  {"jfif", "JPEG"}, {"png", "PNG"},
        {"gif", "GIF"},   {"tif", "TIFF"},  {"tiff", "TIFF"}, {"bmp", "BMP"},   {"dib", "BMP"},
        {"webp", "WEBP"}, {"heic", "HEIC"}, {"heif", "HEIC"}, {"hif", "HEIC"},  {"avif", "AVIF"},
        {"ico", "ICO"},   {"cur", "CUR"},   {"tga", "TGA"},   {"pcx", "PCX"},   {"ppm", "PPM"},
        {"pgm", "PGM"},   {"pbm", "PBM"},   {"pnm", "PNM"},   {"pam", "PAM"},   {"psd", "PSD"},
        {"jp2", "JP2"},   {"j2k", "J2K"},   {"xcf", "XCF"},   {"sgi", "SGI"},   {"dds", "DDS"},
        {"exr", "EXR"},   {"hdr", "HDR"},   {"wbmp", "WBMP"}, {"pict", "PICT"}, {"pct", "PICT"},
        {"ras", "SUN"},   {"sun", "SUN"},   {"xpm", "XPM"},   {"xbm", "XBM"}};
    return coders;
}

// ImageMagick's own programs only: /usr/local/bin may hold wrappers or other tools by that name.
fs::path image_converter() {
    static const fs::path found = [] {
        for (const char* candidate : {"/usr/bin/magick", "/usr/bin/convert-im6.q16",
                                      "/usr/bin/convert-im7.q16", "/usr/bin/convert"}) {
            if (is_regular(candidate) && ::access(candidate, X_OK) == 0) {
                return fs::path(candidate);
            }
        }
        return fs::path();
    }();
    return found;
}

std::string percent_encoded_uri(const fs::path& absolute) {
    static const char* hex = "0123456789ABCDEF";
    std::string uri = "file://";
    for (const unsigned char c : absolute.string()) {
        if (std::isalnum(c) || c == '/' || c == '-' || c == '.' || c == '_' || c == '~') {
            uri += static_cast<char>(c);
        } else {
            uri += '%';
            uri += hex[c >> 4];
            uri += hex[c & 15];
        }
    }
    return uri;
}

// Runs a desktop tool with its output on /dev/null: a program it starts (the opened
// application) may keep the output open for as long as it runs, and is never waited for.
// False when the tool is missing, fails or is still running at the time-out.
bool run_desktop_tool(const std::string& tool, const std::vector<std::string>& arguments) {
    try {
        std::vector<std::string> command = {tool_path(tool).string()};
        command.insert(command.end(), arguments.begin(), arguments.end());
        RunOptions options;
        options.discard_output = true;
        options.leave_running_on_timeout = true;
        options.timeout_s = kOpenerTimeoutS;
        return run_tracked(command, options).exit_status == 0;
    } catch (const std::exception&) {
        return false;
    }
}

void open_now(const fs::path& absolute) {
    run_desktop_tool("xdg-open", {absolute.string()});
}

// Desktop tools can take seconds (D-Bus activation, a slow opener): the caller, usually the
// interface thread, never waits for them.
void in_background(std::function<void()> work) {
    std::thread([work = std::move(work)] {
        try {
            work();
        } catch (...) {
            // Best effort only.
        }
    }).detach();
}

} // namespace

void set_tool_folder_for_tests(std::optional<fs::path> folder) {
    ToolLookup& lookup = tool_lookup();
    std::lock_guard lock(lookup.mutex);
    lookup.folder_override = std::move(folder);
}

bool read_reduce_motion() {
    try {
        RunOptions options;
        options.capture = true;
        options.text = true;
        options.timeout_s = 2.0;
        const auto result = run_tracked({tool_path("gsettings").string(), "get",
                                         "org.gnome.desktop.interface", "enable-animations"},
                                        options);
        std::string out = result.stdout_data.value_or("");
        out.erase(out.find_last_not_of(" \t\r\n") + 1);
        out.erase(0, out.find_first_not_of(" \t\r\n"));
        return result.exit_status == 0 && out == "false";
    } catch (const std::exception&) {
        return false;
    }
}

void open_path(const fs::path& path) {
    std::error_code ec;
    const fs::path absolute = fs::absolute(path, ec);
    if (!ec) {
        in_background([absolute] { open_now(absolute); });
    }
}

void reveal_path(const fs::path& path) {
    std::error_code ec;
    const fs::path absolute = fs::absolute(path, ec);
    if (ec) {
        return;
    }
    in_background([absolute] {
        // The URI is fully percent-encoded, so the GVariant text cannot be broken by the name.
        const bool shown =
            run_desktop_tool("gdbus", {"call", "--session", "--timeout", "5", "--dest",
                                       "org.freedesktop.FileManager1", "--object-path",
                                       "/org/freedesktop/FileManager1", "--method",
                                       "org.freedesktop.FileManager1.ShowItems",
                                       "['" + percent_encoded_uri(absolute) + "']", "''"});
        if (!shown) {
            open_now(absolute.parent_path());
        }
    });
}

std::unique_ptr<PlaybackHandle> play_audio_file(const fs::path& path) {
    try {
        const fs::path absolute = fs::absolute(path);
        if (!is_regular(absolute)) {
            return std::make_unique<InertPlayback>();
        }
        return std::make_unique<ChildPlayback>(
            std::vector<std::string>{tool_path("ffplay").string(), "-nodisp", "-autoexit",
                                     "-loglevel", "quiet", absolute.string()});
    } catch (const std::exception&) {
        return std::make_unique<InertPlayback>();
    }
}

std::unique_ptr<PlaybackHandle> speak_now(const std::string& voice, const std::string& text,
                                          int speed_percent) {
    try {
        std::vector<std::string> command = {tool_path("espeak-ng").string(), "-v",
                                            voice_identifier(voice)};
        const auto speed = speed_options(speed_percent);
        command.insert(command.end(), speed.begin(), speed.end());
        command.insert(command.end(), {"--", text});
        return std::make_unique<ChildPlayback>(std::move(command));
    } catch (const std::exception&) {
        return std::make_unique<InertPlayback>();
    }
}

void speak_to_file(const std::string& voice, const std::string& text, const fs::path& wav_path,
                   int sample_rate, int speed_percent) {
    if (sample_rate < 8000 || sample_rate > 384000) {
        throw std::invalid_argument("Unsupported sample rate " + std::to_string(sample_rate) + ".");
    }
    const std::string identifier = voice_identifier(voice);
    const TempFolder scratch("tavelorin-platform");
    // The text goes in a file: it is never read as an option and has no length limit.
    const fs::path text_file = scratch.path() / "text.txt";
    {
        std::ofstream out(text_file, std::ios::binary);
        out << text << '\n';
        out.close();
        if (!out) {
            throw_if_disk_full(scratch.path(),
                               "the text for the system voice could not be written");
            throw std::runtime_error("Couldn't prepare the text for the system voice.");
        }
    }
    const fs::path raw = scratch.path() / "speech.wav";
    RunOptions options;
    options.capture = true;
    options.check = true;
    std::vector<std::string> command = {tool_path("espeak-ng").string(), "-v", identifier};
    const auto speed = speed_options(speed_percent);
    command.insert(command.end(), speed.begin(), speed.end());
    command.insert(command.end(), {"-b", "1", "-w", raw.string(), "-f", text_file.string()});
    run_tracked(command, options);
    // espeak-ng exits 0 on several failures, a full disk among them, without a word and with a
    // header that matches what it managed to write: only a file with sound in it counts, and a
    // disk left without room is taken to have cut the sound short.
    const auto disk_full_check = [&scratch] {
        throw_if_disk_full(scratch.path(), "the system voice could not write its sound");
    };
    if (!is_regular(raw)) {
        disk_full_check();
        throw std::runtime_error("The system voice wrote no sound file.");
    }
    Samples spoken;
    try {
        spoken = read_mono(raw);
    } catch (const std::exception&) {
        disk_full_check();
        throw;
    }
    disk_full_check();
    if (spoken.data.empty()) {
        throw std::runtime_error("The system voice produced no sound for this text.");
    }
    write_pcm16_wav(wav_path, resample(spoken.data, spoken.rate, sample_rate), sample_rate);
}

std::vector<std::string> list_system_voices() {
    std::vector<std::string> lines;
    for (const auto& voice : installed_voices()) {
        lines.push_back(voice_line(voice));
    }
    return lines;
}

std::string voice_list_command() {
    return kVoiceListCommand;
}

void convert_image_to_png(const fs::path& src, const fs::path& dst) {
    const std::string name = src.filename().string();
    const fs::path converter = image_converter();
    if (converter.empty()) {
        throw std::runtime_error("Couldn't open " + name +
                                 ": no picture converter is installed (sudo apt install "
                                 "imagemagick).");
    }
    const fs::path policy_dir = media::find_resource("assets/imagemagick");
    if (policy_dir.empty() || !is_regular(policy_dir / "policy.xml")) {
        throw std::runtime_error("Couldn't convert " + name +
                                 ": the converter's safety policy (assets/imagemagick/policy.xml) "
                                 "is missing.");
    }
    const fs::path source = fs::absolute(src);
    struct stat st {};
    if (::stat(source.c_str(), &st) != 0) {
        const std::error_code ec(errno, std::generic_category());
        throw std::runtime_error("Couldn't convert " + name + ": " + ec.message() + ".");
    }
    if (!S_ISREG(st.st_mode)) {
        throw std::runtime_error("Couldn't convert " + name + ": it is not a regular file.");
    }
    std::string extension = source.extension().string();
    extension = extension.empty() ? "" : extension.substr(1);
    std::transform(extension.begin(), extension.end(), extension.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    const auto coder = raster_coders().find(extension);
    if (coder == raster_coders().end()) {
        throw std::runtime_error("Couldn't convert " + name + ": pictures of this kind (." +
                                 extension + ") can't be converted.");
    }

    // ImageMagick reads only a name we chose (a link to the source), so nothing in the user's
    // path (prefixes, brackets, %d, globs) is ever interpreted; output stays private until done.
    const TempFolder scratch("tavelorin-platform");
    const fs::path input = scratch.path() / ("input." + extension);
    const fs::path output = scratch.path() / "output.png";
    fs::create_symlink(source, input);
    RunOptions options;
    options.capture = true;
    options.check = true;
    options.timeout_s = kConvertTimeoutS;
    options.environment = {{"MAGICK_CONFIGURE_PATH", fs::absolute(policy_dir).string()},
                           {"MAGICK_TEMPORARY_PATH", scratch.path().string()}};
    try {
        run_tracked({converter.string(), coder->second + ":" + input.string() + "[0]",
                     "PNG:" + output.string()},
                    options);
    } catch (const std::exception& e) {
        throw std::runtime_error("Couldn't convert " + name + ": " + e.what());
    }
    if (!is_regular(output) || fs::file_size(output) == 0) {
        throw std::runtime_error("Couldn't convert " + name + ": the converter wrote no picture.");
    }

    // Into place atomically: beside the target first when the temporary folder is elsewhere.
    std::error_code ec;
    fs::rename(output, dst, ec);
    if (ec) {
        const fs::path staged = dst.string() + ".converting";
        fs::copy_file(output, staged, fs::copy_options::overwrite_existing, ec);
        if (!ec) {
            fs::rename(staged, dst, ec);
        }
        if (ec) {
            std::error_code ignored;
            fs::remove(staged, ignored);
            throw std::runtime_error("Couldn't write " + dst.filename().string() + ": " +
                                     ec.message() + ".");
        }
    }
}

} // namespace tav::platform
