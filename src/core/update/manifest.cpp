#include "core/update/manifest.h"

#include "core/config.h"
#include "core/services/base64.h"
#include "core/update/release_key.h"

namespace tav::update {

namespace {

std::string_view trim_space(std::string_view text) {
    constexpr std::string_view space = " \t\n\r\f\v";
    const auto first = text.find_first_not_of(space);
    if (first == std::string_view::npos) {
        return {};
    }
    return text.substr(first, text.find_last_not_of(space) - first + 1);
}

} // namespace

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
    if (signature->size() != 64) {
        throw ManifestSignatureInvalid("The update manifest's signature is the wrong length.");
    }
    const auto key = services::decode_base64_strict(
        public_key_b64 ? *public_key_b64 : config::get_string("UPDATE_PUBLIC_KEY"));
    if (!key || key->size() != 32) {
        throw ManifestSignatureInvalid("The built-in update key is the wrong length.");
    }
    const std::string& signed_text = signed_it->get_ref<const std::string&>();
    if (!ed25519_verify(*key, signed_text, *signature)) {
        throw ManifestSignatureInvalid(
            "The update manifest's signature doesn't match. Either it wasn't published by Marvek "
            "or it was changed on the way here. Nothing was downloaded.");
    }
    const std::string prefix = domain ? *domain : std::string(MANIFEST_DOMAIN);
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
