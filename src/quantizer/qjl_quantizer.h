// One-bit sketch of the encoding residual (quantized Johnson-Lindenstrauss).
//
// The residual r = x - x_hat is randomly projected and only the sign of every
// projected coordinate is kept, with the residual norm gamma. At query time
// sum_j s_j * project(q)_j, scaled by qjl_constant() * gamma, estimates
// <q, r>. The projection comes from the stream seeded with seed ^ 0xDEADBEEF.
//
// Persisted field by field in this order (quantizer.bin):
//   d, n                 u64
//   projection_signs     srht: n values of +-1; dense: empty
//   projection_matrix    dense: d x d Gaussian S, row-major; srht: absent
// Invariants: dense: n == d; srht: n == next_pow2(d). A fast-mode dense
// quantizer carries a placeholder (n == d, no signs, no matrix) that is
// never used.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

namespace lumora {

struct QjlQuantizer {
  uint64_t d = 0;
  uint64_t n = 0;
  std::vector<float> projection_signs;
  std::optional<std::vector<float>> projection_matrix;

  static QjlQuantizer new_dense(uint64_t d, uint64_t seed);
  static QjlQuantizer new_srht(uint64_t d, uint64_t seed);
  static QjlQuantizer placeholder(uint64_t d);

  bool is_dense() const { return projection_matrix.has_value(); }
  size_t sign_bytes() const { return (n + 7) / 8; }

  // sqrt(pi/2) / sqrt(m) in float32, m = d for the dense kind, n otherwise.
  float qjl_constant() const;

  // out (n values) = the projection of v (d values).
  void project(const float* v, float* out) const;
  std::vector<float> project(std::span<const float> v) const;

  // Sign string of the projection of r: bit j set when p_j >= 0 (so both
  // zeros give 1 and NaN gives 0). r has d values.
  std::vector<uint8_t> sketch(std::span<const double> r) const;

  // Approximate residual of d values from the signs and gamma. The sign
  // string must have exactly ceil(n/8) bytes.
  std::vector<double> reconstruct(std::span<const uint8_t> bits, double gamma) const;
  void reconstruct_f32(const uint8_t* bits, double gamma, float* out) const;
};

// Writes ceil(n/8) bytes: bit j set exactly when p[j] >= 0.
void sign_bits(const float* p, size_t n, uint8_t* out);

}  // namespace lumora
