// File ▸ Export Described Photos…: copies of the open project's approved pictures with their
// descriptions written inside, made on a worker after the overwrite question.
#pragma once

#include "app/ui_post.h"
#include "app/workflow_host.h"

#include <QObject>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

class QAction;
class QMenu;

namespace tav::app {

class PhotoExport : public QObject {
    Q_OBJECT
public:
    PhotoExport(WorkflowHost host, QObject* parent = nullptr);

    // Adds "Export Described Photos…" to `menu`; the action is on while a project is open.
    QAction* add_to_menu(QMenu* menu);
    QAction* action() const { return action_; }
    // The menu command: asks for a folder, then exports into it.
    void choose_and_export();
    // Exports into `dest`: saves the project, asks before replacing files, then copies on a
    // worker. Does nothing while a job runs or without a project.
    void export_into(const std::filesystem::path& dest);

    // Tests: the folder the next choice returns (nothing: the choice was cancelled).
    void set_folder_chooser(std::function<OptionalPath()> chooser) {
        chooser_ = std::move(chooser);
    }
    // The copies the last export wrote (tests wait on it).
    const std::vector<std::filesystem::path>& last_written() const { return last_written_; }

Q_SIGNALS:
    void exported();

private:
    OptionalPath choose_folder();

    WorkflowHost host_;
    QAction* action_ = nullptr;
    std::function<OptionalPath()> chooser_;
    std::vector<std::filesystem::path> last_written_;
    UiPostOwner post_{this};
};

} // namespace tav::app
