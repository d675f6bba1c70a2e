// Update manifests come from the network. Bytes are checked as a manifest under a test key (the
// seeds carry manifests signed with it, so whole genuine manifests are mutated too); then the same
// manifest is signed afresh with that key and checked again, so that every step after the
// signature sees fuzzed text as well. Only the two manifest errors ever come out, a freshly signed
// manifest never fails on its signature, and an accepted payload signed again by the release
// tooling is accepted as the same payload.
#include "core/services/base64.h"
#include "core/update/manifest.h"
#include "core/update/release_key.h"
#include "core/update/updater.h"
#include "harness_support.h"

#include <cstdio>
#include <memory>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <optional>

namespace {

using tav::update::Json;

// The test key's private half: text that anyone can read, so it signs nothing but test input.
// fuzz/make-seeds signs its manifests with the same key.
constexpr std::string_view kTestKeySeed = "tavelorin fuzz harness test key!";

std::optional<tav::update::SigningKey> g_key;
std::string g_public_key;

// The release tooling loads keys from PEM files: the test key is written as one and loaded back.
tav::update::SigningKey load_test_key() {
    std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key(
        EVP_PKEY_new_raw_private_key(EVP_PKEY_ED25519, nullptr,
                                     reinterpret_cast<const unsigned char*>(kTestKeySeed.data()),
                                     kTestKeySeed.size()),
        &EVP_PKEY_free);
    const auto path = tav::fuzz::scratch_folder() / "test-key.pem";
    std::unique_ptr<FILE, decltype(&std::fclose)> file(std::fopen(path.c_str(), "wb"),
                                                       &std::fclose);
    tav::fuzz::require(
        key && file &&
            PEM_write_PrivateKey(file.get(), key.get(), nullptr, nullptr, 0, nullptr, nullptr) == 1,
        "could not write the test key");
    file.reset();
    return tav::update::SigningKey::load(path);
}

bool mentions(const std::string& text, std::string_view word) {
    return text.find(word) != std::string::npos;
}

void check(const std::string& body, bool freshly_signed) {
    using namespace tav;
    Json payload;
    try {
        payload = update::verify_signed_manifest(body, g_public_key);
    } catch (const update::ManifestNotSigned&) {
        fuzz::require(!freshly_signed, "a signed manifest was called unsigned");
        return;
    } catch (const update::ManifestSignatureInvalid& e) {
        fuzz::require(!freshly_signed ||
                          !(mentions(e.what(), "signature") || mentions(e.what(), "key")),
                      "a freshly signed manifest failed on its signature");
        return;
    }
    fuzz::require(payload.is_object(), "an accepted payload is not an object");
    // The update check compares the offered version with its own.
    if (const auto version = payload.find("version"); version != payload.end()) {
        fuzz::require(!update::parse_version(*version).empty(), "a version parsed to nothing");
    }
    fuzz::require(update::verify_signed_manifest(g_key->sign_manifest(payload), g_public_key) ==
                      payload,
                  "a payload signed again by the release tooling reads back differently");
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    g_key.emplace(load_test_key());
    g_public_key = g_key->public_key_b64();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace tav;
    const std::string body(fuzz::as_text(data, size));
    check(body, false);

    Json outer;
    try {
        outer = Json::parse(body);
    } catch (const Json::exception&) {
        return 0;
    }
    if (!outer.is_object() || !outer.contains("signed") || !outer["signed"].is_string()) {
        return 0;
    }
    const std::string signed_text = outer["signed"];
    outer["signature"] = services::encode_base64(g_key->sign(signed_text));
    check(outer.dump(), true);
    return 0;
}
