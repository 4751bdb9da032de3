#include "quantizer/code_kernels.h"

#include <immintrin.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstring>
#include <type_traits>

#include "quantizer/vector_ops.h"
#include "util/error.h"

namespace lumora::kernels {

namespace {

constexpr size_t kLanes = kSumLanes;  // the AVX2 code fills them from two accumulators

// Keeps a product rounded to float before it is added: without this the
// compiler may fuse multiply and add, and the direct estimator would no
// longer equal the table-driven one.
inline float rounded(float v) {
  __asm__("" : "+x"(v));
  return v;
}

// Index j of a packed string (bits <= 8, so it spans at most two bytes).
inline uint32_t packed_index(const uint8_t* packed, size_t j, unsigned bits) {
  size_t s = j * bits;
  size_t byte = s / 8;
  unsigned shift = static_cast<unsigned>(s % 8);
  uint32_t v = uint32_t{packed[byte]} >> shift;
  if (shift + bits > 8) v |= uint32_t{packed[byte + 1]} << (8 - shift);
  return v & ((1u << bits) - 1u);
}

// Groups of eight indices whose whole 8-byte load stays inside the packed
// string of n indices (the last few groups are read byte by byte instead).
inline size_t loadable_groups(size_t n, unsigned bits) {
  const size_t packed_len = (n * bits + 7) / 8;
  return packed_len >= 8 ? std::min(n / 8, (packed_len - 8) / bits + 1) : 0;
}

inline uint64_t load_group(const uint8_t* p, unsigned bits) {
  uint64_t w = 0;
  std::memcpy(&w, p, bits);
  return w;
}

// ---------------------------------------------------------------- portable

template <unsigned B>
float lut_sum_packed_portable(const float* lut, size_t levels, const uint8_t* packed, size_t n) {
  float acc[kLanes] = {};
  constexpr uint64_t kMask = (uint64_t{1} << B) - 1;
  const size_t groups = n / 8;
  for (size_t g = 0; g < groups; ++g) {
    uint64_t w = load_group(packed + g * B, B);
    const float* base = lut + g * 8 * levels;
    float* lane = acc + (g & 1) * 8;
    for (unsigned t = 0; t < 8; ++t) lane[t] += base[t * levels + ((w >> (t * B)) & kMask)];
  }
  for (size_t j = groups * 8; j < n; ++j) acc[j % kLanes] += lut[j * levels + packed_index(packed, j, B)];
  return fold_lanes(acc);
}

// Whole 8-byte loads where they stay inside the code: a B-byte copy of an
// odd width is assembled on the stack and read back, which stalls.
template <unsigned B>
void decode_levels_portable(const float* levels, const uint8_t* packed, size_t n, float* out) {
  constexpr uint64_t kMask = (uint64_t{1} << B) - 1;
  const size_t groups = n / 8;
  const size_t direct = loadable_groups(n, B);
  for (size_t g = 0; g < groups; ++g) {
    uint64_t w;
    if (g < direct) {
      std::memcpy(&w, packed + g * B, 8);
    } else {
      w = load_group(packed + g * B, B);
    }
    for (unsigned t = 0; t < 8; ++t) out[g * 8 + t] = levels[(w >> (t * B)) & kMask];
  }
  for (size_t j = groups * 8; j < n; ++j) out[j] = levels[packed_index(packed, j, B)];
}

float lut_sum_indices_portable(const float* lut, size_t levels, const uint16_t* idx, size_t n) {
  float acc[kLanes] = {};
  const size_t mask = levels - 1;
  for (size_t j = 0; j < n; ++j) acc[j % kLanes] += lut[j * levels + (idx[j] & mask)];
  return fold_lanes(acc);
}

template <class Index>
float direct_sum_portable(const float* c, size_t levels, const float* rq, const Index* idx, size_t n) {
  float acc[kLanes] = {};
  const size_t mask = levels - 1;
  for (size_t j = 0; j < n; ++j) acc[j % kLanes] += rounded(c[idx[j] & mask] * rq[j]);
  return fold_lanes(acc);
}

// Coordinate j of a 4-bit packed code, from its byte's low or high nibble.
inline uint32_t nibble(const uint8_t* packed, size_t j) { return (packed[j / 2] >> (4 * (j & 1))) & 15u; }

// Each block of 16 coordinates is eight bytes; byte m holds coordinates 2m
// (low nibble, weight at m) and 2m + 1 (high nibble, weight at 8 + m).
float nibble_sum_portable(const float* w, const float* c, const uint8_t* packed, size_t n) {
  float acc[kLanes] = {};
  const size_t blocks = n / 16;
  for (size_t b = 0; b < blocks; ++b) {
    for (size_t m = 0; m < 8; ++m) {
      const uint8_t byte = packed[b * 8 + m];
      acc[2 * m] += rounded(c[byte & 15u] * w[b * 16 + m]);
      acc[2 * m + 1] += rounded(c[byte >> 4] * w[b * 16 + 8 + m]);
    }
  }
  for (size_t j = blocks * 16; j < n; ++j) acc[j % kLanes] += rounded(c[nibble(packed, j)] * w[j]);
  return fold_lanes(acc);
}

// Written once and compiled into the portable form and, with POPCNT, into
// the AVX2 one (baseline x86-64 has no population count instruction).
[[gnu::always_inline]] inline size_t equal_bits_body(const uint8_t* a, const uint8_t* b, size_t bits) {
  size_t differ = 0;
  const size_t full = bits / 64;
  for (size_t w = 0; w < full; ++w) {
    uint64_t x, y;
    std::memcpy(&x, a + w * 8, 8);
    std::memcpy(&y, b + w * 8, 8);
    differ += static_cast<size_t>(std::popcount(x ^ y));
  }
  for (size_t s = full * 64; s < bits; ++s) differ += ((a[s / 8] ^ b[s / 8]) >> (s % 8)) & 1u;
  return bits - differ;
}

size_t equal_bits_portable(const uint8_t* a, const uint8_t* b, size_t bits) { return equal_bits_body(a, b, bits); }

// Negation as a flip of the sign bit, without a branch on random bits.
inline float signed_by_bit(float v, const uint8_t* bits, size_t j) {
  const uint32_t unset = ~(uint32_t{bits[j / 8]} >> (j % 8)) & 1u;
  return std::bit_cast<float>(std::bit_cast<uint32_t>(v) ^ (unset << 31));
}

float signed_sum_portable(const float* v, const uint8_t* bits, size_t n) {
  float acc[kLanes] = {};
  for (size_t j = 0; j < n; ++j) acc[j % kLanes] += signed_by_bit(v[j], bits, j);
  return fold_lanes(acc);
}

uint16_t nearest_level_portable(float y, const float* c, size_t levels) {
  if (levels == 1) return 0;
  // Number of levels strictly below y; a NaN compares false and stays at 0.
  size_t p = static_cast<size_t>(std::lower_bound(c, c + levels, y) - c);
  if (p == 0) return 0;
  if (p == levels) return static_cast<uint16_t>(levels - 1);
  return static_cast<uint16_t>(std::fabs(y - c[p - 1]) <= std::fabs(c[p] - y) ? p - 1 : p);
}

void nearest_levels_portable(const float* y, size_t n, const float* c, size_t levels, uint16_t* out) {
  for (size_t j = 0; j < n; ++j) out[j] = nearest_level_portable(y[j], c, levels);
}

// Whole 8-byte words of the sketch from byte `off` on; the code's last word
// is read only up to `len`.
inline uint32_t sketch_words(const uint8_t* code, const uint8_t* pattern, const uint8_t* mask,
                             size_t off, size_t len) {
  uint32_t d = 0;
  for (; off < len; off += 8) {
    uint64_t v = 0, pat, msk;
    std::memcpy(&v, code + off, std::min<size_t>(8, len - off));
    std::memcpy(&pat, pattern + off, 8);
    std::memcpy(&msk, mask + off, 8);
    d += static_cast<uint32_t>(std::popcount((v ^ pat) & msk));
  }
  return d;
}

uint32_t sketch_distance_portable(const uint8_t* code, const uint8_t* pattern, const uint8_t* mask,
                                  size_t len) {
  return sketch_words(code, pattern, mask, 0, len);
}

// -------------------------------------------------------------------- AVX2

#define LUMORA_AVX2 LUMORA_TARGET_AVX2

// The eight indices of one group of B bytes held in the low bytes of w.
template <unsigned B>
LUMORA_AVX2 inline __m256i unpack_group(uint64_t w) {
  const __m256i mask = _mm256_set1_epi32((1 << B) - 1);
  if constexpr (B == 8) {
    return _mm256_cvtepu8_epi32(_mm_cvtsi64_si128(static_cast<long long>(w)));
  } else if constexpr (B <= 4) {
    const __m256i shifts = _mm256_setr_epi32(0, B, 2 * B, 3 * B, 4 * B, 5 * B, 6 * B, 7 * B);
    __m256i v = _mm256_set1_epi32(static_cast<int>(static_cast<uint32_t>(w)));
    return _mm256_and_si256(_mm256_srlv_epi32(v, shifts), mask);
  } else {
    // 8*B > 32 bits: shift in 64-bit lanes, arranged so that taking the low
    // halves of both vectors lane-wise yields the indices in order.
    const __m256i lo_shifts = _mm256_setr_epi64x(0, B, 4 * B, 5 * B);
    const __m256i hi_shifts = _mm256_setr_epi64x(2 * B, 3 * B, 6 * B, 7 * B);
    __m256i v = _mm256_set1_epi64x(static_cast<long long>(w));
    __m256 lo = _mm256_castsi256_ps(_mm256_srlv_epi64(v, lo_shifts));
    __m256 hi = _mm256_castsi256_ps(_mm256_srlv_epi64(v, hi_shifts));
    __m256i both = _mm256_castps_si256(_mm256_shuffle_ps(lo, hi, _MM_SHUFFLE(2, 0, 2, 0)));
    return _mm256_and_si256(both, mask);
  }
}

LUMORA_AVX2 inline __m256i lane_offsets(size_t levels) {
  const int l = static_cast<int>(levels);
  return _mm256_setr_epi32(0, l, 2 * l, 3 * l, 4 * l, 5 * l, 6 * l, 7 * l);
}

template <unsigned B>
LUMORA_AVX2 float lut_sum_packed_avx2(const float* lut, size_t levels, const uint8_t* packed, size_t n) {
  const size_t groups = n / 8;
  const size_t direct = loadable_groups(n, B);
  const __m256i offsets = lane_offsets(levels);
  const size_t group_stride = 8 * levels;
  __m256 acc0 = _mm256_setzero_ps();
  __m256 acc1 = _mm256_setzero_ps();
  size_t g = 0;
  for (; g + 2 <= direct; g += 2) {
    uint64_t w0, w1;
    std::memcpy(&w0, packed + g * B, 8);
    std::memcpy(&w1, packed + (g + 1) * B, 8);
    __m256i i0 = _mm256_add_epi32(unpack_group<B>(w0), offsets);
    __m256i i1 = _mm256_add_epi32(unpack_group<B>(w1), offsets);
    acc0 = _mm256_add_ps(acc0, _mm256_i32gather_ps(lut + g * group_stride, i0, 4));
    acc1 = _mm256_add_ps(acc1, _mm256_i32gather_ps(lut + (g + 1) * group_stride, i1, 4));
  }
  for (; g < groups; ++g) {
    uint64_t w = load_group(packed + g * B, B);
    __m256i i = _mm256_add_epi32(unpack_group<B>(w), offsets);
    __m256 v = _mm256_i32gather_ps(lut + g * group_stride, i, 4);
    if (g & 1) {
      acc1 = _mm256_add_ps(acc1, v);
    } else {
      acc0 = _mm256_add_ps(acc0, v);
    }
  }
  float lanes[kLanes];
  _mm256_storeu_ps(lanes, acc0);
  _mm256_storeu_ps(lanes + 8, acc1);
  for (size_t j = groups * 8; j < n; ++j) lanes[j % kLanes] += lut[j * levels + packed_index(packed, j, B)];
  return fold_lanes(lanes);
}

// Levels at positions lo and hi for up to 16 levels held in two registers.
LUMORA_AVX2 inline __m256 pick16(__m256 c_lo, __m256 c_hi, __m256i pos) {
  __m256 a = _mm256_permutevar8x32_ps(c_lo, pos);
  __m256 b = _mm256_permutevar8x32_ps(c_hi, pos);
  // Bit 3 of pos moved to the sign bit selects the upper register.
  return _mm256_blendv_ps(a, b, _mm256_castsi256_ps(_mm256_slli_epi32(pos, 28)));
}

// The levels of one group's eight indices: up to 16 levels are picked from
// registers (c_lo, c_hi: the table padded to 16), more are gathered.
template <unsigned B>
[[gnu::always_inline]] LUMORA_AVX2 inline __m256 group_levels(const float* levels, __m256 c_lo, __m256 c_hi, uint64_t w) {
  const __m256i i = unpack_group<B>(w);
  if constexpr (B <= 3) {
    return _mm256_permutevar8x32_ps(c_lo, i);
  } else if constexpr (B == 4) {
    return pick16(c_lo, c_hi, i);
  } else {
    return _mm256_i32gather_ps(levels, i, 4);
  }
}

template <unsigned B>
LUMORA_AVX2 void decode_levels_avx2(const float* levels, const uint8_t* packed, size_t n, float* out) {
  const size_t groups = n / 8;
  const size_t direct = loadable_groups(n, B);
  float table[16] = {};
  std::memcpy(table, levels, std::min<size_t>(size_t{1} << B, 16) * sizeof(float));
  const __m256 c_lo = _mm256_loadu_ps(table);
  const __m256 c_hi = _mm256_loadu_ps(table + 8);
  size_t g = 0;
  for (; g < direct; ++g) {
    uint64_t w;
    std::memcpy(&w, packed + g * B, 8);
    _mm256_storeu_ps(out + g * 8, group_levels<B>(levels, c_lo, c_hi, w));
  }
  for (; g < groups; ++g) {
    _mm256_storeu_ps(out + g * 8, group_levels<B>(levels, c_lo, c_hi, load_group(packed + g * B, B)));
  }
  for (size_t j = groups * 8; j < n; ++j) out[j] = levels[packed_index(packed, j, B)];
}

LUMORA_AVX2 inline __m256i load_indices(const uint16_t* idx, __m256i mask) {
  __m128i raw = _mm_loadu_si128(reinterpret_cast<const __m128i*>(idx));
  return _mm256_and_si256(_mm256_cvtepu16_epi32(raw), mask);
}

LUMORA_AVX2 float lut_sum_indices_avx2(const float* lut, size_t levels, const uint16_t* idx, size_t n) {
  const __m256i mask = _mm256_set1_epi32(static_cast<int>(levels - 1));
  const __m256i offsets = lane_offsets(levels);
  const size_t groups = n / 8;
  __m256 acc[2] = {_mm256_setzero_ps(), _mm256_setzero_ps()};
  for (size_t g = 0; g < groups; ++g) {
    __m256i i = _mm256_add_epi32(load_indices(idx + g * 8, mask), offsets);
    acc[g & 1] = _mm256_add_ps(acc[g & 1], _mm256_i32gather_ps(lut + g * 8 * levels, i, 4));
  }
  float lanes[kLanes];
  _mm256_storeu_ps(lanes, acc[0]);
  _mm256_storeu_ps(lanes + 8, acc[1]);
  for (size_t j = groups * 8; j < n; ++j) lanes[j % kLanes] += lut[j * levels + (idx[j] & (levels - 1))];
  return fold_lanes(lanes);
}

LUMORA_AVX2 inline __m256i load_indices(const uint8_t* idx, __m256i mask) {
  __m128i raw = _mm_loadl_epi64(reinterpret_cast<const __m128i*>(idx));
  return _mm256_and_si256(_mm256_cvtepu8_epi32(raw), mask);
}

// Up to 16 levels fit in two registers and are looked up with permutes,
// which are cheaper than gathers; the table is padded so masked indices
// stay inside it.
template <class Index>
LUMORA_AVX2 float direct_sum_avx2(const float* c, size_t levels, const float* rq, const Index* idx, size_t n) {
  const __m256i mask = _mm256_set1_epi32(static_cast<int>(levels - 1));
  const size_t groups = n / 8;
  const bool small = levels <= 16;
  float table[16] = {};
  std::memcpy(table, c, std::min<size_t>(levels, 16) * sizeof(float));
  const __m256 c_lo = _mm256_loadu_ps(table);
  const __m256 c_hi = _mm256_loadu_ps(table + 8);
  __m256 acc[2] = {_mm256_setzero_ps(), _mm256_setzero_ps()};
  for (size_t g = 0; g < groups; ++g) {
    const __m256i i = load_indices(idx + g * 8, mask);
    const __m256 cv = small ? pick16(c_lo, c_hi, i) : _mm256_i32gather_ps(c, i, 4);
    __m256 prod = _mm256_mul_ps(cv, _mm256_loadu_ps(rq + g * 8));
    __asm__("" : "+x"(prod));  // rounded before the add, as in the table
    acc[g & 1] = _mm256_add_ps(acc[g & 1], prod);
  }
  float lanes[kLanes];
  _mm256_storeu_ps(lanes, acc[0]);
  _mm256_storeu_ps(lanes + 8, acc[1]);
  for (size_t j = groups * 8; j < n; ++j) lanes[j % kLanes] += rounded(c[idx[j] & (levels - 1)] * rq[j]);
  return fold_lanes(lanes);
}

// The even coordinates of a block accumulate in one register and the odd
// ones in the other; interleaved at the end they are lane j mod 16 again.
LUMORA_AVX2 float nibble_sum_avx2(const float* w, const float* c, const uint8_t* packed, size_t n) {
  const __m256 c_lo = _mm256_loadu_ps(c);
  const __m256 c_hi = _mm256_loadu_ps(c + 8);
  const __m256i low4 = _mm256_set1_epi32(15);
  const size_t blocks = n / 16;
  __m256 even = _mm256_setzero_ps(), odd = _mm256_setzero_ps();
  for (size_t b = 0; b < blocks; ++b) {
    const __m256i bytes = _mm256_cvtepu8_epi32(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(packed + b * 8)));
    __m256 pe = _mm256_mul_ps(pick16(c_lo, c_hi, _mm256_and_si256(bytes, low4)), _mm256_loadu_ps(w + b * 16));
    __m256 po = _mm256_mul_ps(pick16(c_lo, c_hi, _mm256_srli_epi32(bytes, 4)), _mm256_loadu_ps(w + b * 16 + 8));
    __asm__("" : "+x"(pe), "+x"(po));  // rounded before the add, as a table entry is
    even = _mm256_add_ps(even, pe);
    odd = _mm256_add_ps(odd, po);
  }
  float e[8], o[8], lanes[kLanes];
  _mm256_storeu_ps(e, even);
  _mm256_storeu_ps(o, odd);
  for (size_t m = 0; m < 8; ++m) {
    lanes[2 * m] = e[m];
    lanes[2 * m + 1] = o[m];
  }
  for (size_t j = blocks * 16; j < n; ++j) lanes[j % kLanes] += rounded(c[nibble(packed, j)] * w[j]);
  return fold_lanes(lanes);
}

// Four blocks of 16 coordinates per step, each pair of 8-lane halves into
// its own accumulator.
LUMORA_AVX2 float nibble_dot_avx2(const float* w, const float* c, const uint8_t* packed, size_t n) {
  const __m256 c_lo = _mm256_loadu_ps(c);
  const __m256 c_hi = _mm256_loadu_ps(c + 8);
  const __m256i low4 = _mm256_set1_epi32(15);
  const size_t blocks = n / 16;
  __m256 acc[4] = {_mm256_setzero_ps(), _mm256_setzero_ps(), _mm256_setzero_ps(), _mm256_setzero_ps()};
  for (size_t b = 0; b < blocks; ++b) {
    const __m256i bytes = _mm256_cvtepu8_epi32(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(packed + b * 8)));
    const size_t k = 2 * (b & 1);
    acc[k] = _mm256_fmadd_ps(pick16(c_lo, c_hi, _mm256_and_si256(bytes, low4)), _mm256_loadu_ps(w + b * 16), acc[k]);
    acc[k + 1] =
        _mm256_fmadd_ps(pick16(c_lo, c_hi, _mm256_srli_epi32(bytes, 4)), _mm256_loadu_ps(w + b * 16 + 8), acc[k + 1]);
  }
  float lanes[8];
  _mm256_storeu_ps(lanes, _mm256_add_ps(_mm256_add_ps(acc[0], acc[1]), _mm256_add_ps(acc[2], acc[3])));
  float sum = 0.0f;
  for (float x : lanes) sum += x;
  for (size_t j = blocks * 16; j < n; ++j) sum += c[nibble(packed, j)] * w[j];
  return sum;
}

LUMORA_AVX2 size_t equal_bits_avx2(const uint8_t* a, const uint8_t* b, size_t bits) {
  return equal_bits_body(a, b, bits);
}

LUMORA_AVX2 float signed_sum_avx2(const float* v, const uint8_t* bits, size_t n) {
  const __m256i bit_of_lane = _mm256_setr_epi32(1, 2, 4, 8, 16, 32, 64, 128);
  const __m256i sign = _mm256_set1_epi32(static_cast<int>(0x80000000u));
  const size_t groups = n / 8;
  __m256 acc[2] = {_mm256_setzero_ps(), _mm256_setzero_ps()};
  for (size_t g = 0; g < groups; ++g) {
    __m256i sel = _mm256_and_si256(_mm256_set1_epi32(bits[g]), bit_of_lane);
    __m256i unset = _mm256_cmpeq_epi32(sel, _mm256_setzero_si256());
    __m256 flip = _mm256_castsi256_ps(_mm256_and_si256(unset, sign));
    acc[g & 1] = _mm256_add_ps(acc[g & 1], _mm256_xor_ps(_mm256_loadu_ps(v + g * 8), flip));
  }
  float lanes[kLanes];
  _mm256_storeu_ps(lanes, acc[0]);
  _mm256_storeu_ps(lanes + 8, acc[1]);
  for (size_t j = groups * 8; j < n; ++j) lanes[j % kLanes] += signed_by_bit(v[j], bits, j);
  return fold_lanes(lanes);
}

LUMORA_AVX2 void nearest_levels_avx2(const float* y, size_t n, const float* c, size_t levels,
                                     uint16_t* out) {
  const __m256i zero = _mm256_setzero_si256();
  const __m256i last = _mm256_set1_epi32(static_cast<int>(levels - 1));
  const __m256i one = _mm256_set1_epi32(1);
  const __m256 abs_mask = _mm256_castsi256_ps(_mm256_set1_epi32(0x7FFFFFFF));
  const bool small = levels <= 16;
  float padded[16];
  for (size_t k = 0; k < 16; ++k) padded[k] = c[std::min(k, levels - 1)];
  const __m256 c_lo = _mm256_loadu_ps(padded);
  const __m256 c_hi = _mm256_loadu_ps(padded + 8);

  size_t j = 0;
  for (; j + 8 <= n; j += 8) {
    const __m256 yv = _mm256_loadu_ps(y + j);
    // p = number of levels strictly below y (ordered compares: NaN gives 0).
    __m256i p = zero;
    if (small) {
      for (size_t k = 0; k < levels; ++k) {
        __m256 below = _mm256_cmp_ps(_mm256_set1_ps(c[k]), yv, _CMP_LT_OQ);
        p = _mm256_sub_epi32(p, _mm256_castps_si256(below));
      }
    } else {
      // Branch-free bisection over the power-of-two level count.
      for (size_t half = levels / 2; half >= 1; half /= 2) {
        __m256i probe = _mm256_add_epi32(p, _mm256_set1_epi32(static_cast<int>(half - 1)));
        __m256 below = _mm256_cmp_ps(_mm256_i32gather_ps(c, probe, 4), yv, _CMP_LT_OQ);
        p = _mm256_add_epi32(p, _mm256_and_si256(_mm256_castps_si256(below),
                                                 _mm256_set1_epi32(static_cast<int>(half))));
      }
      __m256 below = _mm256_cmp_ps(_mm256_i32gather_ps(c, p, 4), yv, _CMP_LT_OQ);
      p = _mm256_sub_epi32(p, _mm256_castps_si256(below));
    }
    const __m256i lo = _mm256_max_epi32(_mm256_sub_epi32(p, one), zero);
    const __m256i hi = _mm256_min_epi32(p, last);
    __m256 c_low, c_high;
    if (small) {
      c_low = pick16(c_lo, c_hi, lo);
      c_high = pick16(c_lo, c_hi, hi);
    } else {
      c_low = _mm256_i32gather_ps(c, lo, 4);
      c_high = _mm256_i32gather_ps(c, hi, 4);
    }
    __m256 d_low = _mm256_and_ps(_mm256_sub_ps(yv, c_low), abs_mask);
    __m256 d_high = _mm256_and_ps(_mm256_sub_ps(c_high, yv), abs_mask);
    __m256i take_low = _mm256_castps_si256(_mm256_cmp_ps(d_low, d_high, _CMP_LE_OQ));
    // p - 1 when the lower level is at least as close, clamped at 0: this
    // also covers p = 0 and p = levels, where both neighbours coincide.
    __m256i r = _mm256_max_epi32(_mm256_add_epi32(p, take_low), zero);
    __m128i packed16 = _mm_packus_epi32(_mm256_castsi256_si128(r), _mm256_extracti128_si256(r, 1));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(out + j), packed16);
  }
  for (; j < n; ++j) out[j] = nearest_level_portable(y[j], c, levels);
}

// The sketch bits are the top bit of every b-bit field: after the masked
// XOR with the query pattern, shifting each byte's field top to bit 7 and
// taking the byte sign mask counts 32 fields' disagreements per step. The
// mask has no other bits, so this equals the plain masked popcount.
LUMORA_AVX2 uint32_t sketch_distance_avx2(const uint8_t* code, const uint8_t* pattern,
                                          const uint8_t* mask, size_t len, unsigned bits) {
  const size_t vec_bytes = len / 32 * 32;
  uint32_t d = 0;
  for (size_t off = 0; off < vec_bytes; off += 32) {
    const __m256i c = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(code + off));
    const __m256i p = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(pattern + off));
    const __m256i m = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(mask + off));
    const __m256i x = _mm256_and_si256(_mm256_xor_si256(c, p), m);
    for (unsigned top = bits - 1; top < 8; top += bits) {
      __m256i shifted = _mm256_sll_epi16(x, _mm_cvtsi32_si128(static_cast<int>(7 - top)));
      d += static_cast<uint32_t>(std::popcount(static_cast<uint32_t>(_mm256_movemask_epi8(shifted))));
    }
  }
  return d + sketch_words(code, pattern, mask, vec_bytes, len);
}

#undef LUMORA_AVX2

// ----------------------------------------------------------------- AVX-512

#define LUMORA_AVX512 LUMORA_TARGET_AVX512

// GCC 12's AVX-512 headers fill the unused pass-through operand of the
// unmasked intrinsics with a self-initialised variable, which
// -Wmaybe-uninitialized reports once they are inlined; the operand is never
// read.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#endif

// The table sums have no AVX-512 form: a 16-wide gather is no faster than
// two 8-wide ones on the processors measured (it was slower), and the sums
// are bound by the gathers.

LUMORA_AVX512 inline __m512i load_indices16(const uint16_t* idx, __m512i mask) {
  return _mm512_and_si512(_mm512_cvtepu16_epi32(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(idx))), mask);
}
LUMORA_AVX512 inline __m512i load_indices16(const uint8_t* idx, __m512i mask) {
  return _mm512_and_si512(_mm512_cvtepu8_epi32(_mm_loadu_si128(reinterpret_cast<const __m128i*>(idx))), mask);
}

// Up to 16 levels fit in one register: one permute per 16 coordinates, and
// coordinate j lands in lane j mod 16 as in the other forms. (Larger tables
// need gathers and run the AVX2 form.)
template <class Index>
LUMORA_AVX512 float direct_sum_small_avx512(const float* c, size_t levels, const float* rq, const Index* idx,
                                            size_t n) {
  const __m512i mask = _mm512_set1_epi32(static_cast<int>(levels - 1));
  float padded[16] = {};
  std::memcpy(padded, c, levels * sizeof(float));
  const __m512 table = _mm512_loadu_ps(padded);
  const size_t blocks = n / 16;
  __m512 acc = _mm512_setzero_ps();
  for (size_t b = 0; b < blocks; ++b) {
    __m512 prod = _mm512_mul_ps(_mm512_permutexvar_ps(load_indices16(idx + b * 16, mask), table),
                                _mm512_loadu_ps(rq + b * 16));
    __asm__("" : "+v"(prod));  // rounded before the add, as in the table
    acc = _mm512_add_ps(acc, prod);
  }
  float lanes[kLanes];
  _mm512_storeu_ps(lanes, acc);
  for (size_t j = blocks * 16; j < n; ++j) lanes[j % kLanes] += rounded(c[idx[j] & (levels - 1)] * rq[j]);
  return fold_lanes(lanes);
}

// 4-bit codes (16 levels, one register): 16 indices are one whole 8-byte
// word and one permute looks them all up, where the AVX2 form needs two
// permutes and a blend per eight. Narrower codes gain nothing over the AVX2
// form's single permute, and wider ones gather, where a 16-wide gather does
// not pay: both run the AVX2 form.
LUMORA_AVX512 void decode_levels_4bit_avx512(const float* levels, const uint8_t* packed, size_t n, float* out) {
  const __m512i low4 = _mm512_set1_epi32(15);
  const __m512i shifts = _mm512_setr_epi32(0, 4, 8, 12, 16, 20, 24, 28, 0, 4, 8, 12, 16, 20, 24, 28);
  const __m512 table = _mm512_loadu_ps(levels);
  const size_t blocks = n / 16;
  for (size_t b = 0; b < blocks; ++b) {
    uint64_t w;
    std::memcpy(&w, packed + b * 8, 8);
    const __m256i first = _mm256_set1_epi32(static_cast<int>(static_cast<uint32_t>(w)));
    const __m256i second = _mm256_set1_epi32(static_cast<int>(static_cast<uint32_t>(w >> 32)));
    const __m512i both = _mm512_inserti64x4(_mm512_castsi256_si512(first), second, 1);
    const __m512i idx = _mm512_and_si512(_mm512_srlv_epi32(both, shifts), low4);
    _mm512_storeu_ps(out + b * 16, _mm512_permutexvar_ps(idx, table));
  }
  for (size_t j = blocks * 16; j < n; ++j) out[j] = levels[nibble(packed, j)];
}

// A block's eight bytes, spread twice over the 16 lanes: the low nibbles
// (even coordinates) in lanes 0-7 and the high ones (odd) in lanes 8-15,
// which is the reordered weights' layout. Lane m holds coordinate 2m and
// lane 8 + m coordinate 2m + 1 of every block.
LUMORA_AVX512 float nibble_sum_avx512(const float* w, const float* c, const uint8_t* packed, size_t n) {
  const __m512 table = _mm512_loadu_ps(c);
  const __m512i low4 = _mm512_set1_epi32(15);
  const __m512i shifts = _mm512_setr_epi32(0, 0, 0, 0, 0, 0, 0, 0, 4, 4, 4, 4, 4, 4, 4, 4);
  const size_t blocks = n / 16;
  __m512 acc = _mm512_setzero_ps();
  for (size_t b = 0; b < blocks; ++b) {
    const __m256i bytes = _mm256_cvtepu8_epi32(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(packed + b * 8)));
    const __m512i both = _mm512_inserti64x4(_mm512_castsi256_si512(bytes), bytes, 1);
    const __m512i idx = _mm512_and_si512(_mm512_srlv_epi32(both, shifts), low4);
    __m512 prod = _mm512_mul_ps(_mm512_permutexvar_ps(idx, table), _mm512_loadu_ps(w + b * 16));
    __asm__("" : "+v"(prod));  // rounded before the add, as a table entry is
    acc = _mm512_add_ps(acc, prod);
  }
  float a[16], lanes[kLanes];
  _mm512_storeu_ps(a, acc);
  for (size_t m = 0; m < 8; ++m) {
    lanes[2 * m] = a[m];
    lanes[2 * m + 1] = a[8 + m];
  }
  for (size_t j = blocks * 16; j < n; ++j) lanes[j % kLanes] += rounded(c[nibble(packed, j)] * w[j]);
  return fold_lanes(lanes);
}

// Four accumulators, one block of 16 coordinates each per step.
LUMORA_AVX512 float nibble_dot_avx512(const float* w, const float* c, const uint8_t* packed, size_t n) {
  const __m512 table = _mm512_loadu_ps(c);
  const __m512i low4 = _mm512_set1_epi32(15);
  const __m512i shifts = _mm512_setr_epi32(0, 0, 0, 0, 0, 0, 0, 0, 4, 4, 4, 4, 4, 4, 4, 4);
  const size_t blocks = n / 16;
  __m512 acc[4] = {_mm512_setzero_ps(), _mm512_setzero_ps(), _mm512_setzero_ps(), _mm512_setzero_ps()};
  for (size_t b = 0; b < blocks; ++b) {
    const __m256i bytes = _mm256_cvtepu8_epi32(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(packed + b * 8)));
    const __m512i both = _mm512_inserti64x4(_mm512_castsi256_si512(bytes), bytes, 1);
    const __m512i idx = _mm512_and_si512(_mm512_srlv_epi32(both, shifts), low4);
    acc[b & 3] = _mm512_fmadd_ps(_mm512_permutexvar_ps(idx, table), _mm512_loadu_ps(w + b * 16), acc[b & 3]);
  }
  float sum = _mm512_reduce_add_ps(_mm512_add_ps(_mm512_add_ps(acc[0], acc[1]), _mm512_add_ps(acc[2], acc[3])));
  for (size_t j = blocks * 16; j < n; ++j) sum += c[nibble(packed, j)] * w[j];
  return sum;
}

// Both 8-lane accumulators of the AVX2 form in one register: coordinate j
// goes to lane j mod 16, so every lane adds the same terms in the same
// order.
LUMORA_AVX512 float signed_sum_avx512(const float* v, const uint8_t* bits, size_t n) {
  const __m512 sign = _mm512_castsi512_ps(_mm512_set1_epi32(static_cast<int>(0x80000000u)));
  const size_t pairs = n / 16;
  __m512 acc = _mm512_setzero_ps();
  for (size_t p = 0; p < pairs; ++p) {
    const __mmask16 set = static_cast<__mmask16>(bits[2 * p] | (bits[2 * p + 1] << 8));
    const __m512 x = _mm512_loadu_ps(v + p * 16);
    acc = _mm512_add_ps(acc, _mm512_mask_xor_ps(x, static_cast<__mmask16>(~set), x, sign));
  }
  float lanes[kLanes];
  _mm512_storeu_ps(lanes, acc);
  for (size_t j = pairs * 16; j < n; ++j) lanes[j % kLanes] += signed_by_bit(v[j], bits, j);
  return fold_lanes(lanes);
}

// As the AVX2 form, 64 fields per step.
LUMORA_AVX512 uint32_t sketch_distance_avx512(const uint8_t* code, const uint8_t* pattern,
                                              const uint8_t* mask, size_t len, unsigned bits) {
  const size_t vec_bytes = len / 64 * 64;
  uint32_t d = 0;
  for (size_t off = 0; off < vec_bytes; off += 64) {
    const __m512i c = _mm512_loadu_si512(code + off);
    const __m512i p = _mm512_loadu_si512(pattern + off);
    const __m512i m = _mm512_loadu_si512(mask + off);
    const __m512i x = _mm512_and_si512(_mm512_xor_si512(c, p), m);
    for (unsigned top = bits - 1; top < 8; top += bits) {
      __m512i shifted = _mm512_sll_epi16(x, _mm_cvtsi32_si128(static_cast<int>(7 - top)));
      d += static_cast<uint32_t>(std::popcount(static_cast<uint64_t>(_mm512_movepi8_mask(shifted))));
    }
  }
  return d + sketch_words(code, pattern, mask, vec_bytes, len);
}

#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic pop
#endif
#undef LUMORA_AVX512

// f(std::integral_constant<unsigned, bits>{}) for a packed width of 1..8
// bits (checked by the caller), so each width runs its own instantiation.
template <class F>
decltype(auto) with_width(unsigned bits, F&& f) {
  switch (bits) {
    case 1: return f(std::integral_constant<unsigned, 1>{});
    case 2: return f(std::integral_constant<unsigned, 2>{});
    case 3: return f(std::integral_constant<unsigned, 3>{});
    case 4: return f(std::integral_constant<unsigned, 4>{});
    case 5: return f(std::integral_constant<unsigned, 5>{});
    case 6: return f(std::integral_constant<unsigned, 6>{});
    case 7: return f(std::integral_constant<unsigned, 7>{});
    default: return f(std::integral_constant<unsigned, 8>{});
  }
}

// The AVX-512 processors run the AVX2 forms where no wider one pays.
bool use_avx2(Isa isa) { return runnable(isa) != Isa::Portable; }

}  // namespace

float lut_sum_packed(Isa isa, const float* lut, size_t levels, const uint8_t* packed, size_t n,
                     unsigned bits) {
  LUMORA_CHECK(bits >= 1 && bits <= 8, "lut_sum_packed: bits must be 1..8");
  const bool avx2 = use_avx2(isa);
  return with_width(bits, [&](auto width) {
    return avx2 ? lut_sum_packed_avx2<decltype(width)::value>(lut, levels, packed, n)
                : lut_sum_packed_portable<decltype(width)::value>(lut, levels, packed, n);
  });
}

void decode_levels(Isa isa, const float* levels, const uint8_t* packed, size_t n, unsigned bits, float* out) {
  LUMORA_CHECK(bits >= 1 && bits <= 8, "decode_levels: bits must be 1..8");
  const Isa form = runnable(isa);
  with_width(bits, [&](auto width) {
    constexpr unsigned B = decltype(width)::value;
    if constexpr (B == 4) {
      if (form == Isa::Avx512) return decode_levels_4bit_avx512(levels, packed, n, out);
    }
    if (form != Isa::Portable) return decode_levels_avx2<B>(levels, packed, n, out);
    decode_levels_portable<B>(levels, packed, n, out);
  });
}

float lut_sum_indices(Isa isa, const float* lut, size_t levels, const uint16_t* idx, size_t n) {
  return use_avx2(isa) ? lut_sum_indices_avx2(lut, levels, idx, n)
                          : lut_sum_indices_portable(lut, levels, idx, n);
}

namespace {

template <class Index>
float direct_sum(Isa isa, const float* centroids, size_t levels, const float* rq, const Index* idx, size_t n) {
  switch (runnable(isa)) {
    case Isa::Avx512:
      if (levels <= 16) return direct_sum_small_avx512(centroids, levels, rq, idx, n);
      return direct_sum_avx2(centroids, levels, rq, idx, n);
    case Isa::Avx2: return direct_sum_avx2(centroids, levels, rq, idx, n);
    case Isa::Portable: break;
  }
  return direct_sum_portable(centroids, levels, rq, idx, n);
}

}  // namespace

float direct_sum_indices(Isa isa, const float* centroids, size_t levels, const float* rq,
                         const uint16_t* idx, size_t n) {
  return direct_sum(isa, centroids, levels, rq, idx, n);
}

float direct_sum_bytes(Isa isa, const float* centroids, size_t levels, const float* w, const uint8_t* idx,
                       size_t n) {
  LUMORA_CHECK(levels >= 1 && levels <= 256 && std::has_single_bit(levels),
               "direct_sum_bytes: levels must be a power of two up to 256");
  return direct_sum(isa, centroids, levels, w, idx, n);
}

void reorder_for_nibbles(const float* w, size_t n, float* out) {
  const size_t blocks = n / 16;
  for (size_t b = 0; b < blocks; ++b) {
    for (size_t m = 0; m < 8; ++m) {
      out[b * 16 + m] = w[b * 16 + 2 * m];
      out[b * 16 + 8 + m] = w[b * 16 + 2 * m + 1];
    }
  }
  for (size_t j = blocks * 16; j < n; ++j) out[j] = w[j];
}

float nibble_sum(Isa isa, const float* reordered_w, const float* centroids16, const uint8_t* packed, size_t n) {
  switch (runnable(isa)) {
    case Isa::Avx512: return nibble_sum_avx512(reordered_w, centroids16, packed, n);
    case Isa::Avx2: return nibble_sum_avx2(reordered_w, centroids16, packed, n);
    case Isa::Portable: break;
  }
  return nibble_sum_portable(reordered_w, centroids16, packed, n);
}

float nibble_dot(Isa isa, const float* reordered_w, const float* centroids16, const uint8_t* packed, size_t n) {
  switch (runnable(isa)) {
    case Isa::Avx512: return nibble_dot_avx512(reordered_w, centroids16, packed, n);
    case Isa::Avx2: return nibble_dot_avx2(reordered_w, centroids16, packed, n);
    case Isa::Portable: break;
  }
  return nibble_sum_portable(reordered_w, centroids16, packed, n);
}

// A population count per 64 bits is already one instruction: no wider form.
size_t equal_bits(Isa isa, const uint8_t* a, const uint8_t* b, size_t bits) {
  return use_avx2(isa) ? equal_bits_avx2(a, b, bits) : equal_bits_portable(a, b, bits);
}

float signed_sum(Isa isa, const float* v, const uint8_t* bits, size_t n) {
  switch (runnable(isa)) {
    case Isa::Avx512: return signed_sum_avx512(v, bits, n);
    case Isa::Avx2: return signed_sum_avx2(v, bits, n);
    case Isa::Portable: break;
  }
  return signed_sum_portable(v, bits, n);
}

void nearest_levels(Isa isa, const float* y, size_t n, const float* levels, size_t num_levels,
                    uint16_t* out) {
  if (use_avx2(isa)) {
    nearest_levels_avx2(y, n, levels, num_levels, out);
  } else {
    nearest_levels_portable(y, n, levels, num_levels, out);
  }
}

uint32_t sketch_distance(Isa isa, const uint8_t* code, const uint8_t* pattern, const uint8_t* mask,
                         size_t len, unsigned bits) {
  LUMORA_CHECK(bits == 1 || bits == 2 || bits == 4 || bits == 8, "sketch_distance: bits must be 1, 2, 4 or 8");
  switch (runnable(isa)) {
    case Isa::Avx512: return sketch_distance_avx512(code, pattern, mask, len, bits);
    case Isa::Avx2: return sketch_distance_avx2(code, pattern, mask, len, bits);
    case Isa::Portable: break;
  }
  return sketch_distance_portable(code, pattern, mask, len);
}

}  // namespace lumora::kernels
