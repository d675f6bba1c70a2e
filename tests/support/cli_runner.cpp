/*
 * Puts the binary's path from TAV_BIN_DIR first, appends the arguments as separate, unquoted
 * strings, and has media::run_tracked run the list; its result goes back to the test unchanged.
 */
#include "support/cli_runner.h"

#include <filesystem>

namespace tav::test {

media::RunResult run_cli(const std::vector<std::string>& args, const Environment& environment,
                         double timeout_s) {
    std::vector<std::string> command = {
        (std::filesystem::path(TAV_BIN_DIR) / "tavelorin-cli").string()};
    command.insert(command.end(), args.begin(), args.end());
    media::RunOptions options;
    options.capture = true;
    options.text = true;
    options.timeout_s = timeout_s;
    options.environment = environment;
    return media::run_tracked(command, options);
}

} // namespace tav::test
