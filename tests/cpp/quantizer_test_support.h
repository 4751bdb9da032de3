// Helpers shared by the quantizer tests.
#pragma once

#include <cmath>
#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include "quantizer/isa.h"
#include "util/error.h"

namespace lumora::testing_support {

// Every kernel form this machine can run; the portable one always.
inline std::vector<kernels::Isa> runnable_isas() {
  std::vector<kernels::Isa> isas = {kernels::Isa::Portable};
  for (kernels::Isa isa : {kernels::Isa::Avx2, kernels::Isa::Avx512})
    if (kernels::isa_available(isa)) isas.push_back(isa);
  return isas;
}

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
