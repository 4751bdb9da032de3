#include "quantizer/level_dots.h"

#include <immintrin.h>

#include <algorithm>

namespace lumora::kernels {

namespace {

void level_dots_portable(const uint8_t* levels, unsigned bits, const int8_t* query, const uint8_t* const* records,
                         size_t count, size_t len, int32_t* out) {
  const unsigned fields = 8 / bits;
  const unsigned mask = (1u << bits) - 1;
  const size_t plane = level_dot_plane(len);
  for (size_t r = 0; r < count; ++r) {
    const uint8_t* rec = records[r];
    int32_t s = 0;
    for (size_t m = 0; m < len; ++m) {
      for (unsigned f = 0; f < fields; ++f) {
        s += static_cast<int32_t>(levels[(rec[m] >> (f * bits)) & mask]) * query[f * plane + m];
      }
    }
    out[r] = s;
  }
}

// ----------------------------------------------------------------- AVX-512
//
// One 64-byte run of a record per step, masked at the record's end so no
// byte past it is read. Field f of every byte is shifted down (16-bit
// shifts; the mask drops what crossed from the neighbouring byte), turned
// into its level by a byte shuffle over the 16-entry table repeated in
// every lane, and multiplied into plane f of the query by VPDPBUSD
// (unsigned levels times signed weights, four products per 32-bit lane).

// The levels of field f of 64 record bytes, and the tail mask of a record.
template <unsigned Bits>
struct LevelExpander {
  __m512i quarter[4];  // 8-bit indices: four 64-entry quarters of the levels
  __m512i table;       // otherwise: the 2^Bits levels repeated in every lane
  __m512i mask;
  __mmask64 tail;

  LUMORA_TARGET_AVX512 LevelExpander(const uint8_t* levels, size_t len) {
    table = _mm512_setzero_si512();
    if constexpr (Bits == 8) {
      for (int i = 0; i < 4; ++i) quarter[i] = _mm512_loadu_si512(levels + 64 * i);
    } else {
      alignas(16) uint8_t lane[16] = {};
      for (unsigned k = 0; k < (1u << Bits); ++k) lane[k] = levels[k];
      table = _mm512_broadcast_i32x4(_mm_load_si128(reinterpret_cast<const __m128i*>(lane)));
    }
    mask = _mm512_set1_epi8(static_cast<char>((1u << Bits) - 1));
    tail = len % 64 == 0 ? ~__mmask64{0} : (__mmask64{1} << (len % 64)) - 1;
  }

  // Run i of `runs`, masked at the record's end.
  LUMORA_TARGET_AVX512 __m512i load(const uint8_t* rec, size_t i, size_t runs) const {
    return _mm512_maskz_loadu_epi8(i + 1 == runs ? tail : ~__mmask64{0}, rec + 64 * i);
  }

  LUMORA_TARGET_AVX512 __m512i field(__m512i x, unsigned f) const {
    if constexpr (Bits == 8) {
      // Bit 7 picks the upper half; bit 6 (inside the two-table permute)
      // picks the quarter.
      const __m512i low = _mm512_permutex2var_epi8(quarter[0], x, quarter[1]);
      const __m512i high = _mm512_permutex2var_epi8(quarter[2], x, quarter[3]);
      return _mm512_mask_blend_epi8(_mm512_movepi8_mask(x), low, high);
    } else {
      const __m512i shifted = f == 0 ? x : _mm512_srli_epi16(x, f * Bits);
      return _mm512_shuffle_epi8(table, _mm512_and_si512(shifted, mask));
    }
  }
};

template <unsigned Bits>
LUMORA_TARGET_AVX512 void level_dots_avx512(const uint8_t* levels, const int8_t* query, const uint8_t* const* records,
                                            size_t count, size_t len, int32_t* out);

// The totals of eight accumulators: lanes of 128 bits are folded pairwise
// across the registers, then the four integers within each lane.
// Returns t with t[4 i] the total of acc[i] and t[4 i + 1] that of acc[4 + i].
LUMORA_TARGET_AVX512 inline void reduce8(const __m512i acc[8], int32_t t[16]) {
  __m512i half[4];
  for (int i = 0; i < 4; ++i) {
    // [a l0+l2, a l1+l3, b l0+l2, b l1+l3] for a = acc[2i], b = acc[2i+1]
    half[i] = _mm512_add_epi32(_mm512_shuffle_i32x4(acc[2 * i], acc[2 * i + 1], 0x44),
                               _mm512_shuffle_i32x4(acc[2 * i], acc[2 * i + 1], 0xEE));
  }
  // Lane i: the four partial sums of acc[i] (u0) and of acc[4 + i] (u1).
  const __m512i u0 = _mm512_add_epi32(_mm512_shuffle_i32x4(half[0], half[1], 0x88),
                                      _mm512_shuffle_i32x4(half[0], half[1], 0xDD));
  const __m512i u1 = _mm512_add_epi32(_mm512_shuffle_i32x4(half[2], half[3], 0x88),
                                      _mm512_shuffle_i32x4(half[2], half[3], 0xDD));
  const __m512i w = _mm512_add_epi32(_mm512_unpacklo_epi32(u0, u1), _mm512_unpackhi_epi32(u0, u1));
  _mm512_storeu_si512(t, _mm512_add_epi32(w, _mm512_shuffle_epi32(w, _MM_PERM_BADC)));
}

// Eight queries per pass (missing ones repeat the first, their sums
// dropped): each 64-byte run is expanded into levels once and multiplied
// into every query.
template <unsigned Bits>
LUMORA_TARGET_AVX512 void level_dots_many_avx512(const uint8_t* levels, const int8_t* const* queries, size_t nq,
                                                 const uint8_t* const* records, size_t count, size_t len,
                                                 int32_t* out) {
  constexpr unsigned kFields = 8 / Bits;
  const size_t plane = level_dot_plane(len);
  const size_t runs = plane / 64;
  const int8_t* q[kLevelDotQueries];
  for (size_t i = 0; i < kLevelDotQueries; ++i) q[i] = queries[i < nq ? i : 0];
  const LevelExpander<Bits> expand(levels, len);
  for (size_t r = 0; r < count; ++r) {
    __m512i acc[kLevelDotQueries];
    for (auto& a : acc) a = _mm512_setzero_si512();
    for (size_t i = 0; i < runs; ++i) {
      const __m512i x = expand.load(records[r], i, runs);
      for (unsigned f = 0; f < kFields; ++f) {
        const __m512i lv = expand.field(x, f);
        const size_t at = f * plane + 64 * i;
        for (size_t k = 0; k < kLevelDotQueries; ++k) acc[k] = _mm512_dpbusd_epi32(acc[k], lv, _mm512_loadu_si512(q[k] + at));
      }
    }
    alignas(64) int32_t t[16];
    reduce8(acc, t);
    for (size_t k = 0; k < nq; ++k) out[k * count + r] = t[k < 4 ? 4 * k : 4 * (k - 4) + 1];
  }
}

// Eight records at a time (a short group repeats its first record and
// drops the extra sums): independent accumulators keep the dot products
// in flight, and one folding tree totals all eight.
template <unsigned Bits>
LUMORA_TARGET_AVX512 void level_dots_avx512(const uint8_t* levels, const int8_t* query, const uint8_t* const* records,
                                            size_t count, size_t len, int32_t* out) {
  constexpr unsigned kFields = 8 / Bits;
  constexpr size_t kGroup = 8;
  const size_t plane = level_dot_plane(len);
  const size_t runs = plane / 64;
  const LevelExpander<Bits> expand(levels, len);
  for (size_t first = 0; first < count; first += kGroup) {
    const size_t m = std::min(kGroup, count - first);
    const uint8_t* rec[kGroup];
    for (size_t k = 0; k < kGroup; ++k) rec[k] = records[first + (k < m ? k : 0)];
    __m512i acc[kGroup];
    for (auto& a : acc) a = _mm512_setzero_si512();
    for (size_t i = 0; i < runs; ++i) {
      for (size_t k = 0; k < kGroup; ++k) {
        const __m512i x = expand.load(rec[k], i, runs);
        for (unsigned f = 0; f < kFields; ++f) {
          acc[k] = _mm512_dpbusd_epi32(acc[k], expand.field(x, f), _mm512_loadu_si512(query + f * plane + 64 * i));
        }
      }
    }
    alignas(64) int32_t t[16];
    reduce8(acc, t);
    for (size_t k = 0; k < m; ++k) out[first + k] = t[k < 4 ? 4 * k : 4 * (k - 4) + 1];
  }
}

}  // namespace

void level_dots_many(Isa isa, const uint8_t* levels, unsigned bits, const int8_t* const* queries, size_t nq,
                     const uint8_t* const* records, size_t count, size_t len, int32_t* out) {
  if (runnable(isa) == Isa::Avx512) {
    switch (bits) {
      case 1: return level_dots_many_avx512<1>(levels, queries, nq, records, count, len, out);
      case 2: return level_dots_many_avx512<2>(levels, queries, nq, records, count, len, out);
      case 4: return level_dots_many_avx512<4>(levels, queries, nq, records, count, len, out);
      case 8: return level_dots_many_avx512<8>(levels, queries, nq, records, count, len, out);
      default: break;
    }
  }
  for (size_t k = 0; k < nq; ++k) level_dots_portable(levels, bits, queries[k], records, count, len, out + k * count);
}

bool level_dots_accelerated() { return best_isa() == Isa::Avx512; }

void level_dots(Isa isa, const uint8_t* levels, unsigned bits, const int8_t* query, const uint8_t* const* records,
                size_t count, size_t len, int32_t* out) {
  if (runnable(isa) == Isa::Avx512) {
    switch (bits) {
      case 1: return level_dots_avx512<1>(levels, query, records, count, len, out);
      case 2: return level_dots_avx512<2>(levels, query, records, count, len, out);
      case 4: return level_dots_avx512<4>(levels, query, records, count, len, out);
      case 8: return level_dots_avx512<8>(levels, query, records, count, len, out);
      default: break;
    }
  }
  level_dots_portable(levels, bits, query, records, count, len, out);
}

}  // namespace lumora::kernels
