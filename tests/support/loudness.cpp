/*
 * Runs FFmpeg's ebur128 filter over a file's first sound stream and reads the integrated loudness
 * and true peak from its log.
 */
#include "support/loudness.h"

#include "core/media/process.h"
#include "core/media/tools.h"

#include <string>

namespace tav::test {

Loudness measure_loudness(const std::filesystem::path& file) {
    media::RunOptions options;
    options.capture = true;
    options.text = true;
    options.check = true;
    const std::string log = media::run_tracked({media::get_ffmpeg().string(), "-hide_banner",
                                                "-nostats", "-i", file.string(), "-map", "0:a",
                                                "-af", "ebur128=peak=true", "-f", "null", "-"},
                                               options)
                                .stderr_data.value_or("");
    // The last "Summary:" is wanted, because progress lines before it also contain "I:". In "I:
    // -23.0 LUFS", stod skips the blanks and stops at the unit, giving -23.0.
    const std::string summary = log.substr(log.rfind("Summary:"));
    const auto value_after = [&summary](const std::string& label) {
        return std::stod(summary.substr(summary.find(label) + label.size()));
    };
    return {value_after("I:"), value_after("Peak:")};
}

} // namespace tav::test
