// Rotation plus scalar codebook: a unit vector of d floats becomes n small
// indices, one per rotated coordinate.
//
// The record is persisted field by field in this order (quantizer.bin):
//   d, n, b                 u64
//   rotation_signs          srht: n values of exactly +-1; dense: empty
//   centroids               2^b ascending levels
//   rotation_matrix         dense: n x n Pi, row-major (entry (j,k) at j*n+k);
//                           srht: absent
// The kind of rotation is decided by the presence of rotation_matrix.
// Invariants: n == d (dense) or next_pow2(d) (srht); 1 <= b <= 8;
// centroids.size() == 2^b. An index is a uint16 in [0, 2^b).
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

namespace lumora {

struct LookupTable {
  std::vector<float> rotated_query;  // n values
  std::vector<float> table;          // n x L: table[j*L + k] = centroids[k] * rq[j]
};

struct MseQuantizer {
  uint64_t d = 0;
  uint64_t n = 0;
  uint64_t b = 0;
  std::vector<float> rotation_signs;
  std::vector<float> centroids;
  std::optional<std::vector<float>> rotation_matrix;

  static MseQuantizer new_dense(uint64_t d, uint64_t b, uint64_t seed);
  static MseQuantizer new_srht(uint64_t d, uint64_t b, uint64_t seed);

  bool is_dense() const { return rotation_matrix.has_value(); }
  size_t levels() const { return centroids.size(); }
  size_t packed_bytes() const { return (n * b + 7) / 8; }

  // y (n values) = rotation of x (d values).
  void rotate(const float* x, float* y) const;
  std::vector<float> rotate(std::span<const float> x) const;

  // idx (n values) = nearest level of every y_j.
  void quantize_rotated(const float* y, uint16_t* idx) const;
  std::vector<uint16_t> quantize_rotated(std::span<const float> y) const;

  // The levels of idx rotated back, d values, computed in float32. An index
  // outside the codebook (a damaged code) is an internal failure.
  void dequantize_f32(const uint16_t* idx, float* out) const;
  std::vector<double> dequantize(std::span<const uint16_t> idx) const;

  // ceil(n*b/8) bytes; b = 8 is a plain byte copy. Lengths other than n
  // (pack) or ceil(n*b/8) (unpack) are internal failures.
  std::vector<uint8_t> pack_mse_indices(std::span<const uint16_t> idx) const;
  void unpack_mse_indices(std::span<const uint8_t> packed, std::span<uint16_t> out) const;

  LookupTable build_lookup_table(std::span<const double> q) const;
  LookupTable build_lookup_table(std::span<const float> q) const;
};

}  // namespace lumora
