/*
 * Finds music tracks in two folders, copies a picked file into the user's folder, and turns a
 * track into a looped WAV bed and the FFmpeg filter text that mixes it. Nothing is cached: a name
 * lookup lists the folders afresh, so an imported track shows at the next call. build_music_bed
 * decodes the stretch it can use into a temporary WAV, reads that into memory, converts it and
 * streams the loop to disk. loop_to_length does the looping in memory instead, and both limit
 * their seam through loop_crossfade_ms.
 */
#include "core/media/music.h"
#include "core/temp_folder.h"

#include "core/config.h"
#include "core/media/encode.h"
#include "core/media/process.h"
#include "core/media/tools.h"

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <fcntl.h>
#include <stdexcept>
#include <sys/stat.h>
#include <system_error>
#include <unistd.h>

namespace tav::media {

namespace fs = std::filesystem;

namespace {

constexpr long long kShortestLoopMs = 50;

// Maps just A to Z, whatever the locale; bytes of multi-byte UTF-8 characters pass unchanged, so
// accented letters keep their case.
std::string lower_ascii(std::string text) {
    std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) {
        return static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
    });
    return text;
}

// The extension is compared with its dot, so MUSIC_EXTENSIONS must hold lower-case entries with
// one: "song.MP3" is looked up as ".mp3". A file named just ".mp3" has no extension and is
// refused.
bool is_music_name(const fs::path& name) {
    const std::string ext = lower_ascii(name.extension().string());
    const std::vector<std::string> accepted = config::get_strings("MUSIC_EXTENSIONS");
    return !ext.empty() && std::find(accepted.begin(), accepted.end(), ext) != accepted.end();
}

// A setting as FFmpeg reads it: numbers in their plain decimal form.
std::string setting_text(const char* key) {
    const config::Json value = config::get(key);
    // dump() would put quotes around a string and they would land in the filter text, so strings
    // are taken out as they are.
    return value.is_string() ? value.get<std::string>() : value.dump();
}

// Creates an empty, exclusive file named after `pattern` (ending in XXXXXX plus `suffix`).
fs::path make_unique_file(const fs::path& folder, const std::string& prefix,
                          const std::string& suffix) {
    std::string name = (folder / (prefix + "XXXXXX" + suffix)).string();
    // mkstemps overwrites the six X characters in place, so name must be writable; the suffix
    // length tells it where they end.
    const int fd = ::mkstemps(name.data(), static_cast<int>(suffix.size()));
    if (fd < 0) {
        throw std::system_error(errno, std::generic_category(),
                                "Couldn't create a file in " + folder.string());
    }
    ::close(fd);
    return name;
}

// Removes a file on the way out unless it has been handed on.
class FileGuard {
public:
    explicit FileGuard(fs::path path) : path_(std::move(path)) {}
    ~FileGuard() {
        if (!path_.empty()) {
            std::error_code ec;
            // The error_code form keeps the destructor from throwing, which matters when it runs
            // during another exception.
            fs::remove(path_, ec);
        }
    }
    FileGuard(const FileGuard&) = delete;
    FileGuard& operator=(const FileGuard&) = delete;
    void release() { path_.clear(); }

private:
    fs::path path_;
};

} // namespace

fs::path user_music_dir() {
    return config::app_data_dir() / "music";
}

std::vector<fs::path> music_folders() {
    std::vector<fs::path> folders;
    const fs::path shipped = find_resource("assets/music");
    if (!shipped.empty()) {
        folders.push_back(shipped);
    }
    folders.push_back(user_music_dir());
    return folders;
}

std::vector<MusicTrack> list_music_tracks() {
    std::vector<MusicTrack> tracks;
    for (const fs::path& folder : music_folders()) {
        std::error_code ec;
        if (!fs::is_directory(folder, ec)) {
            continue;
        }
        std::vector<std::string> names;
        fs::directory_iterator it(folder, ec);
        if (ec) {
            continue;
        }
        // A failed increment turns the iterator into the end iterator, so the loop may stop
        // without reaching the check inside it; the check after the loop then skips the folder
        // instead of offering part of it.
        for (; it != fs::directory_iterator(); it.increment(ec)) {
            if (ec) {
                break;
            }
            // A separate error code keeps one file of unreadable type from looking like a failed
            // listing; that file is just left out.
            std::error_code type_ec;
            if (it->is_regular_file(type_ec)) {
                names.push_back(it->path().filename().string());
            }
        }
        if (ec) {
            continue;
        }
        // Directory order is arbitrary. Sorting first makes the winner of a shared display name
        // predictable: of "rain.flac" and "rain.mp3", if both are accepted, the first is kept.
        std::sort(names.begin(), names.end());
        for (const std::string& name : names) {
            if (!is_music_name(name)) {
                continue;
            }
            const std::string display = fs::path(name).stem().string();
            const bool known = std::any_of(tracks.begin(), tracks.end(),
                                           [&](const MusicTrack& t) { return t.name == display; });
            if (!known) {
                tracks.push_back({display, folder / name});
            }
        }
    }
    // Being stable, the sort leaves names that differ just in case, such as "Rain" and "rain", in
    // folder order.
    std::stable_sort(tracks.begin(), tracks.end(), [](const MusicTrack& a, const MusicTrack& b) {
        return lower_ascii(a.name) < lower_ascii(b.name);
    });
    return tracks;
}

std::optional<fs::path> resolve_track_path(const std::string& name) {
    if (name.empty()) {
        return std::nullopt;
    }
    for (const MusicTrack& track : list_music_tracks()) {
        if (track.name == name) {
            return track.path;
        }
    }
    return std::nullopt;
}

std::string import_user_track(const fs::path& picked) {
    const fs::path library = user_music_dir();
    const fs::path target = library / picked.filename();
    const std::string display = picked.filename().stem().string();
    const std::string failed =
        "Couldn't copy " + picked.filename().string() + " into the music library: ";
    std::error_code ec;
    fs::create_directories(library, ec);
    if (ec) {
        throw std::runtime_error(failed + ec.message() + ".");
    }
    // Picking a file that already is the library's copy, also through a link, ends here, as there
    // is nothing to copy. If the comparison fails, the stat below reports the reason.
    if (fs::exists(target, ec) && fs::equivalent(picked, target, ec)) {
        return display;
    }
    // Read before the copy, because reading the source can change its access time, and these times
    // are put on the copy later.
    struct stat source {};
    if (::stat(picked.c_str(), &source) != 0) {
        throw std::runtime_error(failed + std::strerror(errno) + ".");
    }
    if (!S_ISREG(source.st_mode)) {
        throw std::runtime_error(failed + "it is not a file.");
    }
    // Copied under a hidden name and renamed, so a failed copy never costs the library a track.
    const fs::path temp = make_unique_file(library, ".import-", "");
    FileGuard guard(temp);
    // overwrite_existing is needed because make_unique_file has already created the empty file.
    fs::copy_file(picked, temp, fs::copy_options::overwrite_existing, ec);
    if (ec) {
        throw std::runtime_error(failed + ec.message() + ".");
    }
    const struct timespec times[2] = {source.st_atim, source.st_mtim};
    // mkstemps creates files readable by the owner alone, so the source's mode is put back; the
    // mask drops the file type bits. Mode and times are set before the rename, so the track
    // appears under its name complete.
    if (::chmod(temp.c_str(), source.st_mode & 07777) != 0 ||
        ::utimensat(AT_FDCWD, temp.c_str(), times, 0) != 0) {
        throw std::runtime_error(failed + std::strerror(errno) + ".");
    }
    // Both names are in one folder, so the rename replaces an older track in one step.
    fs::rename(temp, target, ec);
    if (ec) {
        throw std::runtime_error(failed + ec.message() + ".");
    }
    guard.release();
    return display;
}

// Half the track is the limit so that the fade at its start and the fade at its end never overlap.
// For a 3000 ms track a request of 2000 gives 1500, and a negative request gives 0.
long long loop_crossfade_ms(const AudioBuffer& track, long long crossfade_ms) {
    long long cf = std::clamp(crossfade_ms, 0LL, track.length_ms() / 2);
    // The length in ms is rounded; the seam must also fit in half the frames.
    while (cf > 0 && frames_for_ms(cf, track.sample_rate()) > track.frames() / 2) {
        --cf;
    }
    return cf;
}

void loop_to_length(AudioBuffer& track, long long length_ms, long long crossfade_ms) {
    const long long target = std::max(1LL, length_ms);
    // This also catches an empty track, which doubling would never bring to the needed length.
    if (track.length_ms() < kShortestLoopMs) {
        track = AudioBuffer::silence(target, track.sample_rate(), track.channels());
        return;
    }
    const long long cf = loop_crossfade_ms(track, crossfade_ms);
    // Every pass doubles the material in place; the last one stops copying where the bed ends.
    const std::size_t needed = frames_for_ms(target + cf, track.sample_rate());
    track.reserve_frames(needed);
    // With cf at most half the track, a pass adds at least half of the present length, so the loop
    // ends. A 10 s track with a 1 s seam grows to 19 s, then to the cap; for a 25 s target that is
    // 26 s, cut to 25 s below.
    while (track.frames() < needed) {
        track.append_crossfade(track, cf, needed);
    }
    track.truncate_ms(target);
}

fs::path build_music_bed(const fs::path& track, long long length_ms, const fs::path& out_wav,
                         double volume, long long fade_in_ms, long long fade_out_ms,
                         std::optional<long long> crossfade_ms) {
    const long long cf =
        std::max(0LL, crossfade_ms.value_or(config::get_int("MUSIC_LOOP_CROSSFADE_MS")));
    const long long target = std::max(1LL, length_ms);
    AudioBuffer sound;
    {
        TempFolder folder("tavelorin-music");
        const fs::path decoded = folder / "decoded.wav";
        const MediaProbe probe = probe_user_media(track);
        // Only what the bed can use is decoded: a track longer than that is never looped.
        const double needed_s = static_cast<double>(target + cf + 1000) / 1000.0;
        decode_user_media(track, probe, decoded, 60.0, needed_s);
        sound = AudioBuffer::read_wav(decoded);
    }
    sound.set_channels(2);
    sound.set_sample_rate(static_cast<int>(config::get_int("TTS_SAMPLE_RATE")));
    // Counted after the rate conversion, since the frame count depends on the rate.
    const std::size_t total = frames_for_ms(target, sound.sample_rate());
    if (sound.length_ms() < kShortestLoopMs) {
        AudioBuffer one(sound.sample_rate(), 2);
        // Two zero samples are one stereo frame; looping it without a seam writes silence of full
        // length without holding it in memory.
        one.samples().assign(2, 0.0f);
        one.write_looped_wav(out_wav, total, 0, 0.0, 0, 0);
        return out_wav;
    }
    // The bed is streamed to the file: a long video never needs its whole bed in memory.
    const double gain_db = volume <= 0 ? kSilenceDb : 20.0 * std::log10(std::min(1.0, volume));
    sound.write_looped_wav(out_wav, total,
                           frames_for_ms(loop_crossfade_ms(sound, cf), sound.sample_rate()),
                           gain_db, fade_in_ms, fade_out_ms);
    return out_wav;
}

std::string music_filter_graph(bool duck) {
    if (!duck) {
        // In both graphs the bed is the first amix input, so duration=first ties the output to the
        // bed's length. normalize=0 keeps amix from turning the inputs down.
        return "[1:a][0:a]amix=inputs=2:duration=first:normalize=0[aout]";
    }
    const std::string compressor =
        "sidechaincompress=threshold=" + setting_text("MUSIC_DUCK_THRESHOLD") +
        ":ratio=" + setting_text("MUSIC_DUCK_RATIO") +
        ":attack=" + setting_text("MUSIC_DUCK_ATTACK_MS") +
        ":release=" + setting_text("MUSIC_DUCK_RELEASE_MS");
    // A filter output can be consumed once, so the video's sound is split: [k] steers the
    // compressor that lowers the bed, [n] is what gets mixed.
    return "[0:a]asplit=2[k][n];[1:a][k]" + compressor +
           "[duck];[duck][n]amix=inputs=2:duration=first:dropout_transition=0:normalize=0[aout]";
}

} // namespace tav::media
