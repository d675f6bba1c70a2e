// Every picture enters here: finding the picture files of an input, refusing files that are too
// large before any pixel is decoded, decoding (HEIC/HEIF included, the desktop converter as the
// last resort), turning the picture upright by its orientation and normalising its layout.
#pragma once

#include "core/imaging/framing.h"
#include "core/unique_fd.h"

#include <cstdint>
#include <filesystem>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>
#include <vips/vips8>

namespace tav::imaging {

// A picture refused by policy (a size limit, or a path that is not a regular file). It is never
// retried through the converter.
class ImageRejected : public std::invalid_argument {
public:
    using std::invalid_argument::invalid_argument;
};

// The three pixel layouts of an upright picture, all 8 bits per channel.
enum class Layout { L, RGB, RGBA };

// Process-wide settings of the image library, made once right after it starts: no operation
// cache. Each picture is decoded once here, and a cached step keeps its input alive, and with it
// the decoder's buffers (about 70 MB for a 24-megapixel progressive JPEG) long after the picture
// is done.
void configure_image_library();

// True when the lower-cased extension of the last path component is in IMAGE_EXTENSIONS.
// Leading dots of a name do not begin an extension (".jpg" alone has none).
bool is_image_path(const std::filesystem::path& path);

// The picture files of a folder (not recursive; symbolic links to files count) or a single path
// (returned when its extension fits, existing or not), in character-code order of the names.
// Never fails.
std::vector<std::filesystem::path> scan_inputs(const std::filesystem::path& input);
// The paths of a multi-file selection that are existing regular picture files, sorted.
std::vector<std::filesystem::path> scan_inputs(const std::vector<std::filesystem::path>& inputs);

// A file of an input that scan_inputs leaves out, and why.
struct PassedOver {
    std::filesystem::path path;
    std::string reason; // "not a picture file", "not a regular file", "a folder"
};
// What scan_inputs leaves out of a folder, in name order: files whose names are not pictures'
// and picture names that are not regular files. Sub-folders are not files and are not listed;
// nor are hidden files that are not pictures (".DS_Store"), which the user does not see either.
// Anything but a folder gives nothing.
std::vector<PassedOver> passed_over(const std::filesystem::path& input);
// The same for a multi-file selection: its non-picture files, non-regular files and folders.
std::vector<PassedOver> passed_over(const std::vector<std::filesystem::path>& inputs);

// The upright picture at full resolution, first frame only, in L, RGB or RGBA. Its pixels live in
// memory (at most viewed through a cheap rotation or mirror), so it stays valid when the file
// changes or vanishes. Throws ImageRejected for a refusal, otherwise the converter's error.
vips::VImage load_oriented(const std::filesystem::path& path);

// As load_oriented, for a consumer that needs only `min_scale` (0 < min_scale <= 1) of the full
// resolution: the decoder's shrink-on-load and a streaming box shrink produce a copy at least that
// large in each direction (usually up to twice it), so the full-size raster is never held when
// the format allows decoding at a reduced size (JPEG, WebP). The size limits still apply to the
// full picture.
vips::VImage load_oriented_reduced(const std::filesystem::path& path, double min_scale);

// The upright width and height from the file's header alone, after the same checks as
// load_oriented (no pixel decoded). Throws as load_oriented.
Size upright_size(const std::filesystem::path& path);

// What the header tells before decoding: the upright size, and whether the decoder streams the
// picture at a reduced size (a baseline JPEG) rather than holding all of it while it reads (a
// progressive JPEG keeps every coefficient; HEIF and most other formats decode at full size).
struct HeaderFacts {
    Size upright;
    bool streams_reduced = false;
};
HeaderFacts read_header_facts(const std::filesystem::path& path);

// A picture file opened for reading after the checks every picture passes before a pixel is
// decoded: a regular file (never a FIFO, a device or a folder), not empty, within
// MAX_IMAGE_FILE_MB, and within MAX_IMAGE_MEGAPIXELS when the image library reads it in-process.
struct CheckedPicture {
    UniqueFd fd;            // read only; read it with pread, its offset is shared with the library
    std::uint64_t size = 0; // its length in bytes when it was opened
    unsigned mode = 0;      // its permission bits
    std::string loader;     // the in-process decoder; empty when only the converter reads it
    int orientation = 1;    // the turn load_oriented gives it (1-8)
};
// Throws ImageRejected for a refusal and std::runtime_error when the file cannot be opened.
CheckedPicture open_checked_picture(const std::filesystem::path& path);

// The picture of `checked` (which has a loader) turned upright at full resolution, in its own
// depth, layout and colour profile, its metadata saying orientation 1: what a copy in the same
// format is written from. Its pixels are held in memory once decoded.
vips::VImage upright_as_stored(const CheckedPicture& checked);

// Any 8-bit or deeper picture turned into L, RGB or RGBA as load_oriented returns them: a palette
// picture with transparency and colour with alpha become RGBA; 8-bit greyscale stays L; greyscale
// with alpha, CMYK, 16-bit greyscale and other layouts become RGB.
vips::VImage normalise_layout(const vips::VImage& image);

// The layout of a picture that normalise_layout produced; throws std::invalid_argument for any
// other band count.
Layout layout_of(const vips::VImage& image);

// Whether the primary item of the HEIF file open at `fd` carries a rotation or mirror property
// (irot/imir), which libheif applies while decoding. Nothing when its boxes cannot be read.
std::optional<bool> heif_has_transform(int fd);

} // namespace tav::imaging
