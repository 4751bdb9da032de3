// Dense single-precision kernels used by the rotations and projections, the
// half-precision conversions of the raw vectors, and the norm of a caller's
// vector.
//
// Kernel sums are accumulated in 16 interleaved lanes (element i goes to lane
// i mod 16) and the lanes are added in a fixed tree, so a result depends only
// on the inputs, never on the thread that computed it, and the loops
// vectorise without reassociation flags. Every product is rounded before it
// is added (the build never fuses multiply and add), so each form of
// isa.h gives the same bits, on every processor.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

#include "quantizer/isa.h"

namespace lumora {

inline constexpr size_t kSumLanes = 16;

// Adds the kSumLanes lanes in the fixed tree (lane i += lane i+8, then i+4,
// i+2, i+1) and returns lane 0. Every lane-accumulated sum ends here, so two
// kernels summing the same terms agree bit for bit.
float fold_lanes(float* acc);

// The forms below take the instruction set explicitly (tests compare them);
// the short forms run the best one of the processor.

float dot_f32(kernels::Isa isa, const float* a, const float* b, size_t n);

// sum_i (a[i] - b[i])^2, each difference and square rounded on its own.
float squared_distance_f32(kernels::Isa isa, const float* a, const float* b, size_t n);

// The largest of v[0..n) with NaNs skipped, -infinity when there is none.
// Lane t of 16 keeps the first of equal values among v[t], v[t+16], ...,
// and the lanes are then taken in order keeping the first, so even the
// sign of a zero maximum is the same in every form.
float max_ignoring_nan_f32(kernels::Isa isa, const float* v, size_t n);

// The first i with v[i] == value (so -0 matches +0), or n when none does.
size_t first_equal_f32(kernels::Isa isa, const float* v, size_t n, float value);

// y[i] += alpha * x[i]
void axpy_f32(kernels::Isa isa, float alpha, const float* x, float* y, size_t n);

// y = M x for a row-major rows x cols matrix M: y[j] = dot(M row j, x).
void matvec_f32(kernels::Isa isa, const float* m, size_t rows, size_t cols, const float* x, float* y);

// The unnormalised Walsh-Hadamard transform in place; len is a power of two
// (rotation.h's fwht checks it).
void fwht_f32(kernels::Isa isa, float* v, size_t len);

// IEEE half precision from single: nearest, ties to even; overflow gives
// infinity, a NaN stays a NaN (quieted, upper payload bits kept).
void f32_to_f16(kernels::Isa isa, const float* in, uint16_t* out, size_t n);

// Single precision from half: exact (a NaN keeps its payload, quieted).
void f16_to_f32(kernels::Isa isa, const uint16_t* in, float* out, size_t n);

inline float dot_f32(const float* a, const float* b, size_t n) {
  return dot_f32(kernels::best_isa(), a, b, n);
}
inline float squared_distance_f32(const float* a, const float* b, size_t n) {
  return squared_distance_f32(kernels::best_isa(), a, b, n);
}
inline float max_ignoring_nan_f32(const float* v, size_t n) {
  return max_ignoring_nan_f32(kernels::best_isa(), v, n);
}
inline size_t first_equal_f32(const float* v, size_t n, float value) {
  return first_equal_f32(kernels::best_isa(), v, n, value);
}
inline void axpy_f32(float alpha, const float* x, float* y, size_t n) {
  axpy_f32(kernels::best_isa(), alpha, x, y, n);
}
inline void matvec_f32(const float* m, size_t rows, size_t cols, const float* x, float* y) {
  matvec_f32(kernels::best_isa(), m, rows, cols, x, y);
}
inline void fwht_f32(float* v, size_t len) { fwht_f32(kernels::best_isa(), v, len); }
inline void f32_to_f16(const float* in, uint16_t* out, size_t n) {
  f32_to_f16(kernels::best_isa(), in, out, n);
}
inline void f16_to_f32(const uint16_t* in, float* out, size_t n) {
  f16_to_f32(kernels::best_isa(), in, out, n);
}

// x = M^T y for a row-major rows x cols matrix M: x[k] = sum_j M[j][k] y[j],
// accumulated row by row in j order.
void matvec_transposed_f32(const float* m, size_t rows, size_t cols, const float* y, float* x);

// Euclidean norm of a caller's vector: squares summed in double, in index
// order. A float32 sum of squares overflows once the norm passes about
// 1.8e19, although any norm up to the float32 maximum can be stored.
double norm_f64(std::span<const float> v);
double norm_f64(std::span<const double> v);

// Whether a vector can be stored or scored in float32: every value is finite
// and so is its norm_f64 once rounded to float32 (the stored norm).
bool finite_in_f32(std::span<const float> v);

}  // namespace lumora
