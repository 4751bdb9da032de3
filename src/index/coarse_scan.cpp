#include "index/coarse_scan.h"

#include <algorithm>
#include <cmath>
#include <limits>

#include "quantizer/level_dots.h"

namespace lumora {

namespace {

// Unit roundoff of float.
constexpr double kFloatU = 0x1p-24;

// A generous bound on the float rounding of summing `terms` values of at
// most `abs_sum` total magnitude in 16 interleaved lanes folded in a tree
// (depth terms/16 + 4; the bound takes all of `terms` and doubles it).
double float_sum_error(size_t terms, double abs_sum) { return 2.0 * static_cast<double>(terms + 32) * kFloatU * abs_sum; }

}  // namespace

void CoarseScan::Section::quantize(double float_error) {
  const size_t nibbles = 2 * len;
  double range = 0.0;
  std::vector<double> mins(nibbles);
  for (size_t p = 0; p < nibbles; ++p) {
    const double* v = &values[16 * p];
    const auto [lo, hi] = std::minmax_element(v, v + 16);
    mins[p] = *lo;
    range = std::max(range, *hi - *lo);
    base += *lo;
  }
  step = range > 0.0 ? range / 255.0 : 1.0;
  tables.assign(kernels::nibble_table_bytes(len), 0);
  double rounding = 0.0;
  for (size_t p = 0; p < nibbles; ++p) {
    double worst = 0.0;
    for (size_t k = 0; k < 16; ++k) {
      const double v = values[16 * p + k];
      const double q = std::clamp(std::nearbyint((v - mins[p]) / step), 0.0, 255.0);
      tables[16 * p + k] = static_cast<uint8_t>(q);
      worst = std::max(worst, std::fabs(mins[p] + step * q - v));
    }
    rounding += worst;
  }
  // The estimate's own double arithmetic is covered by a relative margin.
  error = (rounding + float_error) * (1.0 + 1e-9) + 1e-12 * (std::fabs(base) + step * 255.0 * nibbles);
  values.clear();
  values.shrink_to_fit();
}

void CoarseScan::Section::sums(kernels::Isa isa, const uint8_t* const* records, size_t count, uint32_t* out) const {
  const uint8_t* at[kernels::kNibbleBlock];
  for (size_t r = 0; r < count; ++r) at[r] = records[r] + offset;
  kernels::nibble_table_sums(isa, tables.data(), at, count, len, out);
}

bool CoarseScan::Dots::build(const ProdQuantizer& pq, const PreparedQuery& prepared) {
  const size_t n = pq.n;
  const size_t count = pq.levels();
  bits = static_cast<unsigned>(pq.mse_quantizer.b);
  len = pq.layout().packed_bytes;
  if (n > kernels::kLevelDotMaxCoordinates || len * 8 < n * bits) return false;
  const std::vector<float>& c = pq.mse_quantizer.centroids;
  const std::span<const float> rq(prepared.rotated_query);
  if (c.size() != count || rq.size() != n) return false;
  // Levels: c_k ~ c_lo + level_step * levels[k].
  const auto [c_min, c_max] = std::minmax_element(c.begin(), c.end());
  const double c_lo = *c_min;
  const double level_step = *c_max > *c_min ? (static_cast<double>(*c_max) - c_lo) / 255.0 : 1.0;
  std::vector<double> level_value(count);
  for (size_t k = 0; k < count; ++k) {
    const double l = std::clamp(std::nearbyint((c[k] - c_lo) / level_step), 0.0, 255.0);
    levels[k] = static_cast<uint8_t>(l);
    level_value[k] = c_lo + level_step * l;
  }
  // Weights: rq_j ~ weight_step * weight_j.
  double q_max = 0.0;
  for (float v : rq) q_max = std::max(q_max, std::fabs(static_cast<double>(v)));
  const double weight_step = q_max > 0.0 ? q_max / 127.0 : 1.0;
  const size_t fields = 8 / bits;
  const size_t plane = kernels::level_dot_plane(len);
  query.assign(kernels::level_dot_query_bytes(len, bits), 0);
  double rounding = 0.0, abs_sum = 0.0, weight_sum = 0.0;
  for (size_t j = 0; j < n; ++j) {
    const double w = std::clamp(std::nearbyint(rq[j] / weight_step), -127.0, 127.0);
    query[(j % fields) * plane + j / fields] = static_cast<int8_t>(w);
    weight_sum += w;
    // The exact scan sums the float table; each entry's distance from its
    // integer form is measured, not estimated.
    const float* row = &prepared.lut[j * count];
    double worst = 0.0, largest = 0.0;
    for (size_t k = 0; k < count; ++k) {
      worst = std::max(worst, std::fabs(weight_step * w * level_value[k] - row[k]));
      largest = std::max(largest, std::fabs(static_cast<double>(row[k])));
    }
    rounding += worst;
    abs_sum += largest;
  }
  base = c_lo * weight_step * weight_sum;
  step = level_step * weight_step;
  // Covers the float rounding of the exact sum, and, by a relative margin,
  // this estimate's own double arithmetic.
  error = (rounding + float_sum_error(n, abs_sum)) * (1.0 + 1e-9) +
          1e-12 * (std::fabs(base) + step * 255.0 * 127.0 * static_cast<double>(n));
  return true;
}

void CoarseScan::Dots::sums(kernels::Isa isa, const uint8_t* const* records, size_t count, int32_t* out) const {
  kernels::level_dots(isa, levels, bits, query.data(), records, count, len, out);
}

std::optional<CoarseScan> CoarseScan::make(const ScanQuery& query, kernels::Isa isa) {
  if (query.metric() == Metric::L2) return std::nullopt;
  const ProdQuantizer& pq = query.quantizer();
  const size_t bits = static_cast<size_t>(pq.mse_quantizer.b);
  const bool nibbles = bits == 1 || bits == 2 || bits == 4;
  if (!nibbles && bits != 8) return std::nullopt;
  const PreparedQuery& prepared = query.prepared();
  const size_t n = pq.n;
  const size_t levels = pq.levels();
  const CodeLayout layout = pq.layout();

  CoarseScan c;
  c.isa_ = isa;
  // The portable form of the dot products is slower than the nibble
  // tables, so it serves only where the vector form runs.
  c.use_dots_ = kernels::runnable(isa) == kernels::Isa::Avx512 && c.dots_.build(pq, prepared);
  if (!c.use_dots_ && !nibbles) return std::nullopt;
  c.metric_ = query.metric();
  c.inv_norm_ = query.inv_norm();
  c.norm_offset_ = layout.norm_offset();
  c.gamma_offset_ = layout.gamma_offset();
  c.qjl_scale_ = prepared.qjl_scale;
  c.has_qjl_ = !pq.fast_mode;

  if (!c.use_dots_) {
    // Indices: nibble p holds coordinates p * per + f, f < per, field f at
    // bits f * B of the nibble (the packing is a little-endian bit stream).
    const size_t per = 4 / bits;
    Section& m = c.mse_;
    m.offset = 0;
    m.len = layout.packed_bytes;
    m.values.assign(32 * m.len, 0.0);
    double abs_sum = 0.0;
    for (size_t j = 0; j < n; ++j) {
      const float* row = &prepared.lut[j * levels];
      double largest = 0.0;
      for (size_t k = 0; k < levels; ++k) largest = std::max(largest, std::fabs(static_cast<double>(row[k])));
      abs_sum += largest;
      const size_t p = j / per;
      const size_t shift = (j % per) * bits;
      for (size_t k = 0; k < 16; ++k) m.values[16 * p + k] += row[(k >> shift) & (levels - 1)];
    }
    m.quantize(float_sum_error(n, abs_sum));
  }

  if (c.has_qjl_) {
    // Sign bits: nibble p holds coordinates 4p .. 4p+3, +v_j when set.
    Section& s = c.qjl_;
    s.offset = layout.qjl_offset();
    s.len = layout.qjl_bytes;
    s.values.assign(32 * s.len, 0.0);
    double qabs = 0.0;
    for (size_t j = 0; j < n; ++j) {
      const double v = prepared.qjl_query[j];
      qabs += std::fabs(v);
      for (size_t k = 0; k < 16; ++k) s.values[16 * (j / 4) + k] += ((k >> (j % 4)) & 1u) ? v : -v;
    }
    s.quantize(float_sum_error(n, qabs));
  }
  return c;
}

void CoarseScan::bounds(const uint8_t* const* records, size_t count, double* lower, double* upper) const {
  uint32_t mse_sum[kernels::kNibbleBlock];
  int32_t dot_sum[kernels::kNibbleBlock];
  if (use_dots_) {
    dots_.sums(isa_, records, count, dot_sum);
  } else {
    mse_.sums(isa_, records, count, mse_sum);
  }
  finish_bounds(records, count, dot_sum, mse_sum, lower, upper);
}

void CoarseScan::bounds_many(std::span<const CoarseScan* const> stages, const uint8_t* const* records, size_t count,
                             double* lower, double* upper) {
  constexpr size_t kBlock = kernels::kNibbleBlock;
  constexpr size_t kMany = kernels::kLevelDotQueries;
  size_t i = 0;
  while (i < stages.size()) {
    const CoarseScan& first = *stages[i];
    // A run of dot-product stages of the same kernel form and code width.
    size_t run = 1;
    if (first.use_dots_) {
      while (run < kMany && i + run < stages.size() && stages[i + run]->use_dots_ &&
             stages[i + run]->isa_ == first.isa_ && stages[i + run]->dots_.bits == first.dots_.bits &&
             stages[i + run]->dots_.len == first.dots_.len &&
             std::equal(first.dots_.levels, first.dots_.levels + 256, stages[i + run]->dots_.levels)) {
        ++run;
      }
    }
    if (run == 1) {
      first.bounds(records, count, lower + i * kBlock, upper + i * kBlock);
      ++i;
      continue;
    }
    const int8_t* queries[kMany];
    for (size_t k = 0; k < run; ++k) queries[k] = stages[i + k]->dots_.query.data();
    int32_t dot_sum[kMany * kBlock];
    kernels::level_dots_many(first.isa_, first.dots_.levels, first.dots_.bits, queries, run, records, count,
                             first.dots_.len, dot_sum);
    for (size_t k = 0; k < run; ++k) {
      stages[i + k]->finish_bounds(records, count, dot_sum + k * count, nullptr, lower + (i + k) * kBlock,
                                   upper + (i + k) * kBlock);
    }
    i += run;
  }
}

void CoarseScan::finish_bounds(const uint8_t* const* records, size_t count, const int32_t* dot_sum,
                               const uint32_t* mse_sum, double* lower, double* upper) const {
  constexpr double kInf = std::numeric_limits<double>::infinity();
  constexpr double kMax = std::numeric_limits<double>::max();
  // Plain loops over the block, one concern each, so the compiler can keep
  // them in vector registers.
  double est[kernels::kNibbleBlock], err[kernels::kNibbleBlock], scale[kernels::kNibbleBlock];
  if (use_dots_) {
    for (size_t r = 0; r < count; ++r) est[r] = dots_.base + dots_.step * dot_sum[r];
  } else {
    for (size_t r = 0; r < count; ++r) est[r] = mse_.base + mse_.step * mse_sum[r];
  }
  std::fill(err, err + count, use_dots_ ? dots_.error : mse_.error);
  if (has_qjl_) {
    uint32_t qjl_sum[kernels::kNibbleBlock];
    qjl_.sums(isa_, records, count, qjl_sum);
    for (size_t r = 0; r < count; ++r) {
      // The exact scan adds s_qjl * c in float (c = scale * gamma rounded
      // to float) unless gamma is zero; the product and the sum each round
      // once more.
      const float gamma = load_f32le(records[r] + gamma_offset_);
      if (gamma != 0.0f) {
        const double cq = static_cast<double>(qjl_scale_ * gamma);
        const double q_est = qjl_.base + qjl_.step * qjl_sum[r];
        const double q_abs = (std::fabs(q_est) + qjl_.error) * std::fabs(cq);
        est[r] += q_est * cq;
        err[r] += qjl_.error * std::fabs(cq) + 2.0 * kFloatU * (std::fabs(est[r]) + err[r] + 2.0 * q_abs);
      }
    }
  }
  if (metric_ == Metric::Ip) {
    for (size_t r = 0; r < count; ++r) scale[r] = load_f32le(records[r] + norm_offset_);
  } else {
    std::fill(scale, scale + count, metric_ == Metric::Cosine ? inv_norm_ : 1.0);
  }
  for (size_t r = 0; r < count; ++r) {
    const double e = est[r] * scale[r];
    const double w = err[r] * std::fabs(scale[r]) * (1.0 + 1e-12) + 1e-300;
    const double lo = e - w, hi = e + w;
    // NaN or infinite bounds: the record must be rescored whatever it holds.
    const bool ok = std::fabs(lo) <= kMax && std::fabs(hi) <= kMax;
    lower[r] = ok ? lo : -kInf;
    upper[r] = ok ? hi : kInf;
  }
}

}  // namespace lumora
