// The desktop operations the application relies on, provided here by Linux tools.
// A port to another desktop replaces platform_linux.cpp and nothing else.
#pragma once

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace tav::platform {

// A sound playing (or being spoken) in the background. Destroying the handle stops it.
class PlaybackHandle {
public:
    virtual ~PlaybackHandle() = default;
    virtual bool running() = 0;
    virtual void stop() = 0;
};

// True when the user asked the desktop to reduce motion; false on any failure.
bool read_reduce_motion();

// Opens a file or folder in its default handler. Returns at once: the opener runs on a
// background thread, is waited for briefly and never holds the caller. Never fails.
void open_path(const std::filesystem::path& path);

// Shows the file's folder in the file manager with the file selected, falling back to opening
// the folder. Returns at once, as open_path. Never fails.
void reveal_path(const std::filesystem::path& path);

// Starts playback and returns at once; a handle that is never running when the player
// cannot start. Never fails.
std::unique_ptr<PlaybackHandle> play_audio_file(const std::filesystem::path& path);

// Speaks the text aloud with the voice at `speed_percent` of its normal pace; as
// play_audio_file. Never fails.
std::unique_ptr<PlaybackHandle> speak_now(const std::string& voice, const std::string& text,
                                          int speed_percent = 100);

// Writes the spoken text as a 16-bit little-endian PCM mono WAV at `sample_rate`, spoken at
// `speed_percent` of the voice's normal pace (100 leaves the engine's own pace). Tracked, no
// time-out. Throws on failure (including an empty or missing output file).
void speak_to_file(const std::string& voice, const std::string& text,
                   const std::filesystem::path& wav_path, int sample_rate, int speed_percent = 100);

// One line per installed voice: "<name words> <xx_YY> # <sample sentence>". The names are
// what speak_to_file and speak_now accept. Throws when the engine cannot be listed.
std::vector<std::string> list_system_voices();

// The shell command users can run to see the installed voices (shown in hints).
std::string voice_list_command();

// Converts a picture the image library cannot decode into a PNG at `dst`, through the
// converter (tracked, 60 s). Throws with a clear sentence when no converter is installed
// or the conversion fails; no temporary file is left behind.
void convert_image_to_png(const std::filesystem::path& src, const std::filesystem::path& dst);

// Tests only: desktop tools (xdg-open, gdbus, ...) are looked for first in `folder`;
// std::nullopt goes back to the normal lookup.
void set_tool_folder_for_tests(std::optional<std::filesystem::path> folder);

} // namespace tav::platform
