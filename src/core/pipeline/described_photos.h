// Copies of a project's approved pictures with their descriptions inside as metadata (the alt
// text that photo libraries and web publishing tools read), named like the pictures' videos and
// upright in every viewer.
#pragma once

#include "core/callbacks.h"
#include "core/pipeline/photo_metadata.h"
#include "core/project/choices.h"

#include <filesystem>
#include <optional>
#include <set>
#include <string>
#include <vector>

namespace tav::pipeline {

// One copy an export makes.
struct DescribedPhoto {
    std::size_t index = 0;        // the picture's entry in the project's "images"
    std::filesystem::path source; // the user's picture, never written
    std::string file_name;        // "photo_described.jpg"
    bool converted = false;       // written as PNG: the source format holds no metadata
    bool sidecar = false;         // HEIC/HEIF: the description goes into "{file_name}.xmp"
};

// The copies an export of the project makes: every approved picture with a description whose
// file exists, in the project's order, named as its video is with the picture's format's
// extension ("photo_described.jpg", "photo_described_2.png"). Reads each picture's header only.
std::vector<DescribedPhoto> plan_described_photos(const Json& project);

// The files in `out_dir` an export of the project could replace: any file named as one of its
// copies in any format, or as a copy's sidecar, that is not one of the project's pictures (those
// are never replaced). Reads one listing of the folder and no picture, so it is quick enough to
// ask about before an export starts.
std::vector<std::filesystem::path> described_photo_conflicts(const Json& project,
                                                             const std::filesystem::path& out_dir);

struct PhotoExportOptions {
    // Overwrite replaces an existing file of a copy's name, Rename numbers the new copy.
    project::OnConflict on_conflict = project::OnConflict::Overwrite;
    // With Overwrite: the file names the user agreed to replace (a file of any other name that
    // turns up is kept and the copy numbered); absent, every copy's name.
    std::optional<std::set<std::string>> replace_names;
};

struct PhotoExportResult {
    std::vector<std::filesystem::path> written; // the copies made, in the project's order
    std::size_t planned = 0;                    // the copies the export set out to make
    std::vector<std::string> skipped;           // "{picture}: {reason}" for each copy not made
    bool cancelled = false;
};

// Exports the copies of the project's approved, described pictures into `out_dir` (created
// when missing). A picture is read only after the checks every picture passes (a regular file
// within the size limits); a copy is upright (the orientation applied to the pixels wherever the
// app turns the picture, orientation 1 written) and keeps the colour profile and, scaled by the
// umask, no more than the original's permission bits. Each copy is made under a hidden partial
// name and put in place only when complete; nothing is ever written over a picture of the
// project, a picture being read, or a copy this export made (the copy is numbered instead), and
// an existing file only as `options` allow. A cancel stops the copy in progress at once. Throws
// when the document cannot be read or the folder cannot be made.
PhotoExportResult export_described_photos(const std::filesystem::path& project_path,
                                          const std::filesystem::path& out_dir,
                                          const PhotoExportOptions& options,
                                          const Callbacks& callbacks = {});

} // namespace tav::pipeline
