/*
 * Builds a project on disk by writing real JPEG pictures and PNG thumbnails, then making one entry
 * for each picture and saving the document. The entries are collected in display order first,
 * because a single-picture project takes its input path from the first one, and are then handed
 * over reversed.
 */
#include "window_fixtures.h"

#include "core/project/document.h"
#include "support/fixtures.h"

namespace fs = std::filesystem;
using Json = nlohmann::ordered_json;

namespace tav::test {

ProjectOnDisk make_project_on_disk(const fs::path& root, int count) {
    const fs::path pictures = root / "pictures";
    ProjectOnDisk project;
    project.folder = root / "Trip";
    fs::create_directories(pictures);
    fs::create_directories(project.folder / "thumbs");
    project::NewProject fresh;
    fresh.input_kind = count == 1 ? "single" : "folder";
    fresh.aspect_ratio = "16:9";
    std::vector<Json> entries;
    for (int i = 0; i < count; ++i) {
        // The three remainders repeat together only after 60 pictures, so smaller projects have no
        // two alike. Picture 6 (i = 5) gets 90, 200, 170.
        const Rgb colour = {40.0 + 50 * (i % 4), 200.0 - 30 * (i % 5), 90.0 + 40 * (i % 3)};
        const fs::path picture = pictures / ("photo" + std::to_string(i + 1) + ".jpg");
        solid(640, 480, colour).jpegsave(picture.c_str());
        const fs::path thumb = project.folder / "thumbs" / project::thumbnail_file_name(i);
        // 200 wide at 16:9 is 112.5 high, rounded up to 113.
        solid(200, 113, colour).pngsave(thumb.c_str());
        Json entry =
            project::make_entry(i, picture.string(), 640, 480, "16:9",
                                "Picture " + std::to_string(i + 1) + ": a field under a pale sky.");
        entry["thumb_path"] = thumb.string();
        entries.push_back(std::move(entry));
    }
    fresh.input_path = count == 1 ? Json(entries[0]["source_path"]) : Json(pictures.string());
    for (auto it = entries.rbegin(); it != entries.rend(); ++it) {
        fresh.images.push_back(*it);
    }
    project.data = project::make_project(fresh);
    project.document = project.folder / project::project_file_name("Trip");
    project::write_project(project.document, project.data);
    return project;
}

} // namespace tav::test
