// What the window shares with its workflows (import, export, projects, live controls): its parts
// and the project identity it keeps. The window fills it once and checks that it left nothing out
// (unwired); the workflows read the identity at the moment of use, never keeping a copy. Tests
// fill only what the workflow under test uses.
#pragma once

#include "core/project/choices.h"

#include <QWidget>
#include <filesystem>
#include <functional>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

namespace tav::review {
class ReviewPanel;
}

namespace tav::app {

class Jobs;
class ProjectModel;

using Json = nlohmann::ordered_json;
using OptionalPath = std::optional<std::filesystem::path>;

struct WorkflowHost {
    QWidget* window = nullptr;
    // The open project; the panel is its view.
    ProjectModel* model = nullptr;
    review::ReviewPanel* panel = nullptr;
    Jobs* jobs = nullptr;

    // What the project was made from: one path or a list of paths (null: nothing chosen). Setting
    // it also decides whether it is one folder and updates the export toggle.
    std::function<Json()> input;
    std::function<void(const Json&)> set_input;
    // The project's folder and document.
    std::function<OptionalPath()> output_dir;
    std::function<void(const OptionalPath&)> set_output_dir;
    std::function<OptionalPath()> review_path;
    std::function<void(const OptionalPath&)> set_review_path;
    // The project folder (the output folder, else the document's folder); whether it has gone,
    // and the check that then shows the folder-missing banner.
    std::function<OptionalPath()> project_dir;
    std::function<bool()> folder_missing;
    std::function<void()> check_folder;
    // True when the input is more than one picture (a folder or a list).
    std::function<bool()> is_multi;
    // Stops the music preview (renders and project changes stop every sound first).
    std::function<void()> stop_music_preview;
    // The aspect-ratio picker's value and the export mode.
    std::function<std::string()> aspect_ratio;
    std::function<project::ExportMode()> export_mode;
    // The project changed identity or content: menus and buttons follow.
    std::function<void()> project_changed;
    // Shows a checked document from `path` as the window's project (identity, panel, toggle,
    // banner), and forgets the project (New Project).
    std::function<void(Json, const std::filesystem::path&)> show_project;
    std::function<void()> forget_project;
    // The current settings changed: the window's pickers and boxes follow; `ratio` is the
    // aspect ratio the picker shows (no re-framing).
    std::function<void(const std::string& ratio)> sync_controls;
    // Hides the output strip.
    std::function<void()> hide_outputs;
    // The export row's switches: whether a render makes the videos (off: only the books), and
    // whether they ask for nothing at all.
    std::function<bool()> make_videos;
    std::function<bool()> nothing_to_make;
    // Opens the key dialog when no key is stored.
    std::function<void()> ask_for_key;

    // The members left empty, by name.
    std::vector<std::string> unwired() const {
        std::vector<std::string> missing;
        const auto need = [&missing](bool set, const char* name) {
            if (!set) {
                missing.emplace_back(name);
            }
        };
        need(window != nullptr, "window");
        need(model != nullptr, "model");
        need(panel != nullptr, "panel");
        need(jobs != nullptr, "jobs");
        need(bool(input), "input");
        need(bool(set_input), "set_input");
        need(bool(output_dir), "output_dir");
        need(bool(set_output_dir), "set_output_dir");
        need(bool(review_path), "review_path");
        need(bool(set_review_path), "set_review_path");
        need(bool(project_dir), "project_dir");
        need(bool(folder_missing), "folder_missing");
        need(bool(check_folder), "check_folder");
        need(bool(is_multi), "is_multi");
        need(bool(stop_music_preview), "stop_music_preview");
        need(bool(aspect_ratio), "aspect_ratio");
        need(bool(export_mode), "export_mode");
        need(bool(project_changed), "project_changed");
        need(bool(show_project), "show_project");
        need(bool(forget_project), "forget_project");
        need(bool(sync_controls), "sync_controls");
        need(bool(hide_outputs), "hide_outputs");
        need(bool(ask_for_key), "ask_for_key");
        need(bool(make_videos), "make_videos");
        need(bool(nothing_to_make), "nothing_to_make");
        return missing;
    }
};

// Calls `fn` when it is set.
template <typename Fn, typename... Args> void call_if(const Fn& fn, Args&&... args) {
    if (fn) {
        fn(std::forward<Args>(args)...);
    }
}

} // namespace tav::app
