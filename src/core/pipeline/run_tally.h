// What a run came to, picture by picture, from the drivers' progress reports: how many pictures
// were described, which failed to be described or rendered, and whether the books failed. The
// command line and the window end their runs with the same counts.
#pragma once

#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

namespace tav::pipeline {

class RunTally {
public:
    // Any thread.
    void observe(long long id, const std::string& phase, const std::string& state,
                 const nlohmann::ordered_json& info);

    // "Described 2 of 5 pictures; 3 failed: …".
    std::string descriptions_note() const;
    // "1 not rendered: source image missing", "the books could not be made: …" or both, joined
    // by "; "; "" when everything was made.
    std::string render_note() const;
    // One line for each picture that failed to render, and one for the books.
    std::string render_failure_lines() const;
    bool any_failed() const;

private:
    struct Failure {
        long long id = 0;
        std::string reason;
        std::string summary;
    };
    mutable std::mutex mutex_;
    std::size_t described_ = 0;
    std::vector<Failure> text_failures_;
    std::vector<Failure> render_failures_;
    std::optional<std::string> books_failure_;
};

} // namespace tav::pipeline
