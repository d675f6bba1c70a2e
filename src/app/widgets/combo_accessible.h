// How a screen reader meets a drop-down menu: by its label and its value.
#pragma once

namespace tav::widgets {

// Makes every non-editable combo box offer its chosen text as readable text (Orca reads a
// combo box's value from there: Qt's own interface gives it nothing to read on Linux) and name
// the labels whose buddy it is, wherever those labels sit in the window. Call once, after the
// application object exists.
void install_combo_accessibility();

} // namespace tav::widgets
