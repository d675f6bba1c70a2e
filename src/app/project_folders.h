// Where project folders are made and how they are named, and the list of projects this
// installation created, approved or saved (which spares the user the question about a project
// from elsewhere).
#pragma once

#include "core/project/known_projects.h"

#include <ctime>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

namespace tav::app {

// The user's documents folder (XDG) + "/Tavelorin".
std::filesystem::path projects_root();

// "{base} {stamp}" for a new project: the base name of the input (kind "folder" or "single"), a
// space, and the local time as "%Y-%m-%d %H.%M.%S".
std::string project_folder_name(const nlohmann::ordered_json& input_path, bool is_folder,
                                std::time_t now);

// Creates the new project folder under `root` (made when missing); when the name is taken,
// "{name} (2)", "(3)"… Throws std::filesystem::filesystem_error when it cannot be created.
std::filesystem::path make_new_project_dir(const std::filesystem::path& root,
                                           const nlohmann::ordered_json& input_path, bool is_folder,
                                           std::time_t now = std::time(nullptr));

// The known-projects file in the application's configuration folder.
std::filesystem::path known_projects_file();

// The listed documents, oldest first (read by project::read_known_projects).
std::vector<std::string> known_projects();

// Adds the fully resolved `document` at the end (once), keeping the most recent 500. Failures
// are ignored: a lost registration only means the question is asked again.
void register_known_project(const std::filesystem::path& document);

using project::known_projects_text;

inline constexpr std::size_t kKnownProjectsLimit = 500;

} // namespace tav::app
