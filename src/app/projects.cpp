/*
 * Opens, closes and moves projects, checking and asking before the open project is given up. A
 * document is read and cleaned on a worker thread, then handed back to the interface thread, which
 * asks about pictures outside the project folder, saves the old project, applies the stored
 * settings and shows the new one. Save As moves the folder in a background job and then points the
 * window and the model at the new place. Because dialogs and workers leave time for other work to
 * start, the busy checks are repeated after such a wait, and a flag blocks these operations until
 * a move has been finished off.
 */
#include "app/projects.h"

#include "app/jobs.h"
#include "app/project_folders.h"
#include "app/project_model.h"
#include "app/review/panel.h"
#include "app/widgets/file_dialog.h"
#include "app/widgets/message_box.h"
#include "core/config.h"
#include "core/platform/platform.h"
#include "core/project/document.h"
#include "core/project/sanitize.h"
#include "core/services/speech.h"

#include <QFileDialog>
#include <QThreadPool>
#include <algorithm>
#include <cmath>
#include <fstream>
#include <map>

namespace fs = std::filesystem;

namespace tav::app {

namespace {

QString qstr(const std::string& text) {
    return QString::fromStdString(text);
}

std::string plural(long long count) {
    return count == 1 ? "" : "s";
}

// Both sides of a path comparison go through here, so that symbolic links and ".." cannot make one
// place look like two. The part of the path that exists is resolved on disk; if that fails, the
// path is only made absolute and tidied as text.
fs::path resolved(const fs::path& path) {
    std::error_code ec;
    fs::path out = fs::weakly_canonical(fs::absolute(path, ec), ec);
    return ec ? fs::absolute(path).lexically_normal() : out;
}

// Compares text, so both paths must already be in the same normal form. The added slash keeps
// "/p/trip2" from counting as inside "/p/trip", and a folder is not inside itself.
bool inside(const fs::path& path, const fs::path& folder) {
    const std::string prefix = folder.string() + "/";
    return path.string().rfind(prefix, 0) == 0;
}

} // namespace

// Tries a plain rename first, which is quick and moves everything at once. Only the error for
// crossing file systems leads to the copy; any other failure is thrown with the source untouched.
// The caller must have checked that `to` is free and that its parent exists.
void move_project_folder(const fs::path& from, const fs::path& to,
                         const std::function<void(double)>& progress) {
    std::error_code ec;
    fs::rename(from, to, ec);
    if (!ec) {
        return;
    }
    if (ec != std::errc::cross_device_link) {
        throw fs::filesystem_error("rename", from, to, ec);
    }
    // Another file system: the copy goes into a hidden folder beside the target and is renamed
    // into place once whole, so the target never holds half a project; the source goes last.
    const fs::path staging = to.parent_path() / ("." + to.filename().string() + ".moving");
    // Clears what an interrupted earlier copy to the same name may have left, since copying onto
    // files already there would fail.
    fs::remove_all(staging, ec);
    try {
        // The full list is gathered before anything is copied because progress needs the total.
        // The iterator gives a folder before its contents, so each target's parent exists by the
        // time it is needed.
        std::vector<fs::directory_entry> items;
        for (const auto& item : fs::recursive_directory_iterator(from)) {
            items.push_back(item);
        }
        fs::create_directory(staging);
        for (std::size_t i = 0; i < items.size(); ++i) {
            const fs::directory_entry& item = items[i];
            const fs::path target = staging / fs::relative(item.path(), from);
            if (item.is_symlink()) {
                fs::copy_symlink(item.path(), target);
            } else if (item.is_directory()) {
                fs::create_directories(target);
            } else if (item.is_regular_file()) {
                fs::copy_file(item.path(), target);
            } else {
                // Something like a socket or a pipe stops the whole move: the handler below
                // removes the staging folder and the source stays as it was.
                throw std::runtime_error("“" + item.path().filename().string() +
                                         "” is not a file or folder that can be copied.");
            }
            if (progress) {
                // Counts items, not bytes: the first of four gives 0.25. It reaches 1.0 before the
                // final rename and the removal of the source.
                progress(static_cast<double>(i + 1) / static_cast<double>(items.size()));
            }
        }
        // Staging lies in the target's own parent folder, so this rename normally stays within one
        // file system and needs no copying.
        fs::rename(staging, to);
    } catch (...) {
        fs::remove_all(staging, ec);
        throw;
    }
    fs::remove_all(from, ec);
    if (ec) {
        // The project is whole at its new place; what is left of the old folder is only a copy.
        throw std::runtime_error(
            "The project was moved, but its old folder could not be removed: " + ec.message());
    }
}

void set_next_project_path(const QString& path) {
    widgets::set_next_file_dialog_answer(path);
}

// Checks only what later steps rely on: a JSON object with the expected "app" mark and an "images"
// array. The entries themselves are left to the sanitising that follows in open_path.
Json read_project_for_open(const fs::path& path) {
    std::error_code ec;
    const auto size = fs::file_size(path, ec);
    // When the size cannot be read, as for a missing file, the check is passed over and the
    // attempt to open the file below reports the problem.
    if (!ec && size > Projects::kMaxProjectBytes) {
        throw std::runtime_error(
            "ERROR: That project file is unreasonably large (over 50MB) — refusing to open it.");
    }
    Json data;
    try {
        std::ifstream in(path, std::ios::binary);
        if (!in) {
            // Thrown inside the try on purpose: the handler puts the same "Could not read project"
            // prefix on this as on a parse error.
            throw std::runtime_error("the file cannot be read.");
        }
        data = Json::parse(in);
    } catch (const std::exception& e) {
        throw std::runtime_error(std::string("ERROR: Could not read project: ") + e.what());
    }
    if (!data.is_object() || project::entry_string(data, "app") != "tavelorin" ||
        !data.contains("images")) {
        throw std::runtime_error("ERROR: That file is not a Tavelorin project.");
    }
    if (!data["images"].is_array()) {
        throw std::runtime_error("ERROR: That project file is malformed.");
    }
    return data;
}

// Counts pictures per parent folder, sorted by folder name because the map is ordered. Two
// pictures in "/a/x" and one in "/b" give ("/a/x", 2) and ("/b", 1). Links are resolved first, so
// a link within the project that leads elsewhere is counted under the folder it really points to.
std::vector<std::pair<std::string, int>> outside_folders(const Json& data,
                                                         const fs::path& project_dir) {
    const fs::path root = resolved(project_dir);
    std::map<std::string, int> folders;
    for (const Json& entry : data.value("images", Json::array())) {
        const fs::path source = entry_source_file(entry);
        if (source.empty()) {
            continue;
        }
        const fs::path picture = resolved(source);
        if (!inside(picture, root)) {
            ++folders[picture.parent_path().string()];
        }
    }
    return {folders.begin(), folders.end()};
}

// Keeps only the file name of each stored path and puts it under the given project folder: with
// "/new/p", a thumb_path of "/old/p/thumbs/a.jpg" becomes "/new/p/thumbs/a.jpg". Empty paths stay
// empty, files are not checked for, and running it twice changes nothing more.
void relink_project_paths(Json& data, const fs::path& project_dir) {
    if (!data.contains("images") || !data["images"].is_array()) {
        return;
    }
    for (Json& entry : data["images"]) {
        for (const auto& [key, sub] :
             {std::pair{"thumb_path", "thumbs"}, std::pair{"audio_path", "tts_clips"}}) {
            const std::string stored = project::entry_string(entry, key);
            if (!stored.empty()) {
                entry[key] = (project_dir / sub / fs::path(stored).filename()).string();
            }
        }
    }
}

// Copies the document's render settings into the configuration. Members with their own rules come
// first; for the others the type of the setting's default decides what is accepted. Apart from
// music_track and the booleans, a value of the wrong type leaves the current setting alone.
void apply_project_settings(const Json& data) {
    for (const auto& [member, key] : project::mirrored_settings()) {
        // A missing member keeps the current setting. The check also has to come before the
        // lookup, because [] on a constant JSON object must not be used with a key that is absent.
        if (!data.contains(member)) {
            continue;
        }
        const Json& value = data[member];
        const Json& model = config::default_value(key);
        if (member == "fps") {
            // A project written with a whole number keeps working: the setting is text.
            if (value.is_string() && !value.get<std::string>().empty()) {
                config::set(key, value);
            } else if (value.is_number_integer()) {
                // A stored 30 becomes "30"; a fraction such as 29.97 takes the branch below and
                // becomes "29.97".
                config::set(key, std::to_string(value.get<long long>()));
            } else if (value.is_number()) {
                config::set(key, Json(value.get<double>()).dump());
            }
        } else if (member == "music_track") {
            // Anything but text clears the track, so the previous project's music does not carry
            // over when this member is present but unusable.
            config::set(key, value.is_string() ? value.get<std::string>() : std::string());
        } else if (member == "music_volume") {
            if (value.is_number()) {
                // Out-of-range volumes are pulled to the nearest end: 1.7 becomes 1.0.
                config::set(key, std::clamp(value.get<double>(), 0.0, 1.0));
            }
        } else if (model.is_boolean()) {
            config::set(key, project::truth_value(value));
        } else if (model.is_number_integer()) {
            if (value.is_number()) {
                // Fractions are rounded, not cut off: 2.6 is stored as 3.
                config::set(key, static_cast<long long>(std::llround(value.get<double>())));
            }
        } else if (value.is_string()) {
            config::set(key, value);
        }
    }
}

Projects::Projects(WorkflowHost host, QObject* parent) : QObject(parent), host_(std::move(host)) {}

// Without a path from the host, the model writes to its own project path.
void Projects::save_current() {
    if (!host_.model->has_project()) {
        return;
    }
    try {
        host_.model->save_now(host_.review_path ? host_.review_path() : std::nullopt);
    } catch (const std::exception&) {
        // The old project's folder may be gone; the new one goes on regardless.
    }
}

// True means the caller must stop, and the status line already says why. Callers test for a
// running job first, so this message appears only when no job is running. `moving_` stays set
// until finish_move has run on the interface thread, which also covers the gap between the end of
// the copying and the switch to the new folder.
bool Projects::refuse_while_rows_work() {
    if (!host_.panel->reframe_running() && !host_.panel->rows_generating() && !moving_) {
        return false;
    }
    host_.jobs->set_status(
        "A picture's narration, description or framing is still being made. Please wait.");
    return true;
}

void Projects::new_project() {
    if (host_.jobs->running() || refuse_while_rows_work()) {
        return;
    }
    // Must come before the panel and the host forget the project, while there is still something
    // to write.
    save_current();
    call_if(host_.stop_music_preview);
    host_.panel->show_empty_state();
    host_.panel->set_project_name("");
    host_.model->clear_history();
    call_if(host_.forget_project);
    call_if(host_.hide_outputs);
    call_if(host_.project_changed);
    host_.jobs->clear_error();
    host_.jobs->set_status("New project. Click “＋ Add images” to begin.");
}

void Projects::open_project() {
    if (host_.jobs->running() || refuse_while_rows_work()) {
        return;
    }
    const fs::path root = projects_root();
    std::error_code ec;
    // Gives the dialog an existing folder to start in; a failure here is ignored.
    fs::create_directories(root, ec);
    QFileDialog dialog(host_.window, "Open Tavelorin Project", qstr(root.string()));
    dialog.setFileMode(QFileDialog::ExistingFile);
    dialog.setNameFilters(
        {"Tavelorin project (*_tavelorin.json)", "JSON (*.json)", "All files (*)"});
    const QString chosen = widgets::run_file_dialog(dialog);
    if (!chosen.isEmpty()) {
        // open_path repeats the busy checks, which matters because work may have begun while the
        // dialog was open.
        open_path(chosen.toStdString());
    }
}

void Projects::open_path(const fs::path& path) {
    if (host_.jobs->running() || refuse_while_rows_work()) {
        return;
    }
    // Reading, checking and sanitising (which asks the speech engine for its voices) run on a
    // worker; the question and the adoption follow on the interface thread.
    const UiPost post = post_.handle();
    Jobs* jobs = host_.jobs;
    // The worker uses its own copies of `path`, `jobs` and `post`; `this` is used only in the
    // closures posted back, so the object's state is touched on the interface thread alone.
    QThreadPool::globalInstance()->start([this, post, jobs, path] {
        try {
            Json data = read_project_for_open(path);
            project::sanitize_project(
                data, [jobs](const std::string& line) { jobs->log(line); },
                [](const std::string& language) {
                    return services::list_language_voices(language);
                });
            // Made absolute before its parent is taken, so the relinked paths do not depend on the
            // current directory.
            const fs::path document = fs::absolute(path);
            relink_project_paths(data, document.parent_path());
            post([this, data = std::move(data), document]() mutable {
                adopt(std::move(data), document);
                // Sent after a refused or cancelled adoption too, so it tells that the attempt has
                // ended, not that a project was opened.
                Q_EMIT open_finished();
            });
        } catch (const std::exception& e) {
            const QString message = qstr(e.what());
            post([this, message] {
                // Errors from read_project_for_open already start with "ERROR" and are shown
                // unchanged; those from later steps get the prefix here.
                host_.jobs->set_error(message.startsWith("ERROR")
                                          ? message
                                          : "ERROR: Could not read project: " + message);
                Q_EMIT open_finished();
            });
        }
    });
}

// Checks again for work that started while the file was being read. The question comes before any
// change, so cancelling leaves the current project and the settings as they were.
void Projects::adopt(Json data, const fs::path& document) {
    if (host_.jobs->running() || refuse_while_rows_work()) {
        return;
    }
    const fs::path folder = document.parent_path();
    if (!confirm_foreign_project(document, data, folder)) {
        host_.jobs->set_status("Open cancelled.");
        return;
    }
    // The old project has to be written before apply_project_settings changes the configuration
    // and show_project replaces what the model holds.
    save_current();
    call_if(host_.stop_music_preview);
    apply_project_settings(data);
    std::string ratio =
        project::entry_string(data, "aspect_ratio", config::get_string("DEFAULT_ASPECT_RATIO"));
    const std::vector<std::string> ratios = {"16:9", "9:16", "1:1", "4:5"};
    if (std::find(ratios.begin(), ratios.end(), ratio) == ratios.end()) {
        // A ratio not in the list, such as "21:9", is passed on as empty instead of reaching the
        // controls.
        ratio.clear();
    }
    call_if(host_.sync_controls, ratio);
    // Counted now because the next statement moves the document away.
    const auto count = static_cast<long long>(data["images"].size());
    host_.show_project(std::move(data), document);
    call_if(host_.hide_outputs);
    call_if(host_.project_changed);
    host_.jobs->clear_error();
    host_.jobs->set_status(qstr("Opened “" + folder.filename().string() + "” — " +
                                std::to_string(count) + " image" + plural(count) + "."));
}

// Asks only when the document is not among the known projects and some of its pictures lie outside
// its folder. Agreeing registers the document, so the same path is not asked about again while it
// stays registered; cancelling registers nothing.
bool Projects::confirm_foreign_project(const fs::path& path, const Json& data,
                                       const fs::path& project_dir) {
    // Compared in resolved form because that is the form in which this class registers projects.
    const std::string known_path = resolved(path).string();
    const auto known = known_projects();
    if (std::find(known.begin(), known.end(), known_path) != known.end()) {
        return true;
    }
    const auto folders = outside_folders(data, project_dir);
    if (folders.empty()) {
        return true;
    }
    QString text = "This project wasn't created on this computer.\n\n"
                   "It points at images in the folders below. If you open it, Tavelorin will "
                   "read those files — and generating a description uploads the image to Google "
                   "Gemini. Only continue if you trust where this project came from.\n";
    // At most eight folders are listed to keep the message short: eleven give eight lines and "…
    // and 3 more folders".
    for (std::size_t i = 0; i < folders.size() && i < 8; ++i) {
        text += qstr("\n•  " + folders[i].first + "   (" + std::to_string(folders[i].second) +
                     " image" + plural(folders[i].second) + ")");
    }
    if (folders.size() > 8) {
        text += QString("\n•  … and %1 more folders").arg(folders.size() - 8);
    }
    const int answer = widgets::MessageBox::ask(host_.window, "Open project from elsewhere?", text,
                                                {"Cancel", "Open Project"}, -1, 0);
    // Only the second button, index 1, counts as consent; any other answer is a refusal.
    if (answer != 1) {
        return false;
    }
    register_known_project(resolved(path));
    return true;
}

// This moves the project rather than copying it: after success the old folder is gone. Everything
// up to the job runs on the interface thread, and finish_move completes the switch there once the
// files have been moved.
void Projects::save_project_as() {
    Jobs* jobs = host_.jobs;
    if (jobs->running() || !host_.model->has_project() || refuse_while_rows_work()) {
        return;
    }
    const OptionalPath current = host_.project_dir ? host_.project_dir() : std::nullopt;
    std::error_code ec;
    if (!current || !fs::is_directory(*current, ec)) {
        jobs->set_error("This project's folder was moved or deleted — nothing to save here. "
                        "Start a New Project.");
        call_if(host_.check_folder);
        return;
    }
    // Brings the document on disk up to date before its folder moves. The autosave is held from
    // here on, so that no timed write goes to the old path in the middle of the move.
    save_current();
    ProjectModel* model = host_.model;
    model->suspend_autosave(true);
    // Turns the autosave back on at each early return below. Once the job has started it is
    // disarmed, and finish_move takes over that duty.
    struct Resume {
        ProjectModel* model;
        bool armed = true;
        ~Resume() {
            if (armed) {
                model->suspend_autosave(false);
            }
        }
    } resume{model};

    // Normalised like the chosen path below, so that the equality and "inside itself" checks
    // compare like with like.
    const fs::path old_dir = fs::absolute(*current).lexically_normal();
    const fs::path root = projects_root();
    fs::create_directories(root, ec);
    // A save panel: the user picks the parent and types the new folder's name.
    QFileDialog dialog(host_.window, "Save Project As", qstr(root.string()));
    dialog.setAcceptMode(QFileDialog::AcceptSave);
    dialog.setFileMode(QFileDialog::AnyFile);
    dialog.selectFile(qstr(old_dir.filename().string()));
    const QString answer = widgets::run_file_dialog(dialog);
    if (answer.isEmpty()) {
        return;
    }
    const fs::path chosen = fs::absolute(answer.toStdString()).lexically_normal();
    if (chosen == old_dir) {
        return;
    }
    // The dialog may have stayed open while a job or a row's work started.
    if (jobs->running() || refuse_while_rows_work()) {
        return;
    }
    if (fs::exists(chosen, ec)) {
        jobs->set_error("ERROR: That folder already exists — pick a new name.");
        return;
    }
    if (inside(chosen, old_dir)) {
        jobs->set_error("ERROR: Can't move a project inside itself.");
        return;
    }
    // The move creates only the last folder of the path, so its parent must already exist.
    if (!fs::is_directory(chosen.parent_path(), ec)) {
        jobs->set_error("ERROR: That location doesn't exist.");
        return;
    }
    const OptionalPath old_review = host_.review_path ? host_.review_path() : std::nullopt;
    // The document keeps this name during the move; finish_move needs it to find the file in the
    // new folder.
    const std::string old_name =
        old_review ? old_review->filename().string() : project::project_file_name("photos");
    // The move runs as a job (a copy across file systems can take minutes); the autosave stays
    // off until it has ended, and the project keeps its place when it fails.
    const UiPost post = post_.handle();
    // Set before the job starts, so there is no moment when the files are moving and another
    // operation could pass the busy check.
    moving_ = true;
    const bool started = jobs->run([this, post, jobs, old_dir, chosen, old_name] {
        jobs->set_status("Moving the project…");
        try {
            move_project_folder(old_dir, chosen,
                                [jobs](double fraction) { jobs->set_progress(fraction); });
        } catch (const std::exception& e) {
            std::error_code missing;
            const bool moved = fs::exists(chosen, missing) && !fs::exists(old_dir, missing);
            post([this, chosen, moved, old_name] {
                finish_move(moved ? OptionalPath(chosen) : std::nullopt, old_name);
            });
            throw std::runtime_error(std::string("Could not move project: ") + e.what());
        }
        jobs->set_completion_message(qstr("Saved as “" + chosen.filename().string() + "”."));
        post([this, chosen, old_name] { finish_move(chosen, old_name); });
    });
    if (!started) {
        // No job means finish_move will not be called, so the flag is cleared here and `resume`
        // restarts the autosave on return.
        moving_ = false;
        return;
    }
    // Without this the destructor would turn the autosave on again as the function returns, while
    // the job is still moving files.
    resume.armed = false;
}

// Ends every move that was started, on the interface thread. Without a folder the project keeps
// its place, and only the flag and the autosave are released.
void Projects::finish_move(const OptionalPath& chosen, const std::string& document_name) {
    moving_ = false;
    review::ReviewPanel* panel = host_.panel;
    if (chosen) {
        std::error_code ec;
        fs::path document = *chosen / document_name;
        const fs::path renamed = *chosen / project::project_file_name(chosen->filename().string());
        // The document is renamed to match its new folder. If that fails, the old name stays in
        // use and the steps below work with it.
        if (fs::exists(document, ec) && document != renamed) {
            fs::rename(document, renamed, ec);
            if (!ec) {
                document = renamed;
            }
        }
        call_if(host_.set_output_dir, *chosen);
        call_if(host_.set_review_path, document);
        // Registered at its new path, so that opening it later does not bring up the question
        // about foreign projects.
        register_known_project(resolved(document));
        ProjectModel* model = host_.model;
        // The document in memory still names thumbnails and takes in the old folder. They are
        // rewritten before the save below, so that the file written at the new place points to the
        // moved ones.
        model->edit_document([&chosen](Json& data) { relink_project_paths(data, *chosen); });
        model->moved_to(document);
        panel->set_project_name(chosen->filename().string());
        try {
            model->save_now(document);
        } catch (const std::exception& e) {
            // A failed write does not undo the move: the model already has the new path, and the
            // error is shown.
            host_.jobs->show_save_error(e.what());
        }
        call_if(host_.project_changed);
        call_if(host_.hide_outputs);
    }
    // Comes last, after the model has its new path, so an autosave that was waiting cannot write
    // to the old one.
    host_.model->suspend_autosave(false);
}

} // namespace tav::app

// Compiled here rather than in the shared moc unit, so this file links on its own.
#include "moc_projects.cpp"
