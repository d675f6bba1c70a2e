// What a render's narration takes leave behind it, read from the per-picture events: each take
// recorded in the project document the moment it is made, and the pictures a voice other than
// the chosen one had to read.
#pragma once

#include "core/callbacks.h"

#include <filesystem>
#include <map>
#include <mutex>
#include <string>
#include <vector>

namespace tav::pipeline {

// What a user is told reads a take the system engine made ("macos" in documents).
inline constexpr const char* kSystemVoiceName = "System voice";

// Records every narration take a render reports ("voice" "done") in the project document at
// once, atomically, so that a render that is killed or fails resumes from the takes it made and
// nothing paid for is bought twice. For a program that owns the document while it renders (the
// command line); the window records takes through its own copy. Any thread may call observe.
class TakeJournal {
public:
    // `warn` hears, once, that a take could not be recorded (the render goes on).
    explicit TakeJournal(std::filesystem::path document, ProgressCallback warn = {});
    void observe(long long id, const std::string& phase, const std::string& state,
                 const Json& info);

private:
    std::mutex mutex_;
    std::filesystem::path document_;
    ProgressCallback warn_;
    bool warned_ = false;
};

struct NarrationFallback {
    long long id = 0;
    std::string voice;  // the system voice that read it
    std::string reason; // "Gemini speech failed: …"
};

// The pictures of a run whose narration the system voice made because the chosen engine failed.
// Any thread may call observe.
class FallbackReport {
public:
    void observe(long long id, const std::string& phase, const std::string& state,
                 const Json& info);
    std::vector<NarrationFallback> fallbacks() const;
    // "2 pictures were read by System voice — Gemini speech failed: …", or "" when none were.
    std::string summary() const;

private:
    mutable std::mutex mutex_;
    std::map<long long, NarrationFallback> by_id_;
};

// "Read by System voice — Gemini speech failed: …" for a take's audio_fallback.
std::string fallback_note(const std::string& reason);

} // namespace tav::pipeline
