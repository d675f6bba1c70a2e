// A picture's description written into the picture file's own metadata (the alt text that photo
// libraries and web publishing tools read), or into a stand-alone XMP sidecar.
#pragma once

#include <filesystem>
#include <stdexcept>
#include <string>

namespace tav::pipeline {

// A description that the format's metadata cannot hold even once (a JPEG's XMP segment holds
// at most 64 KB). The message says so and by how much.
class DescriptionTooLong : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// How much of the description went in.
enum class DescriptionFit {
    whole, // every field holds the whole description
    once,  // too long to be held in every field: the alt text holds it, the others a note
};

// The description as plain ASCII for EXIF ImageDescription: accented letters lose their accents,
// what cannot be spelled in ASCII becomes "?", control characters become spaces.
std::string ascii_description(const std::string& text);

// Writes the description into the picture file's metadata: XMP Iptc4xmpCore:AltTextAccessibility
// and dc:description (language alternatives "x-default" and `language`) and EXIF
// ImageDescription (ascii_description). When the format cannot hold that much, the text is stored
// once, as the alt text ("x-default"), and dc:description and ImageDescription say where it is.
// An Orientation tag already there is set to 1: the copies are written upright. Throws
// DescriptionTooLong when not even once fits, and a readable sentence on any other failure.
DescriptionFit write_photo_description(const std::filesystem::path& file, const std::string& text,
                                       const std::string& language);

// The same XMP as a stand-alone sidecar packet (no size limit).
std::string description_xmp_packet(const std::string& text, const std::string& language);

} // namespace tav::pipeline
