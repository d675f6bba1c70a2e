/*
 * Reads and writes whole small files for tests and locates the shared fixtures; both file helpers
 * use binary mode, so bytes pass through unchanged.
 */
#include "support/temp_dir.h"

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <unistd.h>

namespace tav::test {

void write_text(const std::filesystem::path& path, const std::string& text) {
    if (path.has_parent_path()) {
        std::filesystem::create_directories(path.parent_path());
    }
    std::ofstream out(path, std::ios::binary);
    out << text;
}

// A file that cannot be opened gives an empty string, the same as an empty file.
std::string read_text(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

std::filesystem::path fixtures_dir() {
    const std::filesystem::path dir = TAV_FIXTURES_DIR;
    // The error code keeps a missing folder from throwing.
    std::error_code ec;
    return std::filesystem::is_directory(dir, ec) ? std::filesystem::canonical(dir)
                                                  : std::filesystem::path();
}

} // namespace tav::test
