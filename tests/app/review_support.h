// Shared pieces of the review grid's tests: a project folder with real pictures and thumbnails,
// and a panel shown on the offscreen platform with recording callbacks.
#pragma once

// libvips before Qt: GLib's headers use a name that Qt defines as a keyword.
#include "core/imaging/render.h"
#include "support/fixtures.h"
#include "support/temp_dir.h"

#include "app/project_model.h"
#include "app/review/image_row.h"
#include "app/review/panel.h"
#include "core/project/document.h"

#include <QApplication>
#include <QSignalSpy>
#include <QTest>
#include <filesystem>
#include <functional>
#include <gtest/gtest.h>
#include <memory>
#include <string>
#include <vector>

namespace tav::test {

using Json = nlohmann::ordered_json;

// A project folder: source pictures, their thumbnails and the document, written to disk.
struct ReviewProject {
    // Declared first, so the folder object is the last member destroyed, after the path and the
    // document that refer to it.
    TempDir dir;
    std::filesystem::path file;
    Json data;

    // `descriptions` gives one entry per picture (empty text for none).
    explicit ReviewProject(const std::vector<std::string>& descriptions,
                           const std::string& ratio = "16:9", bool with_thumbs = true) {
        // The pictures are written while `data` is built and the document goes to disk last. After
        // that, `data` and the file are separate copies: a test may edit `data` before
        // `ShownPanel::load`, and the file keeps the old content until the model saves.
        file = dir.path() / "photos_tavelorin.json";
        NewProjectBuilder build(dir.path(), ratio);
        data = build.make(descriptions, with_thumbs);
        project::write_project(file, data);
    }

    // Reads the disk on each call, so a test sees what was really saved and not the `data` it
    // started from.
    Json read() const { return project::read_project(file); }

    // The constructor above may use this type before its declaration, because member function
    // bodies are compiled as if the class were already complete.
    struct NewProjectBuilder {
        std::filesystem::path folder;
        std::string ratio;
        NewProjectBuilder(std::filesystem::path f, std::string r)
            : folder(std::move(f)), ratio(std::move(r)) {}
        Json make(const std::vector<std::string>& descriptions, bool with_thumbs) const {
            project::NewProject fresh;
            fresh.input_path = (folder / "in").string();
            fresh.input_kind = "folder";
            fresh.aspect_ratio = ratio;
            // The folder has to exist before the loop saves the first JPEG into it.
            std::filesystem::create_directories(folder / "in");
            for (std::size_t i = 0; i < descriptions.size(); ++i) {
                const auto source = folder / "in" / ("p" + std::to_string(i) + ".jpg");
                // The first colour band tells neighbouring pictures apart: picture 0 gets 40,
                // picture 9 gets 220, and picture 10 starts again at 40.
                const double shade = 40.0 + 20.0 * static_cast<double>(i % 10);
                solid(96, 64, {shade, 120, 200}).jpegsave(source.c_str());
                Json entry = project::make_entry(static_cast<int>(i), source.string(), 96, 64,
                                                 ratio, descriptions[i]);
                const auto thumb =
                    folder / "thumbs" / project::thumbnail_file_name(static_cast<int>(i));
                // Set with or without thumbnails. With `with_thumbs` false the entry names a file
                // that nothing here has written, which gives a test the case of a missing
                // thumbnail.
                entry["thumb_path"] = thumb.string();
                if (with_thumbs) {
                    imaging::generate_thumbnail(entry, ratio, thumb);
                }
                fresh.images.push_back(entry);
            }
            return project::make_project(fresh);
        }
    };
};

// What the panel and its model told the window.
struct Recorder {
    bool busy = false;
    int undo_changed = 0;
    int project_changed = 0;
    int persist_errors = 0;
    int add_images = 0;
    int generate_all = 0;
    std::vector<std::string> modes_restored;
    std::vector<Json> created;
    std::vector<std::vector<Json>> generate_selected;

    // The returned function reads `busy` at each call, so a test can switch it after the panel is
    // built. It holds `this`, so the recorder must stay at its address and outlive whoever keeps
    // the function.
    std::function<bool()> is_busy() {
        return [this] { return busy; };
    }
    // The lambdas capture `this` and have no receiver object to end the connections early, so the
    // recorder must outlive both the panel and the model.
    void listen(review::ReviewPanel& panel, app::ProjectModel& model) {
        using review::ReviewPanel;
        QObject::connect(&panel, &ReviewPanel::add_images_requested, [this] { ++add_images; });
        QObject::connect(&panel, &ReviewPanel::generate_all_requested, [this] { ++generate_all; });
        QObject::connect(&panel, &ReviewPanel::generate_selected_requested,
                         [this](const std::vector<Json>& e) { generate_selected.push_back(e); });
        QObject::connect(&panel, &ReviewPanel::project_changed, [this] { ++project_changed; });
        QObject::connect(&panel, &ReviewPanel::create_one_requested,
                         [this](const Json& e) { created.push_back(e); });
        QObject::connect(&model, &app::ProjectModel::history_changed, [this] { ++undo_changed; });
        QObject::connect(&model, &app::ProjectModel::persist_failed, [this] { ++persist_errors; });
        QObject::connect(&model, &app::ProjectModel::restored,
                         [this, &model](const app::Restored& what) {
                             // Only restores that changed the export mode are recorded, so the
                             // list's length also tells how many of them did.
                             if (what.export_mode_changed) {
                                 modes_restored.push_back(project::key_of(model.export_mode()));
                             }
                         });
    }
};

// A panel and its model in a shown, active top-level window.
struct ShownPanel {
    // The order of these three members matters. Destruction runs backwards: the panel goes first,
    // since it refers to the model, then the model, and last the recorder that both of them report
    // to.
    Recorder recorder;
    std::unique_ptr<app::ProjectModel> model;
    std::unique_ptr<review::ReviewPanel> panel;

    explicit ShownPanel(int width = 1180, int height = 700) {
        // The model is built before the panel, so its busy check tests the pointer first. It
        // counts working rows as busy, while the panel itself is only told about `recorder.busy`.
        model = std::make_unique<app::ProjectModel>(
            [this] { return recorder.busy || (panel && panel->rows_generating()); });
        panel = std::make_unique<review::ReviewPanel>(*model, recorder.is_busy());
        recorder.listen(*panel, *model);
        panel->resize(width, height);
        panel->show();
        // Qt gives keyboard focus only inside the active window, and some tests check `hasFocus`.
        QApplication::setActiveWindow(panel.get());
        EXPECT_TRUE(QTest::qWaitForWindowExposed(panel.get()));
    }

    // Loads and waits until the rows near the viewport are built.
    void load(const ReviewProject& project) {
        // The spy is attached before loading, so a signal sent during `load_project` itself is
        // counted too.
        QSignalSpy built(panel.get(), &review::ReviewPanel::rows_built);
        panel->load_project(project.data, project.file);
        EXPECT_TRUE(QTest::qWaitFor([&] { return built.count() > 0; }, 20000));
        QApplication::processEvents();
    }
    void wait_built() {
        // `load` returns after the first batch of rows; this waits until there is one row for each
        // entry, as a test of a long project needs.
        EXPECT_TRUE(QTest::qWaitFor(
            [&] { return static_cast<int>(panel->rows().size()) == panel->entry_count(); }, 20000));
        QApplication::processEvents();
    }
    // `at` throws for a row that is not built yet, so a wrong index fails the test with an
    // exception.
    review::ImageRow* row(std::size_t i) const { return panel->rows().at(i); }
    std::vector<long long> ids() const {
        std::vector<long long> out;
        for (const review::ImageRow* r : panel->rows()) {
            out.push_back(r->id());
        }
        return out;
    }
};

} // namespace tav::test
