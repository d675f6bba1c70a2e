/*
 * Takes a render from the user's request to the finished files: it checks that nothing stands in
 * the way, asks about silent pictures and existing files, saves the project and starts the job.
 * Requests for the whole project pass through run_compose and those for one picture through
 * create_one_video; both end in start_compose. The dialog merely picks a folder and then calls
 * run_compose. The questions rest on file names predicted before rendering, so expected_outputs
 * has to name files just as the render does. Worker results reach the widgets through posts.
 */
#include "app/export.h"

#include "app/jobs.h"
#include "app/project_model.h"
#include "app/review/panel.h"
#include "app/widgets/colours.h"
#include "app/widgets/dialog.h"
#include "app/widgets/focus_trap.h"
#include "app/widgets/message_box.h"
#include "app/widgets/tooltip.h"
#include "core/config.h"
#include "core/pipeline/books.h"
#include "core/pipeline/captions.h"
#include "core/pipeline/compose.h"
#include "core/pipeline/run_tally.h"
#include "core/pipeline/takes.h"
#include "core/pipeline/web_page.h"
#include "core/platform/platform.h"
#include "core/project/document.h"
#include "core/project/entry.h"

#include <QCheckBox>
#include <QDir>
#include <QFileDialog>
#include <QFrame>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QStandardPaths>
#include <QTimer>
#include <QVBoxLayout>
#include <algorithm>

namespace fs = std::filesystem;

namespace tav::app {

namespace {

// A video's name and its caption files' names: a render writes the captions beside the video,
// or removes stale ones of that name, so the question covers all three.
std::vector<fs::path> with_caption_files(const std::vector<fs::path>& videos) {
    // Each video is followed directly by its captions, and the order of the videos is kept.
    std::vector<fs::path> out;
    for (const fs::path& video : videos) {
        out.push_back(video);
        for (const fs::path& captions : pipeline::caption_paths(video)) {
            out.push_back(captions);
        }
    }
    return out;
}

// The comparison is case-sensitive. It decides the wording of messages and whether a file gets an
// Open or Play button.
bool is_book(const fs::path& path) {
    const auto extension = path.extension();
    return extension == ".m4b" || extension == ".mp3" || extension == ".epub";
}

// "3 videos", "2 books", "3 videos and 2 books".
QString made_count(const std::vector<fs::path>& made) {
    const auto books = static_cast<std::size_t>(std::count_if(made.begin(), made.end(), is_book));
    // Whatever is not a book counts as a video here.
    const std::size_t videos = made.size() - books;
    QStringList parts;
    if (videos > 0) {
        parts << QString("%1 video%2").arg(videos).arg(videos == 1 ? "" : "s");
    }
    if (books > 0) {
        parts << QString("%1 book%2").arg(books).arg(books == 1 ? "" : "s");
    }
    return parts.join(" and ");
}

// With the error_code overload a path that cannot be examined counts as absent instead of
// throwing. The order is kept, which decides the names ask_overwrite shows.
std::vector<fs::path> existing(const std::vector<fs::path>& paths) {
    std::vector<fs::path> found;
    for (const fs::path& path : paths) {
        std::error_code ec;
        if (fs::exists(path, ec)) {
            found.push_back(path);
        }
    }
    return found;
}

using widgets::button_css;
using widgets::colour;
using widgets::css;
using widgets::Role;

const widgets::ColourPair kGreen = colour(Role::Primary);
const widgets::ColourPair kGreenHover = colour(Role::PrimaryHover);
const widgets::ColourPair kGrey = colour(Role::Secondary);
const widgets::ColourPair kGreyHover = colour(Role::SecondaryHover);
const widgets::ColourPair kHint = colour(Role::Hint);
const widgets::ColourPair kStatusErr = colour(Role::Error);

const QString kFolderGone = "This project's folder was moved or deleted — start a New Project.";

QString qpath(const fs::path& path) {
    return QString::fromStdString(path.string());
}

// The desktop may name a movies folder that does not exist, so both are checked before falling
// back to the home folder.
fs::path start_export_dir() {
    const QString movies = QStandardPaths::writableLocation(QStandardPaths::MoviesLocation);
    if (!movies.isEmpty() && QDir(movies).exists()) {
        return movies.toStdString();
    }
    return QDir::homePath().toStdString();
}

// Works on its own copy of the font. Leaving out the last argument turns bold off, even if the
// given font had it.
QFont sized(QFont font, int points, bool bold = false) {
    font.setPointSize(points);
    font.setBold(bold);
    return font;
}

} // namespace

// Up to 30 characters stay as they are. A longer name keeps its first 16 and last 12 around the
// ellipsis, 29 in all, so the extension stays readable: a name ending in "_described.mp4" still
// ends in "escribed.mp4".
QString short_output_name(const QString& name) {
    if (name.size() <= 30) {
        return name;
    }
    return name.left(16) + "…" + name.right(12);
}

// Makes one folder name out of free text, so that joining it to a path cannot lead to another
// level: "a/b:c" becomes "a-b-c" and "../x" becomes "..-x". An empty result means nothing usable
// was typed, and the caller has to supply a name.
QString safe_subfolder_name(const QString& typed) {
    QString name;
    for (const QChar c : typed) {
        if (c == '/' || c == ':') {
            name += '-';
        } else if (c.category() != QChar::Other_Control) {
            name += c;
        }
    }
    name = name.trimmed();
    // Tested after trimming, so " .. " is caught too.
    if (name == "." || name == "..") {
        return {};
    }
    return name;
}

// jobs, panel, model and the export_mode callback are used without a test and must be set in the
// host. The remaining callbacks called here may be left empty, and each is tested or goes through
// call_if.
Exporter::Exporter(WorkflowHost host, QFrame* strip, QObject* parent)
    : QObject(parent), host_(std::move(host)), strip_(strip), last_export_dir_(start_export_dir()) {
}

// Returns true when the caller must stop; the user has been told by then. A host without the
// callback is never refused.
bool Exporter::refuse_when_folder_gone() {
    if (host_.folder_missing && host_.folder_missing()) {
        host_.jobs->set_error(kFolderGone);
        call_if(host_.check_folder);
        return true;
    }
    return false;
}

// A row making its own take writes the same narration file a render would: the render waits.
bool Exporter::refuse_while_rows_generate() {
    if (!host_.panel->rows_generating()) {
        return false;
    }
    host_.jobs->set_status(
        "A picture's narration or description is still being made. Please wait.");
    return true;
}

// Lists the files a whole render would write, without touching the disk, for run_compose to
// compare with what exists. Books come after the videos and stand alone when the videos are
// switched off.
std::vector<fs::path> Exporter::expected_outputs(project::ExportMode export_mode,
                                                 const fs::path& dest) const {
    const Json input = host_.input ? host_.input() : Json();
    const bool multi_input = host_.is_multi && host_.is_multi();
    const auto books =
        pipeline::book_paths(pipeline::book_choice_from_settings(), dest,
                             project::project_base_name(input, multi_input ? "folder" : "single"));
    // A host that does not supply the callback gets videos, the same default start_compose uses.
    if (host_.make_videos && !host_.make_videos()) {
        return books;
    }
    std::vector<fs::path> out = video_outputs(export_mode, dest);
    out.insert(out.end(), books.begin(), books.end());
    return out;
}

// A sequence gives a single video named after the input, while the per-picture mode gives one per
// named entry. Captions are included in both modes, and the web page if its setting is on.
std::vector<fs::path> Exporter::video_outputs(project::ExportMode export_mode,
                                              const fs::path& dest) const {
    if (export_mode == project::ExportMode::Sequence) {
        const Json input = host_.input ? host_.input() : Json();
        const bool multi = host_.is_multi && host_.is_multi();
        const fs::path video =
            dest /
            (project::project_base_name(input, multi ? "folder" : "single") + "_sequence.mp4");
        auto paths = with_caption_files({video});
        if (config::get_bool("WRITE_WEB_PAGE")) {
            paths.push_back(pipeline::sequence_page_path(video));
        }
        return paths;
    }
    // The names come paired with pointers to entries, so the copied array is held in a local for
    // as long as they are read.
    const Json images = host_.model->document()["images"];
    const auto names = project::project_output_names(images);
    std::vector<std::pair<long long, fs::path>> ordered;
    for (const auto& [entry, name] : names) {
        // An entry without an order index sorts as 0.
        ordered.emplace_back(project::entry_int(*entry, "order_index").value_or(0), dest / name);
    }
    // Sorting puts the videos in the project's order, which is the order the overwrite question
    // lists them in. Being stable, it leaves equal indexes as they came: indexes 2, 0 and none
    // give the second, the third, then the first.
    std::stable_sort(ordered.begin(), ordered.end(),
                     [](const auto& a, const auto& b) { return a.first < b.first; });
    std::vector<fs::path> out;
    for (auto& item : ordered) {
        out.push_back(std::move(item.second));
    }
    out = with_caption_files(out);
    // With no pictures there is no video for a page to show, so no page is expected.
    if (config::get_bool("WRITE_WEB_PAGE") && !out.empty()) {
        const Json input = host_.input ? host_.input() : Json();
        const bool multi = host_.is_multi && host_.is_multi();
        out.push_back(pipeline::per_picture_page_path(
            dest, project::project_base_name(input, multi ? "folder" : "single")));
    }
    return out;
}

// Returns the chosen way to treat existing files, or nothing when the user cancels. It expects at
// least one conflict; callers skip it for an empty list. One video with its captions reads "1
// video already exists (with its captions)", followed by the name.
std::optional<project::OnConflict> Exporter::ask_overwrite(const std::vector<fs::path>& conflicts) {
    // The videos are counted and named; the caption files and the page beside them are only
    // mentioned.
    std::vector<fs::path> videos;
    bool captions = false;
    bool page = false;
    for (const fs::path& path : conflicts) {
        const auto extension = path.extension();
        // The list called videos takes the books as well; the noun is sorted out below.
        if (extension == ".mp4" || is_book(path)) {
            videos.push_back(path);
        } else if (extension == ".html") {
            page = true;
        } else {
            captions = true;
        }
    }
    // If just captions or a page are in the way, these are counted and named themselves, since
    // there is no video to mention them with.
    const bool others_only = videos.empty();
    const std::vector<fs::path>& named = others_only ? conflicts : videos;
    QStringList names;
    for (std::size_t i = 0; i < named.size() && i < 3; ++i) {
        names << QString::fromStdString(named[i].filename().string());
    }
    QString listed = names.join(", ");
    // Three names at most are shown, but the count in the sentence covers them all.
    if (named.size() > 3) {
        listed += " …";
    }
    const bool one = named.size() == 1;
    const bool books = std::any_of(videos.begin(), videos.end(), is_book);
    const bool all_books = books && std::all_of(videos.begin(), videos.end(), is_book);
    // From the narrowest word to the widest: a mix of books and videos becomes "files", as does a
    // mix of captions and a page.
    const QString noun = all_books           ? (one ? "book" : "books")
                         : books             ? (one ? "file" : "files")
                         : !others_only      ? (one ? "video" : "videos")
                         : captions && !page ? (one ? "caption file" : "caption files")
                                             : (one ? "file" : "files");
    QString first =
        QString("%1 %2 already %3").arg(named.size()).arg(noun).arg(one ? "exists" : "exist");
    if (!others_only && (captions || page)) {
        QStringList beside;
        if (captions) {
            beside << "captions";
        }
        if (page) {
            beside << "web page";
        }
        first += QString(" (with %1 %2)").arg(one ? "its" : "their", beside.join(" and "));
    }
    const QString text = first + ".\n" + listed;
    // The numbers are positions in the button list: Keep Both is the preferred choice, so a hasty
    // Enter does not replace files, and the last one points at Cancel.
    const int answer = widgets::MessageBox::ask(host_.window, "Output already exists", text,
                                                {"Overwrite", "Keep Both", "Cancel"}, 1, 2);
    if (answer == 0) {
        return project::OnConflict::Overwrite;
    }
    if (answer == 1) {
        return project::OnConflict::Rename;
    }
    return std::nullopt;
}

// Returns whether to go on. Pictures that are not approved are left out of both counts, and a list
// without silent pictures passes without a question.
bool Exporter::confirm_silent(const std::vector<Json>& entries, project::ExportMode export_mode) {
    std::size_t approved = 0;
    std::size_t silent = 0;
    for (const Json& entry : entries) {
        if (!project::EntryView(entry).approved()) {
            continue;
        }
        ++approved;
        // A description of blanks alone has nothing to read out and counts as silent.
        if (project::strip_text(project::EntryView(entry).description()).empty()) {
            ++silent;
        }
    }
    if (silent == 0) {
        return true;
    }
    const bool sequence = export_mode == project::ExportMode::Sequence;
    const bool one = silent == 1;
    QString text;
    QStringList choices;
    int preferred = 0;
    // silent is at least 1 here, so approved is too. A single picture arriving from
    // create_one_video always lands in this branch when it is silent.
    if (silent == approved) {
        text = approved == 1
                   ? QString("This picture has no description yet.")
                   : QString("None of the %1 pictures has a description yet.").arg(approved);
        const QString what = sequence || approved == 1 ? "a silent video" : "silent videos";
        text += QString(" Create %1 anyway?").arg(what);
        choices = {sequence || approved == 1 ? "Create Silent Video" : "Create Silent Videos",
                   "Cancel"};
        preferred = 1; // nothing would be said: going on is the choice to make on purpose
    } else {
        // With 2 silent out of 5 approved and separate videos, this builds "2 of the 5 pictures
        // have no description yet: their videos will be silent. Create the videos anyway?"
        text = QString("%1 of the %2 pictures %3 no description yet: ")
                   .arg(silent)
                   .arg(approved)
                   .arg(one ? "has" : "have");
        if (sequence) {
            text += one ? "its part of the video will be silent."
                        : "their parts of the video "
                          "will be silent.";
        } else {
            text += one ? "its video will be silent." : "their videos will be silent.";
        }
        text += sequence ? " Create the video anyway?" : " Create the videos anyway?";
        choices = {sequence ? "Create Video" : "Create Videos", "Cancel"};
    }
    const int answer = widgets::MessageBox::ask(host_.window, "Pictures without descriptions", text,
                                                choices, preferred, 1);
    if (answer != 0) {
        host_.jobs->set_status("Create cancelled.");
        return false;
    }
    return true;
}

// Copies the program's current settings into the document and writes it, so that the project
// records what it was rendered with. Failures are swallowed, since start_compose saves again and
// reports that outcome.
void Exporter::sync_render_settings_to_project() {
    if (!host_.model->has_project()) {
        return;
    }
    try {
        for (const auto& [member, key] : project::mirrored_settings()) {
            host_.model->set_member(member, config::get(key));
        }
        host_.model->to_disk();
    } catch (const std::exception&) {
        // The next save writes them; a render reads the settings it is handed either way.
    }
}

// Starts a render of the whole project into out_dir, or into the project's own folder if none is
// given. The refusals come first, then the two questions; nothing is saved or stopped until both
// are answered, so cancelling leaves everything as it was. It does not test for a running job
// itself.
void Exporter::run_compose(const OptionalPath& out_dir) {
    if (refuse_when_folder_gone() || refuse_while_rows_generate()) {
        return;
    }
    const OptionalPath project_dir = host_.project_dir ? host_.project_dir() : std::nullopt;
    if (!project_dir) {
        return;
    }
    if (host_.nothing_to_make && host_.nothing_to_make()) {
        host_.jobs->set_status("Nothing to make: switch on Videos, Audiobook or EPUB.");
        return;
    }
    const fs::path dest = out_dir ? *out_dir : *project_dir;
    const project::ExportMode mode = host_.export_mode();
    // Stays at Overwrite when nothing is in the way, so no question is asked. After the question
    // it may be empty, which means cancel.
    std::optional<project::OnConflict> on_conflict = project::OnConflict::Overwrite;
    std::vector<Json> entries;
    for (const EntryPtr& entry : host_.model->entries()) {
        entries.push_back(*entry);
    }
    // Asked before the overwrite question: someone who does not want silent videos need not decide
    // about files.
    if (!confirm_silent(entries, mode)) {
        return;
    }
    const auto conflicts = existing(expected_outputs(mode, dest));
    if (!conflicts.empty()) {
        on_conflict = ask_overwrite(conflicts);
        if (!on_conflict) {
            host_.jobs->set_status("Create cancelled.");
            return;
        }
    }
    start_compose(mode, *on_conflict, dest, std::nullopt);
}

// Renders one picture's video into the project folder, whatever the export mode is. It follows
// run_compose's order of checks and questions, but looks for conflicts with this video and its
// captions alone.
void Exporter::create_one_video(const Json& entry) {
    if (host_.jobs->running() || !host_.model->has_project()) {
        return;
    }
    if (refuse_when_folder_gone() || refuse_while_rows_generate()) {
        return;
    }
    const OptionalPath project_dir = host_.project_dir ? host_.project_dir() : std::nullopt;
    const auto id = project::EntryView(entry).id_if_any();
    if (!project_dir || !id) {
        return;
    }
    // The silence question uses the model's present entry, as the one passed in may be an older
    // copy. If the model no longer has the id, the question is skipped.
    if (const Json* current = host_.model->find(*id);
        current != nullptr && !confirm_silent({*current}, project::ExportMode::PerImage)) {
        return;
    }
    // The name this picture has among all the project's videos: with photo.jpg and photo.png in
    // one project, the png's own video is photo_described_2.mp4, as in a render of all.
    std::string name = project::per_image_output_basename(entry);
    const Json images = host_.model->document()["images"];
    for (const auto& [candidate, assigned] : project::project_output_names(images)) {
        // Matched by id rather than by address, because images is a fresh copy and entry does not
        // point into it.
        if (project::EntryView(*candidate).id_if_any() == id) {
            name = assigned;
        }
    }
    std::optional<project::OnConflict> on_conflict = project::OnConflict::Overwrite;
    const auto conflicts = existing(with_caption_files({*project_dir / name}));
    if (!conflicts.empty()) {
        on_conflict = ask_overwrite(conflicts);
        if (!on_conflict) {
            host_.jobs->set_status("Create cancelled.");
            return;
        }
    }
    start_compose(project::ExportMode::PerImage, *on_conflict, *project_dir, *id);
}

// The common end of both paths. Order matters: playback stops, the settings are copied, the
// project is saved, and then the job starts, since compose is given the path of the saved
// document. A set only_id limits the job to one picture, and dest is then not used.
void Exporter::start_compose(project::ExportMode mode, project::OnConflict on_conflict,
                             const fs::path& dest, std::optional<long long> only_id) {
    host_.panel->stop_all_audio();
    call_if(host_.stop_music_preview);
    // Both paths render with the same settings: the ones the user sees now.
    sync_render_settings_to_project();
    // One picture's video is always made in PerImage mode, which must not replace the mode the
    // user has chosen for the project.
    if (!only_id) {
        host_.panel->set_export_mode(mode);
    }
    const OptionalPath review = host_.review_path ? host_.review_path() : std::nullopt;
    const OptionalPath project_dir = host_.project_dir ? host_.project_dir() : std::nullopt;
    if (!review || !project_dir) {
        return;
    }
    try {
        // Rendering after a failed save would work from an outdated document, so the job is not
        // started.
        host_.model->save_now(review);
    } catch (const std::exception& e) {
        host_.jobs->show_save_error(e.what());
        call_if(host_.check_folder);
        return;
    }
    pipeline::ComposeOptions options;
    options.export_mode = mode;
    options.on_conflict = on_conflict;
    // The books cover the whole project, so a single picture's job does not ask for them.
    if (only_id) {
        options.only_ids = std::set<long long>{*only_id};
    } else {
        options.video_out_dir = dest;
        options.books = pipeline::book_choice_from_settings();
        options.videos = !host_.make_videos || host_.make_videos();
    }
    // Everything the worker needs is put into locals and captured, mostly by value, because this
    // function returns while the job still runs.
    Jobs* jobs = host_.jobs;
    const UiPost post = post_.handle();
    review::ReviewPanel* panel = host_.panel;
    jobs->run([this, post, jobs, panel, options, review, project_dir, only_id] {
        const auto persist = [this, post] { post([this] { persist_after_compose(); }); };
        std::vector<fs::path> made;
        pipeline::FallbackReport fallbacks;
        pipeline::RunTally tally;
        try {
            // The callback holds fallbacks and tally by reference. They are declared outside the
            // try block, so they outlive the call and can be read once it returns.
            made =
                pipeline::compose(*review, *project_dir, options,
                                  jobs->callbacks([post, panel, &fallbacks, &tally](
                                                      long long id, const std::string& phase,
                                                      const std::string& state, const Json& info) {
                                      fallbacks.observe(id, phase, state, info);
                                      tally.observe(id, phase, state, info);
                                      // The panel is a widget, so its update is posted; the values
                                      // are copied because the callback's arguments are
                                      // references.
                                      post([panel, id, phase, state, info] {
                                          panel->on_image_progress(id, phase, state, info);
                                      });
                                  }));
        } catch (...) {
            // Progress made before the failure is worth keeping, so the project is saved on this
            // way out too, and the exception then goes on to the job runner.
            persist();
            throw;
        }
        // What failed is counted after what was made, and stays with its reasons in Details.
        const std::string failed = tally.render_note();
        const QString details = QString::fromStdString(tally.render_failure_lines());
        // After a cancel an empty result is what the user asked for, so it is not reported as a
        // failure.
        if (made.empty() && !failed.empty() && !jobs->cancel_requested()) {
            jobs->set_completion_message("Nothing was made; " + QString::fromStdString(failed),
                                         details);
        }
        if (!made.empty()) {
            // A narration another voice had to read is said with the result, never left out.
            const std::string read_by = fallbacks.summary();
            // Puts together up to three parts, such as "Done — 3 videos and 1 book saved", then
            // after a semicolon what failed, then after a full stop who read instead. Empty parts
            // bring no separator with them.
            jobs->set_completion_message(
                (only_id ? QString("Created 1 video")
                         : QString("Done — %1 saved").arg(made_count(made))) +
                    (failed.empty() ? QString() : "; " + QString::fromStdString(failed)) +
                    (read_by.empty() ? QString() : ". " + QString::fromStdString(read_by)),
                details);
            post([this, made] { show_output_files(made); });
        }
        persist();
    });
}

// The project may have been closed or its folder removed during the render, so everything is
// tested anew instead of being carried over from the start of the job.
void Exporter::persist_after_compose() {
    const OptionalPath review = host_.review_path ? host_.review_path() : std::nullopt;
    if (!host_.model->has_project() || !review ||
        (host_.folder_missing && host_.folder_missing())) {
        return;
    }
    try {
        host_.model->save_now(review);
    } catch (const std::exception&) {
        // The autosave tries again; the folder check reports a folder that has gone.
    }
}

// Rebuilds the strip from nothing for the given files; an empty list hides it. strip_ may be gone
// by the time the posted call arrives, hence the first test.
void Exporter::show_output_files(const std::vector<fs::path>& paths) {
    if (!strip_) {
        return;
    }
    for (QWidget* child : strip_->findChildren<QWidget*>(Qt::FindDirectChildrenOnly)) {
        delete child;
    }
    // Qt does not install a layout on a widget that already has one, so the old one must go before
    // the new row is made. Deleting null is harmless on the first call.
    delete strip_->layout();
    if (paths.empty()) {
        strip_->hide();
        return;
    }
    auto* row = new QHBoxLayout(strip_);
    row->setContentsMargins(10, 0, 10, 8);
    row->setSpacing(6);
    auto* title = new QLabel("Output:", strip_);
    title->setFont(sized(title->font(), title->font().pointSize(), true));
    row->addWidget(title);
    // The limit counts files, not buttons: a book takes two buttons but one place.
    for (std::size_t i = 0; i < paths.size() && i < kStripButtons; ++i) {
        const fs::path path = paths[i];
        const QString name = QString::fromStdString(path.filename().string());
        const QString shown = short_output_name(name);
        auto* button = new QPushButton(shown, strip_);
        button->setFont(sized(button->font(), 11));
        button->setFixedHeight(26);
        // Allows 7 pixels a character plus 20 for the edges: 10 characters get 90 pixels, and the
        // longest possible label of 30 gets 230, just within the cap of 240.
        button->setFixedWidth(std::min(7 * static_cast<int>(shown.size()) + 20, 240));
        button->setAccessibleName("Show " + name + " in the file manager");
        button->setAutoDefault(false);
        // Needed only where the label was shortened; the accessible name carries the full name in
        // either case.
        if (shown != name) {
            widgets::Tooltip::attach(button, name);
        }
        // The path is captured by value, since the list it came from no longer exists when the
        // button is clicked.
        connect(button, &QPushButton::clicked, this, [this, path] {
            try {
                platform::reveal_path(path);
            } catch (const std::exception& e) {
                host_.jobs->set_error(QString("ERROR: ") + e.what());
            }
        });
        row->addWidget(button);
        if (is_book(path)) {
            // A book is for listening or reading: the desktop's player or reading app opens it.
            const QString verb = path.extension() == ".epub" ? "Open" : "Play";
            auto* open_book = new QPushButton(verb, strip_);
            open_book->setFont(sized(open_book->font(), 11));
            open_book->setFixedHeight(26);
            open_book->setAccessibleName(verb + " " + name);
            open_book->setAutoDefault(false);
            connect(open_book, &QPushButton::clicked, this, [this, path] {
                try {
                    platform::open_path(path);
                } catch (const std::exception& e) {
                    host_.jobs->set_error(QString("ERROR: ") + e.what());
                }
            });
            row->addWidget(open_book);
        }
    }
    if (paths.size() > kStripButtons) {
        auto* more = new QLabel(QString("+%1 more").arg(paths.size() - kStripButtons), strip_);
        more->setFont(sized(more->font(), 11));
        more->setStyleSheet(QString("color: %1;").arg(css(kHint)));
        row->addWidget(more);
    }
    row->addStretch(1);
    // Taken from the first file. A bare file name has no parent path, and then there is no folder
    // button.
    const fs::path folder = paths.front().parent_path();
    if (!folder.empty()) {
        auto* open = new QPushButton("Open Folder", strip_);
        open->setFixedSize(100, 26);
        open->setAccessibleName("Open the folder of the created videos");
        open->setAutoDefault(false);
        open->setStyleSheet(button_css(kGrey, kGreyHover));
        connect(open, &QPushButton::clicked, this, [this, folder] {
            try {
                platform::open_path(folder);
            } catch (const std::exception& e) {
                host_.jobs->set_error(QString("ERROR: ") + e.what());
            }
        });
        row->addWidget(open);
    }
    strip_->show();
}

// Opens the dialog that asks for a location and an optional subfolder. It refuses while a job
// runs, without a project, or while the dialog is already open. Nothing is rendered from here;
// create_from_in_dialog reads the fields.
void Exporter::export_in_dialog() {
    if (host_.jobs->running() || !host_.model->has_project() || in_dialog_) {
        return;
    }
    if (refuse_when_folder_gone() || refuse_while_rows_generate()) {
        return;
    }
    auto* dialog = new widgets::Dialog(host_.window, "Create Videos In…");
    dialog->setAttribute(Qt::WA_DeleteOnClose);
    in_dialog_ = dialog;
    auto* layout = new QVBoxLayout(dialog);
    layout->setContentsMargins(20, 16, 20, 14);
    layout->setSpacing(10);

    auto* heading = new QLabel("Create the videos in:", dialog);
    heading->setFont(sized(heading->font(), 13, true));
    layout->addWidget(heading);

    auto* location_row = new QHBoxLayout();
    in_location_ = new QLineEdit(qpath(last_export_dir_), dialog);
    in_location_->setMinimumWidth(360);
    in_location_->setAccessibleName("Location of the videos");
    auto* choose = new QPushButton("Choose…", dialog);
    choose->setFixedWidth(84);
    choose->setAutoDefault(false);
    choose->setAccessibleName("Choose the location of the videos");
    location_row->addWidget(in_location_, 1);
    location_row->addWidget(choose);
    layout->addLayout(location_row);

    auto* sub_row = new QHBoxLayout();
    in_subfolder_ = new QCheckBox("Put them in a subfolder named:", dialog);
    in_subfolder_->setChecked(true);
    in_subfolder_->setStyleSheet("QCheckBox::indicator { width: 18px; height: 18px; }");
    QString project_name =
        QString::fromStdString(project::entry_string(host_.model->top(), "project_name"));
    // The folder holding the review file wins over the name stored in the document. If both give
    // nothing, the field starts as "Videos".
    if (host_.review_path && host_.review_path()) {
        project_name =
            QString::fromStdString(host_.review_path()->parent_path().filename().string());
    }
    in_name_ = new QLineEdit(project_name.isEmpty() ? "Videos" : project_name, dialog);
    in_name_->setFixedWidth(260);
    in_name_->setAccessibleName("Subfolder name");
    sub_row->addWidget(in_subfolder_);
    sub_row->addWidget(in_name_);
    sub_row->addStretch(1);
    layout->addLayout(sub_row);

    auto* hint = new QLabel("(keeps lots of videos together in one folder)", dialog);
    hint->setFont(sized(hint->font(), 11));
    hint->setStyleSheet(QString("color: %1; margin-left: 26px;").arg(css(kHint)));
    layout->addWidget(hint);

    auto* bottom = new QHBoxLayout();
    in_error_ = new QLabel(dialog);
    in_error_->setTextFormat(Qt::PlainText);
    in_error_->setFont(sized(in_error_->font(), 11));
    in_error_->setStyleSheet(QString("color: %1;").arg(css(kStatusErr)));
    // No fixed accessible name: a screen reader reads a label by its name, which is then its text.
    in_create_ = new QPushButton("Create Videos", dialog);
    in_create_->setFixedWidth(130);
    in_create_->setAutoDefault(false);
    in_create_->setStyleSheet(button_css(kGreen, kGreenHover));
    auto* cancel = new QPushButton("Cancel", dialog);
    cancel->setFixedWidth(90);
    cancel->setAutoDefault(false);
    cancel->setStyleSheet(button_css(kGrey, kGreyHover));
    bottom->addWidget(in_error_, 1);
    bottom->addWidget(in_create_);
    bottom->addWidget(cancel);
    layout->addLayout(bottom);

    // Without a subfolder the name has no effect, so its field follows the box.
    connect(in_subfolder_, &QCheckBox::toggled, in_name_, &QWidget::setEnabled);
    // Tied to the dialog rather than to this object, so the connection ends with the widgets the
    // lambda uses.
    connect(choose, &QPushButton::clicked, dialog, [this, dialog] {
        const QString start =
            in_location_->text().trimmed().isEmpty() ? QDir::homePath() : in_location_->text();
        const QString chosen =
            QFileDialog::getExistingDirectory(dialog, "Choose export location", start);
        // The folder chooser runs its own event loop, during which this dialog can be closed and
        // deleted. The guarded pointer is tested before any field is touched again.
        if (!in_dialog_) {
            return;
        }
        if (!chosen.isEmpty()) {
            in_location_->setText(chosen);
        }
        dialog->raise();
        dialog->activateWindow();
        in_location_->setFocus();
    });
    connect(in_create_, &QPushButton::clicked, this, [this] { create_from_in_dialog(); });
    connect(cancel, &QPushButton::clicked, dialog,
            [dialog] { dialog->soft_close(QDialog::Rejected); });
    dialog->set_on_enter([this] { create_from_in_dialog(); });
    widgets::trap_focus(dialog,
                        {in_location_, choose, in_subfolder_, in_name_, in_create_, cancel});
    // in_dialog_ is tested wherever these plain pointers are used, and they are reset so that none
    // outlives its widget.
    connect(dialog, &QObject::destroyed, this, [this] {
        in_location_ = nullptr;
        in_subfolder_ = nullptr;
        in_name_ = nullptr;
        in_error_ = nullptr;
        in_create_ = nullptr;
    });
    // Keeps the window at the size its contents ask for, so the user cannot resize it and it
    // adapts when the error text appears.
    dialog->layout()->setSizeConstraint(QLayout::SetFixedSize);
    dialog->open();
    in_location_->setFocus();
}

// Checks the fields, works out the target folder and hands over to run_compose. A bad location
// leaves the dialog open with a message; the subfolder need not exist and is not created here.
void Exporter::create_from_in_dialog() {
    if (!in_dialog_ || in_dialog_->closing()) {
        return;
    }
    const QString base = in_location_->text().trimmed();
    if (base.isEmpty() || !QFileInfo(base).isDir()) {
        in_error_->setText("Choose a valid folder.");
        return;
    }
    fs::path dest = base.toStdString();
    if (in_subfolder_->isChecked()) {
        // Falls back in steps: typing ".." gives an empty name, then the project folder's name is
        // tried, and at last "Videos".
        QString name = safe_subfolder_name(in_name_->text());
        if (name.isEmpty()) {
            name = safe_subfolder_name(
                QString::fromStdString(host_.review_path && host_.review_path()
                                           ? host_.review_path()->parent_path().filename().string()
                                           : std::string()));
        }
        if (name.isEmpty()) {
            name = "Videos";
        }
        dest /= name.toStdString();
    }
    // The location is remembered without the subfolder. Otherwise the next opening would offer
    // Movies/Trip and add Trip to it a second time.
    last_export_dir_ = base.toStdString();
    in_dialog_->soft_close(QDialog::Accepted);
    // run_compose may open questions of its own, so it waits until this dialog has had time to
    // close.
    QTimer::singleShot(kAfterInDialogMs, this, [this, dest] {
        // Events keep running during the delay: a job may have started or the project may have
        // been closed since the click.
        if (!host_.jobs->running() && host_.model->has_project()) {
            run_compose(dest);
        }
    });
}

} // namespace tav::app

// Compiled here rather than in the shared moc unit, so this file links on its own.
#include "moc_export.cpp"
