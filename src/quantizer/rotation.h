// Random orthogonal transforms applied before scalar quantization, and the
// random projections of the residual sketch.
//
// Two kinds exist, fixed per database:
//   dense  an n x n Haar-random orthogonal matrix (n = d), row-major float32;
//          y = Pi x, x = Pi^T y.
//   srht   n = next power of two of d signs of +-1; y = H D [x; 0] / sqrt(n)
//          with H the unnormalised Walsh-Hadamard matrix, and the inverse
//          x = (D H y / sqrt(n)) truncated to d values.
// The matrices are generated from the SeededStream and so are identical for
// a given seed everywhere. Every function here is pure (srht_inverse keeps a
// per-thread scratch buffer) and may run on any number of threads.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <span>
#include <vector>

namespace lumora {

// Seed of the residual projection stream, derived from the database seed so
// that the projection is independent of the rotation.
inline constexpr uint64_t kQjlSeedMask = 0xDEADBEEFull;

// The padded length of an SRHT: the next power of two of d, 1 when d < 2.
size_t next_pow2(size_t d);

// Haar-random d x d orthogonal matrix Pi, row-major: d*d normals in order,
// modified Gram-Schmidt over the rows in float32 (every dot product summed in
// index order, no fused multiply-adds), then transposed. The result is
// stored, so it is bit-for-bit reproducible from the seed.
std::vector<float> haar_rotation(size_t d, uint64_t seed);

// n signs, -1 when the 64-bit draw has its top bit set, else +1.
std::vector<float> srht_signs(size_t n, uint64_t seed);

// d x d matrix of independent standard normals, row-major, not orthogonal.
std::vector<float> gaussian_matrix(size_t d, uint64_t seed);

// Unnormalised Walsh-Hadamard transform in natural order, in place.
// The length must be a power of two; anything else is an internal failure.
void fwht(float* v, size_t len);
inline void fwht(std::span<float> v) { fwht(v.data(), v.size()); }

// out (n values) = H (signs * [x; 0]) / sqrt(n). x has d <= n values.
void srht_forward(const float* x, size_t d, const float* signs, size_t num_signs, size_t n,
                  float* out);
std::vector<float> srht_forward(std::span<const float> x, std::span<const float> signs, size_t n);

// out (d values) = first d of signs * (H y) / sqrt(n). y has n values.
void srht_inverse(const float* y, size_t n, const float* signs, size_t num_signs, size_t d,
                  float* out);
std::vector<float> srht_inverse(std::span<const float> y, std::span<const float> signs, size_t d);

// bfloat16 storage of the dense rotation: round to nearest, ties to even,
// no special case for NaN; widening shifts the 16 bits back to the top.
inline uint16_t to_bfloat16(float v) {
  uint32_t p;
  std::memcpy(&p, &v, 4);
  return static_cast<uint16_t>((p + ((p >> 16) & 1u) + 0x7FFFu) >> 16);
}
inline float from_bfloat16(uint16_t v) {
  uint32_t p = uint32_t{v} << 16;
  float f;
  std::memcpy(&f, &p, 4);
  return f;
}

}  // namespace lumora
