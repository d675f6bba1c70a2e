// Every test program starts here: however it is started (by ctest or by hand), the tests never
// touch the real user's settings, data or desktop, nor another test program's.
#pragma once

namespace tav::test {

// Gives this test process a fresh home of its own (a new folder under TAV_TEST_HOME, removed when
// the process ends), except in a child test started by run_self (kTestChildVariable set), which
// keeps the home it was given; points XDG_CONFIG_HOME, XDG_DATA_HOME and XDG_CACHE_HOME under
// that home, gives the run its own XDG_RUNTIME_DIR when it has none, and drops the display. (The
// session bus stays: the keyring tests start children on a private one.) Any number of test
// processes can run at once, in any order. Call first thing in main.
void isolate_test_environment();

// Set in the environment of a test program started by another test program.
inline constexpr const char* kTestChildVariable = "TAV_TEST_CHILD";

} // namespace tav::test
