/*
 * Builds a query's sign sketch as two masks laid over the packed index stream and hands the masked
 * comparison to the code kernel. sketch_fits must hold for the quantizer before make_sign_sketch
 * is used, and sketch_distance reads `packed` bytes of indices with the sketch's bit width.
 */
#include "index/sign_sketch.h"

#include <cstring>

#include "quantizer/code_kernels.h"

namespace lumora {

bool sketch_fits(const MseQuantizer& mse) {
  const uint64_t b = mse.b;
  // Holds only when each field is 1, 2, 4 or 8 bits and the packed length is the field count
  // rounded up to a multiple of 8, times b.
  return (b == 1 || b == 2 || b == 4 || b == 8) && mse.packed_bytes() == ((mse.n + 7) / 8) * b;
}

SignSketch make_sign_sketch(const MseQuantizer& mse, std::span<const float> rotated) {
  SignSketch s;
  s.bits = static_cast<unsigned>(mse.b);
  s.packed = mse.packed_bytes();
  // Rounds up to whole 64-bit words so the bits can be set word by word.
  const size_t words = (s.packed + 7) / 8;
  std::vector<uint64_t> pattern(words, 0), mask(words, 0);
  for (size_t j = 0; j < rotated.size(); ++j) {
    // The top bit of field j; for example b = 4, j = 3 gives stream bit 15 in word 0.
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
  return kernels::sketch_distance(packed_indices, sketch.pattern.data(), sketch.mask.data(), sketch.packed,
                                  sketch.bits);
}

}  // namespace lumora
