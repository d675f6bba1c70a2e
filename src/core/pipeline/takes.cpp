/*
 * Listens to a render's per-picture events and keeps what its finished narration takes imply. Both
 * listeners pass events through the same filter and then work under their own mutex. The journal
 * folds a take into the project document on disk, while the report holds the fallbacks in memory,
 * one per picture id, until they are asked for.
 */
#include "core/pipeline/takes.h"

#include "core/project/document.h"
#include "core/project/entry.h"

namespace tav::pipeline {

namespace fs = std::filesystem;

namespace {

bool is_take(const std::string& phase, const std::string& state, const Json& info) {
    return phase == "voice" && state == "done" && info.is_object();
}

} // namespace

TakeJournal::TakeJournal(fs::path document, ProgressCallback warn)
    : document_(std::move(document)), warn_(std::move(warn)) {}

void TakeJournal::observe(long long id, const std::string& phase, const std::string& state,
                          const Json& info) {
    if (!is_take(phase, state, info)) {
        return;
    }
    // Held across the read, the change and the write, so two takes arriving together cannot
    // overwrite each other's result.
    std::lock_guard lock(mutex_);
    try {
        // Read again for every take: only the take's own members change, whatever else the
        // document holds now.
        Json doc = project::read_project(document_);
        auto images = doc.find("images");
        if (images == doc.end() || !images->is_array()) {
            return;
        }
        for (Json& entry : *images) {
            if (entry.is_object() && project::EntryView(entry).id_if_any() == id) {
                if (project::adopt_narration_take(entry, info)) {
                    project::write_project(document_, doc);
                }
                return;
            }
        }
    } catch (const std::exception& e) {
        // A failure never reaches the render. Later takes still try to save, but only the first
        // failure is reported.
        if (!warned_ && warn_) {
            warn_("  WARNING: the narration of image " + std::to_string(id) +
                  " could not be saved in the project (" + e.what() +
                  "); a later render makes it again.");
        }
        warned_ = true;
    }
}

void FallbackReport::observe(long long id, const std::string& phase, const std::string& state,
                             const Json& info) {
    if (!is_take(phase, state, info)) {
        return;
    }
    std::lock_guard lock(mutex_);
    // A take carries the members of the entry it goes into.
    const project::EntryView take(info);
    const std::string reason = take.audio_fallback();
    if (reason.empty()) {
        // A newer take without a fallback clears the picture's earlier one, so the last take
        // decides.
        by_id_.erase(id);
        return;
    }
    by_id_[id] = {id, take.audio_voice(), reason};
}

std::vector<NarrationFallback> FallbackReport::fallbacks() const {
    std::lock_guard lock(mutex_);
    std::vector<NarrationFallback> out;
    // The map yields the pictures by ascending id, not in the order their takes arrived.
    for (const auto& [id, fallback] : by_id_) {
        out.push_back(fallback);
    }
    return out;
}

std::string FallbackReport::summary() const {
    // Takes no lock here: fallbacks() locks the same non-recursive mutex itself.
    const std::vector<NarrationFallback> all = fallbacks();
    if (all.empty()) {
        return {};
    }
    const std::string count =
        all.size() == 1 ? "1 picture was" : std::to_string(all.size()) + " pictures were";
    // Only the reason of the lowest id is quoted, even when the others differ.
    return count + " read by " + kSystemVoiceName + " \u2014 " + all.front().reason;
}

std::string fallback_note(const std::string& reason) {
    return std::string("Read by ") + kSystemVoiceName + " \u2014 " + reason;
}

} // namespace tav::pipeline
