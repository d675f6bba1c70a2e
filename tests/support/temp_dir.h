// A fresh folder for one test, removed with everything in it when the test ends.
#pragma once

#include "core/temp_folder.h"

#include <filesystem>
#include <string>

namespace tav::test {

class TempDir : public TempFolder {
public:
    TempDir() : TempFolder("tavtest") {}
};

// Writes `text` to `path` (creating parent folders) — for small fixtures.
void write_text(const std::filesystem::path& path, const std::string& text);
std::string read_text(const std::filesystem::path& path);

// The shared real-world fixtures folder, or an empty path when it is absent (tests then skip).
std::filesystem::path fixtures_dir();

} // namespace tav::test
