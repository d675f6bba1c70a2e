/*
 * Turns the state of a finished run into a JSON log and saves it. The project document supplies
 * the settings and the pictures, while the caller passes in the output paths, the two clock
 * readings and the narration fallbacks. One function gathers these into an ordered object, calling
 * the cost estimate and the time formatter on the way, and the writer dumps that object to disk.
 * Project members are read leniently: a missing setting is logged as null, and a missing picture
 * list counts as empty.
 */
#include "core/pipeline/sidecar_log.h"

#include "core/json_io.h"
#include "core/project/choices.h"
#include "core/project/document.h"
#include "core/project/entry.h"

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <ctime>

namespace tav::pipeline {

namespace {

using Json = nlohmann::ordered_json;

// An absent setting becomes an explicit null, so the log has the same keys for every project.
Json member_or_null(const Json& project, const char* key) {
    auto it = project.find(key);
    return it == project.end() ? Json(nullptr) : *it;
}

// Rounds the exact binary value once, to nearest with ties to even: the C library's decimal
// formatting does exactly that, where scaling first would round twice (0.35 is 0.34999...).
double round_to(double value, int decimals) {
    if (!std::isfinite(value)) {
        return value;
    }
    char text[64];
    // An exact tie shows the even rule: 0.25 to one decimal gives "0.2". Printing and parsing
    // follow the same C locale, so a decimal comma would survive the trip too.
    std::snprintf(text, sizeof text, "%.*f", decimals, value);
    return std::strtod(text, nullptr);
}

// Hands back a reference into `project`, which must outlive it. The static empty array gives the
// fallback a lifetime long enough to be returned the same way.
const Json& images_of(const Json& project) {
    static const Json empty = Json::array();
    auto it = project.find("images");
    return (it != project.end() && it->is_array()) ? *it : empty;
}

} // namespace

std::string local_iso_time(Clock::time_point when) {
    const auto micros =
        std::chrono::duration_cast<std::chrono::microseconds>(when.time_since_epoch()).count();
    long long seconds = micros / 1000000;
    long long fraction = micros % 1000000;
    // Division truncates towards zero, so a time before the epoch leaves a negative fraction. At
    // -250000 microseconds, seconds is 0 and fraction -250000; borrowing one second makes them -1
    // and 750000.
    if (fraction < 0) {
        fraction += 1000000;
        seconds -= 1;
    }
    const std::time_t t = static_cast<std::time_t>(seconds);
    std::tm local{};
    localtime_r(&t, &local);
    char text[64];
    std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%S", &local);
    std::string out = text;
    if (fraction != 0) {
        char frac[16];
        // Padding to six digits keeps the place value: 5000 microseconds is ".005000".
        std::snprintf(frac, sizeof frac, ".%06lld", fraction);
        out += frac;
    }
    return out;
}

// Two Gemini takes of 12000 and 8000 ms cost 20 s * 0.001 = 0.02, and two descriptions add 0.003,
// giving 0.023.
double estimate_api_cost_usd(const Json& project) {
    const Json& images = images_of(project);
    double speech_ms = 0;
    for (const auto& entry : images) {
        if (!entry.is_object()) {
            continue;
        }
        // A take the system voice made (in place of Gemini, after it failed) costs nothing.
        const tav::project::EntryView view(entry);
        // An entry that records no engine is still counted; only one that names another engine is
        // skipped.
        if (const auto used = view.audio_engine();
            used && *used != tav::project::SpeechEngine::Gemini) {
            continue;
        }
        speech_ms += static_cast<double>(view.tts_ms().value_or(0));
    }
    const bool gemini =
        tav::project::speech_engine(tav::project::entry_string(project, "tts_engine")) ==
        tav::project::SpeechEngine::Gemini;
    // The project's chosen engine gates the whole speech sum: with any other engine chosen it is
    // zero, whatever the entries hold.
    const double speech_cost = gemini ? speech_ms / 1000.0 * 0.001 : 0.0;
    const double description_cost = static_cast<double>(images.size()) * 0.0015;
    return speech_cost + description_cost;
}

Json sidecar_log_json(const Json& project, const std::vector<std::filesystem::path>& outputs,
                      Clock::time_point start, Clock::time_point end,
                      const std::vector<NarrationFallback>& fallbacks) {
    const Json& images = images_of(project);
    long long approved = 0;
    for (const auto& entry : images) {
        if (entry.is_object() && tav::project::EntryView(entry).approved()) {
            ++approved;
        }
    }
    const bool gemini =
        tav::project::speech_engine(tav::project::entry_string(project, "tts_engine")) ==
        tav::project::SpeechEngine::Gemini;

    Json files = Json::array();
    for (const auto& path : outputs) {
        files.push_back(path.string());
    }
    const double duration = std::chrono::duration<double>(end - start).count();

    // The JSON type keeps insertion order, so the order of these assignments is the order of the
    // keys in the log.
    Json log = Json::object();
    log["app"] = "tavelorin";
    log["input_path"] = member_or_null(project, "input_path");
    log["input_kind"] = member_or_null(project, "input_kind");
    log["gemini_model"] = member_or_null(project, "gemini_model");
    log["tts_engine"] = member_or_null(project, "tts_engine");
    // Each engine keeps its voice under its own key; the log shows the chosen engine's voice under
    // one name.
    log["voice"] = member_or_null(project, gemini ? "gemini_voice" : "voice");
    log["gemini_tts_model"] = member_or_null(project, "gemini_tts_model");
    log["aspect_ratio"] = member_or_null(project, "aspect_ratio");
    log["output_resolution"] = member_or_null(project, "output_resolution");
    log["fps"] = member_or_null(project, "fps");
    log["total_images"] = static_cast<long long>(images.size());
    log["images_approved"] = approved;
    log["estimated_api_cost_usd"] = round_to(estimate_api_cost_usd(project), 4);
    log["output_files"] = std::move(files);
    log["processing_start"] = local_iso_time(start);
    log["processing_end"] = local_iso_time(end);
    log["processing_duration_seconds"] = round_to(duration, 1);
    if (!fallbacks.empty()) {
        Json read_by = Json::array();
        for (const NarrationFallback& fallback : fallbacks) {
            // Each inner brace pair starts with a string, so the JSON library builds one object
            // from the list, not an array of arrays.
            read_by.push_back({{"id", fallback.id},
                               {"read_by", kSystemVoiceName},
                               {"voice", fallback.voice},
                               {"reason", fallback.reason}});
        }
        log["narration_fallbacks"] = std::move(read_by);
    }
    return log;
}

void write_sidecar_log(const std::filesystem::path& log_path, const Json& project,
                       const std::vector<std::filesystem::path>& outputs, Clock::time_point start,
                       Clock::time_point end, const std::vector<NarrationFallback>& fallbacks) {
    write_file_atomic(log_path,
                      dump_json(sidecar_log_json(project, outputs, start, end, fallbacks)));
}

} // namespace tav::pipeline
