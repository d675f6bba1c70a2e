#include "app/widgets/tooltip.h"

#include <QEvent>
#include <QLabel>
#include <QTextDocument>
#include <QTimer>
#include <QWidget>
#include <algorithm>

namespace tav::widgets {

Tooltip* Tooltip::attach(QWidget* widget, std::function<QString()> text_fn) {
    return new Tooltip(widget, std::move(text_fn));
}

Tooltip* Tooltip::attach(QWidget* widget, const QString& text) {
    return attach(widget, [text] { return text; });
}

Tooltip::Tooltip(QWidget* widget, std::function<QString()> text_fn)
    : QObject(widget), widget_(widget), text_fn_(std::move(text_fn)), timer_(new QTimer(this)) {
    timer_->setSingleShot(true);
    timer_->setInterval(kDelayMs);
    connect(timer_, &QTimer::timeout, this, &Tooltip::show_now);
    widget->installEventFilter(this);
}

QString Tooltip::text() const {
    try {
        return text_fn_ ? text_fn_() : QString();
    } catch (...) {
        return {};
    }
}

bool Tooltip::eventFilter(QObject* watched, QEvent* event) {
    if (watched == widget_) {
        switch (event->type()) {
        case QEvent::Enter:
            timer_->start();
            break;
        case QEvent::Leave:
        case QEvent::MouseButtonPress:
        case QEvent::Hide:
            hide();
            break;
        case QEvent::FocusIn:
            // Keyboard and screen-reader users never hover: they hear the tip as the description.
            widget_->setAccessibleDescription(text());
            break;
        case QEvent::ToolTip:
            return true; // our own tip replaces Qt's
        default:
            break;
        }
    }
    return QObject::eventFilter(watched, event);
}

void Tooltip::show_now() {
    hide();
    const QString shown = text();
    QWidget* window = widget_->window();
    if (shown.isEmpty() || window == nullptr) {
        return;
    }
    // A label laid over the window rather than a window of its own: drawn as a plain rectangle.
    auto* label = new QLabel(window);
    label->setTextFormat(Qt::PlainText);
    label->setText(shown);
    label->setAttribute(Qt::WA_TransparentForMouseEvents);
    QFont font = label->font();
    font.setPointSize(11);
    label->setFont(font);
    label->setStyleSheet("QLabel { background: #2b2b2b; color: #f0f0f0; padding: 4px 8px;"
                         " border: 1px solid #f0f0f0; }");
    label->adjustSize();
    const QPoint at = widget_->mapTo(window, QPoint(0, widget_->height()));
    const int max_x = std::max(2, window->width() - label->width() - 2);
    label->move(std::clamp(at.x(), 2, max_x), at.y() + 4);
    label->raise();
    label->show();
    label_ = label;
}

void Tooltip::hide() {
    timer_->stop();
    if (label_) {
        label_->deleteLater();
        label_->hide();
        label_ = nullptr;
    }
}

void set_plain_tooltip(QWidget* widget, const QString& text) {
    widget->setToolTip(text.isEmpty() ? QString() : Qt::convertFromPlainText(text));
}

} // namespace tav::widgets

// Compiled here rather than in the shared moc unit, so this file links on its own.
#include "moc_tooltip.cpp"
