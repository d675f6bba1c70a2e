// A busy user, as a seeded random walk through the real window: typing, rejecting, moving,
// deleting, undoing, changing the shape, generating text, a row's own chips, creating videos,
// Save As, New and Open, all while jobs run against a Gemini stand-in that takes its time.
// After every step the window and the document on disk must agree with a model of what the
// user did: nothing typed is lost, a rejection stays, ids stay unique, each row shows its entry.
//
// BUSY_SEED=N BUSY_STEPS=N run a longer walk (make check runs one fixed seed).
#include "workflow_support.h"

#include "app/api_key.h"
#include "app/jobs.h"
#include "app/main_window.h"
#include "app/project_model.h"
#include "app/projects.h"
#include "app/review/image_row.h"
#include "app/review/panel.h"
#include "app/widgets/file_dialog.h"
#include "app/widgets/message_box.h"
#include "core/media/process.h"
#include "core/project/sanitize.h"
#include "support/gemini_stub.h"
#include "support/private_keyring.h"
#include "support/test_environment.h"
#include "wait_until.h"
#include "window_fixtures.h"

#include <QComboBox>
#include <QPushButton>
#include <QTimer>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <gtest/gtest.h>
#include <iostream>
#include <map>
#include <optional>
#include <random>
#include <set>
#include <sstream>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

namespace fs = std::filesystem;

namespace {

using tav::app::MainWindow;
using tav::review::ImageRow;
using tav::widgets::MessageBox;
using Json = nlohmann::ordered_json;

long long env_number(const char* name, long long fallback) {
    const char* value = std::getenv(name);
    return value != nullptr && *value != '\0' ? std::atoll(value) : fallback;
}

// What the user did to one picture, as far as it must survive.
struct Picture {
    std::optional<QString> typed; // the text last typed into its box
    bool rejected = false;
};
using Model = std::map<long long, Picture>;

class BusyUser {
public:
    BusyUser(MainWindow& window, unsigned seed) : window_(window), rng_(seed) {}

    // Takes the open project as the starting point of the model.
    void adopt_open_project() {
        model_.clear();
        undo_.clear();
        for (const ImageRow* row : panel()->rows()) {
            model_[row->id()] = Picture{std::nullopt, row->rejected()};
        }
        document_ = *model()->review_path();
    }

    void step(int number) {
        step_ = number;
        const int pick = static_cast<int>(rng_() % 100);
        const std::size_t pushes = static_cast<std::size_t>(model()->steps_recorded());
        const Model before = model_;
        if (!open_) {
            reopen();
        } else if (pick < 30) {
            type_into_a_row();
        } else if (pick < 42) {
            toggle_a_rejection();
        } else if (pick < 50) {
            move_a_row();
        } else if (pick < 53) {
            delete_a_row();
        } else if (pick < 62) {
            undo();
        } else if (pick < 65) {
            change_the_shape();
        } else if (pick < 72) {
            generate_all();
        } else if (pick < 78) {
            text_chip();
        } else if (pick < 84) {
            voice_chip();
        } else if (pick < 87) {
            create_videos();
        } else if (pick < 91) {
            save_as();
        } else if (pick < 94) {
            start_new();
        } else {
            reopen_now();
        }
        // An action the window took as an undo step: the model keeps what came before it.
        if (static_cast<std::size_t>(model()->steps_recorded()) > pushes) {
            undo_.push_back(before);
            while (undo_.size() > static_cast<std::size_t>(tav::app::ProjectModel::kUndoLimit)) {
                undo_.erase(undo_.begin());
            }
        }
        MessageBox::clear_answers();
        tav::widgets::clear_file_dialog_answers();
        ++done_[last_.substr(0, last_.find(" picture"))];
        if (window_.jobs()->running()) {
            ++steps_during_jobs_;
        }
        QTest::qWait(static_cast<int>(rng_() % 25));
    }

    // What the walk did, for the log.
    std::string summary() const {
        std::ostringstream out;
        out << steps_during_jobs_ << " steps while a job ran;";
        for (const auto& [action, count] : done_) {
            out << " " << action << " ×" << count << ";";
        }
        return out.str();
    }

    // The invariants that hold after every step.
    void check() {
        SCOPED_TRACE("after step " + std::to_string(step_) + " (" + last_ + ")");
        follow_move();
        if (!open_) {
            EXPECT_FALSE(panel()->has_project());
            return;
        }
        std::set<long long> ids;
        const Json document = model()->document();
        const Json& images = document["images"];
        for (const Json& entry : images) {
            EXPECT_TRUE(ids.insert(entry.value("id", -1LL)).second) << "a repeated id";
        }
        EXPECT_EQ(ids.size(), model_.size());
        const auto& rows = panel()->rows();
        for (std::size_t i = 0; i < rows.size() && i < images.size(); ++i) {
            const ImageRow* row = rows[i];
            EXPECT_EQ(row->id(), images[i].value("id", -1LL)) << "row " << i;
            EXPECT_EQ(row->entry().value("id", -1LL), row->id());
            const auto found = model_.find(row->id());
            if (found == model_.end()) {
                ADD_FAILURE() << "a row for an unknown picture " << row->id();
                continue;
            }
            EXPECT_EQ(row->rejected(), found->second.rejected) << "picture " << row->id();
            if (found->second.typed) {
                EXPECT_EQ(row->description()->toPlainText(), *found->second.typed)
                    << "picture " << row->id();
            }
        }
        check_disk();
    }

    // Waits for every job and every row's own work to end.
    void settle() {
        ASSERT_TRUE(tav::test::wait_until(
            [&] {
                return !window_.jobs()->running() && !panel()->rows_generating() &&
                       !panel()->reframe_running();
            },
            120000));
        QTest::qWait(50);
    }

    // The document on disk after a save: what the model says.
    void check_saved() {
        follow_move();
        if (!open_) {
            return;
        }
        model()->save_now();
        const Json saved = tav::project::read_project(document_);
        std::map<long long, Json> by_id;
        for (const Json& entry : saved["images"]) {
            by_id[entry.value("id", -1LL)] = entry;
        }
        EXPECT_EQ(by_id.size(), model_.size());
        for (const auto& [id, picture] : model_) {
            ASSERT_EQ(by_id.count(id), 1u) << "picture " << id << " is missing on disk";
            EXPECT_EQ(by_id[id]["status"] == "rejected", picture.rejected) << "picture " << id;
            if (picture.typed) {
                EXPECT_EQ(QString::fromStdString(by_id[id].value("description", std::string())),
                          picture.typed->trimmed())
                    << "picture " << id;
            }
        }
    }

    const std::string& last_action() const { return last_; }

private:
    tav::review::ReviewPanel* panel() const { return window_.panel(); }
    tav::app::ProjectModel* model() const { return window_.model(); }

    ImageRow* any_row() {
        const auto& rows = panel()->rows();
        if (rows.empty()) {
            return nullptr;
        }
        return rows[rng_() % rows.size()];
    }

    void check_disk() {
        std::error_code ec;
        if (!fs::exists(document_, ec)) {
            return; // between a move's start and its end
        }
        Json data;
        try {
            data = tav::project::read_project(document_);
        } catch (const std::exception& e) {
            ADD_FAILURE() << "the document on disk does not parse: " << e.what();
            return;
        }
        Json cleaned = data;
        tav::project::sanitize_project(cleaned);
        EXPECT_EQ(cleaned, data) << "the document on disk changes when sanitised";
        std::set<long long> ids;
        for (const Json& entry : data["images"]) {
            EXPECT_TRUE(ids.insert(entry.value("id", -1LL)).second) << "a repeated id on disk";
        }
    }

    void type_into_a_row() {
        ImageRow* row = any_row();
        if (row == nullptr) {
            return;
        }
        const QString words = QString("typed %1 at step %2").arg(rng_() % 1000).arg(step_);
        last_ = "type into picture " + std::to_string(row->id());
        QPlainTextEdit* box = row->description();
        if (!box->isEnabled()) {
            return;
        }
        box->setFocus();
        QTest::keyClick(box, Qt::Key_A, Qt::ControlModifier);
        QTest::keyClicks(box, words);
        if (box->toPlainText() == words) {
            model_[row->id()].typed = words;
        }
    }

    void toggle_a_rejection() {
        ImageRow* row = any_row();
        if (row == nullptr) {
            return;
        }
        last_ = "reject or restore picture " + std::to_string(row->id());
        const bool was = row->rejected();
        row->reject_button()->click();
        if (row->rejected() != was) {
            model_[row->id()].rejected = row->rejected();
        }
    }

    void move_a_row() {
        ImageRow* row = any_row();
        if (row == nullptr) {
            return;
        }
        last_ = "move picture " + std::to_string(row->id());
        panel()->select_only(row);
        window_.setFocus();
        QTest::keyClick(&window_, rng_() % 2 == 0 ? Qt::Key_Up : Qt::Key_Down);
        panel()->clear_selection();
    }

    void delete_a_row() {
        ImageRow* row = any_row();
        if (row == nullptr || panel()->rows().size() < 2) {
            return;
        }
        const long long id = row->id();
        last_ = "delete picture " + std::to_string(id);
        panel()->select_only(row);
        window_.setFocus();
        QTest::keyClick(&window_, Qt::Key_Delete);
        if (panel()->entry_for(id) == nullptr) {
            model_.erase(id);
        }
        panel()->clear_selection();
    }

    void undo() {
        last_ = "undo";
        const std::size_t depth = model()->undo_depth();
        window_.undo_action()->trigger();
        if (model()->undo_depth() + 1 == depth && !undo_.empty()) {
            model_ = undo_.back();
            undo_.pop_back();
            // Takes that came with a restored entry are kept; only the text is the user's.
        }
    }

    void change_the_shape() {
        QComboBox* ratio = window_.ratio_picker();
        last_ = "change the shape";
        if (!ratio->isEnabled()) {
            return;
        }
        ratio->setFocus();
        QTest::keyClick(ratio, rng_() % 2 == 0 ? Qt::Key_Down : Qt::Key_Up);
    }

    void generate_all() {
        last_ = "Generate All Text";
        panel()->generate_all_button()->click();
    }

    void text_chip() {
        ImageRow* row = any_row();
        if (row == nullptr || !row->text_chip()->isEnabled() ||
            !row->description()->toPlainText().trimmed().isEmpty()) {
            return; // with text the chip asks for guidance first
        }
        last_ = "Text chip of picture " + std::to_string(row->id());
        row->text_chip()->click();
    }

    void voice_chip() {
        ImageRow* row = any_row();
        if (row == nullptr || !row->voice_chip()->isEnabled()) {
            return;
        }
        last_ = "Voice chip of picture " + std::to_string(row->id());
        row->voice_chip()->click();
    }

    void create_videos() {
        last_ = "Create Videos";
        // Two questions may come: go on with pictures that have no description yet, then
        // overwrite what an earlier run made. An answer nobody asked for is dropped after the step.
        MessageBox::set_next_answer(0);
        MessageBox::set_next_answer(0);
        window_.create_button()->click();
    }

    void save_as() {
        last_ = "Save As";
        const fs::path target =
            document_.parent_path().parent_path() /
            ("Walk" + std::to_string(step_) + "_" + std::to_string(rng_() % 1000));
        tav::widgets::set_next_file_dialog_answer(QString::fromStdString(target.string()));
        window_.projects()->save_project_as();
    }

    // The document's place: Save As may have moved it.
    void follow_move() {
        if (open_ && panel()->has_project() && model()->review_path()) {
            document_ = *model()->review_path();
        }
    }

    void start_new() {
        last_ = "New Project";
        follow_move();
        window_.projects()->new_project();
        if (!panel()->has_project()) {
            open_ = false;
            undo_.clear();
        }
    }

    void reopen_now() {
        if (open_) {
            return;
        }
        reopen();
    }

    void reopen() {
        last_ = "Open";
        follow_move();
        QSignalSpy done(window_.projects(), &tav::app::Projects::open_finished);
        window_.projects()->open_path(document_);
        if (!done.wait(20000)) {
            return;
        }
        if (panel()->has_project() && model()->review_path() == document_) {
            panel()->finish_building();
            open_ = true;
            undo_.clear();
            // The reopened rows are what was saved; the model keeps its typed text to compare.
        }
    }

    MainWindow& window_;
    std::mt19937 rng_;
    Model model_;
    std::vector<Model> undo_;
    fs::path document_;
    bool open_ = true;
    int step_ = 0;
    std::string last_ = "start";
    std::map<std::string, int> done_;
    int steps_during_jobs_ = 0;
};

class BusyUserTest : public ::testing::Test {
protected:
    tav::test::PrivateDocuments documents;
    tav::test::TempDir dir;
    std::unique_ptr<tav::test::GeminiSession> gemini;
    std::unique_ptr<MainWindow> window;

    void SetUp() override {
        tav::config::reset_to_defaults();
        tav::config::set("UPDATE_CHECK_ENABLED", false);
        tav::config::set("ACCESSIBILITY_SOUNDS", false);
        tav::config::set("TTS_ENGINE", "gemini");
        fs::remove(tav::config::prefs_path());
        MessageBox::clear_answers();
        gemini = std::make_unique<tav::test::GeminiSession>("AIza-busy");
        gemini->set_latency(0.0, 2.0, static_cast<unsigned>(env_number("BUSY_SEED", 1)));
        window = std::make_unique<MainWindow>();
        window->show();
        ASSERT_TRUE(QTest::qWaitForWindowExposed(window.get()));
    }
    void TearDown() override {
        window.reset();
        gemini.reset();
        MessageBox::clear_answers();
        tav::widgets::clear_file_dialog_answers();
        tav::config::reset_to_defaults();
    }
};

TEST_F(BusyUserTest, NothingTheUserDidIsLostWhileJobsRun) {
    const auto seed = static_cast<unsigned>(env_number("BUSY_SEED", 1));
    const int steps = static_cast<int>(env_number("BUSY_STEPS", 300));
    auto project = tav::test::make_project_on_disk(dir.path(), 4);
    for (Json& entry : project.data["images"]) {
        entry["description"] = "";
    }
    tav::project::write_project(project.document, project.data);
    MessageBox::set_next_answer(1); // the pictures lie outside the project folder
    window->open_paths({QString::fromStdString(project.document.string())});
    ASSERT_TRUE(tav::test::wait_until([&] { return window->panel()->has_project(); }, 20000));
    window->panel()->finish_building();

    BusyUser user(*window, seed);
    user.adopt_open_project();
    for (int i = 1; i <= steps; ++i) {
        user.step(i);
        user.check();
        if (HasFailure()) {
            FAIL() << "seed " << seed << ", step " << i << ": " << user.last_action();
        }
    }
    user.settle();
    user.check();
    user.check_saved();
    std::cout << "seed " << seed << ", " << steps << " steps: " << user.summary() << std::endl;
    EXPECT_FALSE(HasFailure()) << "seed " << seed;
}

// The walk of the test above, in a child: after BUSY_CLOSE_AT steps the user closes the window
// (and says yes to stopping a job). It writes when the close began and where the document is.
TEST_F(BusyUserTest, DISABLED_WalkThenClose) {
    const auto seed = static_cast<unsigned>(env_number("BUSY_SEED", 1));
    const int close_at = static_cast<int>(env_number("BUSY_CLOSE_AT", 10));
    const fs::path report = std::getenv("BUSY_REPORT");
    // The project lives where the parent can look at it after this process has ended.
    auto project = tav::test::make_project_on_disk(report.string() + "-project", 4);
    MessageBox::set_next_answer(1);
    window->open_paths({QString::fromStdString(project.document.string())});
    ASSERT_TRUE(tav::test::wait_until([&] { return window->panel()->has_project(); }, 20000));
    window->panel()->finish_building();
    BusyUser user(*window, seed);
    user.adopt_open_project();
    for (int i = 1; i <= close_at; ++i) {
        user.step(i);
    }
    const auto since_epoch = std::chrono::system_clock::now().time_since_epoch();
    std::ostringstream text;
    text << std::chrono::duration_cast<std::chrono::milliseconds>(since_epoch).count() << "\n"
         << (window->model()->review_path() ? window->model()->review_path()->string()
                                            : std::string())
         << "\n";
    tav::test::write_text(report, text.str());
    MessageBox::set_next_answer(0); // "Stop the running job and quit?" — yes
    window->close();
    tav::test::wait_until([&] { return !window->isVisible(); }, 30000);
    window.reset();
    gemini.reset();
}

// Closing the window at any moment of the walk ends the program promptly, with no thread or
// child program left behind (seen from outside, in the process table) and the document whole.
TEST(BusyUserClose, ClosingAtAnyMomentEndsPromptlyAndLeavesNothing) {
    // Orphaned grandchildren come to this process, where the process table shows them.
    ASSERT_EQ(::prctl(PR_SET_CHILD_SUBREAPER, 1), 0);
    tav::test::TempDir dir;
    const long long seed = env_number("BUSY_SEED", 1);
    for (const int close_at : {3, 17, 40}) {
        SCOPED_TRACE("closed after step " + std::to_string(close_at));
        const fs::path report = dir.path() / ("report-" + std::to_string(close_at));
        tav::media::RunResult result;
        try {
            result = tav::test::run_self("BusyUserTest.DISABLED_WalkThenClose",
                                         {{"BUSY_SEED", std::to_string(seed)},
                                          {"BUSY_CLOSE_AT", std::to_string(close_at)},
                                          {"BUSY_REPORT", report.string()}},
                                         180);
        } catch (const std::exception& e) {
            FAIL() << e.what();
        }
        const auto ended = std::chrono::system_clock::now();
        ASSERT_EQ(result.exit_status, 0) << result.stdout_data.value_or("");
        std::ifstream in(report);
        long long closed_ms = 0;
        std::string document;
        in >> closed_ms;
        std::getline(in >> std::ws, document);
        const auto took =
            std::chrono::duration_cast<std::chrono::milliseconds>(ended.time_since_epoch())
                .count() -
            closed_ms;
        std::cout << "closing after step " << close_at << " ended the program in " << took << " ms"
                  << std::endl;
        // Generous on a loaded machine; a close that waits out a request takes far longer.
        EXPECT_LT(took, 10000);
        // Nothing the child started is still running.
        ::usleep(200000);
        for (const auto& item : fs::directory_iterator("/proc")) {
            const std::string name = item.path().filename().string();
            if (name.find_first_not_of("0123456789") != std::string::npos) {
                continue;
            }
            std::ifstream stat(item.path() / "stat");
            std::string line;
            std::getline(stat, line);
            const auto close_paren = line.rfind(')');
            if (close_paren == std::string::npos) {
                continue;
            }
            std::istringstream fields(line.substr(close_paren + 2));
            char state = 0;
            int parent = 0;
            fields >> state >> parent;
            if (parent == ::getpid() && state != 'Z') {
                ADD_FAILURE() << "left running: " << line;
            } else if (parent == ::getpid()) {
                ::waitpid(std::stoi(name), nullptr, WNOHANG);
            }
        }
        if (!document.empty()) {
            EXPECT_NO_THROW(tav::project::read_project(document));
        }
    }
}

} // namespace
