// What a render reads of a project document, read in one place with the types it needs: each
// member the document holds, else the setting it mirrors (a document with none of them gives the
// settings as they are now). A member of another type counts as missing.
#pragma once

#include "core/project/choices.h"
#include "core/project/document.h"

#include <string>

namespace tav::project {

struct RenderSettings {
    ExportMode export_mode = ExportMode::PerImage;
    // One picture as input always makes its own video.
    bool single_input = false;
    Json input_path;
    std::string input_kind;
    std::string aspect_ratio;
    int width = 0; // output_resolution, else the size of the aspect ratio
    int height = 0;
    std::string fps;
    // The engine, the project's voice and model, the speaking rate.
    SpeechSettings speech;
    // The descriptions' language; a project in another than the default falls back to its own
    // system voice (`voice`) when the chosen engine fails, else to TTS_VOICE (empty here).
    std::string language;
    std::string fallback_voice;
    long long pre_silence_ms = 0;
    long long post_silence_ms = 0;
    long long gap_ms = 0;
    long long blank_ms = 0;
    bool blank_randomize = false;
    bool open_dissolve = false;
    long long open_dissolve_ms = 0;
    bool close_dissolve = false;
    long long close_dissolve_ms = 0;
    std::string transition;
    long long transition_ms = 0;
    std::string music_track;
    double music_volume = 0;
    long long music_fade_in_ms = 0;
    long long music_fade_out_ms = 0;
    bool music_duck = false;
    bool captions = false;
    bool chapters = false;
    bool loudness_normalize = false;
};

RenderSettings read_render_settings(const Json& doc);

} // namespace tav::project
