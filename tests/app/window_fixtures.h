// A small real project on disk for the window's tests: pictures, thumbnails and the document.
#pragma once

#include "support/temp_dir.h"

#include <filesystem>
#include <nlohmann/json.hpp>
#include <string>

namespace tav::test {

struct ProjectOnDisk {
    std::filesystem::path folder;   // the project folder
    std::filesystem::path document; // {base}_tavelorin.json inside it
    nlohmann::ordered_json data;    // what was written
};

// `count` flat pictures in <root>/pictures, and a project "Trip" in <root>/Trip made from that
// folder (or from the one picture when `count` is 1), with a thumbnail and a description for each.
// The entries are written in reverse display order, so a reader must sort by order_index.
ProjectOnDisk make_project_on_disk(const std::filesystem::path& root, int count);

} // namespace tav::test
