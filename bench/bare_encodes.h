// The anchors of the encoding benchmarks: bare FFmpeg commands, written out here rather than
// taken from the program, for what a video costs with nothing around it. Each still is decoded
// once, converted to BT.709 once and repeated by the loop filter; the encoder settings are the
// program's own.
#pragma once

#include "core/config.h"
#include "core/media/encode.h"
#include "core/media/process.h"
#include "core/media/tools.h"

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

namespace tav::bench {

inline void run_bare(const std::vector<std::string>& command) {
    media::RunOptions options;
    options.capture = true;
    options.check = true;
    media::run_tracked(command, options);
}

inline std::vector<std::string> bare_encoder_options(const std::string& fps) {
    return {"-c:v",
            "libx264",
            "-preset",
            config::get_string("H264_PRESET"),
            "-tune",
            "stillimage",
            "-pix_fmt",
            "yuv420p",
            "-colorspace",
            "bt709",
            "-color_primaries",
            "bt709",
            "-color_trc",
            "bt709",
            "-color_range",
            "tv",
            "-r",
            fps,
            "-c:a",
            "aac",
            "-b:a",
            config::get_string("AAC_BITRATE"),
            "-ar",
            std::to_string(config::get_int("TTS_SAMPLE_RATE")),
            "-ac",
            "2"};
}

// One still held over a sound for `ms`: an MP4, or a transport stream to be joined.
inline void bare_segment(const std::filesystem::path& still, const std::filesystem::path& wav,
                         const std::filesystem::path& out, const std::string& fps, long long ms,
                         bool transport_stream = false) {
    std::vector<std::string> cmd = {media::get_ffmpeg().string(),
                                    "-framerate",
                                    fps,
                                    "-i",
                                    still.string(),
                                    "-i",
                                    wav.string(),
                                    "-vf",
                                    media::bt709_filter() + "," + media::still_loop_filter()};
    const auto encoder = bare_encoder_options(fps);
    cmd.insert(cmd.end(), encoder.begin(), encoder.end());
    cmd.insert(cmd.end(), {"-t", media::seconds_text(ms), "-shortest"});
    if (transport_stream) {
        cmd.insert(cmd.end(), {"-f", "mpegts"});
    } else {
        cmd.insert(cmd.end(), {"-movflags", "+faststart"});
    }
    cmd.insert(cmd.end(), {"-y", out.string()});
    run_bare(cmd);
}

// A cross-fade from still A to still B over silence, as a transport stream to be joined.
inline void bare_cross_fade(const std::filesystem::path& a, const std::filesystem::path& b,
                            const std::filesystem::path& out, const std::string& fps,
                            long long ms) {
    const std::string d = media::seconds_text(ms);
    const std::string loop = media::bt709_filter() + "," + media::still_loop_filter();
    std::vector<std::string> cmd = {
        media::get_ffmpeg().string(),
        "-framerate",
        fps,
        "-i",
        a.string(),
        "-framerate",
        fps,
        "-i",
        b.string(),
        "-f",
        "lavfi",
        "-t",
        d,
        "-i",
        "anullsrc=channel_layout=stereo:sample_rate=" +
            std::to_string(config::get_int("TTS_SAMPLE_RATE")),
        "-filter_complex",
        "[0:v]" + loop + ",trim=duration=" + d + "[a];[1:v]" + loop + ",trim=duration=" + d +
            "[b];[a][b]xfade=transition=fade:duration=" + d + ":offset=0[v]",
        "-map",
        "[v]",
        "-map",
        "2:a"};
    const auto encoder = bare_encoder_options(fps);
    cmd.insert(cmd.end(), encoder.begin(), encoder.end());
    cmd.insert(cmd.end(), {"-f", "mpegts", "-y", out.string()});
    run_bare(cmd);
}

// The pieces joined in order without encoding them again.
inline void bare_join(const std::vector<std::filesystem::path>& pieces,
                      const std::filesystem::path& out) {
    const std::filesystem::path list = out.string() + ".txt";
    {
        std::ofstream file(list, std::ios::binary);
        for (const auto& piece : pieces) {
            file << media::concat_list_line(piece);
        }
    }
    run_bare({media::get_ffmpeg().string(), "-f", "concat", "-safe", "0", "-i", list.string(), "-c",
              "copy", "-movflags", "+faststart", "-y", out.string()});
}

} // namespace tav::bench
