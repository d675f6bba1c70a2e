// Project documents arrive from other people. Bytes are read as a document file, repaired, written
// in our format and read again; repairing a repaired document must change nothing, and every value
// the rest of the program reads from it must come out without an error.
#include "core/json_io.h"
#include "core/project/document.h"
#include "core/project/sanitize.h"
#include "harness_support.h"

#include <stdexcept>

namespace {

using tav::project::Json;

std::vector<std::string> installed_voices(const std::string& language) {
    if (language == "de") {
        return {"German"};
    }
    return {"English (America)", "Alex"};
}

void ignore_note(const std::string&) {}

// What the renderer and the review rows read from a repaired document.
void read_like_the_program(const Json& doc) {
    namespace p = tav::project;
    (void)p::project_base_name(p::project_member(doc, "input_path"),
                               p::entry_string(doc, "input_kind"));
    (void)p::input_paths(doc);
    (void)p::project_speech(doc);
    for (const char* flag : {"blank_randomize", "open_dissolve", "close_dissolve", "music_duck"}) {
        (void)p::project_flag(doc, flag);
    }
    const Json images = p::project_member(doc, "images");
    std::vector<const Json*> entries;
    for (const Json& entry : images) {
        entries.push_back(&entry);
        (void)p::entry_speech(doc, entry);
        if (const auto id = p::entry_int(entry, "id")) {
            (void)p::narration_file_name(*id);
        }
    }
    (void)p::assign_output_basenames(entries);
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    tav::fuzz::silence_stdout();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace tav;
    static fuzz::MemoryFile file;
    file.fill(fuzz::as_text(data, size));
    Json doc;
    try {
        doc = project::read_project(file.path());
    } catch (const std::runtime_error&) {
        return 0; // not a document: the reader said so in a sentence
    }
    if (!doc.is_object()) {
        try {
            project::sanitize_project(doc, ignore_note, installed_voices);
            fuzz::require(false, "a document that is not an object was accepted");
        } catch (const std::invalid_argument&) {
        }
        return 0;
    }
    project::sanitize_project(doc, ignore_note, installed_voices);
    read_like_the_program(doc);
    const std::string first = dump_json(doc);

    file.fill(first);
    Json again = project::read_project(file.path());
    fuzz::require(again.is_object(), "a written document read back as something else");
    project::sanitize_project(again, ignore_note, installed_voices);
    fuzz::require(dump_json(again) == first, "repairing a repaired document changed it");
    return 0;
}
