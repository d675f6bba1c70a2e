// How the long-running work of the core (the drivers, the updater) reports to whoever runs it: log
// lines, a status text, a progress fraction, a cancel check and per-picture events. Every callback
// is optional.
#pragma once

#include <functional>
#include <nlohmann/json.hpp>
#include <string>

namespace tav {

using Json = nlohmann::ordered_json;

// A log line; detail lines begin with two spaces.
using ProgressCallback = std::function<void(const std::string&)>;
// A short status that replaces the previous one.
using StatusCallback = std::function<void(const std::string&)>;
// Completed share of the current phase, 0.0 to 1.0.
using ProgressValueCallback = std::function<void(double)>;
// True once the user has asked to cancel.
using CancelCheck = std::function<bool()>;
// One step in the life of one picture: id, phase ("text", "image", "voice", "render"),
// state ("start", "done", "imported", "error") and info (an object, or null).
using ImageProgressCallback = std::function<void(long long id, const std::string& phase,
                                                 const std::string& state, const Json& info)>;

// The five callbacks together; the call helpers make an absent callback do nothing and an absent
// cancel check answer no.
struct Callbacks {
    ProgressCallback progress;
    StatusCallback status;
    ProgressValueCallback progress_value;
    CancelCheck cancel;
    ImageProgressCallback image_progress;

    void log(const std::string& line) const {
        if (progress) {
            progress(line);
        }
    }
    void set_status(const std::string& text) const {
        if (status) {
            status(text);
        }
    }
    void fraction(double value) const {
        if (progress_value) {
            progress_value(value);
        }
    }
    bool cancelled() const { return cancel ? cancel() : false; }
    void image(long long id, const std::string& phase, const std::string& state,
               const Json& info = nullptr) const {
        if (image_progress) {
            image_progress(id, phase, state, info);
        }
    }
};

} // namespace tav
