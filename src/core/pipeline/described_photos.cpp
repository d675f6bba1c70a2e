#include "core/pipeline/described_photos.h"

#include "core/imaging/intake.h"
#include "core/json_io.h"
#include "core/media/encode.h"
#include "core/pipeline/compose.h"
#include "core/project/document.h"
#include "core/project/entry.h"
#include "core/temp_folder.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <memory>
#include <stdexcept>
#include <sys/stat.h>
#include <unistd.h>
#include <vips/vips8>

namespace tav::pipeline {

namespace fs = std::filesystem;

namespace {

// Decides the copy's extension, whether it is converted and where its description goes; "other"
// covers each format without a branch of its own and files that no loader accepts.
enum class Kind { jpeg, png, tiff, webp, heif, other };

Kind kind_of_loader(const std::string& loader) {
    for (const auto& [prefix, kind] :
         {std::pair{"VipsForeignLoadJpeg", Kind::jpeg}, std::pair{"VipsForeignLoadPng", Kind::png},
          std::pair{"VipsForeignLoadTiff", Kind::tiff},
          std::pair{"VipsForeignLoadWebp", Kind::webp},
          std::pair{"VipsForeignLoadHeif", Kind::heif}}) {
        if (loader.starts_with(prefix)) {
            return kind;
        }
    }
    return Kind::other;
}

// The format by its decoder, not by its name (a PNG called photo.jpg is a PNG), from the header
// alone after the checks every picture passes. A picture that fails them is planned as one to
// convert; its export then says why it was not made.
Kind probe_kind(const fs::path& source) {
    try {
        return kind_of_loader(imaging::open_checked_picture(source).loader);
    } catch (const std::exception&) {
        return Kind::other;
    }
}

std::string lower(std::string text) {
    std::transform(text.begin(), text.end(), text.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return text;
}

// The copy's extension: the picture's own when it names its format, else the format's usual one.
std::string extension_for(Kind kind, const fs::path& source) {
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
        return own == ".heic" || own == ".heif" || own == ".avif" ? own : ".heic";
    case Kind::other:
        return ".png";
    }
    return ".png";
}

// The format a planned copy is written in, from its name.
Kind planned_kind(const DescribedPhoto& photo) {
    if (photo.converted) {
        return Kind::other;
    }
    const std::string ext = lower(fs::path(photo.file_name).extension().string());
    if (ext == ".jpg" || ext == ".jpeg") {
        return Kind::jpeg;
    }
    if (ext == ".tif" || ext == ".tiff") {
        return Kind::tiff;
    }
    if (ext == ".webp") {
        return Kind::webp;
    }
    if (ext == ".heic" || ext == ".heif" || ext == ".avif") {
        return Kind::heif;
    }
    return Kind::png;
}

fs::path sidecar_of(const fs::path& copy) {
    return fs::path(copy.string() + ".xmp");
}

// The user asked to stop: the copy in progress is abandoned.
class ExportCancelled : public std::runtime_error {
public:
    ExportCancelled() : std::runtime_error("Cancelled.") {}
};

std::runtime_error write_error(const fs::path& file, int error) {
    return std::runtime_error("Couldn't write " + file.filename().string() + ": " +
                              std::strerror(error) + ".");
}

// Called by the image library as it computes a copy: a cancel stops the computation at once.
void stop_when_cancelled(VipsImage* image, VipsProgress*, void* callbacks) {
    if (static_cast<const Callbacks*>(callbacks)->cancelled()) {
        vips_image_set_kill(image, TRUE);
    }
}

// Encodes `image` into `target` (an existing file of ours) in the format its name gives.
void save_image(const vips::VImage& picture, const fs::path& target, Kind kind,
                const Callbacks& cb) {
    auto options = vips::VImage::option();
    if (kind == Kind::jpeg || kind == Kind::webp) {
        options->set("Q", 95);
    } else if (kind == Kind::heif) {
        options->set("Q", 90);
    } else if (kind == Kind::tiff) {
        options->set("compression", VIPS_FOREIGN_TIFF_COMPRESSION_LZW);
    }
    vips::VImage image = picture.copy();
    vips_image_set_progress(image.get_image(), TRUE);
    g_signal_connect(image.get_image(), "eval", G_CALLBACK(stop_when_cancelled),
                     const_cast<Callbacks*>(&cb));
    try {
        image.write_to_file(target.c_str(), options);
    } catch (const vips::VError& e) {
        vips_error_clear();
        if (cb.cancelled()) {
            throw ExportCancelled();
        }
        throw std::runtime_error("Couldn't write " + target.filename().string() + " (" + e.what() +
                                 ").");
    }
    if (cb.cancelled()) {
        throw ExportCancelled();
    }
}

// The checked picture's bytes, exactly as they were when it was checked, into `target`.
void copy_bytes(const imaging::CheckedPicture& from, const fs::path& target,
                const std::string& name, const Callbacks& cb) {
    const UniqueFd out(::open(target.c_str(), O_WRONLY | O_TRUNC | O_CLOEXEC | O_NOFOLLOW));
    if (!out) {
        throw write_error(target, errno);
    }
    std::vector<char> buffer(1 << 20);
    std::uint64_t done = 0;
    while (done < from.size) {
        if (cb.cancelled()) {
            throw ExportCancelled();
        }
        const auto want =
            static_cast<std::size_t>(std::min<std::uint64_t>(buffer.size(), from.size - done));
        const ssize_t n = ::pread(from.fd.get(), buffer.data(), want, static_cast<off_t>(done));
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            throw std::runtime_error(name + " changed while it was being copied.");
        }
        for (ssize_t written = 0; written < n;) {
            const ssize_t w =
                ::write(out.get(), buffer.data() + written, static_cast<std::size_t>(n - written));
            if (w < 0 && errno != EINTR) {
                throw write_error(target, errno);
            }
            written += std::max<ssize_t>(w, 0);
        }
        done += static_cast<std::uint64_t>(n);
    }
    char extra = 0;
    if (::pread(from.fd.get(), &extra, 1, static_cast<off_t>(done)) > 0) {
        throw std::runtime_error(name + " changed while it was being copied.");
    }
}

// This process's umask, read without changing it (changing it would race other threads);
// owner-only when it cannot be read.
mode_t current_umask() {
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line)) {
        if (line.rfind("Umask:", 0) == 0) {
            try {
                return static_cast<mode_t>(std::stoul(line.substr(6), nullptr, 8) & 0777);
            } catch (const std::exception&) {
                break;
            }
        }
    }
    return 077;
}

// A copy takes the original's read and write bits, narrowed by the umask: never more open than
// the picture it copies, nor than the user's own setting.
void set_copy_mode(const fs::path& file, unsigned original_mode) {
    const mode_t mode = static_cast<mode_t>(original_mode & 0666) & ~current_umask();
    const UniqueFd fd(::open(file.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
    if (!fd || ::fchmod(fd.get(), mode) != 0) {
        throw write_error(file, errno);
    }
}

// What a name points at, whatever the path that leads there.
using FileId = std::pair<dev_t, ino_t>;

std::optional<FileId> file_id(const fs::path& path) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) {
        return std::nullopt;
    }
    return FileId{st.st_dev, st.st_ino};
}

bool name_taken(const fs::path& path) {
    struct stat st {};
    return ::lstat(path.c_str(), &st) == 0;
}

// The files an export never writes over: the project's pictures (every entry's and every skipped
// picture's, whatever its state), the pictures it reads and the copies it has made.
class Untouchable {
public:
    explicit Untouchable(const Json& project) {
        for (const char* list : {"images", "skipped"}) {
            const auto items = project.find(list);
            if (items != project.end() && items->is_array()) {
                for (const Json& item : *items) {
                    add(entry_source_file(item));
                }
            }
        }
    }
    void add(const fs::path& path) {
        if (const auto id = file_id(path)) {
            ids_.insert(*id);
        }
    }
    void add(int fd) {
        struct stat st {};
        if (::fstat(fd, &st) == 0) {
            ids_.insert({st.st_dev, st.st_ino});
        }
    }
    bool contains(const fs::path& path) const {
        const auto id = file_id(path);
        return id && ids_.contains(*id);
    }

private:
    std::set<FileId> ids_;
};

// Where a finished copy goes, and whether the file already there gives way to it.
struct Placement {
    fs::path copy;
    bool replace = false;
};

class Placer {
public:
    Placer(const PhotoExportOptions& options, Untouchable& untouchable)
        : options_(options), untouchable_(untouchable) {}

    // Puts the finished copy (and, made by `make_sidecar` for the name chosen, its sidecar) in
    // place under `wanted` or, where that may not be replaced, the first free numbered name.
    // Returns the name used.
    fs::path
    place(PartialFile& copy, const fs::path& wanted,
          const std::function<std::unique_ptr<PartialFile>(const fs::path&)>& make_sidecar) {
        for (int attempt = 0; attempt < 1000; ++attempt) {
            const Placement where = choose(wanted, static_cast<bool>(make_sidecar));
            if (make_sidecar) {
                const auto sidecar = make_sidecar(sidecar_of(where.copy));
                if (!sidecar->place(sidecar_of(where.copy), where.replace)) {
                    continue; // the name was taken meanwhile
                }
            }
            if (copy.place(where.copy, where.replace)) {
                untouchable_.add(where.copy);
                return where.copy;
            }
            if (make_sidecar) {
                ::unlink(sidecar_of(where.copy).c_str()); // ours, under a name that was free
            }
        }
        throw std::runtime_error("No free name was found for " + wanted.filename().string() + ".");
    }

private:
    // Whether the file at `target` (which exists) may be replaced.
    bool may_replace(const fs::path& target) const {
        struct stat st {};
        if (options_.on_conflict != project::OnConflict::Overwrite ||
            untouchable_.contains(target) || ::lstat(target.c_str(), &st) != 0 ||
            !(S_ISREG(st.st_mode) || S_ISLNK(st.st_mode))) {
            return false;
        }
        return !options_.replace_names ||
               options_.replace_names->contains(target.filename().string());
    }

    Placement choose(const fs::path& wanted, bool with_sidecar) const {
        const fs::path sidecar = sidecar_of(wanted);
        const bool copy_taken = name_taken(wanted);
        const bool sidecar_taken = with_sidecar && name_taken(sidecar);
        if (!copy_taken && !sidecar_taken) {
            return {wanted, false};
        }
        if ((!copy_taken || may_replace(wanted)) && (!sidecar_taken || may_replace(sidecar))) {
            return {wanted, true};
        }
        const std::vector<std::string> companions =
            with_sidecar ? std::vector<std::string>{wanted.extension().string() + ".xmp"}
                         : std::vector<std::string>{};
        return {media::unique_path(wanted, companions), false};
    }

    const PhotoExportOptions& options_;
    Untouchable& untouchable_;
};

void write_file(const fs::path& file, const std::string& text) {
    const UniqueFd fd(::open(file.c_str(), O_WRONLY | O_TRUNC | O_CLOEXEC | O_NOFOLLOW));
    if (!fd || ::write(fd.get(), text.data(), text.size()) != static_cast<ssize_t>(text.size())) {
        throw write_error(file, errno);
    }
}

// The approved, described pictures whose file is gone: no copy can be made, and the user hears of
// each rather than finding it missing.
std::vector<const Json*> missing_pictures(const Json& project) {
    std::vector<const Json*> missing;
    const auto images = project.find("images");
    if (images == project.end() || !images->is_array()) {
        return missing;
    }
    const auto names = project::project_output_names(*images);
    for (const Json& entry : *images) {
        const project::EntryView view(entry);
        if (view.approved() && !names.contains(&entry) &&
            !project::strip_text(view.description()).empty()) {
            missing.push_back(&entry);
        }
    }
    return missing;
}

// File names need not be UTF-8; what is reported must be.
std::string shown_name(const fs::path& file) {
    return repair_utf8(file.filename().string());
}

// Makes one copy; returns where it went. `fit` says how much of the text its metadata holds.
fs::path export_one(const DescribedPhoto& photo, const std::string& text,
                    const std::string& language, const fs::path& out_dir, Placer& placer,
                    Untouchable& untouchable, DescriptionFit& fit, const Callbacks& cb) {
    const std::string name = photo.source.filename().string();
    const imaging::CheckedPicture checked = imaging::open_checked_picture(photo.source);
    untouchable.add(checked.fd.get());
    const Kind kind = planned_kind(photo);
    if (kind != Kind::other && kind_of_loader(checked.loader) != kind) {
        throw std::runtime_error(name + " changed since the export began.");
    }
    const fs::path wanted = out_dir / photo.file_name;
    PartialFile copy(wanted);
    if (kind == Kind::other) {
        save_image(imaging::load_oriented(photo.source), copy.path(), kind, cb);
    } else if (checked.orientation == 1) {
        copy_bytes(checked, copy.path(), name, cb);
    } else {
        // Viewers differ in whether they honour an orientation tag (most ignore a PNG's, many a
        // TIFF's or a HEIF's EXIF one): only turned pixels are upright everywhere.
        save_image(imaging::upright_as_stored(checked), copy.path(), kind, cb);
    }
    fit = DescriptionFit::whole;
    std::function<std::unique_ptr<PartialFile>(const fs::path&)> make_sidecar;
    if (photo.sidecar) {
        make_sidecar = [packet = description_xmp_packet(text, language),
                        &checked](const fs::path& target) {
            auto sidecar = std::make_unique<PartialFile>(target);
            write_file(sidecar->path(), packet);
            set_copy_mode(sidecar->path(), checked.mode);
            return sidecar;
        };
    } else {
        fit = write_photo_description(copy.path(), text, language);
    }
    set_copy_mode(copy.path(), checked.mode);
    return placer.place(copy, wanted, make_sidecar);
}

} // namespace

std::vector<DescribedPhoto> plan_described_photos(const Json& project) {
    std::vector<DescribedPhoto> plan;
    const auto images = project.find("images");
    if (images == project.end() || !images->is_array()) {
        return plan;
    }
    const auto names = project::project_output_names(*images);
    std::vector<std::pair<const Json*, std::size_t>> ordered;
    for (std::size_t i = 0; i < images->size(); ++i) {
        const Json& entry = (*images)[i];
        if (names.contains(&entry) &&
            !project::strip_text(project::EntryView(entry).description()).empty()) {
            ordered.emplace_back(&entry, i);
        }
    }
    std::stable_sort(ordered.begin(), ordered.end(), [](const auto& a, const auto& b) {
        return project::EntryView(*a.first).order_index() <
               project::EntryView(*b.first).order_index();
    });
    for (const auto& [entry, index] : ordered) {
        DescribedPhoto photo;
        photo.index = index;
        photo.source = entry_source_file(*entry);
        const Kind kind = probe_kind(photo.source);
        photo.converted = kind == Kind::other;
        photo.sidecar = kind == Kind::heif;
        photo.file_name =
            fs::path(names.at(entry)).replace_extension(extension_for(kind, photo.source)).string();
        plan.push_back(std::move(photo));
    }
    return plan;
}

std::vector<fs::path> described_photo_conflicts(const Json& project, const fs::path& out_dir) {
    const auto images = project.find("images");
    if (images == project.end() || !images->is_array()) {
        return {};
    }
    std::set<std::string> stems;
    for (const auto& [entry, name] : project::project_output_names(*images)) {
        if (!project::strip_text(project::EntryView(*entry).description()).empty()) {
            stems.insert(fs::path(name).stem().string());
        }
    }
    const Untouchable untouchable(project);
    std::vector<fs::path> found;
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(out_dir, ec)) {
        // A stem may hold dots itself ("my.trip_described"): try every dot.
        const std::string name = e.path().filename().string();
        for (auto dot = name.find('.', 1); dot != std::string::npos;
             dot = name.find('.', dot + 1)) {
            if (stems.contains(name.substr(0, dot))) {
                if (!untouchable.contains(e.path())) {
                    found.push_back(e.path());
                }
                break;
            }
        }
    }
    std::sort(found.begin(), found.end());
    return found;
}

PhotoExportResult export_described_photos(const fs::path& project_path, const fs::path& out_dir,
                                          const PhotoExportOptions& options, const Callbacks& cb) {
    const Json project = read_sanitized_project(project_path, cb);
    const std::string language = project::description_language(project);
    const std::vector<DescribedPhoto> plan = plan_described_photos(project);
    const std::vector<const Json*> missing = missing_pictures(project);
    PhotoExportResult result;
    result.planned = plan.size() + missing.size();
    for (const Json* entry : missing) {
        const std::string shown = shown_name(entry_source_file(*entry));
        result.skipped.push_back(shown + ": source image missing");
        cb.log("  Skipped " + shown + " (source image missing)");
        cb.image(project::EntryView(*entry).id(), "photo", "error",
                 Json{{"reason", "source image missing"}});
    }
    if (plan.empty()) {
        if (missing.empty()) {
            cb.log("No approved pictures with descriptions to export.");
        }
        return result;
    }
    fs::create_directories(out_dir);
    Untouchable untouchable(project);
    Placer placer(options, untouchable);
    for (std::size_t k = 0; k < plan.size(); ++k) {
        if (cb.cancelled()) {
            result.cancelled = true;
            break;
        }
        const DescribedPhoto& photo = plan[k];
        const Json& entry = project["images"][photo.index];
        const std::string text = project::strip_text(project::EntryView(entry).description());
        try {
            DescriptionFit fit = DescriptionFit::whole;
            const fs::path copy =
                export_one(photo, text, language, out_dir, placer, untouchable, fit, cb);
            result.written.push_back(copy);
            cb.log("  Wrote " + copy.filename().string());
            if (fit == DescriptionFit::once) {
                cb.log("  Note: the description of " + copy.filename().string() +
                       " is too long for its metadata to hold in every field; it is stored once, "
                       "as the alt text, and the other fields say where it is.");
            }
        } catch (const ExportCancelled&) {
            result.cancelled = true;
            break;
        } catch (const std::exception& e) {
            const std::string shown = shown_name(photo.source);
            const std::string reason = repair_utf8(e.what());
            result.skipped.push_back(shown + ": " + reason);
            cb.log("  Skipped " + shown + " (" + reason + ")");
            cb.image(project::EntryView(entry).id(), "photo", "error", Json{{"reason", reason}});
        }
        cb.fraction(static_cast<double>(k + 1) / static_cast<double>(plan.size()));
    }
    if (result.cancelled) {
        cb.log("Cancelled.");
    }
    return result;
}

} // namespace tav::pipeline
