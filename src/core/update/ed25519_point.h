// Whether 32 bytes are a public key or a signature's R that Ed25519 may trust. OpenSSL checks
// neither: under a key of small order (the identity point among them) one constant signature
// verifies every message, so every verification asks this first.
#pragma once

#include <string_view>

namespace tav::update {

// True when `encoded` is the canonical encoding (y below the field prime, no sign bit on x = 0)
// of a point on the curve whose order is not small (not one of the eight points of order 1, 2, 4
// or 8). Anything that is not 32 bytes is false.
bool is_strong_ed25519_point(std::string_view encoded);

} // namespace tav::update
