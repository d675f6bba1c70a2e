// A generate-content reply body, handled as the describer handles it: parsed as the client parses
// it, its text extracted and trimmed, and the description made fit for a project document.
#include "core/json_io.h"
#include "core/project/document.h"
#include "core/services/gemini.h"
#include "core/services/text.h"
#include "harness_support.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace tav;
    nlohmann::json reply;
    try {
        reply = nlohmann::json::parse(fuzz::as_text(data, size));
    } catch (const nlohmann::json::exception&) {
        return 0; // the client turns this into "not valid JSON"
    }
    const std::string description =
        project::clean_description(services::trim_text(services::reply_text(reply)));
    const std::string written = dump_json(nlohmann::ordered_json{{"description", description}});
    fuzz::require(nlohmann::ordered_json::parse(written)["description"] == description,
                  "a description does not survive the document");
    return 0;
}
