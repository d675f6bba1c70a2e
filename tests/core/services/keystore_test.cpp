#include "core/services/keystore.h"

#include "services_support.h"

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <fstream>
#include <future>
#include <gio/gio.h>
#include <gmock/gmock.h>
#include <sys/stat.h>

namespace tav::services {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;

// What a child step of this program does, chosen by the parent through the environment.
std::string child_step() {
    const char* step = std::getenv("TAV_KEYSTORE_STEP");
    return step != nullptr ? step : "";
}

// Two threads asking at once both get "no key".
void expect_no_key_on_two_threads() {
    std::optional<std::string> a, b;
    std::thread first([&] { a = get_api_key(); });
    std::thread second([&] { b = get_api_key(); });
    first.join();
    second.join();
    EXPECT_FALSE(a.has_value());
    EXPECT_FALSE(b.has_value());
}

// The key is compared without printing it, so a failure never writes it to a log.
TEST(KeystoreChild, DISABLED_Step) {
    const std::string step = child_step();
    if (step.empty()) {
        GTEST_SKIP() << "run by the key-store tests in a fresh process";
    }
    if (step == "save") {
        save_api_key(test::kFakeKey);
        EXPECT_TRUE(get_api_key() == test::kFakeKey);
        EXPECT_EQ(api_key_store_reads(), 0u);
    } else if (step == "read") {
        warm_api_key_cache().join();
        EXPECT_TRUE(get_api_key() == test::kFakeKey);
        EXPECT_TRUE(get_api_key() == test::kFakeKey);
        EXPECT_EQ(api_key_store_reads(), 1u);
    } else if (step == "delete") {
        delete_api_key();
        EXPECT_FALSE(get_api_key().has_value());
        EXPECT_EQ(api_key_store_reads(), 0u);
        EXPECT_NO_THROW(delete_api_key());
    } else if (step == "read-none") {
        expect_no_key_on_two_threads();
        EXPECT_FALSE(get_api_key().has_value());
        EXPECT_EQ(api_key_store_reads(), 1u);
    } else if (step == "no-service") {
        expect_no_key_on_two_threads();
        EXPECT_EQ(api_key_store_reads(), 1u);
        try {
            save_api_key(test::kFakeKey);
            ADD_FAILURE() << "the save did not fail";
        } catch (const std::runtime_error& e) {
            EXPECT_STREQ(e.what(), "No Secret Service is available to keep the API key: install "
                                   "and unlock a keyring such as GNOME Keyring (sudo apt install "
                                   "gnome-keyring) or KeePassXC, then try again.");
            EXPECT_EQ(std::string(e.what()).find(test::kFakeKey), std::string::npos);
        }
        EXPECT_FALSE(get_api_key().has_value());
        EXPECT_THROW(delete_api_key(), std::runtime_error);
        EXPECT_EQ(api_key_store_reads(), 1u);
    } else {
        FAIL() << "unknown step " << step;
    }
}

bool process_gone(pid_t pid) {
    if (::kill(pid, 0) != 0) {
        return errno == ESRCH;
    }
    // Reparented daemons may stay as zombies when the container's init does not reap them.
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string line;
    std::getline(stat, line);
    const auto close = line.rfind(')');
    return close != std::string::npos && close + 2 < line.size() && line[close + 2] == 'Z';
}

bool wait_gone(pid_t pid) {
    for (int i = 0; i < 100; ++i) {
        if (process_gone(pid)) {
            return true;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return false;
}

// The daemons this test started, ended by their process ids.
struct Daemons {
    pid_t bus = 0;
    pid_t keyring = 0;
    Daemons() = default;
    Daemons(const Daemons&) = delete;
    Daemons& operator=(const Daemons&) = delete;
    ~Daemons() {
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
};

struct ConnectionCloser {
    void operator()(GDBusConnection* c) const {
        g_dbus_connection_close_sync(c, nullptr, nullptr);
        g_object_unref(c);
    }
};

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

// A private session bus with GNOME Keyring on it, holding an unlocked, password-protected
// default collection, in a fresh home. Both daemons are ended when this goes away.
class PrivateKeyring {
public:
    PrivateKeyring() {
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
        const auto bus = media::run_tracked({"dbus-daemon", "--session", "--fork", "--nopidfile",
                                             "--print-address=1", "--print-pid=1",
                                             "--address=unix:dir=" + runtime_.string()},
                                            options);
        std::istringstream out(bus.stdout_data.value_or(""));
        out >> address_ >> daemons_.bus;
        if (address_.empty() || daemons_.bus <= 0) {
            throw std::runtime_error("dbus-daemon did not report its address");
        }
        env_.emplace_back("DBUS_SESSION_BUS_ADDRESS", address_);
        options.environment = env_;
        media::run_tracked({"gnome-keyring-daemon", "--components=secrets"}, options);

        GError* error = nullptr;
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

    const std::vector<std::pair<std::string, std::string>>& environment() const { return env_; }
    const fs::path& root() const { return dir_.path(); }

private:
    void wait_for_keyring() {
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
    void create_default_collection() {
        GVariant* opened = call_bus(
            connection_.get(), "org.freedesktop.secrets", "/org/freedesktop/secrets",
            "org.freedesktop.Secret.Service", "OpenSession",
            g_variant_new("(sv)", "plain", g_variant_new_string("")), G_VARIANT_TYPE("(vo)"));
        if (opened == nullptr) {
            throw std::runtime_error("OpenSession failed");
        }
        GVariant* ignored = nullptr;
        const char* session = nullptr;
        g_variant_get(opened, "(v&o)", &ignored, &session);
        const std::string session_path = session;
        g_variant_unref(ignored);
        g_variant_unref(opened);

        static const char password[] = "keyring-test-password";
        GVariantBuilder props;
        g_variant_builder_init(&props, G_VARIANT_TYPE("a{sv}"));
        g_variant_builder_add(&props, "{sv}", "org.freedesktop.Secret.Collection.Label",
                              g_variant_new_string("login"));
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
        const char* collection = nullptr;
        g_variant_get(created, "(&o)", &collection);
        GVariant* aliased =
            call_bus(connection_.get(), "org.freedesktop.secrets", "/org/freedesktop/secrets",
                     "org.freedesktop.Secret.Service", "SetAlias",
                     g_variant_new("(so)", "default", collection), nullptr);
        g_variant_unref(created);
        if (aliased == nullptr) {
            throw std::runtime_error("SetAlias failed");
        }
        g_variant_unref(aliased);
    }

    test::TempDir dir_;
    fs::path home_;
    fs::path runtime_;
    std::vector<std::pair<std::string, std::string>> env_;
    std::string address_;
    // Declared after the folder and before the connection, so the daemons are ended after the
    // connection closes and before the folder is removed, even when set-up fails halfway.
    Daemons daemons_;
    std::unique_ptr<GDBusConnection, ConnectionCloser> connection_;
};

void run_step(const std::string& step, std::vector<std::pair<std::string, std::string>> env,
              double timeout_s = 60) {
    // The children inherit the rest of our environment: no desktop, so no prompt can appear.
    ::unsetenv("DISPLAY");
    ::unsetenv("WAYLAND_DISPLAY");
    env.emplace_back("TAV_KEYSTORE_STEP", step);
    const auto result = test::run_self("KeystoreChild.DISABLED_Step", env, timeout_s);
    const std::string out = result.stdout_data.value_or("") + result.stderr_data.value_or("");
    EXPECT_EQ(result.exit_status, 0) << step << ":\n" << out;
    EXPECT_THAT(out, HasSubstr("[  PASSED  ] 1 test")) << step;
    EXPECT_EQ(out.find(test::kFakeKey), std::string::npos) << "the key reached the output";
}

TEST(Keystore, SavesReadsInAFreshProcessAndDeletesOnARealSecretService) {
    std::unique_ptr<PrivateKeyring> keyring;
    try {
        keyring = std::make_unique<PrivateKeyring>();
    } catch (const std::exception& e) {
        FAIL() << "no private Secret Service (scripts/install-deps installs dbus and "
                  "gnome-keyring): "
               << e.what();
    }
    run_step("save", keyring->environment());
    run_step("read", keyring->environment());
    run_step("delete", keyring->environment());
    run_step("read-none", keyring->environment());
    // The keyring file on disk is encrypted with its password, never the key in the clear.
    EXPECT_TRUE(fs::exists(keyring->root() / "home/.local/share/keyrings"));
    test::expect_no_key_in(keyring->root());
}

TEST(Keystore, WithoutASecretServiceReadsGiveNoKeyAndSavesExplain) {
    test::TempDir dir;
    fs::create_directories(dir.path() / "home");
    // The child is killed after 20 s, below D-Bus's own 25 s wait, so a hang fails the test.
    run_step("no-service",
             {{"HOME", (dir.path() / "home").string()},
              {"DBUS_SESSION_BUS_ADDRESS", "unix:path=" + (dir.path() / "no-bus").string()}},
             20);
    test::expect_no_key_in(dir.path());
}

TEST(KeystoreCache, SeededCacheAnswersWithoutTheStore) {
    const std::size_t before = api_key_store_reads();
    set_api_key_cache_for_tests(std::string("cached"));
    EXPECT_TRUE(get_api_key() == std::string("cached"));
    set_api_key_cache_for_tests(std::nullopt);
    EXPECT_FALSE(get_api_key().has_value());
    EXPECT_EQ(api_key_store_reads(), before);
    set_api_key_cache_for_tests(std::nullopt, false);
}

} // namespace
} // namespace tav::services
