/*
 * Converts the speech, export and conflict choices to text keys and back, with unknown keys read
 * as a fallback choice, not an error.
 */
#include "core/project/choices.h"

namespace tav::project {

std::string key_of(SpeechEngine engine) {
    switch (engine) {
    case SpeechEngine::Gemini:
        return "gemini";
    case SpeechEngine::Server:
        return "server";
    case SpeechEngine::System:
        break;
    }
    // speech_engine has no test for "macos"; it returns System for it only through its fallback.
    return "macos";
}

std::string key_of(ExportMode mode) {
    return mode == ExportMode::Sequence ? "sequence" : "per_image";
}

std::string key_of(OnConflict rule) {
    return rule == OnConflict::Rename ? "rename" : "overwrite";
}

SpeechEngine speech_engine(std::string_view key) {
    if (key == "gemini") {
        return SpeechEngine::Gemini;
    }
    if (key == "server") {
        return SpeechEngine::Server;
    }
    return SpeechEngine::System;
}

ExportMode export_mode(std::string_view key) {
    return key == "sequence" ? ExportMode::Sequence : ExportMode::PerImage;
}

// The match is exact: "Rename" or an empty key gives Overwrite.
OnConflict on_conflict(std::string_view key) {
    return key == "rename" ? OnConflict::Rename : OnConflict::Overwrite;
}

// Tests by exclusion, so a newly added engine counts as a model here.
bool speaks_with_model(SpeechEngine engine) {
    return engine != SpeechEngine::System;
}

} // namespace tav::project
