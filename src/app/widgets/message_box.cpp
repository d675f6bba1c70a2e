/*
 * Builds a modal question on the stack, runs it and returns the index chosen. Buttons and Escape
 * both write the local answer and then soft-close, so exec returns a moment after the choice.
 * Queued answers take the same two routes, through a button click or escape(). The queue, last
 * text and count are shared by all calls.
 */
#include "app/widgets/message_box.h"

#include "app/widgets/dialog.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>
#include <QTimer>
#include <QVBoxLayout>
#include <deque>
#include <vector>

namespace tav::widgets {

namespace {

std::deque<int>& queued_answers() {
    static std::deque<int> answers;
    return answers;
}
QString g_last_text;
int g_shown = 0;

} // namespace

int MessageBox::ask(QWidget* parent, const QString& title, const QString& text,
                    const QStringList& choices, int default_choice, int cancel_choice) {
    Dialog dialog(parent, title);
    auto* layout = new QVBoxLayout(&dialog);
    layout->setContentsMargins(20, 18, 20, 14);
    layout->setSpacing(14);
    auto* label = new QLabel(text, &dialog);
    label->setTextFormat(Qt::PlainText);
    label->setWordWrap(true);
    label->setMinimumWidth(300);
    label->setTextInteractionFlags(Qt::TextSelectableByMouse | Qt::TextSelectableByKeyboard);
    layout->addWidget(label);

    auto* row = new QHBoxLayout();
    row->addStretch(1);
    std::vector<QPushButton*> buttons;
    // Starts as the cancel choice, so a close that runs no handler here still returns it.
    int answer = cancel_choice;
    for (int i = 0; i < choices.size(); ++i) {
        auto* button = new QPushButton(choices[i], &dialog);
        // Keeps the default mark on default_choice when another button gets the focus.
        button->setAutoDefault(false);
        button->setMinimumWidth(80);
        QObject::connect(button, &QPushButton::clicked, &dialog, [&dialog, &answer, i] {
            if (dialog.closing()) {
                return;
            }
            answer = i;
            dialog.soft_close(QDialog::Accepted);
        });
        row->addWidget(button);
        buttons.push_back(button);
    }
    layout->addLayout(row);
    dialog.set_on_escape([&dialog, &answer, cancel_choice] {
        // Without this check, Escape during the closing delay would overwrite a choice already
        // made: pressing button 0 and then Escape with cancel_choice 1 would return 1.
        if (dialog.closing()) {
            return;
        }
        answer = cancel_choice;
        dialog.soft_close(QDialog::Rejected);
    });
    // An index out of range, such as -1, marks no button and leaves the enter handler unset.
    const bool has_default = default_choice >= 0 && default_choice < choices.size();
    if (has_default) {
        QPushButton* def = buttons[static_cast<size_t>(default_choice)];
        def->setDefault(true);
        def->setFocus();
        dialog.set_on_enter([def] { def->click(); });
    }

    g_last_text = text;
    ++g_shown;
    if (!queued_answers().empty()) {
        const int choice = queued_answers().front();
        queued_answers().pop_front();
        // Fires once exec runs its event loop. An index without a button takes the Escape route,
        // so ask returns cancel_choice, not the queued number.
        QTimer::singleShot(0, &dialog, [&dialog, &buttons, choice] {
            if (choice >= 0 && choice < static_cast<int>(buttons.size())) {
                buttons[static_cast<size_t>(choice)]->click();
            } else {
                dialog.escape();
            }
        });
    }
    dialog.exec();
    return answer;
}

bool MessageBox::question(QWidget* parent, const QString& title, const QString& text) {
    // Escape yields index 1, the same as "No", so the comparison is false.
    return ask(parent, title, text, {"Yes", "No"}, 0, 1) == 0;
}

void MessageBox::notice(QWidget* parent, const QString& title, const QString& text) {
    ask(parent, title, text, {"OK"}, 0, 0);
}

void MessageBox::set_next_answer(int choice) {
    queued_answers().push_back(choice);
}

void MessageBox::clear_answers() {
    queued_answers().clear();
}

QString MessageBox::last_text() {
    return g_last_text;
}

int MessageBox::shown_count() {
    return g_shown;
}

} // namespace tav::widgets
