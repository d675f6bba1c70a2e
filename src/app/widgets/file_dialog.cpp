/*
 * Runs a file dialog and reduces its outcome to one path, empty on cancel. A queued answer, taken
 * oldest first, is applied by a zero timer from inside the dialog's own event loop.
 */
#include "app/widgets/file_dialog.h"

#include <QFileDialog>
#include <QTimer>
#include <deque>

namespace tav::widgets {

namespace {

std::deque<QString>& queued_answers() {
    static std::deque<QString> answers;
    return answers;
}

} // namespace

void clear_file_dialog_answers() {
    queued_answers().clear();
}

void set_next_file_dialog_answer(const QString& path) {
    queued_answers().push_back(path);
}

QString run_file_dialog(QFileDialog& dialog) {
    if (!queued_answers().empty()) {
        const QString queued = queued_answers().front();
        queued_answers().pop_front();
        QString answer;
        // Armed before exec because exec blocks; the captured references stay valid since this
        // frame outlives that call.
        QTimer::singleShot(0, &dialog, [&dialog, &answer, queued] {
            answer = queued;
            if (queued.isEmpty()) {
                dialog.reject();
            } else {
                // Calling the base accept skips QFileDialog's own checks of the selection.
                dialog.QDialog::accept();
            }
        });
        dialog.exec();
        return answer;
    }
    if (dialog.exec() != QDialog::Accepted || dialog.selectedFiles().isEmpty()) {
        return {};
    }
    return dialog.selectedFiles().front();
}

} // namespace tav::widgets
