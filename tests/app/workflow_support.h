// A stand-in for the main window around the workflows: a shown window holding a real review panel
// and status line, the project identity the window keeps, and a private documents folder (new
// projects are made under it, the known-projects file beside it).
#pragma once

#include "review_support.h"

#include "app/jobs.h"
#include "app/workflow_host.h"
#include "core/config.h"

#include <QLabel>
#include <QSignalSpy>
#include <QVBoxLayout>
#include <cstdlib>

namespace tav::test {

// A private documents folder (new projects go under it) and configuration folder (the
// known-projects file) for as long as it lives.
struct PrivateDocuments {
    TempDir home;
    std::string saved_config_home;

    PrivateDocuments() {
        if (const char* old = std::getenv("XDG_CONFIG_HOME")) {
            saved_config_home = old;
        }
        // Qt finds the documents folder through the user-dirs file of XDG_CONFIG_HOME.
        write_text(home.path() / "config" / "user-dirs.dirs",
                   "XDG_DOCUMENTS_DIR=\"" + (home.path() / "docs").string() + "\"\n");
        setenv("XDG_CONFIG_HOME", (home.path() / "config").c_str(), 1);
    }
    ~PrivateDocuments() {
        if (saved_config_home.empty()) {
            unsetenv("XDG_CONFIG_HOME");
        } else {
            setenv("XDG_CONFIG_HOME", saved_config_home.c_str(), 1);
        }
    }
    std::filesystem::path projects_root() const { return home.path() / "docs" / "Tavelorin"; }
};

struct WorkflowWindow : PrivateDocuments {
    // Outlives the window, whose panel is its view.
    std::unique_ptr<app::ProjectModel> model_owner;
    QWidget window;
    Recorder recorder;
    app::ProjectModel* model = nullptr;
    review::ReviewPanel* panel = nullptr;
    app::Jobs* jobs = nullptr;
    Json input;
    app::OptionalPath output_dir;
    app::OptionalPath review_path;
    std::string ratio = "16:9";
    project::ExportMode mode = project::ExportMode::PerImage;
    int project_changes = 0;
    int key_asks = 0;

    WorkflowWindow() {
        config::reset_to_defaults();
        window.resize(1180, 760);
        auto* layout = new QVBoxLayout(&window);
        model_owner = std::make_unique<app::ProjectModel>(
            [this] { return recorder.busy || (panel != nullptr && panel->rows_generating()); });
        model = model_owner.get();
        panel = new review::ReviewPanel(*model, recorder.is_busy(), &window);
        recorder.listen(*panel, *model);
        jobs = new app::Jobs(&window);
        layout->addWidget(panel, 1);
        layout->addWidget(jobs);
        QObject::connect(jobs, &app::Jobs::running_changed, panel, [this](bool running) {
            recorder.busy = running;
            panel->set_busy(running);
        });
        window.show();
        QApplication::setActiveWindow(&window);
        EXPECT_TRUE(QTest::qWaitForWindowExposed(&window));
    }
    ~WorkflowWindow() { config::reset_to_defaults(); }

    app::WorkflowHost host() {
        app::WorkflowHost h;
        h.window = &window;
        h.model = model;
        h.panel = panel;
        h.jobs = jobs;
        h.input = [this] { return input; };
        h.set_input = [this](const Json& value) { input = value; };
        h.output_dir = [this] { return output_dir; };
        h.set_output_dir = [this](const app::OptionalPath& p) { output_dir = p; };
        h.review_path = [this] { return review_path; };
        h.set_review_path = [this](const app::OptionalPath& p) { review_path = p; };
        h.aspect_ratio = [this] { return ratio; };
        h.export_mode = [this] { return mode; };
        h.project_changed = [this] { ++project_changes; };
        h.ask_for_key = [this] { ++key_asks; };
        return h;
    }

    // Waits until a started job has ended and its end has been handled.
    void wait_job() {
        ASSERT_TRUE(QTest::qWaitFor([&] { return !jobs->running(); }, 60000));
        QApplication::processEvents();
    }
    void wait_rows() {
        ASSERT_TRUE(QTest::qWaitFor(
            [&] {
                return panel->entry_count() > 0 &&
                       static_cast<int>(panel->rows().size()) == panel->entry_count();
            },
            20000));
        QApplication::processEvents();
    }
    // The status line once everything posted so far has run.
    std::string status() const {
        QApplication::processEvents();
        return jobs->status_label()->text().toStdString();
    }
    review::ImageRow* row(std::size_t i) const { return panel->rows().at(i); }
};

// `count` small JPEG pictures named p00.jpg … in `folder`.
inline std::vector<std::filesystem::path> make_pictures(const std::filesystem::path& folder,
                                                        int count, int first = 0) {
    std::filesystem::create_directories(folder);
    std::vector<std::filesystem::path> out;
    for (int i = first; i < first + count; ++i) {
        char name[32];
        std::snprintf(name, sizeof name, "p%02d.jpg", i);
        const auto path = folder / name;
        solid(120, 80, {30.0 + 7.0 * (i % 30), 90, 160}).jpegsave(path.c_str());
        out.push_back(path);
    }
    return out;
}

} // namespace tav::test
