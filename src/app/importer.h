// How pictures get into a project from the window: the picture chooser, a fresh import as a
// background job, adding pictures to the open project, and generating descriptions one picture
// at a time with live rows.
#pragma once

#include "app/owned_threads.h"
#include "app/ui_post.h"
#include "app/workflow_host.h"
#include "core/pipeline/analyze.h"

#include <QObject>
#include <QStringList>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <vector>

namespace tav::app {

// The chooser's picture patterns ("*.bmp *.gif …"), from IMAGE_EXTENSIONS, sorted.
QString picture_patterns();

// Shows the picture chooser (files and folders, several at once). Returns null when nothing was
// chosen, the path for one item, the list of paths for more.
Json pick_images(QWidget* parent, const QString& title);

// Tests: the next chooser is answered with these paths once it shows (an empty list cancels).
void set_next_chosen_paths(const QStringList& paths);

class Importer : public QObject {
    Q_OBJECT
public:
    explicit Importer(WorkflowHost host, QObject* parent = nullptr);

    // The panel's add-images button: a fresh import without a project, else adding pictures.
    void browse();
    // Imports a choice the user made elsewhere (the command line, the desktop): exactly what
    // choosing it in the chooser does.
    void take_choice(const Json& choice);
    // A fresh import of the current input.
    void run_import();
    // Adds picture paths to the open project; the files of the choice that are not pictures
    // (`passed_over`) are named at the end with the pictures that could not be added.
    void add_images(const std::vector<std::string>& paths,
                    std::vector<pipeline::NotImported> passed_over = {});
    // Descriptions for every row without text, or for the given entries.
    void generate_all_text();
    void generate_selected_text(const std::vector<Json>& entries);

    // The user typed into the description box of entry `id` (the panel's signal).
    void note_typing(long long id);

    // One per-picture report of a job; safe from any thread.
    void image_cb(long long image_id, const std::string& phase, const std::string& state,
                  const Json& info);

private:
    // Not while a job runs, only with a project and a stored key (else the key dialog opens);
    // then the rows' text is copied into the document.
    // The key to describe with, checked without waiting on the interface thread; nothing when the
    // run cannot start now (`again` runs once a first read of the keyring has finished).
    std::optional<std::string> key_for_generating(std::function<void()> again);
    void generate(const std::vector<Json>& entries, const QString& none_left,
                  const std::string& key);
    // An import whose driver failed outright: the panel shows its empty state again and the empty
    // project folder is removed.
    void forget_failed_import(const std::filesystem::path& dir);
    void deliver(long long image_id, const std::string& phase, const std::string& state,
                 const Json& info);

    WorkflowHost host_;
    // The rows a description run was started for, with the text each held then.
    std::map<long long, QString> text_at_start_;
    // The run's rows typed into since it started; its worker passes them over.
    class TypedRows {
    public:
        void add(long long id) {
            std::lock_guard lock(mutex_);
            ids_.insert(id);
        }
        bool contains(long long id) const {
            std::lock_guard lock(mutex_);
            return ids_.count(id) != 0;
        }

    private:
        mutable std::mutex mutex_;
        std::set<long long> ids_;
    };
    std::shared_ptr<TypedRows> typed_;
    OwnedThreads threads_;
    UiPostOwner post_{this};
};

} // namespace tav::app
