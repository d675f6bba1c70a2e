/*
 * Builds one typed RenderSettings value from a project document and leaves the document unchanged.
 * Small helpers look up one member each and turn to the configured setting when it gives no usable
 * value. Some steps depend on earlier ones: the frame size may come from the aspect ratio, and the
 * fallback voice depends on the language. No range is checked here; sanitize_project does that on
 * the document itself.
 */
#include "core/project/render_settings.h"

#include "core/config.h"
#include "core/imaging/framing.h"
#include "core/language.h"

namespace tav::project {

namespace {

// A number of the document (a fraction is cut), else the setting.
long long whole(const Json& doc, std::string_view key, const char* setting) {
    // The cast cuts towards zero, so 1500.9 gives 1500 and -0.5 gives 0. The number must fit in a
    // long long.
    const std::optional<double> value = entry_number(doc, key);
    return value ? static_cast<long long>(*value) : config::get_int(setting);
}

double number(const Json& doc, std::string_view key, const char* setting) {
    return entry_number(doc, key).value_or(config::get_float(setting));
}

// Present, the member's truth value; absent, the setting.
bool flag(const Json& doc, std::string_view key, const char* setting) {
    // Unlike in the other helpers, a member of another type does not fall back: even null or a
    // string is judged by truth_value.
    const auto found = doc.find(key);
    return found != doc.end() ? truth_value(*found) : config::get_bool(setting);
}

std::string text(const Json& doc, std::string_view key, const char* setting) {
    return entry_string(doc, key, config::get_string(setting));
}

// A frame rate as text ("30000/1001") or a whole number.
std::string fps_of(const Json& doc) {
    // Empty text falls through to the setting, and so does a fractional number such as 29.97,
    // which the integer test below refuses.
    if (const std::string fps = entry_string(doc, "fps"); !fps.empty()) {
        return fps;
    }
    const auto found = doc.find("fps");
    if (found != doc.end() && found->is_number_integer()) {
        return std::to_string(found->get<long long>());
    }
    return config::get_string("OUTPUT_FPS");
}

} // namespace

RenderSettings read_render_settings(const Json& doc) {
    RenderSettings r;
    r.export_mode = export_mode(entry_string(doc, "export_mode", "per_image"));
    // The document is const, so operator[] must not be used on a missing key; contains() has to
    // come first.
    r.input_path = doc.contains("input_path") ? doc["input_path"] : Json("photos");
    r.input_kind = entry_string(doc, "input_kind", "folder");
    r.single_input = r.input_kind == "single";
    r.aspect_ratio = text(doc, "aspect_ratio", "DEFAULT_ASPECT_RATIO");
    const auto size = doc.find("output_resolution");
    // Both elements must be integers or neither is used: [1920, 1080.5] takes the size from the
    // aspect ratio, not a width of 1920.
    if (size != doc.end() && size->is_array() && size->size() == 2 &&
        (*size)[0].is_number_integer() && (*size)[1].is_number_integer()) {
        r.width = (*size)[0].get<int>();
        r.height = (*size)[1].get<int>();
    } else {
        const imaging::Size dims = imaging::target_dims(r.aspect_ratio);
        r.width = dims.width;
        r.height = dims.height;
    }
    r.fps = fps_of(doc);
    r.speech = project_speech(doc);
    r.language = description_language(doc);
    if (r.language != language::kDefaultCode) {
        r.fallback_voice = text(doc, "voice", "TTS_VOICE");
    }
    r.pre_silence_ms = whole(doc, "pre_silence_ms", "PRE_SILENCE_MS");
    r.post_silence_ms = whole(doc, "post_silence_ms", "POST_SILENCE_MS");
    r.gap_ms = whole(doc, "inter_image_gap_ms", "INTER_IMAGE_GAP_MS");
    r.blank_ms = whole(doc, "blank_image_duration_ms", "BLANK_IMAGE_DURATION_MS");
    r.blank_randomize = flag(doc, "blank_randomize", "BLANK_RANDOMIZE");
    r.open_dissolve = flag(doc, "open_dissolve", "OPEN_DISSOLVE");
    r.open_dissolve_ms = whole(doc, "open_dissolve_ms", "OPEN_DISSOLVE_MS");
    r.close_dissolve = flag(doc, "close_dissolve", "CLOSE_DISSOLVE");
    r.close_dissolve_ms = whole(doc, "close_dissolve_ms", "CLOSE_DISSOLVE_MS");
    r.transition = text(doc, "sequence_transition", "SEQUENCE_TRANSITION");
    r.transition_ms = whole(doc, "transition_ms", "TRANSITION_MS");
    r.music_track = text(doc, "music_track", "MUSIC_TRACK");
    r.music_volume = number(doc, "music_volume", "MUSIC_VOLUME");
    r.music_fade_in_ms = whole(doc, "music_fade_in_ms", "MUSIC_FADE_IN_MS");
    r.music_fade_out_ms = whole(doc, "music_fade_out_ms", "MUSIC_FADE_OUT_MS");
    r.music_duck = flag(doc, "music_duck", "MUSIC_DUCK");
    r.captions = flag(doc, "captions", "CAPTIONS");
    r.chapters = flag(doc, "chapters", "CHAPTERS");
    r.loudness_normalize = flag(doc, "loudness_normalize", "LOUDNESS_NORMALIZE");
    return r;
}

} // namespace tav::project
