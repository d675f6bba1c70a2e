/*
 * Renders a picture entry's framing at the thumbnail size of an aspect ratio, either into PNG
 * bytes in memory or, through the imaging core, into a file.
 */
#include "app/review/thumb_jobs.h"

#include "core/imaging/render.h"

#include <glib.h>

namespace tav::review {

std::string render_thumbnail_png(const Json& entry, const std::string& aspect_ratio) {
    const imaging::Size dims = imaging::thumb_dims(aspect_ratio);
    const vips::VImage image = imaging::render_framed(entry, dims.width, dims.height);
    void* buffer = nullptr;
    std::size_t size = 0;
    image.write_to_buffer(".png", &buffer, &size);
    std::string bytes(static_cast<const char*>(buffer), size);
    // libvips hands over a GLib buffer, so it is released with g_free, after the string has copied
    // it.
    g_free(buffer);
    return bytes;
}

void regenerate_thumbnail(const Json& entry, const std::string& aspect_ratio,
                          const std::filesystem::path& thumb_path) {
    imaging::generate_thumbnail(entry, aspect_ratio, thumb_path);
}

} // namespace tav::review
