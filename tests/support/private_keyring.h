// A private, real Secret Service for tests: its own session bus with GNOME Keyring on it, in a
// fresh home, never the user's keyring. libsecret binds to the session bus of the process once,
// so the code under test runs in a child process (run_self) with this environment.
#pragma once

#include "core/media/process.h"
#include "support/temp_dir.h"

#include <filesystem>
#include <memory>
#include <string>
#include <sys/types.h>
#include <utility>
#include <vector>

typedef struct _GDBusConnection GDBusConnection;

namespace tav::test {

// The daemons this test started, ended by their process ids.
struct Daemons {
    pid_t bus = 0;
    pid_t keyring = 0;
    Daemons() = default;
    Daemons(const Daemons&) = delete;
    Daemons& operator=(const Daemons&) = delete;
    ~Daemons();
};

struct ConnectionCloser {
    void operator()(GDBusConnection* c) const;
};

// A private session bus with GNOME Keyring on it, holding an unlocked, password-protected
// default collection, in a fresh home. Both daemons are ended when this goes away. Throws when
// either cannot be started.
class PrivateKeyring {
public:
    PrivateKeyring();

    // HOME, the XDG folders and the bus address for a child process.
    const std::vector<std::pair<std::string, std::string>>& environment() const { return env_; }
    const std::filesystem::path& root() const { return dir_.path(); }

private:
    void wait_for_keyring();
    void create_default_collection();

    TempDir dir_;
    std::filesystem::path home_;
    std::filesystem::path runtime_;
    std::vector<std::pair<std::string, std::string>> env_;
    std::string address_;
    // Declared after the folder and before the connection, so the daemons are ended after the
    // connection closes and before the folder is removed, even when set-up fails halfway.
    Daemons daemons_;
    std::unique_ptr<GDBusConnection, ConnectionCloser> connection_;
};

// Runs one (disabled) test of this program in a fresh process with extra environment.
media::RunResult run_self(const std::string& test_name,
                          std::vector<std::pair<std::string, std::string>> environment,
                          double timeout_s = 60);

} // namespace tav::test
