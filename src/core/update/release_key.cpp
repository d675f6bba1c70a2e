/*
 * Wraps OpenSSL for both sides of the release signature. The free functions hash, verify and
 * choose trusted keys; SigningKey owns a private key and produces the manifest and the detached
 * archive signature that the verifying side expects. Both sides build the archive message through
 * archive_signed_message, and both identify a key through key_id, so a change to either function
 * invalidates signatures already made. OpenSSL objects sit in smart pointers, and a key is
 * released from its pointer just as a SigningKey takes it over.
 */
#include "core/update/release_key.h"

#include "core/config.h"
#include "core/services/base64.h"
#include "core/unique_fd.h"
#include "core/update/ed25519_point.h"
#include "core/update/manifest.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <memory>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <stdexcept>
#include <utility>

namespace tav::update {

namespace fs = std::filesystem;

namespace {

using PkeyPtr = std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)>;
using MdCtxPtr = std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)>;
using BioPtr = std::unique_ptr<BIO, decltype(&BIO_free)>;

const unsigned char* bytes(std::string_view s) {
    return reinterpret_cast<const unsigned char*>(s.data());
}

std::string sha256(std::string_view data) {
    unsigned char out[32];
    unsigned int len = 0;
    EVP_Digest(data.data(), data.size(), out, &len, EVP_sha256(), nullptr);
    return std::string(reinterpret_cast<char*>(out), len);
}

EVP_PKEY* as_pkey(void* key) {
    return static_cast<EVP_PKEY*>(key);
}

} // namespace

// Lengths are checked first because the code below takes 32 key bytes and the first 32 signature
// bytes, R, without further tests. Each failure, including one inside OpenSSL, gives false.
bool ed25519_verify(std::string_view public_key, std::string_view message,
                    std::string_view signature) {
    if (public_key.size() != 32 || signature.size() != 64) {
        return false;
    }
    // A weak key or R would let one constant signature pass for every message.
    if (!is_strong_ed25519_point(public_key) || !is_strong_ed25519_point(signature.substr(0, 32))) {
        return false;
    }
    PkeyPtr key(EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, bytes(public_key), 32),
                &EVP_PKEY_free);
    MdCtxPtr ctx(EVP_MD_CTX_new(), &EVP_MD_CTX_free);
    // No digest is named because Ed25519 does its own hashing; OpenSSL therefore takes the whole
    // message in the single EVP_DigestVerify call.
    if (!key || !ctx ||
        EVP_DigestVerifyInit(ctx.get(), nullptr, nullptr, nullptr, key.get()) != 1) {
        return false;
    }
    return EVP_DigestVerify(ctx.get(), bytes(signature), signature.size(), bytes(message),
                            message.size()) == 1;
}

// An empty file is not an error and yields the digest of zero bytes; a file that cannot be opened
// throws.
std::string sha256_of_file(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    MdCtxPtr ctx(EVP_MD_CTX_new(), &EVP_MD_CTX_free);
    if (!in || !ctx || EVP_DigestInit_ex(ctx.get(), EVP_sha256(), nullptr) != 1) {
        throw std::runtime_error("Could not read " + path.string() + ".");
    }
    char buffer[8192];
    // The last read usually comes up short and sets the fail flag, yet its bytes still count. A
    // file of 10000 bytes gives pieces of 8192 and 1808.
    while (in) {
        in.read(buffer, sizeof buffer);
        EVP_DigestUpdate(ctx.get(), buffer, static_cast<std::size_t>(in.gcount()));
    }
    // Reaching the end sets eof and fail as well, so bad() is what tells a real read error from a
    // normal end.
    if (in.bad()) {
        throw std::runtime_error("Could not read " + path.string() + ".");
    }
    unsigned char out[32];
    unsigned int len = 0;
    EVP_DigestFinal_ex(ctx.get(), out, &len);
    return std::string(reinterpret_cast<char*>(out), len);
}

std::string to_hex(std::string_view data) {
    static const char digits[] = "0123456789abcdef";
    std::string out;
    out.reserve(data.size() * 2);
    // The unsigned type matters: a negative char would index outside the table. Byte 0xAB becomes
    // "ab".
    for (const unsigned char c : data) {
        out += digits[c >> 4];
        out += digits[c & 15];
    }
    return out;
}

// Hashes the base64 text as written, not the decoded key, so the same key spelled differently gets
// another id. Ten digits cover the first five digest bytes.
std::string key_id(std::string_view public_key_b64) {
    std::string id = to_hex(sha256(public_key_b64)).substr(0, 10);
    for (char& c : id) {
        c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    }
    return id;
}

// An empty current key is left out and repeated keys are dropped. Whether a key is usable is not
// tested here; that is the job of usable_public_key.
std::vector<std::string> trusted_public_keys() {
    std::vector<std::string> keys;
    const std::string current = config::get_string("UPDATE_PUBLIC_KEY");
    if (!current.empty()) {
        keys.push_back(current);
    }
    const Json previous = config::get("UPDATE_PREVIOUS_PUBLIC_KEYS");
    if (previous.is_array()) {
        for (const auto& key : previous) {
            if (key.is_string() &&
                std::find(keys.begin(), keys.end(), key.get<std::string>()) == keys.end()) {
                keys.push_back(key.get<std::string>());
            }
        }
    }
    return keys;
}

std::optional<std::string> usable_public_key(std::string_view public_key_b64) {
    auto key = services::decode_base64_strict(public_key_b64);
    if (!key || !is_strong_ed25519_point(*key)) {
        return std::nullopt;
    }
    return key;
}

std::string archive_signed_message(std::string_view digest) {
    return std::string(ARCHIVE_DOMAIN) + std::string(digest);
}

SigningKey SigningKey::generate(const fs::path& path) {
    PkeyPtr key(EVP_PKEY_Q_keygen(nullptr, nullptr, "ED25519"), &EVP_PKEY_free);
    if (!key) {
        throw std::runtime_error("Could not make a new key pair.");
    }
    // The PEM text is built in memory first, so a failed encoding leaves no file behind.
    BioPtr bio(BIO_new(BIO_s_mem()), &BIO_free);
    if (!bio || PEM_write_bio_PrivateKey(bio.get(), key.get(), nullptr, nullptr, 0, nullptr,
                                         nullptr) != 1) {
        throw std::runtime_error("Could not write the private key.");
    }
    char* data = nullptr;
    // `data` points into the buffer owned by `bio`, which must outlive the write below.
    const long size = BIO_get_mem_data(bio.get(), &data);
    UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (!fd) {
        throw std::runtime_error("Could not create " + path.string() + ": " + std::strerror(errno) +
                                 ".");
    }
    if (::write(fd.get(), data, static_cast<std::size_t>(size)) != size || ::fsync(fd.get()) != 0) {
        // errno is saved first because closing and removing the file can change it. The removal
        // keeps a partial key from staying on disk and blocking the next exclusive create.
        const int error = errno;
        fd.reset();
        fs::remove(path);
        throw std::runtime_error("Could not write " + path.string() + ": " + std::strerror(error) +
                                 ".");
    }
    return SigningKey(key.release());
}

SigningKey SigningKey::load(const fs::path& path) {
    std::unique_ptr<FILE, decltype(&std::fclose)> file(std::fopen(path.c_str(), "rb"),
                                                       &std::fclose);
    if (!file) {
        throw std::runtime_error("Could not open the private key " + path.string() + ": " +
                                 std::strerror(errno) + ".");
    }
    PkeyPtr key(PEM_read_PrivateKey(file.get(), nullptr, nullptr, nullptr), &EVP_PKEY_free);
    // A PEM file can hold other kinds of private key, such as RSA, so the type is checked as well.
    if (!key || EVP_PKEY_get_id(key.get()) != EVP_PKEY_ED25519) {
        throw std::runtime_error(path.string() + " does not hold an Ed25519 private key.");
    }
    return SigningKey(key.release());
}

// The source is left with a null key, which its destructor can pass to EVP_PKEY_free without
// effect.
SigningKey::SigningKey(SigningKey&& other) noexcept : key_(std::exchange(other.key_, nullptr)) {}

SigningKey& SigningKey::operator=(SigningKey&& other) noexcept {
    // The swap hands the old key to `other`, whose destructor frees it; assigning an object to
    // itself changes nothing.
    std::swap(key_, other.key_);
    return *this;
}

SigningKey::~SigningKey() {
    EVP_PKEY_free(as_pkey(key_));
}

std::string SigningKey::sign(std::string_view message) const {
    MdCtxPtr ctx(EVP_MD_CTX_new(), &EVP_MD_CTX_free);
    std::string signature(64, '\0');
    // `len` goes in as the buffer's capacity and comes back as the number of bytes written.
    std::size_t len = signature.size();
    if (!ctx || EVP_DigestSignInit(ctx.get(), nullptr, nullptr, nullptr, as_pkey(key_)) != 1 ||
        EVP_DigestSign(ctx.get(), reinterpret_cast<unsigned char*>(signature.data()), &len,
                       bytes(message), message.size()) != 1 ||
        len != 64) {
        throw std::runtime_error("Could not sign with the private key.");
    }
    return signature;
}

std::string SigningKey::public_key_b64() const {
    std::string raw(32, '\0');
    std::size_t len = raw.size();
    if (EVP_PKEY_get_raw_public_key(as_pkey(key_), reinterpret_cast<unsigned char*>(raw.data()),
                                    &len) != 1 ||
        len != 32) {
        throw std::runtime_error("Could not read the public half of the key.");
    }
    return services::encode_base64(raw);
}

std::string SigningKey::sign_manifest(const Json& payload) const {
    // The signature covers these exact bytes, so the text is stored as a string in the manifest.
    // Writing the payload out again with other spacing would no longer match.
    const std::string signed_text = std::string(MANIFEST_DOMAIN) + payload.dump(2);
    Json manifest = Json::object();
    manifest["signed"] = signed_text;
    manifest["signature"] = services::encode_base64(sign(signed_text));
    return manifest.dump(2) + "\n";
}

std::string SigningKey::sign_archive(const fs::path& archive) const {
    // Signs the domain text and the digest, not the archive's bytes, so the archive is never held
    // in memory as a whole.
    const std::string signature = sign(archive_signed_message(sha256_of_file(archive)));
    return key_id(public_key_b64()) + "\n" + services::encode_base64(signature) + "\n";
}

} // namespace tav::update
