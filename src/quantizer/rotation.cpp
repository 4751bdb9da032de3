#include "quantizer/rotation.h"

#include <tbb/blocked_range.h>
#include <tbb/parallel_for.h>

#include <algorithm>
#include <cmath>

#include "quantizer/seeded_stream.h"
#include "quantizer/vector_ops.h"
#include "util/error.h"

namespace lumora {

namespace {

std::vector<float> normal_matrix(size_t d, uint64_t seed) {
  SeededStream stream(seed);
  std::vector<float> m(d * d);
  for (auto& v : m) v = static_cast<float>(next_normal(stream));
  return m;
}

// Below this many multiply-adds per elimination step the rows are updated on
// the calling thread; the pool's hand-off would cost more than it saves.
constexpr size_t kParallelStepWork = 1u << 15;

}  // namespace

size_t next_pow2(size_t d) {
  size_t n = 1;
  while (n < d) n <<= 1;
  return n;
}

std::vector<float> haar_rotation(size_t d, uint64_t seed) {
  std::vector<float> rows = normal_matrix(d, seed);

  // Modified Gram-Schmidt: each normalised row is removed from every later
  // row at once. Rows are independent within a step, so the update is split
  // across the pool without changing any result.
  for (size_t k = 0; k < d; ++k) {
    float* rk = rows.data() + k * d;
    float m = std::sqrt(dot_f32(rk, rk, d));
    // A degenerate row (possible only for pathological draws) is left as is.
    if (m > 1e-10f) {
      for (size_t i = 0; i < d; ++i) rk[i] /= m;
    }
    auto eliminate = [&](size_t begin, size_t end) {
      for (size_t l = begin; l < end; ++l) {
        float* rl = rows.data() + l * d;
        float proj = dot_f32(rk, rl, d);
        axpy_f32(-proj, rk, rl, d);
      }
    };
    size_t later = d - k - 1;
    if (later * d < kParallelStepWork) {
      eliminate(k + 1, d);
    } else {
      size_t grain = std::max<size_t>(1, kParallelStepWork / (4 * d));
      tbb::parallel_for(tbb::blocked_range<size_t>(k + 1, d, grain),
                        [&](const tbb::blocked_range<size_t>& r) { eliminate(r.begin(), r.end()); });
    }
  }

  // Pi[j][i] = row_i[j]: the orthonormal rows become the columns.
  std::vector<float> pi(d * d);
  for (size_t i = 0; i < d; ++i) {
    for (size_t j = 0; j < d; ++j) pi[j * d + i] = rows[i * d + j];
  }
  return pi;
}

std::vector<float> srht_signs(size_t n, uint64_t seed) {
  SeededStream stream(seed);
  std::vector<float> signs(n);
  for (auto& s : signs) s = (stream.next_u64() >> 63) ? -1.0f : 1.0f;
  return signs;
}

std::vector<float> gaussian_matrix(size_t d, uint64_t seed) { return normal_matrix(d, seed); }

void fwht(float* v, size_t len) {
  if (len == 0 || (len & (len - 1)) != 0) internal_failure("FWHT requires power-of-2 length");
  fwht_f32(v, len);
}

void srht_forward(const float* x, size_t d, const float* signs, size_t num_signs, size_t n,
                  float* out) {
  if (num_signs < n) internal_failure("assertion failed: signs.len() >= n");
  LUMORA_CHECK(n == next_pow2(d), "srht_forward: output length must be the next power of two of d");
  for (size_t i = 0; i < d; ++i) out[i] = x[i] * signs[i];
  for (size_t i = d; i < n; ++i) out[i] = 0.0f;
  fwht(out, n);
  const float scale = 1.0f / std::sqrt(static_cast<float>(n));
  for (size_t i = 0; i < n; ++i) out[i] *= scale;
}

std::vector<float> srht_forward(std::span<const float> x, std::span<const float> signs, size_t n) {
  std::vector<float> out(n);
  srht_forward(x.data(), x.size(), signs.data(), signs.size(), n, out.data());
  return out;
}

void srht_inverse(const float* y, size_t n, const float* signs, size_t num_signs, size_t d,
                  float* out) {
  if (num_signs < n) internal_failure("assertion failed: signs.len() >= n");
  LUMORA_CHECK(n == next_pow2(d), "srht_inverse: input length must be the next power of two of d");
  thread_local std::vector<float> scratch;
  if (scratch.size() < n) scratch.resize(n);
  std::memcpy(scratch.data(), y, n * sizeof(float));
  fwht(scratch.data(), n);
  const float scale = 1.0f / std::sqrt(static_cast<float>(n));
  for (size_t i = 0; i < d; ++i) out[i] = scale * scratch[i] * signs[i];
}

std::vector<float> srht_inverse(std::span<const float> y, std::span<const float> signs, size_t d) {
  std::vector<float> out(d);
  srht_inverse(y.data(), y.size(), signs.data(), signs.size(), d, out.data());
  return out;
}

}  // namespace lumora
