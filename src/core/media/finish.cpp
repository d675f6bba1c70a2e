#include "core/media/finish.h"

#include "core/media/encode.h"
#include "core/media/music.h"
#include "core/media/process.h"
#include "core/media/tools.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <ebur128.h>
#include <memory>
#include <nlohmann/json.hpp>
#include <sndfile.h>
#include <stdexcept>
#include <system_error>
#include <vector>

namespace tav::media {

namespace fs = std::filesystem;

namespace {

// The loudness range the normaliser accepts before it would compress: its widest, so that a
// measurement is applied as one gain whenever the peaks allow it.
constexpr double kRangeLu = 50.0;
// Below this the sound is silence for R 128 (its absolute gate): nothing to normalise.
constexpr double kSilenceLufs = -70.0;
// Where the limiter holds the peaks when the gain alone would push them over the ceiling: under
// it by half a decibel, which the peaks between samples may still take.
constexpr double kLimiterCeilingDb = kTargetTruePeakDb - 0.5;
// How far over the ceiling the limiter takes peaks down. Speech has a few decibels of peaks to
// spare; a sound whose peaks stand further out (clicks, a slammed door) would lose loudness under
// the limiter, and gets the normaliser's dynamic mode instead.
constexpr double kLimiterMostDb = 8.0;

std::string decimal(double v) {
    char text[32];
    std::snprintf(text, sizeof text, "%.2f", v);
    return text;
}

std::string target_options() {
    return "I=" + decimal(kTargetLufs) + ":TP=" + decimal(kTargetTruePeakDb) +
           ":LRA=" + decimal(kRangeLu);
}

std::optional<double> json_number(const nlohmann::json& doc, const char* key) {
    const auto it = doc.find(key);
    if (it == doc.end() || !it->is_string()) {
        return std::nullopt;
    }
    const std::string text = it->get<std::string>();
    char* end = nullptr;
    const double v = std::strtod(text.c_str(), &end);
    if (end == text.c_str() || *end != '\0' || !std::isfinite(v)) {
        return std::nullopt;
    }
    return v;
}

// The first pass: the sound that `graph` makes as [aout] decoded and measured, nothing written.
// Nothing comes back for silence.
std::optional<Loudness> measure(const std::vector<std::string>& inputs, const std::string& graph) {
    std::vector<std::string> cmd = {fs::path(get_ffmpeg()).string(), "-hide_banner", "-nostats"};
    cmd.insert(cmd.end(), inputs.begin(), inputs.end());
    const std::vector<std::string> tail = {"-filter_complex",
                                           graph + ";[aout]loudnorm=" + target_options() +
                                               ":print_format=json[m]",
                                           "-map",
                                           "[m]",
                                           "-f",
                                           "null",
                                           "-"};
    cmd.insert(cmd.end(), tail.begin(), tail.end());
    const RunResult result = run_checked(cmd);
    const std::string& log = result.stderr_data.value_or("");
    const std::size_t open = log.rfind('{');
    const std::size_t close = log.rfind('}');
    const auto doc = open != std::string::npos && close != std::string::npos && close > open
                         ? nlohmann::json::parse(log.substr(open, close - open + 1), nullptr, false)
                         : nlohmann::json();
    if (!doc.is_object()) {
        throw std::runtime_error("Couldn't measure the loudness of the video's sound.");
    }
    const auto i = json_number(doc, "input_i");
    const auto tp = json_number(doc, "input_tp");
    const auto lra = json_number(doc, "input_lra");
    const auto thresh = json_number(doc, "input_thresh");
    const auto offset = json_number(doc, "target_offset");
    if (!i || *i <= kSilenceLufs || !tp || !lra || !thresh || !offset) {
        return std::nullopt;
    }
    return Loudness{*i, *tp, *lra, *thresh, *offset};
}

// The same measure of WAV files played one after another, read here: no FFmpeg process, and the
// true peak found at four times the files' own rate rather than at 192 kHz.
std::optional<Loudness> measure_wavs(const std::vector<fs::path>& wavs) {
    const auto fail = [] {
        return std::runtime_error("Couldn't measure the loudness of the video's sound.");
    };
    using State = std::unique_ptr<ebur128_state, void (*)(ebur128_state*)>;
    State state(nullptr, [](ebur128_state* st) { ebur128_destroy(&st); });
    SF_INFO first{};
    std::vector<float> block;
    for (const fs::path& wav : wavs) {
        SF_INFO info{};
        const std::unique_ptr<SNDFILE, int (*)(SNDFILE*)> file(
            sf_open(wav.c_str(), SFM_READ, &info), sf_close);
        if (!file || info.channels < 1 || info.samplerate < 1) {
            throw fail();
        }
        if (!state) {
            first = info;
            state.reset(ebur128_init(static_cast<unsigned>(info.channels),
                                     static_cast<unsigned long>(info.samplerate),
                                     EBUR128_MODE_I | EBUR128_MODE_LRA | EBUR128_MODE_TRUE_PEAK));
            if (!state) {
                throw fail();
            }
            block.resize(static_cast<std::size_t>(4096) * static_cast<std::size_t>(info.channels));
        } else if (info.channels != first.channels || info.samplerate != first.samplerate) {
            throw fail(); // the join would not play them as one track either
        }
        sf_count_t frames = 0;
        while ((frames = sf_readf_float(file.get(), block.data(), 4096)) > 0) {
            ebur128_add_frames_float(state.get(), block.data(), static_cast<std::size_t>(frames));
        }
    }
    double integrated = 0;
    double range = 0;
    double threshold = 0;
    if (!state || ebur128_loudness_global(state.get(), &integrated) != EBUR128_SUCCESS ||
        !std::isfinite(integrated) || integrated <= kSilenceLufs) {
        return std::nullopt;
    }
    ebur128_loudness_range(state.get(), &range);
    ebur128_relative_threshold(state.get(), &threshold);
    double peak = 0;
    for (int c = 0; c < first.channels; ++c) {
        double channel_peak = 0;
        ebur128_true_peak(state.get(), static_cast<unsigned>(c), &channel_peak);
        peak = std::max(peak, channel_peak);
    }
    const double peak_db = peak > 0 ? 20.0 * std::log10(peak) : -144.0;
    // The offset is the normaliser's own correction from its first pass; none was made here.
    return Loudness{integrated, peak_db, range, threshold, 0.0};
}

} // namespace

std::string loudnorm_filter(const Loudness& m) {
    const double gain = kTargetLufs - m.integrated;
    const std::string volume = "volume=" + decimal(gain) + "dB";
    if (m.true_peak + gain <= kTargetTruePeakDb) {
        return volume;
    }
    if (m.true_peak + gain - kTargetTruePeakDb <= kLimiterMostDb) {
        // The gain, and a limiter that takes the few peaks it would push over the ceiling: the
        // loudness stays where the gain puts it (less the peaks' small share), at a fraction of
        // the cost of the normaliser's dynamic mode.
        return volume + ",alimiter=limit=" + decimal(std::pow(10.0, kLimiterCeilingDb / 20.0)) +
               ":level=0";
    }
    return "loudnorm=" + target_options() + ":measured_I=" + decimal(m.integrated) +
           ":measured_TP=" + decimal(m.true_peak) + ":measured_LRA=" + decimal(m.range) +
           ":measured_thresh=" + decimal(m.threshold) + ":offset=" + decimal(m.offset) +
           ":linear=false";
}

SoundInputs prepare_sound(const std::vector<std::string>& track, long long length_ms,
                          const std::optional<MusicChoice>& music, bool normalize_loudness,
                          const fs::path& bed, const std::vector<fs::path>& track_wavs) {
    SoundInputs sound;
    sound.inputs = track;
    std::string graph; // makes [aout] when the track is not taken as it is
    if (music) {
        build_music_bed(music->track, length_ms, bed, music->volume, music->fade_in_ms,
                        music->fade_out_ms);
        sound.inputs.insert(sound.inputs.end(), {"-i", bed.string()});
        sound.count = 2;
        graph = music_filter_graph(music->duck);
        sound.graph = graph;
        sound.output = "[aout]";
    }
    if (normalize_loudness) {
        const bool here = graph.empty() && !track_wavs.empty();
        if (graph.empty()) {
            graph = "[0:a]anull[aout]";
        }
        if (const auto measured = here ? measure_wavs(track_wavs) : measure(sound.inputs, graph)) {
            sound.graph = graph + ";[aout]" + loudnorm_filter(*measured) + "[norm]";
            sound.output = "[norm]";
        }
    }
    return sound;
}

} // namespace tav::media
