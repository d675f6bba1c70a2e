/*
 * Exports copies of a project's pictures with their descriptions stored in the metadata. The plan
 * picks the entries, their order and file names; the export then builds each copy under a
 * temporary name, turns it upright if needed, adds the description and renames it into place. HEIF
 * copies stay untouched and get an XMP sidecar instead. One picture's failure is reported and does
 * not stop the rest.
 */
#include "core/pipeline/described_photos.h"

#include "core/imaging/intake.h"
#include "core/media/encode.h"
#include "core/pipeline/compose.h"
#include "core/project/document.h"

#include <algorithm>
#include <exiv2/exiv2.hpp>
#include <fstream>
#include <glib.h>
#include <mutex>
#include <random>
#include <set>
#include <stdexcept>
#include <vips/vips8>

namespace tav::pipeline {

namespace fs = std::filesystem;

namespace {

// Decides the copy's extension, whether it is converted and where its description goes; "other"
// covers each format without a branch of its own and files that no loader accepts.
enum class Kind { jpeg, png, tiff, webp, heif, other };

// The format by its decoder, not by its name: a PNG called photo.jpg is a PNG.
Kind kind_of(const fs::path& path) {
    const char* loader = vips_foreign_find_load(path.c_str());
    // A failed lookup leaves its message in the libvips error buffer, where it would turn up in
    // the text of a later, unrelated error.
    vips_error_clear();
    const std::string name = loader ? loader : "";
    // A prefix is compared because the loader's class name goes on after the format, as in
    // VipsForeignLoadJpegFile.
    if (name.starts_with("VipsForeignLoadJpeg")) {
        return Kind::jpeg;
    }
    if (name.starts_with("VipsForeignLoadPng")) {
        return Kind::png;
    }
    if (name.starts_with("VipsForeignLoadTiff")) {
        return Kind::tiff;
    }
    if (name.starts_with("VipsForeignLoadWebp")) {
        return Kind::webp;
    }
    if (name.starts_with("VipsForeignLoadHeif")) {
        return Kind::heif;
    }
    return Kind::other;
}

std::string lower(std::string text) {
    std::transform(text.begin(), text.end(), text.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return text;
}

// The copy's extension: the picture's own when it names its format, else the format's usual one.
std::string extension_for(Kind kind, const fs::path& source) {
    // Lower case before comparing: "IMG.JPEG" keeps ".jpeg", while a JPEG named "photo.png" gets
    // ".jpg".
    const std::string own = lower(source.extension().string());
    switch (kind) {
    case Kind::jpeg:
        return own == ".jpg" || own == ".jpeg" ? own : ".jpg";
    case Kind::png:
        return ".png";
    case Kind::tiff:
        return own == ".tif" || own == ".tiff" ? own : ".tif";
    case Kind::webp:
        return ".webp";
    case Kind::heif:
        return own == ".heic" || own == ".heif" ? own : ".heic";
    case Kind::other:
        return ".png";
    }
    return ".png";
}

// The XMP toolkit must be set up once before any thread uses it; exiv2's own warnings would
// land on the terminal, and every failure is reported through its exception instead.
void init_exiv2() {
    static std::once_flag once;
    std::call_once(once, [] {
        Exiv2::LogMsg::setLevel(Exiv2::LogMsg::mute);
        Exiv2::XmpParser::initialize();
    });
}

// Stores the same text under "x-default" and, when one is given, under the language itself, so
// that readers find it with or without a language match. Both properties receive the same value,
// and whatever they held before is replaced.
void set_xmp(Exiv2::XmpData& xmp, const std::string& text, const std::string& language) {
    Exiv2::LangAltValue alt;
    alt.value_["x-default"] = text;
    if (!language.empty() && language != "x-default") {
        alt.value_[language] = text;
    }
    xmp["Xmp.iptc.AltTextAccessibility"].setValue(&alt);
    xmp["Xmp.dc.description"].setValue(&alt);
}

std::string unique_suffix() {
    std::random_device rd;
    char suffix[16];
    std::snprintf(suffix, sizeof suffix, "%08x", static_cast<unsigned>(rd()));
    return suffix;
}

// A hidden name beside the target, renamed into place only once the copy is complete.
fs::path partial_beside(const fs::path& target) {
    // For "a.jpg" this gives ".a.partial-1a2b3c4d.jpg". The extension stays last because libvips
    // picks its encoder by it, and the shared folder keeps the final rename within one file
    // system. The random part keeps two runs from writing to the same partial.
    return target.parent_path() / ("." + target.stem().string() + ".partial-" + unique_suffix() +
                                   target.extension().string());
}

// The picture turned upright and written in its own format (or PNG); the orientation tag,
// now done with, is dropped by the encoder.
void write_upright(const fs::path& source, const fs::path& target, Kind kind) {
    // Any orientation is applied to the pixels here, so the result needs no further turning. The
    // encoder follows from the target's extension, which the plan sets to ".png" for Kind::other.
    const vips::VImage image = imaging::load_oriented(source);
    auto options = vips::VImage::option();
    if (kind == Kind::jpeg) {
        options->set("Q", 95);
    } else if (kind == Kind::webp) {
        options->set("Q", 95);
    }
    image.write_to_file(target.c_str(), options);
}

// Orientation other than "as stored": the copy has to be turned before it is upright.
bool needs_turning(const fs::path& source) {
    // Opening reads only the header; the pixels are not decoded for this check.
    const vips::VImage header = vips::VImage::new_from_file(
        source.c_str(), vips::VImage::option()->set("access", VIPS_ACCESS_SEQUENTIAL));
    if (header.get_typeof(VIPS_META_ORIENTATION) == 0) {
        return false;
    }
    const int orientation = header.get_int(VIPS_META_ORIENTATION);
    // 1 means as stored, and 2 to 8 are the turned or mirrored cases. Values outside the range
    // count as upright.
    return orientation > 1 && orientation <= 8;
}

void write_whole(const fs::path& target, const std::string& text) {
    const fs::path temp = partial_beside(target);
    std::ofstream out(temp, std::ios::binary | std::ios::trunc);
    out << text;
    // Closed before the check, so that an error in flushing the last bytes is seen too.
    out.close();
    std::error_code ec;
    if (!out) {
        fs::remove(temp, ec);
        throw std::runtime_error("Couldn't write " + target.filename().string() + ".");
    }
    fs::rename(temp, target, ec);
    if (ec) {
        fs::remove(temp, ec);
        throw std::runtime_error("Couldn't write " + target.filename().string() + ".");
    }
}

// Compares the files themselves and not their paths, so a link or another spelling of a source is
// recognised. A target that does not exist cannot be a source, and a comparison that fails counts
// as no match.
bool same_file_as_any(const fs::path& target, const std::vector<fs::path>& sources) {
    std::error_code ec;
    if (!fs::exists(target, ec)) {
        return false;
    }
    return std::any_of(sources.begin(), sources.end(), [&](const fs::path& source) {
        std::error_code e;
        return fs::equivalent(target, source, e);
    });
}

} // namespace

std::vector<DescribedPhoto> plan_described_photos(const Json& project) {
    std::vector<DescribedPhoto> plan;
    const auto images = project.find("images");
    if (images == project.end() || !images->is_array()) {
        return plan;
    }
    // The names are keyed by the address of each entry, so lookups must use references into this
    // same array; a copied entry would not be found.
    const auto names = project::project_output_names(*images);
    std::vector<std::pair<const Json*, std::size_t>> ordered;
    for (std::size_t i = 0; i < images->size(); ++i) {
        const Json& entry = (*images)[i];
        if (names.contains(&entry) &&
            !project::strip_text(project::entry_string(entry, "description")).empty()) {
            ordered.emplace_back(&entry, i);
        }
    }
    // Stable, so entries with equal order numbers keep their document order; an entry without a
    // number sorts as 0.
    std::stable_sort(ordered.begin(), ordered.end(), [](const auto& a, const auto& b) {
        return project::entry_number(*a.first, "order_index").value_or(0) <
               project::entry_number(*b.first, "order_index").value_or(0);
    });
    for (const auto& [entry, index] : ordered) {
        DescribedPhoto photo;
        // The place in the project's images array, not in the sorted plan: the export uses it to
        // find the entry again.
        photo.index = index;
        photo.source = project::entry_string(*entry, "source_path");
        const Kind kind = kind_of(photo.source);
        photo.converted = kind == Kind::other;
        photo.sidecar = kind == Kind::heif;
        // Only the last extension is exchanged, so dots within the stem survive.
        photo.file_name =
            fs::path(names.at(entry)).replace_extension(extension_for(kind, photo.source)).string();
        plan.push_back(std::move(photo));
    }
    return plan;
}

// Lists the names as planned. The export can pick others when it renames, so these are the paths
// before conflicts are settled. A sidecar adds to the full name, as in "a.heic.xmp".
std::vector<fs::path> described_photo_paths(const std::vector<DescribedPhoto>& plan,
                                            const fs::path& out_dir) {
    std::vector<fs::path> paths;
    for (const DescribedPhoto& photo : plan) {
        paths.push_back(out_dir / photo.file_name);
        if (photo.sidecar) {
            paths.push_back(out_dir / (photo.file_name + ".xmp"));
        }
    }
    return paths;
}

// Matches by stem alone, so a copy with another extension counts as well, and the source pictures
// need not be opened to learn their formats.
std::vector<fs::path> described_photo_conflicts(const Json& project, const fs::path& out_dir) {
    const auto images = project.find("images");
    if (images == project.end() || !images->is_array()) {
        return {};
    }
    std::set<std::string> stems;
    for (const auto& [entry, name] : project::project_output_names(*images)) {
        if (!project::strip_text(project::entry_string(*entry, "description")).empty()) {
            stems.insert(fs::path(name).stem().string());
        }
    }
    std::vector<fs::path> found;
    std::error_code ec;
    // With the error code, a folder that cannot be opened gives an empty listing instead of an
    // exception.
    for (const auto& e : fs::directory_iterator(out_dir, ec)) {
        // A stem may hold dots itself ("my.trip_described"): try every dot.
        const std::string name = e.path().filename().string();
        // For "my.trip_described.heic.xmp" this tries "my", then "my.trip_described", which
        // matches. Starting at 1 passes over a leading dot, so the hidden partial of "a" is
        // compared as ".a" and does not match.
        for (auto dot = name.find('.', 1); dot != std::string::npos;
             dot = name.find('.', dot + 1)) {
            if (stems.contains(name.substr(0, dot))) {
                found.push_back(e.path());
                break;
            }
        }
    }
    // Directory order is unspecified; sorting makes the result repeatable.
    std::sort(found.begin(), found.end());
    return found;
}

// Makes the text fit the plain ASCII Exif field, while the XMP fields keep it in full. Accented
// letters lose their marks, so "Café" becomes "Cafe", and the fixed "C" locale keeps the result
// independent of the system language. Control characters such as line breaks turn into spaces.
std::string ascii_description(const std::string& text) {
    gchar* ascii = g_str_to_ascii(text.c_str(), "C");
    std::string out = ascii ? ascii : "";
    g_free(ascii);
    for (char& c : out) {
        if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) {
            c = ' ';
        }
    }
    return out;
}

void write_photo_description(const fs::path& file, const std::string& text,
                             const std::string& language) {
    init_exiv2();
    try {
        auto image = Exiv2::ImageFactory::open(file.string());
        // Must come before the changes: writeMetadata stores the whole set, so the picture's other
        // tags last only if they were read first.
        image->readMetadata();
        set_xmp(image->xmpData(), text, language);
        Exiv2::ExifData& exif = image->exifData();
        exif["Exif.Image.ImageDescription"] = ascii_description(text);
        if (exif.findKey(Exiv2::ExifKey("Exif.Image.Orientation")) != exif.end()) {
            // Expects pixels that are already upright; an old value left here would make viewers
            // turn them again. The cast gives the tag the 16-bit type that Exif prescribes for it.
            // A file without the tag does not gain one.
            exif["Exif.Image.Orientation"] = static_cast<uint16_t>(1);
        }
        image->writeMetadata();
    } catch (const Exiv2::AnyError& e) {
        throw std::runtime_error("Couldn't write the description into " + file.filename().string() +
                                 " (" + e.what() + ").");
    }
}

std::string description_xmp_packet(const std::string& text, const std::string& language) {
    init_exiv2();
    Exiv2::XmpData xmp;
    set_xmp(xmp, text, language);
    std::string packet;
    if (Exiv2::XmpParser::encode(packet, xmp, Exiv2::XmpParser::useCompactFormat) != 0) {
        throw std::runtime_error("Couldn't make the description's XMP sidecar.");
    }
    return packet;
}

std::vector<fs::path> export_described_photos(const fs::path& project_path, const fs::path& out_dir,
                                              const std::string& on_conflict, const Callbacks& cb) {
    const Json project = read_sanitized_project(project_path, cb);
    const std::string language = project::description_language(project);
    const std::vector<DescribedPhoto> plan = plan_described_photos(project);
    if (plan.empty()) {
        cb.log("No approved pictures with descriptions to export.");
        return {};
    }
    fs::create_directories(out_dir);
    // Gathered for the whole plan, since a target may coincide with the source of another picture
    // that is still to be read.
    std::vector<fs::path> sources;
    for (const DescribedPhoto& photo : plan) {
        sources.push_back(photo.source);
    }

    std::vector<fs::path> written;
    for (std::size_t k = 0; k < plan.size(); ++k) {
        // Asked between pictures only, so the one in progress is finished; copies already made
        // stay and are returned.
        if (cb.cancelled()) {
            cb.log("Cancelled.");
            break;
        }
        const DescribedPhoto& photo = plan[k];
        const Json& entry = project["images"][photo.index];
        const std::string text = project::strip_text(project::entry_string(entry, "description"));
        fs::path target = out_dir / photo.file_name;
        // The sidecar shares the picture's name, so its ending, such as ".heic.xmp", goes along
        // when a new name is sought.
        const std::vector<std::string> companions =
            photo.sidecar ? std::vector<std::string>{target.extension().string() + ".xmp"}
                          : std::vector<std::string>{};
        // Even when overwriting, a target that is one of the sources gets another name, or the
        // final rename would replace the user's own picture.
        if (on_conflict == "rename" || same_file_as_any(target, sources)) {
            target = media::unique_path(target, companions);
        }
        const fs::path partial = partial_beside(target);
        try {
            const Kind kind = kind_of(photo.source);
            if (kind == Kind::heif) {
                // Every HEIF reader applies the file's own rotation, so the copy stays as made.
                fs::copy_file(photo.source, partial, fs::copy_options::overwrite_existing);
            } else if (kind == Kind::other || needs_turning(photo.source)) {
                write_upright(photo.source, partial, kind);
            } else {
                fs::copy_file(photo.source, partial, fs::copy_options::overwrite_existing);
            }
            // A file copy takes over the source's permissions, and a read-only one would keep the
            // description from being written, so this must come first.
            fs::permissions(partial, fs::perms::owner_read | fs::perms::owner_write |
                                         fs::perms::group_read | fs::perms::others_read);
            if (photo.sidecar) {
                write_whole(fs::path(target.string() + ".xmp"),
                            description_xmp_packet(text, language));
            } else {
                write_photo_description(partial, text, language);
            }
            // Last, so that a picture appears under its final name only once its description is
            // stored. In the sidecar case the sidecar is already in place by then.
            fs::rename(partial, target);
            // Sidecars are not listed, unlike in described_photo_paths.
            written.push_back(target);
            cb.log("  Wrote " + target.filename().string());
        } catch (const std::exception& e) {
            std::error_code ec;
            // The error code form keeps a failed removal from throwing out of the handler and
            // ending the whole export.
            fs::remove(partial, ec);
            cb.log("  Skipped " + photo.source.filename().string() + " (" + e.what() + ")");
            cb.image(project::entry_int(entry, "id").value_or(0), "photo", "error",
                     Json{{"reason", e.what()}});
        }
        // Failed pictures count as well: after the third of four the fraction is 0.75, whatever
        // became of them.
        cb.fraction(static_cast<double>(k + 1) / static_cast<double>(plan.size()));
    }
    return written;
}

} // namespace tav::pipeline
