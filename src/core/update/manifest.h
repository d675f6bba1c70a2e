// The signed update manifest: a JSON object whose `signed` text (a domain prefix, then the payload
// as JSON) carries the publisher's Ed25519 signature. Only the signed text is ever acted on.
#pragma once

#include <chrono>
#include <nlohmann/json.hpp>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

namespace tav::update {

using Json = nlohmann::ordered_json;

inline constexpr std::string_view MANIFEST_DOMAIN = "tavelorin/update-manifest/v1\n";

// The manifest carries no signature at all.
class ManifestNotSigned : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// A signature is present but does not hold, or the manifest is not usable.
class ManifestSignatureInvalid : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// The payload of `body` (the manifest text exactly as fetched) once its signature holds under
// `public_key_b64` (default: any key this build trusts, see trusted_public_keys) and its signed
// text begins with `domain` (default: MANIFEST_DOMAIN; an empty domain is used as given). Throws
// one of the two errors above; the first failing check decides which.
Json verify_signed_manifest(std::string_view body,
                            const std::optional<std::string>& public_key_b64 = std::nullopt,
                            const std::optional<std::string>& domain = std::nullopt);

// The payload's `expires` (UTC, "2026-01-31T12:00:00Z") keeps a host from serving an old manifest
// forever. Throws ManifestSignatureInvalid when that moment has passed or the text is no such
// time; false when the payload has no `expires` (publishers from before it), true otherwise.
bool check_manifest_not_expired(const Json& payload, std::chrono::system_clock::time_point now =
                                                         std::chrono::system_clock::now());

// A moment as "YYYY-MM-DDTHH:MM:SSZ", and back; nothing for any other text.
std::string format_utc(std::chrono::system_clock::time_point moment);
std::optional<std::chrono::system_clock::time_point> parse_utc(std::string_view text);

} // namespace tav::update
