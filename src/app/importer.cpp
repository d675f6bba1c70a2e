// libvips before Qt: GLib's headers use a name that Qt defines as a keyword.
#include "core/imaging/intake.h"
#include "core/imaging/render.h"

#include "app/importer.h"

#include "app/jobs.h"
#include "app/project_folders.h"
#include "app/project_model.h"
#include "app/review/image_row.h"
#include "app/review/panel.h"
#include "core/config.h"
#include "core/pipeline/analyze.h"
#include "core/pipeline/describe.h"
#include "core/project/document.h"
#include "core/project/entry.h"
#include "core/services/gemini.h"
#include "core/services/keystore.h"
#include "core/services/vision.h"

#include <QFileDialog>
#include <QFileInfo>
#include <QLineEdit>
#include <QTimer>
#include <algorithm>
#include <deque>
#include <thread>

namespace fs = std::filesystem;

namespace tav::app {

namespace {

// A function-local static, shared by set_next_chosen_paths, which appends at the back, and
// pick_images, which takes from the front, so answers are used in the order they were queued.
std::deque<QStringList>& queued_choices() {
    static std::deque<QStringList> choices;
    return choices;
}

// Only a count of exactly 1 is singular; zero takes the "s" as well ("Imported 0 images").
QString plural(long long count) {
    return count == 1 ? "" : "s";
}

// Empty text counts as blank too, because the search then also ends in npos. Descriptions, the API
// key and the project's model name are tested this way, so whitespace alone is the same as not
// set.
bool blank(const std::string& text) {
    return text.find_first_not_of(" \t\r\n\f\v") == std::string::npos;
}

std::vector<std::string> path_strings(const std::vector<fs::path>& paths) {
    std::vector<std::string> out;
    out.reserve(paths.size());
    for (const auto& path : paths) {
        out.push_back(path.string());
    }
    return out;
}

// The picture files a choice stands for: a folder's pictures, a single picture file, or the
// existing picture files of a list (folders in it dropped), sorted.
std::vector<fs::path> scan_choice(const Json& choice) {
    // A string is one path, folder or file; whatever else arrives is walked as a list. The two
    // forms go to different overloads of scan_inputs.
    if (choice.is_string()) {
        return imaging::scan_inputs(fs::path(choice.get<std::string>()));
    }
    std::vector<fs::path> paths;
    for (const auto& item : choice) {
        if (item.is_string()) {
            paths.emplace_back(item.get<std::string>());
        }
    }
    return imaging::scan_inputs(paths);
}

// What an import or an add left out, for the end of its job: after the count, "; 1 file not
// imported: x.txt (not a picture file)" or "; 3 files not imported", and one line per file for
// Details.
struct LeftOutNote {
    // Starts with "; " so that it can be appended to a finished message. Both fields stay empty
    // when nothing was left out, so callers append them without testing first.
    QString note;
    QString details;
};

LeftOutNote left_out_note(const std::vector<pipeline::NotImported>& items, const QString& verb) {
    LeftOutNote out;
    if (items.empty()) {
        return out;
    }
    const auto name = [](const pipeline::NotImported& item) {
        return QString::fromStdString(item.path.filename().string());
    };
    const auto count = static_cast<long long>(items.size());
    out.note = QString("; %1 file%2 not %3").arg(count).arg(plural(count), verb);
    if (count == 1) {
        // Both texts go in with one arg() call: chained calls would take a "%2" inside a file name
        // for a marker and put the reason there.
        out.note += QString(": %1 (%2)")
                        .arg(name(items.front()), QString::fromStdString(items.front().reason));
    }
    QStringList lines;
    for (const auto& item : items) {
        lines << name(item) + ": " + QString::fromStdString(item.reason);
    }
    out.details = "Not " + verb + ":\n" + lines.join('\n');
    return out;
}

// The chooser: Qt's own dialog, because it is the one that can take files and folders in one
// choice. Open with a folder selected chooses the folder; a double click still enters it.
class PathChooser : public QFileDialog {
public:
    PathChooser(QWidget* parent, const QString& title) : QFileDialog(parent, title) {
        // Qt's own widgets are required here: accept() below looks up the name field as a child
        // widget, which a native dialog would not offer.
        setOption(QFileDialog::DontUseNativeDialog, true);
        setFileMode(QFileDialog::ExistingFiles);
        setNameFilters({"Images (" + picture_patterns() + ")", "All files (*)"});
    }

    QStringList chosen;

protected:
    void accept() override {
        const QStringList files = selectedFiles();
        if (files.size() == 1 && QFileInfo(files.front()).isDir()) {
            // When no field of that name is found, the test below takes the single folder as the
            // choice instead of navigating into it.
            const auto* name = findChild<QLineEdit*>("fileNameEdit");
            // A typed folder name still navigates; a selected (or current) folder is the choice.
            if (name == nullptr || name->text().isEmpty() ||
                QFileInfo(directory(), name->text()).absoluteFilePath() ==
                    QFileInfo(files.front()).absoluteFilePath()) {
                chosen = files;
                // Calls the grandparent's accept on purpose: QFileDialog's own version would enter
                // the folder and leave the dialog open.
                QDialog::accept();
                return;
            }
        }
        // Stored before the base class decides, which may keep the dialog open, as for a typed
        // folder name. A later accept overwrites the value, and after a cancel pick_images ignores
        // it.
        chosen = files;
        QFileDialog::accept();
    }
};

} // namespace

QString picture_patterns() {
    QStringList patterns;
    for (const std::string& ext : config::get_strings("IMAGE_EXTENSIONS")) {
        patterns << "*" + QString::fromStdString(ext);
    }
    // Sorted so that the text does not depend on the configured order: ".png" and ".jpg" give
    // "*.jpg *.png".
    patterns.sort();
    return patterns.join(' ');
}

// Each call queues the answer for one later pick_images. An empty list stands for a cancelled
// dialog.
void set_next_chosen_paths(const QStringList& paths) {
    queued_choices().push_back(paths);
}

// Returns null when cancelled, a string for one path and an array for several. Callers rely on the
// difference between string and array to tell a folder from a list of files.
Json pick_images(QWidget* parent, const QString& title) {
    PathChooser chooser(parent, title);
    if (!queued_choices().empty()) {
        const QStringList answer = queued_choices().front();
        queued_choices().pop_front();
        // The zero timer fires once exec() below runs its event loop, so the dialog is really open
        // when it is answered. Capturing the chooser by reference holds because exec() does not
        // return before the dialog closes, and the chooser is also the timer's context.
        QTimer::singleShot(0, &chooser, [&chooser, answer] {
            if (answer.isEmpty()) {
                chooser.reject();
                return;
            }
            chooser.chosen = answer;
            // Bypasses PathChooser::accept, which would replace the queued answer with whatever
            // the dialog has selected.
            chooser.QDialog::accept();
        });
    }
    if (chooser.exec() != QDialog::Accepted || chooser.chosen.isEmpty()) {
        return nullptr;
    }
    // A single choice must stay a string: scan_choice opens a folder only in that form, and
    // run_import checks for a folder only on strings.
    if (chooser.chosen.size() == 1) {
        return chooser.chosen.front().toStdString();
    }
    Json list = Json::array();
    for (const QString& path : chooser.chosen) {
        list.push_back(path.toStdString());
    }
    return list;
}

Importer::Importer(WorkflowHost host, QObject* parent) : QObject(parent), host_(std::move(host)) {
    connect(host_.panel, &review::ReviewPanel::description_edited, this, &Importer::note_typing);
}

void Importer::browse() {
    // Ends silently here; take_choice tests again after the dialog has closed and then does tell
    // the user.
    if (host_.jobs->running()) {
        return;
    }
    const bool adding = host_.model->has_project();
    const Json choice =
        pick_images(host_.window, adding ? "Add images to the project"
                                         : "Select images or a folder (Shift- or Ctrl-click for "
                                           "multiple)");
    if (!choice.is_null()) {
        take_choice(choice);
    }
}

void Importer::take_choice(const Json& choice) {
    if (host_.jobs->running()) {
        host_.jobs->set_status("Already processing. Please wait.");
        return;
    }
    if (host_.model->has_project()) {
        // The usable pictures and the passed-over files travel separately, so that add_images can
        // name the latter in its closing message even when no picture is left to add.
        add_images(path_strings(scan_choice(choice)), pipeline::not_imported(choice, Json()));
        return;
    }
    // Must come before run_import, which takes no argument and reads the choice back through
    // host_.input.
    call_if(host_.set_input, choice);
    run_import();
}

void Importer::run_import() {
    Jobs* jobs = host_.jobs;
    // An unset callback yields null, which is handled like an empty string or an empty array: no
    // input selected.
    const Json input = host_.input ? host_.input() : Json();
    const bool empty = input.is_null() || (input.is_string() && input.get<std::string>().empty()) ||
                       (input.is_array() && input.empty());
    if (empty) {
        jobs->set_error("ERROR: No input selected.");
        return;
    }
    // With an error code, exists() reports trouble as false instead of throwing. One missing file
    // in a list stops the whole import before anything is created.
    std::error_code ec;
    if (input.is_array()) {
        for (const auto& item : input) {
            if (!item.is_string() || !fs::exists(item.get<std::string>(), ec)) {
                jobs->set_error("ERROR: One or more selected files no longer exist.");
                return;
            }
        }
    } else if (!fs::exists(input.get<std::string>(), ec)) {
        jobs->set_error(QString::fromStdString("ERROR: Input path does not exist: " +
                                               input.get<std::string>()));
        return;
    }
    // Scanned before the project folder is made, so a choice without pictures leaves no folder
    // behind. The list itself only feeds the panel; the job works from the original input.
    const std::vector<fs::path> pictures = scan_choice(input);
    if (pictures.empty()) {
        jobs->set_error("ERROR: No supported image files found.");
        return;
    }
    // Ratio and mode are read here and captured by value, so changing them in the window during
    // the job does not affect the running import.
    const std::string ratio = host_.aspect_ratio();
    const project::ExportMode mode = host_.export_mode();
    const bool is_folder = input.is_string() && fs::is_directory(input.get<std::string>(), ec);
    fs::path dir;
    try {
        dir = make_new_project_dir(projects_root(), input, is_folder);
    } catch (const std::exception& e) {
        jobs->set_error(QString("ERROR: Could not create project folder: ") + e.what());
        return;
    }
    call_if(host_.set_output_dir, dir);
    host_.panel->set_project_name(dir.filename().string());
    host_.panel->begin_identify(path_strings(pictures), ratio, false);
    host_.panel->set_export_mode(mode);

    // The worker reaches the panel and the host's callbacks only through posted functions; it
    // calls just the jobs object directly.
    const UiPost post = post_.handle();
    jobs->run([this, post, jobs, input, ratio, mode, dir] {
        Callbacks callbacks =
            jobs->callbacks([this](long long id, const std::string& phase, const std::string& state,
                                   const Json& info) { image_cb(id, phase, state, info); });
        fs::path review;
        try {
            review = pipeline::analyze(input, ratio, dir, mode, false, callbacks);
        } catch (...) {
            // No project came of it: the panel leaves its importing notice (posted before the
            // job's end, which then shows the error).
            post([this, dir] { forget_failed_import(dir); });
            throw;
        }
        // Registered before the project is read back, so it is known even if that reading fails.
        register_known_project(fs::absolute(review));
        std::optional<Json> data;
        QString message = "Import complete";
        LeftOutNote left_out;
        // A failed read does not fail the job: it is logged, the message stays "Import complete",
        // and the review path is still set below, but the panel is not reconciled.
        try {
            data = project::read_project(review);
            const auto count = static_cast<long long>(data->value("images", Json::array()).size());
            message = QString("Imported %1 image%2").arg(count).arg(plural(count));
            left_out = left_out_note(pipeline::not_imported(input, *data), "imported");
        } catch (const std::exception& e) {
            jobs->log(std::string("ERROR loading project: ") + e.what());
        }
        // The note is kept after a cancel as well, giving for example "Cancelled; 3 files not
        // imported".
        jobs->set_completion_message((jobs->cancel_requested() ? QString("Cancelled") : message) +
                                         left_out.note,
                                     left_out.details);
        // The path is set first and project_changed comes last, so whoever reacts to the change
        // finds both the path and the panel up to date.
        post([this, review, data, mode] {
            call_if(host_.set_review_path, review);
            if (data) {
                host_.panel->reconcile_after_identify(*data, review);
                host_.panel->set_export_mode(mode);
            }
            call_if(host_.project_changed);
        });
    });
}

void Importer::forget_failed_import(const fs::path& dir) {
    host_.panel->show_empty_state();
    call_if(host_.set_output_dir, std::nullopt);
    // The folder made for the import goes only while nothing was written into it.
    std::error_code ec;
    // fs::remove deletes a directory only when it is empty. "thumbs" has to go first, since its
    // presence alone would keep the project folder; failures are ignored.
    fs::remove(dir / "thumbs", ec);
    fs::remove(dir, ec);
    call_if(host_.project_changed);
}

void Importer::add_images(const std::vector<std::string>& paths,
                          std::vector<pipeline::NotImported> passed_over) {
    // With nothing to add, the passed-over files are reported as an error; if there are none of
    // those either, the call does nothing.
    if (paths.empty()) {
        if (!passed_over.empty()) {
            const LeftOutNote left_out = left_out_note(passed_over, "added");
            host_.jobs->set_error("No images to add" + left_out.note, left_out.details);
        }
        return;
    }
    Jobs* jobs = host_.jobs;
    const std::vector<std::string> fresh = host_.panel->filter_new_paths(paths);
    if (fresh.empty()) {
        jobs->set_status("Those images are already in the project.");
        return;
    }
    // Only pictures not yet in the project count. A batch that goes over is refused whole, not
    // cut: with a limit of 100 and 95 present, 5 new ones pass and 6 are refused.
    const long long total = host_.model->size() + static_cast<long long>(fresh.size());
    const long long limit = config::get_int("MAX_PROJECT_IMAGES");
    if (total > limit) {
        jobs->set_error(QString("ERROR: That would make %1 images — the limit is %2 per project.")
                            .arg(total)
                            .arg(limit));
        return;
    }
    // The review path gives both the thumbnail folder and the file to save, so without it nothing
    // is started.
    const OptionalPath review = host_.review_path ? host_.review_path() : std::nullopt;
    if (!review) {
        return;
    }
    const std::string ratio = host_.model->aspect_ratio();
    const fs::path thumbs = review->parent_path() / "thumbs";
    const UiPost post = post_.handle();
    jobs->run([this, post, jobs, fresh, ratio, thumbs, review,
               left_out = std::move(passed_over)]() mutable {
        fs::create_directories(thumbs);
        std::vector<Json> kept;
        const std::size_t n = fresh.size();
        for (std::size_t k = 1; k <= n; ++k) {
            // Checked between pictures. Those finished before a cancel are still added and saved:
            // stopping after 3 of 10 ends with "Added 3 images".
            if (jobs->cancel_requested()) {
                break;
            }
            const std::string& path = fresh[k - 1];
            try {
                // The loaded picture supplies the size for the entry and is handed on to the
                // thumbnail, so both come from the same pixels.
                const vips::VImage picture = imaging::load_oriented(path);
                Json entry =
                    project::make_entry(-1, path, picture.width(), picture.height(), ratio);
                const fs::path thumb = thumbs / project::added_thumbnail_file_name(path);
                imaging::generate_thumbnail(entry, ratio, thumb, picture);
                entry["thumb_path"] = thumb.string();
                // Kept only after the thumbnail is written; an exception in any earlier step
                // leaves the picture out entirely.
                kept.push_back(std::move(entry));
            } catch (const std::exception& e) {
                // A picture that cannot be read or rendered is left out, and named at the end;
                // the rest go in.
                left_out.push_back({path, e.what(), true});
            }
            // Advances for failed pictures too, and k starts at 1, so a run that is not cancelled
            // ends at exactly 1.0.
            jobs->set_progress(static_cast<double>(k) / static_cast<double>(n));
        }
        // Counted here because kept is moved into the posted function further down.
        const auto count = static_cast<long long>(kept.size());
        const LeftOutNote note = left_out_note(left_out, "added");
        jobs->set_completion_message(
            QString("Added %1 image%2").arg(count).arg(plural(count)) + note.note, note.details);
        // The entries are appended before saving so that the file includes them. If saving fails,
        // the error is shown, but the pictures stay in the open project and project_changed still
        // runs.
        post([this, kept = std::move(kept), review]() mutable {
            host_.panel->append_imported(std::move(kept));
            try {
                host_.model->save_now(review);
            } catch (const std::exception& e) {
                host_.jobs->show_save_error(e.what());
            }
            call_if(host_.project_changed);
        });
    });
}

void Importer::generate_all_text() {
    // If the key has yet to be read, this attempt ends and the whole method runs again later. The
    // entries are therefore collected only after the key is there.
    const auto key = key_for_generating([this] { generate_all_text(); });
    if (!key) {
        return;
    }
    std::vector<Json> entries;
    for (const EntryPtr& entry : host_.model->entries()) {
        entries.push_back(*entry);
    }
    generate(entries, "All images already have text.", *key);
}

void Importer::generate_selected_text(const std::vector<Json>& entries) {
    const auto key = key_for_generating([this, entries] { generate_selected_text(entries); });
    if (!key) {
        return;
    }
    // The selection's copies may be older than the entries: they are looked up again.
    std::vector<Json> current;
    // Entries without an id, or no longer in the model, are dropped silently.
    for (const Json& chosen : entries) {
        const auto id = project::EntryView(chosen).id_if_any();
        if (const Json* entry = id ? host_.model->find(*id) : nullptr) {
            current.push_back(*entry);
        }
    }
    generate(current, "Selected images already have text.", *key);
}

// No value means the caller must stop: a job is running, no project is open, the key is still
// being read, or none exists. An empty string is a valid answer, meaning that no key is needed.
std::optional<std::string> Importer::key_for_generating(std::function<void()> again) {
    Jobs* jobs = host_.jobs;
    if (jobs->running() || !host_.model->has_project()) {
        return std::nullopt;
    }
    if (services::description_uses_server()) {
        // A model server of the user's choice describes: no Gemini key is needed; its own
        // token is read on the worker.
        return std::string();
    }
    // Two layers: the outer optional says whether the key has been looked up yet, the inner one
    // whether a key was found.
    const auto cached = services::try_cached_api_key();
    if (!cached) {
        // The first read may wait for the keyring's unlock prompt: it runs on a worker, and the
        // action starts again once the key is known.
        jobs->set_status("Reading the system keyring…");
        const UiPost post = post_.handle();
        // The returned key is dropped; the repeated action fetches it through this method again.
        // It also passes the checks above again, so it gives up if another job has started
        // meanwhile.
        threads_.start([post, again = std::move(again)](std::stop_token) {
            services::get_api_key();
            post(again);
        });
        return std::nullopt;
    }
    const std::optional<std::string>& key = *cached;
    if (!key || blank(*key)) {
        jobs->set_error("ERROR: No Gemini API key. Opening key dialog…");
        call_if(host_.ask_for_key);
        return std::nullopt;
    }
    return key;
}

void Importer::generate(const std::vector<Json>& entries, const QString& none_left,
                        const std::string& key) {
    Jobs* jobs = host_.jobs;
    if (host_.panel->rows_generating()) {
        jobs->set_status("A picture's narration or description is still being made. Please wait.");
        return;
    }
    std::vector<pipeline::DescribeTarget> targets;
    // Callers pass entries unfiltered. Only those with an id, a blank description and no rejection
    // become targets, so existing text is not sent for replacement.
    for (const Json& entry : entries) {
        const auto id = project::EntryView(entry).id_if_any();
        if (id && blank(project::EntryView(entry).description()) &&
            !project::EntryView(entry).rejected()) {
            targets.push_back({*id, entry_source_file(entry)});
        }
    }
    if (targets.empty()) {
        jobs->set_status(none_left);
        return;
    }
    std::vector<long long> ids;
    for (const auto& target : targets) {
        ids.push_back(target.id);
    }
    // One undo step covers the whole run. It is pushed after the empty check, so a run with
    // nothing to do leaves no step behind.
    host_.model->push_step(host_.panel->step_name("Generate Text for", ids));
    const Json& document = host_.model->top();
    const std::string project_model = project::entry_string(document, "gemini_model");
    const services::DescriptionStyle style{project::description_language(document),
                                           project::description_detail(document)};
    const OptionalPath review = host_.review_path ? host_.review_path() : std::nullopt;
    // Every target's text as the run starts: a description arriving later replaces only text
    // that is still what it was then, and a row typed into before its turn is passed over.
    text_at_start_.clear();
    for (const auto& target : targets) {
        text_at_start_[target.id] = host_.panel->description_text(target.id);
    }
    // Shared between the window, where note_typing adds ids, and the worker, which asks it about
    // each id. The job's own copy keeps it alive after typed_ is reset.
    auto typed = std::make_shared<TypedRows>();
    typed_ = typed;
    const UiPost post = post_.handle();
    jobs->run([this, post, jobs, targets, project_model, style, key, review, typed] {
        // The project's own model name wins; the configured one is used only when that is blank.
        const std::string model =
            blank(project_model) ? config::get_string("GEMINI_MODEL") : project_model;
        if (!services::description_uses_server()) {
            services::configure_api(key);
        }
        const auto describer = services::make_describer(model);
        const Callbacks cb =
            jobs->callbacks([this](long long id, const std::string& phase, const std::string& state,
                                   const Json& info) { image_cb(id, phase, state, info); });
        const pipeline::DescribeReport report = pipeline::describe_pictures(
            describer, targets, style, cb, [typed](long long id) { return typed->contains(id); });
        // Posted before the check for a stopped run, so descriptions that did arrive are saved
        // even when the job ends with an error.
        post([this, review] {
            typed_.reset();
            try {
                host_.model->save_now(review);
            } catch (const std::exception& e) {
                host_.jobs->show_save_error(e.what());
            }
        });
        if (report.stopped) {
            // One refusal for the whole run (a refused key, an unknown model), not one per row.
            throw std::runtime_error(*report.stopped);
        }
        const QString details =
            report.failures.empty()
                ? QString()
                : QString::fromStdString("Failed:\n" + pipeline::failure_lines(report.failures));
        QString message = QString::fromStdString(pipeline::describe_summary(report));
        // A cancel replaces the summary but not the failures: their note is appended, and the
        // details keep the full list.
        if (jobs->cancel_requested()) {
            message = "Cancelled";
            if (!report.failures.empty()) {
                message += QString::fromStdString("; " + pipeline::failures_note(report.failures));
            }
        }
        jobs->set_completion_message(message, details);
    });
}

void Importer::note_typing(long long id) {
    // Counts only during a text run, and only for targets whose result is still due: deliver
    // erases the stored text once a result arrives, so later edits are not noted.
    if (typed_ && text_at_start_.count(id) != 0) {
        typed_->add(id);
    }
}

void Importer::image_cb(long long image_id, const std::string& phase, const std::string& state,
                        const Json& info) {
    // Called from the job's callbacks on the worker. The arguments are captured by value because
    // the references may be gone by the time deliver runs.
    post_([this, image_id, phase, state, info] { deliver(image_id, phase, state, info); });
}

void Importer::deliver(long long image_id, const std::string& phase, const std::string& state,
                       const Json& info) {
    review::ImageRow* row = nullptr;
    for (review::ImageRow* candidate : host_.panel->rows()) {
        if (candidate->id() == image_id) {
            row = candidate;
        }
    }
    if (phase == "text") {
        // Example: the text was "" at the start and is "A cat" when the result comes. They differ,
        // so the result is dropped and the row's state goes back to "none".
        const auto started = text_at_start_.find(image_id);
        // Text typed since the run started wins: the only undo step is older than the typing,
        // so replacing it would lose it for good.
        const bool typed = started != text_at_start_.end() &&
                           host_.panel->description_text(image_id) != started->second;
        // The "start" report keeps the stored text, since the result must be compared with it
        // again. The comparison above has to come first, because erasing invalidates the iterator.
        if (state != "start" && started != text_at_start_.end()) {
            text_at_start_.erase(started);
        }
        if (typed) {
            if (state != "start" && row != nullptr) {
                row->set_text_state("none");
                row->refresh_text_chip(true);
            }
            return;
        }
    }
    // Reached by every phase other than "text", and by text for rows that were not typed into.
    host_.panel->on_image_progress(image_id, phase, state, info);
}

} // namespace tav::app

// Compiled here rather than in the shared moc unit, so this file links on its own.
#include "moc_importer.cpp"
