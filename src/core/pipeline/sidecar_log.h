// The small JSON record of one compose run, written beside the project document.
#pragma once

#include "core/pipeline/takes.h"

#include <chrono>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

namespace tav::pipeline {

using Clock = std::chrono::system_clock;

// Local wall-clock time as "YYYY-MM-DDTHH:MM:SS" with ".ffffff" when the microseconds are not 0.
std::string local_iso_time(Clock::time_point when);

// Rough API cost in US dollars: Gemini speech at 0.001 per second, descriptions at 0.0015 each.
// Takes another engine made (the system voice standing in for Gemini) are not counted.
double estimate_api_cost_usd(const nlohmann::ordered_json& project);

// The log object for the project as changed by the run, its outputs and its start and end. The
// pictures the system voice read because the chosen engine failed follow, when there were any,
// as "narration_fallbacks".
nlohmann::ordered_json sidecar_log_json(const nlohmann::ordered_json& project,
                                        const std::vector<std::filesystem::path>& outputs,
                                        Clock::time_point start, Clock::time_point end,
                                        const std::vector<NarrationFallback>& fallbacks = {});

// Writes the log to `log_path`, replacing any earlier one. Throws only when it cannot be written.
void write_sidecar_log(const std::filesystem::path& log_path, const nlohmann::ordered_json& project,
                       const std::vector<std::filesystem::path>& outputs, Clock::time_point start,
                       Clock::time_point end, const std::vector<NarrationFallback>& fallbacks = {});

} // namespace tav::pipeline
