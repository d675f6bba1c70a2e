/*
 * Turns a picture entry and an output size into a finished RGB frame, then stores such frames as
 * PNG thumbnails or PPM stills. The framing plan comes from resolve_render; render_framed loads
 * the base picture at a sufficient scale, cuts out the planned region, resamples it and lays it on
 * a blurred or single-colour canvas. resample_lanczos does the scaling for the paste, for cover
 * and for the blurred filler, choosing between libvips and a separable pass written here.
 * Thumbnails are encoded in memory first and reach their path by a rename.
 */
#include "core/imaging/render.h"

#include "core/config.h"
#include "core/disk_space.h"
#include "core/imaging/intake.h"
#include "core/source_file.h"

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <random>
#include <stdexcept>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace tav::imaging {

namespace fs = std::filesystem;
using vips::VImage;

namespace {

constexpr double kPi = 3.14159265358979323846;

// Judges by band count alone: 2 is grey with alpha, 4 or more is colour with alpha. A four-band
// picture must therefore be RGBA by the time it gets here, which render_framed relies on when it
// calls normalise_layout.
bool has_alpha(const VImage& image) {
    return image.bands() == 2 || image.bands() >= 4;
}

double lanczos3(double x) {
    x = std::fabs(x);
    // At zero the formula below would be 0/0; its limit there is 1.
    if (x < 1e-12) {
        return 1.0;
    }
    if (x >= 3.0) {
        return 0.0;
    }
    const double px = kPi * x;
    return 3.0 * std::sin(px) * std::sin(px / 3.0) / (px * px);
}

// The taps of one output position of a separable resample along one axis.
struct Taps {
    // Index of the first input pixel used; weights[k] belongs to input pixel first + k, and the
    // weights add up to 1.
    int first = 0;
    std::vector<double> weights;
};

// Lanczos-3 coefficients mapping pixel centres onto each other; when shrinking, the kernel is
// widened by the factor so that every input pixel contributes.
std::vector<Taps> lanczos_taps(int in_size, int out_size) {
    const double scale = static_cast<double>(in_size) / out_size;
    // Enlarging keeps the kernel at its natural width of three input pixels either side. Halving
    // 100 pixels to 50 gives a scale of 2 and a support of 6.
    const double filter_scale = std::max(1.0, scale);
    const double support = 3.0 * filter_scale;
    std::vector<Taps> taps(static_cast<std::size_t>(out_size));
    for (int x = 0; x < out_size; ++x) {
        // Centres are measured in input pixels. For 100 to 50, output 10 has its centre at 21, so
        // lo is 15 and hi is 27: twelve taps, whose kernel arguments run from -2.75 to 2.75.
        const double centre = (x + 0.5) * scale;
        const int lo = std::max(static_cast<int>(centre - support + 0.5), 0);
        const int hi = std::min(static_cast<int>(centre + support + 0.5), in_size);
        Taps& t = taps[static_cast<std::size_t>(x)];
        t.first = lo;
        double sum = 0.0;
        for (int i = lo; i < hi; ++i) {
            const double w = lanczos3((i - centre + 0.5) / filter_scale);
            t.weights.push_back(w);
            sum += w;
        }
        // Should the window hold no input pixel, the nearest one is taken whole, so there is
        // always at least one tap and the division below has a usable sum.
        if (t.weights.empty()) {
            t.first = std::clamp(static_cast<int>(centre), 0, in_size - 1);
            t.weights.push_back(1.0);
            sum = 1.0;
        }
        // Near a border the window is cut off and its raw weights no longer add up to the usual
        // total. Dividing by their sum keeps a flat area at its exact value right up to the edge.
        for (double& w : t.weights) {
            w /= sum;
        }
    }
    return taps;
}

// libvips resamples only downwards with a Lanczos kernel; this separable pass serves the pictures
// that must grow.
VImage lanczos_separable(const VImage& image, int width, int height) {
    // Working in float keeps the fractions and the overshoot of the negative lobes between the two
    // passes; rounding and clipping wait until the caller restores the format.
    const VImage in = image.cast(VIPS_FORMAT_FLOAT);
    const int in_w = in.width();
    const int in_h = in.height();
    const int bands = in.bands();
    std::size_t size = 0;
    // write_to_memory hands over a buffer that the caller must release with g_free, so the samples
    // are copied into a vector and the buffer is freed at once.
    float* raw = static_cast<float*>(in.write_to_memory(&size));
    std::vector<float> source(raw, raw + size / sizeof(float));
    g_free(raw);

    const auto htaps = lanczos_taps(in_w, width);
    // The horizontal pass comes first and leaves an image of the new width but still the old
    // height; the vertical pass then reads only from this.
    std::vector<float> rows(static_cast<std::size_t>(in_h) * width * bands);
    for (int y = 0; y < in_h; ++y) {
        const float* src = &source[static_cast<std::size_t>(y) * in_w * bands];
        float* dst = &rows[static_cast<std::size_t>(y) * width * bands];
        for (int x = 0; x < width; ++x) {
            const Taps& t = htaps[static_cast<std::size_t>(x)];
            for (int b = 0; b < bands; ++b) {
                double acc = 0.0;
                for (std::size_t k = 0; k < t.weights.size(); ++k) {
                    acc += t.weights[k] * src[(t.first + static_cast<int>(k)) * bands + b];
                }
                dst[x * bands + b] = static_cast<float>(acc);
            }
        }
    }
    const auto vtaps = lanczos_taps(in_h, height);
    const std::size_t out_bytes = static_cast<std::size_t>(width) * height * bands * sizeof(float);
    // This must come from g_malloc because new_from_memory_steal takes ownership and the image
    // later releases it with g_free. It must not be freed here.
    auto* out = static_cast<float*>(g_malloc(out_bytes));
    const std::size_t stride = static_cast<std::size_t>(width) * bands;
    for (int y = 0; y < height; ++y) {
        const Taps& t = vtaps[static_cast<std::size_t>(y)];
        float* dst = out + static_cast<std::size_t>(y) * stride;
        std::fill(dst, dst + stride, 0.0f);
        // Whole weighted rows are added up instead of walking down each column, so memory is read
        // in sequence.
        for (std::size_t k = 0; k < t.weights.size(); ++k) {
            const float* src = &rows[(static_cast<std::size_t>(t.first) + k) * stride];
            const auto w = static_cast<float>(t.weights[k]);
            for (std::size_t i = 0; i < stride; ++i) {
                dst[i] += w * src[i];
            }
        }
    }
    VImage result =
        VImage::new_from_memory_steal(out, out_bytes, width, height, bands, VIPS_FORMAT_FLOAT);
    // An image made from raw memory does not know the colour meaning of its bands, so the source's
    // interpretation is carried over for the steps that follow.
    return result.copy(VImage::option()->set("interpretation", image.interpretation()));
}

// Trims or extends (by repeating the edge) a result that rounding left a pixel off.
VImage exact_size(VImage image, int width, int height) {
    // The two axes are handled independently: a result one pixel too wide and one too short is
    // cropped first and then extended.
    if (image.width() > width || image.height() > height) {
        image = image.crop(0, 0, std::min(width, image.width()), std::min(height, image.height()));
    }
    if (image.width() < width || image.height() < height) {
        image = image.embed(0, 0, width, height, VImage::option()->set("extend", VIPS_EXTEND_COPY));
    }
    return image;
}

VImage to_uchar(const VImage& image) {
    if (image.format() == VIPS_FORMAT_UCHAR) {
        return image;
    }
    // The cast alone would cut off fractions, turning 127.9 into 127, hence the rounding first.
    // The cast also clips to 0-255, which catches Lanczos overshoot.
    return image.round(VIPS_OPERATION_ROUND_RINT).cast(VIPS_FORMAT_UCHAR);
}

// Drops alpha and widens greyscale: the filler and opaque pastes are plain RGB.
VImage to_rgb(const VImage& image) {
    VImage rgb = image;
    // Covers grey with and without alpha: only band 0 is used, three times over.
    if (rgb.bands() <= 2) {
        const VImage grey = rgb.extract_band(0);
        rgb = VImage::bandjoin({grey, grey, grey});
    } else if (rgb.bands() > 3) {
        rgb = rgb.extract_band(0, VImage::option()->set("n", 3));
    }
    return rgb.copy(VImage::option()->set("interpretation", VIPS_INTERPRETATION_sRGB));
}

VImage solid(int width, int height, const std::array<int, 3>& rgb) {
    return VImage::black(width, height)
        .new_from_image(std::vector<double>{
            static_cast<double>(rgb[0]), static_cast<double>(rgb[1]), static_cast<double>(rgb[2])})
        .cast(VIPS_FORMAT_UCHAR)
        .copy(VImage::option()->set("interpretation", VIPS_INTERPRETATION_sRGB));
}

// Divisor of the output size at which the blur is computed: a Gaussian this wide leaves nothing
// that a grid a quarter of its deviation apart cannot hold, and blurring 1920 x 1080 directly
// costs about a second.
int blur_divisor(double sigma) {
    // A deviation of 40 gives 10; anything below 8 gives 1, which means blurring at full output
    // size.
    return std::max(1, static_cast<int>(std::floor(sigma / 4.0)));
}

// The whole picture covering the canvas, blurred with a Gaussian of PAD_BLUR_RADIUS output pixels.
VImage blurred_cover(const VImage& rgb, int out_w, int out_h) {
    const double sigma = config::get_float("PAD_BLUR_RADIUS");
    // Written as a negation so that NaN also takes the unblurred path, along with zero and
    // negative radii.
    if (!(sigma > 0.0)) {
        return cover(rgb, out_w, out_h);
    }
    const int d = blur_divisor(sigma);
    // Rounds up so that the small grid is never short of the canvas. For 1920 x 1080 and a
    // deviation of 40, d is 10, the grid is 192 x 108 and the deviation on it becomes 4. The two
    // axis ratios are averaged because rounding up can make them differ slightly.
    const int small_w = std::max(1, (out_w + d - 1) / d);
    const int small_h = std::max(1, (out_h + d - 1) / d);
    const double small_sigma =
        sigma * 0.5 * (static_cast<double>(small_w) / out_w + static_cast<double>(small_h) / out_h);
    // The grid is a few hundred pixels at most, so it is shrunk and blurred in floating point:
    // the 8-bit paths would first compile a vector program for every call (several milliseconds
    // a thumbnail, more than the rest of its framing).
    const VImage small =
        cover(rgb.cast(VIPS_FORMAT_FLOAT), small_w, small_h)
            .gaussblur(
                small_sigma,
                VImage::option()->set("min_ampl", 0.01)->set("precision", VIPS_PRECISION_FLOAT))
            .copy_memory();
    return to_uchar(resample_lanczos(small, out_w, out_h));
}

// Anything missing, not a number or not finite counts as 1, and the clamp keeps the conversion to
// int in range. In needed_scale such a small size drives the filler's share up, so an unknown size
// leads to loading more resolution, not less.
int stored_dimension(const Json& entry, const char* key) {
    const auto it = entry.find(key);
    if (it == entry.end() || !it->is_number()) {
        return 1;
    }
    const double v = std::trunc(it->get<double>());
    return std::isfinite(v) ? static_cast<int>(std::clamp(v, 1.0, 1e9)) : 1;
}

// The share of the source's full resolution that the plan needs: the paste, and the filler at the
// resolution it is blurred at.
double needed_scale(const Json& entry, const RenderPlan& plan) {
    // The axis that needs more detail decides. Pasting a 4000 x 3000 region at 1440 x 1080 needs
    // 0.36; a filler covering 1920 x 1080 from the same picture needs 0.48, but only 0.048 when
    // blurred on a grid ten times smaller, so 0.36 is returned.
    const double paste =
        std::max(static_cast<double>(plan.paste_size.width) / plan.src_box.width(),
                 static_cast<double>(plan.paste_size.height) / plan.src_box.height());
    double filler = 0.0;
    if (plan.pad_style == "blur") {
        const double w = stored_dimension(entry, "source_width");
        const double h = stored_dimension(entry, "source_height");
        filler = std::max(plan.out_w / w, plan.out_h / h) /
                 blur_divisor(config::get_float("PAD_BLUR_RADIUS"));
    }
    return std::min(1.0, std::max(paste, filler));
}

VImage load_base(const Json& entry, const RenderPlan& plan) {
    const fs::path source = entry_source_file(entry);
    if (source.empty()) {
        throw std::invalid_argument("The picture entry names no source file.");
    }
    return load_oriented_reduced(source, needed_scale(entry, plan));
}

// Writes bytes under a temporary name beside the target, then renames it over the target, so a
// reader never sees half a file.
void write_replacing(const fs::path& target, const void* data, std::size_t size) {
    static thread_local std::mt19937_64 random{std::random_device{}()};
    const fs::path temp = target.parent_path() / ("." + target.filename().string() + ".tmp" +
                                                  std::to_string(random() % 1000000000ULL));
    // O_EXCL makes the open fail instead of writing into a file that already has this name. The
    // temporary file sits in the target's own folder because rename cannot cross file systems.
    const int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
    if (fd < 0) {
        throw std::runtime_error("Could not write " + target.string() + ": " +
                                 std::strerror(errno) + ".");
    }
    const auto* p = static_cast<const char*>(data);
    std::size_t left = size;
    while (left > 0) {
        // write may accept fewer bytes than asked, so the loop advances by what was taken; an
        // interrupted call is simply repeated.
        const ssize_t n = ::write(fd, p, left);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            // Saved first, since close and unlink may overwrite errno before the message is built.
            const int error = errno;
            ::close(fd);
            ::unlink(temp.c_str());
            throw std::runtime_error("Could not write " + target.string() + ": " +
                                     std::strerror(error) + ".");
        }
        p += n;
        left -= static_cast<std::size_t>(n);
    }
    // The result of close counts too, because some file systems report a failed write only then;
    // the target is replaced only after it succeeds.
    if (::close(fd) != 0 || ::rename(temp.c_str(), target.c_str()) != 0) {
        const int error = errno;
        ::unlink(temp.c_str());
        throw std::runtime_error("Could not write " + target.string() + ": " +
                                 std::strerror(error) + ".");
    }
}

} // namespace

Size thumb_dims(std::string_view aspect_ratio) {
    const Size out = target_dims(aspect_ratio);
    const int edge = static_cast<int>(std::max<long long>(1, config::get_int("THUMB_LONG_EDGE")));
    // The long side is set to the edge exactly and the other follows in proportion, at least 1.
    // With an edge of 200 and a 1920 x 1080 target the height is 112.5, which rounds to the even
    // 112.
    if (out.width >= out.height) {
        const double h = static_cast<double>(edge) * out.height / out.width;
        return {edge, static_cast<int>(std::max<long long>(1, round_half_even(h)))};
    }
    const double w = static_cast<double>(edge) * out.width / out.height;
    return {static_cast<int>(std::max<long long>(1, round_half_even(w))), edge};
}

std::array<int, 3> parse_hex_color(std::string_view text) {
    auto digit = [](char c) -> int {
        if (c >= '0' && c <= '9') {
            return c - '0';
        }
        if (c >= 'a' && c <= 'f') {
            return c - 'a' + 10;
        }
        if (c >= 'A' && c <= 'F') {
            return c - 'A' + 10;
        }
        return -1;
    };
    if ((text.size() != 4 && text.size() != 7) || text[0] != '#') {
        return {0, 0, 0};
    }
    std::array<int, 6> d{};
    const std::size_t n = text.size() - 1;
    for (std::size_t i = 0; i < n; ++i) {
        d[i] = digit(text[i + 1]);
        if (d[i] < 0) {
            return {0, 0, 0};
        }
    }
    // Multiplying by 17 doubles a hex digit, so "#f80" gives 255, 136, 0, the same as "#ff8800".
    if (n == 3) {
        return {d[0] * 17, d[1] * 17, d[2] * 17};
    }
    return {d[0] * 16 + d[1], d[2] * 16 + d[3], d[4] * 16 + d[5]};
}

VImage resample_lanczos(const VImage& image, int width, int height) {
    if (width < 1 || height < 1) {
        throw std::invalid_argument("A picture cannot be resampled to less than one pixel.");
    }
    if (image.width() == width && image.height() == height) {
        return image;
    }
    const bool alpha = has_alpha(image);
    const VipsBandFormat format = image.format();
    // Colour is multiplied by its alpha before filtering and divided by it afterwards, so the
    // filter averages colours by how visible they are. Both steps must stay paired around the
    // resize.
    const VImage in = alpha ? image.premultiply() : image;
    VImage out;
    // libvips is used only when neither side grows. A picture that shrinks on one axis and grows
    // on the other goes through the separable pass, whose kernel widens per axis.
    if (width <= in.width() && height <= in.height()) {
        out = in.resize(static_cast<double>(width) / in.width(),
                        VImage::option()
                            ->set("vscale", static_cast<double>(height) / in.height())
                            ->set("kernel", VIPS_KERNEL_LANCZOS3));
    } else {
        out = lanczos_separable(in, width, height);
    }
    out = exact_size(out, width, height);
    if (alpha) {
        out = out.unpremultiply();
    }
    if (out.format() != format) {
        out = format == VIPS_FORMAT_UCHAR ? to_uchar(out) : out.cast(format);
    }
    return out;
}

VImage cover(const VImage& image, int width, int height) {
    const double w = image.width();
    const double h = image.height();
    // The larger ratio leaves no gap. Covering 200 x 200 from 400 x 300 takes 0.667, giving 267 x
    // 200, and the crop then starts at x = 33. The max with the target guards against rounding to
    // a size smaller than the crop.
    const double factor = std::max(width / w, height / h);
    const int scaled_w = std::max<int>(width, static_cast<int>(round_half_even(w * factor)));
    const int scaled_h = std::max<int>(height, static_cast<int>(round_half_even(h * factor)));
    const VImage scaled = resample_lanczos(image, scaled_w, scaled_h);
    return scaled.crop((scaled_w - width) / 2, (scaled_h - height) / 2, width, height);
}

VImage render_framed(const Json& entry, int out_w, int out_h,
                     const std::optional<VImage>& base_img) {
    const RenderPlan plan = resolve_render(entry, out_w, out_h);
    VImage base = base_img ? *base_img : load_base(entry, plan);
    // From here on the base is 8-bit with 1, 3 or 4 bands, which the alpha test and the paste
    // below depend on.
    if (base.format() != VIPS_FORMAT_UCHAR || base.bands() == 2 || base.bands() > 4) {
        base = normalise_layout(base);
    }

    // The crop is normalised, so the same rectangle is found on a base of any resolution.
    Json on_base = entry.is_object() ? entry : Json::object();
    // Only the source rectangle is taken from this second plan. Paste size, offset and padding
    // stay with the first, which was worked out from the entry's own stored size.
    on_base["source_width"] = base.width();
    on_base["source_height"] = base.height();
    const Box box = resolve_render(on_base, out_w, out_h).src_box;
    const VImage region = base.crop(box.left, box.top, box.width(), box.height());
    const VImage scaled = resample_lanczos(region, plan.paste_size.width, plan.paste_size.height);

    // The blurred filler uses the whole base, not just the cropped region.
    VImage canvas = plan.pad_style == "blur" ? blurred_cover(to_rgb(base), out_w, out_h)
                                             : solid(out_w, out_h, parse_hex_color(plan.pad_color));
    const int x = plan.paste_offset.x;
    const int y = plan.paste_offset.y;
    // A transparent paste lets the canvas show through. The composite carries an alpha band, so
    // only its first three bands are kept.
    if (scaled.bands() == 4) {
        canvas = to_uchar(canvas
                              .composite2(scaled, VIPS_BLEND_MODE_OVER,
                                          VImage::option()->set("x", x)->set("y", y))
                              .extract_band(0, VImage::option()->set("n", 3)));
    } else {
        canvas = canvas.insert(to_rgb(scaled), x, y);
    }
    // Runs the whole libvips pipeline now, so decoding errors surface here and later readers do
    // not compute the pixels again.
    return canvas.copy(VImage::option()->set("interpretation", VIPS_INTERPRETATION_sRGB))
        .copy_memory();
}

fs::path generate_thumbnail(const Json& entry, std::string_view aspect_ratio,
                            const fs::path& thumb_path, const std::optional<VImage>& base_img) {
    const Size dims = thumb_dims(aspect_ratio);
    const VImage image = render_framed(entry, dims.width, dims.height, base_img);
    const fs::path folder = thumb_path.parent_path();
    // A bare file name has no parent folder to create. A folder that already exists is not an
    // error.
    if (!folder.empty()) {
        std::error_code ec;
        fs::create_directories(folder, ec);
        if (ec) {
            throw std::runtime_error("Could not create the thumbnail folder " + folder.string() +
                                     ": " + ec.message() + ".");
        }
    }
    void* buffer = nullptr;
    std::size_t size = 0;
    try {
        // Encoding to memory means that a failed encode leaves an earlier thumbnail untouched.
        // libvips allocates the buffer, which has to be released with g_free on both the normal
        // and the throwing path below.
        image.write_to_buffer(".png", &buffer, &size, VImage::option()->set("strip", true));
    } catch (const vips::VError& e) {
        throw std::runtime_error("Could not encode the thumbnail " + thumb_path.string() + ": " +
                                 e.what());
    }
    try {
        write_replacing(thumb_path, buffer, size);
    } catch (...) {
        g_free(buffer);
        throw;
    }
    g_free(buffer);
    return thumb_path;
}

void write_still_ppm(const VImage& image, const fs::path& path) {
    try {
        image.ppmsave(path.c_str(), VImage::option()->set("ascii", false)->set("strip", true));
    } catch (const vips::VError& e) {
        // Runs before the general error, so when it throws, its own message takes the place of the
        // libvips one.
        throw_if_disk_full(path.parent_path(),
                           "couldn't write the still " + path.filename().string());
        throw std::runtime_error("Could not write the still " + path.string() + ": " + e.what());
    }
}

} // namespace tav::imaging
