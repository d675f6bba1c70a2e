// The render controls that act at once, outside the settings sheet: the aspect-ratio and
// frame-rate pickers in the panel's header, the "Start" and "End" dissolve boxes, and the music
// picker with its preview button. Each change sets the setting and, with a project open, the same
// member of the project document, which is then written, so the next render uses it. The settings
// sheet reuses the music handling for its own picker, preview button and volume slider.
#pragma once

#include "app/ui_post.h"
#include "app/workflow_host.h"

#include <QObject>
#include <QPointer>
#include <QString>
#include <QStringList>
#include <filesystem>
#include <initializer_list>
#include <memory>
#include <string>
#include <utility>
#include <vector>

class QCheckBox;
class QComboBox;
class QLabel;
class QPushButton;
class QSlider;
class QTimer;

namespace tav::platform {
class PlaybackHandle;
}

namespace tav::app {

// The frame-rate picker's short labels ("23.976" … "60") with their tokens, in menu order.
std::vector<std::pair<QString, std::string>> frame_rate_choices();
// The short label whose token is `token`, or empty when none is.
QString frame_rate_label(const std::string& token);

// A music picker's entries: "(None)", every track's display name, "＋ Add your own…".
QStringList music_values();

// The copy of a track that previews play: the track opened only by the guarded probe and decoded
// to a WAV in a private folder, kept while the track's path, size and modification time stay the
// same. Thread-safe (decodes one at a time); throws with the decoder's sentence.
std::filesystem::path preview_copy(const std::filesystem::path& track);

class LiveControls : public QObject {
    Q_OBJECT
public:
    // The window's controls, built and placed by the window; this class gives them their values
    // and their actions.
    struct Widgets {
        QComboBox* ratio = nullptr;
        QComboBox* fps = nullptr;
        QComboBox* music = nullptr;
        QPushButton* music_play = nullptr;
        QCheckBox* dissolve_start = nullptr;
        QCheckBox* dissolve_end = nullptr;
    };

    static inline const QString kMusicNone = QStringLiteral("(None)");
    static inline const QString kMusicAdd = QStringLiteral("＋ Add your own…");
    static constexpr int kQuietWriteMs = 300;
    static constexpr int kPreviewPollMs = 250;
    static constexpr int kReadyAfterReframeMs = 1500;

    LiveControls(WorkflowHost host, Widgets widgets, QObject* parent = nullptr);
    ~LiveControls() override;

    // The pickers' and boxes' actions (a user's choice; setting them in code does not call these).
    void on_ratio_changed(const QString& ratio);
    void on_fps_changed(const QString& label);
    void on_dissolve_changed();

    // The controls follow the current settings (start-up, the settings sheet, an opened project).
    // The music picker lists the tracks again, so a track added elsewhere is offered.
    void sync_fps();
    void sync_dissolve_checks();
    void sync_music_picker();
    void sync_all();
    // The ▶ button is enabled exactly when a track is set and no job runs.
    void refresh_music_play_button();

    // A choice in a music picker: "(None)", a track, or "＋ Add your own…" (asks for a file and
    // adds it to the music library). Returns the label the calling picker shows. With `autoplay`
    // the chosen track's preview starts on `button`.
    QString choose_music(const QString& choice, bool autoplay, QPushButton* button);
    // The settings sheet's music picker: choose_music with autoplay on the sheet's ▶ button.
    QString on_settings_music_change(const QString& choice, QPushButton* button);
    // Tracks being copied into the music library on a worker (tests wait for none).
    int music_imports() const { return music_imports_; }
    // A volume slider (0 … 100) moved: MUSIC_VOLUME and the project's music_volume follow at once,
    // `label` shows the percentage; the document is written after a quiet spell.
    void on_music_volume_change(int value, QLabel* label = nullptr);
    // Wires a settings sheet's volume slider: moves as above, and a release writes at once.
    void attach_volume_slider(QSlider* slider, QLabel* label);

    // The preview: one at a time; `button` reads "⏹" while it plays and "▶" again after.
    void play_music_preview(const std::string& name, QPushButton* button);
    void toggle_music_preview(QPushButton* button);
    void stop_music_preview();
    // A preview is being prepared or plays.
    bool previewing() const { return previewing_; }

    // Writes a change still waiting for its quiet spell, now.
    void flush_pending_write();
    bool write_pending() const;

private:
    void set_music_track(const QString& name);
    QString current_music_label() const;
    QString pick_music_file();
    // The open project's document takes these members and is written (at once, or after a quiet
    // spell).
    void set_project_members(std::initializer_list<std::pair<const char*, Json>> members,
                             bool quietly);
    void write_now();
    void poll_preview();

    WorkflowHost host_;
    Widgets w_;
    QTimer* write_timer_ = nullptr;
    QTimer* poll_timer_ = nullptr;
    bool previewing_ = false;
    unsigned preview_generation_ = 0;
    std::shared_ptr<platform::PlaybackHandle> playback_;
    QPointer<QPushButton> preview_button_;
    // The chosen track (or "(None)") becomes the music; the label the picker then shows.
    QString use_music(const QString& name, bool autoplay, QPushButton* button);

    int music_imports_ = 0;
    UiPostOwner post_{this};
};

} // namespace tav::app
