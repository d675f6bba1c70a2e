// Whether the user asked the desktop to reduce motion: asked once, then fixed for the run.
#pragma once

namespace tav::widgets {

// Starts asking the desktop on a worker (the question runs a desktop tool, which the interface
// thread never waits for). main calls it at start-up; prefers_reduced_motion calls it too.
void start_reduced_motion_query();

// The desktop's answer once it has arrived, false until then and on any failure.
bool prefers_reduced_motion();

// Tests: fix the answer.
void set_prefers_reduced_motion(bool reduce);

} // namespace tav::widgets
