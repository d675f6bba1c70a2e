/*
 * Turns the text of the known-projects file into a list of paths and such a list back into text;
 * it writes nothing to disk itself, and the reader accepts what the writer produces.
 */
#include "core/project/known_projects.h"

#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>

namespace tav::project {

using Json = nlohmann::ordered_json;

std::vector<std::string> read_known_projects(const std::filesystem::path& file) {
    std::vector<std::string> paths;
    try {
        std::ifstream in(file, std::ios::binary);
        if (!in) {
            return paths;
        }
        std::ostringstream text;
        text << in.rdbuf();
        const Json list = Json::parse(text.str());
        if (!list.is_array()) {
            return paths;
        }
        for (const Json& item : list) {
            if (item.is_string()) {
                paths.push_back(item.get<std::string>());
            }
        }
    } catch (...) {
        // A parse error in the middle lands here too, so the caller gets a full list or an empty
        // one.
        paths.clear();
    }
    return paths;
}

std::string known_projects_text(const std::vector<std::string>& paths) {
    if (paths.empty()) {
        return "[]";
    }
    std::string text = "[\n";
    for (size_t i = 0; i < paths.size(); ++i) {
        // Invalid UTF-8 is replaced instead of throwing, so such a path reads back changed.
        text += Json(paths[i]).dump(-1, ' ', true, Json::error_handler_t::replace);
        text += i + 1 < paths.size() ? ",\n" : "\n";
    }
    return text + "]";
}

} // namespace tav::project
