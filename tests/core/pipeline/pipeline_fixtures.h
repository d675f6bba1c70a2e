// Small real inputs for the pipeline tests: pictures written by libvips and measurements taken
// with ffprobe on what the drivers made.
#pragma once

#include "core/callbacks.h"
#include "core/media/audio.h"
#include "core/media/process.h"
#include "core/media/tools.h"
#include "support/fixtures.h"

#include <algorithm>
#include <mutex>

#include <filesystem>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>
#include <vips/vips8>

namespace tav::test {

// A w x h picture with a colour gradient; `orientation` other than 1 is written as its EXIF tag.
// The format follows the extension.
inline void write_picture(const std::filesystem::path& path, int w, int h, int orientation = 1,
                          int tint = 0) {
    // Callers may name a folder that does not exist yet, such as dir / "in".
    std::filesystem::create_directories(path.parent_path());
    // A two-band image in which each pixel holds its own coordinates: band 0 the column, band 1
    // the row.
    vips::VImage xy = vips::VImage::xyz(w, h);
    // Scales columns to the 8-bit range: at w = 64 the step is about 3.98, so the last column, 63,
    // comes to about 251. The max keeps a zero size from dividing by zero.
    vips::VImage x = xy[0] * (255.0 / std::max(1, w));
    vips::VImage y = xy[1] * (255.0 / std::max(1, h));
    // Red grows to the right, green downwards, and blue is `tint` throughout, so two pictures of
    // one size can be given different pixels. The arithmetic yields floating-point bands; the cast
    // brings them back to 8 bits, and the copy labels the three bands as sRGB.
    vips::VImage rgb =
        x.bandjoin(y)
            .bandjoin(vips::VImage::black(w, h) + tint)
            .cast(VIPS_FORMAT_UCHAR)
            .copy(vips::VImage::option()->set("interpretation", VIPS_INTERPRETATION_sRGB));
    if (orientation != 1) {
        // libvips images can be shared, so metadata is set on a fresh copy.
        rgb = rgb.copy();
        // Only the tag is written and the pixels are not turned: a 64 x 48 picture with
        // orientation 6 is stored 64 wide and shown 48 wide.
        rgb.set("orientation", orientation);
    }
    rgb.write_to_file(path.c_str());
}

// The container's duration in seconds as ffprobe reports it.
inline double probe_seconds(const std::filesystem::path& path) {
    const auto json = nlohmann::json::parse(
        run_text({media::get_ffprobe().string(), "-v", "quiet", "-print_format", "json",
                  "-show_format", "-show_streams", path.string()}));
    // ffprobe prints the duration as a JSON string, not a number, hence the conversion.
    return std::stod(json["format"]["duration"].get<std::string>());
}

// Width and height of the first video stream.
inline std::pair<int, int> probe_video_size(const std::filesystem::path& path) {
    // v:0 limits the output to one stream, so streams[0] is the picture even in a file that also
    // has sound.
    const auto json = nlohmann::json::parse(
        run_text({media::get_ffprobe().string(), "-v", "quiet", "-print_format", "json",
                  "-show_streams", "-select_streams", "v:0", path.string()}));
    return {json["streams"][0]["width"].get<int>(), json["streams"][0]["height"].get<int>()};
}

inline long long wav_ms(const std::filesystem::path& path) {
    // Gives whole milliseconds, so tests can compare it exactly with the lengths stored in an
    // entry, where ffprobe's figure for a video needs a tolerance.
    return media::AudioBuffer::read_wav(path).length_ms();
}

// Files in `dir` whose names contain `part`.
inline std::vector<std::filesystem::path> files_with(const std::filesystem::path& dir,
                                                     const std::string& part) {
    std::vector<std::filesystem::path> out;
    // With an error code, a folder that is missing or cannot be opened gives an empty list instead
    // of an exception.
    std::error_code ec;
    for (const auto& e : std::filesystem::directory_iterator(dir, ec)) {
        if (e.path().filename().string().find(part) != std::string::npos) {
            out.push_back(e.path());
        }
    }
    // Directory order is unspecified; sorting makes the result repeatable.
    std::sort(out.begin(), out.end());
    return out;
}

// Everything the drivers report, kept for the test to read.
class Recorder {
public:
    // One image_progress call, with its four arguments as they came.
    struct Event {
        long long id;
        std::string phase;
        std::string state;
        nlohmann::ordered_json info;
    };

    // The callbacks hold a pointer to this recorder, so it must outlive every use of them. Each
    // one locks before it appends, so reports may come from several threads.
    Callbacks callbacks() {
        Callbacks cb;
        cb.progress = [this](const std::string& line) {
            std::lock_guard lock(mutex_);
            logs_.push_back(line);
        };
        cb.status = [this](const std::string& text) {
            std::lock_guard lock(mutex_);
            statuses_.push_back(text);
        };
        cb.progress_value = [this](double v) {
            std::lock_guard lock(mutex_);
            fractions_.push_back(v);
        };
        cb.image_progress = [this](long long id, const std::string& phase, const std::string& state,
                                   const nlohmann::ordered_json& info) {
            std::lock_guard lock(mutex_);
            events_.push_back({id, phase, state, info});
        };
        return cb;
    }
    // This and the getters below return copies made under the lock, so a test can walk through
    // them while reports still arrive.
    std::vector<std::string> logs() const {
        std::lock_guard lock(mutex_);
        return logs_;
    }
    std::vector<std::string> statuses() const {
        std::lock_guard lock(mutex_);
        return statuses_;
    }
    std::vector<double> fractions() const {
        std::lock_guard lock(mutex_);
        return fractions_;
    }
    std::vector<Event> events() const {
        std::lock_guard lock(mutex_);
        return events_;
    }
    std::vector<Event> events_of(const std::string& phase, const std::string& state) const {
        std::vector<Event> out;
        // events() takes the lock itself. Holding it here as well would deadlock, since std::mutex
        // is not recursive.
        for (const auto& e : events()) {
            if (e.phase == phase && e.state == state) {
                out.push_back(e);
            }
        }
        return out;
    }
    // The whole line must match, leading blanks included; logged_part accepts any piece of a line.
    bool logged(const std::string& line) const {
        const auto l = logs();
        return std::find(l.begin(), l.end(), line) != l.end();
    }
    bool logged_part(const std::string& part) const {
        for (const auto& l : logs()) {
            if (l.find(part) != std::string::npos) {
                return true;
            }
        }
        return false;
    }

private:
    // Mutable so that the const getters can lock it.
    mutable std::mutex mutex_;
    std::vector<std::string> logs_;
    std::vector<std::string> statuses_;
    std::vector<double> fractions_;
    std::vector<Event> events_;
};

} // namespace tav::test
