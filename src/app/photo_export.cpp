/*
 * Exports the project's described pictures into a chosen folder, from the menu action or by a
 * direct call to export_into. The interface thread saves the document, finds the names already
 * taken and settles what to do about them before the worker starts. The worker gets copies of the
 * paths and options and works from the saved file, not from the live model. It posts the list of
 * written files back, so last_written_ and the exported signal are not touched from the worker
 * itself.
 */
#include "app/photo_export.h"

#include "app/jobs.h"
#include "app/project_model.h"
#include "app/review/panel.h"
#include "app/widgets/message_box.h"
#include "core/pipeline/described_photos.h"

#include <QAction>
#include <QFileDialog>
#include <QMenu>

namespace fs = std::filesystem;

namespace tav::app {

namespace {

// The nothing-to-export text needs all three conditions: a cancelled run, or one where pictures
// were skipped, reports its count even when that is 0. Three written and one skipped into "Out"
// give "Done — 3 described photos saved in Out; 1 could not be made: " and the first skip entry.
QString completion_message(const pipeline::PhotoExportResult& result, const fs::path& dest) {
    const std::size_t made = result.written.size();
    if (made == 0 && result.skipped.empty() && !result.cancelled) {
        return "No described photos to export";
    }
    // The folder name is filled in last, because each arg call replaces the lowest marker left in
    // the text, and a name containing "%1" would otherwise take a later value.
    QString text = QString("%1 — %2 described photo%3 saved in %4")
                       .arg(result.cancelled ? "Export cancelled" : "Done")
                       .arg(made)
                       .arg(made == 1 ? "" : "s")
                       .arg(QString::fromStdString(dest.filename().string()));
    if (!result.skipped.empty()) {
        text += QString("; %1 could not be made: %2")
                    .arg(result.skipped.size())
                    .arg(QString::fromStdString(result.skipped.front()));
    }
    return text;
}

} // namespace

PhotoExport::PhotoExport(WorkflowHost host, QObject* parent)
    : QObject(parent), host_(std::move(host)) {}

QAction* PhotoExport::add_to_menu(QMenu* menu) {
    action_ = menu->addAction("Export Described Photos…");
    connect(action_, &QAction::triggered, this, &PhotoExport::choose_and_export);
    // Follows the project each time the menu opens, so the window needs no extra bookkeeping.
    connect(menu, &QMenu::aboutToShow, this,
            [this] { action_->setEnabled(host_.model->has_project()); });
    // Set once here as well, since the action can be looked at before the menu has ever opened.
    action_->setEnabled(host_.model->has_project());
    return action_;
}

OptionalPath PhotoExport::choose_folder() {
    if (chooser_) {
        return chooser_();
    }
    // The host's callbacks may be unset, so each is tested before it is called; without a folder
    // the dialog gets an empty start path.
    const OptionalPath start = host_.project_dir ? host_.project_dir() : std::nullopt;
    const QString chosen = QFileDialog::getExistingDirectory(
        host_.window, "Export Described Photos Into",
        start ? QString::fromStdString(start->string()) : QString());
    if (chosen.isEmpty()) {
        return std::nullopt;
    }
    return fs::path(chosen.toStdString());
}

void PhotoExport::choose_and_export() {
    if (host_.jobs->running() || !host_.model->has_project()) {
        return;
    }
    if (const OptionalPath dest = choose_folder()) {
        export_into(*dest);
    }
}

void PhotoExport::export_into(const fs::path& dest) {
    // Checked again although choose_and_export did so: this method can be called directly, and the
    // event loop keeps running while the folder dialog is open, so a job may have started
    // meanwhile.
    if (host_.jobs->running() || !host_.model->has_project()) {
        return;
    }
    const OptionalPath review = host_.review_path ? host_.review_path() : std::nullopt;
    if (!review) {
        return;
    }
    // The copies carry the descriptions as the user sees them now.
    try {
        // Must come before the worker starts, which reads the document from disk. A failed save
        // ends the export, so older descriptions are not copied out.
        host_.model->save_now(review);
    } catch (const std::exception& e) {
        host_.jobs->set_error(QString("ERROR: ") + e.what());
        call_if(host_.check_folder);
        return;
    }
    // Only what the user was shown and agreed to is ever replaced: a file that turns up meanwhile
    // is kept, and the copy numbered.
    pipeline::PhotoExportOptions options;
    // The set now exists but is empty, meaning no name is agreed for replacement yet; the names
    // are added below once the user has answered.
    options.replace_names.emplace();
    const auto conflicts = pipeline::described_photo_conflicts(host_.model->document(), dest);
    if (!conflicts.empty()) {
        QStringList names;
        for (std::size_t i = 0; i < conflicts.size() && i < 3; ++i) {
            names << QString::fromStdString(conflicts[i].filename().string());
        }
        // At most three names are listed: five conflicts give "5 files already exist.", three
        // names and an ellipsis.
        const QString text = QString("%1 file%2 already exist.\n%3%4")
                                 .arg(conflicts.size())
                                 .arg(conflicts.size() == 1 ? "" : "s")
                                 .arg(names.join(", "))
                                 .arg(conflicts.size() > 3 ? " …" : "");
        const int answer = widgets::MessageBox::ask(host_.window, "Output already exists", text,
                                                    {"Overwrite", "Keep Both", "Cancel"}, 1, 2);
        // Answers are button positions, 0 for Overwrite and 1 for Keep Both; any other value
        // counts as cancelling.
        if (answer != 0 && answer != 1) {
            host_.jobs->set_status("Export cancelled.");
            return;
        }
        options.on_conflict =
            answer == 0 ? project::OnConflict::Overwrite : project::OnConflict::Rename;
        for (const fs::path& conflict : conflicts) {
            options.replace_names->insert(conflict.filename().string());
        }
    }
    Jobs* jobs = host_.jobs;
    const UiPost post = post_.handle();
    const fs::path document = *review;
    jobs->set_status("Exporting described photos...");
    // Captured by value, since this function's locals may be gone while the worker runs. The
    // member writes go through post, whose owner closes with this object.
    jobs->run([this, post, jobs, document, dest, options] {
        const auto result =
            pipeline::export_described_photos(document, dest, options, jobs->callbacks());
        jobs->set_completion_message(completion_message(result, dest));
        post([this, written = result.written] {
            last_written_ = written;
            Q_EMIT exported();
        });
    });
}

} // namespace tav::app
