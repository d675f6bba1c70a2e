// The building blocks every video is made from: sound tracks of exact length, a finished video
// from one still and its sound in one encode, picture-only pieces and transitions joined under
// one sound track, and the duration probe.
#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace tav::media {

using MessageCallback = std::function<void(const std::string&)>;

// Milliseconds as FFmpeg seconds with exactly three decimals (700 gives "0.700").
std::string seconds_text(long long ms);

// The narration with max(0, leading) ms of silence before and max(0, trailing) ms after, written
// as 16-bit PCM WAV at TTS_SAMPLE_RATE, stereo. Returns its length in ms.
long long build_padded_audio(const std::filesystem::path& narration, long long leading_ms,
                             long long trailing_ms, const std::filesystem::path& out);
// max(1, ms) of silence in the working format. Returns its length in ms.
long long build_silent_audio(long long ms, const std::filesystem::path& out);
// The sound with silence added before (leading > 0) and after (trailing > 0), in the working
// format. Returns the new length in ms.
long long add_silence_padding(const std::filesystem::path& in, long long leading_ms,
                              long long trailing_ms, const std::filesystem::path& out);

// The sound at `factor` times its pace, pitch kept (FFmpeg's atempo; 0.5 to 2), as 16-bit PCM
// WAV at its own sample rate. `out` may be `in`: the result replaces it only once complete.
void change_tempo(const std::filesystem::path& in, const std::filesystem::path& out, double factor);

// `path` if it does not exist, else the first free "{stem}_2{ext}", "{stem}_3{ext}", ...
std::filesystem::path unique_path(const std::filesystem::path& path);
// The same, where a name is free only when no file of the same stem with one of the companion
// extensions (".srt", ".vtt") exists either: a video and its companions are numbered together.
std::filesystem::path unique_path(const std::filesystem::path& path,
                                  const std::vector<std::string>& companion_extensions);

// The video fade filter text ("" when there is nothing to fade). A total of 0 means unknown.
std::string fade_vf(long long fade_in_ms, long long fade_out_ms, long long total_ms);

// The filter that repeats a still's one decoded frame for ever ("-t", "-shortest" or a trim ends
// it): stills are decoded once, never read again for every frame as "-loop 1" would.
const std::string& still_loop_filter();
// The filter that turns an RGB still into the videos' colours: BT.709 matrix, limited range,
// 4:2:0, as every encode tags its stream.
const std::string& bt709_filter();
// {"-t", "S.sss"} for a non-zero length, else nothing.
std::vector<std::string> duration_flag(std::optional<long long> ms);

// The frame rate as FFmpeg takes it: the given text, or OUTPUT_FPS.
std::string fps_text(const std::optional<std::string>& fps);

// A frame rate as a fraction: "30000/1001", "25" or "29.97". Throws std::invalid_argument for
// anything else.
struct FrameRate {
    long long num = 30000;
    long long den = 1001;
};
FrameRate parse_frame_rate(const std::string& fps);
// The video frame nearest to sample frame `sample` of a sound at `sample_rate`: where a piece
// that starts there in a joined track starts in the joined picture.
long long video_frame_at(std::size_t sample, int sample_rate, const FrameRate& rate);
// The start of video frame `frame` in whole microseconds.
long long video_frame_us(long long frame, const FrameRate& rate);

// A video's sound as it goes into the video's one encode: FFmpeg inputs (input 0 the sound track)
// and the filter graph that makes it, measured and mixed beforehand (finish.h's prepare_sound).
struct SoundInputs {
    std::vector<std::string> inputs; // input arguments, "-i" and the like
    int count = 1;                   // how many inputs they open
    std::string graph;               // empty: the track as it is
    std::string output = "0:a";      // what the encode maps: a graph label or "0:a"
};
// What a finished video carries beside its picture and sound.
struct Companions {
    // Cues for a mov_text subtitle stream: a SubRip file whose text is read as plain text, made
    // by pipeline::write_subtitle_feed (only the mov_text encoder's own markup neutralised).
    std::optional<std::filesystem::path> captions_srt;
    std::string captions_language = "eng";         // its three-letter language tag
    std::optional<std::filesystem::path> chapters; // an FFmetadata file of chapters
};

// One still held for `length_ms` over its prepared sound, with its captions and chapters, as a
// finished MP4 (H.264 yuv420p + AAC, faststart) written in one encode.
void still_to_video(const std::filesystem::path& still, const SoundInputs& sound,
                    const Companions& companions, const std::filesystem::path& out,
                    const std::string& fps, long long length_ms, long long fade_in_ms = 0,
                    long long fade_out_ms = 0);
// A picture-only transport-stream piece of exactly `frames` frames of the still, for join_video;
// `length_ms` places the fade out.
void still_to_piece_ts(const std::filesystem::path& still, const std::filesystem::path& out,
                       const std::string& fps, long long frames, long long length_ms,
                       long long fade_in_ms = 0, long long fade_out_ms = 0);
// A picture-only transport-stream piece of exactly `frames` frames dissolving still A into
// still B; mode "ftb" fades through black, any other mode cross-dissolves.
void build_transition_piece(const std::filesystem::path& still_a,
                            const std::filesystem::path& still_b, const std::filesystem::path& out,
                            const std::string& fps, long long frames,
                            const std::string& mode = "cross");
// Joins picture-only pieces in order without encoding them again and lays the prepared sound,
// the captions and the chapters over them: a combined video's one sound encode.
void join_video(const std::vector<std::filesystem::path>& pieces, const SoundInputs& sound,
                const Companions& companions, const std::filesystem::path& out);

// How long a transition lasts in ms: max(50, requested), 500 for 0 or absent.
long long transition_ms(std::optional<long long> length_ms);
// The line for one piece in FFmpeg's concat list: file '{path}' with apostrophes escaped.
std::string concat_list_line(const std::filesystem::path& segment);

// The container's duration in whole ms (fraction cut off); throws when it cannot be read.
long long probe_duration_ms(const std::filesystem::path& path);

// Sends a warning through `on_message` when the output is off by more than
// OUTPUT_DURATION_TOLERANCE_MS; never fails.
void verify_duration(const std::filesystem::path& path, long long expected_ms,
                     const MessageCallback& on_message = {});

} // namespace tav::media
