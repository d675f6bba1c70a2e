// The choices a document and the settings store as words, as types: the speech engine, the export
// mode and the rule for an output that already exists. The words are turned into types here and
// back here, nowhere else, so a mistyped choice does not compile.
#pragma once

#include <string>
#include <string_view>

namespace tav::project {

// The system engine's word is "macos" in documents and settings (projects made on the other
// desktop open unchanged); the window calls it "System voice".
enum class SpeechEngine { System, Gemini, Server };
enum class ExportMode { PerImage, Sequence };
// What a render or an export does with a file of the name it would write: replace it, or write
// beside it under a numbered name ("Keep Both").
enum class OnConflict { Overwrite, Rename };

// "macos", "gemini", "server".
std::string key_of(SpeechEngine engine);
// "per_image", "sequence".
std::string key_of(ExportMode mode);
// "overwrite", "rename".
std::string key_of(OnConflict rule);

// The engine a stored word names; any other word is the system engine, as the speaker treats it.
SpeechEngine speech_engine(std::string_view key);
// "sequence" is a sequence; any other word is one video per picture.
ExportMode export_mode(std::string_view key);
// "rename" keeps both; any other word replaces.
OnConflict on_conflict(std::string_view key);

// Gemini and a speech server speak with a model, and a take records it; the system engine has none.
bool speaks_with_model(SpeechEngine engine);

} // namespace tav::project
