// The analysis driver: turns a folder, a picture or a list of pictures into a new project —
// upright load, thumbnail and (optionally) a description per picture, then the project document.
#pragma once

#include "core/callbacks.h"
#include "core/project/choices.h"

#include <filesystem>
#include <string>
#include <vector>

namespace tav::pipeline {

// "45s" below a minute, "1m15s" and "10m05s" from a minute on; fractions are cut off.
std::string format_time(double seconds);

// `input_path` is a path string or an array of path strings, stored in the document as given.
// Returns the path of the written project document. Throws with a user-readable message when
// there is nothing to import, too much to import, no API key (with text) or the document cannot
// be written; single pictures that fail are listed under "skipped" instead.
std::filesystem::path analyze(const Json& input_path, const std::string& aspect_ratio,
                              const std::filesystem::path& output_dir,
                              project::ExportMode export_mode = project::ExportMode::PerImage,
                              bool with_text = true, const Callbacks& callbacks = {});

// A file of an import's input that its project does not hold, and why.
struct NotImported {
    std::filesystem::path path;
    std::string reason;
    bool failed = false; // a picture that could not be read (or described), not a passed-over file
};

// Every file of `input_path` (as analyze takes it) that `document` does not hold: the files the
// scan passed over (imaging::passed_over), then the pictures listed under its "skipped".
std::vector<NotImported> not_imported(const Json& input_path, const Json& document);

} // namespace tav::pipeline
