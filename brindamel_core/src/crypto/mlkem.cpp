#include "mlkem.h"

#include <openssl/evp.h>

#include <cstring>
#include <initializer_list>
#include <vector>

#include "errors.h"
#include "random.h"

namespace brindamel::crypto::mlkem {
namespace {

using ByteSpan = std::span<const std::uint8_t>;

// Parameter set ML-KEM-768.
constexpr int kK = 3;
constexpr int kN = 256;
constexpr int kDu = 10;
constexpr int kDv = 4;
constexpr std::size_t kCbdBytes = 64 * 2;  // eta1 = eta2 = 2
constexpr std::int16_t kQ = 3329;

constexpr std::size_t kPolyBytes = 384;
constexpr std::size_t kVecBytes = kK * kPolyBytes;
constexpr std::size_t kUBytes = kK * 32 * kDu;
constexpr std::size_t kVBytes = 32 * kDv;
static_assert(kVecBytes + 32 == kEncapsulationKeySize);
static_assert(kUBytes + kVBytes == kCiphertextSize);
static_assert(2 * kVecBytes + 96 == kDecapsulationKeySize);

// Offsets inside the decapsulation key dk_pke ‖ ek ‖ H(ek) ‖ z.
constexpr std::size_t kDkEk = kVecBytes;
constexpr std::size_t kDkHash = kDkEk + kEncapsulationKeySize;
constexpr std::size_t kDkZ = kDkHash + 32;

// ---- Arithmetic modulo q ------------------------------------------------------------------
// Products are reduced in Montgomery form (R = 2^16) and sums with a Barrett step, both with
// multiplications and shifts only, so the running time never depends on the values.

constexpr std::int16_t kQInv = -3327;  // q^-1 mod 2^16
static_assert(static_cast<std::int16_t>(kQ * kQInv) == 1);

// The high and low 16 bits of a 16x16-bit product. Written this way the compiler maps whole
// loops of them onto 16-bit vector multiplies.
constexpr std::int16_t mulhi(std::int16_t a, std::int16_t b) {
  return static_cast<std::int16_t>((static_cast<std::int32_t>(a) * b) >> 16);
}
constexpr std::int16_t mullo(std::int16_t a, std::int16_t b) {
  return static_cast<std::int16_t>(static_cast<std::int32_t>(a) * b);
}

// a * R^-1 mod q, in (-q, q) for |a| < 2^15 * q.
constexpr std::int16_t montgomery_reduce(std::int32_t a) {
  const auto t = static_cast<std::int16_t>(static_cast<std::int16_t>(a) * kQInv);
  return static_cast<std::int16_t>((a - static_cast<std::int32_t>(t) * kQ) >> 16);
}

// a * b * R^-1 mod q. The low halves of a*b and t*q agree by the choice of t, so the
// difference of the high halves is the exact Montgomery reduction.
constexpr std::int16_t fqmul(std::int16_t a, std::int16_t b) {
  const std::int16_t t = mullo(mullo(a, b), kQInv);
  return static_cast<std::int16_t>(mulhi(a, b) - mulhi(t, kQ));
}

// The representative of a in about [-q/2, q/2]: a - round(a * 2^26/q / 2^26) * q, with the
// 2^26 shift split as 16 + 10 bits so that it stays in 16-bit lanes.
constexpr std::int16_t barrett_reduce(std::int16_t a) {
  constexpr std::int16_t v = ((1 << 26) + kQ / 2) / kQ;
  const auto t = static_cast<std::int16_t>((mulhi(a, v) + (1 << 9)) >> 10);
  return static_cast<std::int16_t>(a - mullo(t, kQ));
}

constexpr bool reductions_agree() {
  for (std::int32_t a = -32768; a < 32768; a += 7) {
    const auto x = static_cast<std::int16_t>(a);
    const std::int32_t bar = x - ((20159 * a + (1 << 25)) >> 26) * kQ;
    if (barrett_reduce(x) != bar) return false;
    for (std::int16_t b : {std::int16_t{-1664}, std::int16_t{17}, std::int16_t{1441}, kQ})
      if (fqmul(x, b) != montgomery_reduce(static_cast<std::int32_t>(x) * b)) return false;
  }
  return true;
}
static_assert(reductions_agree());

// (-q, q) -> [0, q) through the sign bit.
constexpr std::int16_t to_unsigned(std::int16_t a) {
  return static_cast<std::int16_t>(a + ((a >> 15) & kQ));
}

// [0, 2^12) -> [0, q): the decoder's reduction of 12-bit values.
constexpr std::int16_t reduce_once(std::int16_t a) {
  return to_unsigned(static_cast<std::int16_t>(a - kQ));
}

constexpr std::int32_t pow_mod(std::int32_t base, std::int32_t exp) {
  std::int32_t r = 1;
  for (base %= kQ; exp > 0; exp >>= 1) {
    if (exp & 1) r = r * base % kQ;
    base = base * base % kQ;
  }
  return r;
}

constexpr std::int16_t centred(std::int32_t x) {
  x %= kQ;
  if (x < 0) x += kQ;
  return static_cast<std::int16_t>(x > kQ / 2 ? x - kQ : x);
}

constexpr int bit_reverse7(int i) {
  int r = 0;
  for (int b = 0; b < 7; ++b) r |= ((i >> b) & 1) << (6 - b);
  return r;
}

constexpr std::int32_t kMontR = (1 << 16) % kQ;
constexpr std::int16_t kMontR2 = static_cast<std::int16_t>(kMontR * kMontR % kQ);
// Undoes the basemul's R^-1 and applies the inverse transform's 1/128 in one product.
constexpr std::int16_t kInvNttScale =
    centred(pow_mod(128, kQ - 2) * static_cast<std::int32_t>(kMontR2) % kQ);

// Powers of the primitive 256th root of unity 17, premultiplied by R so that one Montgomery
// product applies them: zetas[i] = 17^BitRev7(i), gammas[i] = 17^(2*BitRev7(i)+1).
struct RootTables {
  std::int16_t zetas[128];
  std::int16_t gammas[128];
};

constexpr RootTables make_root_tables() {
  RootTables t{};
  for (int i = 0; i < 128; ++i) {
    t.zetas[i] = centred(pow_mod(17, bit_reverse7(i)) * kMontR);
    t.gammas[i] = centred(pow_mod(17, 2 * bit_reverse7(i) + 1) * kMontR);
  }
  return t;
}

constexpr RootTables kRoots = make_root_tables();
static_assert(pow_mod(17, 128) == kQ - 1, "17 must be a primitive 256th root of unity");

// Compress_d(x) = round(2^d * x / q) mod 2^d for x in [0, q). Dividing by q with a
// multiply-and-shift keeps a hardware divider (variable time on some CPUs) out of the path; for
// small d a 32-bit fixed-point product is exact, d = 10 needs 64 bits.
template <int D>
constexpr std::uint16_t compress(std::int16_t x) {
  if constexpr (D <= 5) {
    constexpr int kShift = 31 - D - 1;
    constexpr std::uint32_t kScale = ((std::uint32_t{1} << (D + kShift)) + kQ / 2) / kQ;
    const std::uint32_t t = static_cast<std::uint32_t>(x) * kScale + (std::uint32_t{1} << (kShift - 1));
    return static_cast<std::uint16_t>((t >> kShift) & ((1u << D) - 1));
  } else {
    const std::uint64_t n = (static_cast<std::uint64_t>(x) << D) + (kQ - 1) / 2;
    return static_cast<std::uint16_t>(((n * 10321340u) >> 35) & ((1u << D) - 1));
  }
}

template <int D>
constexpr bool compress_is_exact() {
  for (std::int32_t x = 0; x < kQ; ++x) {
    const std::int32_t expect = (((x << D) + (kQ - 1) / 2) / kQ) & ((1 << D) - 1);
    if (compress<D>(static_cast<std::int16_t>(x)) != expect) return false;
  }
  return true;
}
static_assert(compress_is_exact<1>() && compress_is_exact<kDu>() && compress_is_exact<kDv>());

// Decompress_d(y) = round(q * y / 2^d), ties up.
template <int D>
constexpr std::int16_t decompress(std::uint16_t y) {
  return static_cast<std::int16_t>((static_cast<std::uint32_t>(kQ) * y + (1u << (D - 1))) >> D);
}

// Hides a value from the optimiser so that masks stay masks and never become branches.
inline std::uint8_t value_barrier(std::uint8_t v) {
#if defined(__GNUC__) || defined(__clang__)
  __asm__("" : "+r"(v));
#endif
  return v;
}

// ---- Polynomials ---------------------------------------------------------------------------

struct Poly {
  std::int16_t c[kN];
};
using PolyVec = std::array<Poly, kK>;
using Matrix = std::array<PolyVec, kK>;

// Working values that hold secrets are wiped when they leave scope.
template <class T>
struct Wiped {
  T v{};
  Wiped() = default;
  Wiped(const Wiped&) = delete;
  Wiped& operator=(const Wiped&) = delete;
  ~Wiped() { wipe(&v, sizeof v); }
};

void reduce(Poly& f) {
  for (auto& x : f.c) x = barrett_reduce(x);
}

// Forward NTT. Inputs below q in magnitude grow by at most q per layer (8q after seven), which
// still fits an int16, so only the output is reduced.
void ntt(Poly& f) {
  int k = 1;
  for (int len = 128; len >= 2; len >>= 1) {
    for (int start = 0; start < kN; start += 2 * len) {
      const std::int16_t zeta = kRoots.zetas[k++];
      for (int j = start; j < start + len; ++j) {
        const std::int16_t t = fqmul(zeta, f.c[j + len]);
        f.c[j + len] = static_cast<std::int16_t>(f.c[j] - t);
        f.c[j] = static_cast<std::int16_t>(f.c[j] + t);
      }
    }
  }
  reduce(f);
}

// Inverse NTT of a basemul result (which carries a factor R^-1); the output is in the normal
// domain with |coefficients| < q.
void inverse_ntt(Poly& f) {
  int k = 127;
  for (int len = 2; len <= 128; len <<= 1) {
    for (int start = 0; start < kN; start += 2 * len) {
      const std::int16_t zeta = kRoots.zetas[k--];
      for (int j = start; j < start + len; ++j) {
        const std::int16_t t = f.c[j];
        f.c[j] = barrett_reduce(static_cast<std::int16_t>(t + f.c[j + len]));
        f.c[j + len] = fqmul(zeta, static_cast<std::int16_t>(f.c[j + len] - t));
      }
    }
  }
  for (auto& x : f.c) x = fqmul(x, kInvNttScale);
}

// out = sum_j a[j] * b[j] in the NTT domain, times R^-1. Products are summed unreduced in 32
// bits (|sum| < 2^15 * q for inputs below q) and reduced once per coefficient.
void dot(const std::array<const Poly*, kK>& a, const PolyVec& b, Poly& out) {
  for (int i = 0; i < kN / 2; ++i) {
    const std::int16_t gamma = kRoots.gammas[i];
    std::int32_t c0 = 0;
    std::int32_t c1 = 0;
    for (int j = 0; j < kK; ++j) {
      const std::int32_t a0 = a[j]->c[2 * i], a1 = a[j]->c[2 * i + 1];
      const std::int32_t b0 = b[j].c[2 * i], b1 = b[j].c[2 * i + 1];
      c0 += a0 * b0 + static_cast<std::int32_t>(fqmul(static_cast<std::int16_t>(a1),
                                                      static_cast<std::int16_t>(b1))) * gamma;
      c1 += a0 * b1 + a1 * b0;
    }
    out.c[2 * i] = montgomery_reduce(c0);
    out.c[2 * i + 1] = montgomery_reduce(c1);
  }
}

std::array<const Poly*, kK> row(const Matrix& m, int i) {
  return {&m[i][0], &m[i][1], &m[i][2]};
}
std::array<const Poly*, kK> column(const Matrix& m, int j) {
  return {&m[0][j], &m[1][j], &m[2][j]};
}
std::array<const Poly*, kK> refs(const PolyVec& v) {
  return {&v[0], &v[1], &v[2]};
}

// ---- Byte encodings ------------------------------------------------------------------------

void encode12(const Poly& f, std::uint8_t* out) {
  for (int i = 0; i < kN / 2; ++i) {
    const auto a = static_cast<std::uint16_t>(f.c[2 * i]);
    const auto b = static_cast<std::uint16_t>(f.c[2 * i + 1]);
    out[3 * i] = static_cast<std::uint8_t>(a);
    out[3 * i + 1] = static_cast<std::uint8_t>((a >> 8) | (b << 4));
    out[3 * i + 2] = static_cast<std::uint8_t>(b >> 4);
  }
}

// The raw 12-bit values, not yet reduced.
void decode12_raw(const std::uint8_t* in, Poly& f) {
  for (int i = 0; i < kN / 2; ++i) {
    f.c[2 * i] = static_cast<std::int16_t>(in[3 * i] | ((in[3 * i + 1] & 0x0F) << 8));
    f.c[2 * i + 1] = static_cast<std::int16_t>((in[3 * i + 1] >> 4) | (in[3 * i + 2] << 4));
  }
}

void decode12(const std::uint8_t* in, Poly& f) {
  decode12_raw(in, f);
  for (auto& x : f.c) x = reduce_once(x);
}

// ByteEncode_d / ByteDecode_d for the ciphertext widths, least significant bit first.
template <int D>
void pack(const std::uint16_t* v, std::uint8_t* out) {
  static_assert(D == 4 || D == 10);
  if constexpr (D == 10) {
    for (int i = 0; i < kN / 4; ++i, v += 4, out += 5) {
      out[0] = static_cast<std::uint8_t>(v[0]);
      out[1] = static_cast<std::uint8_t>((v[0] >> 8) | (v[1] << 2));
      out[2] = static_cast<std::uint8_t>((v[1] >> 6) | (v[2] << 4));
      out[3] = static_cast<std::uint8_t>((v[2] >> 4) | (v[3] << 6));
      out[4] = static_cast<std::uint8_t>(v[3] >> 2);
    }
  } else {
    for (int i = 0; i < kN / 2; ++i) out[i] = static_cast<std::uint8_t>(v[2 * i] | (v[2 * i + 1] << 4));
  }
}

template <int D>
void unpack(const std::uint8_t* in, std::uint16_t* v) {
  static_assert(D == 4 || D == 10);
  if constexpr (D == 10) {
    for (int i = 0; i < kN / 4; ++i, v += 4, in += 5) {
      v[0] = static_cast<std::uint16_t>((in[0] | (in[1] << 8)) & 0x3FF);
      v[1] = static_cast<std::uint16_t>(((in[1] >> 2) | (in[2] << 6)) & 0x3FF);
      v[2] = static_cast<std::uint16_t>(((in[2] >> 4) | (in[3] << 4)) & 0x3FF);
      v[3] = static_cast<std::uint16_t>(((in[3] >> 6) | (in[4] << 2)) & 0x3FF);
    }
  } else {
    for (int i = 0; i < kN / 2; ++i) {
      v[2 * i] = in[i] & 0x0F;
      v[2 * i + 1] = in[i] >> 4;
    }
  }
}

template <int D>
void compress_encode(const Poly& f, std::uint8_t* out) {
  std::uint16_t values[kN];
  for (int i = 0; i < kN; ++i) values[i] = compress<D>(to_unsigned(barrett_reduce(f.c[i])));
  pack<D>(values, out);
  wipe(values, sizeof values);
}

template <int D>
void decode_decompress(const std::uint8_t* in, Poly& f) {
  std::uint16_t values[kN];
  unpack<D>(in, values);
  for (int i = 0; i < kN; ++i) f.c[i] = decompress<D>(values[i]);
}

// ---- Hashes and sampling -------------------------------------------------------------------

struct Digests {
  EVP_MD* sha3_256;
  EVP_MD* sha3_512;
  EVP_MD* shake128;
  EVP_MD* shake256;
};

// Fetched once: an implicit fetch on every hash call would cost more than the hashing itself.
// The fetched methods are immutable and shared by all threads.
const Digests& digests() {
  static const Digests d = [] {
    auto fetch = [](const char* name) {
      EVP_MD* md = EVP_MD_fetch(nullptr, name, nullptr);
      if (md == nullptr) fatal("algoritmo SHA-3 indisponível");
      return md;
    };
    return Digests{fetch("SHA3-256"), fetch("SHA3-512"), fetch("SHAKE128"), fetch("SHAKE256")};
  }();
  return d;
}

// One digest context reused for every hash of an operation.
class Hasher {
 public:
  Hasher() : ctx_(EVP_MD_CTX_new()) {
    if (ctx_ == nullptr) fatal("EVP_MD_CTX_new");
  }
  ~Hasher() { EVP_MD_CTX_free(ctx_); }
  Hasher(const Hasher&) = delete;
  Hasher& operator=(const Hasher&) = delete;

  // H, G: fixed-length SHA3.
  void digest(const EVP_MD* md, std::initializer_list<ByteSpan> parts, std::uint8_t* out) {
    absorb(md, parts);
    if (EVP_DigestFinal_ex(ctx_, out, nullptr) != 1) fatal("SHA-3");
  }
  // J, PRF, XOF: SHAKE with out_len bytes of output.
  void shake(const EVP_MD* md, std::initializer_list<ByteSpan> parts, std::uint8_t* out,
             std::size_t out_len) {
    absorb(md, parts);
    if (EVP_DigestFinalXOF(ctx_, out, out_len) != 1) fatal("SHAKE");
  }

 private:
  void absorb(const EVP_MD* md, std::initializer_list<ByteSpan> parts) {
    if (EVP_DigestInit_ex2(ctx_, md, nullptr) != 1) fatal("SHA-3 init");
    for (auto p : parts)
      if (EVP_DigestUpdate(ctx_, p.data(), p.size()) != 1) fatal("SHA-3 update");
  }
  EVP_MD_CTX* ctx_;
};

// Rejection sampling of 12-bit candidates from the XOF stream; returns the next unread offset.
std::size_t take_candidates(const std::uint8_t* buf, std::size_t len, std::size_t pos, Poly& out,
                            int& count) {
  // While two free slots remain, every candidate is stored and kept by advancing the count: the
  // same outcome as the test-and-store below without a hard-to-predict branch per candidate.
  while (count <= kN - 2 && pos + 3 <= len) {
    const int d1 = buf[pos] | ((buf[pos + 1] & 0x0F) << 8);
    const int d2 = (buf[pos + 1] >> 4) | (buf[pos + 2] << 4);
    pos += 3;
    out.c[count] = static_cast<std::int16_t>(d1);
    count += d1 < kQ;
    out.c[count] = static_cast<std::int16_t>(d2);
    count += d2 < kQ;
  }
  while (count < kN && pos + 3 <= len) {
    const int d1 = buf[pos] | ((buf[pos + 1] & 0x0F) << 8);
    const int d2 = (buf[pos + 1] >> 4) | (buf[pos + 2] << 4);
    pos += 3;
    if (d1 < kQ) out.c[count++] = static_cast<std::int16_t>(d1);
    if (d2 < kQ && count < kN) out.c[count++] = static_cast<std::int16_t>(d2);
  }
  return pos;
}

// SampleNTT(rho ‖ j ‖ i). The matrix is public, so its rejection loop may branch. OpenSSL 3.0
// squeezes a SHAKE stream only once, so three blocks (enough in about 99% of cases) are drawn
// first and, when they run short, the stream is drawn again longer and read on from where it
// stopped: a longer SHAKE output begins with the shorter one.
void sample_ntt(Hasher& h, const std::uint8_t* rho, std::uint8_t j, std::uint8_t i, Poly& out) {
  constexpr std::size_t kRate = 168;
  std::uint8_t seed[34];
  std::memcpy(seed, rho, 32);
  seed[32] = j;
  seed[33] = i;
  std::uint8_t first[3 * kRate];
  h.shake(digests().shake128, {ByteSpan(seed)}, first, sizeof first);
  int count = 0;
  std::size_t pos = take_candidates(first, sizeof first, 0, out, count);
  for (std::size_t len = 2 * sizeof first; count < kN; len *= 2) {
    std::vector<std::uint8_t> more(len);
    h.shake(digests().shake128, {ByteSpan(seed)}, more.data(), len);
    pos = take_candidates(more.data(), len, pos, out, count);
  }
}

void generate_matrix(Hasher& h, const std::uint8_t* rho, Matrix& a) {
  for (int i = 0; i < kK; ++i)
    for (int j = 0; j < kK; ++j)
      sample_ntt(h, rho, static_cast<std::uint8_t>(j), static_cast<std::uint8_t>(i), a[i][j]);
}

// SamplePolyCBD_2(PRF_2(seed, n)): each coefficient is the difference of two 2-bit popcounts.
void sample_cbd(Hasher& h, const std::uint8_t* seed32, std::uint8_t n, Poly& f) {
  Wiped<std::array<std::uint8_t, kCbdBytes>> buf;
  h.shake(digests().shake256, {ByteSpan(seed32, 32), ByteSpan(&n, 1)}, buf.v.data(), kCbdBytes);
  for (int i = 0; i < kN / 8; ++i) {
    const std::uint8_t* p = buf.v.data() + 4 * i;
    const std::uint32_t w = static_cast<std::uint32_t>(p[0]) | (static_cast<std::uint32_t>(p[1]) << 8) |
                            (static_cast<std::uint32_t>(p[2]) << 16) |
                            (static_cast<std::uint32_t>(p[3]) << 24);
    const std::uint32_t sums = (w & 0x55555555u) + ((w >> 1) & 0x55555555u);
    for (int k = 0; k < 8; ++k) {
      const auto x = static_cast<std::int16_t>((sums >> (4 * k)) & 3);
      const auto y = static_cast<std::int16_t>((sums >> (4 * k + 2)) & 3);
      f.c[8 * i + k] = static_cast<std::int16_t>(x - y);
    }
  }
}

// ---- K-PKE ---------------------------------------------------------------------------------

struct PkeWork {
  PolyVec y, e1, u;
  Poly e2, v;
};

// K-PKE.Encrypt with the matrix already sampled from the key's rho.
void pke_encrypt(Hasher& h, const Matrix& a, const PolyVec& t_hat, const std::uint8_t* message,
                 const std::uint8_t* r, std::uint8_t* out) {
  Wiped<PkeWork> w;
  std::uint8_t n = 0;
  for (auto& p : w.v.y) sample_cbd(h, r, n++, p);
  for (auto& p : w.v.e1) sample_cbd(h, r, n++, p);
  sample_cbd(h, r, n++, w.v.e2);
  for (auto& p : w.v.y) ntt(p);

  for (int i = 0; i < kK; ++i) {
    dot(column(a, i), w.v.y, w.v.u[i]);
    inverse_ntt(w.v.u[i]);
    for (int c = 0; c < kN; ++c)
      w.v.u[i].c[c] = static_cast<std::int16_t>(w.v.u[i].c[c] + w.v.e1[i].c[c]);
    compress_encode<kDu>(w.v.u[i], out + i * 32 * kDu);
  }

  dot(refs(t_hat), w.v.y, w.v.v);
  inverse_ntt(w.v.v);
  for (int c = 0; c < kN; ++c) {
    // Decompress_1 of a message bit: 0 or round(q/2) = 1665, selected by mask.
    const auto bit = static_cast<std::int16_t>((message[c / 8] >> (c % 8)) & 1);
    const auto mu = static_cast<std::int16_t>(-bit & ((kQ + 1) / 2));
    w.v.v.c[c] = static_cast<std::int16_t>(w.v.v.c[c] + w.v.e2.c[c] + mu);
  }
  compress_encode<kDv>(w.v.v, out + kUBytes);
}

void decode_t_hat(const std::uint8_t* ek, PolyVec& t_hat) {
  for (int i = 0; i < kK; ++i) decode12(ek + i * kPolyBytes, t_hat[i]);
}

// K-PKE.Decrypt: the 32-byte message of a ciphertext under dk_pke.
void pke_decrypt(const std::uint8_t* dk_pke, const std::uint8_t* c, std::uint8_t* message) {
  struct Work {
    PolyVec s_hat, u;
    Poly v, w;
  };
  Wiped<Work> w;
  for (int i = 0; i < kK; ++i) {
    decode12(dk_pke + i * kPolyBytes, w.v.s_hat[i]);
    decode_decompress<kDu>(c + i * 32 * kDu, w.v.u[i]);
    ntt(w.v.u[i]);
  }
  decode_decompress<kDv>(c + kUBytes, w.v.v);
  dot(refs(w.v.s_hat), w.v.u, w.v.w);
  inverse_ntt(w.v.w);
  std::memset(message, 0, 32);
  for (int i = 0; i < kN; ++i) {
    const auto x = to_unsigned(barrett_reduce(static_cast<std::int16_t>(w.v.v.c[i] - w.v.w.c[i])));
    message[i / 8] = static_cast<std::uint8_t>(message[i / 8] | (compress<1>(x) << (i % 8)));
  }
}

void encapsulate_internal(Hasher& h, const EncapsulationKey& ek, const std::uint8_t* message,
                          Ciphertext& ciphertext, SharedSecret& key) {
  const Digests& md = digests();
  std::uint8_t ek_hash[32];
  h.digest(md.sha3_256, {ByteSpan(ek)}, ek_hash);
  Secret<64> kr;  // G(m ‖ H(ek)) = K ‖ r
  h.digest(md.sha3_512, {ByteSpan(message, 32), ByteSpan(ek_hash)}, kr.data());

  Matrix a;
  generate_matrix(h, ek.data() + kVecBytes, a);
  PolyVec t_hat;
  decode_t_hat(ek.data(), t_hat);
  pke_encrypt(h, a, t_hat, message, kr.data() + 32, ciphertext.data());
  std::memcpy(key.data(), kr.data(), 32);
}

}  // namespace

void generate_key(const Seed& seed, EncapsulationKey& ek, DecapsulationKey& dk) {
  const Digests& md = digests();
  Hasher h;
  Secret<64> rho_sigma;  // G(d ‖ k)
  const std::uint8_t k = kK;
  h.digest(md.sha3_512, {ByteSpan(seed.data(), 32), ByteSpan(&k, 1)}, rho_sigma.data());
  const std::uint8_t* rho = rho_sigma.data();
  const std::uint8_t* sigma = rho_sigma.data() + 32;

  Matrix a;
  generate_matrix(h, rho, a);

  struct Work {
    PolyVec s, e;
    Poly t;
  };
  Wiped<Work> w;
  std::uint8_t n = 0;
  for (auto& p : w.v.s) sample_cbd(h, sigma, n++, p);
  for (auto& p : w.v.e) sample_cbd(h, sigma, n++, p);
  for (auto& p : w.v.s) ntt(p);
  for (auto& p : w.v.e) ntt(p);

  for (int i = 0; i < kK; ++i) {
    dot(row(a, i), w.v.s, w.v.t);
    for (int c = 0; c < kN; ++c) {
      // fqmul by R^2 brings the basemul result back from its R^-1 factor.
      const std::int16_t t = fqmul(w.v.t.c[c], kMontR2);
      w.v.t.c[c] = to_unsigned(barrett_reduce(static_cast<std::int16_t>(t + w.v.e[i].c[c])));
    }
    encode12(w.v.t, ek.data() + i * kPolyBytes);
  }
  std::memcpy(ek.data() + kVecBytes, rho, 32);

  for (int i = 0; i < kK; ++i) {
    for (auto& x : w.v.s[i].c) x = to_unsigned(x);
    encode12(w.v.s[i], dk.data() + i * kPolyBytes);
  }
  std::memcpy(dk.data() + kDkEk, ek.data(), ek.size());
  h.digest(md.sha3_256, {ByteSpan(ek)}, dk.data() + kDkHash);
  std::memcpy(dk.data() + kDkZ, seed.data() + 32, 32);
}

bool encapsulation_key_valid(std::span<const std::uint8_t> ek) noexcept {
  if (ek.size() != kEncapsulationKeySize) return false;
  // ByteEncode_12(ByteDecode_12(ek)) == ek holds exactly when no 12-bit value reaches q; the key
  // is public, so leaking which value failed would not matter.
  Poly f;
  int bad = 0;
  for (int i = 0; i < kK; ++i) {
    decode12_raw(ek.data() + i * kPolyBytes, f);
    for (auto x : f.c) bad |= x >= kQ;
  }
  return bad == 0;
}

void encapsulate(std::span<const std::uint8_t> ek, Ciphertext& ciphertext, SharedSecret& key) {
  if (ek.size() != kEncapsulationKeySize)
    throw Failure("Tamanho inválido para chave pública ML-KEM-768 (esperado 1184 bytes)");
  if (!encapsulation_key_valid(ek)) throw Failure("Chave pública ML-KEM inválida");
  EncapsulationKey key_bytes;
  std::memcpy(key_bytes.data(), ek.data(), key_bytes.size());
  Secret<32> message;
  random_bytes(message.data(), message.size());
  Hasher h;
  encapsulate_internal(h, key_bytes, message.data(), ciphertext, key);
}

void encapsulate_with(const EncapsulationKey& ek, const Secret<32>& message, Ciphertext& ciphertext,
                      SharedSecret& key) {
  Hasher h;
  encapsulate_internal(h, ek, message.data(), ciphertext, key);
}

SharedSecret decapsulate(const DecapsulationKey& dk, std::span<const std::uint8_t> ciphertext) {
  if (ciphertext.size() != kCiphertextSize)
    throw Failure("Ciphertext ML-KEM-768 com tamanho incorreto (esperado 1088 bytes)");
  const Digests& md = digests();
  Hasher h;
  const std::uint8_t* ek = dk.data() + kDkEk;
  std::uint8_t ek_hash[32];
  h.digest(md.sha3_256, {ByteSpan(ek, kEncapsulationKeySize)}, ek_hash);
  if (std::memcmp(ek_hash, dk.data() + kDkHash, 32) != 0)
    throw Failure("Chave privada ML-KEM inválida");

  Secret<32> message;
  pke_decrypt(dk.data(), ciphertext.data(), message.data());
  Secret<64> kr;  // G(m' ‖ h) = K' ‖ r'
  h.digest(md.sha3_512, {ByteSpan(message.data(), 32), ByteSpan(dk.data() + kDkHash, 32)},
           kr.data());
  SharedSecret rejection;  // J(z ‖ c)
  h.shake(md.shake256, {ByteSpan(dk.data() + kDkZ, 32), ciphertext}, rejection.data(), 32);

  Matrix a;
  generate_matrix(h, ek + kVecBytes, a);
  PolyVec t_hat;
  decode_t_hat(ek, t_hat);
  // The re-encryption comes from the decrypted message, so it is kept as secret as that.
  Wiped<Ciphertext> again;
  pke_encrypt(h, a, t_hat, message.data(), kr.data() + 32, again.v.data());

  std::uint8_t diff = 0;
  for (std::size_t i = 0; i < kCiphertextSize; ++i) diff |= again.v[i] ^ ciphertext[i];
  // 0xff when the re-encryption matches, else 0x00, without a branch.
  const auto keep = value_barrier(
      static_cast<std::uint8_t>((static_cast<std::uint32_t>(diff) - 1) >> 8));
  SharedSecret key;
  for (std::size_t i = 0; i < kSharedSecretSize; ++i)
    key[i] = static_cast<std::uint8_t>((kr[i] & keep) | (rejection[i] & ~keep));
  return key;
}

}  // namespace brindamel::crypto::mlkem
