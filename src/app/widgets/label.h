// The window's one way to make a text label: plain text (a file name or a description is never
// read as markup), at a point size, bold or not.
#pragma once

#include <QString>

class QLabel;
class QWidget;

namespace tav::widgets {

QLabel* plain_label(const QString& text, int points, bool bold, QWidget* parent);

} // namespace tav::widgets
