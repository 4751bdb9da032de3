// Helpers shared by the quantizer tests.
#pragma once

#include <cmath>
#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include "util/error.h"

namespace lumora::testing_support {

// The message of the InternalError fn raises, or a marker when it raises none.
template <class Fn>
std::string internal_message(Fn&& fn) {
  try {
    fn();
  } catch (const InternalError& e) {
    return e.what();
  }
  return "(no internal error)";
}

// A Gaussian draw scaled to unit length, reproducible from the seed.
inline std::vector<float> unit_vector(size_t d, uint32_t seed) {
  std::mt19937 rng(seed);
  std::normal_distribution<float> dist;
  std::vector<float> v(d);
  double norm = 0;
  for (auto& x : v) {
    x = dist(rng);
    norm += double(x) * x;
  }
  for (auto& x : v) x = static_cast<float>(x / std::sqrt(norm));
  return v;
}

}  // namespace lumora::testing_support
