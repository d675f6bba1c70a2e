# Update checks: the host, the release key and whether checks run at all are build choices. A
# distribution that ships Tavelorin in its own packages builds with -DTAV_UPDATE_CHECKS=OFF; a
# publisher with its own host and key sets the other two. The private key never enters the source
# tree; `tavelorin-cli release keygen` makes one and prints the public half to put here.
set(TAV_UPDATE_CHECK_URL "https://updates.tavelorin.app/tavelorin/updates/latest.json"
    CACHE STRING "Address of the signed update manifest (https only)")
set(TAV_UPDATE_PUBLIC_KEY "YSP+WGxqDjuJFny5Uzop9l0K2AvqVYOmg8imr+KDSuo="
    CACHE STRING "Base64 Ed25519 public key that manifests and release archives must be signed with")
option(TAV_UPDATE_CHECKS "Check for updates unless the user turns it off" ON)

if(NOT TAV_UPDATE_CHECK_URL MATCHES "^https://[^/?#]+/")
    message(FATAL_ERROR "TAV_UPDATE_CHECK_URL must be an https:// address with a path.")
endif()
string(LENGTH "${TAV_UPDATE_PUBLIC_KEY}" tav_key_length)
if(NOT tav_key_length EQUAL 44 OR NOT TAV_UPDATE_PUBLIC_KEY MATCHES "^[A-Za-z0-9+/]+=$")
    message(FATAL_ERROR "TAV_UPDATE_PUBLIC_KEY must be the 44-character base64 text of a 32-byte "
                        "Ed25519 public key.")
endif()
# The key's id, as release_key.cpp computes it: the first ten hex digits of the SHA-256 of the text.
string(SHA256 tav_key_hash "${TAV_UPDATE_PUBLIC_KEY}")
string(SUBSTRING "${tav_key_hash}" 0 10 tav_key_id)
string(TOUPPER "${tav_key_id}" tav_key_id)
if(TAV_UPDATE_CHECKS)
    set(tav_checks 1)
else()
    set(tav_checks 0)
endif()
# The settings' defaults; the fuzz build compiles the same settings with them too.
set(TAV_UPDATE_DEFINITIONS
    TAV_UPDATE_CHECK_URL="${TAV_UPDATE_CHECK_URL}"
    TAV_UPDATE_PUBLIC_KEY="${TAV_UPDATE_PUBLIC_KEY}"
    TAV_UPDATE_KEY_ID="${tav_key_id}"
    TAV_UPDATE_CHECK_ENABLED=${tav_checks})

# Release archives are listed, never extracted, with libarchive.
pkg_check_modules(LIBARCHIVE REQUIRED IMPORTED_TARGET libarchive)
if(TARGET tav_config)
    target_compile_definitions(tav_config PRIVATE ${TAV_UPDATE_DEFINITIONS})
    target_link_libraries(tav_update PUBLIC tav_services PkgConfig::LIBARCHIVE)
endif()
