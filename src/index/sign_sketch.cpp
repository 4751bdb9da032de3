#include "index/sign_sketch.h"

#include <immintrin.h>

#include <algorithm>
#include <bit>
#include <cstring>

namespace lumora {

bool sketch_fits(const MseQuantizer& mse) {
  const uint64_t b = mse.b;
  return (b == 1 || b == 2 || b == 4 || b == 8) && mse.packed_bytes() == ((mse.n + 7) / 8) * b;
}

SignSketch make_sign_sketch(const MseQuantizer& mse, std::span<const float> rotated) {
  SignSketch s;
  s.bits = static_cast<unsigned>(mse.b);
  s.packed = mse.packed_bytes();
  const size_t words = (s.packed + 7) / 8;
  std::vector<uint64_t> pattern(words, 0), mask(words, 0);
  for (size_t j = 0; j < rotated.size(); ++j) {
    size_t bit = j * s.bits + s.bits - 1;
    mask[bit / 64] |= uint64_t{1} << (bit % 64);
    if (rotated[j] >= 0.0f) pattern[bit / 64] |= uint64_t{1} << (bit % 64);
  }
  s.pattern.resize(words * 8);
  s.mask.resize(words * 8);
  std::memcpy(s.pattern.data(), pattern.data(), words * 8);
  std::memcpy(s.mask.data(), mask.data(), words * 8);
  return s;
}

uint32_t sketch_distance(const SignSketch& sketch, const uint8_t* packed_indices) {
  const unsigned bits = sketch.bits;
  const size_t packed = sketch.packed;
  const uint8_t* rec = packed_indices;
  // The sketch bits are the top bit of every b-bit field: after an XOR with
  // the query pattern, shifting each byte's field top to bit 7 and taking
  // the byte sign mask counts 32 fields' disagreements per step.
  const size_t vec_bytes = packed / 32 * 32;
  uint32_t d = 0;
  for (size_t off = 0; off < vec_bytes; off += 32) {
    __m256i x = _mm256_xor_si256(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(rec + off)),
                                 _mm256_loadu_si256(reinterpret_cast<const __m256i*>(sketch.pattern.data() + off)));
    for (unsigned top = bits - 1; top < 8; top += bits) {
      __m256i shifted = _mm256_sll_epi16(x, _mm_cvtsi32_si128(static_cast<int>(7 - top)));
      d += static_cast<uint32_t>(std::popcount(static_cast<uint32_t>(_mm256_movemask_epi8(shifted))));
    }
  }
  for (size_t off = vec_bytes; off < packed; off += 8) {
    uint64_t v = 0, pat, msk;
    const size_t len = std::min<size_t>(8, packed - off);
    std::memcpy(&v, rec + off, len);
    std::memcpy(&pat, sketch.pattern.data() + off, 8);
    std::memcpy(&msk, sketch.mask.data() + off, 8);
    d += static_cast<uint32_t>(std::popcount((v ^ pat) & msk));
  }
  return d;
}

}  // namespace lumora
