#include "core/update/ed25519_point.h"

#include <array>
#include <cstdint>
#include <memory>
#include <openssl/bn.h>

namespace tav::update {

namespace {

using BnPtr = std::unique_ptr<BIGNUM, decltype(&BN_free)>;
using BnCtxPtr = std::unique_ptr<BN_CTX, decltype(&BN_CTX_free)>;

BnPtr new_bn() {
    return BnPtr(BN_new(), &BN_free);
}

// The y coordinates (little-endian, sign bit clear) of the eight points of small order: the
// identity (y = 1), the point of order 2 (y = p - 1), the two of order 4 (y = 0) and the four of
// order 8 (two values of y, each with both signs of x).
constexpr std::array<std::array<std::uint8_t, 32>, 5> kSmallOrderY = {{
    {0x01},
    {0xec, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff,
     0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff,
     0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0x7f},
    {0x00},
    {0x26, 0xe8, 0x95, 0x8f, 0xc2, 0xb2, 0x27, 0xb0, 0x45, 0xc3, 0xf4,
     0x89, 0xf2, 0xef, 0x98, 0xf0, 0xd5, 0xdf, 0xac, 0x05, 0xd3, 0xc6,
     0x33, 0x39, 0xb1, 0x38, 0x02, 0x88, 0x6d, 0x53, 0xfc, 0x05},
    {0xc7, 0x17, 0x6a, 0x70, 0x3d, 0x4d, 0xd8, 0x4f, 0xba, 0x3c, 0x0b,
     0x76, 0x0d, 0x10, 0x67, 0x0f, 0x2a, 0x20, 0x53, 0xfa, 0x2c, 0x39,
     0xcc, 0xc6, 0x4e, 0xc7, 0xfd, 0x77, 0x92, 0xac, 0x03, 0x7a},
}};

} // namespace

bool is_strong_ed25519_point(std::string_view encoded) {
    if (encoded.size() != 32) {
        return false;
    }
    std::array<std::uint8_t, 32> y_bytes{};
    for (std::size_t i = 0; i < 32; ++i) {
        y_bytes[i] = static_cast<std::uint8_t>(encoded[i]);
    }
    const bool x_negative = (y_bytes[31] & 0x80) != 0;
    y_bytes[31] &= 0x7f;
    for (const auto& small : kSmallOrderY) {
        if (y_bytes == small) {
            return false;
        }
    }

    BnCtxPtr ctx(BN_CTX_new(), &BN_CTX_free);
    BnPtr p = new_bn(), y = new_bn(), y2 = new_bn(), u = new_bn(), v = new_bn(), d = new_bn(),
          t = new_bn(), w = new_bn(), e = new_bn();
    if (!ctx || !p || !y || !y2 || !u || !v || !d || !t || !w || !e) {
        return false;
    }
    // p = 2^255 - 19
    BIGNUM* raw_p = p.get();
    if (BN_set_bit(raw_p, 255) != 1 || BN_sub_word(raw_p, 19) != 1 ||
        BN_lebin2bn(y_bytes.data(), 32, y.get()) == nullptr) {
        return false;
    }
    // A y at or above p has a second, non-canonical encoding of a smaller y: refused.
    if (BN_cmp(y.get(), raw_p) >= 0) {
        return false;
    }
    // d = -121665 / 121666 mod p
    if (BN_set_word(t.get(), 121666) != 1 ||
        BN_mod_inverse(w.get(), t.get(), raw_p, ctx.get()) == nullptr ||
        BN_set_word(t.get(), 121665) != 1 ||
        BN_mod_mul(d.get(), t.get(), w.get(), raw_p, ctx.get()) != 1 ||
        BN_mod_sub(d.get(), raw_p, d.get(), raw_p, ctx.get()) != 1) {
        return false;
    }
    // x^2 = (y^2 - 1) / (d y^2 + 1); the point exists when that is a square mod p.
    if (BN_mod_sqr(y2.get(), y.get(), raw_p, ctx.get()) != 1 ||
        BN_mod_sub(u.get(), y2.get(), BN_value_one(), raw_p, ctx.get()) != 1 ||
        BN_mod_mul(v.get(), d.get(), y2.get(), raw_p, ctx.get()) != 1 ||
        BN_mod_add(v.get(), v.get(), BN_value_one(), raw_p, ctx.get()) != 1) {
        return false;
    }
    if (BN_is_zero(u.get())) {
        // x = 0 has no negative form (RFC 8032, 5.1.3).
        return !x_negative;
    }
    if (BN_mod_inverse(w.get(), v.get(), raw_p, ctx.get()) == nullptr ||
        BN_mod_mul(t.get(), u.get(), w.get(), raw_p, ctx.get()) != 1 ||
        BN_copy(e.get(), raw_p) == nullptr || BN_sub_word(e.get(), 1) != 1 ||
        BN_rshift1(e.get(), e.get()) != 1 ||
        BN_mod_exp(w.get(), t.get(), e.get(), raw_p, ctx.get()) != 1) {
        return false;
    }
    // Euler's criterion: a non-zero square raised to (p - 1) / 2 gives 1.
    return BN_is_one(w.get()) == 1;
}

} // namespace tav::update
