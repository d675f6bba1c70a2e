/*
 * Counts the outcomes of a run from its progress events and words them as closing notes. Events
 * that report neither success nor failure are dropped, and the rest are sorted by phase into a
 * count, two failure lists and one books error. The writer and the readers take the same mutex, so
 * a note can be asked for while events still arrive and covers those counted by then.
 */
#include "core/pipeline/run_tally.h"

#include "core/pipeline/describe.h"

namespace tav::pipeline {

namespace {

// A template because Failure is private to RunTally: its type is deduced here without being named.
template <class Failures> std::string note_of(const Failures& failures, const std::string& what) {
    std::vector<PictureFailure> all;
    for (const auto& f : failures) {
        all.push_back({f.id, {}, f.reason, f.summary});
    }
    return failures_note(all, what);
}

} // namespace

void RunTally::observe(long long id, const std::string& phase, const std::string& state,
                       const nlohmann::ordered_json& info) {
    if (state != "done" && state != "error") {
        return;
    }
    // Calling value() on JSON that is not an object throws, so an event without details gets an
    // empty reason instead.
    const std::string reason = info.is_object() ? info.value("reason", std::string()) : "";
    std::lock_guard lock(mutex_);
    if (phase == "text" && state == "done") {
        ++described_;
    } else if (phase == "text") {
        text_failures_.push_back(
            {id, reason, info.is_object() ? info.value("summary", reason) : reason});
    } else if (phase == "render" && state == "error") {
        // A successful render matches no branch, as the notes only speak of renders that failed.
        render_failures_.push_back({id, reason, reason});
    } else if (phase == "books" && state == "error") {
        books_failure_ = reason;
    }
}

std::string RunTally::descriptions_note() const {
    std::lock_guard lock(mutex_);
    // The total is the pictures reported so far, not those planned: 2 described and 3 failed read
    // "2 of 5 pictures".
    const std::size_t total = described_ + text_failures_.size();
    std::string line = "Described " + std::to_string(described_) + " of " + std::to_string(total) +
                       " picture" + (total == 1 ? "" : "s");
    if (!text_failures_.empty()) {
        line += "; " + note_of(text_failures_, "failed");
    }
    return line;
}

std::string RunTally::render_note() const {
    std::lock_guard lock(mutex_);
    std::string note;
    if (!render_failures_.empty()) {
        note = note_of(render_failures_, "not rendered");
    }
    if (books_failure_) {
        note += (note.empty() ? "" : "; ") + std::string("the books could not be made: ") +
                *books_failure_;
    }
    return note;
}

std::string RunTally::render_failure_lines() const {
    std::lock_guard lock(mutex_);
    std::string lines;
    for (const Failure& f : render_failures_) {
        lines +=
            (lines.empty() ? "" : "\n") + ("Picture " + std::to_string(f.id) + ": " + f.reason);
    }
    if (books_failure_) {
        lines += (lines.empty() ? "" : "\n") + ("The books: " + *books_failure_);
    }
    return lines;
}

bool RunTally::any_failed() const {
    std::lock_guard lock(mutex_);
    return !text_failures_.empty() || !render_failures_.empty() || books_failure_.has_value();
}

} // namespace tav::pipeline
