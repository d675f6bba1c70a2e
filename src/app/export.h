// Turning the open project into videos from the window: "Create Videos", "In…" with its dialog,
// a row's own Create, the overwrite question, saving around every render, and the output strip.
#pragma once

#include "app/ui_post.h"
#include "app/widgets/dialog.h"
#include "app/workflow_host.h"
#include "core/project/choices.h"

#include <QObject>
#include <QPointer>
#include <vector>

class QCheckBox;
class QFrame;
class QLabel;
class QLineEdit;
class QPushButton;

namespace tav::app {

// "photo_described.mp4", or its first 16 characters, "…" and its last 12 when it is longer
// than 30 characters.
QString short_output_name(const QString& name);

// A subfolder name as typed, made safe: "/" and ":" become "-", control characters go, and the
// names "", "." and ".." count as no name (empty result).
QString safe_subfolder_name(const QString& typed);

class Exporter : public QObject {
    Q_OBJECT
public:
    // `strip` is the window's output strip; its contents are rebuilt here.
    Exporter(WorkflowHost host, QFrame* strip, QObject* parent = nullptr);

    // "Create Videos" into `out_dir`, or into the project folder.
    void run_compose(const OptionalPath& out_dir = std::nullopt);
    // "In…": asks where, then renders there.
    void export_in_dialog();
    // A row's Create: that one picture's video, always in the project folder.
    void create_one_video(const Json& entry);

    // The paths a render in this mode into `dest` would write: each video and its caption files,
    // then the books switched on (only the books when the videos are off).
    std::vector<std::filesystem::path> expected_outputs(project::ExportMode export_mode,
                                                        const std::filesystem::path& dest) const;
    // Overwrite, Keep Both (Rename), or nothing when cancelled.
    std::optional<project::OnConflict>
    ask_overwrite(const std::vector<std::filesystem::path>& conflicts);
    // Before videos that would say nothing: asks whether to go on when none of `entries` that
    // are approved has a description, or says how many will be silent when some have none.
    // True to render (also when every one has a description), false when the user cancels.
    bool confirm_silent(const std::vector<Json>& entries, project::ExportMode export_mode);
    // Copies the render settings into the open project and writes it; failures are ignored.
    void sync_render_settings_to_project();
    void show_output_files(const std::vector<std::filesystem::path>& paths);

    const std::filesystem::path& last_export_dir() const { return last_export_dir_; }

    // The "In…" dialog while it is open (tests drive it through these).
    widgets::Dialog* in_dialog() const { return in_dialog_; }
    QLineEdit* in_location() const { return in_location_; }
    QCheckBox* in_subfolder_box() const { return in_subfolder_; }
    QLineEdit* in_subfolder_name() const { return in_name_; }
    QLabel* in_error() const { return in_error_; }
    QPushButton* in_create_button() const { return in_create_; }

    static constexpr int kStripButtons = 8;
    static constexpr int kAfterInDialogMs = 190;

private:
    std::vector<std::filesystem::path> video_outputs(project::ExportMode export_mode,
                                                     const std::filesystem::path& dest) const;
    bool refuse_when_folder_gone();
    bool refuse_while_rows_generate();
    void create_from_in_dialog();
    // The render job: every picture of the mode into `dest`, or only picture `only_id`.
    void start_compose(project::ExportMode mode, project::OnConflict on_conflict,
                       const std::filesystem::path& dest, std::optional<long long> only_id);
    void persist_after_compose();

    WorkflowHost host_;
    QPointer<QFrame> strip_;
    std::filesystem::path last_export_dir_;
    QPointer<widgets::Dialog> in_dialog_;
    QLineEdit* in_location_ = nullptr;
    QCheckBox* in_subfolder_ = nullptr;
    QLineEdit* in_name_ = nullptr;
    QLabel* in_error_ = nullptr;
    QPushButton* in_create_ = nullptr;
    UiPostOwner post_{this};
};

} // namespace tav::app
