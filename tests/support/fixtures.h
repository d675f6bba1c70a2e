// Small builders the test programs share: run a tool for its output, paint a flat picture.
#pragma once

#include <array>
#include <optional>
#include <string>
#include <vector>
#include <vips/vips8>

namespace tav::test {

// Runs a program through the tracker (check on) and returns its standard output as text;
// a failure fails the calling test through the exception.
std::string run_text(const std::vector<std::string>& command);

// Sets an environment variable for the life of the object, then restores the old state.
class ScopedEnv {
public:
    ScopedEnv(const char* name, const std::string& value);
    ~ScopedEnv();
    ScopedEnv(const ScopedEnv&) = delete;
    ScopedEnv& operator=(const ScopedEnv&) = delete;

private:
    std::string name_;
    std::optional<std::string> old_;
};

using Rgb = std::array<double, 3>;

// A w × h sRGB picture of one colour, 8 bits per band.
vips::VImage solid(int w, int h, const Rgb& colour);

} // namespace tav::test
