/*
 * Builds FFmpeg and FFprobe command lines that turn stills, sound, captions and chapters into
 * video, and prepares the padded WAV files. A video is made either in one run from a single still,
 * or from silent transport-stream pieces and transitions that are joined by copying the picture
 * while the sound is encoded. Inputs are addressed by their position on the command line, so the
 * order in which argument lists are appended has to match the numbers used in maps and graphs.
 * Encodes and joins go through one runner that takes the last argument as the output. Lengths are
 * integer milliseconds, or microseconds where whole video frames must fit exactly.
 */
#include "core/media/encode.h"
#include "core/temp_folder.h"

#include "core/config.h"
#include "core/disk_space.h"
#include "core/media/audio.h"
#include "core/media/mp4_header.h"
#include "core/media/process.h"
#include "core/media/tools.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <nlohmann/json.hpp>
#include <random>
#include <stdexcept>
#include <system_error>

namespace tav::media {

namespace fs = std::filesystem;

namespace {

std::string ffmpeg_path() {
    return fs::path(get_ffmpeg()).string();
}
std::string ffprobe_path() {
    return fs::path(get_ffprobe()).string();
}

// The prepared WAV files and the AAC stream both use this rate, so the two stay in step when the
// setting changes.
int working_rate() {
    return static_cast<int>(config::get_int("TTS_SAMPLE_RATE"));
}

// Encodes and joins: output captured as bytes, a non-zero exit is an error, and a disk that filled
// up is named as such (FFmpeg even exits 0 when the last write of a transport stream fails). The
// output is the last argument of every encode here.
RunResult run_encode(const std::vector<std::string>& command) {
    RunOptions options;
    // The captured error output is searched below, both after a failure and after a normal exit.
    options.capture = true;
    options.check = true;
    const fs::path out = command.back();
    const auto disk_full = [&out] {
        throw_disk_full(out.parent_path(), "ffmpeg could not write " + out.filename().string());
    };
    RunResult result;
    try {
        result = run_tracked(command, options);
    } catch (const ProcessError& e) {
        // A full disk gets its own error; any other failure goes on unchanged with its original
        // details.
        if (says_disk_full(e.stderr_data())) {
            disk_full();
        }
        throw;
    }
    if (says_disk_full(result.stderr_data.value_or(""))) {
        disk_full();
    }
    return result;
}

// Changes the caller's buffer, not a copy. The length returned is measured after resampling, so it
// describes the file just written rather than the sound that came in.
long long write_working_format(AudioBuffer& audio, const fs::path& out) {
    audio.set_channels(2);
    audio.set_sample_rate(working_rate());
    audio.write_wav(out);
    return audio.length_ms();
}

// The stream says how its colours were made, so that players do not have to guess (untagged HD
// is taken as BT.709 by most, as BT.601 by some).
std::vector<std::string> video_enc(const std::string& fps) {
    // The colour tags state what bt709_filter produces: BT.709 at limited range in yuv420p. They
    // only label the stream and convert nothing, so a change to one needs the same change in the
    // other.
    return {"-c:v",        "libx264",    "-preset",          config::get_string("H264_PRESET"),
            "-tune",       "stillimage", "-pix_fmt",         "yuv420p",
            "-colorspace", "bt709",      "-color_primaries", "bt709",
            "-color_trc",  "bt709",      "-color_range",     "tv",
            "-r",          fps};
}

std::vector<std::string> audio_enc() {
    return {"-c:a", "aac",
            "-b:a", config::get_string("AAC_BITRATE"),
            "-ar",  std::to_string(working_rate()),
            "-ac",  "2"};
}

void append(std::vector<std::string>& to, const std::vector<std::string>& more) {
    to.insert(to.end(), more.begin(), more.end());
}

// The still decoded and converted once, then looped, with its fades: the filter text after the
// input label.
std::string looped_still_filter(long long fade_in_ms, long long fade_out_ms, long long length_ms) {
    std::string filter = bt709_filter() + "," + still_loop_filter();
    // Fades come after the loop because they depend on time, and before it there is just one
    // frame. When no fade is wanted the text is empty, and adding its comma would leave an empty
    // filter at the end.
    if (const std::string fades = fade_vf(fade_in_ms, fade_out_ms, length_ms); !fades.empty()) {
        filter += "," + fades;
    }
    return filter;
}

// Seconds with microsecond digits, for lengths that are whole frames rather than whole ms.
std::string exact_seconds(long long us) {
    // Expects a length of zero or more. The padding keeps the fraction in place: 33367 becomes
    // 0.033367.
    char text[48];
    std::snprintf(text, sizeof text, "%lld.%06lld", us / 1000000, us % 1000000);
    return text;
}

// The caption and chapter inputs placed after `first_input`, and the options that map and tag
// them in the output.
struct CompanionArgs {
    // These belong directly after the inputs that first_input counted, because the numbers in maps
    // and options refer to that place. The other two lists are output options and follow the last
    // input.
    std::vector<std::string> inputs;
    std::vector<std::string> maps;
    std::vector<std::string> options;
};
// Numbers are handed out as inputs are added. With first_input at 1 and both companions present,
// captions are input 1 and chapters input 2; with chapters alone, they are input 1.
CompanionArgs companion_args(const Companions& companions, int first_input) {
    CompanionArgs args;
    int next = first_input;
    if (companions.captions_srt) {
        // Read as plain text, not as SubRip: FFmpeg's SubRip decoder would take <b>, <font> and
        // {\i1} in a description as styling and drop them from the words.
        args.inputs = {"-c:s", "text", "-keep_ass_markup",
                       "1",    "-i",   companions.captions_srt->string()};
        args.maps = {"-map", std::to_string(next++) + ":s"};
        // mov_text is the subtitle form that MP4 carries. The language is set on the first
        // subtitle stream of the output.
        args.options = {"-c:s", "mov_text", "-metadata:s:s:0",
                        "language=" + companions.captions_language};
    }
    // Chapters are metadata and not a stream, so they get an input number but no -map entry.
    if (companions.chapters) {
        append(args.inputs, {"-f", "ffmetadata", "-i", companions.chapters->string()});
        append(args.options, {"-map_chapters", std::to_string(next++)});
    }
    return args;
}

// Runs FFmpeg's concat demuxer over the pieces: `inputs` come before the list of pieces, `rest`
// is everything after it up to the output name.
void run_join(const std::vector<fs::path>& segments, const std::vector<std::string>& inputs,
              const std::vector<std::string>& rest, const fs::path& out) {
    if (segments.empty()) {
        throw std::invalid_argument("No segments to concatenate.");
    }
    std::string list;
    for (const fs::path& segment : segments) {
        list += concat_list_line(segment);
    }
    // Declared outside the block below, so that the folder still exists while FFmpeg reads the
    // list from it.
    TempFolder folder("tavelorin-concat");
    const fs::path list_file = folder / "concat.txt";
    {
        std::ofstream file(list_file, std::ios::binary);
        file << list;
        // Closing before the test flushes the buffer, so a write that fails at that moment is
        // caught as well. It also means the list is complete on disk before FFmpeg starts.
        file.close();
        if (!file) {
            throw std::runtime_error("Couldn't write the list of segments to join.");
        }
    }
    // The sound inputs go first, which makes the list the input numbered sound.count, the number
    // join_video maps the picture from.
    std::vector<std::string> cmd = {ffmpeg_path()};
    append(cmd, inputs);
    // The list holds absolute paths, which the concat demuxer refuses unless -safe is 0.
    append(cmd, {"-f", "concat", "-safe", "0", "-i", list_file.string()});
    append(cmd, rest);
    append(cmd, {"-movflags", "+faststart", "-y", out.string()});
    const RunResult result = run_encode(cmd);
    // FFmpeg exits 0 when a later piece cannot be opened and keeps only the pieces before it.
    const std::string& log = result.stderr_data.value_or("");
    const std::size_t at = log.find("Impossible to open '");
    if (at != std::string::npos) {
        // The searched text is 20 characters long including its opening quote, so start is the
        // first character of the path. Without a closing quote, the rest of the log is taken.
        const std::size_t start = at + 20;
        const std::size_t end = log.find('\'', start);
        const std::string piece =
            fs::path(log.substr(start, end == std::string::npos ? end : end - start))
                .filename()
                .string();
        throw std::runtime_error("Couldn't join the segments: the piece " + piece +
                                 " could not be read.");
    }
}

// Looks at the link itself, so a symbolic link with a missing target still counts as taken. So
// does a path whose state cannot be read, because only a clear "not found" makes a name free.
bool path_taken(const fs::path& path) {
    std::error_code ec;
    return fs::symlink_status(path, ec).type() != fs::file_type::not_found;
}

// A decimal seconds text in whole microseconds (further digits cut, not rounded).
std::optional<long long> parse_seconds_us(const std::string& text) {
    // Integer arithmetic avoids rounding errors. For "12.3456789", whole is 12 and frac stops at
    // 345678, giving 12345678; for "1.5", frac is 5 and is padded to 500000, giving 1500000.
    std::size_t i = 0;
    long long whole = 0;
    bool digits = false;
    while (i < text.size() && text[i] >= '0' && text[i] <= '9') {
        whole = whole * 10 + (text[i] - '0');
        digits = true;
        ++i;
    }
    long long frac = 0;
    if (i < text.size() && text[i] == '.') {
        ++i;
        int places = 0;
        while (i < text.size() && text[i] >= '0' && text[i] <= '9') {
            if (places < 6) {
                frac = frac * 10 + (text[i] - '0');
                ++places;
            }
            digits = true;
            ++i;
        }
        for (; places < 6; ++places) {
            frac *= 10;
        }
    }
    // At least one digit and nothing left over are both required, so a lone "." or "N/A" goes on
    // to the reader below, which refuses it too.
    if (digits && i == text.size()) {
        return whole * 1000000 + frac;
    }
    // Anything else FFprobe might print (an exponent) goes through the floating-point reader.
    char* end = nullptr;
    // strtod reports a range error through errno but does not clear it, so an older value would
    // look like a failure here.
    errno = 0;
    const double seconds = std::strtod(text.c_str(), &end);
    // Writing the test as !(seconds >= 0) turns away NaN along with negative values.
    if (text.empty() || end != text.c_str() + text.size() || errno != 0 || !(seconds >= 0)) {
        return std::nullopt;
    }
    return static_cast<long long>(seconds * 1000000.0);
}

// FFprobe's JSON about a file's container.
nlohmann::json probe_json(const fs::path& path) {
    const std::vector<std::string> cmd = {
        ffprobe_path(), "-v", "quiet", "-print_format", "json", "-show_format", path.string()};
    const RunResult result = run_checked(cmd);
    // The last argument turns off parse exceptions, so malformed output gives a discarded value,
    // which is not an object and becomes null JSON below.
    auto doc = nlohmann::json::parse(result.stdout_data.value_or(""), nullptr, false);
    return doc.is_object() ? doc : nlohmann::json();
}

std::optional<long long> seconds_member_us(const nlohmann::json& object, const char* key) {
    // FFprobe writes durations as JSON strings. A missing key or another type counts as not known
    // instead of throwing.
    if (!object.is_object() || !object.contains(key) || !object[key].is_string()) {
        return std::nullopt;
    }
    return parse_seconds_us(object[key].get<std::string>());
}

} // namespace

std::string seconds_text(long long ms) {
    // The sign is taken off first because integer division would lose it: -500 / 1000 is 0, yet
    // the text has to be -0.500.
    const bool negative = ms < 0;
    const long long v = negative ? -ms : ms;
    char text[48];
    std::snprintf(text, sizeof text, "%s%lld.%03lld", negative ? "-" : "", v / 1000, v % 1000);
    return text;
}

long long build_padded_audio(const fs::path& narration, long long leading_ms, long long trailing_ms,
                             const fs::path& out) {
    const AudioBuffer speech = AudioBuffer::read_wav(narration);
    // The silence takes the narration's own format because concatenate refuses mixed ones.
    // Conversion to the working format then happens once, over the joined sound. Negative paddings
    // count as none.
    const AudioBuffer before =
        AudioBuffer::silence(std::max(0LL, leading_ms), speech.sample_rate(), speech.channels());
    const AudioBuffer after =
        AudioBuffer::silence(std::max(0LL, trailing_ms), speech.sample_rate(), speech.channels());
    AudioBuffer whole = AudioBuffer::concatenate({before, speech, after});
    return write_working_format(whole, out);
}

long long build_silent_audio(long long ms, const fs::path& out) {
    // A request of zero or less becomes 1 ms. The length returned is computed back from the whole
    // frames in the buffer.
    AudioBuffer silence = AudioBuffer::silence(std::max(1LL, ms), working_rate(), 2);
    silence.write_wav(out);
    return silence.length_ms();
}

long long add_silence_padding(const fs::path& in, long long leading_ms, long long trailing_ms,
                              const fs::path& out) {
    const AudioBuffer sound = AudioBuffer::read_wav(in);
    // As in build_padded_audio, the padding copies the sound's format and the joined result is
    // converted at the end.
    const AudioBuffer before = AudioBuffer::silence(leading_ms > 0 ? leading_ms : 0,
                                                    sound.sample_rate(), sound.channels());
    const AudioBuffer after = AudioBuffer::silence(trailing_ms > 0 ? trailing_ms : 0,
                                                   sound.sample_rate(), sound.channels());
    AudioBuffer whole = AudioBuffer::concatenate({before, sound, after});
    return write_working_format(whole, out);
}

void change_tempo(const fs::path& in, const fs::path& out, double factor) {
    // Phrased as a negation so that NaN, for which both comparisons are false, is refused too.
    if (!(factor >= 0.5 && factor <= 2.0)) {
        throw std::invalid_argument("A pace of " + std::to_string(factor) +
                                    " times is outside 0.5 to 2.");
    }
    char tempo[32];
    std::snprintf(tempo, sizeof tempo, "atempo=%.4f", factor);
    // FFmpeg writes under another name and the result is renamed once it is complete, so a failed
    // run leaves nothing half-written at `out`.
    const fs::path partial = partial_path(out);
    try {
        // -f wav names the container outright, so it does not depend on the extension of the
        // partial file. Metadata from the source is dropped.
        run_encode({ffmpeg_path(), "-nostdin", "-i", in.string(), "-filter:a", tempo,
                    "-map_metadata", "-1", "-c:a", "pcm_s16le", "-f", "wav", "-y",
                    partial.string()});
        fs::rename(partial, out);
    } catch (...) {
        // The error-code form of remove keeps a failed clean-up from replacing the exception that
        // is about to be rethrown.
        std::error_code ec;
        fs::remove(partial, ec);
        throw;
    }
}

fs::path unique_path(const fs::path& path) {
    return unique_path(path, {});
}

// A name is free only if its companions are free as well. For talk.mp4 with the extension .srt, an
// existing talk.srt is enough to move on to talk_2.mp4, which is in turn tested together with
// talk_2.srt.
fs::path unique_path(const fs::path& path, const std::vector<std::string>& companion_extensions) {
    const auto taken = [&](const fs::path& candidate) {
        if (path_taken(candidate)) {
            return true;
        }
        for (const auto& ext : companion_extensions) {
            // Copied for each extension because replace_extension changes the path in place.
            fs::path companion = candidate;
            if (path_taken(companion.replace_extension(ext))) {
                return true;
            }
        }
        return false;
    };
    if (!taken(path)) {
        return path;
    }
    const std::string stem = path.stem().string();
    const std::string ext = path.extension().string();
    // The first alternative is _2, the original counting as number one, and the search goes on
    // until a free name turns up.
    for (long long n = 2;; ++n) {
        fs::path candidate = path.parent_path() / (stem + "_" + std::to_string(n) + ext);
        if (!taken(candidate)) {
            return candidate;
        }
    }
}

const std::string& still_loop_filter() {
    // Repeats the first frame without end, so whoever uses it must stop the stream: still_to_video
    // does it with -t, still_to_piece_ts with -frames:v and build_transition_piece with trim.
    static const std::string filter = "loop=loop=-1:size=1:start=0";
    return filter;
}

const std::string& bt709_filter() {
    // Exact rounding costs nothing here: a still is converted once, before it is repeated.
    static const std::string filter =
        "scale=out_color_matrix=bt709:out_range=tv:flags=accurate_rnd,format=yuv420p";
    return filter;
}

// For fades of 500 and 1000 ms in 10000 ms, the result is
// fade=t=in:st=0:d=0.500,fade=t=out:st=9.000:d=0.880. With no fade to make, it is empty.
std::string fade_vf(long long fade_in_ms, long long fade_out_ms, long long total_ms) {
    std::vector<std::string> pieces;
    if (fade_in_ms > 0) {
        pieces.push_back("fade=t=in:st=0:d=" + seconds_text(fade_in_ms));
    }
    // The fade-out is placed from the end, so a total of 0, a length not known, leaves it out.
    if (fade_out_ms > 0 && total_ms != 0) {
        const long long start = std::max(0LL, total_ms - fade_out_ms);
        // The fade finishes early and the picture stays black for the rest: 12 percent of the
        // fade-out, at least 100 ms. The fade itself lasts at least 50 ms, so a fade-out of 100 ms
        // gives a hold of 100 and a duration of 50.
        const long long hold = std::max(100LL, fade_out_ms * 12 / 100);
        const long long duration = std::max(50LL, fade_out_ms - hold);
        pieces.push_back("fade=t=out:st=" + seconds_text(start) + ":d=" + seconds_text(duration));
    }
    std::string text;
    for (const std::string& piece : pieces) {
        text += (text.empty() ? "" : ",") + piece;
    }
    return text;
}

std::vector<std::string> duration_flag(std::optional<long long> ms) {
    // An empty list adds nothing to the command, leaving the output without a limit of its own.
    if (!ms || *ms <= 0) {
        return {};
    }
    return {"-t", seconds_text(*ms)};
}

std::string fps_text(const std::optional<std::string>& fps) {
    if (fps) {
        return *fps;
    }
    const config::Json value = config::get("OUTPUT_FPS");
    // The setting may be text such as "30000/1001" or a plain number. dump() would put quotes
    // around a string, so it serves the other types only.
    return value.is_string() ? value.get<std::string>() : value.dump();
}

long long transition_ms(std::optional<long long> length_ms) {
    // Absent and 0 both mean the default of 500 ms. Other values are raised to at least 50, so 20
    // and -300 both give 50.
    const long long requested = (!length_ms || *length_ms == 0) ? 500 : *length_ms;
    return std::max(50LL, requested);
}

std::string concat_list_line(const fs::path& segment) {
    // The concat demuxer resolves relative entries against the list's own folder, which is a
    // temporary one here, so the path has to be absolute.
    const std::string path = fs::absolute(segment).string();
    // A line break would end the entry early and let the rest of the name read as a directive.
    if (path.find_first_of("\r\n") != std::string::npos) {
        throw std::invalid_argument("The segment path " + path +
                                    " holds a line break, which the join cannot take.");
    }
    std::string quoted;
    for (const char ch : path) {
        // Nothing can be escaped inside single quotes, so the quote is closed, an escaped one
        // added and the quoting reopened: it's becomes 'it'\''s'.
        if (ch == '\'') {
            quoted += "'\\''";
        } else {
            quoted += ch;
        }
    }
    return "file '" + quoted + "'\n";
}

// Keeps the rate as an exact fraction, not reduced: "30000/1001" stays as it is, "29.97" becomes
// 2997/100 and ".5" becomes 5/10.
FrameRate parse_frame_rate(const std::string& fps) {
    const auto digits = [](const std::string& text) {
        // Nine digits at most keeps std::stoll from overflowing.
        return !text.empty() && text.size() <= 9 &&
               text.find_first_not_of("0123456789") == std::string::npos;
    };
    // A numerator of 0 fails the check at the end, so text that matches no form and a rate of zero
    // both end in the same error.
    FrameRate rate{0, 1};
    if (const auto slash = fps.find('/'); slash != std::string::npos) {
        const std::string num = fps.substr(0, slash);
        const std::string den = fps.substr(slash + 1);
        if (digits(num) && digits(den)) {
            rate = {std::stoll(num), std::stoll(den)};
        }
    } else if (const auto dot = fps.find('.'); dot != std::string::npos) {
        const std::string whole = fps.substr(0, dot);
        const std::string part = fps.substr(dot + 1);
        if ((whole.empty() || digits(whole)) && digits(part) && part.size() <= 6) {
            long long den = 1;
            // One power of ten for each digit after the point, so "23.976" gets 1000 and a
            // numerator of 23 * 1000 + 976.
            for (std::size_t i = 0; i < part.size(); ++i) {
                den *= 10;
            }
            rate = {(whole.empty() ? 0 : std::stoll(whole)) * den + std::stoll(part), den};
        }
    } else if (digits(fps)) {
        rate = {std::stoll(fps), 1};
    }
    if (rate.num <= 0 || rate.den <= 0) {
        throw std::invalid_argument("The frame rate '" + fps + "' is not a rate FFmpeg takes.");
    }
    return rate;
}

// Gives the video frame boundary nearest to an audio sample, halves going up. Adding half the
// divisor before an integer division does the rounding: at 48000 Hz and 25 fps, sample 1000 lies
// at 0.52 frames and gives 1, while sample 900 lies at 0.47 and gives 0.
long long video_frame_at(std::size_t sample, int sample_rate, const FrameRate& rate) {
    const long long scale = rate.den * sample_rate;
    return (2 * static_cast<long long>(sample) * rate.num + scale) / (2 * scale);
}

long long video_frame_us(long long frame, const FrameRate& rate) {
    // Rounded in the same way: frame 1 at 30000/1001 starts at 33366.67 microseconds, which
    // becomes 33367.
    return (2 * frame * rate.den * 1000000 + rate.num) / (2 * rate.num);
}

void still_to_video(const fs::path& still, const SoundInputs& sound, const Companions& companions,
                    const fs::path& out, const std::string& fps, long long length_ms,
                    long long fade_in_ms, long long fade_out_ms) {
    // The sound's inputs come first, so that its graph names them as it was measured.
    std::vector<std::string> cmd = {ffmpeg_path()};
    append(cmd, sound.inputs);
    // The sound's inputs are numbered from 0, so their count is the still's number. It has to
    // equal the number of inputs that sound.inputs really adds.
    const int still_input = sound.count;
    // The input frame rate stamps the repeats of the still at the output rate.
    append(cmd, {"-framerate", fps, "-i", still.string()});
    const CompanionArgs extra = companion_args(companions, still_input + 1);
    append(cmd, extra.inputs);
    // Picture and sound share one filter graph, separated by a semicolon. With one sound input,
    // the picture part starts at [1:v] and ends in [v].
    std::string graph = "[" + std::to_string(still_input) + ":v]" +
                        looped_still_filter(fade_in_ms, fade_out_ms, length_ms) + "[v]";
    if (!sound.graph.empty()) {
        graph += ";" + sound.graph;
    }
    // If the sound has no graph, sound.output must name an input stream directly, since nothing
    // here creates a label for it.
    append(cmd, {"-filter_complex", graph, "-map", "[v]", "-map", sound.output});
    append(cmd, extra.maps);
    append(cmd, video_enc(fps));
    append(cmd, audio_enc());
    append(cmd, extra.options);
    // The length alone ends the video: "-shortest" would end it with the last caption.
    append(cmd, duration_flag(length_ms));
    append(cmd, {"-movflags", "+faststart", "-y", out.string()});
    run_encode(cmd);
}

// Makes a silent piece for join_video, which adds the sound later. The frame count decides where
// the piece ends; length_ms only places the fade-out.
void still_to_piece_ts(const fs::path& still, const fs::path& out, const std::string& fps,
                       long long frames, long long length_ms, long long fade_in_ms,
                       long long fade_out_ms) {
    std::vector<std::string> cmd = {ffmpeg_path(),
                                    "-framerate",
                                    fps,
                                    "-i",
                                    still.string(),
                                    "-vf",
                                    looped_still_filter(fade_in_ms, fade_out_ms, length_ms)};
    append(cmd, video_enc(fps));
    // At least one frame is written, so that the piece holds a picture to join.
    append(cmd, {"-an", "-frames:v", std::to_string(std::max(1LL, frames)), "-f", "mpegts", "-y",
                 out.string()});
    run_encode(cmd);
}

void build_transition_piece(const fs::path& still_a, const fs::path& still_b, const fs::path& out,
                            const std::string& fps, long long frames, const std::string& mode) {
    // Raised first, because the duration below is derived from it and a count of 0 would give a
    // transition of no length.
    frames = std::max(1LL, frames);
    // Taken from whole frames at the exact rate, so that the trims and the transition cover the
    // same span as the frame limit: 15 frames at 30 fps give 0.500000.
    const std::string d = exact_seconds(video_frame_us(frames, parse_frame_rate(fps)));
    // "ftb" passes through black; any other mode is a direct crossfade.
    const std::string transition = mode == "ftb" ? "fadeblack" : "fade";
    // Both stills go through the same conversion and are cut to the same length. With offset 0 and
    // a duration equal to that length, the transition fills the whole piece.
    const std::string looped = bt709_filter() + "," + still_loop_filter();
    std::vector<std::string> cmd = {
        ffmpeg_path(),
        "-framerate",
        fps,
        "-i",
        still_a.string(),
        "-framerate",
        fps,
        "-i",
        still_b.string(),
        "-filter_complex",
        "[0:v]" + looped + ",trim=duration=" + d + "[a];[1:v]" + looped + ",trim=duration=" + d +
            "[b];[a][b]xfade=transition=" + transition + ":duration=" + d + ":offset=0[v]",
        "-map",
        "[v]"};
    append(cmd, video_enc(fps));
    // The frame limit has the final say, so rounding in the duration text cannot add a frame.
    append(cmd, {"-an", "-frames:v", std::to_string(frames), "-f", "mpegts", "-y", out.string()});
    run_encode(cmd);
}

void join_video(const std::vector<fs::path>& pieces, const SoundInputs& sound,
                const Companions& companions, const fs::path& out) {
    // Follows the order in which run_join lays out the command: sound inputs, list of pieces,
    // companions. With one sound input, the pieces are input 1, captions 2 and chapters 3.
    const int pieces_input = sound.count;
    const CompanionArgs extra = companion_args(companions, pieces_input + 1);
    // Must begin with the companion inputs, since run_join puts `rest` right after the list and
    // output options may not stand before a later input.
    std::vector<std::string> rest = extra.inputs;
    if (!sound.graph.empty()) {
        append(rest, {"-filter_complex", sound.graph});
    }
    append(rest, {"-map", std::to_string(pieces_input) + ":v", "-map", sound.output});
    append(rest, extra.maps);
    // Copying needs pieces with matching streams, which video_enc gives when they are made with
    // the same frame rate, picture size and settings.
    append(rest, {"-c:v", "copy"});
    append(rest, audio_enc());
    append(rest, extra.options);
    run_join(pieces, sound.inputs, rest, out);
}

long long probe_duration_ms(const fs::path& path) {
    const auto doc = probe_json(path);
    const auto us = seconds_member_us(doc.value("format", nlohmann::json()), "duration");
    if (!us) {
        throw std::runtime_error("Couldn't read the length of " + path.filename().string() + ".");
    }
    // The part below a millisecond is cut off: 12345678 microseconds give 12345 ms.
    return *us / 1000;
}

void verify_duration(const fs::path& path, long long expected_ms,
                     const MessageCallback& on_message) {
    // An MP4's own header says its length, with no program to start.
    long long actual = 0;
    if (const auto declared = mp4_duration_ms(path)) {
        actual = *declared;
    } else {
        try {
            actual = probe_duration_ms(path);
        } catch (...) {
            // The check only advises, so a file whose length cannot be read is passed over without
            // a word and the finished output stands.
            return;
        }
    }
    const long long drift = actual > expected_ms ? actual - expected_ms : expected_ms - actual;
    // A drift equal to the tolerance is accepted. The callback may be empty, so it is tested
    // before the call.
    if (drift > config::get_int("OUTPUT_DURATION_TOLERANCE_MS") && on_message) {
        on_message("  WARNING: duration drift " + std::to_string(drift) + "ms (expected " +
                   std::to_string(expected_ms) + "ms, got " + std::to_string(actual) + "ms)");
    }
}

} // namespace tav::media
