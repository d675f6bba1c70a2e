#include "core/pipeline/render_space.h"

#include <algorithm>
#include <cctype>
#include <cmath>
#include <string>

namespace tav::pipeline {

namespace {

// Measured on camera photographs at 1080p: the videos' picture takes 330 to 640 kbit/s, about
// 0.04 bytes per pixel each second, after a first frame of up to a quarter byte per pixel.
constexpr double kVideoBytesPerPixelSecond = 0.04;
constexpr double kFirstFrameBytesPerPixel = 0.25;
// espeak-ng speaks about 18 characters a second at the normal pace; people read slower.
constexpr double kCharactersPerSecond = 14.0;
// The small files beside the big ones: espeak-ng's own sound, lists, captions, page pictures.
constexpr std::uintmax_t kWorkingSlack = 32ULL * 1000 * 1000;
constexpr std::uintmax_t kCompanionBytesPerPicture = 64ULL * 1000;

std::uintmax_t bytes(double value) {
    return value <= 0 ? 0 : static_cast<std::uintmax_t>(std::ceil(value));
}

} // namespace

double narration_seconds_estimate(std::string_view text, int rate_percent) {
    std::size_t characters = 0;
    for (const char c : text) {
        if ((static_cast<unsigned char>(c) & 0xC0) != 0x80) {
            ++characters; // one per UTF-8 character, not per byte
        }
    }
    const double pace = kCharactersPerSecond * std::max(1, rate_percent) / 100.0;
    return static_cast<double>(characters) / pace;
}

RenderSpace estimate_render_space(const RenderShape& shape,
                                  const std::vector<PlannedPicture>& pictures) {
    const double pixels = static_cast<double>(std::max(1, shape.width)) *
                          static_cast<double>(std::max(1, shape.height));
    const double still_bytes = pixels * 3 + 64; // a binary PPM
    const double sound_rate = static_cast<double>(shape.working_rate) * 2 * 2;
    const double audio_rate = static_cast<double>(shape.audio_bitrate) / 8;
    const auto picture_bytes = [pixels](double seconds) {
        return pixels * (kFirstFrameBytesPerPixel + kVideoBytesPerPixelSecond * seconds);
    };

    double working = static_cast<double>(kWorkingSlack);
    double videos = 0;
    double narrations = 0;
    double seconds = 0;
    double pictures_bytes = 0;
    for (const PlannedPicture& picture : pictures) {
        // Every picture's still and sound stay in the working folder until the render ends.
        working += still_bytes + sound_rate * picture.seconds * (shape.fades ? 2 : 1);
        if (shape.extra_sound_pass && !shape.sequence) {
            working += sound_rate * picture.seconds; // the mixed sound of its own video
        }
        narrations += static_cast<double>(shape.narration_rate) * 2 * picture.new_take_seconds;
        videos += static_cast<double>(kCompanionBytesPerPicture);
        seconds += picture.seconds;
        pictures_bytes += picture_bytes(picture.seconds);
    }
    if (shape.sequence && !pictures.empty()) {
        // The pieces and transitions wait in the working folder for the join into one video.
        pictures_bytes += picture_bytes(shape.transition_seconds);
        seconds += shape.transition_seconds;
        working += pictures_bytes;
        if (shape.extra_sound_pass) {
            working += sound_rate * seconds; // the whole mixed track
        }
    }
    videos += pictures_bytes + audio_rate * seconds;
    return {bytes(working), bytes(videos), bytes(narrations)};
}

long long bitrate_bits(std::string_view setting) {
    std::string digits;
    std::size_t i = 0;
    while (i < setting.size() && std::isdigit(static_cast<unsigned char>(setting[i])) != 0) {
        digits += setting[i++];
    }
    if (digits.empty() || digits.size() > 9) {
        return 320000;
    }
    long long value = std::stoll(digits);
    const std::string unit(setting.substr(i));
    if (unit == "k" || unit == "K") {
        value *= 1000;
    } else if (unit == "M" || unit == "m") {
        value *= 1000 * 1000;
    } else if (!unit.empty()) {
        return 320000;
    }
    return value;
}

} // namespace tav::pipeline
