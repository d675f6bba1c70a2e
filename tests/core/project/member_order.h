// The members of a project document in the order the analysis driver writes them.
#pragma once

#include <string>
#include <vector>

namespace tav::project {

// hostile_document_text in sanitize_test.cpp walks this list and draws one random value per name,
// except for images, which it writes last on its own. Its generator has a fixed seed, so adding,
// removing or moving a name can shift the draws that follow and yield a different document. The
// first place matters too: schema_version gets the first draw, and a number of 2 or more there
// would add a second note where HostileDocumentIsRepairedWithoutHarm expects one. Being inline,
// the vector is one object shared by the source files that include this header.
inline const std::vector<std::string> kProjectMemberOrder = {"schema_version",
                                                             "app",
                                                             "created_utc",
                                                             "input_kind",
                                                             "input_path",
                                                             "gemini_model",
                                                             "tts_engine",
                                                             "voice",
                                                             "gemini_voice",
                                                             "gemini_tts_model",
                                                             "aspect_ratio",
                                                             "output_resolution",
                                                             "fps",
                                                             "pre_silence_ms",
                                                             "post_silence_ms",
                                                             "inter_image_gap_ms",
                                                             "blank_image_duration_ms",
                                                             "blank_randomize",
                                                             "default_fit_mode",
                                                             "default_pad_style",
                                                             "default_pad_color",
                                                             "export_mode",
                                                             "open_dissolve",
                                                             "open_dissolve_ms",
                                                             "close_dissolve",
                                                             "close_dissolve_ms",
                                                             "sequence_transition",
                                                             "transition_ms",
                                                             "music_track",
                                                             "music_volume",
                                                             "music_fade_in_ms",
                                                             "music_fade_out_ms",
                                                             "music_duck",
                                                             "images",
                                                             "skipped",
                                                             "description_language",
                                                             "description_detail",
                                                             "speech_rate",
                                                             "captions",
                                                             "chapters",
                                                             "loudness_normalize"};

} // namespace tav::project
