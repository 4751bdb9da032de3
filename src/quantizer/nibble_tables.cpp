#include "quantizer/nibble_tables.h"

#include <immintrin.h>

#include <algorithm>
#include <cstring>

namespace lumora::kernels {

namespace {

void nibble_table_sums_portable(const uint8_t* tables, const uint8_t* const* records, size_t count, size_t len,
                                uint32_t* out) {
  for (size_t r = 0; r < count; ++r) {
    const uint8_t* rec = records[r];
    uint32_t s = 0;
    for (size_t m = 0; m < len; ++m) s += tables[32 * m + (rec[m] & 15u)] + tables[32 * m + 16 + (rec[m] >> 4)];
    out[r] = s;
  }
}

// -------------------------------------------------------------------- AVX2

// Register byte p holds record p: records 0..15 in the low 128-bit lane,
// 16..31 in the high one. Every unpack below works within a lane, so both
// 16 x 16 transposes run side by side.
//
// Transpose: in a[i] byte c is byte c of row i. After the four unpack
// rounds (8, 16, 32, 64 bits) the register for byte column
// 8h + 4g + 2f + e holds that column of rows 0..15 in order, where h, g, f
// and e pick the low or high unpack in rounds 1 to 4.
LUMORA_TARGET_AVX2 inline void transpose16(__m256i a[16], __m256i col[16]) {
  __m256i b[8][2], c[4][2][2], d[2][2][2][2];
  for (int i = 0; i < 8; ++i) {
    b[i][0] = _mm256_unpacklo_epi8(a[2 * i], a[2 * i + 1]);
    b[i][1] = _mm256_unpackhi_epi8(a[2 * i], a[2 * i + 1]);
  }
  for (int i = 0; i < 4; ++i) {
    for (int h = 0; h < 2; ++h) {
      c[i][h][0] = _mm256_unpacklo_epi16(b[2 * i][h], b[2 * i + 1][h]);
      c[i][h][1] = _mm256_unpackhi_epi16(b[2 * i][h], b[2 * i + 1][h]);
    }
  }
  for (int i = 0; i < 2; ++i) {
    for (int h = 0; h < 2; ++h) {
      for (int g = 0; g < 2; ++g) {
        d[i][h][g][0] = _mm256_unpacklo_epi32(c[2 * i][h][g], c[2 * i + 1][h][g]);
        d[i][h][g][1] = _mm256_unpackhi_epi32(c[2 * i][h][g], c[2 * i + 1][h][g]);
      }
    }
  }
  for (int h = 0; h < 2; ++h) {
    for (int g = 0; g < 2; ++g) {
      for (int f = 0; f < 2; ++f) {
        col[8 * h + 4 * g + 2 * f] = _mm256_unpacklo_epi64(d[0][h][g][f], d[1][h][g][f]);
        col[8 * h + 4 * g + 2 * f + 1] = _mm256_unpackhi_epi64(d[0][h][g][f], d[1][h][g][f]);
      }
    }
  }
}

// u16 accumulators: lane i of `even` sums record 2i, of `odd` record 2i+1.
// One byte adds at most 2 * 255, so 128 bytes fit before a flush to u32.
constexpr size_t kFlushBytes = 128;

struct Sums32 {
  __m256i even_lo, even_hi, odd_lo, odd_hi;  // u32: records 0,2..14 | 16..30 | 1..15 | 17..31
};

LUMORA_TARGET_AVX2 inline void flush(__m256i& even, __m256i& odd, Sums32& s) {
  s.even_lo = _mm256_add_epi32(s.even_lo, _mm256_cvtepu16_epi32(_mm256_castsi256_si128(even)));
  s.even_hi = _mm256_add_epi32(s.even_hi, _mm256_cvtepu16_epi32(_mm256_extracti128_si256(even, 1)));
  s.odd_lo = _mm256_add_epi32(s.odd_lo, _mm256_cvtepu16_epi32(_mm256_castsi256_si128(odd)));
  s.odd_hi = _mm256_add_epi32(s.odd_hi, _mm256_cvtepu16_epi32(_mm256_extracti128_si256(odd, 1)));
  even = _mm256_setzero_si256();
  odd = _mm256_setzero_si256();
}

LUMORA_TARGET_AVX2 void nibble_table_sums_avx2(const uint8_t* tables, const uint8_t* const* records, size_t count,
                                               size_t len, uint32_t* out) {
  // Missing records of a short block repeat the first; their sums are dropped.
  const uint8_t* rec[kNibbleBlock];
  for (size_t r = 0; r < kNibbleBlock; ++r) rec[r] = records[r < count ? r : 0];
  const size_t full = len / 16;
  const size_t tail = len % 16;
  alignas(16) uint8_t padded[kNibbleBlock][16];
  if (tail != 0) {
    for (size_t r = 0; r < kNibbleBlock; ++r) {
      std::memset(padded[r], 0, 16);
      std::memcpy(padded[r], rec[r] + full * 16, tail);
    }
  }
  const __m256i low4 = _mm256_set1_epi8(15);
  const __m256i low8 = _mm256_set1_epi16(255);
  __m256i even = _mm256_setzero_si256(), odd = _mm256_setzero_si256();
  Sums32 sums{_mm256_setzero_si256(), _mm256_setzero_si256(), _mm256_setzero_si256(), _mm256_setzero_si256()};
  const size_t groups = full + (tail != 0 ? 1 : 0);
  for (size_t g = 0; g < groups; ++g) {
    __m256i a[16], col[16];
    for (size_t i = 0; i < 16; ++i) {
      const uint8_t* lo = g < full ? rec[i] + 16 * g : padded[i];
      const uint8_t* hi = g < full ? rec[i + 16] + 16 * g : padded[i + 16];
      a[i] = _mm256_inserti128_si256(_mm256_castsi128_si256(_mm_loadu_si128(reinterpret_cast<const __m128i*>(lo))),
                                     _mm_loadu_si128(reinterpret_cast<const __m128i*>(hi)), 1);
    }
    transpose16(a, col);
    const uint8_t* t = tables + 16 * 32 * g;
    for (size_t c = 0; c < 16; ++c, t += 32) {
      const __m256i t_lo = _mm256_broadcastsi128_si256(_mm_loadu_si128(reinterpret_cast<const __m128i*>(t)));
      const __m256i t_hi = _mm256_broadcastsi128_si256(_mm_loadu_si128(reinterpret_cast<const __m128i*>(t + 16)));
      const __m256i x = col[c];
      const __m256i v_lo = _mm256_shuffle_epi8(t_lo, _mm256_and_si256(x, low4));
      const __m256i v_hi = _mm256_shuffle_epi8(t_hi, _mm256_and_si256(_mm256_srli_epi16(x, 4), low4));
      even = _mm256_add_epi16(even, _mm256_add_epi16(_mm256_and_si256(v_lo, low8), _mm256_and_si256(v_hi, low8)));
      odd = _mm256_add_epi16(odd, _mm256_add_epi16(_mm256_srli_epi16(v_lo, 8), _mm256_srli_epi16(v_hi, 8)));
    }
    if ((g + 1) % (kFlushBytes / 16) == 0) flush(even, odd, sums);
  }
  flush(even, odd, sums);
  alignas(32) uint32_t e[16], o[16];
  _mm256_store_si256(reinterpret_cast<__m256i*>(e), sums.even_lo);
  _mm256_store_si256(reinterpret_cast<__m256i*>(e + 8), sums.even_hi);
  _mm256_store_si256(reinterpret_cast<__m256i*>(o), sums.odd_lo);
  _mm256_store_si256(reinterpret_cast<__m256i*>(o + 8), sums.odd_hi);
  for (size_t r = 0; r < count; ++r) out[r] = (r % 2 == 0 ? e : o)[r / 2];
}

}  // namespace

void nibble_table_sums(Isa isa, const uint8_t* tables, const uint8_t* const* records, size_t count, size_t len,
                       uint32_t* out) {
  // The AVX-512 processors run the AVX2 form: the sums are exact either way.
  if (runnable(isa) != Isa::Portable) {
    nibble_table_sums_avx2(tables, records, count, len, out);
  } else {
    nibble_table_sums_portable(tables, records, count, len, out);
  }
}

}  // namespace lumora::kernels
