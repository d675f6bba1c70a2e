/*
 * Keeps the API key and the model servers' tokens in the Secret Service through libsecret, and
 * mirrors them in two in-memory caches, each under its own mutex. A read first checks under a
 * short limit that the service answers, then looks the item up under a longer one. Whatever comes
 * of it, a failure included, is cached, so the store is not asked again for that item. Saving and
 * deleting go to the store first and change the cache only after that succeeded, so a throw leaves
 * the cache as it was.
 */
#include "core/services/keystore.h"

#include "core/json_io.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <libsecret/secret.h>
#include <mutex>
#include <stdexcept>

namespace tav::services {

namespace {

// Reaching the Secret Service takes milliseconds when it runs; without a bound, a missing HOME or
// a service that never starts costs the D-Bus default of 25 s per call.
constexpr std::chrono::seconds kConnectLimit{10};
// Reading or writing may show the desktop's unlock prompt, so the user needs time to answer it.
constexpr std::chrono::seconds kPromptLimit{180};

// `what` lands in the middle of the sentence, so callers pass a phrase such as "the API key".
std::string no_service_message(const std::string& what) {
    return "No Secret Service is available to keep " + what +
           ": install and unlock a keyring such as GNOME Keyring (sudo apt install "
           "gnome-keyring) or KeePassXC, then try again.";
}

// Items are found by the schema's name and the two attributes, so changing any of these texts
// would leave items already stored out of reach. The entry with a null name ends the attribute
// list.
const SecretSchema* schema() {
    static const SecretSchema s = [] {
        SecretSchema v{};
        v.name = "tavelorin";
        v.flags = SECRET_SCHEMA_NONE;
        v.attributes[0] = {"service", SECRET_SCHEMA_ATTRIBUTE_STRING};
        v.attributes[1] = {"account", SECRET_SCHEMA_ATTRIBUTE_STRING};
        v.attributes[2] = {nullptr, SECRET_SCHEMA_ATTRIBUTE_STRING};
        return v;
    }();
    return &s;
}

// A cancellable that cancels itself once `limit` has passed, so a blocking call returns.
class Deadline {
public:
    explicit Deadline(std::chrono::seconds limit)
        : cancellable_(g_cancellable_new()), timer_([this, limit](std::stop_token stop) {
              std::unique_lock lock(mutex_);
              // The predicate is always false, so spurious wake-ups do not end the wait: only the
              // limit or a stop request does. A stop means the guarded call returned first, and
              // nothing is cancelled.
              cv_.wait_for(lock, stop, limit, [] { return false; });
              if (!stop.stop_requested()) {
                  g_cancellable_cancel(cancellable_);
              }
          }) {}
    // The thread is joined before the unref because it may still be using cancellable_.
    ~Deadline() {
        timer_.request_stop();
        timer_.join();
        g_object_unref(cancellable_);
    }
    Deadline(const Deadline&) = delete;
    Deadline& operator=(const Deadline&) = delete;
    GCancellable* get() const { return cancellable_; }

private:
    GCancellable* cancellable_;
    std::mutex mutex_;
    std::condition_variable_any cv_;
    // Declared last so that the mutex and the condition variable exist before the thread starts
    // and uses them.
    std::jthread timer_;
};

// Owns the GError that a GLib-style call fills in through `&err.error`; it has to be null when
// handed over.
struct ErrorGuard {
    GError* error = nullptr;
    ~ErrorGuard() {
        if (error != nullptr) {
            g_error_free(error);
        }
    }
    std::string message() const {
        return error != nullptr && error->message != nullptr ? repair_utf8(error->message)
                                                             : std::string("unknown error");
    }
    // True when the call was ended through its cancellable, which is how an expired Deadline shows
    // up.
    bool cancelled() const {
        return error != nullptr && g_error_matches(error, G_IO_ERROR, G_IO_ERROR_CANCELLED);
    }
};

// Opens the connection to the Secret Service; false when none answers in time.
bool service_reachable() {
    Deadline deadline(kConnectLimit);
    ErrorGuard err;
    SecretService* service =
        secret_service_get_sync(SECRET_SERVICE_OPEN_SESSION, deadline.get(), &err.error);
    if (service == nullptr) {
        return false;
    }
    g_object_unref(service);
    return true;
}

// An unreachable service, a missing item, an error and an expired limit all give nothing. The two
// limits add up, so a call can take about 190 seconds at worst.
std::optional<std::string> read_store(const char* account = KEY_NAME) {
    if (!service_reachable()) {
        return std::nullopt;
    }
    Deadline deadline(kPromptLimit);
    ErrorGuard err;
    gchar* secret = secret_password_lookup_sync(schema(), deadline.get(), &err.error, "service",
                                                SERVICE_NAME, "account", account, nullptr);
    if (secret == nullptr) {
        return std::nullopt;
    }
    std::string key(secret);
    // The string belongs to libsecret and must go back through its own function, which also wipes
    // it.
    secret_password_free(secret);
    return key;
}

// Writes `secret` under `account`; throws with a sentence that names `what` when refused.
void write_store(const char* account, const std::string& secret, const char* label,
                 const std::string& what) {
    if (!service_reachable()) {
        throw std::runtime_error(no_service_message(what));
    }
    Deadline deadline(kPromptLimit);
    ErrorGuard err;
    // The attribute pairs must use the schema's names, and the null pointer ends the variable
    // argument list.
    const gboolean ok = secret_password_store_sync(
        schema(), SECRET_COLLECTION_DEFAULT, label, secret.c_str(), deadline.get(), &err.error,
        "service", SERVICE_NAME, "account", account, nullptr);
    if (!ok) {
        if (err.cancelled()) {
            throw std::runtime_error("The system keyring did not answer in time, so " + what +
                                     " was not saved: unlock the keyring and try again.");
        }
        throw std::runtime_error("The system keyring refused to save " + what + " (" +
                                 err.message() + "): unlock the keyring and try again.");
    }
}

void clear_store(const char* account, const std::string& what) {
    if (!service_reachable()) {
        throw std::runtime_error(no_service_message(what));
    }
    Deadline deadline(kPromptLimit);
    ErrorGuard err;
    // FALSE without an error means there was no item, which is fine.
    secret_password_clear_sync(schema(), deadline.get(), &err.error, "service", SERVICE_NAME,
                               "account", account, nullptr);
    if (err.error != nullptr) {
        throw std::runtime_error("The system keyring could not remove " + what + " (" +
                                 err.message() + "): unlock the keyring and try again.");
    }
}

// Needed beside cached_key because an empty key alone could mean "not read yet" or "none stored".
enum class Slot { NotRead, Read };

// Server tokens by account; an entry exists once the store was read (or written) for it.
std::mutex token_mutex;
std::map<std::string, std::optional<std::string>> token_cache;

std::mutex cache_mutex;
Slot cache_state = Slot::NotRead;
std::optional<std::string> cached_key;
// Atomic so that it can be read without waiting for cache_mutex, which is held during a slow read.
std::atomic<std::size_t> store_reads{0};

} // namespace

// The lock is held across the store read, so callers arriving meanwhile wait and share its result
// instead of starting a second read.
std::optional<std::string> get_api_key() {
    std::lock_guard lock(cache_mutex);
    if (cache_state == Slot::NotRead) {
        ++store_reads;
        try {
            cached_key = read_store();
        } catch (...) {
            cached_key.reset();
        }
        cache_state = Slot::Read;
    }
    return cached_key;
}

std::optional<std::optional<std::string>> try_cached_api_key() {
    std::unique_lock lock(cache_mutex, std::try_to_lock);
    if (!lock.owns_lock() || cache_state == Slot::NotRead) {
        return std::nullopt;
    }
    // The key is wrapped once more: with no key stored, the outer optional is set and the inner
    // one is empty.
    return cached_key;
}

// The lock is taken only after the store has answered, so an unlock prompt does not block readers
// of the cache.
void save_api_key(const std::string& key) {
    write_store(KEY_NAME, key, "Tavelorin Gemini API key", "the API key");
    std::lock_guard lock(cache_mutex);
    cached_key = key;
    cache_state = Slot::Read;
}

void delete_api_key() {
    clear_store(KEY_NAME, "the API key");
    std::lock_guard lock(cache_mutex);
    cached_key.reset();
    cache_state = Slot::Read;
}

// The returned thread joins when destroyed and the read ignores stop requests, so dropping it
// early waits for the read to end.
std::jthread warm_api_key_cache() {
    return std::jthread([] { (void)get_api_key(); });
}

std::size_t api_key_store_reads() {
    return store_reads.load();
}

void set_api_key_cache_for_tests(std::optional<std::string> key, bool read) {
    std::lock_guard lock(cache_mutex);
    cached_key = std::move(key);
    cache_state = read ? Slot::Read : Slot::NotRead;
}

std::string server_token_account(const std::string& origin) {
    return "server_token " + origin;
}

// token_mutex is held during the store read, so a lookup for another origin waits too. A failed
// read is remembered as "no token" until a save or delete for that origin.
std::optional<std::string> get_server_token(const std::string& origin) {
    const std::string account = server_token_account(origin);
    std::lock_guard lock(token_mutex);
    if (const auto it = token_cache.find(account); it != token_cache.end()) {
        return it->second;
    }
    std::optional<std::string> token;
    try {
        token = read_store(account.c_str());
    } catch (...) {
        token.reset();
    }
    token_cache[account] = token;
    return token;
}

void save_server_token(const std::string& origin, const std::string& token) {
    const std::string account = server_token_account(origin);
    write_store(account.c_str(), token, ("Tavelorin model server token for " + origin).c_str(),
                "the server's token");
    std::lock_guard lock(token_mutex);
    token_cache[account] = token;
}

void delete_server_token(const std::string& origin) {
    const std::string account = server_token_account(origin);
    clear_store(account.c_str(), "the server's token");
    std::lock_guard lock(token_mutex);
    // An entry without a token, rather than no entry, lets the next lookup answer without asking
    // the store.
    token_cache[account] = std::nullopt;
}

void set_server_token_cache_for_tests(const std::string& origin, std::optional<std::string> token) {
    std::lock_guard lock(token_mutex);
    token_cache[server_token_account(origin)] = std::move(token);
}

void clear_server_token_cache_for_tests() {
    std::lock_guard lock(token_mutex);
    token_cache.clear();
}

} // namespace tav::services
