#include "core/config.h"
#include "core/services/base64.h"
#include "core/update/manifest.h"
#include "core/update/release_key.h"
#include "support/temp_dir.h"

#include <gtest/gtest.h>

namespace tav::update {
namespace {

namespace fs = std::filesystem;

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
const std::string kRfcSignature =
    from_hex("e5564300c360ac729086e2cc806e828a84877f1eb8e5d974d873e065224901555fb8821590a33bacc6"
             "1e39701cf9b46bd25bf5f0595bbe24655141438e7a100b");

class ManifestTest : public ::testing::Test {
protected:
    void TearDown() override { config::reset_to_defaults(); }

    // A manifest whose `signed` is `signed_text`, signed with the test key, with extra members.
    std::string manifest(const std::string& signed_text, Json extra = Json::object()) const {
        Json m = Json::object();
        m["signed"] = signed_text;
        m["signature"] = services::encode_base64(key.sign(signed_text));
        for (const auto& [k, v] : extra.items()) {
            m[k] = v;
        }
        return m.dump();
    }
    std::string payload_text(const Json& payload) const {
        return std::string(MANIFEST_DOMAIN) + payload.dump();
    }

    test::TempDir dir;
    SigningKey key = SigningKey::generate(dir / "release.pem");
    std::string public_key = key.public_key_b64();
    Json payload = Json{{"version", "0.2.0"}, {"url", "https://h/x.tar.gz"}, {"sha256", "ab"}};
};

TEST_F(ManifestTest, RfcTestVectorOneVerifies) {
    EXPECT_TRUE(ed25519_verify(kRfcKey, "", kRfcSignature));
    std::string flipped = kRfcSignature;
    flipped[10] ^= 1;
    EXPECT_FALSE(ed25519_verify(kRfcKey, "", flipped));
    EXPECT_FALSE(ed25519_verify(kRfcKey, "x", kRfcSignature));

    // Through the manifest check: the signature over the empty text holds, so the refusal comes
    // from the steps after it.
    Json m = {{"signed", ""}, {"signature", services::encode_base64(kRfcSignature)}};
    const std::string rfc_key_b64 = services::encode_base64(kRfcKey);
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
    EXPECT_EQ(verify_signed_manifest(manifest(payload_text(payload))), payload);
    // Members outside agree, or are absent: accepted; reordering and re-indenting change nothing.
    const std::string text = payload_text(payload);
    Json outer = Json::object();
    outer["version"] = "0.2.0";
    outer["note"] = "ignored";
    outer["signature"] = "  " + services::encode_base64(key.sign(text)) + " \n";
    outer["signed"] = text;
    EXPECT_EQ(verify_signed_manifest(outer.dump(4)), payload);
    // An empty domain passed by the caller is used as given.
    EXPECT_EQ(verify_signed_manifest(manifest(payload.dump()), public_key, std::string()), payload);
}

TEST_F(ManifestTest, EveryRefusalHasItsKindAndMessage) {
    const std::string good_text = payload_text(payload);
    const std::string good_sig = services::encode_base64(key.sign(good_text));
    std::string tampered = manifest(good_text);
    tampered.replace(tampered.find("0.2.0"), 5, "9.2.0");
    std::string broken_base64 = good_sig;
    broken_base64.insert(20, "\n");
    const Json other_domain =
        Json{{"signed", "other/use/v1\n" + payload.dump()},
             {"signature", services::encode_base64(key.sign("other/use/v1\n" + payload.dump()))}};

    struct Case {
        const char* what;
        std::string body;
        bool not_signed;
        std::string message;
    };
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
            ADD_FAILURE() << c.what << ": accepted";
        } catch (const ManifestNotSigned& e) {
            EXPECT_TRUE(c.not_signed) << c.what;
            EXPECT_EQ(e.what(), c.message) << c.what;
        } catch (const ManifestSignatureInvalid& e) {
            EXPECT_FALSE(c.not_signed) << c.what;
            EXPECT_EQ(e.what(), c.message) << c.what;
        }
    }
}

TEST_F(ManifestTest, KeyIsCheckedBeforeTheSignature) {
    const std::string body = manifest(payload_text(payload));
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

TEST_F(ManifestTest, BuiltInKeyIsAGenuineKeyWithMatchingId) {
    const auto raw = services::decode_base64_strict(config::get_string("UPDATE_PUBLIC_KEY"));
    ASSERT_TRUE(raw.has_value());
    EXPECT_EQ(raw->size(), 32u);
    EXPECT_EQ(key_id(config::get_string("UPDATE_PUBLIC_KEY")),
              config::get_string("UPDATE_TEAM_ID"));
}

TEST_F(ManifestTest, ReleaseToolingWritesWhatTheCheckAccepts) {
    config::set("UPDATE_PUBLIC_KEY", public_key);
    EXPECT_EQ(verify_signed_manifest(key.sign_manifest(payload)), payload);
    const SigningKey reloaded = SigningKey::load(dir / "release.pem");
    EXPECT_EQ(reloaded.public_key_b64(), public_key);
    EXPECT_EQ(fs::status(dir / "release.pem").permissions() & fs::perms::all,
              fs::perms::owner_read | fs::perms::owner_write);
    // The private key file is never overwritten.
    EXPECT_THROW(SigningKey::generate(dir / "release.pem"), std::runtime_error);
    test::write_text(dir / "not-a-key.pem", "hello");
    EXPECT_THROW(SigningKey::load(dir / "not-a-key.pem"), std::runtime_error);
}

} // namespace
} // namespace tav::update
