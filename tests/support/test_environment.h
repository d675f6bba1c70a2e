// Every test program starts here: whatever the caller's environment, the tests never touch the
// real user's settings, data or desktop.
#pragma once

namespace tav::test {

// Points XDG_CONFIG_HOME and XDG_DATA_HOME under HOME (ctest sets HOME to the build's test home;
// a child test started with its own HOME gets folders under that), gives the run its own
// XDG_RUNTIME_DIR when it has none, and drops the display, so no test reaches the user's files or
// desktop by accident. (The session bus stays: the keyring tests start children on a private one.)
// Call first thing in main.
void isolate_test_environment();

} // namespace tav::test
