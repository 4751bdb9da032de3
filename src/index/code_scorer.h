// The code estimate of one query against stored code slots, as the graph
// walk needs it: the same score the exhaustive scan gives a slot for the ip
// and cosine metrics (the estimate times the stored norm for ip, times
// 1/|q| for cosine), computed for a few hundred scattered slots.
//
// 4-bit fast-mode codes are scored from their packed bytes against the
// rotated query with register lookups, bit for bit the scan's table-driven
// sum, without building the n x 16 table; other layouts use the table.
// A slot outside the code view scores -infinity, so a stale or damaged
// node-to-slot list can never read past the mapping.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "index/graph_search.h"
#include "quantizer/prod_quantizer.h"
#include "util/enums.h"

namespace lumora {

class CodeWalkScorer : public SlotScorer {
 public:
  // `query` has d values, already normalised when the database normalises;
  // the metric is Ip or Cosine.
  CodeWalkScorer(const ProdQuantizer& quantizer, Metric metric, std::span<const uint8_t> codes,
                 std::span<const double> query);

  double score(uint32_t slot) const override;
  void prefetch(uint32_t slot) const override;

 private:
  const ProdQuantizer& quantizer_;
  Metric metric_;
  std::span<const uint8_t> codes_;
  CodeLayout layout_;
  size_t stride_;
  bool nibbles_;
  std::vector<float> reordered_;  // rotated query, for 4-bit fast-mode codes
  PreparedQuery prepared_;        // every other layout
  double inv_norm_ = 0.0;         // cosine
};

}  // namespace lumora
