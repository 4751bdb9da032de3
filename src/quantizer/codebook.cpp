// Plain IEEE double evaluation, never fused multiply-add (the whole build
// uses -ffp-contract=off): the results must be the same on every build, and
// a fused -1 + i*step, for one, lands just below +1 instead of on it.

#include "quantizer/codebook.h"

#include <algorithm>
#include <cmath>
#include <numbers>

#include "util/error.h"

namespace lumora {

namespace {

constexpr size_t kGridPoints = 20000;
constexpr double kMinWeight = 1e-10;
constexpr double kLnSqrtPi = 0.5723649429247001;
constexpr double kTolerance = 1e-7;
constexpr int kMaxIterations = 1000;

// Log of the density of one coordinate of a uniform point on the sphere in
// n dimensions, for |x| < 1.
double log_density(double x, size_t n) {
  double nd = static_cast<double>(n);
  double one_minus = std::max(1.0 - x * x, 0.0);
  return ((nd - 3.0) / 2.0) * std::log(one_minus) + lanczos_lgamma(nd / 2.0) - kLnSqrtPi -
         lanczos_lgamma((nd - 1.0) / 2.0);
}

}  // namespace

double lanczos_lgamma(double x) {
  static constexpr double kCoef[9] = {
      0.99999999999980993,  676.5203681218851,     -1259.1392167224028,
      771.32342877765313,   -176.61502916214059,   12.507343278686905,
      -0.13857109526572012, 9.9843695780195716e-6, 1.5056327351493116e-7,
  };
  constexpr double kG = 7.0;
  if (x < 0.5) {
    return std::log(std::numbers::pi / std::sin(std::numbers::pi * x)) - lanczos_lgamma(1.0 - x);
  }
  x -= 1.0;
  double a = kCoef[0];
  double t = x + kG + 0.5;
  for (int i = 1; i < 9; ++i) a += kCoef[i] / (x + static_cast<double>(i));
  return 0.5 * std::log(2.0 * std::numbers::pi) + (x + 0.5) * std::log(t) - t + std::log(a);
}

std::vector<double> build_codebook(size_t b, size_t n) {
  if (b >= 64 || (size_t{1} << b) > kMaxCodebookLevels) {
    internal_failure("codebook too large for u16 indices; reduce bits");
  }
  const size_t levels = size_t{1} << b;

  // Grid points that carry weight, in ascending order. The end points and
  // anything outside (-1, 1) have zero density by definition.
  std::vector<double> xs, ws;
  if (n >= 2) {
    const double step = 2.0 / static_cast<double>(kGridPoints - 1);
    for (size_t i = 0; i < kGridPoints; ++i) {
      double x = -1.0 + static_cast<double>(i) * step;
      if (std::fabs(x) >= 1.0 || std::max(1.0 - x * x, 0.0) == 0.0) continue;
      double w = std::exp(log_density(x, n)) * step;
      if (w > kMinWeight) {
        xs.push_back(x);
        ws.push_back(w);
      }
    }
  }

  const double r = std::min(3.0 / std::sqrt(static_cast<double>(n)), 0.99);
  std::vector<double> c(levels);
  for (size_t k = 0; k < levels; ++k) {
    c[k] = 2.0 * r * (static_cast<double>(k) + 0.5) / static_cast<double>(levels) - r;
  }

  std::vector<double> bounds(levels > 0 ? levels - 1 : 0);
  std::vector<double> wsum(levels), msum(levels);
  for (int iter = 0; iter < kMaxIterations; ++iter) {
    for (size_t j = 0; j + 1 < levels; ++j) bounds[j] = (c[j] + c[j + 1]) / 2.0;
    std::fill(wsum.begin(), wsum.end(), 0.0);
    std::fill(msum.begin(), msum.end(), 0.0);
    // The cell of x is the number of boundaries strictly below it (a point
    // on a boundary stays in the lower cell). With ascending boundaries, as
    // Lloyd's updates keep them, one merge pass over the ascending grid finds
    // every cell; otherwise each point counts its boundaries.
    if (std::is_sorted(bounds.begin(), bounds.end())) {
      size_t cell = 0;
      for (size_t i = 0; i < xs.size(); ++i) {
        while (cell < bounds.size() && bounds[cell] < xs[i]) ++cell;
        wsum[cell] += ws[i];
        msum[cell] += xs[i] * ws[i];
      }
    } else {
      for (size_t i = 0; i < xs.size(); ++i) {
        size_t cell = 0;
        for (double t : bounds) cell += t < xs[i] ? 1 : 0;
        wsum[cell] += ws[i];
        msum[cell] += xs[i] * ws[i];
      }
    }
    double delta = 0.0;
    for (size_t k = 0; k < levels; ++k) {
      if (wsum[k] > 0.0) {
        double updated = msum[k] / wsum[k];
        delta = std::max(delta, std::fabs(updated - c[k]));
        c[k] = updated;
      }
    }
    if (delta < kTolerance) break;
  }
  return c;
}

}  // namespace lumora
