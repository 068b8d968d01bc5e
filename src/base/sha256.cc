// SHA-256: a portable block function and one with the x86 SHA extensions, picked at
// run time. A megabyte takes about 0.5 ms with the extensions and several times that
// without, which matters because every tracked write hashes the file twice.
#include "base/sha256.h"

#include <cstring>

#if defined(__x86_64__)
#include <cpuid.h>
#include <immintrin.h>
#endif

namespace velk {

namespace {

// Folds a byte stream, 64 bytes at a time, into eight 32-bit state words. Update hands whole
// blocks straight from the caller's data to blocks() and keeps a tail of under 64 bytes in buf_;
// Final pads that tail, appends the bit length and writes the state out big-endian. Both block
// functions take and leave state_ in the same word order, so blocks() can choose between them on
// each call.
alignas(16) constexpr uint32_t kK[64] = {
    0x428a2f98, 0x71374491, 0xb5c0fbcf, 0xe9b5dba5, 0x3956c25b, 0x59f111f1, 0x923f82a4, 0xab1c5ed5,
    0xd807aa98, 0x12835b01, 0x243185be, 0x550c7dc3, 0x72be5d74, 0x80deb1fe, 0x9bdc06a7, 0xc19bf174,
    0xe49b69c1, 0xefbe4786, 0x0fc19dc6, 0x240ca1cc, 0x2de92c6f, 0x4a7484aa, 0x5cb0a9dc, 0x76f988da,
    0x983e5152, 0xa831c66d, 0xb00327c8, 0xbf597fc7, 0xc6e00bf3, 0xd5a79147, 0x06ca6351, 0x14292967,
    0x27b70a85, 0x2e1b2138, 0x4d2c6dfc, 0x53380d13, 0x650a7354, 0x766a0abb, 0x81c2c92e, 0x92722c85,
    0xa2bfe8a1, 0xa81a664b, 0xc24b8b70, 0xc76c51a3, 0xd192e819, 0xd6990624, 0xf40e3585, 0x106aa070,
    0x19a4c116, 0x1e376c08, 0x2748774c, 0x34b0bcb5, 0x391c0cb3, 0x4ed8aa4a, 0x5b9cca4f, 0x682e6ff3,
    0x748f82ee, 0x78a5636f, 0x84c87814, 0x8cc70208, 0x90befffa, 0xa4506ceb, 0xbef9a3f7, 0xc67178f2};

constexpr uint32_t kInit[8] = {0x6a09e667, 0xbb67ae85, 0x3c6ef372, 0xa54ff53a,
                               0x510e527f, 0x9b05688c, 0x1f83d9ab, 0x5be0cd19};

// n must stay within 1 to 31: with 0 the left shift would be by 32, which is undefined.
inline uint32_t rotr(uint32_t x, int n) { return (x >> n) | (x << (32 - n)); }

void portableBlocks(uint32_t s[8], const uint8_t* p, size_t n) {
  for (; n > 0; --n, p += 64) {
    uint32_t w[64];
    // Words are big-endian; building them from bytes works for any host byte order and alignment.
    for (int i = 0; i < 16; ++i)
      w[i] = uint32_t(p[4 * i]) << 24 | uint32_t(p[4 * i + 1]) << 16 | uint32_t(p[4 * i + 2]) << 8 |
             uint32_t(p[4 * i + 3]);
    for (int i = 16; i < 64; ++i) {
      uint32_t s0 = rotr(w[i - 15], 7) ^ rotr(w[i - 15], 18) ^ (w[i - 15] >> 3);
      uint32_t s1 = rotr(w[i - 2], 17) ^ rotr(w[i - 2], 19) ^ (w[i - 2] >> 10);
      w[i] = w[i - 16] + s0 + w[i - 7] + s1;
    }
    uint32_t a = s[0], b = s[1], c = s[2], d = s[3], e = s[4], f = s[5], g = s[6], h = s[7];
    for (int i = 0; i < 64; ++i) {
      uint32_t t1 =
          h + (rotr(e, 6) ^ rotr(e, 11) ^ rotr(e, 25)) + ((e & f) ^ (~e & g)) + kK[i] + w[i];
      uint32_t t2 = (rotr(a, 2) ^ rotr(a, 13) ^ rotr(a, 22)) + ((a & b) ^ (a & c) ^ (b & c));
      // The order matters: each variable is copied on before it is overwritten, and e needs the
      // old d.
      h = g;
      g = f;
      f = e;
      e = d + t1;
      d = c;
      c = b;
      b = a;
      a = t1 + t2;
    }
    s[0] += a;
    s[1] += b;
    s[2] += c;
    s[3] += d;
    s[4] += e;
    s[5] += f;
    s[6] += g;
    s[7] += h;
  }
}

#if defined(__x86_64__)
// The SHA extensions work on the state as two vectors, ABEF and CDGH, and do two
// rounds per instruction; sha256msg1/msg2 extend the message schedule four words at
// a time.
__attribute__((target("sha,sse4.1,ssse3"))) void shaniBlocks(uint32_t s[8], const uint8_t* p,
                                                             size_t n) {
  // Reverses the bytes within each 32-bit lane, turning big-endian message words into native ones.
  const __m128i kSwap = _mm_set_epi64x(0x0c0d0e0f08090a0bULL, 0x0405060700010203ULL);
  __m128i tmp = _mm_loadu_si128(reinterpret_cast<const __m128i*>(&s[0]));
  __m128i st1 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(&s[4]));
  tmp = _mm_shuffle_epi32(tmp, 0xB1);          // CDAB
  st1 = _mm_shuffle_epi32(st1, 0x1B);          // EFGH
  __m128i st0 = _mm_alignr_epi8(tmp, st1, 8);  // ABEF
  st1 = _mm_blend_epi16(st1, tmp, 0xF0);       // CDGH
  for (; n > 0; --n, p += 64) {
    const __m128i abef = st0, cdgh = st1;
    __m128i m[4];
#pragma GCC unroll 16
    for (int g = 0; g < 16; ++g) {
      // m is a ring of the last 16 schedule words. At g = 4, cur holds w0-w3 and prev w12-w15, and
      // cur is replaced by w16-w19.
      __m128i& cur = m[g & 3];
      if (g < 4) {
        cur =
            _mm_shuffle_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p + 16 * g)), kSwap);
      } else {
        const __m128i prev = m[(g + 3) & 3];
        __m128i x = _mm_sha256msg1_epu32(cur, m[(g + 1) & 3]);
        // Adds the w[i - 7] terms, which straddle two vectors: w9-w12 when computing w16-w19.
        x = _mm_add_epi32(x, _mm_alignr_epi8(prev, m[(g + 2) & 3], 4));
        cur = _mm_sha256msg2_epu32(x, prev);
      }
      // The aligned load relies on kK being alignas(16).
      __m128i k = _mm_add_epi32(cur, _mm_load_si128(reinterpret_cast<const __m128i*>(kK + 4 * g)));
      // Uses the low two lanes of k. After two rounds the old ABEF is the new CDGH, so only st1 is
      // overwritten and the roles swap; the second call swaps them back.
      st1 = _mm_sha256rnds2_epu32(st1, st0, k);
      k = _mm_shuffle_epi32(k, 0x0E);
      st0 = _mm_sha256rnds2_epu32(st0, st1, k);
    }
    st0 = _mm_add_epi32(st0, abef);
    st1 = _mm_add_epi32(st1, cdgh);
  }
  tmp = _mm_shuffle_epi32(st0, 0x1B);     // FEBA
  st1 = _mm_shuffle_epi32(st1, 0xB1);     // DCHG
  st0 = _mm_blend_epi16(tmp, st1, 0xF0);  // DCBA
  st1 = _mm_alignr_epi8(st1, tmp, 8);     // HGFE
  _mm_storeu_si128(reinterpret_cast<__m128i*>(&s[0]), st0);
  _mm_storeu_si128(reinterpret_cast<__m128i*>(&s[4]), st1);
}

// Asks the processor itself: CPUID leaf 1 for SSSE3 and SSE4.1, leaf 7 for the SHA
// extensions. (__builtin_cpu_supports("sha") is not known to every compiler the
// project builds with; clang 14 rejects it.)
bool haveShaExtensions() {
  static const bool have = [] {
    unsigned a, b, c, d;
    if (!__get_cpuid(1, &a, &b, &c, &d)) return false;
    bool ssse3 = c & bit_SSSE3, sse41 = c & bit_SSE4_1;
    // This overwrites c, so the leaf 1 bits must be read out first.
    if (!__get_cpuid_count(7, 0, &a, &b, &c, &d)) return false;
    return ssse3 && sse41 && (b & bit_SHA);
  }();
  return have;
}
#else
bool haveShaExtensions() { return false; }
#endif

}  // namespace

Sha256::Sha256() { std::memcpy(state_, kInit, sizeof state_); }

bool Sha256::Accelerated() { return haveShaExtensions(); }

void Sha256::blocks(const uint8_t* p, size_t n) {
#if defined(__x86_64__)
  if (!portable_ && haveShaExtensions()) return shaniBlocks(state_, p, n);
#endif
  portableBlocks(state_, p, n);
}

// With 10 bytes buffered and 200 given, 54 complete the buffer, two blocks (128 bytes) are hashed
// in place and 18 are kept.
void Sha256::Update(std::string_view data) {
  auto p = reinterpret_cast<const uint8_t*>(data.data());
  size_t n = data.size();
  total_ += n;
  if (used_ > 0) {
    size_t take = std::min(n, 64 - used_);
    std::memcpy(buf_ + used_, p, take);
    used_ += take;
    p += take;
    n -= take;
    // Going on would reset used_ to 0 and lose the partial block.
    if (used_ < 64) return;
    blocks(buf_, 1);
    used_ = 0;
  }
  if (n >= 64) {
    blocks(p, n / 64);
    p += n / 64 * 64;
    n %= 64;
  }
  std::memcpy(buf_, p, n);
  used_ = n;
}

Sha256::Digest Sha256::Final() {
  const uint64_t bits = total_ * 8;
  // There is always room, since Update leaves used_ below 64.
  buf_[used_++] = 0x80;
  // The length needs the last eight bytes. A 55-byte tail becomes 56 and fits; a 60-byte tail
  // becomes 61, so the zero-filled block is hashed and the length goes into another.
  if (used_ > 56) {
    std::memset(buf_ + used_, 0, 64 - used_);
    blocks(buf_, 1);
    used_ = 0;
  }
  std::memset(buf_ + used_, 0, 56 - used_);
  for (int i = 0; i < 8; ++i) buf_[56 + i] = uint8_t(bits >> (56 - 8 * i));
  blocks(buf_, 1);
  Digest d;
  for (int i = 0; i < 8; ++i)
    for (int j = 0; j < 4; ++j) d[4 * i + j] = uint8_t(state_[i] >> (24 - 8 * j));
  return d;
}

std::string HexDigest(const Sha256::Digest& d) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out(64, '0');
  for (size_t i = 0; i < d.size(); ++i) {
    // High nibble first, so byte 0x0a gives "0a".
    out[2 * i] = kHex[d[i] >> 4];
    out[2 * i + 1] = kHex[d[i] & 15];
  }
  return out;
}

std::string Sha256Hex(std::string_view data) {
  Sha256 h;
  h.Update(data);
  return HexDigest(h.Final());
}

}  // namespace velk
