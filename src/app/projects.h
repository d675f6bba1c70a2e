// Starting, opening and relocating projects from the window: New Project, Open with its checks,
// the sanitiser and the approval of projects from elsewhere, the opened project's settings taken
// over, and Save As, which moves the whole folder.
#pragma once

#include "app/ui_post.h"
#include "app/workflow_host.h"

#include <QObject>
#include <QStringList>
#include <vector>

namespace tav::app {

// Tests: the next project or folder chooser is answered with this path once it shows (an empty
// path cancels).
void set_next_project_path(const QString& path);

// Open's checks on a document: size, JSON, shape. Throws with the sentence the window shows.
Json read_project_for_open(const std::filesystem::path& path);

// The folders outside `project_dir` that the entries' pictures live in, with a count each,
// sorted by path.
std::vector<std::pair<std::string, int>> outside_folders(const Json& data,
                                                         const std::filesystem::path& project_dir);

// Points every entry's thumbnail and narration into the project folder's own "thumbs" and
// "tts_clips", whatever folders the document names.
void relink_project_paths(Json& data, const std::filesystem::path& project_dir);

// The project's settings become the current settings (an integer fps becomes its decimal text).
void apply_project_settings(const Json& data);

class Projects : public QObject {
    Q_OBJECT
public:
    explicit Projects(WorkflowHost host, QObject* parent = nullptr);

    void new_project();
    // Asks for a document, then opens it.
    void open_project();
    // Opens `path` with every check and question of Open (the checks run on a worker).
    void open_path(const std::filesystem::path& path);
    void save_project_as();

    static constexpr std::uintmax_t kMaxProjectBytes = 52428800;

Q_SIGNALS:
    // An Open ended (opened, refused or cancelled).
    void open_finished();

private:
    void adopt(Json data, const std::filesystem::path& path);
    bool confirm_foreign_project(const std::filesystem::path& path, const Json& data,
                                 const std::filesystem::path& project_dir);
    void save_current();

    WorkflowHost host_;
    UiPostOwner post_{this};
};

} // namespace tav::app
