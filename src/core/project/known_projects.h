// The known-projects file: a JSON list of the documents this installation created, approved or
// saved. It only spares the user a question, so reading it is lenient and never fails.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

namespace tav::project {

// The listed documents, in the file's order. A file that is missing, unreadable or not a JSON
// list gives an empty list; elements that are not strings are dropped.
std::vector<std::string> read_known_projects(const std::filesystem::path& file);

// The file's text: "[", one element per line (commas after all but the last), "]"; ASCII only.
std::string known_projects_text(const std::vector<std::string>& paths);

} // namespace tav::project
