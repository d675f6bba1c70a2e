// tavelorin-cli's update commands (checking for and downloading a release, exactly as the window
// does) and the release tooling that makes what they accept (a key pair, signed manifests,
// archive signatures).
#pragma once

#include <string>
#include <vector>

namespace tav::cli {

// True when the command line starts with "update" or "release".
bool is_update_command(const std::vector<std::string>& args);

// Runs one of them and returns the exit status; prints "ERROR: …" itself on failure.
int run_update_command(const std::vector<std::string>& args);

} // namespace tav::cli
