// The preferences file: whatever it holds, loading never fails, and the preferences written from
// what was loaded load back to exactly the same settings.
#include "core/config.h"
#include "harness_support.h"

#include <cstdlib>
#include <fstream>

namespace {

// Set once in LLVMFuzzerInitialize and shared by all runs: each input overwrites the same file.
std::filesystem::path g_prefs;

void put(const std::filesystem::path& path, std::string_view text) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(text.data(), static_cast<std::streamsize>(text.size()));
    // Flushing before the test matters: a buffered stream may report a failed write only when its
    // data leaves the buffer.
    tav::fuzz::require(static_cast<bool>(out.flush()), "could not write the preferences file");
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    tav::fuzz::silence_stdout();
    const auto folder = tav::fuzz::scratch_folder();
    std::filesystem::create_directories(folder / "config");
    std::filesystem::create_directories(folder / "home");
    ::setenv("XDG_CONFIG_HOME", (folder / "config").c_str(), 1);
    ::setenv("HOME", (folder / "home").c_str(), 1);
    // Asked for after both variables are set, so a path derived from them lies in the scratch
    // folder.
    g_prefs = tav::config::prefs_path();
    std::filesystem::create_directories(g_prefs.parent_path());
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace tav;
    // Settings outlive a run, so without this reset one input's values would leak into the next.
    config::reset_to_defaults();
    put(g_prefs, fuzz::as_text(data, size));
    config::load_prefs();
    const std::string saved = config::prefs_text();
    fuzz::require(nlohmann::json::accept(saved), "the preferences text is not JSON");

    // Without a second reset, a setting missing from the saved text would keep its loaded value
    // and the comparison would pass wrongly.
    config::reset_to_defaults();
    put(g_prefs, saved);
    config::load_prefs();
    fuzz::require(config::prefs_text() == saved, "saved preferences load back differently");
    return 0;
}
