/*
 * Pure decisions from counts: whether the graph can and should be walked, how a filtered query is
 * routed, and the candidate count and beam width of a walk. Products saturate, so large inputs
 * cannot wrap.
 */
#include "index/graph_route.h"

#include <algorithm>

#include "util/saturating.h"

namespace lumora {

bool graph_usable(const GraphPresence& g) {
  return g.has_state && g.graph_ids > 0 && g.mapped_nodes > 0 && g.indexed_nodes == g.graph_ids;
}

bool use_graph(std::optional<bool> use_ann, const GraphPresence& g) {
  if (!graph_usable(g)) return false;
  if (use_ann) return *use_ann;
  return g.live >= kGraphMinLive && g.live >= saturating_mul(g.delta_ids, 5);
}

FilteredRoute route_filtered(uint64_t allowed_live, uint64_t live) {
  if (allowed_live == 0) return FilteredRoute::Empty;
  if (allowed_live < live / 20) return FilteredRoute::Exact;
  return FilteredRoute::Graph;
}

uint64_t graph_candidate_count(uint64_t top_k, bool rerank, std::optional<uint64_t> rerank_factor,
                               uint64_t d, uint64_t ef_search, uint64_t graph_ids) {
  uint64_t c;
  if (rerank) {
    const uint64_t f = rerank_factor ? *rerank_factor : d <= 384 ? 20 : d <= 1024 ? 8 : 4;
    // top_k + 1 asks for at least one candidate past top_k, but stays top_k at UINT64_MAX so the
    // sum cannot wrap. Example: top_k 10 and d 768 give factor 8, so C is max(80, 11) = 80.
    c = std::max(saturating_mul(top_k, f), top_k == UINT64_MAX ? top_k : top_k + 1);
  } else {
    c = std::max(ef_search, top_k);
  }
  return std::min(c, graph_ids);
}

uint64_t graph_beam_width(uint64_t ef_search, uint64_t candidates) { return std::max(ef_search, candidates); }

}  // namespace lumora
