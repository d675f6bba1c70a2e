// The compose driver: narrates and renders a saved project into one video per picture or one
// combined video, lays the music bed under them and writes the render log.
#pragma once

#include "core/callbacks.h"
#include "core/pipeline/books.h"
#include "core/project/choices.h"

#include <filesystem>
#include <optional>
#include <set>
#include <string>
#include <vector>

namespace tav::pipeline {

struct ComposeOptions {
    std::optional<project::ExportMode> export_mode; // absent: the project's own
    project::OnConflict on_conflict = project::OnConflict::Overwrite;
    std::optional<std::set<long long>> only_ids; // render only these pictures, one video each
    std::optional<std::filesystem::path> video_out_dir; // absent: the project folder
    // The books written beside the videos (not for a render of only some pictures); absent:
    // the settings' choice.
    std::optional<BookChoice> books;
    // False: only the books, and no picture is encoded at all.
    bool videos = true;
};

// Reads a project document from disk and repairs it for use: the notes go to the progress text,
// and the allowed system voices are the ones installed on this machine.
Json read_sanitized_project(const std::filesystem::path& project_path,
                            const Callbacks& callbacks = {});

// Returns the output paths in the order made (empty when nothing was made or a combined video
// was cancelled). Throws when the document cannot be read, or when a transition or the join of
// a combined video fails; single pictures that fail are skipped and reported.
std::vector<std::filesystem::path> compose(const std::filesystem::path& project_path,
                                           const std::filesystem::path& output_dir,
                                           const ComposeOptions& options = {},
                                           const Callbacks& callbacks = {});

// Analysis with descriptions, then compose into the same folder (existing videos overwritten).
// Returns the written videos; empty when cancelled.
std::vector<std::filesystem::path>
process_all(const Json& input_path, const std::string& aspect_ratio,
            const std::filesystem::path& output_dir,
            project::ExportMode export_mode = project::ExportMode::PerImage,
            const Callbacks& callbacks = {});

} // namespace tav::pipeline
