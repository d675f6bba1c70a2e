/*
 * Gives each new project a folder of its own and remembers documents as a list of resolved paths
 * in one JSON file. The folder name joins the input's base name and a time stamp, and a numbered
 * suffix settles clashes. Registering reads the whole list, changes it in memory and writes it
 * back, so the paths must be in one form for duplicates to be found.
 */
#include "app/project_folders.h"

#include "core/config.h"
#include "core/project/document.h"

#include <QStandardPaths>
#include <fstream>

namespace fs = std::filesystem;
using Json = nlohmann::ordered_json;

namespace tav::app {

fs::path projects_root() {
    QString documents = QStandardPaths::writableLocation(QStandardPaths::DocumentsLocation);
    if (documents.isEmpty()) {
        return config::home_dir() / "Documents" / "Tavelorin";
    }
    return fs::path(documents.toStdString()) / "Tavelorin";
}

std::string project_folder_name(const Json& input_path, bool is_folder, std::time_t now) {
    const std::string base =
        project::project_base_name(input_path, is_folder ? "folder" : "single");
    std::tm local{};
    localtime_r(&now, &local);
    char stamp[32];
    std::strftime(stamp, sizeof stamp, "%Y-%m-%d %H.%M.%S", &local);
    return base + " " + stamp;
}

fs::path make_new_project_dir(const fs::path& root, const Json& input_path, bool is_folder,
                              std::time_t now) {
    fs::create_directories(root);
    const std::string name = project_folder_name(input_path, is_folder, now);
    fs::path candidate = root / name;
    // symlink_status looks at the link itself, so a dangling link also counts as a taken name.
    // With "Trip" and "Trip (2)" present, the loop ends at "Trip (3)".
    for (int i = 2; fs::exists(fs::symlink_status(candidate)); ++i) {
        candidate = root / (name + " (" + std::to_string(i) + ")");
    }
    // create_directory reports false when the folder appeared meanwhile: then it is not ours.
    if (!fs::create_directory(candidate)) {
        throw fs::filesystem_error("The project folder already exists", candidate,
                                   std::make_error_code(std::errc::file_exists));
    }
    return candidate;
}

fs::path known_projects_file() {
    return config::app_support_dir() / "known_projects.json";
}

std::vector<std::string> known_projects() {
    return project::read_known_projects(known_projects_file());
}

void register_known_project(const fs::path& document) {
    try {
        std::error_code ec;
        fs::path resolved = fs::weakly_canonical(fs::absolute(document), ec);
        if (ec) {
            // When links cannot be resolved, the plain absolute path serves as the key.
            resolved = fs::absolute(document);
        }
        const std::string key = resolved.string();
        std::vector<std::string> paths = known_projects();
        // Erasing before appending moves a document seen again to the newest place instead of
        // listing it twice.
        std::erase(paths, key);
        paths.push_back(key);
        // The oldest entries stand at the front, so 501 paths lose exactly the first one.
        if (paths.size() > kKnownProjectsLimit) {
            paths.erase(paths.begin(),
                        paths.begin() + static_cast<long>(paths.size() - kKnownProjectsLimit));
        }
        fs::create_directories(known_projects_file().parent_path());
        std::ofstream out(known_projects_file(), std::ios::trunc);
        out << known_projects_text(paths);
    } catch (...) {
        // Best effort: the project is asked about again next time.
    }
}

} // namespace tav::app
