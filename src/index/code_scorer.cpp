/*
 * Scores single slots for ip and cosine by reading each slot's record at slot * stride in one flat
 * code array. The index estimate comes from the nibble kernel over a reordered query (fast mode
 * with 4-bit codes) or else from the quantizer's table score. Cosine scales it by the query's
 * inverse norm, ip by the record's stored norm.
 */
#include "index/code_scorer.h"

#include <cmath>
#include <limits>

#include "quantizer/code_kernels.h"
#include "util/prefetch.h"

namespace lumora {

CodeWalkScorer::CodeWalkScorer(const ScanQuery& query, std::span<const uint8_t> codes)
    : query_(query),
      quantizer_(query.quantizer()),
      codes_(codes),
      layout_(quantizer_.layout()),
      stride_(layout_.stride()),
      nibbles_(quantizer_.fast_mode && quantizer_.mse_quantizer.b == 4) {
  LUMORA_CHECK(query.metric() != Metric::L2, "the code walk scorer serves ip and cosine");
  // The reordered query is built once here, so score() never reorders per slot.
  if (nibbles_) {
    std::span<const float> rotated = query.rotated();
    reordered_.resize(rotated.size());
    kernels::reorder_for_nibbles(rotated.data(), rotated.size(), reordered_.data());
  }
}

double CodeWalkScorer::score(uint32_t slot) const {
  // The product is taken in 64 bits so (slot + 1) * stride cannot overflow for large slots.
  const uint64_t end = (static_cast<uint64_t>(slot) + 1) * stride_;
  // A slot whose record does not fit in the codes scores -inf, below every number.
  if (end > codes_.size()) return -std::numeric_limits<double>::infinity();
  const uint8_t* rec = codes_.data() + (end - stride_);
  const double estimate =
      nibbles_ ? static_cast<double>(kernels::nibble_sum(reordered_.data(),
                                                         quantizer_.mse_quantizer.centroids.data(), rec,
                                                         static_cast<size_t>(quantizer_.n)))
               : quantizer_.score_slot(query_.prepared(), rec);
  if (query_.metric() == Metric::Cosine) return estimate * query_.inv_norm();
  return estimate * load_f32le(rec + layout_.norm_offset());
}

void CodeWalkScorer::prefetch(uint32_t slot) const {
  const uint64_t offset = static_cast<uint64_t>(slot) * stride_;
  // Slots at or past the end are not prefetched.
  if (offset < codes_.size()) lumora::prefetch(codes_.data() + offset, stride_);
}

}  // namespace lumora
