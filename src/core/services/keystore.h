// The user's Gemini API key and the optional bearer tokens of model servers in the desktop's
// Secret Service (GNOME Keyring, KWallet, KeePassXC), each read at most once per process and kept
// in memory. Nothing else touches the store.
#pragma once

#include <cstddef>
#include <map>
#include <optional>
#include <string>
#include <thread>

namespace tav::services {

inline constexpr const char* SERVICE_NAME = "tavelorin";
inline constexpr const char* KEY_NAME = "gemini_api_key";

// The stored key, or nothing. Never fails: an unavailable or locked store counts as "no key" and
// is not asked again until a save or delete. The first call may wait for the desktop's unlock
// prompt, so it must not run on the interface thread: see warm_api_key_cache.
std::optional<std::string> get_api_key();

// The key as already read, without ever waiting: nothing when the store has not been read yet
// or a read is under way (the interface thread then starts get_api_key on a worker), otherwise the
// stored key or an empty optional for "no key".
std::optional<std::optional<std::string>> try_cached_api_key();

// Stores the key (creating or replacing the item) and caches it. Throws with one sentence that
// says what to install or unlock when the store refuses; then store and cache are unchanged.
void save_api_key(const std::string& key);

// Removes the stored key (a missing item is fine) and caches "no key". Throws when the store fails.
void delete_api_key();

// Starts the first read on a worker so that later get_api_key calls answer from memory.
[[nodiscard]] std::jthread warm_api_key_cache();

// How many times the store has been read in this process (diagnostics and tests).
std::size_t api_key_store_reads();

// Tests only: put the cache in a given state without touching the store (an absent optional with
// `read` false means "not read yet").
void set_api_key_cache_for_tests(std::optional<std::string> key, bool read = true);

// A model server's bearer token is kept under its own account, one per server origin
// ("server_token https://host:port"), so a token typed for one server is never sent to another.
std::string server_token_account(const std::string& origin);

// The token stored for the server `origin` (as ServerAddress::origin gives it), or nothing. Like
// get_api_key: never fails, may wait for the unlock prompt, so never on the interface thread.
std::optional<std::string> get_server_token(const std::string& origin);

// Stores or replaces the token of `origin`; throws with one sentence when the store refuses.
void save_server_token(const std::string& origin, const std::string& token);

// Removes the token of `origin` (a missing item is fine). Throws when the store fails.
void delete_server_token(const std::string& origin);

// Tests only: seed the token cache for `origin` (an absent token means "none stored").
void set_server_token_cache_for_tests(const std::string& origin, std::optional<std::string> token);
// Tests only: forget every cached token so the next read asks the store again.
void clear_server_token_cache_for_tests();

} // namespace tav::services
