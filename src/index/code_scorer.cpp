#include "index/code_scorer.h"

#include <cmath>
#include <limits>

#include "quantizer/code_kernels.h"
#include "util/prefetch.h"

namespace lumora {

CodeWalkScorer::CodeWalkScorer(const ProdQuantizer& quantizer, Metric metric, std::span<const uint8_t> codes,
                               std::span<const double> query)
    : quantizer_(quantizer),
      metric_(metric),
      codes_(codes),
      layout_(quantizer.layout()),
      stride_(layout_.stride()),
      nibbles_(quantizer.fast_mode && quantizer.mse_quantizer.b == 4) {
  LUMORA_CHECK(metric != Metric::L2, "the code walk scorer serves ip and cosine");
  if (nibbles_) {
    std::vector<float> qf(query.begin(), query.end());
    std::vector<float> rotated = quantizer.mse_quantizer.rotate(qf);
    reordered_.resize(rotated.size());
    kernels::reorder_for_nibbles(rotated.data(), rotated.size(), reordered_.data());
  } else {
    prepared_ = quantizer.prepare_query(query);
  }
  if (metric == Metric::Cosine) {
    double s = 0.0;
    for (double x : query) s += x * x;
    inv_norm_ = s == 0.0 ? 0.0 : 1.0 / std::sqrt(s);
  }
}

double CodeWalkScorer::score(uint32_t slot) const {
  const uint64_t end = (static_cast<uint64_t>(slot) + 1) * stride_;
  if (end > codes_.size()) return -std::numeric_limits<double>::infinity();
  const uint8_t* rec = codes_.data() + (end - stride_);
  const double estimate =
      nibbles_ ? static_cast<double>(kernels::nibble_sum(reordered_.data(),
                                                         quantizer_.mse_quantizer.centroids.data(), rec,
                                                         static_cast<size_t>(quantizer_.n)))
               : quantizer_.score_slot(prepared_, rec);
  if (metric_ == Metric::Cosine) return estimate * inv_norm_;
  return estimate * load_f32le(rec + layout_.norm_offset());
}

void CodeWalkScorer::prefetch(uint32_t slot) const {
  const uint64_t offset = static_cast<uint64_t>(slot) * stride_;
  if (offset < codes_.size()) lumora::prefetch(codes_.data() + offset, stride_);
}

}  // namespace lumora
