// The code estimate of one query against stored code slots, as the graph
// walk needs it: the same score the exhaustive scan gives a slot for the ip
// and cosine metrics (the estimate times the stored norm for ip, times
// 1/|q| for cosine), computed for a few hundred scattered slots. It reads
// the rotated query and the table of the search's ScanQuery, so the query
// is rotated once per search (the rotation costs about as much as scoring
// a hundred codes at d = 768).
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
#include "index/scan_query.h"

namespace lumora {

class CodeWalkScorer : public SlotScorer {
 public:
  // The query's metric is Ip or Cosine; it must outlive the scorer.
  CodeWalkScorer(const ScanQuery& query, std::span<const uint8_t> codes);

  double score(uint32_t slot) const override;
  void prefetch(uint32_t slot) const override;

 private:
  const ScanQuery& query_;
  const ProdQuantizer& quantizer_;
  std::span<const uint8_t> codes_;
  CodeLayout layout_;
  size_t stride_;
  bool nibbles_;
  std::vector<float> reordered_;  // rotated query, for 4-bit fast-mode codes
};

}  // namespace lumora
