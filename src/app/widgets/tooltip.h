// The small hover tip of the window's buttons. Its text is asked for each time it is about to
// show, so it follows the widget's state; it is always shown as plain text.
#pragma once

#include <QLabel>
#include <QObject>
#include <QPointer>
#include <QString>
#include <functional>

class QTimer;
class QWidget;

namespace tav::widgets {

class Tooltip : public QObject {
    Q_OBJECT
public:
    static constexpr int kDelayMs = 500;

    // Attaches a tip to `widget` (owned by it). An empty text shows nothing; a text function that
    // throws counts as empty.
    static Tooltip* attach(QWidget* widget, std::function<QString()> text_fn);
    static Tooltip* attach(QWidget* widget, const QString& text);

    // The label showing now, or null (tests).
    QLabel* label() const { return label_; }

    void show_now();
    void hide();

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    Tooltip(QWidget* widget, std::function<QString()> text_fn);
    QString text() const;

    QWidget* widget_;
    std::function<QString()> text_fn_;
    QTimer* timer_;
    QPointer<QLabel> label_;
};

// Sets a widget's Qt tooltip from outside text, so that the text is never read as markup.
void set_plain_tooltip(QWidget* widget, const QString& text);

} // namespace tav::widgets
