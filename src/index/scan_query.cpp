/*
 * Precomputes per-query state for scanning stored codes under one metric. For l2 it keeps the
 * query's squared norm, and only when fast mode and a dense MSE quantizer allow it, the rotated
 * query and a table of squared centroid levels per coordinate; otherwise l2_from_reconstruction
 * dequantizes each record fully. Ip and cosine always prepare the rotated query, and cosine also
 * keeps 1/|q|.
 */
#include "index/scan_query.h"

#include "quantizer/vector_ops.h"
#include "util/error.h"

namespace lumora {

ScanQuery::ScanQuery(const ProdQuantizer& quantizer, Metric metric, std::span<const double> q)
    : quantizer_(&quantizer), metric_(metric), layout_(quantizer.layout()), q_(q.begin(), q.end()) {
  if (metric == Metric::L2) {
    for (double x : q) qq_ += x * x;
    l2_by_tables_ = quantizer.fast_mode && quantizer.mse_quantizer.is_dense();
    if (l2_by_tables_) {
      prepared_ = quantizer.prepare_query(q);
      const auto& c = quantizer.mse_quantizer.centroids;
      squares_.resize(quantizer.n * c.size());
      for (size_t j = 0; j < quantizer.n; ++j) {
        for (size_t k = 0; k < c.size(); ++k) squares_[j * c.size() + k] = c[k] * c[k];
      }
    }
    return;
  }
  prepared_ = quantizer.prepare_query(q);
  if (metric == Metric::Cosine) {
    double nq = norm_f64(q);
    // A zero query gets inverse norm 0 instead of a division by zero.
    inv_norm_ = nq == 0.0 ? 0.0 : 1.0 / nq;
  }
}

std::span<const float> ScanQuery::rotated() const {
  // Only the l2 path without tables leaves the rotated query unprepared.
  LUMORA_CHECK(prepared_.rotated_query.size() == quantizer_->n, "rotated query asked of an l2 scan without tables");
  return prepared_.rotated_query;
}

double ScanQuery::l2_from_reconstruction(const uint8_t* record, float norm) const {
  EncodedVector code = quantizer_->read_code_slot(record);
  std::vector<double> x = quantizer_->dequantize_full(code.idx, code.qjl, code.gamma);
  double s = 0.0;
  for (size_t i = 0; i < q_.size(); ++i) {
    double t = q_[i] - x[i] * norm;
    s += t * t;
  }
  return -std::sqrt(s);
}

}  // namespace lumora
