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

// Rows per panel of the Gram-Schmidt work matrix (see haar_rotation).
constexpr size_t kPanelRows = 64;
// Below this many multiply-adds per elimination step the later rows are
// updated on the calling thread; the pool's hand-off would cost more than it
// saves.
constexpr size_t kParallelStepWork = 1u << 15;

}  // namespace

size_t next_pow2(size_t d) {
  size_t n = 1;
  while (n < d) n <<= 1;
  return n;
}

std::vector<float> haar_rotation(size_t d, uint64_t seed) {
  // The generated matrix is part of the file format, so it must come out the
  // same wherever it is built: every sum is taken in index order, in
  // float32, with each product rounded before it is added. There are no
  // lane-split folds (they reorder the terms) and no fused multiply-adds
  // (this file is compiled without contraction).
  //
  // For speed the rows are held in panels of kPanelRows: within a panel,
  // coordinate i of all its rows is one contiguous run, and successive
  // coordinates follow each other. A step then streams through each panel
  // once, accumulating the panel's dot products side by side (each in index
  // order) and updating its rows the same way. Padding rows of the last
  // panel stay zero. Rows are independent within a step, so splitting the
  // panels over the pool changes nothing.
  const size_t panels = (d + kPanelRows - 1) / kPanelRows;
  const size_t panel_size = kPanelRows * d;
  auto at = [&](size_t row, size_t i) -> size_t {
    return row / kPanelRows * panel_size + i * kPanelRows + row % kPanelRows;
  };
  std::vector<float> work(panels * panel_size, 0.0f);
  {
    SeededStream stream(seed);
    for (size_t row = 0; row < d; ++row) {
      for (size_t i = 0; i < d; ++i) work[at(row, i)] = static_cast<float>(next_normal(stream));
    }
  }

  std::vector<float> rk(d);
  for (size_t k = 0; k < d; ++k) {
    float sum_sq = 0.0f;
    for (size_t i = 0; i < d; ++i) {
      const float v = work[at(k, i)];
      sum_sq += v * v;
    }
    const float m = std::sqrt(sum_sq);
    // A degenerate row (possible only for pathological draws) is left as is.
    if (m > 1e-10f) {
      for (size_t i = 0; i < d; ++i) work[at(k, i)] /= m;
    }
    for (size_t i = 0; i < d; ++i) rk[i] = work[at(k, i)];

    // Every row l > k of panel p: proj_l = row_k . row_l, then
    // row_l -= proj_l * row_k. Dot products are formed for the whole panel
    // (earlier rows' results are simply not used) so the loop has a fixed
    // width.
    auto eliminate = [&](size_t p) {
      float* panel = work.data() + p * panel_size;
      const size_t first = std::max(k + 1, p * kPanelRows) - p * kPanelRows;
      const size_t stop = std::min(d - p * kPanelRows, kPanelRows);
      float proj[kPanelRows] = {};
      for (size_t i = 0; i < d; ++i) {
        const float x = rk[i];
        const float* coord = panel + i * kPanelRows;
        for (size_t t = 0; t < kPanelRows; ++t) proj[t] += x * coord[t];
      }
      for (size_t i = 0; i < d; ++i) {
        const float x = rk[i];
        float* coord = panel + i * kPanelRows;
        for (size_t t = first; t < stop; ++t) coord[t] -= proj[t] * x;
      }
    };
    const size_t first_panel = (k + 1) / kPanelRows;
    if ((d - k - 1) * d < kParallelStepWork) {
      for (size_t p = first_panel; p < panels; ++p) eliminate(p);
    } else {
      tbb::parallel_for(first_panel, panels, [&](size_t p) { eliminate(p); });
    }
  }

  // Pi[j][i] = row_i[j]: the orthonormal rows become the columns.
  std::vector<float> pi(d * d);
  for (size_t i = 0; i < d; ++i) {
    for (size_t j = 0; j < d; ++j) pi[j * d + i] = work[at(i, j)];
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
