/*
 * Turns a picture file into an upright, 8-bit image held in memory, and also answers lighter
 * questions: upright size, stored properties, and which paths of a selection count as pictures. A
 * load opens one checked descriptor, reads the header, tests the pixel limit, decodes at the
 * reduction asked for, then turns the result by its orientation tag. When the image library fails,
 * the file is converted to PNG and the same steps run on that. An ImageRejected refusal is not
 * caught on the way, so it ends the load without a conversion. The order matters: limits are
 * tested on header values, before pixels are decoded.
 */
#include "core/imaging/intake.h"
#include "core/temp_folder.h"
#include "core/unique_fd.h"

#include "core/config.h"
#include "core/iso_boxes.h"
#include "core/platform/platform.h"

#include <algorithm>
#include <array>
#include <cerrno>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <optional>
#include <string_view>
#include <sys/stat.h>
#include <unistd.h>
#include <utility>

namespace tav::imaging {

namespace fs = std::filesystem;
using vips::VImage;

namespace {

// Decoders run in-process on files from anywhere; libvips' other loaders (ImageMagick, SVG, PDF,
// ...) are flagged untrusted, so those formats go through the sandboxed converter instead.
constexpr std::array<std::string_view, 7> kTrustedLoaders = {
    "VipsForeignLoadJpegSource", "VipsForeignLoadPngSource",  "VipsForeignLoadSpngSource",
    "VipsForeignLoadWebpSource", "VipsForeignLoadTiffSource", "VipsForeignLoadHeifSource",
    "VipsForeignLoadNsgifSource"};

// Bytes in the "MB" of the file limit and its message: a limit of 50 means 52,428,800 bytes.
constexpr double kMiB = 1048576.0;

// A decoding failure of the image library: the cue to try the converter.
class DecodeFailure : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// Writes a limit for a message without needless decimals: 50.0 gives "50", and 2.5 goes from
// "2.500000" to "2.5".
std::string format_number(double v) {
    // The bound of 1e15 keeps the cast within long long; infinities and NaN take the other path.
    if (std::isfinite(v) && v == std::floor(v) && std::fabs(v) < 1e15) {
        return std::to_string(static_cast<long long>(v));
    }
    std::string s = std::to_string(v);
    s.erase(s.find_last_not_of('0') + 1);
    // A value that rounds to zero at six decimals, such as 0.0000001, is down to "0." here and
    // loses its dot as well.
    if (!s.empty() && s.back() == '.') {
        s.pop_back();
    }
    return s;
}

std::string lower_ascii(std::string s) {
    // The lambda takes an unsigned char because std::tolower is undefined for negative values,
    // which bytes above 127 become where char is signed.
    std::transform(s.begin(), s.end(), s.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return s;
}

// The extension as the behaviour defines it: from the last dot of the name, ignoring leading dots.
std::string extension_of(const fs::path& path) {
    const std::string name = path.filename().string();
    const std::size_t start = name.find_first_not_of('.');
    // An empty name or one made up of dots has no extension.
    if (start == std::string::npos) {
        return {};
    }
    // For ".photo.jpg" start is 1 and dot is 6, giving ".jpg"; for ".jpg" the dot at 0 lies before
    // start 1, so a hidden file has no extension.
    const std::size_t dot = name.rfind('.');
    if (dot == std::string::npos || dot < start) {
        return {};
    }
    return name.substr(dot);
}

// An open file that closes itself.
std::string not_regular_message(const std::string& name) {
    return name + " is not a regular file, so it cannot be opened as a picture.";
}

// Opens the file for reading after refusing anything but a regular file (a FIFO or a device would
// block a worker or misbehave) and, when asked, a file over the size limit. An empty descriptor
// means the file could not be opened; the converter then reports why.
UniqueFd open_checked(const fs::path& path, const std::string& name, bool check_size) {
    struct stat st {};
    // A failing stat is not reported here: the open below then decides.
    if (::stat(path.c_str(), &st) == 0 && !S_ISREG(st.st_mode)) {
        throw ImageRejected(not_regular_message(name));
    }
    // O_NONBLOCK keeps the open from hanging should a FIFO have taken the path's place since stat;
    // O_NOCTTY keeps a terminal from becoming the controlling one; O_CLOEXEC keeps the descriptor
    // out of programs this process starts.
    UniqueFd fd(::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY));
    if (!fd) {
        return fd;
    }
    // The path may have been swapped between stat and open: judge what was actually opened.
    if (::fstat(fd.get(), &st) == 0) {
        if (!S_ISREG(st.st_mode)) {
            throw ImageRejected(not_regular_message(name));
        }
        // Said plainly: the converter would otherwise report only that it found no picture.
        if (check_size && st.st_size == 0) {
            throw ImageRejected(name + " is empty (0 bytes).");
        }
        const double limit = config::get_float("MAX_IMAGE_FILE_MB");
        // A file of exactly the limit passes. The size test is dropped for the converter's PNG,
        // which may well be larger than the file it came from.
        if (check_size && static_cast<double>(st.st_size) > limit * kMiB) {
            const double mib = static_cast<double>(st.st_size) / kMiB;
            throw ImageRejected(name + " is " + std::to_string(round_half_even(mib)) +
                                "MB \u2014 the limit is " + format_number(limit) + "MB per image.");
        }
    }
    return fd;
}

// Refuses a picture over the megapixel limit, working from header dimensions so that callers can
// run it before decoding. A megapixel is 1e6 pixels: 6000x4000 counts as 24, and a picture exactly
// at the limit passes.
void check_pixels(int width, int height, const std::string& name) {
    // Multiplied as doubles, since the product of two large ints could overflow.
    const double megapixels = static_cast<double>(width) * static_cast<double>(height) / 1e6;
    const double limit = config::get_float("MAX_IMAGE_MEGAPIXELS");
    if (megapixels > limit) {
        throw ImageRejected(name + " is " + std::to_string(width) + "x" + std::to_string(height) +
                            " (" + std::to_string(round_half_even(megapixels)) +
                            " megapixels) \u2014 the limit is " + format_number(limit) + "MP.");
    }
}

using iso::be16;
using iso::be32;
using iso::box_at;
using iso::find_child;
using iso::read_at;

// The Orientation tag (1-8) of IFD0 of an EXIF block, with or without its "Exif\0\0" prefix;
// 1 when there is none or the block is damaged.
int exif_orientation(const unsigned char* data, std::size_t size) {
    if (size >= 6 && std::memcmp(data, "Exif\0\0", 6) == 0) {
        data += 6;
        size -= 6;
    }
    // A TIFF header takes 8 bytes: the byte order mark, the number 42 and the offset of IFD0. The
    // fixed reads below rely on this check.
    if (size < 8) {
        return 1;
    }
    const bool little = data[0] == 'I' && data[1] == 'I';
    const bool big = data[0] == 'M' && data[1] == 'M';
    if (!little && !big) {
        return 1;
    }
    // Neither reader checks bounds, so each use must first have made sure that the bytes exist.
    // The bytes 12 01 (hex) read as 0x0112 in little-endian order and as 0x1201 in big-endian
    // order.
    auto u16 = [&](std::size_t at) -> std::uint32_t {
        return little ? std::uint32_t{data[at]} | (std::uint32_t{data[at + 1]} << 8)
                      : (std::uint32_t{data[at]} << 8) | data[at + 1];
    };
    auto u32 = [&](std::size_t at) -> std::uint32_t {
        return little ? u16(at) | (u16(at + 2) << 16) : (u16(at) << 16) | u16(at + 2);
    };
    if (u16(2) != 42) {
        return 1;
    }
    const std::size_t ifd = u32(4);
    // Leaves room for the two-byte entry count. size is at least 8 here, so the subtraction cannot
    // wrap round.
    if (ifd > size - 2) {
        return 1;
    }
    const std::size_t count = u16(ifd);
    for (std::size_t i = 0; i < count; ++i) {
        // Entries of 12 bytes follow the two-byte count: with the directory at 8, the first starts
        // at 10 and the second at 22.
        const std::size_t entry = ifd + 2 + 12 * i;
        // The count comes from the file and may promise more entries than the block holds.
        if (entry + 12 > size) {
            break;
        }
        if (u16(entry) != 0x0112) {
            continue;
        }
        const std::uint32_t type = u16(entry + 2);
        // A SHORT (type 3) fills just the first two bytes of the value field, so reading four
        // would give a wrong number in big-endian files. Another type yields 0, which ends as
        // orientation 1.
        const std::uint32_t value = type == 3 ? u16(entry + 8) : type == 4 ? u32(entry + 8) : 0;
        return value >= 1 && value <= 8 ? static_cast<int>(value) : 1;
    }
    return 1;
}

// The orientation carried by a PNG's eXIf chunk (before or after the pixel data).
int png_orientation(int fd) {
    unsigned char head[8];
    if (!read_at(fd, 0, head, 8) || std::memcmp(head, "\x89PNG\r\n\x1a\n", 8) != 0) {
        return 1;
    }
    std::uint64_t offset = 8;
    // The count bounds the number of reads on a file made of a great many tiny chunks.
    for (int chunks = 0; chunks < 1'000'000; ++chunks) {
        if (!read_at(fd, offset, head, 8)) {
            return 1;
        }
        const std::uint32_t length = be32(head);
        if (std::memcmp(head + 4, "eXIf", 4) == 0) {
            // The length is the file's own claim, so it is capped at 1 MiB before memory is set
            // aside for it.
            if (length > (1u << 20)) {
                return 1;
            }
            std::vector<unsigned char> exif(length);
            if (!read_at(fd, offset + 8, exif.data(), exif.size())) {
                return 1;
            }
            return exif_orientation(exif.data(), exif.size());
        }
        if (std::memcmp(head + 4, "IEND", 4) == 0) {
            return 1;
        }
        // Length, type and checksum take 4 bytes each around the data: a 13-byte IHDR at offset 8
        // puts the next chunk at 8 + 12 + 13 = 33.
        offset += 12 + std::uint64_t{length};
    }
    return 1;
}

} // namespace

// Tells whether the primary picture has a rotation (irot) or mirroring (imir) attached. It takes
// the primary item's number from pitm, lists the property types in ipco, and follows the ipma
// entries that tie items to properties. An empty result means the structure could not be followed,
// which differs from a definite false: orientation_of consults EXIF only on false.
std::optional<bool> heif_has_transform(int fd) {
    // The top-level 'meta' box, read whole.
    const auto read = iso::read_top_level(fd, "meta", 64, 16u << 20);
    if (!read) {
        return std::nullopt;
    }
    const std::vector<unsigned char>& data = *read;
    const auto meta = box_at(data, 0, data.size());
    if (!meta) {
        return std::nullopt;
    }
    const std::size_t children = meta->body + 4; // full box: version and flags
    const auto pitm = find_child(data, children, meta->end, "pitm");
    const auto iprp = find_child(data, children, meta->end, "iprp");
    if (!pitm || !iprp || pitm->body + 4 > pitm->end) {
        return std::nullopt;
    }
    // Version 0 of pitm stores a 16-bit item number, later versions a 32-bit one. With the 4 bytes
    // of version and flags, that makes the 6 or 8 bytes tested next.
    const bool short_id = data[pitm->body] == 0;
    if (pitm->body + (short_id ? 6 : 8) > pitm->end) {
        return std::nullopt;
    }
    const std::uint32_t primary =
        short_id ? be16(&data[pitm->body + 4]) : be32(&data[pitm->body + 4]);
    const auto ipco = find_child(data, iprp->body, iprp->end, "ipco");
    if (!ipco) {
        return std::nullopt;
    }
    std::vector<std::string_view> properties; // 1-based in the file
    for (std::size_t at = ipco->body; at < ipco->end;) {
        const auto box = box_at(data, at, ipco->end);
        if (!box) {
            return std::nullopt;
        }
        // Boxes of no interest are recorded too, because ipma refers to properties by their
        // position in this list.
        properties.push_back(box->type);
        at = box->end;
    }
    bool transformed = false;
    for (std::size_t at = iprp->body; at < iprp->end;) {
        const auto box = box_at(data, at, iprp->end);
        if (!box) {
            return std::nullopt;
        }
        at = box->end;
        // Skips ipco and other siblings. The 8 bytes needed are version and flags (4) and the
        // entry count (4).
        if (box->type != "ipma" || box->body + 8 > box->end) {
            continue;
        }
        const unsigned version = data[box->body];
        // The lowest flag bit selects two-byte property references. In either width the top bit
        // marks the property as essential and is masked off below, leaving 15 or 7 bits of index.
        const bool wide_index = (data[box->body + 3] & 1) != 0;
        const std::uint32_t entries = be32(&data[box->body + 4]);
        std::size_t p = box->body + 8;
        for (std::uint32_t e = 0; e < entries; ++e) {
            const std::size_t id_size = version < 1 ? 2 : 4;
            // The extra byte is the association count, which is read right after the item number.
            if (p + id_size + 1 > box->end) {
                return std::nullopt;
            }
            const std::uint32_t item = version < 1 ? be16(&data[p]) : be32(&data[p]);
            p += id_size;
            const unsigned count = data[p++];
            for (unsigned a = 0; a < count; ++a) {
                std::size_t index;
                if (wide_index) {
                    if (p + 2 > box->end) {
                        return std::nullopt;
                    }
                    index = be16(&data[p]) & 0x7fff;
                    p += 2;
                } else {
                    if (p + 1 > box->end) {
                        return std::nullopt;
                    }
                    index = data[p] & 0x7f;
                    p += 1;
                }
                // Index 0 means no property. With ipco holding ispe and then irot, index 2 finds
                // properties[1], "irot". The walk goes on after a match, so damage in a later
                // entry still gives an empty result.
                if (item == primary && index >= 1 && index <= properties.size() &&
                    (properties[index - 1] == "irot" || properties[index - 1] == "imir")) {
                    transformed = true;
                }
            }
        }
    }
    return transformed;
}

namespace {

// A picture opened by the image library, header read, pixels not yet decoded.
struct OpenedPicture {
    // Kept beside the header so that decode can open the same source again with reducing options.
    vips::VSource source;
    VImage header;
    std::string loader;
};

// Opens the picture with a loader chosen from its content, not its extension. Failures of the
// image library come out as DecodeFailure, which load_impl answers with the converter.
OpenedPicture open_picture(int fd, const std::string& name) {
    try {
        vips::VSource source = vips::VSource::new_from_descriptor(fd);
        const char* found = vips_foreign_find_load_source(source.get_source());
        if (found == nullptr) {
            // libvips gathers messages in a shared buffer; left there, this one would turn up in
            // the text of a later error.
            vips_error_clear();
            throw DecodeFailure(name + " is not in a picture format the image library reads.");
        }
        std::string loader = found;
        if (std::find(kTrustedLoaders.begin(), kTrustedLoaders.end(), loader) ==
            kTrustedLoaders.end()) {
            throw DecodeFailure(name + " needs a decoder that is not run in-process.");
        }
        // Sequential access streams the rows from top to bottom instead of decoding the whole
        // picture first. Such an image cannot be read in arbitrary order, so finish_decode copies
        // it to memory before it is turned.
        VImage header = VImage::new_from_source(
            source, "", VImage::option()->set("access", VIPS_ACCESS_SEQUENTIAL));
        return {source, header, loader};
    } catch (const vips::VError& e) {
        throw DecodeFailure(name + " could not be read: " + e.what());
    }
}

// The EXIF orientation, 1 to 8, still to be applied to the decoded pixels; 1 stands for nothing to
// do, including missing or out-of-range values.
int orientation_of(const OpenedPicture& picture, int fd) {
    const VImage& header = picture.header;
    if (picture.loader == "VipsForeignLoadHeifSource") {
        // libheif has already applied irot/imir; only a file without them needs its EXIF tag.
        const auto transformed = heif_has_transform(fd);
        // An unreadable box structure counts as already turned: applying EXIF on top of a rotation
        // the decoder has made would turn the picture twice.
        if (!transformed || *transformed || !header.get_typeof("exif-data")) {
            return 1;
        }
        std::size_t size = 0;
        const void* blob = header.get_blob("exif-data", &size);
        return exif_orientation(static_cast<const unsigned char*>(blob), size);
    }
    if (header.get_typeof("orientation")) {
        const int o = header.get_int("orientation");
        return o >= 1 && o <= 8 ? o : 1;
    }
    // Reached when the header carries no orientation field; the file's own chunks are then
    // searched for an EXIF block.
    if (picture.loader == "VipsForeignLoadPngSource" ||
        picture.loader == "VipsForeignLoadSpngSource") {
        return png_orientation(fd);
    }
    return 1;
}

VImage rotated(const VImage& image, int orientation);

// The picture is upright now: metadata that still names a rotation would make any later writer
// (the describer's JPEG upload, say) turn it a second time.
VImage without_orientation_metadata(const VImage& image) {
    // Fields are removed from a copy, so other holders of the image keep their metadata.
    VImage out = image.copy();
    char** fields = vips_image_get_fields(out.get_image());
    // The list holds copies of the names, so removing fields while walking it does not disturb the
    // loop.
    for (char** field = fields; *field != nullptr; ++field) {
        const std::string_view name = *field;
        // The separate "exif-" fields have to go as well as the block, since libvips writes them
        // back into EXIF when saving.
        if (name == "orientation" || name == "exif-data" || name == "xmp-data" ||
            name.substr(0, 5) == "exif-") {
            out.remove(*field);
        }
    }
    g_strfreev(fields);
    return out;
}

VImage apply_orientation(const VImage& image, int orientation) {
    return without_orientation_metadata(rotated(image, orientation));
}

// Undoes an EXIF orientation. Values 5 to 8 include a quarter turn and so swap width and height,
// which read_header_facts repeats in its own size calculation. Needs an image that can be read in
// any order.
VImage rotated(const VImage& image, int orientation) {
    switch (orientation) {
    case 2:
        return image.flip(VIPS_DIRECTION_HORIZONTAL);
    case 3:
        return image.rot(VIPS_ANGLE_D180);
    case 4:
        return image.flip(VIPS_DIRECTION_VERTICAL);
    // A quarter turn clockwise sends (x, y) to (h-1-y, x), and the flip makes that (y, x): a
    // mirroring along the main diagonal. Case 7 does the same along the other diagonal.
    case 5:
        return image.rot(VIPS_ANGLE_D90).flip(VIPS_DIRECTION_HORIZONTAL);
    case 6:
        return image.rot(VIPS_ANGLE_D90);
    case 7:
        return image.rot(VIPS_ANGLE_D270).flip(VIPS_DIRECTION_HORIZONTAL);
    case 8:
        return image.rot(VIPS_ANGLE_D270);
    default:
        return image;
    }
}

VImage to_srgb8(VImage image) {
    if (image.format() != VIPS_FORMAT_UCHAR ||
        (image.interpretation() != VIPS_INTERPRETATION_sRGB &&
         image.interpretation() != VIPS_INTERPRETATION_RGB)) {
        try {
            image = image.colourspace(VIPS_INTERPRETATION_sRGB);
        } catch (const vips::VError&) {
            vips_error_clear();
            // No known colour route (an unlabelled layout): keep the values, scaled to 8 bits.
            if (image.format() == VIPS_FORMAT_USHORT) {
                // 65535 / 257 is exactly 255, so the full 16-bit range lands on the 8-bit one.
                // Without this the cast below would clip values above 255 to white.
                image = image / 257.0;
            }
        }
    }
    if (image.format() != VIPS_FORMAT_UCHAR) {
        image = image.cast(VIPS_FORMAT_UCHAR);
    }
    return image;
}

// Changes the label alone; pixel values are not converted.
VImage with_interpretation(const VImage& image, VipsInterpretation interpretation) {
    return image.copy(VImage::option()->set("interpretation", interpretation));
}

// Averages k x k blocks while streaming, weighting colour by alpha so that transparent pixels do
// not darken their neighbours.
VImage box_shrink(const VImage& image, int k) {
    // Two bands are grey with alpha, four or more are colour with alpha.
    const bool alpha = image.bands() == 2 || image.bands() >= 4;
    if (!alpha) {
        return image.shrink(k, k);
    }
    // Remembered because premultiplying produces floating-point values, which have to go back to
    // the original format afterwards.
    const VipsBandFormat format = image.format();
    return image.premultiply().shrink(k, k).unpremultiply().cast(format);
}

// The JPEG/WebP shrink-on-load factor (1, 2, 4 or 8) that still leaves at least `min_scale`.
int load_shrink(double min_scale) {
    int shrink = 1;
    // For min_scale 0.2 the steps 1/2 and 1/4 are accepted and 1/8 = 0.125 is too small, so the
    // result is 4. For 0.05 it stops at 8 and finish_decode shrinks the rest.
    while (shrink < 8 && 1.0 / (shrink * 2) >= min_scale) {
        shrink *= 2;
    }
    return shrink;
}

// A HEIF's stored thumbnail when it holds enough pixels and has the main picture's shape (so it
// was turned the same way); otherwise the main picture, whose decode libheif cannot reduce.
VImage heif_thumbnail_if_enough(const OpenedPicture& picture, double min_scale) {
    const double full_w = picture.header.width();
    const double full_h = picture.header.height();
    const VImage thumb = VImage::new_from_source(
        picture.source, "",
        VImage::option()->set("access", VIPS_ACCESS_SEQUENTIAL)->set("thumbnail", true));
    const double w = thumb.width();
    const double h = thumb.height();
    // Must be smaller both ways, as a thumbnail of full size would save no work.
    const bool smaller = w < full_w && h < full_h;
    const bool enough = w >= min_scale * full_w && h >= min_scale * full_h;
    // Compares aspect ratios within 5%. A 320x240 thumbnail of a 4032x3024 picture gives a
    // quotient of 1; a 240x320 one gives 0.5625 and is refused, since it was probably turned
    // differently.
    const bool same_shape = std::fabs((w / h) / (full_w / full_h) - 1.0) < 0.05;
    return smaller && enough && same_shape ? thumb : picture.header;
}

// The chosen decode of `picture` (a reduced one, or its header for the full picture) into memory,
// shrunk further as far as `min_scale` allows, normalised.
VImage finish_decode(const OpenedPicture& picture, VImage image, double min_scale) {
    const int full_w = picture.header.width();
    const bool gif = picture.loader == "VipsForeignLoadNsgifSource";
    image = normalise_layout(image);
    // The share of the current width that is still needed, after whatever reduction the loader has
    // made. A picture 8000 wide with min_scale 0.125 needs 1000: loaded whole, the share is 0.125;
    // loaded at 1/8, it is 1.
    const double remaining = min_scale * full_w / std::max(1, image.width());
    // The block size aims at twice the width needed, leaving detail for a later exact resize: a
    // share of 0.125 gives k = 4, so 8000 becomes 2000 where 1000 is needed. Below 0.25 k is at
    // least 2; from 0.25 up nothing is averaged.
    const int k = remaining < 0.25 ? static_cast<int>(std::floor(1.0 / (2.0 * remaining))) : 1;
    if (k >= 2) {
        image = box_shrink(image, k);
    }
    // The streamed decode runs here, so damaged pixel data raises VError at this point, inside the
    // callers' handlers. From here on the pixels can be read repeatedly and in any order, as the
    // alpha test and the rotation need.
    image = image.copy_memory();
    // The GIF decoder always adds alpha; only a palette that carries transparency keeps it.
    if (gif && image.bands() == 4 && image.extract_band(3).min() >= 255.0) {
        image = with_interpretation(image.extract_band(0, VImage::option()->set("n", 3)),
                                    VIPS_INTERPRETATION_sRGB);
    }
    return image;
}

// Decodes the opened picture into memory, reduced as far as `min_scale` allows, normalised.
VImage decode(OpenedPicture& picture, double min_scale) {
    VImage image = picture.header;
    // JPEG takes this as a divisor and WebP as its inverse, so 4 becomes a scale of 0.25. Other
    // formats ignore it and are reduced in finish_decode.
    const int shrink = load_shrink(min_scale);
    if (shrink > 1 && picture.loader == "VipsForeignLoadJpegSource") {
        image = VImage::new_from_source(
            picture.source, "",
            VImage::option()->set("access", VIPS_ACCESS_SEQUENTIAL)->set("shrink", shrink));
    } else if (shrink > 1 && picture.loader == "VipsForeignLoadWebpSource") {
        image = VImage::new_from_source(
            picture.source, "",
            VImage::option()->set("access", VIPS_ACCESS_SEQUENTIAL)->set("scale", 1.0 / shrink));
    } else if (min_scale < 1.0 && picture.loader == "VipsForeignLoadHeifSource") {
        const VImage thumb = heif_thumbnail_if_enough(picture, min_scale);
        // heif_thumbnail_if_enough returns the header itself when the thumbnail will not do, so
        // comparing the underlying images tells which one came back.
        if (thumb.get_image() != picture.header.get_image()) {
            try {
                return finish_decode(picture, thumb, min_scale);
            } catch (const vips::VError&) {
                // Some cameras store thumbnails libheif cannot decode ("bad image dimensions"):
                // the main picture then serves.
                vips_error_clear();
            }
        }
    }
    return finish_decode(picture, image, min_scale);
}

// Converts the file to PNG and runs the usual steps on the result. There is nothing left to fall
// back on, so library failures become runtime_error with the original file's name instead of the
// temporary one.
VImage load_through_converter(const fs::path& path, const std::string& name, double min_scale) {
    // The converter's output lives in a private folder that goes away however the call ends.
    const TempFolder folder("tavelorin-convert");
    const fs::path png = folder / "picture.png";
    std::error_code ec;
    // Should the absolute path not be obtainable, the path is passed on as given.
    const fs::path absolute = fs::absolute(path, ec);
    platform::convert_image_to_png(ec ? path : absolute, png);
    // Size checks are off because the byte limit applies to the user's file; the pixel limit still
    // holds for the converted picture.
    UniqueFd fd = open_checked(png, name, false);
    if (!fd) {
        throw std::runtime_error(name + " could not be read after conversion.");
    }
    try {
        OpenedPicture picture = open_picture(fd.get(), name);
        check_pixels(picture.header.width(), picture.header.height(), name);
        VImage image = decode(picture, min_scale);
        return apply_orientation(image, orientation_of(picture, fd.get()));
    } catch (const vips::VError& e) {
        throw std::runtime_error(name + " could not be read after conversion: " + e.what());
    } catch (const DecodeFailure&) {
        throw std::runtime_error(name + " could not be read after conversion.");
    }
}

// The common path of both loading functions: the image library first, the converter when that
// fails or the file could not be opened.
VImage load_impl(const fs::path& path, double min_scale) {
    // Written as a negation so that NaN is caught too; a scale outside 0..1 means a full decode.
    if (!(min_scale > 0.0) || min_scale > 1.0) {
        min_scale = 1.0;
    }
    const std::string name = path.filename().string();
    UniqueFd fd = open_checked(path, name, true);
    if (fd) {
        try {
            OpenedPicture picture = open_picture(fd.get(), name);
            check_pixels(picture.header.width(), picture.header.height(), name);
            // The result no longer depends on the descriptor, which closes when this function
            // returns.
            VImage image = decode(picture, min_scale);
            return apply_orientation(image, orientation_of(picture, fd.get()));
        } catch (const vips::VError&) {
            vips_error_clear();
        } catch (const DecodeFailure&) {
        }
    }
    return load_through_converter(path, name, min_scale);
}

} // namespace

// Opens and measures a file for callers that go on using the same descriptor. A file that cannot
// be opened throws, but one the library cannot read is returned with its size and mode known and
// no loader filled in.
CheckedPicture open_checked_picture(const fs::path& path) {
    const std::string name = path.filename().string();
    CheckedPicture checked;
    checked.fd = open_checked(path, name, true);
    struct stat st {};
    if (!checked.fd || ::fstat(checked.fd.get(), &st) != 0) {
        throw std::runtime_error(name + " could not be opened: " + std::strerror(errno) + ".");
    }
    checked.size = static_cast<std::uint64_t>(st.st_size);
    // Permission bits including set-id and sticky, without the file type.
    checked.mode = st.st_mode & 07777;
    try {
        const OpenedPicture picture = open_picture(checked.fd.get(), name);
        check_pixels(picture.header.width(), picture.header.height(), name);
        checked.loader = picture.loader;
        checked.orientation = orientation_of(picture, checked.fd.get());
    } catch (const vips::VError&) {
        vips_error_clear();
    } catch (const DecodeFailure&) {
    }
    return checked;
}

// Unlike the loading functions this keeps the stored bands and bit depth, and metadata other than
// the orientation. It needs the open descriptor and the orientation found by open_checked_picture.
VImage upright_as_stored(const CheckedPicture& checked) {
    // The header reads moved the shared offset; the new reader starts from the beginning.
    if (::lseek(checked.fd.get(), 0, SEEK_SET) != 0) {
        throw std::runtime_error("The picture could not be read again.");
    }
    const vips::VSource source = vips::VSource::new_from_descriptor(checked.fd.get());
    // Held in memory, as every picture here is: the library would otherwise park a large one
    // in a scratch file for the turn, which a killed run leaves behind.
    const VImage stored =
        VImage::new_from_source(source, "", VImage::option()->set("memory", true));
    // For orientation 1 rotated hands back the same image, so the copy gives the next line one of
    // its own to change.
    VImage image = rotated(stored, checked.orientation).copy();
    image.set(VIPS_META_ORIENTATION, 1);
    return image;
}

void configure_image_library() {
    // With a limit of 0 libvips keeps no finished operations, so pictures and their sources are
    // not held in its cache after use.
    vips_cache_set_max(0);
}

// Judges by name alone, without touching the file. The configured entries have to be lower case
// with their dot: "Photo.JPG" is looked up as ".jpg".
bool is_image_path(const fs::path& path) {
    const std::string ext = lower_ascii(extension_of(path));
    if (ext.empty()) {
        return false;
    }
    const auto extensions = config::get_strings("IMAGE_EXTENSIONS");
    return std::find(extensions.begin(), extensions.end(), ext) != extensions.end();
}

std::vector<fs::path> scan_inputs(const fs::path& input) {
    std::error_code ec;
    if (fs::is_directory(input, ec)) {
        std::vector<std::string> names;
        // Lists one level, without descending into subfolders. A read error ends the loop and
        // keeps the names gathered so far.
        for (fs::directory_iterator it(input, ec), end; !ec && it != end; it.increment(ec)) {
            names.push_back(it->path().filename().string());
        }
        // Directory order is arbitrary, so names are sorted by byte value to make the result
        // repeatable: "10.jpg" comes before "2.jpg", and "B.jpg" before "a.jpg".
        std::sort(names.begin(), names.end());
        std::vector<fs::path> found;
        for (const auto& name : names) {
            const fs::path full = input / name;
            if (is_image_path(full) && fs::is_regular_file(full, ec)) {
                found.push_back(full);
            }
        }
        return found;
    }
    // A path that is not a folder is accepted on its name alone, so a missing file shows up only
    // when it is opened.
    if (is_image_path(input)) {
        return {input};
    }
    return {};
}

// For an explicit list: folders are dropped rather than scanned, and a path given twice stays
// twice.
std::vector<fs::path> scan_inputs(const std::vector<fs::path>& inputs) {
    std::vector<fs::path> found;
    for (const auto& path : inputs) {
        std::error_code ec;
        if (fs::is_regular_file(path, ec) && is_image_path(path)) {
            found.push_back(path);
        }
    }
    std::sort(found.begin(), found.end(),
              [](const fs::path& a, const fs::path& b) { return a.string() < b.string(); });
    return found;
}

namespace {

// Why scan_inputs leaves `path` out, or nothing when it keeps it (or it is not the user's file).
std::optional<std::string> left_out_because(const fs::path& path, bool chosen) {
    std::error_code ec;
    const bool picture_name = is_image_path(path);
    // Tested before the name's verdict is used, so a folder called "trip.jpg" counts as a folder.
    if (fs::is_directory(path, ec)) {
        return chosen ? std::optional<std::string>("a folder") : std::nullopt;
    }
    if (picture_name) {
        if (fs::is_regular_file(path, ec)) {
            return std::nullopt;
        }
        return "not a regular file";
    }
    // Hidden files met in a folder scan go unmentioned; one the user picked by name is still
    // reported.
    if (!chosen && path.filename().string().rfind('.', 0) == 0) {
        return std::nullopt;
    }
    // symlink_status does not follow links, so a chosen link whose target is gone still counts as
    // existing.
    if (!chosen || fs::exists(fs::symlink_status(path, ec))) {
        return "not a picture file";
    }
    return std::nullopt;
}

} // namespace

// The counterpart of scan_inputs for a folder, with the same listing and order; subfolders and
// hidden files without a picture extension are left unmentioned. A path that is not a folder gives
// an empty list.
std::vector<PassedOver> passed_over(const fs::path& input) {
    std::error_code ec;
    if (!fs::is_directory(input, ec)) {
        return {};
    }
    std::vector<std::string> names;
    for (fs::directory_iterator it(input, ec), end; !ec && it != end; it.increment(ec)) {
        names.push_back(it->path().filename().string());
    }
    std::sort(names.begin(), names.end());
    std::vector<PassedOver> out;
    for (const auto& name : names) {
        if (auto reason = left_out_because(input / name, false)) {
            out.push_back({input / name, std::move(*reason)});
        }
    }
    return out;
}

// Here the paths were chosen one by one, so folders and hidden files are given a reason too.
std::vector<PassedOver> passed_over(const std::vector<fs::path>& inputs) {
    std::vector<PassedOver> out;
    for (const auto& path : inputs) {
        if (auto reason = left_out_because(path, true)) {
            out.push_back({path, std::move(*reason)});
        }
    }
    std::sort(out.begin(), out.end(), [](const PassedOver& a, const PassedOver& b) {
        return a.path.string() < b.path.string();
    });
    return out;
}

VImage load_oriented(const fs::path& path) {
    return load_impl(path, 1.0);
}

// min_scale is the smallest share of the full size the caller can use; the result may be larger,
// as reductions go in whole steps.
VImage load_oriented_reduced(const fs::path& path, double min_scale) {
    return load_impl(path, min_scale);
}

// Finds the upright size from the header without decoding pixels, unless the image library cannot
// read the file; then it costs a conversion and a full decode.
HeaderFacts read_header_facts(const fs::path& path) {
    const std::string name = path.filename().string();
    UniqueFd fd = open_checked(path, name, true);
    if (fd) {
        try {
            OpenedPicture picture = open_picture(fd.get(), name);
            const int w = picture.header.width();
            const int h = picture.header.height();
            check_pixels(w, h, name);
            HeaderFacts facts;
            // Orientations 5 to 8 include a quarter turn: a stored 6000x4000 with orientation 6 is
            // 4000x6000 upright.
            facts.upright = orientation_of(picture, fd.get()) >= 5 ? Size{h, w} : Size{w, h};
            // libvips marks a progressive JPEG as interlaced; its scans cover the whole picture,
            // so it cannot be decoded row by row in little memory.
            facts.streams_reduced = picture.loader == "VipsForeignLoadJpegSource" &&
                                    !(picture.header.get_typeof("interlaced") != 0 &&
                                      picture.header.get_int("interlaced") != 0);
            return facts;
        } catch (const vips::VError&) {
            vips_error_clear();
        } catch (const DecodeFailure&) {
        }
    }
    // Only the converter can tell: convert (smallest decode) and measure the result.
    const VImage image = load_through_converter(path, name, 1.0);
    // The image has already been turned, so its sides are taken as they are.
    return {{image.width(), image.height()}, false};
}

Size upright_size(const fs::path& path) {
    return read_header_facts(path).upright;
}

// Brings any band layout to one of three 8-bit forms: one grey band, three of sRGB, or four with
// alpha. layout_of and box_shrink rely on these band counts.
VImage normalise_layout(const VImage& image) {
    const int bands = image.bands();
    // Comes first because CMYK has four bands and would otherwise have its fourth taken for alpha.
    // Bands after the three colours are dropped.
    if (image.interpretation() == VIPS_INTERPRETATION_CMYK && bands >= 4) {
        VImage rgb = to_srgb8(image);
        return with_interpretation(rgb.extract_band(0, VImage::option()->set("n", 3)),
                                   VIPS_INTERPRETATION_sRGB);
    }
    // Grey pictures: a second band, the alpha, is dropped. Plain 8-bit grey stays a single band,
    // while 16-bit grey or grey with alpha ends as three equal bands.
    if (bands <= 2) {
        VImage grey = image.extract_band(0);
        if (bands == 1 && grey.format() == VIPS_FORMAT_UCHAR) {
            return with_interpretation(grey, VIPS_INTERPRETATION_B_W);
        }
        if (grey.format() != VIPS_FORMAT_UCHAR) {
            try {
                grey = grey.colourspace(VIPS_INTERPRETATION_B_W);
            } catch (const vips::VError&) {
                vips_error_clear();
            }
            // Still 16-bit only if the conversion above failed; the values are then scaled by
            // hand, as in to_srgb8.
            if (grey.format() == VIPS_FORMAT_USHORT) {
                grey = grey / 257.0;
            }
            grey = grey.cast(VIPS_FORMAT_UCHAR);
        }
        return with_interpretation(VImage::bandjoin({grey, grey, grey}), VIPS_INTERPRETATION_sRGB);
    }
    VImage rgb = to_srgb8(image);
    // Bands beyond the fourth are cut off, so a five-band picture keeps three colours and one
    // alpha.
    const int keep = rgb.bands() >= 4 ? 4 : 3;
    if (rgb.bands() != keep) {
        rgb = rgb.extract_band(0, VImage::option()->set("n", keep));
    }
    return with_interpretation(rgb, VIPS_INTERPRETATION_sRGB);
}

// Expects an image that has been through normalise_layout; other band counts, such as 2, throw.
Layout layout_of(const VImage& image) {
    switch (image.bands()) {
    case 1:
        return Layout::L;
    case 3:
        return Layout::RGB;
    case 4:
        return Layout::RGBA;
    default:
        throw std::invalid_argument("A picture with " + std::to_string(image.bands()) +
                                    " bands has no normalised layout.");
    }
}

} // namespace tav::imaging
