// The known-projects file can be edited or replaced by anyone who writes to the configuration
// folder. Bytes are read as that file; whatever it holds, reading never fails, the list written
// from what was read is plain ASCII, and it reads back to exactly the same list.
#include "core/project/known_projects.h"
#include "harness_support.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace tav;
    static fuzz::MemoryFile file;
    file.fill(fuzz::as_text(data, size));
    const std::vector<std::string> paths = project::read_known_projects(file.path());

    const std::string text = project::known_projects_text(paths);
    for (const char c : text) {
        fuzz::require(static_cast<unsigned char>(c) < 0x80, "the written list is not ASCII");
    }
    file.fill(text);
    fuzz::require(project::read_known_projects(file.path()) == paths,
                  "the written list reads back differently");
    return 0;
}
