// The settings sheet: the one place for the application-wide settings that have no control in the
// main window. The engine and voice menus, the theme and status sounds act at once; the rest take
// effect on "Apply Settings", which checks every field before it assigns any, saves the
// preferences and pushes the render settings into the open project. The key buttons and the
// voice tests run on workers: the keyring may wait for the desktop's unlock prompt and a test
// waits for its playback.
#pragma once

#include "core/project/choices.h"

#include "app/ui_post.h"
#include "app/widgets/dialog.h"
#include "core/temp_folder.h"

#include <QStringList>
#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <utility>
#include <vector>

class QCheckBox;
class QComboBox;
class QGridLayout;
class QLabel;
class QLineEdit;
class QPushButton;
class QSlider;
class QTimer;

namespace tav::platform {
class PlaybackHandle;
}

namespace tav::app {

class LiveControls;
class ServerSettings;

class SettingsSheet : public widgets::Dialog {
    Q_OBJECT
public:
    // What the sheet asks of the main window; every member may be left empty.
    static constexpr int kCloseAfterApplyMs = 550;

    // `music`: the window's live controls, which play music previews and write the volume;
    // without them the sheet offers no preview.
    SettingsSheet(QWidget* parent, LiveControls* music = nullptr);
    ~SettingsSheet() override;

    // Checks every field; on the first bad one shows "ERROR applying settings: {message}" and
    // changes nothing. Otherwise assigns them all, saves, pushes, and closes 550 ms later.
    // Returns whether it applied.
    bool apply_settings();

    // The settings an apply would assign, in order, or the first field's message.
    struct Reading {
        std::vector<std::pair<std::string, nlohmann::ordered_json>> values;
        QString error;
    };
    Reading read_fields() const;

    // Tests: the controls, by their label text ("Pre-silence (ms):") for entries and menus.
    QLineEdit* entry(const QString& label) const;
    QComboBox* menu(const QString& label) const;
    QLineEdit* key_entry() const { return key_entry_; }
    QLabel* key_state() const { return key_state_; }
    QPushButton* key_save() const { return key_save_; }
    QPushButton* key_test() const { return key_test_; }
    QPushButton* key_delete() const { return key_delete_; }
    QPushButton* apply_button() const { return apply_; }
    QPushButton* close_button() const { return close_; }
    QPushButton* updates_button() const { return updates_; }
    // Beside the button: the version, then the manual update check's progress and result.
    QLabel* version_label() const { return version_label_; }
    QCheckBox* sounds_box() const { return sounds_; }
    QCheckBox* captions_box() const { return captions_; }
    QCheckBox* chapters_box() const { return chapters_; }
    QCheckBox* loudness_box() const { return loudness_; }
    QCheckBox* web_page_box() const { return web_page_; }
    QCheckBox* audiobook_box() const { return audiobook_; }
    QCheckBox* audiobook_mp3_box() const { return audiobook_mp3_; }
    QCheckBox* epub_box() const { return epub_; }
    QCheckBox* book_music_box() const { return book_music_; }
    // Voice tests that have finished (tests wait on it).
    int voice_tests_done() const { return voice_tests_done_; }
    // System voice lists that have arrived (tests wait on it).
    int voice_lists_done() const { return voice_lists_done_; }

    // Starts the voice test of an engine (Gemini or the system voice) on a worker.
    void test_voice(project::SpeechEngine engine);

    // The music section: the track menu with its preview button, and the volume.
    static const QString kMusicNone;
    static const QString kMusicAdd;
    QComboBox* music_menu() const { return music_; }
    QPushButton* music_play_button() const { return music_play_; }
    QSlider* volume_slider() const { return volume_; }
    QLabel* volume_label() const { return volume_label_; }
    // The "Description service" and "Narration server" sections.
    ServerSettings* servers() const { return servers_; }
    // A choice in the track menu, as if the user made it.
    void choose_music(const QString& choice);
    bool music_previewing() const;
    void toggle_music_preview();
    void stop_music_preview();
    // The file chooser for "＋ Add your own…"; tests replace it. Empty when the user cancels.
    std::function<QString(QWidget* parent)> choose_music_file;

Q_SIGNALS:
    // The render settings changed: the window writes them into the open project document.
    void render_settings_changed();
    // For the window's error line, status line and log.
    void error_shown(const QString& text);
    void status_shown(const QString& text);
    void logged(const std::string& line);
    // The stored key changed or was tested: "ok", "error" or "" (look again).
    void key_status_changed(const std::string& state);
    // Apply succeeded: the window brings its own controls into line with the settings.
    void applied();
    // The description language changed: the rows offer that language's voices.
    void language_changed();
    // MUSIC_TRACK or MUSIC_VOLUME changed: the window's music picker and preview button follow.
    void music_changed();
    // The sheet's preview started: any other music preview of the window stops.
    void music_preview_started();

protected:
    void done(int result) override;

private:
    void build();
    QGridLayout* column(QWidget* parent);
    void heading(QGridLayout* grid, const QString& text);
    void hint(QGridLayout* grid, const QString& text);
    QLineEdit* add_entry(QGridLayout* grid, const QString& label, const QString& value, int width);
    QComboBox* add_menu(QGridLayout* grid, const QString& label, const QStringList& items,
                        const QString& current, int width, QWidget* extra = nullptr);
    void engine_changed();
    void language_chosen();
    // Lists the system voices of DESCRIPTION_LANGUAGE on a worker and fills their menu; after a
    // language change `follow_language` also makes TTS_VOICE one of them.
    void load_system_voices(bool follow_language);
    void voice_chosen(project::SpeechEngine engine);
    void read_key_state();
    void save_key();
    void test_key();
    void delete_key();
    void set_key_buttons_enabled(bool enabled);
    void fill_system_voices(const std::vector<std::string>& voices);
    void build_music(QGridLayout* grid);
    QString current_music_label() const;
    void show_music_label(const QString& label);
    void set_music_track(const std::string& name);
    void play_music_preview();
    void volume_moved(int value);
    // Runs `work` on a short-lived worker; `done` gets its error text (empty on success) on the
    // interface thread while the sheet lives.
    void on_worker(std::function<void()> work, std::function<void(const QString&)> done);
    // Voice auditions: the one playing is polled, and stopped on a worker.
    void poll_audition();
    void stop_audition();
    void release_audition(std::unique_ptr<platform::PlaybackHandle> handle);

    LiveControls* live_ = nullptr;
    std::vector<std::pair<QString, QWidget*>> fields_;
    QLineEdit* key_entry_ = nullptr;
    QLabel* key_state_ = nullptr;
    QPushButton* key_save_ = nullptr;
    QPushButton* key_test_ = nullptr;
    QPushButton* key_delete_ = nullptr;
    QComboBox* engine_ = nullptr;
    QComboBox* gemini_voice_ = nullptr;
    QComboBox* system_voice_ = nullptr;
    QComboBox* language_ = nullptr;
    QComboBox* detail_ = nullptr;
    QComboBox* theme_ = nullptr;
    QCheckBox* randomize_ = nullptr;
    QCheckBox* fade_in_ = nullptr;
    QCheckBox* fade_out_ = nullptr;
    QCheckBox* sounds_ = nullptr;
    QCheckBox* captions_ = nullptr;
    QCheckBox* chapters_ = nullptr;
    QCheckBox* loudness_ = nullptr;
    QCheckBox* web_page_ = nullptr;
    QCheckBox* audiobook_ = nullptr;
    QCheckBox* audiobook_mp3_ = nullptr;
    QCheckBox* epub_ = nullptr;
    QCheckBox* book_music_ = nullptr;
    QPushButton* apply_ = nullptr;
    QPushButton* close_ = nullptr;
    QPushButton* updates_ = nullptr;
    QLabel* version_label_ = nullptr;
    QComboBox* music_ = nullptr;
    QPushButton* music_play_ = nullptr;
    QSlider* volume_ = nullptr;
    QLabel* volume_label_ = nullptr;
    ServerSettings* servers_ = nullptr;
    int voice_tests_done_ = 0;
    std::unique_ptr<platform::PlaybackHandle> audition_;
    unsigned audition_generation_ = 0;
    QTimer* audition_poll_ = nullptr;
    std::unique_ptr<TempFolder> auditions_;
    int voice_lists_done_ = 0;
    bool building_ = true;
    // Last: closed first, so no worker's post reaches a half-destroyed sheet.
    UiPostOwner post_{this};
};

} // namespace tav::app
