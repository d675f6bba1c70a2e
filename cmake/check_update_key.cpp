// Run by cmake/updates.cmake while configuring: exits 0 when its argument (base64) is a release
// key Ed25519 may trust, otherwise prints why and exits 1.
#include "core/update/ed25519_point.h"

#include <cstdio>
#include <cstring>
#include <openssl/evp.h>
#include <string>

int main(int argc, char** argv) {
    if (argc != 2 || std::strlen(argv[1]) != 44) {
        std::printf("is not 44 characters of base64.");
        return 1;
    }
    unsigned char raw[33] = {0};
    if (EVP_DecodeBlock(raw, reinterpret_cast<const unsigned char*>(argv[1]), 44) != 33) {
        std::printf("is not base64.");
        return 1;
    }
    if (!tav::update::is_strong_ed25519_point(std::string(reinterpret_cast<char*>(raw), 32))) {
        std::printf("is not a valid Ed25519 public key of large order (a weak key would let a "
                    "forged release pass); make a real one with tavelorin-cli release keygen.");
        return 1;
    }
    return 0;
}
