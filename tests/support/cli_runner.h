// Runs the built tavelorin-cli as a user would, with the test's own folders in its environment.
#pragma once

#include "core/media/process.h"

#include <string>
#include <utility>
#include <vector>

namespace tav::test {

using Environment = std::vector<std::pair<std::string, std::string>>;

// `tavelorin-cli ARGS...`, its output captured as text; the command is killed after `timeout_s`.
media::RunResult run_cli(const std::vector<std::string>& args, const Environment& environment,
                         double timeout_s = 300);

} // namespace tav::test
