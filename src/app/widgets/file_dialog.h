// The window's file and folder dialogs run through here, so that a test can queue the path the
// next one answers; the dialog itself is still built and shown.
#pragma once

#include <QString>

class QFileDialog;

namespace tav::widgets {

// Runs `dialog` modally; the first chosen path, or empty when it was cancelled.
QString run_file_dialog(QFileDialog& dialog);

// Tests: the next dialog is answered with this path once it shows (an empty path cancels).
// Answers queue up in order.
void set_next_file_dialog_answer(const QString& path);
// Tests: drops answers no dialog took.
void clear_file_dialog_answers();

} // namespace tav::widgets
