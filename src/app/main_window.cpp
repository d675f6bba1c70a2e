/*
 * Builds the main window, ties its buttons, menus and signals to the classes that do the work, and
 * keeps what the window itself knows of the open project: its input, its file, its output folder
 * and whether the missing-folder warning was given. The widgets come first, then the workflows,
 * which reach this state through the functions of a WorkflowHost, then the menus, which connect to
 * both. While a job runs, signals from Jobs switch controls off and on again. A project enters
 * through show_project() and is saved a last time in closeEvent(), which first waits for a running
 * job to end.
 */
#include "app/main_window.h"

#include "app/api_key.h"
#include "app/book_switches.h"
#include "app/export.h"
#include "app/importer.h"
#include "app/jobs.h"
#include "app/live_controls.h"
#include "app/photo_export.h"
#include "app/project_folders.h"
#include "app/project_model.h"
#include "app/projects.h"
#include "app/review/panel.h"
#include "app/server_settings.h"
#include "app/settings_sheet.h"
#include "app/update_banner.h"
#include "app/widgets/colours.h"
#include "app/widgets/dialog.h"
#include "app/widgets/message_box.h"
#include "app/widgets/toggle.h"
#include "app/widgets/tooltip.h"
#include "app/workflow_host.h"
#include "core/config.h"
#include "core/media/process.h"
#include "core/media/tools.h"
#include "core/platform/platform.h"
#include "core/project/sanitize.h"

#include <QAction>
#include <QApplication>
#include <QCheckBox>
#include <QCloseEvent>
#include <QComboBox>
#include <QFileInfo>
#include <QFrame>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QMenuBar>
#include <QMouseEvent>
#include <QProgressBar>
#include <QPushButton>
#include <QScreen>
#include <QShortcut>
#include <QSignalBlocker>
#include <QTimer>
#include <QVBoxLayout>
#include <iostream>

namespace fs = std::filesystem;

namespace tav::app {

namespace {

using widgets::button_css;
using widgets::colour;
using widgets::ColourPair;
using widgets::css;
using widgets::Role;

// The colours are named by their use here and kept as pairs; css() and button_css() turn them into
// style text each time restyle() runs, so no finished style is stored.
const ColourPair kGreen = colour(Role::Primary);
const ColourPair kGreenDark = colour(Role::PrimaryDeep);
const ColourPair kGreenHover = colour(Role::PrimaryHover);
const ColourPair kNeutral = colour(Role::Neutral);
const ColourPair kNeutralHover = colour(Role::NeutralHover);
const ColourPair kSecondary = colour(Role::Secondary);
const ColourPair kSecondaryHover = colour(Role::SecondaryHover);
const ColourPair kHint = colour(Role::Hint);
const ColourPair kBannerWarn = colour(Role::WarningBanner);
const ColourPair kBlue = colour(Role::AccentDeep);
const ColourPair kBlueHover = colour(Role::AccentHover);
const ColourPair kUpdateBg = colour(Role::InfoBanner);
const ColourPair kUpdateText = colour(Role::InfoBannerText);
const ColourPair kDissolveBg = colour(Role::Box);
const ColourPair kDisabled = colour(Role::Disabled);
const ColourPair kCheckBorder = colour(Role::CheckBorder);
const ColourPair kCheckBase = colour(Role::CheckBase);

// The banner's standing text; the one below is the error shown when the user asks to see a folder
// that has gone.
const QString kFolderMissingText =
    "⚠  This project's folder was moved or deleted — your work isn't being saved.";
const QString kFolderGoneError =
    "This project's folder was moved or deleted — start a New Project.";

// A height of 0 leaves the button its natural height, as the "▶" button uses. The accessible name
// is asked for separately because texts such as "▶" or "In…" tell a screen reader too little.
QPushButton* make_button(QWidget* parent, const QString& text, int width, int height,
                         const QString& accessible) {
    auto* button = new QPushButton(text, parent);
    button->setFixedWidth(width);
    if (height > 0) {
        button->setFixedHeight(height);
    }
    button->setAccessibleName(accessible);
    button->setAutoDefault(false);
    return button;
}

QString qstr(const std::string& text) {
    return QString::fromStdString(text);
}

} // namespace

MainWindow::MainWindow() {
    setWindowTitle(qstr("Tavelorin " + config::get_string("APP_VERSION")));
    // The window opens inside the screen's free area: with large text (or a small screen) the
    // whole window, its bottom bar included, stays in view.
    const QRect free = screen()->availableGeometry();
    // On a free area of 800 by 600 both the minimum and the opening size become 800 by 600; on one
    // of 1920 by 1040 they are 1024 by 720 and 1180 by 900.
    setMinimumSize(std::min(1024, free.width()), std::min(720, free.height()));
    resize(std::min(1180, free.width()), std::min(900, free.height()));
    // The preferences first, so that the controls built next show their saved values.
    config::load_prefs();
    widgets::Theme::instance().set_mode(qstr(config::get_string("APPEARANCE_MODE")));
    // Must come before build_menus(), which connects its actions to projects_ and update_banner_,
    // both made in here.
    build_layout();
    build_menus();
    update_project_menu_state();
    // Made before the event filter is installed below, because the filter restarts this timer on
    // clicks and focus changes.
    folder_check_ = new QTimer(this);
    folder_check_->setSingleShot(true);
    folder_check_->setInterval(kFolderCheckMs);
    connect(folder_check_, &QTimer::timeout, this, &MainWindow::check_project_folder);
    // Installed on the application, since a click on a child widget is delivered to that child and
    // not to the window.
    qApp->installEventFilter(this);
    widgets::Theme::instance().follow(this, [this] { restyle(); });
    // The banner is the timer's context object, so the check is dropped if the window is closed
    // before the delay is over.
    QTimer::singleShot(UpdateBanner::kBackgroundCheckDelayMs, update_banner_,
                       [this] { update_banner_->check_in_background(); });
}

MainWindow::~MainWindow() {
    // The child widgets are destroyed after this body. With the filter gone first, no event from
    // that teardown reaches code that uses the panel and the timer.
    qApp->removeEventFilter(this);
}

// The order of creation matters as well as the order on screen: the later parts take pointers to
// the earlier ones, and functions that read a part made later either test it for null or are not
// called until it exists.
void MainWindow::build_layout() {
    auto* central = new QWidget(this);
    auto* column = new QVBoxLayout(central);
    column->setContentsMargins(10, 8, 10, 6);
    column->setSpacing(6);
    column->addWidget(build_top_bar());
    folder_banner_ = build_folder_banner();
    column->addWidget(folder_banner_);
    // The update banner reports through the status line; its log lines go to standard output.
    UpdateBanner::Hooks update_hooks;
    // jobs_ does not exist yet. The functions capture the window and read the pointer when called,
    // so they may be handed over now.
    update_hooks.set_status = [this](const QString& text) { jobs_->set_status(text); };
    update_hooks.show_error = [this](const QString& text) { jobs_->set_error(text); };
    update_banner_ = new UpdateBanner(central, std::move(update_hooks));
    column->addWidget(update_banner_);

    // The model first: the panel is a view of it. The autosave waits while a job or a row's own
    // generation may be writing what it would save.
    model_ = new ProjectModel(
        [this] {
            return (jobs_ != nullptr && jobs_->running()) ||
                   (panel_ != nullptr && panel_->rows_generating());
        },
        this);
    panel_ = new review::ReviewPanel(
        *model_, [this] { return jobs_ != nullptr && jobs_->running(); }, central);
    // The only part with a stretch factor, so the panel takes the height the bars and banners do
    // not need.
    column->addWidget(panel_, 1);
    build_header_controls();

    column->addWidget(build_bottom_bar());
    jobs_ = new Jobs(central);
    column->addWidget(jobs_);
    // The one place where a job's start and end reach the controls; note that the signal says
    // "running" and the method wants "enabled".
    connect(jobs_, &Jobs::running_changed, this,
            [this](bool running) { set_buttons_enabled(!running); });
    // A close asked for during a job is carried out here, once the job's end has been handled.
    connect(jobs_, &Jobs::finished, this, [this] {
        update_project_menu_state();
        if (close_after_job_) {
            finish_close();
        }
    });
    output_strip_ = new QFrame(central);
    output_strip_->setObjectName("outputStrip");
    output_strip_->setAccessibleName("Created videos");
    output_strip_->hide();
    column->addWidget(output_strip_);
    setCentralWidget(central);
    // Last, because the workflows are given the panel, the jobs line, the pickers and the output
    // strip, and all of these must exist by now.
    build_workflows();
}

// Each workflow gets its own host, but the functions in it capture the window and read its members
// when called. All hosts therefore see the same current state, and a host may be made before
// live_, exporter_ or api_key_ exists.
WorkflowHost MainWindow::workflow_host() {
    WorkflowHost host;
    host.window = this;
    host.model = model_;
    host.panel = panel_;
    host.jobs = jobs_;
    host.input = [this] { return input_path_; };
    // Whether the input is a folder is asked of the disk here, unlike in show_project(). An array
    // or null input is never a folder, and with the error code a path that cannot be read counts
    // as no folder instead of throwing.
    host.set_input = [this](const Json& input) {
        std::error_code ec;
        set_input(input, input.is_string() && fs::is_directory(input.get<std::string>(), ec));
        panel_->set_export_mode(export_mode());
    };
    host.output_dir = [this] { return output_dir_; };
    host.set_output_dir = [this](const OptionalPath& dir) { output_dir_ = dir; };
    host.review_path = [this] { return review_path_; };
    host.set_review_path = [this](const OptionalPath& path) { review_path_ = path; };
    host.project_dir = [this] { return project_dir(); };
    host.folder_missing = [this] { return project_folder_missing(); };
    host.check_folder = [this] { check_project_folder(); };
    host.is_multi = [this] { return is_multi(); };
    host.stop_music_preview = [this] { live_->stop_music_preview(); };
    host.aspect_ratio = [this] { return ratio_->currentText().toStdString(); };
    host.export_mode = [this] { return export_mode(); };
    host.project_changed = [this] { on_panel_project_changed(); };
    host.ask_for_key = [this] { api_key_->check_on_startup(); };
    host.show_project = [this](Json data, const fs::path& path) {
        show_project(std::move(data), path);
    };
    // Takes the window back to having no project. The null input is not a multi-picture one, so
    // set_input() also puts the export switch back to "Per image" and turns it off.
    host.forget_project = [this] {
        set_input(Json(), false);
        review_path_.reset();
        output_dir_.reset();
        folder_missing_shown_ = false;
        hide_folder_missing_banner();
        set_create_enabled(false);
    };
    // An empty ratio means "leave the shape picker alone"; the other controls are brought in line
    // with the settings either way.
    host.sync_controls = [this](const std::string& ratio) {
        if (!ratio.empty()) {
            const QSignalBlocker block(ratio_);
            ratio_->setCurrentText(qstr(ratio));
        }
        live_->sync_all();
    };
    host.hide_outputs = [this] { exporter_->show_output_files({}); };
    host.make_videos = [this] { return book_switches_->videos(); };
    host.nothing_to_make = [this] { return book_switches_->nothing_asked(); };
    // A part left out would make a workflow silently do nothing.
    if (const std::vector<std::string> missing = host.unwired(); !missing.empty()) {
        std::string names;
        for (const std::string& name : missing) {
            names += (names.empty() ? "" : ", ") + name;
        }
        // Thrown while the window is being built, so a forgotten function stops the program at its
        // start. The message joins the names with commas, as in "jobs, panel".
        throw std::logic_error("the window left its workflows without: " + names);
    }
    return host;
}

void MainWindow::build_workflows() {
    // The widgets are matched by position to the members of LiveControls::Widgets. Two pickers
    // swapped here would still compile and then act on each other's setting, so keep both orders
    // the same.
    live_ = new LiveControls(
        workflow_host(), {ratio_, fps_, music_, music_play_, dissolve_start_, dissolve_end_}, this);
    api_key_ = new ApiKey(this, api_, jobs_);
    connect(api_, &QPushButton::clicked, this, &MainWindow::open_settings_at_key);
    importer_ = new Importer(workflow_host(), this);
    exporter_ = new Exporter(workflow_host(), output_strip_, this);
    projects_ = new Projects(workflow_host(), this);
    connect(new_, &QPushButton::clicked, projects_, &Projects::new_project);
    connect(open_, &QPushButton::clicked, projects_, &Projects::open_project);
    connect(save_as_, &QPushButton::clicked, projects_, &Projects::save_project_as);
    // The banner is built before projects_ exists, so its button is connected only now, found
    // again by its object name. Renaming "bannerNew" in one place would make this lookup return
    // null.
    connect(folder_banner_->findChild<QPushButton*>("bannerNew"), &QPushButton::clicked, projects_,
            &Projects::new_project);
    // The button's enabled state follows the same two conditions; they are tested again here so
    // that a render never starts without a project or beside another job.
    connect(create_, &QPushButton::clicked, this, [this] {
        if (!jobs_->running() && panel_->has_project()) {
            exporter_->run_compose();
        }
    });
    connect(create_in_, &QPushButton::clicked, exporter_, &Exporter::export_in_dialog);

    connect(model_, &ProjectModel::history_changed, this, &MainWindow::update_undo_btn);
    // A write that fails is often the first sign of a folder that has gone, so it leads to the
    // check that shows the banner.
    connect(model_, &ProjectModel::persist_failed, this, &MainWindow::check_project_folder);
    connect(model_, &ProjectModel::save_failed, this, [this](const QString& message) {
        // A lasting error, since it holds until a save works again; save_recovered, connected
        // below, takes it away.
        jobs_->set_lasting_error("ERROR: The project could not be saved: " + message);
    });
    connect(model_, &ProjectModel::save_recovered, jobs_, &Jobs::clear_lasting_error);
    // An undo that brings back another export mode sets the toggle to match, so that the next
    // render does not silently revert it.
    connect(model_, &ProjectModel::restored, this, [this](const Restored& what) {
        if (what.export_mode_changed) {
            export_toggle_->set(
                model_->export_mode() == project::ExportMode::Sequence ? "Sequence" : "Per image");
        }
    });
    connect(panel_, &review::ReviewPanel::project_changed, this,
            &MainWindow::on_panel_project_changed);
    connect(panel_, &review::ReviewPanel::add_images_requested, importer_, &Importer::browse);
    connect(panel_, &review::ReviewPanel::generate_all_requested, importer_,
            &Importer::generate_all_text);
    connect(panel_, &review::ReviewPanel::generate_selected_requested, importer_,
            &Importer::generate_selected_text);
    connect(panel_, &review::ReviewPanel::create_one_requested, exporter_,
            &Exporter::create_one_video);
    connect(panel_, &review::ReviewPanel::stop_music_requested, live_,
            &LiveControls::stop_music_preview);
}

// A project file among the paths wins: the first one found is opened and every other path is
// dropped, also those listed before it. Otherwise all paths together become one new input.
void MainWindow::open_paths(const QStringList& paths) {
    Json chosen = Json::array();
    for (const QString& path : paths) {
        if (path.endsWith("_tavelorin.json")) {
            projects_->open_path(path.toStdString());
            return;
        }
        // Made absolute here, while the working directory is still the one the command line meant.
        chosen.push_back(QFileInfo(path).absoluteFilePath().toStdString());
    }
    if (!chosen.empty()) {
        // One path is passed as a plain string and several as an array. This is the form
        // is_multi() tells apart: a lone picture is not a multi-picture input, while an array of
        // two is.
        importer_->take_choice(chosen.size() == 1 ? chosen.front() : chosen);
    }
}

QWidget* MainWindow::build_top_bar() {
    auto* bar = new QWidget(this);
    auto* row = new QHBoxLayout(bar);
    row->setContentsMargins(0, 0, 0, 0);
    row->setSpacing(6);
    new_ = make_button(bar, "New Project", 110, 28, "New Project");
    open_ = make_button(bar, "Open…", 80, 28, "Open…");
    save_as_ = make_button(bar, "Save As…", 90, 28, "Save As…");
    // Nothing to save yet; update_project_menu_state() turns it on with the first project.
    save_as_->setEnabled(false);
    row->addWidget(new_);
    row->addWidget(open_);
    row->addWidget(save_as_);
    row->addStretch(1);
    // Its name says the key's state in words; ApiKey keeps it current.
    api_ = make_button(bar, "● API", 80, 28, "API key: not checked yet");
    settings_ = make_button(bar, "⚙ Settings", 100, 28, "Settings");
    row->addWidget(api_);
    row->addWidget(settings_);
    connect(settings_, &QPushButton::clicked, this, &MainWindow::open_settings);
    // New, Open, Save As, the API light and the settings sheet arrive with their own workflows.
    return bar;
}

// The object names set here are used elsewhere: restyle() finds the frame, the text and both
// buttons by them, and build_workflows() finds "bannerNew" to connect it.
QFrame* MainWindow::build_folder_banner() {
    auto* banner = new QFrame(this);
    banner->setObjectName("folderBanner");
    auto* row = new QHBoxLayout(banner);
    row->setContentsMargins(12, 6, 8, 6);
    auto* label = new QLabel(kFolderMissingText, banner);
    label->setObjectName("folderBannerText");
    label->setTextFormat(Qt::PlainText);
    label->setWordWrap(true);
    QFont bold = label->font();
    bold.setPointSize(12);
    bold.setBold(true);
    label->setFont(bold);
    row->addWidget(label, 1);
    auto* start_new = make_button(banner, "Start New Project", 130, 26, "Start New Project");
    start_new->setObjectName("bannerNew");
    auto* dismiss = make_button(banner, "Dismiss", 80, 26, "Dismiss the folder warning");
    dismiss->setObjectName("bannerDismiss");
    row->addWidget(start_new);
    row->addWidget(dismiss);
    connect(dismiss, &QPushButton::clicked, this, &MainWindow::hide_folder_missing_banner);
    // Stays hidden until check_project_folder() finds the project's file gone.
    banner->hide();
    return banner;
}

void MainWindow::build_header_controls() {
    QWidget* area = panel_->header_controls();
    // The area belongs to the panel and may already have a row layout with the panel's own
    // controls. The pickers are then added to that row; a new one is made only when there is none.
    auto* row = qobject_cast<QHBoxLayout*>(area->layout());
    if (row == nullptr) {
        row = new QHBoxLayout(area);
        row->setContentsMargins(0, 0, 0, 0);
    }
    // Each picker has a visible label tied to it, so it is never announced by its value alone.
    auto* ratio_label = new QLabel("Shape:", area);
    ratio_ = new QComboBox(area);
    ratio_->setFixedWidth(80);
    ratio_->setAccessibleName("Shape");
    ratio_label->setBuddy(ratio_);
    // Held in a local while items() is walked; only the keys are shown, and they are also the
    // values later handed to the panel and to new imports.
    const Json ratios = config::get("ASPECT_RATIOS");
    for (const auto& [key, size] : ratios.items()) {
        ratio_->addItem(qstr(key));
    }
    ratio_->setCurrentText(qstr(config::get_string("DEFAULT_ASPECT_RATIO")));
    auto* fps_label = new QLabel("Frame rate:", area);
    // Left empty here: LiveControls fills it with the frame rates and selects the saved one.
    fps_ = new QComboBox(area);
    fps_->setFixedWidth(90);
    fps_->setAccessibleName("Frame rate");
    fps_label->setBuddy(fps_);
    row->addWidget(ratio_label);
    row->addWidget(ratio_);
    row->addSpacing(8);
    row->addWidget(fps_label);
    row->addWidget(fps_);
    row->addSpacing(8);
}

QWidget* MainWindow::build_bottom_bar() {
    auto* bar = new QWidget(this);
    // The export row's "Make:" switches sit on a line of their own under it: the row is full.
    auto* lines = new QVBoxLayout(bar);
    lines->setContentsMargins(0, 0, 0, 0);
    lines->setSpacing(2);
    auto* row = new QHBoxLayout();
    lines->addLayout(row);
    row->setContentsMargins(0, 2, 0, 2);
    row->setSpacing(6);

    auto* music_label = new QLabel("Music:", bar);
    music_ = new QComboBox(bar);
    music_->setFixedWidth(160);
    music_->setAccessibleName("Music");
    music_label->setBuddy(music_);
    // Given as a function rather than fixed text, so that it can name the track set at that
    // moment. The box is 160 pixels wide, too narrow for a long name.
    widgets::Tooltip::attach(music_, [this] {
        const QString current = qstr(config::get_string("MUSIC_TRACK"));
        return "Music: " + (current.isEmpty() ? QString("none") : current);
    });
    music_play_ = make_button(bar, "▶", 32, 0, "Preview the music");
    // An empty MUSIC_TRACK is also what disables this button, so the first text explains why it
    // cannot be pressed.
    widgets::Tooltip::attach(music_play_, [] {
        return config::get_string("MUSIC_TRACK").empty() ? QString("Pick a track to preview")
                                                         : QString("Preview this track");
    });
    row->addWidget(music_label);
    row->addWidget(music_);
    row->addWidget(music_play_);
    row->addSpacing(10);

    // The object name ties the frame to the "QFrame#dissolvesBox" rule in restyle(), which draws
    // its fill and its check boxes.
    dissolves_box_ = new QFrame(bar);
    dissolves_box_->setObjectName("dissolvesBox");
    auto* dissolves = new QHBoxLayout(dissolves_box_);
    dissolves->setContentsMargins(10, 2, 10, 2);
    dissolves->setSpacing(6);
    // Set like its neighbours "Music:" and "Export:".
    auto* dissolves_label = new QLabel("Dissolves:", dissolves_box_);
    dissolve_start_ = new QCheckBox("Start", dissolves_box_);
    dissolve_start_->setAccessibleName("Dissolve in at the start");
    dissolve_end_ = new QCheckBox("End", dissolves_box_);
    dissolve_end_->setAccessibleName("Dissolve out at the end");
    dissolves->addWidget(dissolves_label);
    dissolves->addWidget(dissolve_start_);
    dissolves->addWidget(dissolve_end_);
    row->addWidget(dissolves_box_);
    row->addStretch(1);

    auto* export_label = new QLabel("Export:", bar);
    export_toggle_ = new widgets::PillToggle(bar, {"Per image", "Sequence"},
                                             [this](const QString& v) { on_export_change(v); });
    export_toggle_->setAccessibleName("Export");
    export_toggle_->set_active(false); // no multi-picture input yet
    row->addWidget(export_label);
    row->addWidget(export_toggle_);
    row->addSpacing(10);
    book_switches_ = new BookSwitches(bar);
    auto* make_line = new QHBoxLayout();
    make_line->setContentsMargins(0, 0, 0, 2);
    make_line->addStretch(1);
    make_line->addWidget(book_switches_);
    lines->addLayout(make_line);

    create_ = make_button(bar, "Create Videos", 128, 30, "Create videos");
    // The button's text follows what the switches ask for, and the spoken name has to change with
    // it, or a screen reader would go on saying "Create videos" for books.
    connect(book_switches_, &BookSwitches::changed, create_, [this] {
        create_->setText(book_switches_->create_text());
        create_->setAccessibleName(book_switches_->videos() ? "Create videos" : "Create books");
    });
    create_in_ = make_button(bar, "In…", 46, 30, "Create videos in a chosen folder");
    widgets::Tooltip::attach(create_in_, "Choose where to save the videos…");
    set_create_enabled(false);
    row->addWidget(create_);
    row->addWidget(create_in_);
    // Rendering (Create Videos, In…) arrives with the export workflow.
    return bar;
}

// Runs after build_layout(), as the actions connect straight to the workflows. Until it has run,
// the action pointers are null, which update_undo_btn() and update_project_menu_state() allow for.
void MainWindow::build_menus() {
    QMenu* file = menuBar()->addMenu("&File");
    QAction* new_action = file->addAction("New Project");
    new_action->setShortcut(QKeySequence::New);
    QAction* open_action = file->addAction("Open Project…");
    open_action->setShortcut(QKeySequence::Open);
    save_as_action_ = file->addAction("Save As…");
    save_as_action_->setShortcut(QKeySequence("Ctrl+Shift+S"));
    connect(new_action, &QAction::triggered, projects_, &Projects::new_project);
    connect(open_action, &QAction::triggered, projects_, &Projects::open_project);
    connect(save_as_action_, &QAction::triggered, projects_, &Projects::save_project_as);
    file->addSeparator();
    reveal_action_ = file->addAction("Show Project Folder in File Manager");
    connect(reveal_action_, &QAction::triggered, this, &MainWindow::reveal_project_folder);
    file->addSeparator();
    QAction* quit_action = file->addAction("Quit");
    quit_action->setShortcut(QKeySequence::Quit);
    quit_action->setObjectName("quitAction");
    // Quitting is closing the window: the same question while a job runs, the same save.
    connect(quit_action, &QAction::triggered, this, &QWidget::close);
    (new PhotoExport(workflow_host(), this))->add_to_menu(file);

    QMenu* edit = menuBar()->addMenu("&Edit");
    // The menu item only shows the key: Ctrl+Z is bound to the window itself, so that it also
    // answers "Nothing to undo." while the item is disabled. Inside a text box the box claims the
    // key first and does its own undo.
    const QString undo_key = QKeySequence(QKeySequence::Undo).toString(QKeySequence::NativeText);
    undo_action_ = edit->addAction("Undo last change\t" + undo_key);
    undo_action_->setEnabled(false);
    connect(undo_action_, &QAction::triggered, this, &MainWindow::do_undo);
    auto* undo_key_binding = new QShortcut(QKeySequence::Undo, this);
    connect(undo_key_binding, &QShortcut::activated, this, &MainWindow::do_undo);
    // Redo brings back what an undo pressed once too often replaced: Ctrl+Shift+Z and Ctrl+Y,
    // bound to the window like Ctrl+Z.
    redo_action_ = edit->addAction("Redo\tCtrl+Shift+Z");
    redo_action_->setEnabled(false);
    connect(redo_action_, &QAction::triggered, this, &MainWindow::do_redo);
    for (const char* key : {"Ctrl+Shift+Z", "Ctrl+Y"}) {
        auto* binding = new QShortcut(QKeySequence(key), this);
        connect(binding, &QShortcut::activated, this, &MainWindow::do_redo);
    }
    edit->addSeparator();
    QAction* settings_action = edit->addAction("Settings…");
    settings_action->setShortcut(QKeySequence("Ctrl+,"));
    settings_action->setObjectName("settingsAction");
    // The menu item stays enabled during a job, unlike the button. The button's state is therefore
    // asked here, which also makes Ctrl+, do nothing while a job runs.
    connect(settings_action, &QAction::triggered, this, [this] {
        if (settings_->isEnabled()) {
            open_settings();
        }
    });

    QMenu* help = menuBar()->addMenu("&Help");
    QAction* guide_action = help->addAction("User Guide");
    guide_action->setShortcut(QKeySequence::HelpContents);
    connect(guide_action, &QAction::triggered, this, &MainWindow::open_help);
    connect(help->addAction("Check for Updates…"), &QAction::triggered, update_banner_,
            [this] { update_banner_->check_manually(); });
    help->addSeparator();
    connect(help->addAction("About Tavelorin"), &QAction::triggered, this, &MainWindow::show_about);
}

// Sets every style that depends on the theme. It is registered with the theme in the constructor
// and can run any number of times, since each call replaces the whole style sheet of a widget.
void MainWindow::restyle() {
    for (QPushButton* b : {new_, open_, save_as_, settings_}) {
        b->setStyleSheet(button_css(kNeutral, kNeutralHover));
    }
    // The API light's colour follows its state: ApiKey paints it.
    create_->setStyleSheet(button_css(kGreen, kGreenHover));
    create_in_->setStyleSheet(button_css(kGreenDark, kGreenHover));
    folder_banner_->setStyleSheet(
        QString("QFrame#folderBanner { background: %1; border-radius: 8px; }"
                " QLabel#folderBannerText { color: white; }")
            .arg(css(kBannerWarn)));
    folder_banner_->findChild<QPushButton*>("bannerNew")
        ->setStyleSheet(button_css(kBlue, kBlueHover));
    folder_banner_->findChild<QPushButton*>("bannerDismiss")
        ->setStyleSheet(button_css(kSecondary, kSecondaryHover));
    update_banner_->setStyleSheet(
        QString("QFrame#updateBanner { background: %1; border-radius: 8px; }"
                " QLabel#updateBannerText { color: %2; }")
            .arg(css(kUpdateBg), css(kUpdateText)));
    update_banner_->download_button()->setStyleSheet(button_css(kGreen, kGreenHover));
    update_banner_->dismiss_button()->setStyleSheet(button_css(kSecondary, kSecondaryHover));
    // The boxes are drawn here so that they stay visible on the box's own fill in both modes.
    const fs::path check = media::find_resource("assets/icons/check.png");
    // All five values go in with one arg() call, which replaces the markers in a single pass. A
    // "%1" inside the picture's path is thus left as it is.
    const QString boxes =
        QString("QFrame#dissolvesBox, QFrame#bookSwitches { background: %1; border-radius: 9px; }"
                " QCheckBox { spacing: 3px; font-size: 12pt; }"
                " QCheckBox::indicator { width: 15px; height: 15px; border: 1px solid %2;"
                " border-radius: 3px; background: %3; }"
                " QCheckBox::indicator:checked { background: %4; border-color: %4; %5 }"
                " QCheckBox:focus { color: %4; }")
            .arg(css(kDissolveBg), css(kCheckBorder), css(kCheckBase), css(kBlue),
                 check.empty() ? QString() : QString("image: url(%1);").arg(qstr(check.string())));
    dissolves_box_->setStyleSheet(boxes);
    book_switches_->setStyleSheet(boxes);
}

// The way a project becomes the open one. Everything needed from the document is read before it is
// moved into the panel, and the input is set before the export switch, because is_multi() decides
// whether that switch may be used.
void MainWindow::show_project(Json data, const fs::path& review_path) {
    jobs_->clear_error();
    folder_missing_shown_ = false;
    hide_folder_missing_banner();
    // A document without an input path gives null, which counts as a single input unless the
    // stored kind says "folder".
    const Json input = data.contains("input_path") ? data["input_path"] : Json();
    // The document says what the project was made from; the disk may not (an input drive that is
    // not plugged in would turn a sequence project into per-picture videos on the next save).
    const std::string stored_kind = project::entry_string(data, "input_kind");
    // The stored kind is believed only when it is one of the two known words; with anything else,
    // such as a document that lacks it, the kind is worked out from the input path.
    const bool is_folder = stored_kind == "folder" || stored_kind == "single"
                               ? stored_kind == "folder"
                               : project::input_kind_of(input) == "folder";
    const project::ExportMode mode =
        project::export_mode(project::entry_string(data, "export_mode", "per_image"));
    // Made absolute so that the output folder taken from it, and every later test of the file, do
    // not depend on the working directory.
    review_path_ = fs::absolute(review_path);
    output_dir_ = review_path_->parent_path();
    panel_->set_project_name(review_path_->parent_path().filename().string());
    panel_->load_project(std::move(data), *review_path_);
    // Comes before the switch is set below: for a single input this call forces "Per image", for
    // several it leaves the switch free to take the stored mode.
    set_input(input, is_folder);
    if (is_multi()) {
        export_toggle_->set(mode == project::ExportMode::Sequence ? "Sequence" : "Per image");
    }
    panel_->set_export_mode(export_mode());
    on_panel_project_changed();
}

// The only place where the input changes, so that the export switch is always brought in line with
// it. It asks jobs_ whether a job runs, so it must not be called before jobs_ exists.
void MainWindow::set_input(Json input_path, bool is_folder) {
    input_path_ = std::move(input_path);
    is_folder_ = is_folder;
    sync_export_seg_state();
}

// A folder counts as multi whatever it holds, even one picture. An array needs two entries: one
// with a single path gives false, and so does a plain string or null.
bool MainWindow::is_multi() const {
    return is_folder_ || (input_path_.is_array() && input_path_.size() > 1);
}

// "Sequence" counts only with a multi-picture input, so a switch position left from an earlier
// project cannot turn a single picture into a sequence.
project::ExportMode MainWindow::export_mode() const {
    return is_multi() && export_toggle_->get() == "Sequence" ? project::ExportMode::Sequence
                                                             : project::ExportMode::PerImage;
}

// During a job the switch stays off even for several pictures; set_buttons_enabled() turns it on
// again at the end.
void MainWindow::sync_export_seg_state() {
    if (is_multi()) {
        export_toggle_->set_active(!jobs_->running());
    } else {
        export_toggle_->set("Per image");
        export_toggle_->set_active(false);
    }
}

// The label passed in is not used: export_mode() reads the switch itself and also takes the kind
// of input into account.
void MainWindow::on_export_change(const QString&) {
    panel_->set_export_mode(export_mode());
}

// Called with false when a job starts and true when it ends. Turning things on again is
// conditional for some controls: creating needs a project, and the export switch needs several
// pictures.
void MainWindow::set_buttons_enabled(bool enabled) {
    new_->setEnabled(enabled);
    book_switches_->setEnabled(enabled);
    settings_->setEnabled(enabled);
    export_toggle_->set_active(enabled);
    music_->setEnabled(enabled);
    // This button and the undo items ask jobs_->running() themselves instead of using `enabled`,
    // since a missing track or an empty history can also keep them off.
    live_->refresh_music_play_button();
    panel_->set_add_enabled(enabled);
    panel_->set_busy(!enabled);
    update_undo_btn();
    if (!enabled) {
        set_create_enabled(false);
    } else if (panel_->has_project()) {
        set_create_enabled(true);
    }
    // Takes back what the general line above turned on: with a single input there is nothing to
    // choose between.
    if (enabled && !is_multi()) {
        export_toggle_->set_active(false);
    }
}

// The two buttons start the same work and differ only in where the videos go, so they are switched
// together.
void MainWindow::set_create_enabled(bool enabled) {
    create_->setEnabled(enabled);
    create_in_->setEnabled(enabled);
}

// Called on each change of the history and whenever a job starts or ends. The null tests are
// needed because such a signal may come while the menus are not built yet. With no step to name,
// the general texts "Redo" and "Undo last change" are used.
void MainWindow::update_undo_btn() {
    // The items name the step they would take back or bring again.
    if (redo_action_ != nullptr) {
        const std::string step = model_->redo_label();
        redo_action_->setText((step.empty() ? QString("Redo") : "Redo " + qstr(step)) +
                              "\tCtrl+Shift+Z");
        redo_action_->setEnabled(!jobs_->running() && model_->can_redo());
    }
    if (undo_action_ != nullptr) {
        const std::string step = model_->undo_label();
        const QString key = QKeySequence(QKeySequence::Undo).toString(QKeySequence::NativeText);
        undo_action_->setText((step.empty() ? QString("Undo last change") : "Undo " + qstr(step)) +
                              "\t" + key);
        undo_action_->setEnabled(!jobs_->running() && model_->can_undo());
    }
}

void MainWindow::update_project_menu_state() {
    const bool loaded = panel_->has_project();
    save_as_->setEnabled(loaded);
    // The two menu actions are made together in build_menus(), so testing one of them is enough.
    if (save_as_action_ != nullptr) {
        save_as_action_->setEnabled(loaded);
        reveal_action_->setEnabled(loaded);
    }
}

// During a job the create buttons are left off, even if the panel reports a change; the end of the
// job decides about them again.
void MainWindow::on_panel_project_changed() {
    if (!jobs_->running()) {
        set_create_enabled(panel_->has_project());
    }
    update_undo_btn();
    update_project_menu_state();
}

void MainWindow::do_redo() {
    // The keys are bound to the window and work even while the menu item is disabled, so a running
    // job has to be ruled out here.
    if (jobs_->running()) {
        return;
    }
    // The label is read before the step is taken: afterwards redo_label() speaks of the next step,
    // and the status line would name the wrong one.
    const std::string step = model_->redo_label();
    if (!model_->redo()) {
        jobs_->set_status("Nothing to redo.");
        return;
    }
    // The status line is what a screen reader hears of it.
    jobs_->set_status("Redone: " + qstr(step));
}

void MainWindow::do_undo() {
    // As in do_redo(), the shortcut bypasses the disabled menu item, and the document must not
    // change under a running job.
    if (jobs_->running()) {
        return;
    }
    const std::string step = model_->undo_label();
    if (!model_->undo()) {
        jobs_->set_status("Nothing to undo.");
        return;
    }
    jobs_->set_status("Undone: " + qstr(step));
}

void MainWindow::open_settings() {
    // One sheet at a time: a second request brings the open one to the front, with whatever was
    // typed in it. The pointer turns null when the sheet is deleted on closing, and the next call
    // builds a new one.
    if (settings_sheet_) {
        settings_sheet_->show();
        settings_sheet_->raise();
        settings_sheet_->activateWindow();
        return;
    }
    auto* sheet = new SettingsSheet(this, live_);
    connect(sheet, &SettingsSheet::render_settings_changed, this,
            &MainWindow::push_render_settings);
    connect(sheet, &SettingsSheet::error_shown, jobs_,
            [this](const QString& text) { jobs_->set_error(text); });
    connect(sheet, &SettingsSheet::status_shown, jobs_, &Jobs::set_status);
    connect(sheet, &SettingsSheet::logged, jobs_, &Jobs::log);
    connect(sheet, &SettingsSheet::applied, this, [this] {
        live_->sync_all();
        book_switches_->sync();
    });
    connect(sheet, &SettingsSheet::language_changed, this, [this] {
        if (panel_->has_project()) {
            panel_->refresh_voices();
        }
    });
    // A key saved or deleted is probed again; a test's answer shows at once.
    connect(sheet, &SettingsSheet::key_status_changed, this, [this](const std::string& state) {
        // An empty state means that the key itself changed and its status has to be asked for; any
        // other value is a result already known, shown without asking again.
        if (state.empty()) {
            api_key_->refresh_status();
        } else {
            api_key_->set_status(state);
        }
    });
    // Closing frees the sheet, so nothing may keep a plain pointer to it beyond that. The function
    // connected below does hold one, but it runs only on a click of the sheet's own button.
    sheet->setAttribute(Qt::WA_DeleteOnClose);
    connect(sheet->updates_button(), &QPushButton::clicked, this, [this, sheet] {
        update_banner_->check_manually(sheet->version_label(), sheet->updates_button());
    });
    // Closing the sheet ends a preview it may have started.
    connect(sheet, &QDialog::finished, live_, &LiveControls::stop_music_preview);
    connect(sheet, &SettingsSheet::music_changed, live_, &LiveControls::sync_music_picker);
    // The API light speaks for the description service in use.
    connect(sheet->servers(), &ServerSettings::description_service_changed, api_key_,
            &ApiKey::refresh_status);
    settings_sheet_ = sheet;
    // Centred across the window and 80 pixels below its top: for a window 1180 wide and a sheet of
    // 600 the shift is 290. A sheet wider than the window starts at the window's left edge instead
    // of further left.
    sheet->move(x() + std::max(0, (width() - sheet->width()) / 2), y() + 80);
    // open() returns at once, unlike exec(), so open_settings_at_key() can go on to set the focus.
    sheet->open();
}

void MainWindow::open_settings_at_key() {
    open_settings();
    // Not null here: open_settings() either found a sheet or has just stored a new one.
    settings_sheet_->key_entry()->setFocus(Qt::OtherFocusReason);
}

void MainWindow::refresh_music_choices() {
    live_->sync_music_picker();
}

SettingsSheet* MainWindow::settings_sheet() const {
    return settings_sheet_.data();
}

// Copies the settings that a project mirrors into the open document and saves it, so that the
// document agrees with the sheet. Without a project the settings alone hold.
void MainWindow::push_render_settings() {
    if (!panel_->has_project()) {
        return;
    }
    for (const auto& [member, setting] : project::mirrored_settings()) {
        model_->set_member(member, config::get(setting));
    }
    // The members are already changed in the model when the save is tried, so a failure here loses
    // none of them for this session.
    try {
        model_->save_now();
    } catch (const std::exception& e) {
        // The next save reports a failing folder; the settings themselves are in force.
        std::cout << "Tavelorin: pushing the render settings failed: " << e.what() << std::endl;
    }
}

void MainWindow::open_help() {
    const fs::path guide = media::find_resource("assets/help.html");
    if (guide.empty()) {
        jobs_->set_error("User guide not found.");
        return;
    }
    platform::open_path(guide);
}

void MainWindow::show_about() {
    // Made on the heap, as open() returns while the dialog is still showing; the attribute below
    // frees it when it closes.
    auto* dialog = new widgets::Dialog(this, "About Tavelorin");
    dialog->setAttribute(Qt::WA_DeleteOnClose);
    dialog->setFixedSize(320, 160);
    auto* layout = new QVBoxLayout(dialog);
    auto* name = new QLabel("Tavelorin", dialog);
    QFont big = name->font();
    big.setPointSize(18);
    big.setBold(true);
    name->setFont(big);
    auto* version = new QLabel(qstr("Version " + config::get_string("APP_VERSION")), dialog);
    auto* tagline = new QLabel("Audio-described videos from photos", dialog);
    tagline->setStyleSheet(QString("QLabel { color: %1; }").arg(css(kHint)));
    auto* ok = new QPushButton("OK", dialog);
    ok->setFixedWidth(80);
    for (QWidget* w : {static_cast<QWidget*>(name), static_cast<QWidget*>(version),
                       static_cast<QWidget*>(tagline)}) {
        layout->addWidget(w, 0, Qt::AlignHCenter);
    }
    layout->addWidget(ok, 0, Qt::AlignHCenter);
    // Shared by the OK button and the Enter key, so both leave the dialog in the same way and with
    // the same result.
    const auto close = [dialog] { dialog->soft_close(QDialog::Accepted); };
    connect(ok, &QPushButton::clicked, dialog, close);
    dialog->set_on_enter(close);
    ok->setFocus();
    dialog->open();
}

// A chosen output folder comes first, then the folder of the project's file: with only
// "/a/b/x_tavelorin.json" known, the answer is "/a/b". Nothing is returned when neither is set.
std::optional<fs::path> MainWindow::project_dir() const {
    if (output_dir_) {
        return output_dir_;
    }
    if (review_path_) {
        return review_path_->parent_path();
    }
    return std::nullopt;
}

// Tests the project's file, not just its folder: a folder that is still there without the file
// also counts as missing. With no project or no file path yet the answer is false, so no warning
// is given.
bool MainWindow::project_folder_missing() const {
    std::error_code ec;
    return panel_->has_project() && review_path_ && !fs::exists(*review_path_, ec);
}

void MainWindow::reveal_project_folder() {
    const auto dir = project_dir();
    std::error_code ec;
    // The folder may exist while the project's file is gone from it, hence both tests before it is
    // shown.
    if (dir && fs::is_directory(*dir, ec) && !project_folder_missing()) {
        platform::open_path(*dir);
        return;
    }
    if (project_folder_missing()) {
        jobs_->set_error(kFolderGoneError);
        // Run at once instead of through the timer, so that the banner appears together with the
        // error.
        check_project_folder();
    }
}

// Restarts the wait when it is already running, so a burst of clicks and focus changes leads to
// one look at the disk, after the last of them.
void MainWindow::schedule_folder_check() {
    folder_check_->start();
}

void MainWindow::check_project_folder() {
    // A direct call does the work of any check still waiting, so that one is called off.
    folder_check_->stop();
    if (jobs_->running()) {
        return;
    }
    const bool missing = project_folder_missing();
    // The flag, not the banner's visibility, decides. It stays set after Dismiss, so the warning
    // the user has put away does not come back with the next click; show_project() clears it for
    // the next project.
    if (missing && !folder_missing_shown_) {
        show_folder_missing_banner();
    } else if (!missing && folder_missing_shown_) {
        hide_folder_missing_banner();
    }
}

void MainWindow::show_folder_missing_banner() {
    folder_missing_shown_ = true;
    folder_banner_->show();
}

// Leaves folder_missing_shown_ as it is, which Dismiss relies on. Code that wants the warning to
// be possible again must clear the flag itself, as show_project() does.
void MainWindow::hide_folder_missing_banner() {
    folder_banner_->hide();
}

bool MainWindow::eventFilter(QObject* watched, QEvent* event) {
    // Clicks and focus anywhere in the window: a folder moved while the user was elsewhere is
    // noticed as soon as the user is back.
    const auto type = event->type();
    // The application's filter sees the events of every object. The widget test has to come before
    // the cast, and the window test leaves out dialogs such as the settings sheet, which are
    // windows of their own.
    if ((type == QEvent::MouseButtonPress || type == QEvent::FocusIn) && watched->isWidgetType() &&
        static_cast<QWidget*>(watched)->window() == this) {
        if (type == QEvent::MouseButtonPress) {
            if (static_cast<QMouseEvent*>(event)->button() == Qt::LeftButton) {
                // The panel is told which widget was pressed, before that widget handles the press
                // itself.
                panel_->global_click(static_cast<QWidget*>(watched));
                schedule_folder_check();
            }
        } else {
            schedule_folder_check();
        }
    }
    // The event is passed on in every case; this filter watches and does not take anything away
    // from the widgets.
    return QMainWindow::eventFilter(watched, event);
}

// Can run twice for one quit. With a job running, the first call refuses the close, stops the job
// and sets close_after_job_; the job's end then leads through finish_close() to a second call,
// which saves and accepts.
void MainWindow::closeEvent(QCloseEvent* event) {
    if (close_after_job_) {
        event->ignore(); // already stopping the job; the window closes when it has ended
        return;
    }
    if (jobs_->running()) {
        // Refused before the question is asked, so that answering No leaves the window open
        // without more to do.
        event->ignore();
        if (!widgets::MessageBox::question(this, "Quit Tavelorin",
                                           "Stop the running job and quit?")) {
            return;
        }
    }
    // The question may have stayed open while the job ended: only a job still running is stopped
    // first; otherwise the window closes at once.
    if (jobs_->running()) {
        // The job is stopped, not abandoned: a detached worker would post into a destroyed
        // window, and a joinable one at exit would abort the program. Its children are killed
        // until it has ended; then the normal save path runs.
        close_after_job_ = true;
        // The first cancel() only asks the job to stop after the item in progress; killing the
        // child programs as well ends the wait for that item.
        jobs_->cancel();
        media::kill_all();
        jobs_->set_status("Cancelling…");
        // Repeated every 250 ms because the job may start another child program before it notices
        // the request to stop.
        kill_while_closing_ = new QTimer(this);
        connect(kill_while_closing_, &QTimer::timeout, this, [] { media::kill_all(); });
        kill_while_closing_->start(250);
        return;
    }
    if (kill_while_closing_ != nullptr) {
        kill_while_closing_->stop();
    }
    close_after_job_ = false;
    // A failed save is logged and does not keep the window open; the sounds are still stopped and
    // the preferences still saved.
    if (panel_->has_project() && review_path_) {
        try {
            model_->save_now(*review_path_);
        } catch (const std::exception& e) {
            std::cout << "Tavelorin: saving on quit failed: " << e.what() << std::endl;
        }
    }
    panel_->stop_all_audio();
    live_->stop_music_preview();
    // Read back by load_prefs() in the constructor at the next start, which is why it comes after
    // everything that could still change a setting.
    config::save_prefs();
    event->accept();
}

void MainWindow::finish_close() {
    if (kill_while_closing_ != nullptr) {
        kill_while_closing_->stop();
    }
    // Has to be cleared before close(): closeEvent() ignores every request while it is set, and
    // the window would never close.
    close_after_job_ = false;
    close();
}

} // namespace tav::app

// Compiled here rather than in the shared moc unit, so this file links on its own.
#include "moc_main_window.cpp"
