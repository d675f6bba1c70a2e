// The application's one main window: top bar, the two banners, the review panel, the bottom bar
// with the export toggle and the create pair, the status line and the output strip; its menus,
// keys and closing.
#pragma once

#include "app/ui_post.h"
#include "core/project/document.h"

#include <QMainWindow>
#include <QPointer>
#include <filesystem>
#include <optional>
#include <string>

class QAction;
class QCheckBox;
class QComboBox;
class QFrame;
class QLabel;
class QPushButton;
class QTimer;

namespace tav::review {
class ReviewPanel;
}
namespace tav::widgets {
class PillToggle;
}

namespace tav::app {

class ApiKey;
class BookSwitches;
class ProjectModel;
class Exporter;
class Importer;
class Jobs;
class LiveControls;
class UpdateBanner;
class SettingsSheet;
class Projects;
struct WorkflowHost;

using Json = nlohmann::ordered_json;

class MainWindow : public QMainWindow {
    Q_OBJECT
public:
    MainWindow();
    ~MainWindow() override;

    // Shows an already checked document that lives at `review_path`.
    void show_project(Json data, const std::filesystem::path& review_path);

    // What the current project was made from: one path or a list of paths.
    void set_input(Json input_path, bool is_folder);
    bool is_multi() const;
    // "sequence" when the input is multi-picture and the toggle shows "Sequence".
    project::ExportMode export_mode() const;

    void do_undo();
    void do_redo();
    void open_help();
    // Opens the settings sheet, or brings the open one to the front.
    void open_settings();
    // The "● API" light: the settings sheet with the keyboard in its key entry.
    void open_settings_at_key();
    // Lists the music tracks in the bottom picker again (a track was added or the music setting
    // changed elsewhere) and shows the current one.
    void refresh_music_choices();
    // Writes the render settings into the open project document and saves it (silent on failure).
    void push_render_settings();
    // The open settings sheet, or null (tests).
    SettingsSheet* settings_sheet() const;
    void show_about();
    void reveal_project_folder();

    // The project folder: the output folder, else the document's folder.
    std::optional<std::filesystem::path> project_dir() const;
    bool project_folder_missing() const;
    void schedule_folder_check();
    void check_project_folder();
    bool folder_missing_shown() const { return folder_missing_shown_; }

    static constexpr int kFolderCheckMs = 150;

    // Paths from the command line or the desktop: a "*_tavelorin.json" document opens; folders
    // and pictures are imported (or added to the open project) as if chosen in the chooser.
    void open_paths(const QStringList& paths);

    ProjectModel* model() const { return model_; }
    review::ReviewPanel* panel() const { return panel_; }
    ApiKey* api_key() const { return api_key_; }
    Importer* importer() const { return importer_; }
    Exporter* exporter() const { return exporter_; }
    Projects* projects() const { return projects_; }
    LiveControls* live_controls() const { return live_; }
    QPushButton* api_button() const { return api_; }
    QFrame* output_strip() const { return output_strip_; }
    Jobs* jobs() const { return jobs_; }
    widgets::PillToggle* export_toggle() const { return export_toggle_; }
    QPushButton* create_button() const { return create_; }
    QPushButton* create_in_button() const { return create_in_; }
    BookSwitches* book_switches() const { return book_switches_; }
    QPushButton* new_button() const { return new_; }
    QPushButton* save_as_button() const { return save_as_; }
    QPushButton* settings_button() const { return settings_; }
    QComboBox* music_picker() const { return music_; }
    QPushButton* music_play_button() const { return music_play_; }
    QComboBox* ratio_picker() const { return ratio_; }
    QComboBox* fps_picker() const { return fps_; }
    QCheckBox* dissolve_start_box() const { return dissolve_start_; }
    QCheckBox* dissolve_end_box() const { return dissolve_end_; }
    QAction* undo_action() const { return undo_action_; }
    QAction* redo_action() const { return redo_action_; }
    QAction* save_as_action() const { return save_as_action_; }
    QAction* reveal_action() const { return reveal_action_; }
    QFrame* folder_banner() const { return folder_banner_; }
    UpdateBanner* update_banner() const { return update_banner_; }

protected:
    void closeEvent(QCloseEvent* event) override;
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    void build_layout();
    QWidget* build_top_bar();
    QFrame* build_folder_banner();
    QWidget* build_bottom_bar();
    void build_header_controls();
    void build_menus();
    // The workflows (key, import, export) and what they share with the window.
    void build_workflows();
    WorkflowHost workflow_host();
    void restyle();

    void set_buttons_enabled(bool enabled);
    void set_create_enabled(bool enabled);
    void update_undo_btn();
    void update_project_menu_state();
    void on_panel_project_changed();
    void sync_export_seg_state();
    void on_export_change(const QString& value);
    void show_folder_missing_banner();
    void hide_folder_missing_banner();
    void finish_close();

    Json input_path_;
    bool is_folder_ = false;
    std::optional<std::filesystem::path> review_path_;
    std::optional<std::filesystem::path> output_dir_;
    bool folder_missing_shown_ = false;
    bool close_after_job_ = false;

    ProjectModel* model_ = nullptr;
    review::ReviewPanel* panel_ = nullptr;
    Jobs* jobs_ = nullptr;
    widgets::PillToggle* export_toggle_ = nullptr;
    QPushButton* new_ = nullptr;
    QPushButton* open_ = nullptr;
    QPushButton* save_as_ = nullptr;
    QPushButton* api_ = nullptr;
    QPushButton* settings_ = nullptr;
    QPointer<SettingsSheet> settings_sheet_;
    QPushButton* create_ = nullptr;
    QPushButton* create_in_ = nullptr;
    QComboBox* music_ = nullptr;
    QPushButton* music_play_ = nullptr;
    QCheckBox* dissolve_start_ = nullptr;
    QCheckBox* dissolve_end_ = nullptr;
    QFrame* dissolves_box_ = nullptr;
    BookSwitches* book_switches_ = nullptr;
    QComboBox* ratio_ = nullptr;
    QComboBox* fps_ = nullptr;
    QFrame* folder_banner_ = nullptr;
    UpdateBanner* update_banner_ = nullptr;
    QFrame* output_strip_ = nullptr;
    QAction* save_as_action_ = nullptr;
    QAction* reveal_action_ = nullptr;
    QAction* undo_action_ = nullptr;
    QAction* redo_action_ = nullptr;
    QTimer* folder_check_ = nullptr;
    QTimer* kill_while_closing_ = nullptr;
    ApiKey* api_key_ = nullptr;
    Importer* importer_ = nullptr;
    Exporter* exporter_ = nullptr;
    Projects* projects_ = nullptr;
    LiveControls* live_ = nullptr;
    // Last, so that it closes first: nothing a worker posts reaches a window being destroyed.
    UiPostOwner post_{this};
};

} // namespace tav::app
