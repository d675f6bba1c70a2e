// One line of the review grid: the drag handle, the framed thumbnail with its position and length
// badge, the description box, and the controls (framing, Text and Voice chips, play, voice
// picker, status line, Reject, Create). The row is one fixed-height widget that the panel places
// by hand; it is a view of its entry in the project model, and writes what the user does (the
// text as it is typed, a rejection, a voice, a take) into the model at once.
#pragma once

#include <QComboBox>
#include <QFrame>
#include <QPlainTextEdit>
#include <QString>
#include <array>
#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>

class QLabel;
class QPushButton;
class QTimer;

namespace tav::platform {
class PlaybackHandle;
}

namespace tav::review {

using Json = nlohmann::ordered_json;

class ReviewPanel;

// The description box: wheel gestures scroll the box while its text overflows, the list otherwise.
class DescriptionBox : public QPlainTextEdit {
    Q_OBJECT
public:
    using QPlainTextEdit::QPlainTextEdit;
    ReviewPanel* panel = nullptr;

Q_SIGNALS:
    void edited();
    void left();

protected:
    void keyReleaseEvent(QKeyEvent* event) override;
    void focusOutEvent(QFocusEvent* event) override;
    void wheelEvent(QWheelEvent* event) override;
};

// The voice picker shows the row's voice at once and fills in the full list only when the user
// reaches it (focus or popup): 2000 rows with 30 voices each would otherwise hold 60 000 items.
class VoicePicker : public QComboBox {
public:
    using QComboBox::QComboBox;
    std::function<QStringList()> items;
    // Fills the list now (keeps the current voice).
    void fill();
    bool filled() const { return filled_; }
    void reset(const QString& first);

protected:
    void showPopup() override;
    void focusInEvent(QFocusEvent* event) override;

private:
    bool filled_ = false;
};

class ImageRow : public QFrame {
    Q_OBJECT
public:
    // Every row has this height, so the panel places row p at p × kHeight.
    static constexpr int kHeight = 180;
    static constexpr int kThumbBox = 150;

    // The row shows the entry with this id in the project model. It never keeps a pointer to the
    // entry: every access looks it up again, so the list may grow, shrink or be replaced under it.
    ImageRow(ReviewPanel* panel, QWidget* parent, long long id, int position,
             const std::string& aspect_ratio, bool import_pending);
    ~ImageRow() override;

    const Json& entry() const;
    long long id() const { return id_; }

    // Puts the row's controls in the Tab order after `previous` (or only among themselves),
    // in reading order; returns the last of them.
    QWidget* chain_focus(QWidget* previous);
    // Position in the list from 0; renames the row's controls after their picture's number.
    void set_grid_row(int position);
    int grid_row() const { return position_; }
    // The control Tab (next) or Shift+Tab reaches from `from` without leaving the row; from
    // nullptr, the first (last) control that takes Tab. Null when Tab leaves the row.
    QWidget* tab_neighbour(QWidget* from, bool next) const;
    // True while the row holds what its entry does not: focus, an open window, a sound, work
    // under way, a status, a drag, or text the document does not hold. Such a row stays built.
    bool holds_own_state() const;
    void set_position(int pos, bool show);
    void set_selected(bool selected);
    void set_zebra(bool even);
    void set_aspect_ratio(const std::string& ratio) { aspect_ratio_ = ratio; }

    void apply_thumbnail();
    void apply_identified();
    void apply_imported();
    // Shows its entry again after a document replaced the one it showed; the thumbnail reloads
    // only when its file differs from the one shown.
    void rebind();
    // The model changed the entry: what the row derives from it follows.
    void entry_changed();
    void mark_failed(const std::string& reason);
    // A description attempt failed: "Text failed: {summary}" stays on the status line until the
    // next attempt, the full reason in its tooltip; a screen reader hears it on the status line,
    // the description box and the Text chip. An empty summary shows the reason.
    void generation_failed(const std::string& reason, const std::string& summary = {});
    // What the status line says of the last failed description, empty when none is shown.
    const QString& text_failure() const { return text_failure_; }
    // "none", "working" or "done".
    void set_text_state(const std::string& state);
    void set_voice_state(const std::string& state);
    void refresh_text_chip(bool force = false);
    void refresh_audio_controls();
    void refresh_badge();
    void reload_thumbnail();
    // Resets the voice picker to the row's voice; the list follows when the user reaches it.
    void fill_voices();
    QStringList voice_items() const;
    // Stops the row's clip and its voice sample.
    void stop_audio();
    // Stops the clip only (typing in the box does this).
    void stop_clip();
    // Stops timers and marks the row gone; late callbacks check destroyed().
    void tear_down();

    bool has_text() const;
    bool pending() const { return pending_; }
    bool busy() const { return busy_; }
    bool rejected() const { return rejected_; }
    bool destroyed() const { return destroyed_; }
    std::string text_state() const { return text_state_; }
    std::string voice_state() const { return voice_state_; }
    // The row's voice under the project's engine and whether the stored take is current.
    std::string row_voice() const;
    bool take_current() const;
    // Sets the one-line status; `hold_ms` > 0 empties it afterwards unless it changed meanwhile.
    void set_status(const QString& text, bool animate, int hold_ms, const QString& colour_key);
    // What the status line says while no status is up: that the picture's take was read by
    // another voice than the chosen one, and why ("Read by System voice — Gemini speech failed:
    // …"), or nothing. Also told to a screen reader with the voice picker.
    QString resting_status() const;
    void show_resting_status();

    // ---- The row's own generation and playback (row_actions.cpp). ----

    // The Text chip: the guidance dialog when the box has text, else a plain regeneration.
    void text_chip_clicked();
    // A new description on a worker: with guidance the current text goes along as prior text.
    // The result replaces the box's text only while the box still holds what it held at the start.
    void regenerate_text(const std::string& guidance);
    // The Voice chip: a narration take of the box's text, made as the render makes its takes.
    void generate_take();
    // A voice picked in the picker: stored as the row's choice, then auditioned.
    void pick_voice(const QString& voice);
    void play_voice_sample(const std::string& voice);
    // The play/stop button.
    void toggle_play();
    bool clip_playing() const;
    bool sample_playing() const;

    // Widgets, for the panel's gestures and for tests.
    QLabel* handle() const { return handle_; }
    QLabel* thumbnail() const { return thumb_; }
    DescriptionBox* description() const { return box_; }
    QPushButton* frame_button() const { return frame_button_; }
    QPushButton* text_chip() const { return text_chip_; }
    QPushButton* voice_chip() const { return voice_chip_; }
    QPushButton* play_button() const { return play_; }
    VoicePicker* voice_picker() const { return voice_picker_; }
    QLabel* status_label() const { return status_; }
    QLabel* position_label() const { return position_label_; }
    QLabel* badge() const { return badge_; }
    QPushButton* reject_button() const { return reject_; }
    QPushButton* create_button() const { return create_; }

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;
    bool focusNextPrevChild(bool next) override;

private:
    void build();
    // The controls in the keyboard's reading order.
    std::array<QWidget*, 9> tab_controls() const;
    void on_edited();
    // The box's text into the model, unless the row is pending, rejected or showing a text of
    // its own.
    void write_text();
    // Shows `text` in the box without taking it for the user's.
    void show_text(const QString& text);
    void on_reject();
    void on_create();
    void open_framing();
    void apply_reject_look();
    void set_controls_enabled(bool enabled);
    void show_thumb_text(const QString& text);
    void show_thumb_image(const QImage& image);
    void restyle();
    void spin_step(bool text_chip);
    void handle_press(QMouseEvent* event);
    void handle_move(QMouseEvent* event);
    void handle_release(QMouseEvent* event);
    // Space selects the row (Shift: a range, Ctrl: one more); true when the key was used.
    bool handle_key(QKeyEvent* event);
    QString chip_tip(bool text_chip) const;
    void reset_play_button();
    void show_stop_button();
    void poll_clip();
    void start_sample(std::unique_ptr<platform::PlaybackHandle> sample);
    void take_arrived(const Json& take, const QString& error);
    void text_arrived(const QString& before, const std::string& text, const QString& error,
                      const std::string& summary);
    void show_text_failure(const QString& reason, const QString& summary);
    void clear_text_failure();

    ReviewPanel* panel_;
    long long id_;
    mutable Json orphan_;
    bool showing_ = false;
    std::string aspect_ratio_;
    int position_ = 0;
    bool pending_ = false;
    bool import_pending_ = false;
    bool rejected_ = false;
    bool busy_ = false;
    bool destroyed_ = false;
    bool selected_ = false;
    bool even_ = true;
    std::string text_state_ = "none";
    std::string voice_state_ = "none";
    int text_frame_ = 0;
    int voice_frame_ = 0;
    QString status_base_;
    bool status_anim_ = false;
    int status_dots_ = 0;
    QString status_colour_key_ = "gray";
    QString text_failure_;
    QString text_failure_reason_;
    bool failure_tip_ = false;
    unsigned status_serial_ = 0;
    unsigned thumb_serial_ = 0;
    // The thumbnail file the row last asked for, as the entry names it.
    std::string shown_thumb_;

    // Handle gesture: "plain", "range", "toggle" or empty.
    QString press_mode_;
    int press_y_ = 0;
    bool moved_ = false;

    QLabel* handle_ = nullptr;
    QFrame* thumb_cell_ = nullptr;
    QLabel* thumb_ = nullptr;
    QLabel* position_label_ = nullptr;
    QLabel* badge_ = nullptr;
    DescriptionBox* box_ = nullptr;
    QFrame* controls_ = nullptr;
    QPushButton* frame_button_ = nullptr;
    QPushButton* text_chip_ = nullptr;
    QPushButton* voice_chip_ = nullptr;
    QPushButton* play_ = nullptr;
    VoicePicker* voice_picker_ = nullptr;
    QLabel* status_ = nullptr;
    QPushButton* reject_ = nullptr;
    QPushButton* create_ = nullptr;
    QTimer* text_spin_timer_ = nullptr;
    QTimer* voice_spin_timer_ = nullptr;
    QTimer* status_timer_ = nullptr;

    // Playback: the clip of the take, the voice sample, the clip's poll timer, and a counter that
    // every stop raises, so that a sample still being made does not play after a later stop.
    std::unique_ptr<platform::PlaybackHandle> clip_;
    std::unique_ptr<platform::PlaybackHandle> sample_;
    QTimer* poll_timer_ = nullptr;
    unsigned sound_serial_ = 0;
};

} // namespace tav::review
