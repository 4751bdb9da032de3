// Unsigned arithmetic that clamps instead of wrapping, for counts computed
// from caller-supplied sizes.
#pragma once

#include <cstdint>

namespace lumora {

inline uint64_t saturating_mul(uint64_t a, uint64_t b) {
  uint64_t r;
  return __builtin_mul_overflow(a, b, &r) ? UINT64_MAX : r;
}

}  // namespace lumora
