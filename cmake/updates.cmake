# Update checks: the host, the release keys and whether checks run at all are build choices. A
# build from source checks nothing: only a build given a real check address and release key (a
# publisher's, see scripts/make-release) asks a host for updates. A distribution that ships
# Tavelorin in its own packages leaves both empty or builds with -DTAV_UPDATE_CHECKS=OFF.
# The private key never enters the source tree; `tavelorin-cli release keygen` makes one and
# prints the public half to put here.
set(TAV_UPDATE_CHECK_URL "" CACHE STRING
    "Address of the signed update manifest (https only); empty: this build checks for no updates")
set(TAV_UPDATE_PUBLIC_KEYS "" CACHE STRING
    "Base64 Ed25519 public keys that manifests and release archives may be signed with, the \
current one first, separated by commas (a second key only while a new key takes over)")
option(TAV_UPDATE_CHECKS "Check for updates unless the user turns it off" ON)

# Build folders configured before these rules still hold the old built-in address (a host the
# project never ran) and key: they are dropped, not trusted.
if(TAV_UPDATE_CHECK_URL STREQUAL "https://updates.tavelorin.app/tavelorin/updates/latest.json"
   AND TAV_UPDATE_PUBLIC_KEYS STREQUAL "")
    set(TAV_UPDATE_CHECK_URL "" CACHE STRING "" FORCE)
endif()
unset(TAV_UPDATE_PUBLIC_KEY CACHE)

string(REPLACE "," ";" tav_keys "${TAV_UPDATE_PUBLIC_KEYS}")
string(REPLACE " " "" tav_keys "${tav_keys}")
list(FILTER tav_keys EXCLUDE REGEX "^$")
if(TAV_UPDATE_CHECK_URL STREQUAL "" AND tav_keys)
    message(FATAL_ERROR "TAV_UPDATE_PUBLIC_KEYS is set but TAV_UPDATE_CHECK_URL is not: give both "
                        "or neither.")
endif()
if(NOT TAV_UPDATE_CHECK_URL STREQUAL "" AND NOT tav_keys)
    message(FATAL_ERROR "TAV_UPDATE_CHECK_URL is set but TAV_UPDATE_PUBLIC_KEYS is not: give both "
                        "or neither.")
endif()
if(NOT TAV_UPDATE_CHECK_URL STREQUAL "" AND NOT TAV_UPDATE_CHECK_URL MATCHES "^https://[^/?#]+/")
    message(FATAL_ERROR "TAV_UPDATE_CHECK_URL must be an https:// address with a path.")
endif()
list(LENGTH tav_keys tav_key_count)
if(tav_key_count GREATER 3)
    message(FATAL_ERROR "TAV_UPDATE_PUBLIC_KEYS holds ${tav_key_count} keys; trust at most three "
                        "(the current key and those still being retired).")
endif()
# Each key must be a point Ed25519 may trust: a small-order key (the identity among them) would
# let one constant signature pass for every release. The check is the one the program runs.
foreach(key ${tav_keys})
    string(LENGTH "${key}" tav_key_length)
    if(NOT tav_key_length EQUAL 44 OR NOT key MATCHES "^[A-Za-z0-9+/]+=$")
        message(FATAL_ERROR "TAV_UPDATE_PUBLIC_KEYS: '${key}' is not the 44-character base64 text "
                            "of a 32-byte Ed25519 public key.")
    endif()
    string(SHA256 tav_key_hash "${key}")
    if(NOT DEFINED TAV_KEY_CHECKED_${tav_key_hash})
        try_run(tav_key_run tav_key_compiled
            SOURCES ${CMAKE_CURRENT_LIST_DIR}/check_update_key.cpp
                    ${CMAKE_CURRENT_LIST_DIR}/../src/core/update/ed25519_point.cpp
            NO_CACHE
            CMAKE_FLAGS "-DINCLUDE_DIRECTORIES=${CMAKE_CURRENT_LIST_DIR}/../src"
            LINK_LIBRARIES OpenSSL::Crypto
            CXX_STANDARD 20
            COMPILE_OUTPUT_VARIABLE tav_key_compile_output
            RUN_OUTPUT_VARIABLE tav_key_output
            ARGS "${key}")
        if(NOT tav_key_compiled)
            message(FATAL_ERROR "Could not build the release key check:\n${tav_key_compile_output}")
        endif()
        if(NOT tav_key_run EQUAL 0)
            message(FATAL_ERROR "TAV_UPDATE_PUBLIC_KEYS: '${key}' ${tav_key_output}")
        endif()
        set(TAV_KEY_CHECKED_${tav_key_hash} TRUE CACHE INTERNAL "")
    endif()
endforeach()

set(tav_current_key "")
set(tav_key_id "")
set(tav_previous_keys "")
if(tav_keys)
    list(GET tav_keys 0 tav_current_key)
    # The key's id, as release_key.cpp computes it: the first ten hex digits of the SHA-256 of
    # the text.
    string(SHA256 tav_key_hash "${tav_current_key}")
    string(SUBSTRING "${tav_key_hash}" 0 10 tav_key_id)
    string(TOUPPER "${tav_key_id}" tav_key_id)
    list(SUBLIST tav_keys 1 -1 tav_previous_list)
    string(REPLACE ";" "," tav_previous_keys "${tav_previous_list}")
endif()
if(TAV_UPDATE_CHECKS AND tav_keys)
    set(tav_checks 1)
else()
    set(tav_checks 0)
endif()
# The settings' defaults; the fuzz build compiles the same settings with them too.
set(TAV_UPDATE_DEFINITIONS
    TAV_UPDATE_CHECK_URL="${TAV_UPDATE_CHECK_URL}"
    TAV_UPDATE_PUBLIC_KEY="${tav_current_key}"
    TAV_UPDATE_PREVIOUS_PUBLIC_KEYS="${tav_previous_keys}"
    TAV_UPDATE_KEY_ID="${tav_key_id}"
    TAV_UPDATE_CHECK_ENABLED=${tav_checks})

# Release archives are listed, never extracted, with libarchive.
pkg_check_modules(LIBARCHIVE REQUIRED IMPORTED_TARGET libarchive)
if(TARGET tav_config)
    target_compile_definitions(tav_config PRIVATE ${TAV_UPDATE_DEFINITIONS})
    target_link_libraries(tav_update PUBLIC tav_services PkgConfig::LIBARCHIVE)
endif()
