// Dense single-precision kernels used by the rotations and projections.
//
// Sums are accumulated in 16 interleaved lanes (element i goes to lane
// i mod 16) and the lanes are added in a fixed tree, so a result depends only
// on the inputs, never on the thread that computed it, and the loops
// vectorise without reassociation flags.
#pragma once

#include <cstddef>

namespace lumora {

inline constexpr size_t kSumLanes = 16;

// Adds the kSumLanes lanes in the fixed tree (lane i += lane i+8, then i+4,
// i+2, i+1) and returns lane 0. Every lane-accumulated sum ends here, so two
// kernels summing the same terms agree bit for bit.
float fold_lanes(float* acc);

float dot_f32(const float* a, const float* b, size_t n);

// y[i] += alpha * x[i]
void axpy_f32(float alpha, const float* x, float* y, size_t n);

// y = M x for a row-major rows x cols matrix M: y[j] = dot(M row j, x).
void matvec_f32(const float* m, size_t rows, size_t cols, const float* x, float* y);

// x = M^T y for a row-major rows x cols matrix M: x[k] = sum_j M[j][k] y[j],
// accumulated row by row in j order.
void matvec_transposed_f32(const float* m, size_t rows, size_t cols, const float* y, float* x);

}  // namespace lumora
