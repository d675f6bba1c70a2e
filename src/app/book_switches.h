// The export row's "Make:" switches: the videos (for this session) and the two books (the
// settings WRITE_AUDIOBOOK and WRITE_EPUB, which the settings sheet shows too).
#pragma once

#include <QFrame>

class QCheckBox;

namespace tav::app {

class BookSwitches : public QFrame {
    Q_OBJECT
public:
    explicit BookSwitches(QWidget* parent = nullptr);

    // Whether a render makes the videos; off, it makes only the books switched on.
    bool videos() const;
    // True when the switches ask for nothing at all.
    bool nothing_asked() const;
    // The book boxes follow the settings again (after the settings sheet applied).
    void sync();
    // The text the create button shows for what the switches ask: "Create Videos", or
    // "Create Books" when the videos are off.
    QString create_text() const;

    QCheckBox* videos_box() const { return videos_; }
    QCheckBox* audiobook_box() const { return audiobook_; }
    QCheckBox* epub_box() const { return epub_; }

signals:
    void changed();

private:
    QCheckBox* videos_ = nullptr;
    QCheckBox* audiobook_ = nullptr;
    QCheckBox* epub_ = nullptr;
};

} // namespace tav::app
