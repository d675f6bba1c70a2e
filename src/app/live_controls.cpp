/*
 * Turns a choice in the window's pickers and boxes into a changed setting, a changed project
 * document and a line of status text, and plays the music previews. Apart from the ratio, which
 * goes to the panel, a choice reaches the setting first, then the model, then the disk: at once
 * or, for the volume, after a quiet spell. The sync methods run the other way, from settings to
 * controls, with signals blocked so that they do not set off the first path. Importing, decoding
 * and starting a player run on the global thread pool and post their results back, where a
 * generation number sorts out late previews.
 */
#include "app/live_controls.h"

#include "app/jobs.h"
#include "app/project_model.h"
#include "app/review/panel.h"
#include "app/widgets/file_dialog.h"
#include "core/config.h"
#include "core/media/music.h"
#include "core/media/tools.h"
#include "core/platform/platform.h"
#include "core/temp_folder.h"

#include <QCheckBox>
#include <QComboBox>
#include <QFileDialog>
#include <QLabel>
#include <QPointer>
#include <QPushButton>
#include <QSignalBlocker>
#include <QSlider>
#include <QThreadPool>
#include <QTimer>
#include <algorithm>
#include <cmath>
#include <iostream>
#include <map>
#include <mutex>

namespace fs = std::filesystem;

namespace tav::app {

namespace {

QString qstr(const std::string& text) {
    return QString::fromStdString(text);
}

// A player is stopped on a worker: stopping waits for its child program to end.
void discard(std::shared_ptr<platform::PlaybackHandle> handle) {
    // stop_music_preview() calls this whether or not a player exists, so an empty handle must not
    // cost a worker.
    if (handle) {
        QThreadPool::globalInstance()->start([handle]() mutable { handle.reset(); });
    }
}

// Decoded copies are kept for this many tracks; previewing more replaces older copies.
constexpr std::size_t kKeptCopies = 8;

} // namespace

std::vector<std::pair<QString, std::string>> frame_rate_choices() {
    std::vector<std::pair<QString, std::string>> out;
    // Held in a local so that the object outlives the items() view the loop walks over.
    const Json rates = config::get("FRAME_RATES");
    for (const auto& [label, token] : rates.items()) {
        if (token.is_string()) {
            // The picker shows only what stands before " (": a label "25 (PAL)" would become "25",
            // and one without a bracket stays whole. Entries whose token is not a string are left
            // out.
            out.emplace_back(qstr(label).section(" (", 0, 0), token.get<std::string>());
        }
    }
    return out;
}

// The first match wins. The empty result for an unknown token matters to the callers: sync_fps()
// then leaves the picker alone, and the constructor falls back to "29.97".
QString frame_rate_label(const std::string& token) {
    for (const auto& [label, value] : frame_rate_choices()) {
        if (value == token) {
            return label;
        }
    }
    return {};
}

QStringList music_values() {
    // The order is relied on: sync_music_picker() inserts an unlisted track just before the last
    // entry, which must stay the "add" entry.
    QStringList values{LiveControls::kMusicNone};
    for (const media::MusicTrack& track : media::list_music_tracks()) {
        values << qstr(track.name);
    }
    values << LiveControls::kMusicAdd;
    return values;
}

fs::path preview_copy(const fs::path& track) {
    static std::mutex mutex;
    static std::map<fs::path, fs::path> copies;
    std::lock_guard lock(mutex);
    // Created on first use and removed with everything in it when the program ends.
    static const TempFolder folder("tavelorin-preview");
    // One track reached by two spellings of its path must give one map key, so the path is made
    // absolute and its "." and ".." parts are resolved first.
    const fs::path source = fs::absolute(track).lexically_normal();
    const auto stamp = fs::last_write_time(source).time_since_epoch().count();
    // Size and modification time are part of the key, so an edited track hashes to another file
    // name and its old copy no longer matches. Both calls throw when the file cannot be read,
    // before the map or any copy is touched.
    const std::string key = source.string() + '\n' + std::to_string(fs::file_size(source)) + '\n' +
                            std::to_string(stamp);
    const fs::path copy =
        folder.path() / ("preview-" + std::to_string(std::hash<std::string>{}(key)) + ".wav");
    std::error_code ec;
    const auto kept = copies.find(source);
    if (kept != copies.end()) {
        // The file itself is checked too: a copy that was deleted from the folder meanwhile is
        // decoded again rather than handed to the player.
        if (kept->second == copy && fs::is_regular_file(copy, ec)) {
            return copy;
        }
        fs::remove(kept->second, ec); // the track changed since it was decoded
        copies.erase(kept);
    }
    // With 8 copies held, one goes before the next is decoded, so the map never holds more than 8.
    if (copies.size() >= kKeptCopies) {
        fs::remove(copies.begin()->second, ec);
        copies.erase(copies.begin());
    }
    // The copy is recorded only after decoding succeeds. If this throws, no entry is left behind,
    // and the next preview of the track tries again.
    media::decode_user_media(source, media::probe_user_media(source), copy);
    copies[source] = copy;
    return copy;
}

LiveControls::LiveControls(WorkflowHost host, Widgets widgets, QObject* parent)
    : QObject(parent), host_(std::move(host)), w_(widgets) {
    // Single shot, and each start() begins the wait anew: slider moves at 0, 100 and 200 ms lead
    // to one write, at 500 ms.
    write_timer_ = new QTimer(this);
    write_timer_->setSingleShot(true);
    write_timer_->setInterval(kQuietWriteMs);
    connect(write_timer_, &QTimer::timeout, this, &LiveControls::write_now);
    poll_timer_ = new QTimer(this);
    poll_timer_->setInterval(kPreviewPollMs);
    connect(poll_timer_, &QTimer::timeout, this, &LiveControls::poll_preview);

    {
        const QSignalBlocker block(w_.fps);
        w_.fps->clear();
        for (const auto& [label, token] : frame_rate_choices()) {
            w_.fps->addItem(label);
        }
        const QString shown = frame_rate_label(config::get_string("OUTPUT_FPS"));
        w_.fps->setCurrentText(shown.isEmpty() ? QStringLiteral("29.97") : shown);
    }
    sync_dissolve_checks();
    sync_music_picker();

    // Only a user's choice acts: the synchronising code sets the controls without these.
    connect(w_.ratio, &QComboBox::textActivated, this, &LiveControls::on_ratio_changed);
    connect(w_.fps, &QComboBox::textActivated, this, &LiveControls::on_fps_changed);
    // The boxes' state, not a mouse click: voice control, switch access and a screen reader
    // tick them through their toggle action, which never clicks.
    connect(w_.dissolve_start, &QCheckBox::toggled, this, &LiveControls::on_dissolve_changed);
    connect(w_.dissolve_end, &QCheckBox::toggled, this, &LiveControls::on_dissolve_changed);
    connect(w_.music, &QComboBox::textActivated, this, [this](const QString& choice) {
        // After "＋ Add your own…" the box would go on showing that entry, so it is set to the
        // label choose_music() returns, which is the track really in force.
        const QString shown = choose_music(choice, false, w_.music_play);
        const QSignalBlocker block(w_.music);
        w_.music->setCurrentText(shown);
    });
    connect(w_.music_play, &QPushButton::clicked, this,
            [this] { toggle_music_preview(w_.music_play); });
}

LiveControls::~LiveControls() {
    // Posted results capture `this`, so the post is closed while the object is still whole, before
    // the player is given up.
    post_.close();
    discard(std::move(playback_));
}

// ---- Ratio, frame rate, dissolves. ----

void LiveControls::on_ratio_changed(const QString& ratio) {
    // Without a project, or during a job, the picker only keeps the value for the next import.
    if (host_.jobs->running() || !host_.model->has_project()) {
        return;
    }
    // The full text is kept for the timer below, which compares it with the line then shown to
    // tell whether another message has come since.
    const QString text = "Re-framing for " + ratio + "…";
    host_.jobs->set_status(text);
    host_.panel->apply_aspect_ratio(ratio.toStdString());
    QTimer::singleShot(kReadyAfterReframeMs, this, [this, text] {
        // A later message (an error, a job's status) is not replaced.
        if (host_.jobs->status_label()->text() == text) {
            host_.jobs->set_status("Ready");
        }
    });
}

void LiveControls::on_fps_changed(const QString& label) {
    // Starting from the current token means that a label with no match leaves the frame rate as it
    // was.
    std::string token = config::get_string("OUTPUT_FPS");
    for (const auto& [short_label, value] : frame_rate_choices()) {
        if (short_label == label) {
            token = value;
        }
    }
    config::set("OUTPUT_FPS", token);
    set_project_members({{"fps", token}}, false);
    host_.jobs->set_status("Frame rate: " + label);
}

void LiveControls::sync_fps() {
    const QString label = frame_rate_label(config::get_string("OUTPUT_FPS"));
    if (!label.isEmpty()) {
        const QSignalBlocker block(w_.fps);
        w_.fps->setCurrentText(label);
    }
}

void LiveControls::on_dissolve_changed() {
    const bool start = w_.dissolve_start->isChecked();
    const bool end = w_.dissolve_end->isChecked();
    config::set("OPEN_DISSOLVE", start);
    config::set("CLOSE_DISSOLVE", end);
    set_project_members({{"open_dissolve", start}, {"close_dissolve", end}}, false);
    QStringList which;
    if (start) {
        which << "start";
    }
    if (end) {
        which << "end";
    }
    host_.jobs->set_status("Dissolves: " + (which.isEmpty() ? QString("off") : which.join(" + ")));
}

void LiveControls::sync_dissolve_checks() {
    // setChecked() emits toggled, which is connected to on_dissolve_changed(). Without the
    // blockers, setting the first box would store the second box's old state over the setting
    // about to be read for it.
    const QSignalBlocker block_start(w_.dissolve_start);
    const QSignalBlocker block_end(w_.dissolve_end);
    w_.dissolve_start->setChecked(config::get_bool("OPEN_DISSOLVE"));
    w_.dissolve_end->setChecked(config::get_bool("CLOSE_DISSOLVE"));
}

void LiveControls::sync_all() {
    sync_fps();
    sync_dissolve_checks();
    sync_music_picker();
}

// ---- Writing. ----

void LiveControls::set_project_members(std::initializer_list<std::pair<const char*, Json>> members,
                                       bool quietly) {
    if (!host_.model->has_project()) {
        return;
    }
    for (const auto& [member, value] : members) {
        host_.model->set_member(member, value);
    }
    // The members are already in the model here; only the write to disk is put off. A write at
    // once therefore also carries the changes still waiting.
    if (quietly) {
        write_timer_->start();
    } else {
        write_now();
    }
}

void LiveControls::write_now() {
    // Any waiting write is covered by this one, so the timer must not fire a second.
    write_timer_->stop();
    if (!host_.model->has_project()) {
        return;
    }
    try {
        host_.model->to_disk();
    } catch (const std::exception& e) {
        // The setting still holds for this run; a vanished folder shows its banner.
        std::cout << "Tavelorin: saving a render setting failed: " << e.what() << std::endl;
        call_if(host_.check_folder);
    }
}

void LiveControls::flush_pending_write() {
    if (write_timer_->isActive()) {
        write_now();
    }
}

bool LiveControls::write_pending() const {
    return write_timer_->isActive();
}

// ---- Music. ----

QString LiveControls::current_music_label() const {
    const QString track = qstr(config::get_string("MUSIC_TRACK"));
    return track.isEmpty() ? kMusicNone : track;
}

void LiveControls::set_music_track(const QString& name) {
    // "(None)" is only a label: the setting and the document hold an empty string for no music,
    // which is what the other methods test for.
    const std::string track = name == kMusicNone ? std::string() : name.toStdString();
    config::set("MUSIC_TRACK", track);
    set_project_members({{"music_track", track}}, false);
}

void LiveControls::sync_music_picker() {
    const QSignalBlocker block(w_.music);
    QStringList values = music_values();
    const QString shown = current_music_label();
    // A track the settings name but the library lacks is still shown as the choice it is.
    if (!values.contains(shown)) {
        // Goes in before the last entry: with "(None)", one track and the "add" entry the size is
        // 3, so the name lands at index 2.
        values.insert(values.size() - 1, shown);
    }
    w_.music->clear();
    w_.music->addItems(values);
    w_.music->setCurrentText(shown);
    refresh_music_play_button();
}

void LiveControls::refresh_music_play_button() {
    w_.music_play->setEnabled(!config::get_string("MUSIC_TRACK").empty() && !host_.jobs->running());
}

QString LiveControls::pick_music_file() {
    QStringList patterns;
    for (const std::string& ext : config::get_strings("MUSIC_EXTENSIONS")) {
        // The star is put straight before the extension, so ".mp3" gives "*.mp3" and the entries
        // need their leading dot.
        patterns << "*" + qstr(ext);
    }
    patterns.sort();
    QFileDialog dialog(host_.window, "Choose a music file");
    dialog.setFileMode(QFileDialog::ExistingFile);
    dialog.setNameFilters({"Audio (" + patterns.join(' ') + ")", "All files (*)"});
    return widgets::run_file_dialog(dialog);
}

QString LiveControls::choose_music(const QString& choice, bool autoplay, QPushButton* button) {
    // Any choice ends the current preview, even if the file dialog is then cancelled.
    stop_music_preview();
    if (choice != kMusicAdd) {
        return use_music(choice, autoplay, button);
    }
    const QString picked = pick_music_file();
    if (picked.isEmpty()) {
        sync_music_picker();
        return current_music_label();
    }
    // The copy into the library can take a while (a long track, a slow drive): it runs on a
    // worker, and the picker shows the new track once it is in.
    ++music_imports_;
    // Shared by both functions: the worker writes the name the library gave the track, and the
    // completion function reads it afterwards on the interface thread.
    auto name = std::make_shared<std::string>();
    // The settings sheet may be closed during the copy and its button deleted with it. The pointer
    // is then null, and use_music() skips the autoplay.
    QPointer<QPushButton> target(button);
    run_on_worker(
        *QThreadPool::globalInstance(), post_.handle(),
        [name, path = picked.toStdString()] { *name = media::import_user_track(path); },
        [this, name, autoplay, target](const QString& error) {
            --music_imports_;
            if (!error.isEmpty()) {
                host_.jobs->set_error("Could not add music: " + error);
                sync_music_picker();
                return;
            }
            use_music(qstr(*name), autoplay, target);
        });
    // The new track is not in yet, so the pickers go back to the current one; the completion
    // function above changes the music later.
    sync_music_picker();
    return current_music_label();
}

QString LiveControls::use_music(const QString& name, bool autoplay, QPushButton* button) {
    set_music_track(name);
    sync_music_picker();
    const std::string track = config::get_string("MUSIC_TRACK");
    if (track.empty()) {
        host_.jobs->set_status("Music: none");
    } else {
        host_.jobs->set_status("Music: " + qstr(track));
        if (autoplay && button != nullptr) {
            play_music_preview(track, button);
        }
    }
    return current_music_label();
}

QString LiveControls::on_settings_music_change(const QString& choice, QPushButton* button) {
    return choose_music(choice, true, button);
}

void LiveControls::on_music_volume_change(int value, QLabel* label) {
    // The slider's 0 to 100 becomes 0.0 to 1.0, and a value outside that range is held at its
    // nearer end.
    const double volume = std::clamp(value / 100.0, 0.0, 1.0);
    config::set("MUSIC_VOLUME", volume);
    if (label != nullptr) {
        // Rounded, not cut off: 0.29 * 100 comes out just under 29 in floating point and would
        // otherwise show as 28%.
        label->setText(QString::number(std::lround(volume * 100)) + "%");
    }
    set_project_members({{"music_volume", volume}}, true);
}

void LiveControls::attach_volume_slider(QSlider* slider, QLabel* label) {
    const QPointer<QLabel> shown(label);
    connect(slider, &QSlider::valueChanged, this,
            [this, shown](int value) { on_music_volume_change(value, shown.data()); });
    connect(slider, &QSlider::sliderReleased, this, &LiveControls::flush_pending_write);
}

// ---- Preview. ----

void LiveControls::play_music_preview(const std::string& name, QPushButton* button) {
    stop_music_preview();
    const auto track = media::resolve_track_path(name);
    // A name that no longer leads to a file ends here, with the earlier preview stopped and the
    // button untouched.
    if (!track) {
        return;
    }
    // One sound at a time: a row's narration stops.
    host_.panel->stop_all_audio();
    previewing_ = true;
    preview_button_ = button;
    if (button != nullptr) {
        button->setText("⏹");
    }
    poll_timer_->start();
    // Decoding and starting the player happen on a worker; the handle comes back here.
    const unsigned generation = preview_generation_;
    const UiPost post = post_.handle();
    QThreadPool::globalInstance()->start([this, post, generation, source = *track] {
        std::shared_ptr<platform::PlaybackHandle> handle;
        try {
            handle = platform::play_audio_file(preview_copy(source));
        } catch (const std::exception& e) {
            std::cout << "Tavelorin: music preview failed: " << e.what() << std::endl;
        }
        post([this, generation, handle]() mutable {
            if (generation != preview_generation_) {
                discard(std::move(handle)); // stopped or replaced meanwhile
                return;
            }
            // Decoding or starting failed, or no player came back: the button returns to "▶"
            // instead of showing a preview that will never sound.
            if (!handle) {
                stop_music_preview();
                return;
            }
            playback_ = std::move(handle);
        });
    });
}

void LiveControls::poll_preview() {
    if (!previewing_) {
        poll_timer_->stop();
        return;
    }
    // While the worker is still decoding, playback_ is empty and the preview must be left alone;
    // only a player that has ended finishes it.
    if (playback_ && !playback_->running()) {
        stop_music_preview();
    }
}

void LiveControls::stop_music_preview() {
    // A preview still being prepared is dropped when it arrives.
    ++preview_generation_;
    previewing_ = false;
    poll_timer_->stop();
    discard(std::move(playback_));
    playback_.reset();
    if (preview_button_) {
        preview_button_->setText("▶");
    }
    preview_button_ = nullptr;
}

void LiveControls::toggle_music_preview(QPushButton* button) {
    // previewing_ is already true while the track is being decoded, so a second press cancels a
    // preview that has not sounded yet.
    if (previewing_) {
        stop_music_preview();
        return;
    }
    const std::string track = config::get_string("MUSIC_TRACK");
    if (!track.empty()) {
        play_music_preview(track, button);
    }
}

} // namespace tav::app

// Compiled here rather than in the shared moc unit, so this file links on its own.
#include "moc_live_controls.cpp"
