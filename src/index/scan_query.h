// One query prepared for scoring stored codes: the state every candidate
// source of a search shares. It is built once per query on the calling
// thread and only read afterwards, so any number of scanning tasks may use
// it at once.
//
// First-stage scores, higher always better, from one code record (layout in
// quantizer/prod_quantizer.h):
//   ip      the table-driven estimate of <q, x> times the stored norm;
//   cosine  the same estimate times 1/|q| (0 for a zero query); the stored
//           norm is not used;
//   l2      minus |q - norm * x~|, x~ the code's reconstruction. In fast mode
//           with a dense (orthogonal) rotation x~ = R^T c, so
//           |q - s R^T c|^2 = |q|^2 - 2s<Rq, c> + s^2 |c|^2 comes from two
//           table lookups instead of a reconstruction per slot.
#pragma once

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "quantizer/code_kernels.h"
#include "quantizer/prod_quantizer.h"
#include "util/enums.h"

namespace lumora {

class ScanQuery {
 public:
  // `q` has d values, already normalised when the database normalises.
  ScanQuery(const ProdQuantizer& quantizer, Metric metric, std::span<const double> q);

  Metric metric() const { return metric_; }
  // The query as given (d values).
  std::span<const double> values() const { return q_; }
  const ProdQuantizer& quantizer() const { return *quantizer_; }
  // The lookup table; empty for l2 outside the table form.
  const PreparedQuery& prepared() const { return prepared_; }
  // The query rotated into the code space (n values, float32), as the table
  // was built from it: what the sign sketch and cluster routing compare
  // against. Only ip and cosine searches (and l2 in the table form) have it.
  std::span<const float> rotated() const;
  // cosine: 1/|q| (0 for a zero query); unused otherwise.
  double inv_norm() const { return inv_norm_; }

  // The first-stage score of one code record of code_stride() bytes.
  double score(const uint8_t* record) const {
    const float norm = load_f32le(record + layout_.norm_offset());
    switch (metric_) {
      case Metric::Ip: return quantizer_->score_slot(prepared_, record) * norm;
      case Metric::Cosine: return quantizer_->score_slot(prepared_, record) * inv_norm_;
      case Metric::L2: return l2_by_tables_ ? l2_from_tables(record, norm) : l2_from_reconstruction(record, norm);
    }
    return 0.0;
  }

 private:
  double l2_from_tables(const uint8_t* record, float norm) const {
    const unsigned bits = static_cast<unsigned>(quantizer_->mse_quantizer.b);
    const size_t levels = quantizer_->levels();
    const size_t n = quantizer_->n;
    double dot = kernels::lut_sum_packed(prepared_.lut.data(), levels, record, n, bits);
    double cc = kernels::lut_sum_packed(squares_.data(), levels, record, n, bits);
    double d2 = qq_ - 2.0 * norm * dot + static_cast<double>(norm) * norm * cc;
    return -std::sqrt(std::max(d2, 0.0));
  }
  double l2_from_reconstruction(const uint8_t* record, float norm) const;

  const ProdQuantizer* quantizer_;
  Metric metric_;
  CodeLayout layout_;
  PreparedQuery prepared_;
  double inv_norm_ = 0.0;        // cosine: 1/|q|
  std::vector<double> q_;
  double qq_ = 0.0;              // l2: |q|^2
  bool l2_by_tables_ = false;
  std::vector<float> squares_;   // l2 tables: n x L, centroids[k]^2
};

}  // namespace lumora
