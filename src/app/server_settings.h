// The settings sheet's model-server sections: "Description service" (Gemini or a model server of
// the user's choice) and "Narration server" (address, model, voice, token, and a "Test" that makes
// one tiny real request and says in words what failed). Tokens go straight from their entry to
// the keyring and are never shown again. Every network and keyring call runs on a worker.
#pragma once

#include "core/project/choices.h"

#include "app/ui_post.h"

#include <QFrame>
#include <QString>
#include <functional>
#include <nlohmann/json.hpp>
#include <string>
#include <utility>
#include <vector>

class QComboBox;
class QGridLayout;
class QLabel;
class QLineEdit;
class QPushButton;

namespace tav::app {

// The speech engine menu's entry for a speech server, and the engine key of any menu entry.
inline const QString kServerEngineLabel = "Speech server (your own)";
project::SpeechEngine engine_for_label(const QString& label);

class ServerSettings : public QFrame {
    Q_OBJECT
public:
    explicit ServerSettings(QWidget* parent);

    // Appends the settings an apply would assign to `values` (which already holds TTS_ENGINE);
    // returns the first bad field's message, or an empty text.
    QString read_fields(std::vector<std::pair<std::string, nlohmann::ordered_json>>& values) const;
    // Called after an apply assigned the settings: announces a changed description service.
    void applied();

    // Tests and the sheet: the controls.
    QComboBox* provider_menu() const { return provider_; }
    QLineEdit* description_address() const { return describe_.address; }
    QLineEdit* description_model() const { return describe_.model; }
    QLineEdit* description_token() const { return describe_.token; }
    QPushButton* description_save_token() const { return describe_.save; }
    QPushButton* description_delete_token() const { return describe_.remove; }
    QPushButton* description_test() const { return describe_.test; }
    QLabel* description_result() const { return describe_.result; }
    QLineEdit* speech_address() const { return speech_.address; }
    QLineEdit* speech_model() const { return speech_.model; }
    QComboBox* speech_voice() const { return voice_; }
    QPushButton* speech_list_voices() const { return list_voices_; }
    QLineEdit* speech_token() const { return speech_.token; }
    QPushButton* speech_save_token() const { return speech_.save; }
    QPushButton* speech_delete_token() const { return speech_.remove; }
    QPushButton* speech_test() const { return speech_.test; }
    QLabel* speech_result() const { return speech_.result; }
    // Worker results that have arrived (tests wait on it).
    int results() const { return results_; }

    static inline const QString kGeminiProvider = "Gemini";
    static inline const QString kServerProvider = "Model server (OpenAI-compatible)";

Q_SIGNALS:
    // DESCRIPTION_PROVIDER, its server's address or model changed on apply.
    void description_service_changed();
    // A worker's answer is shown.
    void result_shown();

private:
    struct Section {
        QLineEdit* address = nullptr;
        QLineEdit* model = nullptr;
        QLineEdit* token = nullptr;
        QPushButton* save = nullptr;
        QPushButton* remove = nullptr;
        QPushButton* test = nullptr;
        QLabel* result = nullptr;
    };
    QLineEdit* add_entry(QGridLayout* grid, const QString& label, const QString& value,
                         const QString& accessible, const QString& placeholder);
    void add_heading(QGridLayout* grid, const QString& text);
    void add_token_row(QGridLayout* grid, Section& section, const QString& server);
    QLabel* add_result(QGridLayout* grid, const QString& accessible);
    void provider_changed();
    void save_token(Section& section, const std::string& what);
    void delete_token(Section& section, const std::string& what);
    void test_description();
    void test_speech();
    void list_voices();
    // Runs `work` on a worker; `done` gets its error text (empty on success) here.
    void on_worker(std::function<void()> work, std::function<void(const QString&)> done);
    void show_result(QLabel* label, const QString& text, bool ok);

    QComboBox* provider_ = nullptr;
    QComboBox* voice_ = nullptr;
    QPushButton* list_voices_ = nullptr;
    Section describe_;
    Section speech_;
    std::string applied_provider_;
    std::string applied_url_;
    std::string applied_model_;
    int results_ = 0;
    // Last: closed first, so no worker's post reaches a half-destroyed widget.
    UiPostOwner post_{this};
};

} // namespace tav::app
