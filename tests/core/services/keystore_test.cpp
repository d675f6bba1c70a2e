/*
 * Checks that the API key and the server tokens survive in a real Secret Service and that the
 * in-process cache spares it repeated reads. The parent test starts this program again for each
 * step and names the step in an environment variable, so a read in a later step cannot be answered
 * from an earlier step's memory. The steps share one private keyring and build on each other, so
 * their order matters. The read counter tells whether an answer came from the cache or from the
 * store.
 */
#include "core/services/keystore.h"

#include "services_support.h"
#include "support/private_keyring.h"

#include <cstdlib>
#include <future>
#include <gmock/gmock.h>

namespace tav::services {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;

// What a child step of this program does, chosen by the parent through the environment.
std::string child_step() {
    // An unset variable gives the empty string, which the step test takes as "not started by the
    // parent" and skips.
    const char* step = std::getenv("TAV_KEYSTORE_STEP");
    return step != nullptr ? step : "";
}

// Two threads asking at once both get "no key".
void expect_no_key_on_two_threads() {
    // Each thread writes its own variable and both are joined before the values are read, so no
    // lock is needed here.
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
        // Saving also fills the cache: the key comes back right after it with 0 reads of the
        // store.
        save_api_key(test::kFakeKey);
        EXPECT_TRUE(get_api_key() == test::kFakeKey);
        EXPECT_EQ(api_key_store_reads(), 0u);
    } else if (step == "read") {
        // Joining the warming thread first makes the count certain: it did the one read, and the
        // two calls after it add none.
        warm_api_key_cache().join();
        EXPECT_TRUE(get_api_key() == test::kFakeKey);
        EXPECT_TRUE(get_api_key() == test::kFakeKey);
        EXPECT_EQ(api_key_store_reads(), 1u);
    } else if (step == "delete") {
        // After a delete the cache knows that there is no key, so the next call answers without a
        // read. Deleting a key that is already gone is not an error.
        delete_api_key();
        EXPECT_FALSE(get_api_key().has_value());
        EXPECT_EQ(api_key_store_reads(), 0u);
        EXPECT_NO_THROW(delete_api_key());
    } else if (step == "token-save") {
        // Each server keeps its own token, apart from the Gemini key.
        save_server_token("http://127.0.0.1:8080", test::kFakeKey);
        save_server_token("https://models.example.org:443", "other");
        EXPECT_FALSE(get_api_key().has_value());
    } else if (step == "token-read") {
        EXPECT_TRUE(get_server_token("http://127.0.0.1:8080") == test::kFakeKey);
        EXPECT_TRUE(get_server_token("https://models.example.org:443") == std::string("other"));
        // The port is part of a token's identity: 8081 gets nothing although 8080 on the same host
        // has a token.
        EXPECT_FALSE(get_server_token("http://127.0.0.1:8081").has_value());
        delete_server_token("http://127.0.0.1:8080");
        EXPECT_FALSE(get_server_token("http://127.0.0.1:8080").has_value());
    } else if (step == "token-gone") {
        // Runs in a later process, so it shows that the delete reached the store and took only the
        // one token with it.
        EXPECT_FALSE(get_server_token("http://127.0.0.1:8080").has_value());
        EXPECT_TRUE(get_server_token("https://models.example.org:443") == std::string("other"));
    } else if (step == "read-none") {
        // "No key" is cached as well: two threads at once and one later call make a single read
        // together.
        expect_no_key_on_two_threads();
        EXPECT_FALSE(get_api_key().has_value());
        EXPECT_EQ(api_key_store_reads(), 1u);
    } else if (step == "no-service") {
        // A lookup that fails because no service exists is remembered too, so the count stays at 1
        // to the end of this step.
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
        // The failed save must not leave the key in the cache, or it would seem stored until the
        // program ends.
        EXPECT_FALSE(get_api_key().has_value());
        // Without a service a delete throws, unlike the delete of a missing key in a working
        // store.
        EXPECT_THROW(delete_api_key(), std::runtime_error);
        EXPECT_EQ(api_key_store_reads(), 1u);
    } else {
        FAIL() << "unknown step " << step;
    }
}

// Runs one step in a fresh process and checks its outcome. env is taken by value because the step
// name is added to it.
void run_step(const std::string& step, std::vector<std::pair<std::string, std::string>> env,
              double timeout_s = 60) {
    // The children inherit the rest of our environment: no desktop, so no prompt can appear.
    ::unsetenv("DISPLAY");
    ::unsetenv("WAYLAND_DISPLAY");
    env.emplace_back("TAV_KEYSTORE_STEP", step);
    const auto result = test::run_self("KeystoreChild.DISABLED_Step", env, timeout_s);
    const std::string out = result.stdout_data.value_or("") + result.stderr_data.value_or("");
    EXPECT_EQ(result.exit_status, 0) << step << ":\n" << out;
    // An exit status of 0 is not enough: a skipped test, or a filter that matches nothing, also
    // ends with 0. This line appears only when the one test really ran and passed.
    EXPECT_THAT(out, HasSubstr("[  PASSED  ] 1 test")) << step;
    EXPECT_EQ(out.find(test::kFakeKey), std::string::npos) << "the key reached the output";
}

TEST(Keystore, SavesReadsInAFreshProcessAndDeletesOnARealSecretService) {
    std::unique_ptr<test::PrivateKeyring> keyring;
    try {
        keyring = std::make_unique<test::PrivateKeyring>();
    } catch (const std::exception& e) {
        // FAIL returns from the test, so the steps below never use an empty keyring pointer.
        FAIL() << "no private Secret Service (scripts/install-deps installs dbus and "
                  "gnome-keyring): "
               << e.what();
    }
    // Each step relies on what the one before left in the keyring. token-save, for example,
    // expects no API key, which holds only because delete has run.
    run_step("save", keyring->environment());
    run_step("read", keyring->environment());
    run_step("delete", keyring->environment());
    run_step("read-none", keyring->environment());
    run_step("token-save", keyring->environment());
    run_step("token-read", keyring->environment());
    run_step("token-gone", keyring->environment());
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
    // Other tests in this process may already have read the store, so the count is compared with
    // its value at the start and not with 0.
    const std::size_t before = api_key_store_reads();
    set_api_key_cache_for_tests(std::string("cached"));
    EXPECT_TRUE(get_api_key() == std::string("cached"));
    // An empty value seeded on purpose is an answer in itself, "no key", and must not send the
    // call to the store.
    set_api_key_cache_for_tests(std::nullopt);
    EXPECT_FALSE(get_api_key().has_value());
    EXPECT_EQ(api_key_store_reads(), before);
    set_api_key_cache_for_tests(std::nullopt, false);
}

} // namespace
} // namespace tav::services
