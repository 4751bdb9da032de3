#include "quantizer/level_dots.h"

#include <immintrin.h>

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

LUMORA_TARGET_AVX512 inline __m512i field_levels(__m512i x, unsigned bits, unsigned f, __m512i table,
                                                   __m512i mask) {
  const __m512i shifted = f == 0 ? x : _mm512_srli_epi16(x, f * bits);
  return _mm512_shuffle_epi8(table, _mm512_and_si512(shifted, mask));
}

template <unsigned Bits>
LUMORA_TARGET_AVX512 void level_dots_avx512(const uint8_t* levels, const int8_t* query, const uint8_t* const* records,
                                            size_t count, size_t len, int32_t* out) {
  constexpr unsigned kFields = 8 / Bits;
  const size_t plane = level_dot_plane(len);
  const size_t runs = plane / 64;
  const __mmask64 tail = len % 64 == 0 ? ~__mmask64{0} : (__mmask64{1} << (len % 64)) - 1;
  // 8-bit indices: four 64-entry quarters of the 256 levels; otherwise the
  // 2^Bits levels repeated in every 16-byte lane.
  __m512i quarter[4];
  __m512i table = _mm512_setzero_si512();
  if constexpr (Bits == 8) {
    for (int i = 0; i < 4; ++i) quarter[i] = _mm512_loadu_si512(levels + 64 * i);
  } else {
    alignas(16) uint8_t lane[16] = {};
    for (unsigned k = 0; k < (1u << Bits); ++k) lane[k] = levels[k];
    table = _mm512_broadcast_i32x4(_mm_load_si128(reinterpret_cast<const __m128i*>(lane)));
  }
  const __m512i mask = _mm512_set1_epi8(static_cast<char>((1u << Bits) - 1));
  for (size_t r = 0; r < count; ++r) {
    const uint8_t* rec = records[r];
    __m512i acc0 = _mm512_setzero_si512(), acc1 = _mm512_setzero_si512();
    for (size_t i = 0; i < runs; ++i) {
      const __m512i x = _mm512_maskz_loadu_epi8(i + 1 == runs ? tail : ~__mmask64{0}, rec + 64 * i);
      const int8_t* q = query + 64 * i;
      if constexpr (Bits == 8) {
        // Bit 7 picks the upper half; bit 6 (inside the two-table permute)
        // picks the quarter.
        const __m512i low = _mm512_permutex2var_epi8(quarter[0], x, quarter[1]);
        const __m512i high = _mm512_permutex2var_epi8(quarter[2], x, quarter[3]);
        const __m512i lv = _mm512_mask_blend_epi8(_mm512_movepi8_mask(x), low, high);
        acc0 = _mm512_dpbusd_epi32(acc0, lv, _mm512_loadu_si512(q));
      } else {
        for (unsigned f = 0; f < kFields; ++f) {
          const __m512i lv = field_levels(x, Bits, f, table, mask);
          const __m512i w = _mm512_loadu_si512(q + f * plane);
          if (f % 2 == 0) {
            acc0 = _mm512_dpbusd_epi32(acc0, lv, w);
          } else {
            acc1 = _mm512_dpbusd_epi32(acc1, lv, w);
          }
        }
      }
    }
    out[r] = _mm512_reduce_add_epi32(_mm512_add_epi32(acc0, acc1));
  }
}

}  // namespace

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
