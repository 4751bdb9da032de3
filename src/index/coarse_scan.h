// The integer first stage of a table scan.
//
// For codes of 1, 2 or 4 bits per coordinate (in fast mode, or 2, 3 or 5
// bits with the one-bit residual sketch) every nibble of a record holds
// whole fields, so the query's float tables fold into one 16-entry table
// per nibble position (the sum over the fields it holds). Those tables are
// quantized to 8 bits with one step per section (indices, sign bits):
//   entry ~ min_p + step * q,  q in [0, 255],
// and a record's section sum is estimated as sum_p min_p + step * sum q,
// the integer sum coming from nibble_table_sums.
//
// The estimate is never trusted on its own: with each entry's rounding
// error known, and a bound on the float rounding of the exact table scan,
// every record gets an interval that provably holds the score the exact
// scan (ScanQuery::score) computes for it. The scan keeps every record
// whose interval could still reach the final top C and rescores only those
// exactly, so results equal the exact scan's.
//
// Where the processor has byte dot products (kernels::level_dots), the
// index section is estimated instead from the rank-one form of its table:
// levels and query quantized to 8 bits, summed as integer products, which
// costs a few instructions per 64 record bytes rather than per coordinate;
// it also serves 8-bit indices. Its error is bounded the same way, entry by
// entry against the float table.
//
// l2 and the other bit widths have no first stage (make() returns nothing).
#pragma once

#include <cstddef>
#include <cstdint>
#include <algorithm>
#include <functional>
#include <limits>
#include <optional>
#include <queue>
#include <span>
#include <vector>

#include "index/scan_query.h"
#include "quantizer/nibble_tables.h"

namespace lumora {

class CoarseScan {
 public:
  // `isa` picks the kernel forms (the tests compare them); the integer
  // sums, and so the bounds, are the same in every form of one kernel.
  static std::optional<CoarseScan> make(const ScanQuery& query, kernels::Isa isa = kernels::best_isa());

  // For records[0..count), count <= kernels::kNibbleBlock, each of
  // code_stride() bytes: lower[r] <= exact score <= upper[r]. A bound that
  // cannot be given (damaged norm or gamma, overflow) is -inf / +inf, so
  // such a record is always rescored.
  void bounds(const uint8_t* const* records, size_t count, double* lower, double* upper) const;

  // bounds() of the same records for several stages (queries of one
  // store): stage i writes lower[i * kNibbleBlock + r] and upper[...].
  // Stages on byte dot products read each record once for up to
  // kernels::kLevelDotQueries of them.
  static void bounds_many(std::span<const CoarseScan* const> stages, const uint8_t* const* records, size_t count,
                          double* lower, double* upper);

 private:
  // One run of record bytes scored through nibble tables.
  struct Section {
    size_t offset = 0;  // first record byte
    size_t len = 0;     // bytes
    std::vector<uint8_t> tables;
    double base = 0.0;  // sum of the per-table minima
    double step = 0.0;
    double error = 0.0;  // |estimate - exact float sum| never exceeds this
    std::vector<double> values;  // scratch while building: 16 per nibble

    void quantize(double float_error);
    void sums(kernels::Isa isa, const uint8_t* const* records, size_t count, uint32_t* out) const;
  };

  // The index section as integer dot products (kernels::level_dots):
  //   table entry (j, k) ~ base_j + step * levels[k] * weight_j,
  // summed as sum_j base_j + step * sum_j levels[idx_j] * weight_j.
  struct Dots {
    unsigned bits = 0;
    size_t len = 0;  // packed index bytes
    uint8_t levels[256] = {};
    std::vector<int8_t> query;  // weight planes
    double base = 0.0;
    double step = 0.0;
    double error = 0.0;  // |estimate - exact float sum| never exceeds this

    // Fills the section from the float table, or returns false when the
    // codes do not fit its integer range.
    bool build(const ProdQuantizer& pq, const PreparedQuery& prepared);
    void sums(kernels::Isa isa, const uint8_t* const* records, size_t count, int32_t* out) const;
  };

  CoarseScan() = default;

  // The bounds from the index section's sums (dot_sum when use_dots_,
  // mse_sum otherwise); the sign section is summed here.
  void finish_bounds(const uint8_t* const* records, size_t count, const int32_t* dot_sum, const uint32_t* mse_sum,
                     double* lower, double* upper) const;

  kernels::Isa isa_ = kernels::Isa::Portable;
  Metric metric_ = Metric::Ip;
  double inv_norm_ = 0.0;
  size_t norm_offset_ = 0;
  size_t gamma_offset_ = 0;
  float qjl_scale_ = 0.0f;
  bool has_qjl_ = false;
  bool use_dots_ = false;
  Dots dots_;
  Section mse_;
  Section qjl_;
};

// The cut, kept while the slots stream by: holds the `count` largest lower
// bounds offered so far (at least `count` slots score at least the
// smallest of them, so it is a floor under the final count-th score) and
// every slot whose upper bound is not below the floor of its moment. The
// floor only rises, so cutting the kept slots by the final floor at the end
// loses nothing the result could hold.
class SurvivorCut {
 public:
  explicit SurvivorCut(size_t count) : count_(count) {}

  void offer(uint32_t slot, double lower, double upper) {
    // lower <= upper: a slot below the floor cannot raise it either (the
    // common case once the floor has settled).
    if (upper < floor_ || count_ == 0) return;
    offer_lower(lower);
    if (upper < floor_) return;
    kept_.push_back({slot, upper});
    // Bounded memory: drop what the risen floor has excluded meanwhile.
    if (kept_.size() >= compact_at_) {
      cut();
      compact_at_ = std::max(compact_at_, 2 * kept_.size());
    }
  }

  // Folds in the cut of slots offered after all of this one's.
  void merge(SurvivorCut&& later) {
    while (!later.lows_.empty()) {
      offer_lower(later.lows_.top());
      later.lows_.pop();
    }
    kept_.insert(kept_.end(), later.kept_.begin(), later.kept_.end());
    cut();
  }

  // The kept slots, in the order offered, that the final floor allows.
  std::vector<uint32_t> survivors() {
    cut();
    std::vector<uint32_t> out(kept_.size());
    for (size_t i = 0; i < kept_.size(); ++i) out[i] = kept_[i].slot;
    return out;
  }

 private:
  struct Kept {
    uint32_t slot;
    double upper;
  };

  void offer_lower(double lower) {
    if (lows_.size() < count_) {
      lows_.push(lower);
    } else if (lower > lows_.top()) {
      lows_.pop();
      lows_.push(lower);
    } else {
      return;
    }
    if (lows_.size() == count_) floor_ = lows_.top();
  }
  void cut() {
    const double f = floor_;
    std::erase_if(kept_, [f](const Kept& k) { return k.upper < f; });
  }

  size_t count_;
  // The count-th largest lower bound once count have been offered, -inf
  // before.
  double floor_ = -std::numeric_limits<double>::infinity();
  size_t compact_at_ = 4096;
  std::priority_queue<double, std::vector<double>, std::greater<>> lows_;  // smallest on top
  std::vector<Kept> kept_;
};

}  // namespace lumora
