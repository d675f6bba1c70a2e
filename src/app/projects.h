// Starting, opening and relocating projects from the window: New Project, Open with its checks,
// the sanitiser and the approval of projects from elsewhere, the opened project's settings taken
// over, and Save As, which moves the whole folder.
#pragma once

#include "app/ui_post.h"
#include "app/workflow_host.h"

#include <QObject>
#include <QStringList>
#include <functional>
#include <string>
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

// Moves a project folder to `to` (which must not exist). Across file systems the folder is
// copied into a hidden folder beside `to`, renamed into place when whole, and only then is the
// source removed; a failure removes the copy and leaves the source as it was. `progress` gets
// the share copied. Throws with a readable message.
void move_project_folder(const std::filesystem::path& from, const std::filesystem::path& to,
                         const std::function<void(double)>& progress = {});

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
    // While a re-framing walk, a row's own description or narration, or a move runs, the project
    // may not move or close under it: says so and answers true.
    bool refuse_while_rows_work();
    // The end of Save As's move: the project now lives at `chosen` (none: it stayed), its
    // document still under `document_name`.
    void finish_move(const OptionalPath& chosen, const std::string& document_name);

    bool moving_ = false;

    WorkflowHost host_;
    UiPostOwner post_{this};
};

} // namespace tav::app
