/*
 * Builds a label that belongs to its parent, keeping the inherited font and changing only its size
 * and weight.
 */
#include "app/widgets/label.h"

#include <QLabel>

namespace tav::widgets {

QLabel* plain_label(const QString& text, int points, bool bold, QWidget* parent) {
    auto* label = new QLabel(text, parent);
    label->setTextFormat(Qt::PlainText);
    QFont font = label->font();
    font.setPointSize(points);
    font.setBold(bold);
    label->setFont(font);
    return label;
}

} // namespace tav::widgets
