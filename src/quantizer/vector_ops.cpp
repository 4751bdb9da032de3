#include "quantizer/vector_ops.h"

#include <cmath>
#include <cstring>

namespace lumora {

namespace {
constexpr size_t kLanes = kSumLanes;
}  // namespace

float fold_lanes(float* acc) {
  for (size_t w = kLanes / 2; w >= 1; w /= 2) {
    for (size_t i = 0; i < w; ++i) acc[i] += acc[i + w];
  }
  return acc[0];
}

float dot_f32(const float* a, const float* b, size_t n) {
  float acc[kLanes] = {};
  size_t i = 0;
  for (; i + kLanes <= n; i += kLanes) {
    for (size_t t = 0; t < kLanes; ++t) acc[t] += a[i + t] * b[i + t];
  }
  for (size_t t = 0; i + t < n; ++t) acc[t] += a[i + t] * b[i + t];
  return fold_lanes(acc);
}

void axpy_f32(float alpha, const float* x, float* y, size_t n) {
  for (size_t i = 0; i < n; ++i) y[i] += alpha * x[i];
}

void matvec_f32(const float* m, size_t rows, size_t cols, const float* x, float* y) {
  for (size_t j = 0; j < rows; ++j) y[j] = dot_f32(m + j * cols, x, cols);
}

void matvec_transposed_f32(const float* m, size_t rows, size_t cols, const float* y, float* x) {
  std::memset(x, 0, cols * sizeof(float));
  for (size_t j = 0; j < rows; ++j) axpy_f32(y[j], m + j * cols, x, cols);
}

double norm_f64(std::span<const float> v) {
  double s = 0.0;
  for (float x : v) s += static_cast<double>(x) * x;
  return std::sqrt(s);
}

double norm_f64(std::span<const double> v) {
  double s = 0.0;
  for (double x : v) s += x * x;
  return std::sqrt(s);
}

bool finite_in_f32(std::span<const float> v) {
  for (float x : v) {
    if (!std::isfinite(x)) return false;
  }
  return std::isfinite(static_cast<float>(norm_f64(v)));
}

}  // namespace lumora
