// Arithmetic that clamps instead of wrapping, for sizes computed from
// numbers read from disk or given by a caller.
#pragma once

#include <cstdint>

namespace lumora {

// a * b, or UINT64_MAX when the product does not fit.
inline uint64_t saturating_mul(uint64_t a, uint64_t b) {
  uint64_t out;
  return __builtin_mul_overflow(a, b, &out) ? UINT64_MAX : out;
}

}  // namespace lumora
