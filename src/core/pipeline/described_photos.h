// Copies of a project's approved pictures with their descriptions inside as metadata (the alt
// text that photo libraries and web publishing tools read), named like the pictures' videos.
#pragma once

#include "core/pipeline/callbacks.h"

#include <filesystem>
#include <optional>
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
// extension ("photo_described.jpg", "photo_described_2.png").
std::vector<DescribedPhoto> plan_described_photos(const Json& project);

// The files the plan writes into `out_dir`: each copy and its sidecar.
std::vector<std::filesystem::path> described_photo_paths(const std::vector<DescribedPhoto>& plan,
                                                         const std::filesystem::path& out_dir);

// The files in `out_dir` an export of the project could replace: any file named as one of its
// copies in any format, or as a copy's sidecar. Reads one listing of the folder and no picture,
// so it is quick enough to ask about before an export starts.
std::vector<std::filesystem::path> described_photo_conflicts(const Json& project,
                                                             const std::filesystem::path& out_dir);

// The description as plain ASCII for EXIF ImageDescription: accented letters lose their accents,
// what cannot be spelled in ASCII becomes "?", control characters become spaces.
std::string ascii_description(const std::string& text);

// Writes the description into the picture file's metadata: XMP Iptc4xmpCore:AltTextAccessibility
// and dc:description (language alternatives "x-default" and `language`) and EXIF
// ImageDescription (ascii_description). Throws with a readable sentence on failure.
void write_photo_description(const std::filesystem::path& file, const std::string& text,
                             const std::string& language);

// The same XMP as a stand-alone sidecar packet.
std::string description_xmp_packet(const std::string& text, const std::string& language);

// Exports the copies of the project's approved, described pictures into `out_dir` (created
// when missing). `on_conflict` "overwrite" replaces files of the same name, "rename" numbers the
// new ones; a copy that would land on one of the project's own pictures is always numbered.
// Returns the copies written; a picture that fails is reported and skipped. Throws when the
// document cannot be read or the folder cannot be made.
std::vector<std::filesystem::path>
export_described_photos(const std::filesystem::path& project_path,
                        const std::filesystem::path& out_dir, const std::string& on_conflict,
                        const Callbacks& callbacks = {});

} // namespace tav::pipeline
