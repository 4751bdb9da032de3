// The graph as a candidate source: a walk over graph.bin scores a few
// hundred stored codes instead of every one, and the slots written since
// the build (delta_ids) are handed to the exhaustive scan, so a drifted
// graph still finds every new vector.
//
// Groups: the walk's best C nodes (as slots), then the scan's best of the
// live delta slots. The pipeline finishes each group on its own (drops
// dead slots, reranks, cuts to top_k) and merges them stably, so at equal
// scores graph hits stay before delta hits.
//
// C and the beam follow graph_route.h: C from top_k, the rerank factor and
// the dimension, the beam ef = max(ann_search_list_size or the stored
// search_list_size, C). A filter is resolved to its allowed live slots
// first: none gives no candidates, fewer than 5 % of the live vectors are
// scored exactly by the scan, otherwise the walk runs with them (disallowed
// nodes are still expanded, never returned). The delta scan uses the
// pipeline's own candidate count and the filter.
//
// Read-only: it runs under the engine's read lock and keeps only a
// reference to the graph state, which changes under the write lock alone.
#pragma once

#include <cstdint>

#include "index/candidate_source.h"
#include "index/graph_state.h"

namespace lumora {

class GraphSource final : public CandidateSource {
 public:
  explicit GraphSource(const GraphState& state) : state_(state) {}

  // Whether a search with these options walks the graph: the graph is
  // usable and asked for, or chosen by the automatic rule.
  bool chosen(const SearchRequest& request, uint64_t live) const;

  Result<CandidateGroups> candidates(const ScanQuery& query, const CandidateRequest& request) const override;

 private:
  const GraphState& state_;
};

}  // namespace lumora
