/*
 * Builds the settings dialog from the stored configuration and writes the user's changes back by
 * two routes. Controls such as the engine, language, voice, theme and music menus set the
 * configuration the moment they change; the text entries and most check boxes wait for Apply,
 * which reads and checks everything before it assigns anything. Keyring calls, speech, model
 * requests and music imports run on workers, whose answers come back to the sheet through post_.
 * Entries and menus are found again by their label text in fields_, so a label is both what the
 * user sees and a lookup key. Voice tests share one playback slot and a generation number that
 * outdates late answers.
 */
#include "app/settings_sheet.h"

#include "app/live_controls.h"
#include "app/server_settings.h"
#include "app/widgets/colours.h"
#include "app/widgets/message_box.h"
#include "core/config.h"
#include "core/imaging/framing.h"
#include "core/language.h"
#include "core/media/music.h"
#include "core/platform/platform.h"
#include "core/services/failure.h"
#include "core/services/gemini.h"
#include "core/services/keystore.h"
#include "core/services/speech.h"
#include "core/temp_folder.h"

#include <QCheckBox>
#include <QComboBox>
#include <QFileDialog>
#include <QFrame>
#include <QGridLayout>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QRegularExpression>
#include <QScreen>
#include <QScrollArea>
#include <QScrollBar>
#include <QSlider>
#include <QThreadPool>
#include <QTimer>
#include <QVBoxLayout>
#include <chrono>
#include <cmath>
#include <thread>

namespace tav::app {

namespace {

using Json = nlohmann::ordered_json;

// These texts are compared with the menu's current entry to find the engine, so the menu and the
// lookup must use the same constants.
const QString kGeminiLabel = "Gemini (higher quality)";
const QString kSystemLabel = "System voice (free, offline)";
const QStringList kThemes = {"System", "Light", "Dark"};
// Each pair joins a menu label to the stored key. build() goes from key to label and read_fields()
// from label to key. The labels are written out again where build() fills the menu, so both places
// must change together.
const std::vector<std::pair<QString, std::string>> kDetails = {
    {"Brief", "brief"}, {"Standard", "standard"}, {"Detailed", "detailed"}};
// Works like the detail pairs, and its labels are also repeated in build(). A label found here by
// neither direction falls back to "Cut" in the menu and "cut" in the stored value.
const std::vector<std::pair<QString, std::string>> kTransitions = {
    {"Cut", "cut"}, {"Fade to black", "ftb"}, {"Cross-dissolve", "cross"}};

// The bytes are taken as UTF-8, so names with accents or non-Latin letters survive the trip from
// the configuration to a widget.
QString qs(const std::string& s) {
    return QString::fromStdString(s);
}

// Plain decimal form: 5000 ms as "5", 1500 as "1.5", 0.5 s as "0.5".
QString plain_number(double v) {
    // Fifteen significant digits hide binary rounding noise: a stored 0.1 + 0.2 shows as 0.3, not
    // as 0.30000000000000004. The 'g' format also drops trailing zeros.
    return QString::number(v, 'g', 15);
}

QStringList strings(const std::vector<std::string>& list) {
    QStringList out;
    for (const std::string& s : list) {
        out << qs(s);
    }
    return out;
}

// A whole number may carry a sign and surrounding blanks but no decimal point.
std::optional<long long> read_whole(const QString& text) {
    // The pattern refuses "5.0" and "1e3" before any conversion is tried, as well as an empty
    // entry.
    static const QRegularExpression whole(R"(^\s*[+-]?\d+\s*$)");
    if (!whole.match(text).hasMatch()) {
        return std::nullopt;
    }
    bool ok = false;
    const long long v = text.trimmed().toLongLong(&ok);
    // The digits can match the pattern and still not fit in 64 bits; the conversion then clears
    // ok, and a number of twenty nines is refused like any other bad text.
    return ok ? std::optional(v) : std::nullopt;
}

// Conversion follows the C locale, so "1.5" is read and "1,5" is refused whatever the system's
// language.
std::optional<double> read_decimal(const QString& text) {
    bool ok = false;
    const double v = text.trimmed().toDouble(&ok);
    // Qt also reads "inf" and "nan" as numbers. The finite test turns them away, which matters
    // because nan would slip through range checks written as "less than low or greater than high".
    return ok && std::isfinite(v) ? std::optional(v) : std::nullopt;
}

QString pick_music_file(QWidget* parent) {
    QStringList patterns;
    for (const std::string& ext : config::get_strings("MUSIC_EXTENSIONS")) {
        // The star goes straight in front of the extension, so the configured entries must carry
        // their own dot: ".mp3" gives "*.mp3".
        patterns << "*" + qs(ext);
    }
    patterns.sort();
    // A cancelled dialog gives an empty text, which choose_music() takes as "no change".
    return QFileDialog::getOpenFileName(parent, "Choose a music file", QString(),
                                        "Audio (" + patterns.join(' ') + ");;All files (*.*)");
}

void colour_button(QPushButton* button, const widgets::ColourPair& colour) {
    button->setStyleSheet("QPushButton { background: " + widgets::css(colour) +
                          "; color: white; border-radius: 4px; padding: 4px; }");
}

} // namespace

// The menu's word for an empty MUSIC_TRACK. set_music_track() turns it back into the empty text,
// so this label is never stored as a track name.
const QString SettingsSheet::kMusicNone = QStringLiteral("(None)");
const QString SettingsSheet::kMusicAdd = QStringLiteral("＋ Add your own…");

SettingsSheet::SettingsSheet(QWidget* parent, LiveControls* music)
    : widgets::Dialog(parent, QStringLiteral("Tavelorin — Settings")), live_(music) {
    // The picker is held in a replaceable callable, so another can stand in for the file dialog.
    // An unset one counts as a cancel in choose_music().
    choose_music_file = pick_music_file;
    setAccessibleName(windowTitle());
    set_on_enter([this] { apply_settings(); });
    build();
    audition_poll_ = new QTimer(this);
    audition_poll_->setInterval(100);
    connect(audition_poll_, &QTimer::timeout, this, &SettingsSheet::poll_audition);
    read_key_state();
    // This has to be cleared before the call below, because engine_changed() returns at once while
    // building_ is set and the voice menus would keep their initial enabled state.
    building_ = false;
    // Like every engine change, the first run sets the menus' states, pushes and saves.
    engine_changed();
    load_system_voices(false);
}

// Fetches the voices for the description language on a worker and refills the system voice menu.
// With follow_language set, as after a language choice, the stored voice may also be replaced by
// one that suits the language; when the sheet opens, the stored voice is left alone.
void SettingsSheet::load_system_voices(bool follow_language) {
    // The system voices come from the speech engine, which the interface never waits for.
    const std::string code = config::get_string("DESCRIPTION_LANGUAGE");
    // The worker fills this shared vector and the second function reads it afterwards on the
    // interface thread. Shared ownership keeps it alive for both, and the other worker calls in
    // this sheet pass their results the same way.
    auto voices = std::make_shared<std::vector<std::string>>();
    on_worker([voices, code] { *voices = services::list_language_voices(code); },
              [this, voices, code, follow_language](const QString&) {
                  // Counted before the check for an outdated language, so a list that is thrown
                  // away still counts as arrived.
                  ++voice_lists_done_;
                  if (code != config::get_string("DESCRIPTION_LANGUAGE")) {
                      return; // a later choice has its own list on the way
                  }
                  const std::string voice =
                      services::voice_for_language(*voices, config::get_string("TTS_VOICE"));
                  if (follow_language && voice != config::get_string("TTS_VOICE")) {
                      config::set("TTS_VOICE", voice);
                      Q_EMIT render_settings_changed();
                      config::save_prefs();
                  }
                  // This comes after the voice has been stored, because the refill selects
                  // whatever TTS_VOICE holds at that moment.
                  fill_system_voices(*voices);
              });
}

SettingsSheet::~SettingsSheet() {
    // Closing the post owner first keeps a worker's late answer from running on a sheet that is
    // being taken apart. Only then is the playing sound released.
    post_.close();
    stop_audition();
}

// Accepting and rejecting both end here, so sound stops however the sheet is closed. Raising the
// generation in stop_audition() also means that a voice test still being made is released when it
// arrives and is not kept as the current one.
void SettingsSheet::done(int result) {
    stop_music_preview();
    stop_audition();
    widgets::Dialog::done(result);
}

// Runs `work` on a pool thread and then `done` on the interface thread. An exception from `work`
// arrives in `done` as its error text, which is empty on success. `work` must not touch widgets,
// so callers copy texts and settings into it beforehand.
void SettingsSheet::on_worker(std::function<void()> work,
                              std::function<void(const QString&)> done) {
    // The application's pool, which the application waits for when it ends.
    run_on_worker(*QThreadPool::globalInstance(), post_.handle(), std::move(work), std::move(done));
}

QGridLayout* SettingsSheet::column(QWidget* parent) {
    auto* frame = new QFrame(parent);
    frame->setFrameShape(QFrame::StyledPanel);
    auto* grid = new QGridLayout(frame);
    grid->setContentsMargins(10, 8, 10, 8);
    grid->setHorizontalSpacing(8);
    grid->setVerticalSpacing(4);
    // Only the grid is returned. Callers reach the frame through the grid's parentWidget(), both
    // to place the column and as the parent for the widgets in it.
    return grid;
}

void SettingsSheet::heading(QGridLayout* grid, const QString& text) {
    auto* label = new QLabel(text, grid->parentWidget());
    QFont font = label->font();
    font.setPointSize(13);
    font.setBold(true);
    label->setFont(font);
    // rowCount() is the first row past those in use, so each helper appends below what is already
    // there. A heading spans the label and control columns.
    grid->addWidget(label, grid->rowCount(), 0, 1, 2);
}

void SettingsSheet::hint(QGridLayout* grid, const QString& text) {
    auto* label = new QLabel(text, grid->parentWidget());
    QFont font = label->font();
    font.setPointSize(10);
    label->setFont(font);
    label->setWordWrap(true);
    widgets::Theme::instance().follow(label, [label] {
        label->setStyleSheet("color: " + widgets::css(widgets::colour(widgets::Role::Hint)) + ";");
    });
    // The hint goes in the control column only, which lines it up under the control it explains.
    grid->addWidget(label, grid->rowCount(), 1);
}

QLineEdit* SettingsSheet::add_entry(QGridLayout* grid, const QString& label, const QString& value,
                                    int width) {
    // The row is fixed before anything is added. Asking rowCount() again after the label is placed
    // would put the entry one row lower.
    const int row = grid->rowCount();
    auto* name = new QLabel(label, grid->parentWidget());
    auto* edit = new QLineEdit(value, grid->parentWidget());
    edit->setFixedWidth(width);
    edit->setAccessibleName(QString(label).remove(':'));
    // The buddy ties the label to its entry for keyboard shortcuts and for screen readers.
    name->setBuddy(edit);
    grid->addWidget(name, row, 0);
    grid->addWidget(edit, row, 1, Qt::AlignLeft);
    // The label, colon included, is the key that entry() later searches for. Renaming a row
    // therefore means changing the same text in read_fields(), test_voice() and test_key() where
    // they use it.
    fields_.emplace_back(label, edit);
    return edit;
}

QComboBox* SettingsSheet::add_menu(QGridLayout* grid, const QString& label,
                                   const QStringList& items, const QString& current, int width,
                                   QWidget* extra) {
    const int row = grid->rowCount();
    auto* name = new QLabel(label, grid->parentWidget());
    auto* menu = new QComboBox(grid->parentWidget());
    menu->addItems(items);
    // On a menu that cannot be edited, a text missing from the list changes nothing, so the first
    // item stays selected.
    menu->setCurrentText(current);
    menu->setFixedWidth(width);
    menu->setAccessibleName(QString(label).remove(':'));
    name->setBuddy(menu);
    grid->addWidget(name, row, 0);
    // A button that belongs to the menu shares its grid cell through a small container.
    // Reparenting it there gives it an owner, since callers create it without a parent.
    if (extra != nullptr) {
        auto* cell = new QWidget(grid->parentWidget());
        auto* line = new QHBoxLayout(cell);
        line->setContentsMargins(0, 0, 0, 0);
        line->addWidget(menu);
        extra->setParent(cell);
        line->addWidget(extra);
        line->addStretch(1);
        grid->addWidget(cell, row, 1);
    } else {
        grid->addWidget(menu, row, 1, Qt::AlignLeft);
    }
    // Only the menu is recorded, not the extra widget. Menus and entries share one list, so a
    // label must be unique across both.
    fields_.emplace_back(label, menu);
    return menu;
}

void SettingsSheet::build() {
    auto* outer = new QVBoxLayout(this);
    outer->setContentsMargins(12, 12, 12, 12);
    // The columns scroll when the screen is smaller than the sheet (a laptop), so that no
    // setting is ever cut off; Apply and Close stay in view below them.
    auto* scroll = new QScrollArea(this);
    scroll->setFrameShape(QFrame::NoFrame);
    scroll->setWidgetResizable(true);
    scroll->setFocusPolicy(Qt::NoFocus); // Tab goes to the settings, and brings each into view
    auto* body = new QWidget(scroll);
    auto* columns = new QHBoxLayout(body);
    columns->setContentsMargins(0, 0, 0, 0);
    // The body already has its layout at this point. QScrollArea needs that: a layout given to the
    // widget after setWidget() would leave it invisible.
    scroll->setWidget(body);
    outer->addWidget(scroll, 1);

    // ---- Left column. ----
    QGridLayout* left = column(this);
    columns->addWidget(left->parentWidget(), 0, Qt::AlignTop);
    heading(left, "API & Model");
    {
        const int row = left->rowCount();
        auto* name = new QLabel("API Key:", left->parentWidget());
        auto* cell = new QWidget(left->parentWidget());
        auto* line = new QHBoxLayout(cell);
        line->setContentsMargins(0, 0, 0, 0);
        // The stored key is never copied into a widget: the entry only ever takes a new one.
        key_entry_ = new QLineEdit(cell);
        key_entry_->setEchoMode(QLineEdit::Password);
        key_entry_->setFixedWidth(190);
        key_entry_->setPlaceholderText("Paste a new key");
        key_entry_->setAccessibleName("New API key");
        name->setBuddy(key_entry_);
        key_save_ = new QPushButton("Save", cell);
        key_save_->setAccessibleName("Save the API key");
        key_test_ = new QPushButton("Test", cell);
        key_test_->setAccessibleName("Test the saved API key");
        key_delete_ = new QPushButton("Delete", cell);
        key_delete_->setAccessibleName("Delete the saved API key");
        for (QPushButton* b : {key_save_, key_test_, key_delete_}) {
            b->setFixedWidth(b == key_delete_ ? 60 : 55);
            line->addWidget(b);
        }
        // The loop has already placed the three buttons, so the entry is inserted at position 0 to
        // stand to their left.
        line->insertWidget(0, key_entry_);
        left->addWidget(name, row, 0);
        left->addWidget(cell, row, 1);
        connect(key_save_, &QPushButton::clicked, this, &SettingsSheet::save_key);
        connect(key_test_, &QPushButton::clicked, this, &SettingsSheet::test_key);
        connect(key_delete_, &QPushButton::clicked, this, &SettingsSheet::delete_key);
        key_state_ = new QLabel("Looking for a saved key…", left->parentWidget());
        // Failure messages from the keyring calls land in this label. Plain text keeps angle
        // brackets in them from being read as markup.
        key_state_->setTextFormat(Qt::PlainText);
        key_state_->setAccessibleName("API key state");
        left->addWidget(key_state_, left->rowCount(), 1);
    }
    add_entry(left, "Gemini Model:", qs(config::get_string("GEMINI_MODEL")), 240);

    heading(left, "Descriptions");
    {
        QStringList names;
        for (const auto& l : language::languages()) {
            // The length is passed along with the pointer, so the conversion does not depend on a
            // terminating zero.
            names << QString::fromUtf8(l.own_name.data(), static_cast<int>(l.own_name.size()));
        }
        const auto& current = language::of(config::get_string("DESCRIPTION_LANGUAGE")).own_name;
        language_ =
            add_menu(left, "Language:", names,
                     QString::fromUtf8(current.data(), static_cast<int>(current.size())), 200);
        // language_chosen() maps the shown name back to its code by comparing it with the same own
        // names, so the menu must show them unaltered.
        connect(language_, &QComboBox::textActivated, this, [this] { language_chosen(); });
        QString detail = "Standard";
        for (const auto& [label, key] : kDetails) {
            if (key == config::get_string("DESCRIPTION_DETAIL")) {
                detail = label;
            }
        }
        detail_ = add_menu(left, "Detail:", {"Brief", "Standard", "Detailed"}, detail, 120);
        hint(left, "Descriptions are written in this language and spoken by its system voices.");
    }

    heading(left, "Voice");
    const project::SpeechEngine engine = project::speech_engine(config::get_string("TTS_ENGINE"));
    engine_ = add_menu(left, "TTS engine:", {kGeminiLabel, kSystemLabel, kServerEngineLabel},
                       engine == project::SpeechEngine::System   ? kSystemLabel
                       : engine == project::SpeechEngine::Server ? kServerEngineLabel
                                                                 : kGeminiLabel,
                       200);
    // Unlike the voice menus, this one reacts to every change of its text, including one made by
    // code, so the setting and the enabled state of the voice menus follow it in both cases.
    connect(engine_, &QComboBox::currentTextChanged, this, [this] { engine_changed(); });
    auto* gemini_test = new QPushButton("Test");
    gemini_test->setFixedWidth(55);
    gemini_test->setAccessibleName("Test the Gemini voice");
    gemini_voice_ =
        add_menu(left, "Gemini voice:", strings(config::get_strings("GEMINI_TTS_VOICES")),
                 qs(config::get_string("GEMINI_TTS_VOICE")), 150, gemini_test);
    connect(gemini_test, &QPushButton::clicked, this,
            [this] { test_voice(project::SpeechEngine::Gemini); });
    connect(gemini_voice_, &QComboBox::textActivated, this,
            [this] { voice_chosen(project::SpeechEngine::Gemini); });
    hint(left, "Test plays a bundled sample when there is one, otherwise a short synthesis.");
    auto* system_test = new QPushButton("Test");
    system_test->setFixedWidth(55);
    system_test->setAccessibleName("Test the system voice");
    // Until the worker's list arrives, the menu holds just the stored voice. It therefore shows
    // the right choice from the start, and keeps it if no list comes.
    system_voice_ = add_menu(left, "System voice:", {qs(config::get_string("TTS_VOICE"))},
                             qs(config::get_string("TTS_VOICE")), 150, system_test);
    connect(system_test, &QPushButton::clicked, this,
            [this] { test_voice(project::SpeechEngine::System); });
    // textActivated fires for the user's own picks only. fill_system_voices() clears and refills
    // this menu from code, and with a text-changed signal each refill would store a voice and play
    // a test.
    connect(system_voice_, &QComboBox::textActivated, this,
            [this] { voice_chosen(project::SpeechEngine::System); });
    add_entry(left, "Gemini TTS model:", qs(config::get_string("GEMINI_TTS_MODEL")), 220);
    add_entry(left, "Speaking rate (%):", plain_number(config::get_float("SPEECH_RATE")), 70);

    heading(left, "Appearance");
    const QString mode = qs(config::get_string("APPEARANCE_MODE"));
    QString theme_label = "System";
    for (const QString& t : kThemes) {
        // The stored mode is the lower-case form of the label: "dark" selects "Dark". Anything
        // unknown leaves "System" selected.
        if (t.toLower() == mode) {
            theme_label = t;
        }
    }
    theme_ = add_menu(left, "Theme:", kThemes, theme_label, 120);
    connect(theme_, &QComboBox::textActivated, this, [](const QString& label) {
        config::set("APPEARANCE_MODE", label.toLower().toStdString());
        widgets::Theme::instance().set_mode(label.toLower());
        config::save_prefs();
    });

    heading(left, "Slideshow");
    add_entry(left, "Blank image hold (s):",
              plain_number(static_cast<double>(config::get_int("BLANK_IMAGE_DURATION_MS")) / 1000),
              70);
    randomize_ = new QCheckBox("Randomize", left->parentWidget());
    randomize_->setChecked(config::get_bool("BLANK_RANDOMIZE"));
    randomize_->setAccessibleName("Randomize the blank image hold");
    left->addWidget(randomize_, left->rowCount(), 1);
    hint(left, "How long a no-text image shows. Randomize varies each by −2 to +3 s.");

    build_music(left);

    // ---- Right column. ----
    QGridLayout* right = column(this);
    columns->addWidget(right->parentWidget(), 0, Qt::AlignTop);
    heading(right, "Timing (milliseconds)");
    add_entry(right, "Pre-silence (ms):", plain_number(config::get_float("PRE_SILENCE_MS")), 90);
    add_entry(right, "Post-silence (ms):", plain_number(config::get_float("POST_SILENCE_MS")), 90);
    add_entry(right,
              "Gap between images (ms):", plain_number(config::get_float("INTER_IMAGE_GAP_MS")),
              90);
    add_entry(right,
              "API call delay (s):", plain_number(config::get_float("GEMINI_API_DELAY_SECONDS")),
              90);
    QStringList rates;
    // The default label stays in place when no configured rate equals the stored one. The menu
    // shows the labels, while read_fields() stores the value that belongs to the label.
    QString rate_label = qs(config::get_string("DEFAULT_FRAME_RATE_LABEL"));
    const Json frame_rates = config::get("FRAME_RATES");
    const Json fps = config::get("OUTPUT_FPS");
    for (const auto& [label, token] : frame_rates.items()) {
        rates << qs(label);
        if (token == fps) {
            rate_label = qs(label);
        }
    }
    add_menu(right, "Frame rate:", rates, rate_label, 200);
    hint(right, "29.97 / 59.94 broadcast; 30 / 60 web & social");

    heading(right, "Framing defaults");
    add_menu(right, "Default fit:", {"fit", "fill"}, qs(config::get_string("DEFAULT_FIT_MODE")),
             120);
    add_menu(right, "Default edge filler:", {"blur", "color"},
             qs(config::get_string("DEFAULT_PAD_STYLE")), 120);
    add_entry(right, "Filler color (hex):", qs(config::get_string("PAD_COLOR")), 90);

    heading(right, "Transitions (added to length)");
    // Builds a row whose label column is itself a check box. The box is handed back through the
    // reference and the length entry goes into fields_ under the same label, so entry() finds the
    // length and never the switch.
    const auto fade_row = [&](QCheckBox*& box, const QString& label, const char* on,
                              const char* ms) {
        const int row = right->rowCount();
        box = new QCheckBox(label, right->parentWidget());
        box->setChecked(config::get_bool(on));
        box->setAccessibleName(QString(label).remove(':'));
        right->addWidget(box, row, 0);
        auto* edit = new QLineEdit(plain_number(config::get_float(ms)), right->parentWidget());
        edit->setFixedWidth(90);
        // The box and the entry share one visible label. The added word lets a screen reader tell
        // the two apart.
        edit->setAccessibleName(QString(label).remove(':') + " length");
        right->addWidget(edit, row, 1, Qt::AlignLeft);
        fields_.emplace_back(label, edit);
    };
    fade_row(fade_in_, "Fade in at start (ms):", "OPEN_DISSOLVE", "OPEN_DISSOLVE_MS");
    fade_row(fade_out_, "Fade out at end (ms):", "CLOSE_DISSOLVE", "CLOSE_DISSOLVE_MS");
    QString transition = "Cut";
    for (const auto& [label, key] : kTransitions) {
        if (key == config::get_string("SEQUENCE_TRANSITION")) {
            transition = label;
        }
    }
    add_menu(right, "Sequence between:", {"Cut", "Fade to black", "Cross-dissolve"}, transition,
             150);
    add_entry(right, "Transition length (ms):", plain_number(config::get_float("TRANSITION_MS")),
              90);

    heading(right, "Accessibility");
    sounds_ = new QCheckBox("Status sounds (for screen reader users)", right->parentWidget());
    sounds_->setChecked(config::get_bool("ACCESSIBILITY_SOUNDS"));
    sounds_->setAccessibleName(sounds_->text());
    // This switch takes effect and is saved at once. The output boxes below have no such
    // connection and count only when Apply reads them.
    connect(sounds_, &QCheckBox::toggled, this, [](bool on) {
        config::set("ACCESSIBILITY_SOUNDS", on);
        config::save_prefs();
    });
    right->addWidget(sounds_, right->rowCount(), 0, 1, 2);
    const auto output_box = [&](QCheckBox*& box, const QString& label, const char* key) {
        box = new QCheckBox(label, right->parentWidget());
        box->setChecked(config::get_bool(key));
        box->setAccessibleName(label);
        right->addWidget(box, right->rowCount(), 0, 1, 2);
    };
    output_box(captions_, "Captions in every video, and .srt and .vtt files", "CAPTIONS");
    output_box(chapters_, "Chapters in sequence videos", "CHAPTERS");
    output_box(loudness_, "Even loudness (−16 LUFS)", "LOUDNESS_NORMALIZE");
    output_box(web_page_, "A web page beside the videos, with a transcript", "WRITE_WEB_PAGE");
    output_box(audiobook_, "An audiobook (.m4b) with a chapter for every picture",
               "WRITE_AUDIOBOOK");
    output_box(audiobook_mp3_, "An MP3 copy of the audiobook, with chapters", "AUDIOBOOK_MP3");
    output_box(epub_, "An EPUB photo book that reads itself aloud", "WRITE_EPUB");
    output_box(book_music_, "Music under the books' narration", "BOOK_MUSIC");

    heading(right, "Updates");
    {
        auto* cell = new QWidget(right->parentWidget());
        auto* line = new QHBoxLayout(cell);
        line->setContentsMargins(0, 0, 0, 0);
        updates_ = new QPushButton("Check for Updates", cell);
        updates_->setFixedWidth(150);
        updates_->setAccessibleName("Check for Updates");
        line->addWidget(updates_);
        auto* version = new QLabel("v" + qs(config::get_string("APP_VERSION")), cell);
        version->setTextFormat(Qt::PlainText);
        version_label_ = version;
        widgets::Theme::instance().follow(version, [version] {
            version->setStyleSheet("color: " + widgets::css(widgets::colour(widgets::Role::Hint)) +
                                   "; font-size: 11pt;");
        });
        line->addWidget(version);
        line->addStretch(1);
        right->addWidget(cell, right->rowCount(), 0, 1, 2);
    }

    // Model servers of the user's choice, in a column of their own.
    servers_ = new ServerSettings(this);
    // The column keeps its own controls out of fields_. Apply reaches them through its
    // read_fields() and applied() instead.
    columns->addWidget(servers_, 0, Qt::AlignTop);

    apply_ = new QPushButton("Apply Settings", this);
    apply_->setFixedWidth(160);
    apply_->setAccessibleName("Apply Settings");
    connect(apply_, &QPushButton::clicked, this, [this] { apply_settings(); });
    // Closing without applying is a button too, not only Escape or the window's frame.
    close_ = new QPushButton("Close", this);
    close_->setFixedWidth(100);
    // Push buttons in a QDialog are auto-default unless told otherwise, so Enter could press Close
    // instead of applying the settings.
    close_->setAutoDefault(false);
    close_->setAccessibleName("Close");
    connect(close_, &QPushButton::clicked, this, [this] { soft_close(QDialog::Rejected); });
    auto* buttons = new QHBoxLayout();
    buttons->addStretch(1);
    buttons->addWidget(apply_);
    buttons->addSpacing(12);
    buttons->addWidget(close_);
    buttons->addStretch(1);
    outer->addSpacing(8);
    outer->addLayout(buttons);
    widgets::Theme::instance().follow(this, [this] {
        // A theme change repaints the button only while it is enabled; a disabled one keeps the
        // style it has.
        if (apply_->isEnabled()) {
            colour_button(apply_, widgets::colour(widgets::Role::Primary));
        }
    });
    const QSize content = body->sizeHint();
    // Without a screen this size is invalid and counts as empty below, which leaves the sheet at
    // its natural size. Very large screens are treated as at most 4096 by 4096.
    const QSize room = (screen() != nullptr ? screen()->availableGeometry().size() : QSize())
                           .boundedTo(QSize(4096, 4096));
    const int bar = scroll->verticalScrollBar()->sizeHint().width();
    // The 24 is the outer margin of 12 on both sides. The scroll bar's width is set aside as well,
    // so that a vertical bar does not cover the columns or call for a horizontal one.
    const int width = content.width() + 24 + bar;
    const int height = content.height() + 24 + 8 + apply_->sizeHint().height() + 8;
    // The sheet takes its natural size up to 95 % of the free width and 90 % of the free height.
    // On 1366 by 768 free pixels the limit is 1297 by 691, and the columns scroll beyond that.
    setFixedSize(room.isEmpty() ? QSize(width, height)
                                : QSize(std::min(width, room.width() * 95 / 100),
                                        std::min(height, room.height() * 90 / 100)));
}

// Finds an entry by its exact label. An unknown label gives null, and so does the label of a menu,
// because the cast checks the widget's real type.
QLineEdit* SettingsSheet::entry(const QString& label) const {
    for (const auto& [name, widget] : fields_) {
        if (name == label) {
            return qobject_cast<QLineEdit*>(widget);
        }
    }
    return nullptr;
}

QComboBox* SettingsSheet::menu(const QString& label) const {
    for (const auto& [name, widget] : fields_) {
        if (name == label) {
            return qobject_cast<QComboBox*>(widget);
        }
    }
    return nullptr;
}

// ---- Controls that act at once. ----

void SettingsSheet::engine_changed() {
    if (building_) {
        return;
    }
    const project::SpeechEngine engine = engine_for_label(engine_->currentText());
    config::set("TTS_ENGINE", project::key_of(engine));
    // Only the menu of the engine in force can be used; with a speech server chosen both are
    // disabled. Their Test buttons are separate widgets and are not touched here.
    gemini_voice_->setEnabled(engine == project::SpeechEngine::Gemini);
    system_voice_->setEnabled(engine == project::SpeechEngine::System);
    Q_EMIT render_settings_changed();
    config::save_prefs();
}

void SettingsSheet::language_chosen() {
    const std::string name = language_->currentText().toStdString();
    for (const auto& l : language::languages()) {
        if (l.own_name == name) {
            config::set("DESCRIPTION_LANGUAGE", std::string(l.code));
        }
    }
    Q_EMIT render_settings_changed();
    config::save_prefs();
    // The new code must already be stored, since the load reads it from the configuration and
    // later compares against it. Passing true lets the voice follow the language.
    load_system_voices(true);
    Q_EMIT language_changed();
}

// Stores the picked voice, saves it and plays it right away. The two voice menus pass Gemini or
// System here, so the second branch means the system voice.
void SettingsSheet::voice_chosen(project::SpeechEngine engine) {
    if (engine == project::SpeechEngine::Gemini) {
        config::set("GEMINI_TTS_VOICE", gemini_voice_->currentText().toStdString());
    } else {
        config::set("TTS_VOICE", system_voice_->currentText().toStdString());
    }
    Q_EMIT render_settings_changed();
    config::save_prefs();
    test_voice(engine);
}

void SettingsSheet::fill_system_voices(const std::vector<std::string>& voices) {
    // An empty list leaves the menu as it was, so the stored voice stays visible and selectable.
    if (voices.empty()) {
        return;
    }
    const QString current = qs(config::get_string("TTS_VOICE"));
    QStringList names = strings(voices);
    // A stored voice that is not among the language's voices is put first so that it can still be
    // selected. With "A" stored and "B" and "C" listed, the menu becomes A, B, C with A selected.
    if (!names.contains(current)) {
        names.prepend(current);
    }
    system_voice_->clear();
    system_voice_->addItems(names);
    system_voice_->setCurrentText(current);
}

// Makes or finds a sound for the shown voice on a worker, starts it there, and hands the playback
// handle to the interface thread. From then on poll_audition() watches it. Widget texts are read
// before the worker starts, because the worker may not touch them.
void SettingsSheet::test_voice(project::SpeechEngine engine) {
    const bool gemini = engine == project::SpeechEngine::Gemini;
    const std::string voice = (gemini ? gemini_voice_ : system_voice_)->currentText().toStdString();
    // The model is taken as typed, even before Apply, so a name can be tried first. A blank entry
    // falls back to the stored one.
    std::string model = entry("Gemini TTS model:")->text().trimmed().toStdString();
    if (model.empty()) {
        model = config::get_string("GEMINI_TTS_MODEL");
    }
    // One audition at a time: a new pick ends the one playing and outdates one being made.
    stop_audition();
    // Read after stop_audition() has raised the number, so this test holds the newest value. Any
    // later test or stop raises it again and makes this one outdated.
    const unsigned generation = audition_generation_;
    if (!auditions_) {
        auditions_ = std::make_unique<TempFolder>("tavelorin-voice-test");
    }
    // Each test writes a file of its own: generation 4 writes test-4.wav. A new synthesis thus
    // never overwrites a file that an earlier player may still have open.
    const std::filesystem::path file =
        auditions_->path() / ("test-" + std::to_string(generation) + ".wav");
    // The rate comes from the stored setting and not from the entry, unlike the model name above.
    // It is used by the system voice only.
    const int rate = static_cast<int>(config::get_int("SPEECH_RATE"));
    auto started = std::make_shared<std::unique_ptr<platform::PlaybackHandle>>();
    on_worker(
        [gemini, voice, model, rate, file, started] {
            if (!gemini) {
                *started = platform::speak_now(voice, "Audio description test.", rate);
                return;
            }
            // A bundled sample is played without configuring the service or sending a request, so
            // this path works with no key saved.
            if (const auto sample = services::voice_sample_path(voice)) {
                *started = platform::play_audio_file(*sample);
                return;
            }
            // The typed name has not been through Apply's check, so the same pattern is enforced
            // here before a request is made. The exception ends up as the error text below.
            if (!config::is_valid_model_name(model)) {
                throw std::runtime_error("the speech model name is not valid");
            }
            services::configure_api();
            services::synthesize_gemini(
                "This is a sample of the selected voice for audio description.", file.parent_path(),
                file.filename().string(), voice, model);
            *started = platform::play_audio_file(file);
        },
        [this, generation, started](const QString& error) {
            // An error is logged even when a later test has outdated this one; only the playback
            // is dropped.
            if (!error.isEmpty()) {
                Q_EMIT logged("Voice test failed: " + error.toStdString());
            }
            if (generation != audition_generation_ || !*started) {
                // A later pick or the close outdated it, or nothing could play.
                release_audition(std::move(*started));
                // A test is counted once, wherever it ends: here when nothing is kept, in
                // poll_audition() when it plays out, or in stop_audition() when it is cut short.
                ++voice_tests_done_;
                return;
            }
            // From here the sheet owns the handle, and the timer looks every 100 ms whether the
            // sound has ended.
            audition_ = std::move(*started);
            audition_poll_->start();
        });
}

void SettingsSheet::poll_audition() {
    if (audition_ && audition_->running()) {
        return;
    }
    // The timer stops before the handle is given up, so that it does not keep ticking with nothing
    // to watch. A sound that ended by itself is still released the same way as one that was
    // stopped.
    audition_poll_->stop();
    release_audition(std::move(audition_));
    ++voice_tests_done_;
}

void SettingsSheet::stop_audition() {
    // The number rises even when nothing is playing, because a synthesis may still be under way
    // and its result must be refused when it arrives.
    ++audition_generation_;
    if (audition_) {
        audition_poll_->stop();
        release_audition(std::move(audition_));
        ++voice_tests_done_;
    }
}

void SettingsSheet::release_audition(std::unique_ptr<platform::PlaybackHandle> handle) {
    if (!handle) {
        return;
    }
    // Stopping waits for the player to end: never on the interface thread.
    std::shared_ptr<platform::PlaybackHandle> owned(std::move(handle));
    // The lambda shares ownership because a std::function must be copyable, which a captured
    // unique_ptr would prevent. The handle is destroyed with the last copy, after stop() has
    // returned.
    QThreadPool::globalInstance()->start([owned] { owned->stop(); });
}

// ---- The API key. ----

void SettingsSheet::set_key_buttons_enabled(bool enabled) {
    // All three buttons go together while a key is saved or deleted, so a second keyring action
    // cannot be started from them before the first has answered.
    for (QPushButton* b : {key_save_, key_test_, key_delete_}) {
        b->setEnabled(enabled);
    }
}

void SettingsSheet::read_key_state() {
    auto stored = std::make_shared<bool>(false);
    on_worker([stored] { *stored = services::get_api_key().has_value(); },
              [this, stored](const QString&) {
                  key_state_->setText(*stored ? "A key is saved in your system keyring."
                                              : "No key is saved yet.");
              });
}

void SettingsSheet::save_key() {
    const std::string key = key_entry_->text().trimmed().toStdString();
    // Blanks around a pasted key are trimmed first, so an entry of spaces alone counts as empty
    // and never reaches the keyring.
    if (key.empty()) {
        key_state_->setText("No API key entered.");
        return;
    }
    set_key_buttons_enabled(false);
    key_state_->setText("Saving…");
    on_worker([key] { services::save_api_key(key); },
              [this](const QString& error) {
                  set_key_buttons_enabled(true);
                  if (!error.isEmpty()) {
                      key_state_->setText(error);
                      return;
                  }
                  // The entry is emptied only after a successful save. After a failure the pasted
                  // key is still there for another try.
                  key_entry_->clear();
                  key_state_->setText("API key saved to your system keyring.");
                  // Saving and deleting send an empty status, since neither tests the key;
                  // test_key() sends "ok", "unavailable" or "error".
                  Q_EMIT key_status_changed("");
              });
}

void SettingsSheet::delete_key() {
    if (!widgets::MessageBox::question(this, "Delete API key",
                                       "Delete the Gemini API key from your system keyring?")) {
        return;
    }
    set_key_buttons_enabled(false);
    on_worker([] { services::delete_api_key(); },
              [this](const QString& error) {
                  set_key_buttons_enabled(true);
                  key_state_->setText(error.isEmpty() ? "API key deleted from your system keyring."
                                                      : error);
                  // The status is announced only when the deletion worked; after a failure the
                  // label shows the error and nothing else changes.
                  if (error.isEmpty()) {
                      Q_EMIT key_status_changed("");
                  }
              });
}

// Sends one tiny request with the saved key and the typed model name, then shows the outcome on
// the button itself. Two shared flags carry what the error text alone cannot tell: that no key is
// saved, or that the service and not the key is at fault.
void SettingsSheet::test_key() {
    std::string model = entry("Gemini Model:")->text().trimmed().toStdString();
    if (model.empty()) {
        model = config::get_string("GEMINI_MODEL");
    }
    key_test_->setText("Testing…");
    key_test_->setEnabled(false);
    auto missing = std::make_shared<bool>(false);
    auto outage = std::make_shared<bool>(false);
    // The stored key is tested, never the entry's text.
    on_worker(
        [model, missing, outage] {
            const auto key = services::get_api_key();
            // A missing key is not an error here. It returns normally with the flag set, so the
            // button says "No Key" and neither a log line nor a status is sent.
            if (!key) {
                *missing = true;
                return;
            }
            if (!config::is_valid_model_name(model)) {
                throw std::runtime_error("the model name is not valid");
            }
            services::configure_api(*key);
            try {
                services::get_client()->generate_text(model, "Say OK");
            } catch (const std::exception& e) {
                // A busy or unreachable service says nothing about the key.
                *outage = services::failure_scope(e) == services::FailureScope::Outage;
                // The exception goes on after the flag is set, so on_worker() still delivers its
                // text to the function below.
                throw;
            }
        },
        [this, missing, outage](const QString& error) {
            key_test_->setEnabled(true);
            if (*missing) {
                key_test_->setText("No Key");
                colour_button(key_test_, widgets::colour(widgets::Role::Danger));
                return;
            }
            const bool ok = error.isEmpty();
            key_test_->setText(ok ? "OK" : "Failed");
            colour_button(key_test_, ok ? widgets::colour(widgets::Role::Primary)
                                        : widgets::colour(widgets::Role::Danger));
            if (!ok) {
                Q_EMIT logged("API test failed: " + error.toStdString());
            }
            // An outage reports "unavailable" although the button reads "Failed", so listeners can
            // tell it from a test that failed for another reason, such as an invalid model name.
            Q_EMIT key_status_changed(ok ? "ok" : *outage ? "unavailable" : "error");
        });
}

// ---- Background music. ----

void SettingsSheet::build_music(QGridLayout* grid) {
    heading(grid, "Background music");
    // "(None)" must stay first and the add entry last; show_music_label() relies on both when it
    // inserts a track.
    QStringList values{kMusicNone};
    for (const media::MusicTrack& track : media::list_music_tracks()) {
        values << qs(track.name);
    }
    values << kMusicAdd;
    // Created before the menu because add_menu() takes it as the extra widget and places it beside
    // the track list.
    music_play_ = new QPushButton("▶");
    music_play_->setFixedWidth(40);
    music_play_->setAccessibleName("Preview the music track");
    music_ = add_menu(grid, "Track:", values, current_music_label(), 160, music_play_);
    music_->setAccessibleName("Background music track");
    // The menu cannot select a stored track that is missing from the library list. This call adds
    // an entry for it, so the menu does not claim "(None)" while a track is set.
    show_music_label(current_music_label());
    connect(music_, &QComboBox::textActivated, this, &SettingsSheet::choose_music);
    connect(music_play_, &QPushButton::clicked, this, &SettingsSheet::toggle_music_preview);
    hint(grid, "Selecting a track plays it; loops + ducks under the voice.");

    const int row = grid->rowCount();
    auto* name = new QLabel("Volume:", grid->parentWidget());
    auto* cell = new QWidget(grid->parentWidget());
    auto* line = new QHBoxLayout(cell);
    line->setContentsMargins(0, 0, 0, 0);
    volume_ = new QSlider(Qt::Horizontal, cell);
    volume_->setRange(0, 100);
    volume_->setFixedWidth(150);
    // Rounding matters because 0.29 * 100 can come out just under 29, which plain truncation would
    // show as 28. The value is set before the signals are connected, so filling the slider does
    // not count as a change.
    volume_->setValue(static_cast<int>(std::lround(config::get_float("MUSIC_VOLUME") * 100)));
    volume_->setAccessibleName("Music volume");
    name->setBuddy(volume_);
    volume_label_ = new QLabel(cell);
    volume_label_->setFixedWidth(40);
    QFont small = volume_label_->font();
    small.setPointSize(11);
    volume_label_->setFont(small);
    volume_label_->setText(QString::number(volume_->value()) + "%");
    line->addWidget(volume_);
    line->addWidget(volume_label_);
    line->addStretch(1);
    grid->addWidget(name, row, 0);
    grid->addWidget(cell, row, 1);
    connect(volume_, &QSlider::valueChanged, this, &SettingsSheet::volume_moved);
    // During a drag the write is held back. Letting go of the slider writes the last position at
    // once.
    connect(volume_, &QSlider::sliderReleased, this, [this] {
        if (live_ != nullptr) {
            live_->flush_pending_write();
        }
    });
}

QString SettingsSheet::current_music_label() const {
    const QString track = qs(config::get_string("MUSIC_TRACK"));
    return track.isEmpty() ? kMusicNone : track;
}

void SettingsSheet::show_music_label(const QString& label) {
    // A track added since the menu was built gets its entry before "＋ Add your own…".
    if (music_->findText(label) < 0) {
        // The last place belongs to the add entry, so count minus one is the spot just before it:
        // with "(None)", one track and the add entry, the new label goes in at index 2. The lower
        // bound of 1 keeps "(None)" first.
        music_->insertItem(std::max(1, music_->count() - 1), label);
    }
    music_->setCurrentText(label);
}

void SettingsSheet::set_music_track(const std::string& name) {
    config::set("MUSIC_TRACK", qs(name) == kMusicNone ? std::string() : name);
    Q_EMIT render_settings_changed();
    // The track is read back from the configuration, so the status message and the menu show what
    // is in force and not merely what was asked for.
    const std::string track = config::get_string("MUSIC_TRACK");
    Q_EMIT status_shown("Music: " + (track.empty() ? QString("none") : qs(track)));
    show_music_label(current_music_label());
    Q_EMIT music_changed();
}

// Handles a pick from the track menu. An ordinary entry is stored and, unless it is "(None)",
// played. The add entry is a command and not a track: it opens the picker, imports the file on a
// worker and only then sets the new track.
void SettingsSheet::choose_music(const QString& choice) {
    stop_music_preview();
    if (choice != kMusicAdd) {
        set_music_track(choice.toStdString());
        if (!config::get_string("MUSIC_TRACK").empty()) {
            play_music_preview();
        }
        return;
    }
    const QString picked = choose_music_file ? choose_music_file(this) : QString();
    // The menu shows the track in force until the import is done (or for good, on cancel).
    show_music_label(current_music_label());
    if (picked.isEmpty()) {
        return;
    }
    auto name = std::make_shared<std::string>();
    const std::filesystem::path path = picked.toStdString();
    // Copying a long track into the library is file work the interface does not wait for.
    on_worker([path, name] { *name = media::import_user_track(path); },
              [this, name](const QString& error) {
                  if (!error.isEmpty()) {
                      Q_EMIT error_shown("Could not add music: " + error);
                      // The setting was not touched before the import, so after a failure the
                      // previous track is still in force and still shown.
                      return;
                  }
                  // The track is set by the name that the import returned, not by the path of the
                  // picked file.
                  set_music_track(*name);
                  play_music_preview();
              });
}

bool SettingsSheet::music_previewing() const {
    return live_ != nullptr && live_->previewing();
}

void SettingsSheet::toggle_music_preview() {
    if (music_previewing()) {
        // Stopping comes first, so one button serves as a switch. With "(None)" chosen and nothing
        // playing, a press does nothing.
        stop_music_preview();
    } else if (!config::get_string("MUSIC_TRACK").empty()) {
        play_music_preview();
    }
}

// The window's controls play the preview: the decoded copy of the track, on workers, one sound
// at a time, with this sheet's button showing its state.
void SettingsSheet::play_music_preview() {
    const std::string track = config::get_string("MUSIC_TRACK");
    // The sheet can be opened without live controls. Previews are then silently left out, and
    // music_previewing() is always false.
    if (live_ == nullptr || track.empty()) {
        return;
    }
    live_->play_music_preview(track, music_play_);
    Q_EMIT music_preview_started();
}

void SettingsSheet::stop_music_preview() {
    if (live_ != nullptr) {
        live_->stop_music_preview();
    }
}

void SettingsSheet::volume_moved(int value) {
    if (live_ != nullptr) {
        // The document is written after a quiet spell or when the slider is released.
        live_->on_music_volume_change(value, volume_label_);
    } else {
        // Without live controls the sheet sets the value itself, turning the slider's percent into
        // a fraction: 35 becomes 0.35.
        config::set("MUSIC_VOLUME", std::clamp(value / 100.0, 0.0, 1.0));
        volume_label_->setText(QString::number(value) + "%");
        Q_EMIT render_settings_changed();
    }
    Q_EMIT music_changed();
}

// ---- Apply. ----

SettingsSheet::Reading SettingsSheet::read_fields() const {
    // Collects every setting that Apply assigns, as key and value pairs, without changing the
    // configuration. It stops at the first bad field. The language and the music track are not
    // among them, since their own controls have already stored them.
    Reading r;
    auto& v = r.values;
    // A failed reading carries a message and no values, so a caller cannot assign half a form by
    // accident.
    const auto fail = [&r](const QString& message) {
        r.error = message;
        r.values.clear();
        return r;
    };
    // This pair has to be in the list before the servers' fields are read, because they expect to
    // find the chosen engine there.
    v.emplace_back("TTS_ENGINE", project::key_of(engine_for_label(engine_->currentText())));
    v.emplace_back("TTS_VOICE", system_voice_->currentText().toStdString());
    v.emplace_back("GEMINI_TTS_VOICE", gemini_voice_->currentText().toStdString());
    if (const QString e = servers_->read_fields(v); !e.isEmpty()) {
        return fail(e);
    }
    // Model names end up in a request path, so only the model-name pattern is accepted.
    for (const auto& [label, key] : {std::pair{"Gemini TTS model:", "GEMINI_TTS_MODEL"},
                                     std::pair{"Gemini Model:", "GEMINI_MODEL"}}) {
        const QString text = entry(label)->text().trimmed();
        // A blank model name is left out of the list, so the stored name stays in force.
        if (text.isEmpty()) {
            continue;
        }
        if (!config::is_valid_model_name(text.toStdString())) {
            return fail(QString(label).remove(':') +
                        " may use only letters, digits, dots, underscores and hyphens (at most "
                        "80)");
        }
        v.emplace_back(key, text.toStdString());
    }
    // One row per numeric entry: `label` finds the entry, `key` names the setting, `whole` picks
    // the parser, and `lo` and `hi` are both allowed values. The message spells its limits out as
    // text, so it must be changed along with them.
    struct Range {
        const char* label;
        const char* key;
        bool whole;
        double lo;
        double hi;
        const char* message;
    };
    static const std::vector<Range> ranges = {
        {"Pre-silence (ms):", "PRE_SILENCE_MS", true, 0, 10000, "Pre-silence must be 0–10000 ms"},
        {"Post-silence (ms):", "POST_SILENCE_MS", true, 0, 10000,
         "Post-silence must be 0–10000 ms"},
        {"Gap between images (ms):", "INTER_IMAGE_GAP_MS", true, 0, 10000,
         "Gap must be 0–10000 ms"},
        {"API call delay (s):", "GEMINI_API_DELAY_SECONDS", false, 0, 5,
         "API delay must be 0–5 seconds"},
        {"Fade in at start (ms):", "OPEN_DISSOLVE_MS", true, 0, 10000,
         "Fade-in must be 0–10000 ms"},
        {"Fade out at end (ms):", "CLOSE_DISSOLVE_MS", true, 0, 10000,
         "Fade-out must be 0–10000 ms"},
        {"Transition length (ms):", "TRANSITION_MS", true, 50, 10000,
         "Transition must be 50–10000 ms"},
        {"Speaking rate (%):", "SPEECH_RATE", true, language::kMinSpeechRate,
         language::kMaxSpeechRate, "Speaking rate must be 75–150 %"},
    };
    // Each entry is checked whether or not its feature is on: a fade length of 20000 is refused
    // even with its box unticked. Text that is no number names the field and quotes the text; a
    // number out of range gives the row's own message.
    for (const Range& range : ranges) {
        const QString text = entry(range.label)->text();
        if (range.whole) {
            const auto n = read_whole(text);
            if (!n) {
                return fail(QString(range.label).remove(':') + ": \"" + text.trimmed() +
                            "\" is not a whole number");
            }
            // Both ends are accepted: a transition of 50 ms passes and one of 49 is refused.
            if (*n < range.lo || *n > range.hi) {
                return fail(range.message);
            }
            // The whole number is stored as an integer, so the setting does not turn into a
            // decimal value in the saved document.
            v.emplace_back(range.key, *n);
        } else {
            const auto n = read_decimal(text);
            if (!n) {
                return fail(QString(range.label).remove(':') + ": \"" + text.trimmed() +
                            "\" is not a number");
            }
            if (*n < range.lo || *n > range.hi) {
                return fail(range.message);
            }
            v.emplace_back(range.key, *n);
        }
    }
    const Json rates = config::get("FRAME_RATES");
    const std::string rate = menu("Frame rate:")->currentText().toStdString();
    // A label missing from the table adds no pair, which leaves the stored frame rate as it is.
    if (rates.contains(rate)) {
        v.emplace_back("OUTPUT_FPS", rates[rate]);
    }
    v.emplace_back("DEFAULT_FIT_MODE", menu("Default fit:")->currentText().toStdString());
    v.emplace_back("DEFAULT_PAD_STYLE", menu("Default edge filler:")->currentText().toStdString());
    const QString colour = entry("Filler color (hex):")->text().trimmed();
    // An empty colour entry means black.
    v.emplace_back("PAD_COLOR", colour.isEmpty() ? "#000000" : colour.toStdString());
    v.emplace_back("OPEN_DISSOLVE", fade_in_->isChecked());
    v.emplace_back("CLOSE_DISSOLVE", fade_out_->isChecked());
    std::string transition = "cut";
    for (const auto& [label, key] : kTransitions) {
        if (label == menu("Sequence between:")->currentText()) {
            transition = key;
        }
    }
    v.emplace_back("SEQUENCE_TRANSITION", transition);
    // A label without a match adds nothing and keeps the stored level, whereas the transition
    // above falls back to "cut".
    for (const auto& [label, key] : kDetails) {
        if (label == detail_->currentText()) {
            v.emplace_back("DESCRIPTION_DETAIL", key);
        }
    }
    const auto hold = read_decimal(entry("Blank image hold (s):")->text());
    if (!hold) {
        return fail("Blank image hold must be a number of seconds");
    }
    // The limits are in seconds, as typed, and both are allowed. The setting itself is kept in
    // milliseconds, so 2.5 is stored as 2500.
    if (*hold < 1 || *hold > 60) {
        return fail("Blank image hold must be 1–60 seconds");
    }
    v.emplace_back("BLANK_IMAGE_DURATION_MS", imaging::round_half_even(*hold * 1000));
    v.emplace_back("BLANK_RANDOMIZE", randomize_->isChecked());
    v.emplace_back("ACCESSIBILITY_SOUNDS", sounds_->isChecked());
    v.emplace_back("CAPTIONS", captions_->isChecked());
    v.emplace_back("CHAPTERS", chapters_->isChecked());
    v.emplace_back("LOUDNESS_NORMALIZE", loudness_->isChecked());
    v.emplace_back("WRITE_WEB_PAGE", web_page_->isChecked());
    v.emplace_back("WRITE_AUDIOBOOK", audiobook_->isChecked());
    v.emplace_back("AUDIOBOOK_MP3", audiobook_mp3_->isChecked());
    v.emplace_back("WRITE_EPUB", epub_->isChecked());
    v.emplace_back("BOOK_MUSIC", book_music_->isChecked());
    v.emplace_back("APPEARANCE_MODE", theme_->currentText().toLower().toStdString());
    return r;
}

bool SettingsSheet::apply_settings() {
    // After a successful apply the sheet stays on screen for a moment. Another Enter or click in
    // that time is refused, so the settings are not applied twice.
    if (closing()) {
        return false;
    }
    // Every field is checked before any is assigned: a failed apply changes nothing.
    const Reading reading = read_fields();
    if (!reading.error.isEmpty()) {
        Q_EMIT error_shown("ERROR applying settings: " + reading.error);
        return false;
    }
    for (const auto& [key, value] : reading.values) {
        config::set(key, value);
    }
    // The servers' section looks for a changed description service, so it is told only after all
    // the new values are in the configuration.
    servers_->applied();
    widgets::Theme::instance().set_mode(qs(config::get_string("APPEARANCE_MODE")));
    config::save_prefs();
    // Listeners are told after the values are assigned and the save has been called, so whatever
    // they read from the configuration is already new.
    Q_EMIT render_settings_changed();
    Q_EMIT applied();
    Q_EMIT status_shown("Settings applied.");
    apply_->setText("✓ Applied");
    colour_button(apply_, widgets::colour(widgets::Role::PrimaryDeep));
    // The close is delayed by kCloseAfterApplyMs, during which the button shows that the settings
    // were applied.
    soft_close(QDialog::Accepted, kCloseAfterApplyMs);
    return true;
}

} // namespace tav::app

// Compiled here rather than in the shared moc unit, so this file links on its own.
#include "moc_settings_sheet.cpp"
