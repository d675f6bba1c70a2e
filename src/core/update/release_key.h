// The publisher's Ed25519 key: verifying what it signed (manifests, release archives), and, for
// the release tooling, making a key pair and signing with its private half.
#pragma once

#include <filesystem>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tav::update {

using Json = nlohmann::ordered_json;

// What a release archive's detached signature covers: this text, then the archive's raw SHA-256
// digest. The prefix keeps a signature made for one use from being accepted for another.
inline constexpr std::string_view ARCHIVE_DOMAIN = "tavelorin/release-archive/v1\n";

// Ed25519 (RFC 8032) verification; false for a key that is not 32 bytes or a signature that is
// not 64 bytes, and for a key or a signature's R that is not a point of large order (under those
// a forged signature could hold).
bool ed25519_verify(std::string_view public_key, std::string_view message,
                    std::string_view signature);

// The raw SHA-256 digest of a file, read in 8 KiB pieces. Throws std::runtime_error when the file
// cannot be read.
std::string sha256_of_file(const std::filesystem::path& path);
std::string to_hex(std::string_view bytes);

// A key's short name: the first ten hexadecimal digits (upper case) of the SHA-256 of its base64
// text. The build computes the same from the configured key, so the two always agree.
std::string key_id(std::string_view public_key_b64);

// The release keys this build trusts, current first: UPDATE_PUBLIC_KEY, then the keys of
// UPDATE_PREVIOUS_PUBLIC_KEYS (kept for one release cycle while a new key takes over).
std::vector<std::string> trusted_public_keys();
// The 32 raw bytes of a base64 public key, or nothing when the text is not strict base64 of a
// point Ed25519 may trust.
std::optional<std::string> usable_public_key(std::string_view public_key_b64);

// The message an archive signature covers, given the archive's raw digest.
std::string archive_signed_message(std::string_view digest);

// A private key loaded from its PEM file, for the release tooling only.
class SigningKey {
public:
    // Makes a new key pair and writes the private key as PEM to `path`, created exclusively and
    // readable by the owner alone. Throws std::runtime_error when the file exists or cannot be
    // written.
    static SigningKey generate(const std::filesystem::path& path);
    // Throws std::runtime_error when the file is missing or holds no Ed25519 private key.
    static SigningKey load(const std::filesystem::path& path);

    SigningKey(const SigningKey&) = delete;
    SigningKey& operator=(const SigningKey&) = delete;
    SigningKey(SigningKey&&) noexcept;
    SigningKey& operator=(SigningKey&&) noexcept;
    ~SigningKey();

    std::string sign(std::string_view message) const; // 64 bytes
    std::string public_key_b64() const;

    // A manifest whose signed text is the domain prefix and `payload` written as JSON.
    std::string sign_manifest(const Json& payload) const;
    // The detached signature file of an archive: the key id on the first line, the base64
    // signature on the second.
    std::string sign_archive(const std::filesystem::path& archive) const;

private:
    explicit SigningKey(void* key) : key_(key) {}
    void* key_ = nullptr; // EVP_PKEY
};

} // namespace tav::update
