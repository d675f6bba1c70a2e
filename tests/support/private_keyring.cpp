/*
 * Builds a throwaway Secret Service and starts child runs of the test program that can use it. The
 * constructor does the work in a fixed order: folders, environment, session bus, keyring daemon,
 * connection, then a default collection. Each step needs the one before, because the daemon finds
 * the bus through the environment and the collection calls go over the connection. The process ids
 * found on the way are kept in the Daemons member, whose destructor ends both processes. A step
 * that fails throws, and the members already built still clean up.
 */
#include "support/private_keyring.h"
#include "support/test_environment.h"

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <fstream>
#include <gio/gio.h>
#include <gtest/gtest.h>
#include <sstream>
#include <stdexcept>
#include <sys/stat.h>
#include <thread>

namespace tav::test {

namespace fs = std::filesystem;

namespace {

// Signal 0 delivers nothing and only tests whether the pid exists. An error other than ESRCH, such
// as EPERM, means there is still a process, so it counts as not gone.
bool process_gone(pid_t pid) {
    if (::kill(pid, 0) != 0) {
        return errno == ESRCH;
    }
    // Reparented daemons may stay as zombies when the container's init does not reap them.
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    // The line reads like "812 (dbus-daemon) Z 1". The name in brackets may itself contain ")", so
    // the last one is taken; here it is at index 16 and the state letter at 18. If the process
    // vanished before the read, the line is empty and the answer is false, and the next poll gets
    // ESRCH.
    std::string line;
    std::getline(stat, line);
    const auto close = line.rfind(')');
    return close != std::string::npos && close + 2 < line.size() && line[close + 2] == 'Z';
}

// Polls, since daemons that detached are not children waitpid could collect. Gives up after 100
// tries 50 ms apart, about 5 seconds.
bool wait_gone(pid_t pid) {
    for (int i = 0; i < 100; ++i) {
        if (process_gone(pid)) {
            return true;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return false;
}

// Returns a reference the caller must unref, or null after recording a test failure, so callers
// only have to throw. A floating `args` is consumed by the call. A null `reply` accepts a result
// of any type.
GVariant* call_bus(GDBusConnection* bus, const char* name, const char* path, const char* iface,
                   const char* method, GVariant* args, const GVariantType* reply) {
    GError* error = nullptr;
    GVariant* result =
        g_dbus_connection_call_sync(bus, name, path, iface, method, args, reply,
                                    G_DBUS_CALL_FLAGS_NO_AUTO_START, 10000, nullptr, &error);
    if (result == nullptr) {
        ADD_FAILURE() << method << ": " << (error ? error->message : "?");
        if (error) {
            g_error_free(error);
        }
    }
    return result;
}

} // namespace

// A pid of 0 means never started or never found, and must be skipped: kill(0, ...) would signal
// the whole process group of the test. A survivor is recorded as a test failure, as a destructor
// should not throw.
Daemons::~Daemons() {
    if (keyring > 0) {
        ::kill(keyring, SIGTERM);
        EXPECT_TRUE(wait_gone(keyring)) << "gnome-keyring-daemon survived";
    }
    if (bus > 0) {
        // gnome-keyring-daemon also leaves when its bus goes away.
        ::kill(bus, SIGTERM);
        EXPECT_TRUE(wait_gone(bus)) << "dbus-daemon survived";
    }
}

void ConnectionCloser::operator()(GDBusConnection* c) const {
    g_dbus_connection_close_sync(c, nullptr, nullptr);
    g_object_unref(c);
}

// The display variables are dropped from the calling process itself, so that change outlasts this
// object.
PrivateKeyring::PrivateKeyring() {
    ::unsetenv("DISPLAY");
    ::unsetenv("WAYLAND_DISPLAY");
    home_ = dir_.path() / "home";
    runtime_ = dir_.path() / "run";
    fs::create_directories(home_);
    fs::create_directories(runtime_);
    ::chmod(runtime_.c_str(), 0700);
    env_ = {{"HOME", home_.string()},
            {"XDG_RUNTIME_DIR", runtime_.string()},
            {"XDG_DATA_HOME", (home_ / ".local/share").string()},
            {"XDG_CONFIG_HOME", (home_ / ".config").string()},
            {"XDG_CACHE_HOME", (home_ / ".cache").string()}};

    media::RunOptions options;
    options.capture = true;
    options.text = true;
    options.timeout_s = 20;
    options.check = true;
    options.environment = env_;
    // With --fork the command returns once the bus is up, leaving the daemon behind. Both values
    // go to descriptor 1, which is why the output is captured, and unix:dir lets the bus pick its
    // own socket name in the runtime folder.
    const auto bus = media::run_tracked({"dbus-daemon", "--session", "--fork", "--nopidfile",
                                         "--print-address=1", "--print-pid=1",
                                         "--address=unix:dir=" + runtime_.string()},
                                        options);
    std::istringstream out(bus.stdout_data.value_or(""));
    // Address and pid are separated by whitespace, as in "unix:path=... 812". Missing output
    // leaves the address empty or the pid 0, and both are refused below.
    out >> address_ >> daemons_.bus;
    if (address_.empty() || daemons_.bus <= 0) {
        throw std::runtime_error("dbus-daemon did not report its address");
    }
    env_.emplace_back("DBUS_SESSION_BUS_ADDRESS", address_);
    // The options hold a copy of the environment, so it is assigned again now that the bus address
    // is in it; otherwise the keyring daemon would not be told of the private bus.
    options.environment = env_;
    media::run_tracked({"gnome-keyring-daemon", "--components=secrets"}, options);

    GError* error = nullptr;
    // The message bus flag makes GDBus send the Hello call that a bus requires before it accepts
    // other messages from a client.
    connection_.reset(g_dbus_connection_new_for_address_sync(
        address_.c_str(),
        static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                          G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
        nullptr, nullptr, &error));
    if (connection_ == nullptr) {
        const std::string message = error ? error->message : "?";
        if (error) {
            g_error_free(error);
        }
        throw std::runtime_error("cannot reach the private bus: " + message);
    }
    wait_for_keyring();
    create_default_collection();
}

// Asks the bus which process owns the secrets name. Until the daemon has claimed it the call
// fails, which is expected and so not reported, and is tried again after 50 ms, up to 100 times.
// The pid found both ends the loop and tells Daemons what to stop.
void PrivateKeyring::wait_for_keyring() {
    for (int i = 0; i < 100 && daemons_.keyring <= 0; ++i) {
        GVariant* r = g_dbus_connection_call_sync(
            connection_.get(), "org.freedesktop.DBus", "/org/freedesktop/DBus",
            "org.freedesktop.DBus", "GetConnectionUnixProcessID",
            g_variant_new("(s)", "org.freedesktop.secrets"), G_VARIANT_TYPE("(u)"),
            G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, nullptr);
        if (r != nullptr) {
            guint32 pid = 0;
            g_variant_get(r, "(u)", &pid);
            g_variant_unref(r);
            daemons_.keyring = static_cast<pid_t>(pid);
        } else {
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
    }
    if (daemons_.keyring <= 0) {
        throw std::runtime_error("gnome-keyring-daemon did not appear on the private bus");
    }
}

// GNOME Keyring's own interface for creating a collection with a master password without a
// prompt: the password makes the keyring file on disk encrypted.
void PrivateKeyring::create_default_collection() {
    GVariant* opened =
        call_bus(connection_.get(), "org.freedesktop.secrets", "/org/freedesktop/secrets",
                 "org.freedesktop.Secret.Service", "OpenSession",
                 g_variant_new("(sv)", "plain", g_variant_new_string("")), G_VARIANT_TYPE("(vo)"));
    if (opened == nullptr) {
        throw std::runtime_error("OpenSession failed");
    }
    GVariant* ignored = nullptr;
    const char* session = nullptr;
    // "&o" lends a pointer into `opened`, so the path is copied before that is released, while "v"
    // hands over a reference that needs its own unref.
    g_variant_get(opened, "(v&o)", &ignored, &session);
    const std::string session_path = session;
    g_variant_unref(ignored);
    g_variant_unref(opened);

    static const char password[] = "keyring-test-password";
    GVariantBuilder props;
    g_variant_builder_init(&props, G_VARIANT_TYPE("a{sv}"));
    g_variant_builder_add(&props, "{sv}", "org.freedesktop.Secret.Collection.Label",
                          g_variant_new_string("login"));
    // A secret is session, parameters, value and content type. The parameters are empty because a
    // plain session does not encrypt. The size less one leaves out the terminating null: 21 bytes
    // of the 22 in the array. The floating value is taken over by the call's arguments and needs
    // no unref.
    GVariant* master = g_variant_new(
        "(o@ay@ays)", session_path.c_str(),
        g_variant_new_fixed_array(G_VARIANT_TYPE_BYTE, "", 0, 1),
        g_variant_new_fixed_array(G_VARIANT_TYPE_BYTE, password, sizeof(password) - 1, 1),
        "text/plain");
    GVariant* created = call_bus(
        connection_.get(), "org.freedesktop.secrets", "/org/freedesktop/secrets",
        "org.gnome.keyring.InternalUnsupportedGuiltRiddenInterface", "CreateWithMasterPassword",
        g_variant_new("(a{sv}@(oayays))", &props, master), G_VARIANT_TYPE("(o)"));
    if (created == nullptr) {
        throw std::runtime_error("CreateWithMasterPassword failed");
    }
    // `collection` points into `created`, which therefore has to live until SetAlias has been
    // called.
    const char* collection = nullptr;
    g_variant_get(created, "(&o)", &collection);
    GVariant* aliased = call_bus(connection_.get(), "org.freedesktop.secrets",
                                 "/org/freedesktop/secrets", "org.freedesktop.Secret.Service",
                                 "SetAlias", g_variant_new("(so)", "default", collection), nullptr);
    g_variant_unref(created);
    if (aliased == nullptr) {
        throw std::runtime_error("SetAlias failed");
    }
    g_variant_unref(aliased);
}

// /proc/self/exe finds this same binary whatever the working directory. The child variable stops
// isolate_test_environment from replacing the HOME passed in here, and the last flag is needed
// because gtest would otherwise skip a disabled test.
media::RunResult run_self(const std::string& test_name,
                          std::vector<std::pair<std::string, std::string>> environment,
                          double timeout_s) {
    media::RunOptions options;
    options.capture = true;
    options.text = true;
    options.timeout_s = timeout_s;
    options.environment = std::move(environment);
    options.environment.emplace_back(kTestChildVariable, "1");
    return media::run_tracked({fs::read_symlink("/proc/self/exe").string(),
                               "--gtest_filter=" + test_name, "--gtest_also_run_disabled_tests"},
                              options);
}

} // namespace tav::test
