/*
 * Turns the text of an update manifest into the JSON payload its signature covers, and converts
 * between UTC times and their fixed text form. The manifest is an outer JSON object whose "signed"
 * string is itself a domain prefix followed by more JSON. Verification works inwards: that string
 * is parsed as JSON only after a key has verified its exact bytes and the prefix has matched.
 * Expiry is a separate step on the returned payload, so a caller that needs it must run that check
 * too. Refusals are thrown as exceptions carrying a sentence for the user.
 */
#include "core/update/manifest.h"

#include "core/config.h"
#include "core/services/base64.h"
#include "core/update/release_key.h"

#include <ctime>

namespace tav::update {

namespace {

// The result is a view into `text`, so it must not outlive the string behind it. Blank or empty
// input gives an empty view.
std::string_view trim_space(std::string_view text) {
    constexpr std::string_view space = " \t\n\r\f\v";
    const auto first = text.find_first_not_of(space);
    if (first == std::string_view::npos) {
        return {};
    }
    return text.substr(first, text.find_last_not_of(space) - first + 1);
}

} // namespace

// Works in whole seconds, so a fraction in `moment` is lost. A four-digit year takes 20 characters
// plus the terminator, which fits the buffer.
std::string format_utc(std::chrono::system_clock::time_point moment) {
    const std::time_t t = std::chrono::system_clock::to_time_t(moment);
    std::tm parts{};
    gmtime_r(&t, &parts);
    char buffer[32];
    std::strftime(buffer, sizeof buffer, "%Y-%m-%dT%H:%M:%SZ", &parts);
    return buffer;
}

std::optional<std::chrono::system_clock::time_point> parse_utc(std::string_view text) {
    // Exactly the form format_utc writes: fixed digits, 'T', 'Z'.
    constexpr std::string_view shape = "dddd-dd-ddTdd:dd:ddZ";
    if (text.size() != shape.size()) {
        return std::nullopt;
    }
    for (std::size_t i = 0; i < shape.size(); ++i) {
        const bool digit = text[i] >= '0' && text[i] <= '9';
        // A 'd' in the shape accepts one digit; any other character must match itself. This has to
        // pass before `number` runs, because that subtracts '0' without checking.
        if (shape[i] == 'd' ? !digit : text[i] != shape[i]) {
            return std::nullopt;
        }
    }
    auto number = [&](std::size_t at, std::size_t n) {
        int value = 0;
        for (std::size_t i = at; i < at + n; ++i) {
            value = value * 10 + (text[i] - '0');
        }
        return value;
    };
    std::tm parts{};
    // tm counts years from 1900 and months from 0: "2025-03-01T00:00:00Z" gives tm_year 125 and
    // tm_mon 2.
    parts.tm_year = number(0, 4) - 1900;
    parts.tm_mon = number(5, 2) - 1;
    parts.tm_mday = number(8, 2);
    parts.tm_hour = number(11, 2);
    parts.tm_min = number(14, 2);
    parts.tm_sec = number(17, 2);
    // Kept because timegm rewrites `parts` in place. 2025-02-30 comes back as 2 March, so the
    // month differs from the copy and the date is refused; second 60 rolls into the next minute
    // and is refused likewise.
    const std::tm asked = parts;
    const std::time_t t = timegm(&parts);
    // timegm normalises out-of-range fields (February 30th): such a date is not one.
    if (t == static_cast<std::time_t>(-1) || parts.tm_year != asked.tm_year ||
        parts.tm_mon != asked.tm_mon || parts.tm_mday != asked.tm_mday ||
        parts.tm_hour != asked.tm_hour || parts.tm_min != asked.tm_min ||
        parts.tm_sec != asked.tm_sec) {
        return std::nullopt;
    }
    return std::chrono::system_clock::from_time_t(t);
}

// False means the payload has no "expires" at all, which is left to the caller to judge; true
// means it is still in date. An expiry that is unreadable or reached throws instead.
bool check_manifest_not_expired(const Json& payload, std::chrono::system_clock::time_point now) {
    const auto it = payload.find("expires");
    if (it == payload.end()) {
        return false;
    }
    // A value that is not a string takes the same path as a malformed date.
    const auto expires =
        it->is_string() ? parse_utc(it->get_ref<const std::string&>()) : std::nullopt;
    if (!expires) {
        throw ManifestSignatureInvalid("The update information carries an expiry that is not a "
                                       "UTC date and time, so it can't be trusted. Nothing was "
                                       "downloaded.");
    }
    // The expiry moment itself already counts as expired.
    if (now >= *expires) {
        throw ManifestSignatureInvalid(
            "The update information has expired (it was valid until " + format_utc(*expires) +
            "). The update host may be serving an old copy that hides a newer release. Nothing "
            "was downloaded.");
    }
    return true;
}

Json verify_signed_manifest(std::string_view body, const std::optional<std::string>& public_key_b64,
                            const std::optional<std::string>& domain) {
    Json outer;
    try {
        outer = Json::parse(body);
    } catch (const Json::exception&) {
        throw ManifestSignatureInvalid("The update manifest is not valid JSON.");
    }
    if (!outer.is_object()) {
        throw ManifestSignatureInvalid("The update manifest is not an object.");
    }
    const auto signed_it = outer.find("signed");
    if (signed_it == outer.end() || !signed_it->is_string()) {
        // A missing signature has its own exception type, so callers can tell it from one that
        // fails verification.
        throw ManifestNotSigned(
            "This update manifest is not signed, so it can't be trusted. Nothing was downloaded.");
    }
    const auto signature_it = outer.find("signature");
    if (signature_it == outer.end() || !signature_it->is_string()) {
        throw ManifestNotSigned("This update manifest carries no signature, so it can't be "
                                "trusted. Nothing was downloaded.");
    }
    const auto signature =
        services::decode_base64_strict(trim_space(signature_it->get_ref<const std::string&>()));
    if (!signature) {
        throw ManifestSignatureInvalid("The update manifest's signature is not valid base64.");
    }
    // An Ed25519 signature is 64 bytes: the 32-byte R followed by the 32-byte S.
    if (signature->size() != 64) {
        throw ManifestSignatureInvalid("The update manifest's signature is the wrong length.");
    }
    // The caller's key alone, or every key this build trusts (a release made during a key
    // rotation may carry the outgoing key's signature).
    const std::vector<std::string> keys =
        public_key_b64 ? std::vector<std::string>{*public_key_b64} : trusted_public_keys();
    if (keys.empty()) {
        throw ManifestSignatureInvalid("This build trusts no update key, so no update manifest "
                                       "can be verified. Nothing was downloaded.");
    }
    const std::string& signed_text = signed_it->get_ref<const std::string&>();
    bool verified = false;
    // One matching key is enough, but the key checks run for every entry even after a match: a
    // single malformed key refuses the manifest. Only the signature test is skipped once
    // `verified` is set.
    for (const std::string& key_text : keys) {
        const auto key = services::decode_base64_strict(key_text);
        if (!key || key->size() != 32) {
            throw ManifestSignatureInvalid("The built-in update key is the wrong length.");
        }
        if (!usable_public_key(key_text)) {
            throw ManifestSignatureInvalid(
                "The built-in update key is not a valid Ed25519 public key, so nothing signed "
                "with it can be trusted. Nothing was downloaded.");
        }
        verified = verified || ed25519_verify(*key, signed_text, *signature);
    }
    if (!verified) {
        throw ManifestSignatureInvalid(
            "The update manifest's signature doesn't match. Either it wasn't published by Marvek "
            "or it was changed on the way here. Nothing was downloaded.");
    }
    const std::string prefix = domain ? *domain : std::string(MANIFEST_DOMAIN);
    // The prefix is part of the signed bytes, so a signature made for another purpose with the
    // same key doesn't pass here. Text shorter than the prefix compares unequal, which also keeps
    // the substr below in range.
    if (signed_text.compare(0, prefix.size(), prefix) != 0) {
        throw ManifestSignatureInvalid("The update manifest is signed, but not as a Tavelorin "
                                       "update. Nothing was downloaded.");
    }
    Json payload;
    try {
        payload = Json::parse(signed_text.substr(prefix.size()));
    } catch (const Json::exception&) {
        throw ManifestSignatureInvalid("The signed part of the update manifest is malformed.");
    }
    if (!payload.is_object()) {
        throw ManifestSignatureInvalid("The signed part of the update manifest is not an object.");
    }
    // The outer copies of these fields lie outside the signature. They are compared only when both
    // sides have the field, so this doesn't prove that the payload contains any of them.
    for (const char* field : {"version", "sha256", "url"}) {
        const auto in_outer = outer.find(field);
        const auto in_payload = payload.find(field);
        if (in_outer != outer.end() && in_payload != payload.end() && *in_outer != *in_payload) {
            throw ManifestSignatureInvalid("The update manifest disagrees with itself about " +
                                           std::string(field) + ". Nothing was downloaded.");
        }
    }
    return payload;
}

} // namespace tav::update
