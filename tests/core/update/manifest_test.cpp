/*
 * Builds update manifests signed with a fresh Ed25519 key, changes one part at a time, and checks
 * whether verify_signed_manifest gives back the payload or throws, and with which message. Because
 * the messages are compared, the tests also pin the order of the checks: key, signature, prefix,
 * payload, then agreement with the outer members. Keys come either from the caller's argument or
 * from the shared config, which is put back to its defaults after each test. Further tests call
 * the steps beneath directly: the raw signature check, the test for weak keys, expiry times and
 * key files.
 */
#include "core/config.h"
#include "core/services/base64.h"
#include "core/update/ed25519_point.h"
#include "core/update/manifest.h"
#include "core/update/release_key.h"
#include "support/temp_dir.h"

#include <gtest/gtest.h>
#include <memory>
#include <openssl/evp.h>

namespace tav::update {
namespace {

namespace fs = std::filesystem;

// Reads two hex digits per output byte, so "d75a" becomes the bytes 0xd7 and 0x5a. An odd digit at
// the end is dropped without an error, and a pair such as "zz" makes std::stoi throw.
std::string from_hex(std::string_view hex) {
    std::string out;
    for (std::size_t i = 0; i + 1 < hex.size(); i += 2) {
        out += static_cast<char>(std::stoi(std::string(hex.substr(i, 2)), nullptr, 16));
    }
    return out;
}

// RFC 8032, section 7.1, test 1: the empty message.
const std::string kRfcKey =
    from_hex("d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a");
// 128 digits give 64 bytes: R in the first 32, S in the last 32. The tests below that replace or
// flip part of a signature rely on this layout.
const std::string kRfcSignature =
    from_hex("e5564300c360ac729086e2cc806e828a84877f1eb8e5d974d873e065224901555fb8821590a33bacc6"
             "1e39701cf9b46bd25bf5f0595bbe24655141438e7a100b");

// GoogleTest builds a new fixture object for each test, so every test gets its own folder, key
// pair and payload; only config is shared between them.
class ManifestTest : public ::testing::Test {
protected:
    // Runs even after a failed assertion. Without it an UPDATE_PUBLIC_KEY set by one test would
    // still be there for the next, and BuiltInKeysAreSoundOrAbsent has to see the defaults.
    void TearDown() override { config::reset_to_defaults(); }

    // A manifest whose `signed` is `signed_text`, signed with the test key, with extra members.
    std::string manifest(const std::string& signed_text, Json extra = Json::object()) const {
        Json m = Json::object();
        m["signed"] = signed_text;
        m["signature"] = services::encode_base64(key.sign(signed_text));
        // The extras sit outside the signed text, so the signature still holds and a conflicting
        // version or url gets as far as the comparison with the payload. They are written last, so
        // an extra called "signed" or "signature" would replace the real one.
        for (const auto& [k, v] : extra.items()) {
            m[k] = v;
        }
        return m.dump();
    }
    // The prefix is part of the signed bytes, so a signature made for another purpose can't be
    // passed off as one for an update.
    std::string payload_text(const Json& payload) const {
        return std::string(MANIFEST_DOMAIN) + payload.dump();
    }

    // Members are initialised in the order they are declared: the folder must exist before the key
    // file is written into it, and the key before its public half is read. Keep this order.
    test::TempDir dir;
    SigningKey key = SigningKey::generate(dir / "release.pem");
    std::string public_key = key.public_key_b64();
    // Has no "expires" member; the expiry test uses that as its case of a manifest without a date.
    Json payload = Json{{"version", "0.2.0"}, {"url", "https://h/x.tar.gz"}, {"sha256", "ab"}};
};

TEST_F(ManifestTest, RfcTestVectorOneVerifies) {
    EXPECT_TRUE(ed25519_verify(kRfcKey, "", kRfcSignature));
    std::string flipped = kRfcSignature;
    // Changes a single bit, in the R half, and leaves the length at 64, so the refusal can't come
    // from a length check.
    flipped[10] ^= 1;
    EXPECT_FALSE(ed25519_verify(kRfcKey, "", flipped));
    EXPECT_FALSE(ed25519_verify(kRfcKey, "x", kRfcSignature));

    // Through the manifest check: the signature over the empty text holds, so the refusal comes
    // from the steps after it.
    Json m = {{"signed", ""}, {"signature", services::encode_base64(kRfcSignature)}};
    const std::string rfc_key_b64 = services::encode_base64(kRfcKey);
    // EXPECT_THROW sees only the type, so the inner handler compares the message and rethrows for
    // the outer check. The message matters here: a failed signature would throw the same type.
    EXPECT_THROW(
        {
            try {
                verify_signed_manifest(m.dump(), rfc_key_b64, std::string());
            } catch (const ManifestSignatureInvalid& e) {
                EXPECT_STREQ(e.what(), "The signed part of the update manifest is malformed.");
                throw;
            }
        },
        ManifestSignatureInvalid);
}

TEST_F(ManifestTest, GenuineManifestGivesItsPayload) {
    config::set("UPDATE_PUBLIC_KEY", public_key);
    // With no key argument, the key comes from the config value set just above.
    EXPECT_EQ(verify_signed_manifest(manifest(payload_text(payload))), payload);
    // Members outside agree, or are absent: accepted; reordering and re-indenting change nothing.
    const std::string text = payload_text(payload);
    Json outer = Json::object();
    outer["version"] = "0.2.0";
    outer["note"] = "ignored";
    // Blanks around the base64 are accepted, whereas a line break inside it is refused in the next
    // test.
    outer["signature"] = "  " + services::encode_base64(key.sign(text)) + " \n";
    outer["signed"] = text;
    // Indenting changes only the outer JSON. The "signed" string parses back to the same bytes,
    // and those are what the signature covers.
    EXPECT_EQ(verify_signed_manifest(outer.dump(4)), payload);
    // An empty domain passed by the caller is used as given.
    EXPECT_EQ(verify_signed_manifest(manifest(payload.dump()), public_key, std::string()), payload);
}

TEST_F(ManifestTest, EveryRefusalHasItsKindAndMessage) {
    const std::string good_text = payload_text(payload);
    const std::string good_sig = services::encode_base64(key.sign(good_text));
    std::string tampered = manifest(good_text);
    // Base64 has no dots, so the first "0.2.0" found lies in the signed text, not in the
    // signature. The replacement has the same length and leaves valid JSON, so only the signature
    // check can object.
    tampered.replace(tampered.find("0.2.0"), 5, "9.2.0");
    std::string broken_base64 = good_sig;
    // dump() escapes the line break, so the manifest is still valid JSON and the refusal comes
    // from the base64 step.
    broken_base64.insert(20, "\n");
    // The signature really holds for this text; only the prefix is wrong.
    const Json other_domain =
        Json{{"signed", "other/use/v1\n" + payload.dump()},
             {"signature", services::encode_base64(key.sign("other/use/v1\n" + payload.dump()))}};

    struct Case {
        const char* what;
        std::string body;
        // Chooses the expected exception: true for ManifestNotSigned, false for
        // ManifestSignatureInvalid.
        bool not_signed;
        std::string message;
    };
    // Each body passes the steps before the one it aims at. The 63-byte signature is sound base64
    // but one byte short; the broken payloads are signed properly, so they fail only when parsed.
    // In the last row url and sha256 both differ, and the message naming sha256 shows which is
    // compared first. A new check placed between existing ones may change which message a row
    // gets.
    const std::vector<Case> cases = {
        {"not JSON", "{nope", false, "The update manifest is not valid JSON."},
        {"a list", "[1, 2]", false, "The update manifest is not an object."},
        {"legacy members only", R"({"version": "0.2.0", "url": "https://h/x", "sha256": "ab"})",
         true,
         "This update manifest is not signed, so it can't be trusted. Nothing was downloaded."},
        {"signed not text", R"({"signed": 5, "signature": "AA=="})", true,
         "This update manifest is not signed, so it can't be trusted. Nothing was downloaded."},
        {"no signature", Json{{"signed", good_text}}.dump(), true,
         "This update manifest carries no signature, so it can't be trusted. Nothing was "
         "downloaded."},
        {"line break inside the base64",
         Json{{"signed", good_text}, {"signature", broken_base64}}.dump(), false,
         "The update manifest's signature is not valid base64."},
        {"63-byte signature",
         Json{{"signed", good_text},
              {"signature", services::encode_base64(key.sign(good_text).substr(0, 63))}}
             .dump(),
         false, "The update manifest's signature is the wrong length."},
        {"one character changed", tampered, false,
         "The update manifest's signature doesn't match. Either it wasn't published by Marvek or "
         "it was changed on the way here. Nothing was downloaded."},
        {"another use's prefix", other_domain.dump(), false,
         "The update manifest is signed, but not as a Tavelorin update. Nothing was downloaded."},
        {"payload not JSON", manifest(std::string(MANIFEST_DOMAIN) + "{"), false,
         "The signed part of the update manifest is malformed."},
        {"payload a list", manifest(std::string(MANIFEST_DOMAIN) + "[]"), false,
         "The signed part of the update manifest is not an object."},
        {"outer version differs", manifest(good_text, {{"version", "9.9.9"}}), false,
         "The update manifest disagrees with itself about version. Nothing was downloaded."},
        {"outer url differs", manifest(good_text, {{"url", "https://h/y"}, {"sha256", "ab"}}),
         false, "The update manifest disagrees with itself about url. Nothing was downloaded."},
        {"sha256 checked before url", manifest(good_text, {{"url", "u"}, {"sha256", "cd"}}), false,
         "The update manifest disagrees with itself about sha256. Nothing was downloaded."},
    };
    for (const auto& c : cases) {
        try {
            verify_signed_manifest(c.body, public_key);
            // ADD_FAILURE doesn't throw, so the remaining rows still run.
            ADD_FAILURE() << c.what << ": accepted";
        } catch (const ManifestNotSigned& e) {
            EXPECT_TRUE(c.not_signed) << c.what;
            // Compares text, not pointers, because c.message is a std::string. With a plain
            // literal on the right it would have to be EXPECT_STREQ.
            EXPECT_EQ(e.what(), c.message) << c.what;
        } catch (const ManifestSignatureInvalid& e) {
            EXPECT_FALSE(c.not_signed) << c.what;
            EXPECT_EQ(e.what(), c.message) << c.what;
        }
    }
}

TEST_F(ManifestTest, KeyIsCheckedBeforeTheSignature) {
    const std::string body = manifest(payload_text(payload));
    // The body is properly signed, so only the key can be at fault. Text that isn't base64 gets
    // the same message as a key of the wrong size; there is no separate one for it.
    for (const std::string& bad_key :
         std::vector<std::string>{"", "AAAA", public_key + "AAAA", "not base64 at all!!"}) {
        try {
            verify_signed_manifest(body, bad_key);
            ADD_FAILURE() << bad_key;
        } catch (const ManifestSignatureInvalid& e) {
            EXPECT_STREQ(e.what(), "The built-in update key is the wrong length.");
        }
    }
    // Another genuine key: the signature does not hold, whatever the prefix says.
    const SigningKey other = SigningKey::generate(dir / "other.pem");
    EXPECT_THROW(verify_signed_manifest(body, other.public_key_b64()), ManifestSignatureInvalid);
}

// A build from source trusts no key and asks no host; a publisher's build trusts a sound key.
TEST_F(ManifestTest, BuiltInKeysAreSoundOrAbsent) {
    const auto keys = trusted_public_keys();
    // Returns early because keys.front() below needs at least one key.
    if (keys.empty()) {
        EXPECT_FALSE(config::get_bool("UPDATE_CHECK_ENABLED"));
        EXPECT_EQ(config::get_string("UPDATE_CHECK_URL"), "");
        return;
    }
    for (const auto& k : keys) {
        EXPECT_TRUE(usable_public_key(k).has_value()) << k;
    }
    // The configured id must match the first trusted key, so replacing that key means updating
    // UPDATE_TEAM_ID as well.
    EXPECT_EQ(key_id(keys.front()), config::get_string("UPDATE_TEAM_ID"));
}

// Under the identity key (0x01 then zeros) the signature R = identity, S = 0 holds for every
// message in plain OpenSSL; here it holds for none, and so does every other weak key.
TEST_F(ManifestTest, WeakKeysCannotVouchForAForgery) {
    // The '0' here is a hex digit, two to a byte: 64 digits make 32 bytes. The '\0' on the next
    // line is a whole byte already.
    const std::string identity = from_hex("01" + std::string(62, '0'));
    // Verification asks whether S·B = R + h·A. With A and R both the identity and S = 0, each side
    // is the identity whatever the hash h is, so the message plays no part.
    const std::string forged = identity + std::string(32, '\0');
    const std::string identity_b64 = services::encode_base64(identity);
    ASSERT_EQ(identity_b64, "AQAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA=");

    std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> raw(
        EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr,
                                    reinterpret_cast<const unsigned char*>(identity.data()), 32),
        &EVP_PKEY_free);
    std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), &EVP_MD_CTX_free);
    // The digest argument stays null because Ed25519 does its own hashing; OpenSSL refuses a
    // digest named here.
    ASSERT_EQ(EVP_DigestVerifyInit(ctx.get(), nullptr, nullptr, nullptr, raw.get()), 1);
    const std::string message = "any message at all";
    // Establishes the premise: the library by itself accepts this signature, so the refusal that
    // follows must come from our own check.
    EXPECT_EQ(EVP_DigestVerify(ctx.get(), reinterpret_cast<const unsigned char*>(forged.data()), 64,
                               reinterpret_cast<const unsigned char*>(message.data()),
                               message.size()),
              1)
        << "OpenSSL itself no longer accepts the forgery";
    EXPECT_FALSE(ed25519_verify(identity, message, forged));

    // The whole road: a forged manifest under the identity key is refused, as is the key.
    const std::string signed_text = payload_text(payload);
    const Json forged_manifest = {{"signed", signed_text},
                                  {"signature", services::encode_base64(forged)}};
    config::set("UPDATE_PUBLIC_KEY", identity_b64);
    try {
        verify_signed_manifest(forged_manifest.dump());
        ADD_FAILURE() << "a forged manifest was accepted";
    } catch (const ManifestSignatureInvalid& e) {
        EXPECT_STREQ(e.what(), "The built-in update key is not a valid Ed25519 public key, so "
                               "nothing signed with it can be trusted. Nothing was downloaded.");
    }

    // The eight points of small order (each y, with both signs of x where x is not 0),
    // encodings that are not canonical, and a y that is on no point of the curve.
    const std::string p_minus_1 =
        "ecffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff7f";
    // Bytes run from lowest to highest, and the top bit of the last one is the sign of x. That is
    // why entries come in pairs such as ...fc05 and ...fc85: the same y with the other sign.
    const std::vector<std::string> weak = {
        "0100000000000000000000000000000000000000000000000000000000000000",
        p_minus_1,
        "0000000000000000000000000000000000000000000000000000000000000000",
        "0000000000000000000000000000000000000000000000000000000000000080",
        "26e8958fc2b227b045c3f489f2ef98f0d5dfac05d3c63339b13802886d53fc05",
        "26e8958fc2b227b045c3f489f2ef98f0d5dfac05d3c63339b13802886d53fc85",
        "c7176a703d4dd84fba3c0b760d10670f2a2053fa2c39ccc64ec7fd7792ac037a",
        "c7176a703d4dd84fba3c0b760d10670f2a2053fa2c39ccc64ec7fd7792ac03fa",
        "edffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff7f", // p: 0, not canonical
        "eeffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff7f", // p + 1: 1
        "0100000000000000000000000000000000000000000000000000000000000080", // x = 0, sign set
        "0200000000000000000000000000000000000000000000000000000000000000", // not on the curve
    };
    for (const auto& hex : weak) {
        EXPECT_FALSE(is_strong_ed25519_point(from_hex(hex))) << hex;
        EXPECT_FALSE(usable_public_key(services::encode_base64(from_hex(hex)))) << hex;
    }
    // Sound keys must pass; otherwise a check that refused everything would satisfy the loop
    // above.
    EXPECT_TRUE(is_strong_ed25519_point(kRfcKey));
    EXPECT_TRUE(is_strong_ed25519_point(*services::decode_base64_strict(public_key)));
    // A genuine signature with its R swapped for a small-order point fails before OpenSSL runs.
    std::string small_r = key.sign(message);
    // Only R is replaced; S and the total of 64 bytes stay as they were.
    small_r.replace(0, 32, identity);
    EXPECT_FALSE(ed25519_verify(*services::decode_base64_strict(public_key), message, small_r));
}

TEST_F(ManifestTest, ExpiryDatesAreStrictUtcTimes) {
    // A fixed time keeps the result independent of the clock of the machine running the test.
    const auto now = *parse_utc("2026-06-01T12:00:00Z");
    EXPECT_EQ(format_utc(now), "2026-06-01T12:00:00Z");
    EXPECT_FALSE(check_manifest_not_expired(payload, now));
    EXPECT_TRUE(check_manifest_not_expired({{"expires", "2026-06-01T12:00:01Z"}}, now));
    // The first row expires exactly at now and is already refused, while one second later was
    // accepted above. The others fail as dates: 30 February doesn't exist, an offset isn't
    // accepted in place of Z, and a number isn't text.
    const std::vector<std::pair<Json, std::string>> refused = {
        {"2026-06-01T12:00:00Z", "The update information has expired (it was valid until "
                                 "2026-06-01T12:00:00Z)."},
        {"2026-02-30T00:00:00Z", "is not a UTC date and time"},
        {"2026-07-01T12:00:00+02:00", "is not a UTC date and time"},
        {"next week", "is not a UTC date and time"},
        {20260701, "is not a UTC date and time"},
    };
    for (const auto& [expires, message] : refused) {
        try {
            check_manifest_not_expired({{"expires", expires}}, now);
            ADD_FAILURE() << expires.dump();
        } catch (const ManifestSignatureInvalid& e) {
            EXPECT_NE(std::string(e.what()).find(message), std::string::npos) << e.what();
        }
    }
}

TEST_F(ManifestTest, AnyListedKeyVerifiesAndNoOther) {
    const SigningKey second = SigningKey::generate(dir / "second.pem");
    const SigningKey stranger = SigningKey::generate(dir / "stranger.pem");
    config::set("UPDATE_PUBLIC_KEY", public_key);
    config::set("UPDATE_PREVIOUS_PUBLIC_KEYS", Json::array({second.public_key_b64()}));
    // The current key comes first, then the previous ones in their listed order.
    EXPECT_EQ(trusted_public_keys(),
              (std::vector<std::string>{public_key, second.public_key_b64()}));
    EXPECT_EQ(verify_signed_manifest(second.sign_manifest(payload)), payload);
    EXPECT_THROW(verify_signed_manifest(stranger.sign_manifest(payload)), ManifestSignatureInvalid);
    // A key given by the caller is the only one tried.
    EXPECT_THROW(verify_signed_manifest(second.sign_manifest(payload), public_key),
                 ManifestSignatureInvalid);
}

TEST_F(ManifestTest, ReleaseToolingWritesWhatTheCheckAccepts) {
    config::set("UPDATE_PUBLIC_KEY", public_key);
    EXPECT_EQ(verify_signed_manifest(key.sign_manifest(payload)), payload);
    // Loading the file must give the same key pair, since later releases are signed from the file
    // alone.
    const SigningKey reloaded = SigningKey::load(dir / "release.pem");
    EXPECT_EQ(reloaded.public_key_b64(), public_key);
    // The mask keeps just the nine read, write and execute bits, which must come to 0600: nobody
    // but the owner can read the private key.
    EXPECT_EQ(fs::status(dir / "release.pem").permissions() & fs::perms::all,
              fs::perms::owner_read | fs::perms::owner_write);
    // The private key file is never overwritten.
    EXPECT_THROW(SigningKey::generate(dir / "release.pem"), std::runtime_error);
    test::write_text(dir / "not-a-key.pem", "hello");
    EXPECT_THROW(SigningKey::load(dir / "not-a-key.pem"), std::runtime_error);
}

} // namespace
} // namespace tav::update
