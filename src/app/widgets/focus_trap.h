// Keeps Tab and Shift+Tab inside a modal dialog's own controls.
#pragma once

#include <QObject>
#include <QWidgetList>

namespace tav::widgets {

// Tab moves to the next listed control and Shift+Tab to the previous one, wrapping at both ends;
// from an unlisted control Tab goes to the first. Focus inside a listed control's own parts counts
// as that control. An empty list installs nothing. The trap lives as long as `dialog`.
void trap_focus(QWidget* dialog, const QWidgetList& focusable);

} // namespace tav::widgets
