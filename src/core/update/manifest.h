// The signed update manifest: a JSON object whose `signed` text (a domain prefix, then the payload
// as JSON) carries the publisher's Ed25519 signature. Only the signed text is ever acted on.
#pragma once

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
// `public_key_b64` (default: the UPDATE_PUBLIC_KEY setting) and its signed text begins with
// `domain` (default: MANIFEST_DOMAIN; an empty domain is used as given). Throws one of the two
// errors above; the first failing check decides which.
Json verify_signed_manifest(std::string_view body,
                            const std::optional<std::string>& public_key_b64 = std::nullopt,
                            const std::optional<std::string>& domain = std::nullopt);

} // namespace tav::update
