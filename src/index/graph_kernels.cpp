/*
 * AVX2 and FMA kernels for the graph's distance work. They cover dot products of a float vector
 * with per-coordinate codebook indices (one byte per index, or two 4-bit codes per byte), a count
 * of equal bits, and a plain dot product and squared distance. Each float kernel keeps two 8-wide
 * accumulators that take alternate groups of 8 coordinates. It adds the coordinates past the last
 * full group as scalar terms into the stored lanes and combines them through fold_lanes.
 * nibble_dot expects its weights in the order that reorder_for_nibbles produces.
 */
#include "index/graph_kernels.h"

#include <immintrin.h>

#include <bit>
#include <cstring>

#include "quantizer/vector_ops.h"

namespace lumora::graph_kernels {

namespace {

// Stores both accumulators as 16 floats, adds term(j) into lane j mod kSumLanes for each
// coordinate from `done` to n, then folds the lanes.
float fold_with_tail(__m256 a, __m256 b, size_t done, size_t n, auto term) {
  float lanes[kSumLanes];
  _mm256_storeu_ps(lanes, a);
  _mm256_storeu_ps(lanes + 8, b);
  for (size_t j = done; j < n; ++j) lanes[j % kSumLanes] += term(j);
  return fold_lanes(lanes);
}

// Eight bytes, zero-extended into eight 32-bit lanes.
__m256i load_bytes8(const uint8_t* p) {
  return _mm256_cvtepu8_epi32(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(p)));
}

}  // namespace

float centroid_dot(const float* u, const float* centroids, size_t levels, const uint8_t* idx,
                   size_t n) {
  // Indices are masked with levels - 1, which keeps them inside the codebook when levels is a
  // power of two; levels 16 gives mask 15.
  const uint32_t mask = static_cast<uint32_t>(levels - 1);
  // Lane j of each 8-wide group goes to accumulator (group & 1), so
  // coordinate j lands in lane j mod 16.
  const size_t groups = n / 8;
  __m256 acc[2] = {_mm256_setzero_ps(), _mm256_setzero_ps()};
  if (levels <= 16) {
    // The codebook fits in two registers: look values up with permutes
    // instead of gathers. Bit 3 of the index picks the upper half.
    float table[16] = {};
    // The zero padding lets both 8-float loads read 16 entries when levels is below 16.
    std::memcpy(table, centroids, levels * sizeof(float));
    const __m256 lo = _mm256_loadu_ps(table);
    const __m256 hi = _mm256_loadu_ps(table + 8);
    const __m256i m = _mm256_set1_epi32(static_cast<int>(mask));
    for (size_t g = 0; g < groups; ++g) {
      __m256i i = _mm256_and_si256(load_bytes8(idx + g * 8), m);
      // The permutes use the low three bits of each index, and shifting left by 28 moves bit 3
      // into the sign bit that blendv tests. Index 11 (binary 1011) therefore takes lane 3 of hi,
      // which is table[11].
      __m256 v = _mm256_blendv_ps(_mm256_permutevar8x32_ps(lo, i), _mm256_permutevar8x32_ps(hi, i),
                                  _mm256_castsi256_ps(_mm256_slli_epi32(i, 28)));
      acc[g & 1] = _mm256_fmadd_ps(v, _mm256_loadu_ps(u + g * 8), acc[g & 1]);
    }
  } else {
    const __m256i m = _mm256_set1_epi32(static_cast<int>(mask));
    for (size_t g = 0; g < groups; ++g) {
      __m256i i = _mm256_and_si256(load_bytes8(idx + g * 8), m);
      // Larger codebooks are gathered, with four bytes per index.
      __m256 v = _mm256_i32gather_ps(centroids, i, 4);
      acc[g & 1] = _mm256_fmadd_ps(v, _mm256_loadu_ps(u + g * 8), acc[g & 1]);
    }
  }
  return fold_with_tail(acc[0], acc[1], groups * 8, n,
                        [&](size_t j) { return u[j] * centroids[idx[j] & mask]; });
}

// Splits each block of 16 weights into its even coordinates followed by its odd ones (w0, w2, ...,
// w14, w1, w3, ..., w15), matching the low-nibble and high-nibble halves in nibble_dot. The tail
// past the last full block stays in place.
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

float nibble_dot(const float* w, const float* centroids16, const uint8_t* packed, size_t n) {
  const __m256 lo = _mm256_loadu_ps(centroids16);
  const __m256 hi = _mm256_loadu_ps(centroids16 + 8);
  const __m256i low4 = _mm256_set1_epi32(15);
  auto lookup = [&](__m256i i) {
    return _mm256_blendv_ps(_mm256_permutevar8x32_ps(lo, i), _mm256_permutevar8x32_ps(hi, i),
                            _mm256_castsi256_ps(_mm256_slli_epi32(i, 28)));
  };
  const size_t blocks = n / 16;
  __m256 even = _mm256_setzero_ps(), odd = _mm256_setzero_ps();
  for (size_t b = 0; b < blocks; ++b) {
    // Byte m of a block holds coordinate 2m in its low nibble and 2m + 1 in its high nibble. The
    // bytes are zero-extended, so the shift alone yields the high nibble.
    const __m256i bytes = load_bytes8(packed + b * 8);
    __m256 pe = _mm256_mul_ps(lookup(_mm256_and_si256(bytes, low4)), _mm256_loadu_ps(w + b * 16));
    __m256 po = _mm256_mul_ps(lookup(_mm256_srli_epi32(bytes, 4)), _mm256_loadu_ps(w + b * 16 + 8));
    __asm__("" : "+x"(pe), "+x"(po));  // rounded before the add, as a table entry is
    even = _mm256_add_ps(even, pe);
    odd = _mm256_add_ps(odd, po);
  }
  float e[8], o[8], lanes[kSumLanes];
  _mm256_storeu_ps(e, even);
  _mm256_storeu_ps(o, odd);
  // Interleaving puts coordinate k of each block in lane k, the same lane the tail below adds to.
  for (size_t m = 0; m < 8; ++m) {
    lanes[2 * m] = e[m];
    lanes[2 * m + 1] = o[m];
  }
  for (size_t j = blocks * 16; j < n; ++j) {
    // Tail weights are read in their own order, as reorder_for_nibbles leaves them.
    float p = centroids16[(packed[j / 2] >> (4 * (j & 1))) & 15] * w[j];
    __asm__("" : "+x"(p));
    lanes[j % kSumLanes] += p;
  }
  return fold_lanes(lanes);
}

size_t equal_bits(const uint8_t* a, const uint8_t* b, size_t bits) {
  size_t differ = 0;
  size_t full = bits / 64;
  // Whole 64-bit words are compared by the popcount of their XOR.
  for (size_t w = 0; w < full; ++w) {
    uint64_t x, y;
    std::memcpy(&x, a + w * 8, 8);
    std::memcpy(&y, b + w * 8, 8);
    differ += static_cast<size_t>(std::popcount(x ^ y));
  }
  for (size_t s = full * 64; s < bits; ++s) {
    // The remaining bits are taken least significant first within each byte; with bits = 70, bits
    // 64 to 69 come from byte 8.
    differ += ((a[s / 8] ^ b[s / 8]) >> (s % 8)) & 1u;
  }
  return bits - differ;
}

float dot(const float* a, const float* b, size_t n) {
  const size_t groups = n / 8;
  __m256 acc[2] = {_mm256_setzero_ps(), _mm256_setzero_ps()};
  // Group g goes to accumulator g & 1, so coordinate j lands in lane j mod 16 as in centroid_dot.
  for (size_t g = 0; g < groups; ++g) {
    acc[g & 1] = _mm256_fmadd_ps(_mm256_loadu_ps(a + g * 8), _mm256_loadu_ps(b + g * 8), acc[g & 1]);
  }
  return fold_with_tail(acc[0], acc[1], groups * 8, n, [&](size_t j) { return a[j] * b[j]; });
}

float squared_distance(const float* a, const float* b, size_t n) {
  const size_t groups = n / 8;
  __m256 acc[2] = {_mm256_setzero_ps(), _mm256_setzero_ps()};
  for (size_t g = 0; g < groups; ++g) {
    __m256 t = _mm256_sub_ps(_mm256_loadu_ps(a + g * 8), _mm256_loadu_ps(b + g * 8));
    acc[g & 1] = _mm256_fmadd_ps(t, t, acc[g & 1]);
  }
  return fold_with_tail(acc[0], acc[1], groups * 8, n, [&](size_t j) {
    float t = a[j] - b[j];
    return t * t;
  });
}

}  // namespace lumora::graph_kernels
