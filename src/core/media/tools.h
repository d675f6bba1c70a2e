// Finding FFmpeg, FFprobe and the application's shipped data, and the one guarded way a sound
// file chosen by the user is opened: an allow-listed, allocation-capped probe, then a decode to a
// WAV the application made itself. Nothing else ever opens the user's file.
#pragma once

#include <exception>
#include <filesystem>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

namespace tav::media {

// The demuxers under which a user's sound file may be opened, passed to FFprobe unchanged.
inline constexpr const char* USER_AUDIO_FORMATS =
    "aac,aiff,flac,mp3,ogg,wav,mpegts,mov,mp4,m4a,3gp,3g2,mj2,image2,image2pipe";

// A tool could not be found anywhere it is looked for.
class ToolNotFound : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// A user's sound file cannot be used; cause() holds the underlying failure when there is one.
class UnsupportedMedia : public std::runtime_error {
public:
    explicit UnsupportedMedia(const std::string& message,
                              std::exception_ptr cause = std::current_exception())
        : std::runtime_error(message), cause_(std::move(cause)) {}
    std::exception_ptr cause() const { return cause_; }

private:
    std::exception_ptr cause_;
};

// The folders searched for shipped programs and data, in order: the packaged resource folder
// (<executable folder>/../share/tavelorin), then the application root, which for this build is
// the executable's folder and then its parent (a build tree or an installed tree alike).
std::vector<std::filesystem::path> app_search_roots();

// `bin/<name>` under each of `roots` (an existing regular executable file), then the first
// executable `name` on PATH. Throws ToolNotFound with the install hint. Not cached.
std::filesystem::path find_binary(const std::string& name,
                                  const std::vector<std::filesystem::path>& roots);
std::filesystem::path find_binary(const std::string& name);

// The absolute paths of ffmpeg and ffprobe, looked up once (the first successful lookup is kept)
// so every child program is started from the same file. Throw ToolNotFound.
std::filesystem::path get_ffmpeg();
std::filesystem::path get_ffprobe();

// Puts ffmpeg's folder first on PATH unless it is already an entry, so anything that looks the
// tools up by name finds the same copies. Never fails. Call before any worker thread starts.
void prime_path();

// Shipped data such as "assets/music", "assets/voice_samples" or "help.html": the first root of
// app_search_roots() that holds it, or an empty path when none does.
std::filesystem::path find_resource(const std::filesystem::path& relative);

// What the guarded probe found: the container format (first alias) and the audio codec ("" when
// the stream names none).
struct MediaProbe {
    std::string format_name;
    std::string codec_name;
};

// Probes a user's file with FFprobe under the allow-list, the allocation cap and the file
// protocol only. Throws UnsupportedMedia with the user-facing sentence.
MediaProbe probe_user_media(const std::filesystem::path& path, double timeout_s = 60.0);

// Decodes a probed file to a 16-bit PCM WAV at `out_wav` with the probed demuxer and decoder named
// explicitly (no second detection). With `max_duration_s`, only that much of the start is
// decoded. Throws UnsupportedMedia.
void decode_user_media(const std::filesystem::path& path, const MediaProbe& probe,
                       const std::filesystem::path& out_wav, double timeout_s = 60.0,
                       std::optional<double> max_duration_s = std::nullopt);

} // namespace tav::media
