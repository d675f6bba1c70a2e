/*
 * Captures a tool's output, overrides environment variables for a scope and paints flat pictures,
 * with no state shared between the three.
 */
#include "support/fixtures.h"

#include "core/media/process.h"

#include <cstdlib>

namespace tav::test {

std::string run_text(const std::vector<std::string>& command) {
    media::RunOptions options;
    options.capture = true;
    options.text = true;
    options.check = true;
    return media::run_tracked(command, options).stdout_data.value_or("");
}

ScopedEnv::ScopedEnv(const char* name, const std::string& value) : name_(name) {
    // Copied before setenv, which may invalidate the pointer. An unset variable leaves old_ empty,
    // so the destructor unsets it again.
    if (const char* old = std::getenv(name)) {
        old_ = old;
    }
    ::setenv(name, value.c_str(), 1);
}

ScopedEnv::~ScopedEnv() {
    if (old_) {
        ::setenv(name_.c_str(), old_->c_str(), 1);
    } else {
        ::unsetenv(name_.c_str());
    }
}

// The black picture supplies only the size; the final copy labels the bands as sRGB without
// changing their values.
vips::VImage solid(int w, int h, const Rgb& colour) {
    return vips::VImage::black(w, h)
        .new_from_image(std::vector<double>{colour[0], colour[1], colour[2]})
        .cast(VIPS_FORMAT_UCHAR)
        .copy(vips::VImage::option()->set("interpretation", VIPS_INTERPRETATION_sRGB));
}

} // namespace tav::test
