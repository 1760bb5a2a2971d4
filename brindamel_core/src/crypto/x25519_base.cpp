/*
 * Multiplies the curve's base point by a secret scalar and returns the Montgomery u coordinate.
 * x25519_base clamps the secret, recodes it into 64 signed radix-16 digits, and for each digit
 * adds one multiple that select picks from the table base_table builds on first use, so no
 * doublings are needed per call. fe_add and fe_sub do no carrying and rely on a later fe_mul to
 * shrink their limbs; fe_to_bytes alone produces the unique reduced form.
 */
#include "x25519_base.h"

#include <array>
#include <cstring>

#include "secure.h"

namespace brindamel::crypto {
namespace {

using u64 = std::uint64_t;
using u128 = unsigned __int128;

// Field elements mod 2^255 - 19 in five 51-bit limbs.
struct Fe {
  u64 v[5];
};

constexpr u64 kMask51 = (u64{1} << 51) - 1;

// Reads the bytes as four little-endian 64-bit words and cuts them at bits 51, 102, 153 and 204.
// Limb 2, for example, starts at bit 102 = 64 + 38, hence the shift of w[1] by 38. The last mask
// drops bit 255.
Fe fe_from_bytes(const std::uint8_t s[32]) {
  u64 w[4];
  for (int i = 0; i < 4; ++i) {
    w[i] = 0;
    for (int b = 7; b >= 0; --b) w[i] = (w[i] << 8) | s[8 * i + b];
  }
  Fe h;
  h.v[0] = w[0] & kMask51;
  h.v[1] = ((w[0] >> 51) | (w[1] << 13)) & kMask51;
  h.v[2] = ((w[1] >> 38) | (w[2] << 26)) & kMask51;
  h.v[3] = ((w[2] >> 25) | (w[3] << 39)) & kMask51;
  h.v[4] = (w[3] >> 12) & kMask51;
  return h;
}

Fe fe_add(const Fe& f, const Fe& g) {
  Fe h;
  for (int i = 0; i < 5; ++i) h.v[i] = f.v[i] + g.v[i];
  return h;
}

// f - g + 4p keeps every limb positive for inputs below 2^54.
Fe fe_sub(const Fe& f, const Fe& g) {
  Fe h;
  // The constants are the limbs of 4p, 4 * (2^51 - 19) here and 4 * (2^51 - 1) in the loop, so the
  // value mod p is unchanged. Limbs subtracted in this file are at most slightly above 2^51, so
  // the unsigned difference does not wrap.
  h.v[0] = f.v[0] + 0x1FFFFFFFFFFFB4 - g.v[0];
  for (int i = 1; i < 5; ++i) h.v[i] = f.v[i] + 0x1FFFFFFFFFFFFC - g.v[i];
  return h;
}

Fe fe_carry(u128 t[5]) {
  Fe h;
  u64 c;
  c = static_cast<u64>(t[0] >> 51); t[1] += c; h.v[0] = static_cast<u64>(t[0]) & kMask51;
  c = static_cast<u64>(t[1] >> 51); t[2] += c; h.v[1] = static_cast<u64>(t[1]) & kMask51;
  c = static_cast<u64>(t[2] >> 51); t[3] += c; h.v[2] = static_cast<u64>(t[2]) & kMask51;
  c = static_cast<u64>(t[3] >> 51); t[4] += c; h.v[3] = static_cast<u64>(t[3]) & kMask51;
  c = static_cast<u64>(t[4] >> 51); h.v[4] = static_cast<u64>(t[4]) & kMask51;
  // A carry out of limb 4 weighs 2^255, which is 19 mod p, so it re-enters limb 0 times 19. The
  // last carry goes into limb 1 unmasked, so that limb may end slightly above 2^51.
  h.v[0] += c * 19;
  c = h.v[0] >> 51; h.v[0] &= kMask51; h.v[1] += c;
  return h;
}

// Schoolbook product in which terms past limb 4 wrap round with a factor of 19: f1 * g4 weighs
// 2^(51 + 204) = 2^255, so it lands in t[0] as 19 * f1 * g4.
Fe fe_mul(const Fe& f, const Fe& g) {
  const u64 f0 = f.v[0], f1 = f.v[1], f2 = f.v[2], f3 = f.v[3], f4 = f.v[4];
  const u64 g0 = g.v[0], g1 = g.v[1], g2 = g.v[2], g3 = g.v[3], g4 = g.v[4];
  const u64 g1_19 = g1 * 19, g2_19 = g2 * 19, g3_19 = g3 * 19, g4_19 = g4 * 19;
  u128 t[5];
  t[0] = (u128)f0 * g0 + (u128)f1 * g4_19 + (u128)f2 * g3_19 + (u128)f3 * g2_19 + (u128)f4 * g1_19;
  t[1] = (u128)f0 * g1 + (u128)f1 * g0 + (u128)f2 * g4_19 + (u128)f3 * g3_19 + (u128)f4 * g2_19;
  t[2] = (u128)f0 * g2 + (u128)f1 * g1 + (u128)f2 * g0 + (u128)f3 * g4_19 + (u128)f4 * g3_19;
  t[3] = (u128)f0 * g3 + (u128)f1 * g2 + (u128)f2 * g1 + (u128)f3 * g0 + (u128)f4 * g4_19;
  t[4] = (u128)f0 * g4 + (u128)f1 * g3 + (u128)f2 * g2 + (u128)f3 * g1 + (u128)f4 * g0;
  return fe_carry(t);
}

Fe fe_sq(const Fe& f) {
  const u64 f0 = f.v[0], f1 = f.v[1], f2 = f.v[2], f3 = f.v[3], f4 = f.v[4];
  const u64 f0_2 = f0 * 2, f1_2 = f1 * 2;
  const u64 f1_38 = f1 * 38, f2_38 = f2 * 38, f3_38 = f3 * 38, f3_19 = f3 * 19, f4_19 = f4 * 19;
  u128 t[5];
  t[0] = (u128)f0 * f0 + (u128)f1_38 * f4 + (u128)f2_38 * f3;
  t[1] = (u128)f0_2 * f1 + (u128)f2_38 * f4 + (u128)f3_19 * f3;
  t[2] = (u128)f0_2 * f2 + (u128)f1 * f1 + (u128)f3_38 * f4;
  t[3] = (u128)f0_2 * f3 + (u128)f1_2 * f2 + (u128)f4_19 * f4;
  t[4] = (u128)f0_2 * f4 + (u128)f1_2 * f3 + (u128)f2 * f2;
  return fe_carry(t);
}

Fe fe_sqn(Fe f, int n) {
  for (int i = 0; i < n; ++i) f = fe_sq(f);
  return f;
}

// z^(p-2) by the usual addition chain for 2^255 - 21.
Fe fe_invert(const Fe& z) {
  const Fe z2 = fe_sq(z);
  const Fe z9 = fe_mul(fe_sqn(z2, 2), z);
  const Fe z11 = fe_mul(z9, z2);
  // From here z2_k_0 is z^(2^k - 1): z^22 * z^9 = z^31 = z^(2^5 - 1).
  const Fe z2_5_0 = fe_mul(fe_sq(z11), z9);
  const Fe z2_10_0 = fe_mul(fe_sqn(z2_5_0, 5), z2_5_0);
  const Fe z2_20_0 = fe_mul(fe_sqn(z2_10_0, 10), z2_10_0);
  const Fe z2_40_0 = fe_mul(fe_sqn(z2_20_0, 20), z2_20_0);
  const Fe z2_50_0 = fe_mul(fe_sqn(z2_40_0, 10), z2_10_0);
  const Fe z2_100_0 = fe_mul(fe_sqn(z2_50_0, 50), z2_50_0);
  const Fe z2_200_0 = fe_mul(fe_sqn(z2_100_0, 100), z2_100_0);
  const Fe z2_250_0 = fe_mul(fe_sqn(z2_200_0, 50), z2_50_0);
  // The exponent is (2^250 - 1) * 32 + 11 = 2^255 - 21. An input of zero comes out as zero.
  return fe_mul(fe_sqn(z2_250_0, 5), z11);
}

void fe_to_bytes(std::uint8_t s[32], Fe h) {
  // Bring limbs below 2^51, then subtract p when the value is at least p.
  u128 t[5] = {h.v[0], h.v[1], h.v[2], h.v[3], h.v[4]};
  h = fe_carry(t);
  u128 t2[5] = {h.v[0], h.v[1], h.v[2], h.v[3], h.v[4]};
  h = fe_carry(t2);
  // q becomes 1 exactly when the value plus 19 reaches 2^255, that is when it is at least p.
  // Adding 19 * q and dropping bit 255 then subtracts p without a branch: p itself becomes 2^255
  // and is masked to 0.
  u64 q = (h.v[0] + 19) >> 51;
  q = (h.v[1] + q) >> 51;
  q = (h.v[2] + q) >> 51;
  q = (h.v[3] + q) >> 51;
  q = (h.v[4] + q) >> 51;
  h.v[0] += 19 * q;
  h.v[1] += h.v[0] >> 51; h.v[0] &= kMask51;
  h.v[2] += h.v[1] >> 51; h.v[1] &= kMask51;
  h.v[3] += h.v[2] >> 51; h.v[2] &= kMask51;
  h.v[4] += h.v[3] >> 51; h.v[3] &= kMask51;
  h.v[4] &= kMask51;
  const u64 w0 = h.v[0] | (h.v[1] << 51);
  const u64 w1 = (h.v[1] >> 13) | (h.v[2] << 38);
  const u64 w2 = (h.v[2] >> 26) | (h.v[3] << 25);
  const u64 w3 = (h.v[3] >> 39) | (h.v[4] << 12);
  const u64 w[4] = {w0, w1, w2, w3};
  for (int i = 0; i < 4; ++i)
    for (int b = 0; b < 8; ++b) s[8 * i + b] = static_cast<std::uint8_t>(w[i] >> (8 * b));
}

void fe_cmov(Fe& f, const Fe& g, u64 flag) {
  // flag must be 0 or 1: 1 turns into all ones and g replaces f, 0 leaves f as it was.
  const u64 mask = 0 - flag;
  for (int i = 0; i < 5; ++i) f.v[i] ^= mask & (f.v[i] ^ g.v[i]);
}

Fe fe_neg(const Fe& f) { return fe_sub(Fe{{0, 0, 0, 0, 0}}, f); }

// Points of the twisted Edwards curve -x^2 + y^2 = 1 + d x^2 y^2 in extended coordinates.
struct Point {
  Fe X, Y, Z, T;
};
// A point ready to be added: (Y+X, Y-X, 2Z, 2dT).
struct Cached {
  Fe ypx, ymx, z2, t2d;
};
// An affine point ready to be added: (y+x, y-x, 2dxy); the table holds these.
struct Niels {
  Fe ypx, ymx, xy2d;
};

std::uint8_t unhex(char c) {
  return static_cast<std::uint8_t>(c <= '9' ? c - '0' : c - 'a' + 10);
}
// Big-endian hex constant -> field element.
Fe fe_const(const char* hex64) {
  std::uint8_t le[32];
  for (int i = 0; i < 32; ++i)
    le[31 - i] = static_cast<std::uint8_t>((unhex(hex64[2 * i]) << 4) | unhex(hex64[2 * i + 1]));
  return fe_from_bytes(le);
}

Cached to_cached(const Point& p, const Fe& d2) {
  return Cached{fe_add(p.Y, p.X), fe_sub(p.Y, p.X), fe_add(p.Z, p.Z), fe_mul(p.T, d2)};
}

Niels to_niels(const Point& p, const Fe& d2) {
  const Fe zinv = fe_invert(p.Z);
  const Fe x = fe_mul(p.X, zinv), y = fe_mul(p.Y, zinv);
  return Niels{fe_add(y, x), fe_sub(y, x), fe_mul(fe_mul(x, y), d2)};
}

Point add(const Point& p, const Cached& q) {
  const Fe a = fe_mul(fe_sub(p.Y, p.X), q.ymx);
  const Fe b = fe_mul(fe_add(p.Y, p.X), q.ypx);
  const Fe c = fe_mul(p.T, q.t2d);
  const Fe d = fe_mul(p.Z, q.z2);
  const Fe e = fe_sub(b, a), f = fe_sub(d, c), g = fe_add(d, c), h = fe_add(b, a);
  return Point{fe_mul(e, f), fe_mul(g, h), fe_mul(f, g), fe_mul(e, h)};
}

Point add(const Point& p, const Niels& q) {
  const Fe a = fe_mul(fe_sub(p.Y, p.X), q.ymx);
  const Fe b = fe_mul(fe_add(p.Y, p.X), q.ypx);
  const Fe c = fe_mul(p.T, q.xy2d);
  const Fe d = fe_add(p.Z, p.Z);
  const Fe e = fe_sub(b, a), f = fe_sub(d, c), g = fe_add(d, c), h = fe_add(b, a);
  return Point{fe_mul(e, f), fe_mul(g, h), fe_mul(f, g), fe_mul(e, h)};
}

// table[i][j] = (j + 1) * 16^i * B for the 64 radix-16 positions of a scalar. Built once per
// process (a few milliseconds) and never written again.
struct Table {
  Niels entry[64][8];
};

const Table& base_table() {
  // Initialisation of a function-local static is thread-safe, so concurrent first callers wait for
  // one build.
  static const Table table = [] {
    Table t{};
    const Fe d2 = fe_const("2406d9dc56dffce7198e80f2eef3d13000e0149a8283b156ebd69b9426b2f159");
    const Fe bx = fe_const("216936d3cd6e53fec0a4e231fdd6dc5c692cc7609525a7b2c9562d608f25d51a");
    const Fe by = fe_const("6666666666666666666666666666666666666666666666666666666666666658");
    Point base{bx, by, Fe{{1, 0, 0, 0, 0}}, fe_mul(bx, by)};
    for (int i = 0; i < 64; ++i) {
      const Cached base_cached = to_cached(base, d2);
      Point multiple = base;
      t.entry[i][0] = to_niels(base, d2);
      for (int j = 1; j < 8; ++j) {
        multiple = add(multiple, base_cached);
        t.entry[i][j] = to_niels(multiple, d2);
      }
      // 16 * base = 8 * base + 8 * base (the addition law is complete on this curve).
      base = add(multiple, to_cached(multiple, d2));
    }
    return t;
  }();
  return table;
}

// Returns 1 when a == b, because 0 - 1 wraps and sets the top bit; the small values compared here
// otherwise give 0.
u64 equal(u64 a, u64 b) { return ((a ^ b) - 1) >> 63; }

Niels select(const Table& t, int position, int digit) {
  const u64 negative = static_cast<u64>(digit) >> 63;
  // For a negative digit this subtracts twice the digit: -3 - (-6) = 3.
  const u64 magnitude = static_cast<u64>(digit) - ((0 - negative) & (static_cast<u64>(digit) << 1));
  // Starts as the neutral element, which a digit of 0 keeps because no entry hits. All eight
  // entries are read whatever the digit is, so the memory access pattern does not depend on it.
  Niels r{Fe{{1, 0, 0, 0, 0}}, Fe{{1, 0, 0, 0, 0}}, Fe{{0, 0, 0, 0, 0}}};
  for (int j = 0; j < 8; ++j) {
    const Niels& e = t.entry[position][j];
    const u64 hit = equal(magnitude, static_cast<u64>(j + 1));
    fe_cmov(r.ypx, e.ypx, hit);
    fe_cmov(r.ymx, e.ymx, hit);
    fe_cmov(r.xy2d, e.xy2d, hit);
  }
  // -P swaps y+x with y-x and negates xy.
  const Niels neg{r.ymx, r.ypx, fe_neg(r.xy2d)};
  fe_cmov(r.ypx, neg.ypx, negative);
  fe_cmov(r.ymx, neg.ymx, negative);
  fe_cmov(r.xy2d, neg.xy2d, negative);
  return r;
}

}  // namespace

void x25519_base(std::uint8_t out32[32], const std::uint8_t secret32[32]) noexcept {
  Secret<32> k;
  std::memcpy(k.data(), secret32, 32);
  k[0] &= 248;
  k[31] &= 127;
  k[31] |= 64;

  // Signed radix-16 digits in [-8, 8].
  std::int8_t e[64];
  for (int i = 0; i < 32; ++i) {
    e[2 * i] = static_cast<std::int8_t>(k[i] & 15);
    e[2 * i + 1] = static_cast<std::int8_t>(k[i] >> 4);
  }
  std::int8_t carry = 0;
  for (int i = 0; i < 63; ++i) {
    e[i] = static_cast<std::int8_t>(e[i] + carry);
    // A digit of 8 or more borrows from the next: 13 becomes -3 with carry 1, while 7 stays 7 with
    // carry 0.
    carry = static_cast<std::int8_t>((e[i] + 8) >> 4);
    e[i] = static_cast<std::int8_t>(e[i] - (carry << 4));
  }
  // Clamping leaves the top nibble in 4..7, so with the carry it is at most 8, the last column of
  // the table.
  e[63] = static_cast<std::int8_t>(e[63] + carry);

  const Table& table = base_table();
  Point r{Fe{{0, 0, 0, 0, 0}}, Fe{{1, 0, 0, 0, 0}}, Fe{{1, 0, 0, 0, 0}}, Fe{{0, 0, 0, 0, 0}}};
  for (int i = 0; i < 64; ++i) r = add(r, select(table, i, e[i]));

  // Montgomery u = (1 + y) / (1 - y) = (Z + Y) / (Z - Y).
  const Fe u = fe_mul(fe_add(r.Z, r.Y), fe_invert(fe_sub(r.Z, r.Y)));
  fe_to_bytes(out32, u);
  wipe(e, sizeof e);
  wipe(&r, sizeof r);
}

}  // namespace brindamel::crypto
