/*
 * Lets the user choose what a render makes, with one session-only switch for the videos and two
 * for the books that write straight through to the settings. User clicks travel from a box to the
 * settings and then to changed(); sync() goes the other way, from the settings to the boxes, with
 * their signals blocked so that the two directions do not feed each other.
 */
#include "app/book_switches.h"

#include "core/config.h"

#include <QCheckBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QSignalBlocker>

namespace tav::app {

BookSwitches::BookSwitches(QWidget* parent) : QFrame(parent) {
    setObjectName("bookSwitches");
    auto* row = new QHBoxLayout(this);
    row->setContentsMargins(10, 2, 10, 2);
    row->setSpacing(6);
    auto* label = new QLabel("Make:", this);
    videos_ = new QCheckBox("Videos", this);
    videos_->setChecked(true);
    videos_->setAccessibleName("Make the videos");
    audiobook_ = new QCheckBox("Audiobook", this);
    audiobook_->setAccessibleName("Make an audiobook with a chapter for every picture");
    epub_ = new QCheckBox("EPUB", this);
    epub_->setAccessibleName("Make an EPUB photo book that reads itself aloud");
    row->addWidget(label);
    for (QCheckBox* box : {videos_, audiobook_, epub_}) {
        // A squeezed row never cuts a switch's word short.
        box->setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
        row->addWidget(box);
    }
    sync();
    // Connected after sync(), and without a settings key: this switch starts on with every new
    // object.
    connect(videos_, &QCheckBox::toggled, this, &BookSwitches::changed);
    // The books are settings: they act at once and are remembered, as the settings sheet's are.
    const auto setting = [this](QCheckBox* box, const char* key) {
        connect(box, &QCheckBox::toggled, this, [this, key](bool on) {
            // Set before saving, so the choice counts even if the file cannot be written.
            config::set(key, on);
            try {
                config::save_prefs();
            } catch (const std::exception&) {
                // The setting holds for this session; the next save writes it.
            }
            emit changed();
        });
    };
    setting(audiobook_, "WRITE_AUDIOBOOK");
    setting(epub_, "WRITE_EPUB");
}

bool BookSwitches::videos() const {
    return videos_->isChecked();
}

// Differs from videos() being off: with videos off and EPUB on, there is still work to do.
bool BookSwitches::nothing_asked() const {
    return !videos_->isChecked() && !audiobook_->isChecked() && !epub_->isChecked();
}

void BookSwitches::sync() {
    // Without the blockers each setChecked that flips a box would run its toggled handler and save
    // the preferences it was just read from. changed() is then sent once by hand.
    const QSignalBlocker a(audiobook_);
    const QSignalBlocker e(epub_);
    audiobook_->setChecked(config::get_bool("WRITE_AUDIOBOOK"));
    epub_->setChecked(config::get_bool("WRITE_EPUB"));
    emit changed();
}

// Looks at the videos alone, so it says "Create Books" even with both books off; nothing_asked()
// tells that case apart.
QString BookSwitches::create_text() const {
    return videos() ? "Create Videos" : "Create Books";
}

} // namespace tav::app

#include "moc_book_switches.cpp"
