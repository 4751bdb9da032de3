// When a query walks the graph, and with which beam and candidate count.
//
// Usable: an index state exists, graph_ids is not empty, graph.bin is mapped
// with at least one node, and the state's indexed_nodes equals the length of
// graph_ids (an update that left them apart makes the graph unusable).
// Chosen: the caller asked for it (use_ann true), or use_ann was not given
// and at least kGraphMinLive vectors are live with at most a fifth of them
// not yet indexed. A graph that is not chosen or not usable is never an
// error: the query is answered exhaustively.
#pragma once

#include <cstdint>
#include <optional>

namespace lumora {

inline constexpr uint64_t kGraphMinLive = 10000;
inline constexpr uint64_t kDefaultSearchListSize = 128;

struct GraphPresence {
  bool has_state = false;                // an IndexState is installed
  uint64_t indexed_nodes = 0;            // the state's "indexed_nodes"
  uint64_t mapped_nodes = 0;             // node count of the mapped graph.bin (0: none)
  uint64_t graph_ids = 0;                // length of graph_ids
  uint64_t delta_ids = 0;                // length of delta_ids
  uint64_t live = 0;                     // live vectors
};

bool graph_usable(const GraphPresence& g);
bool use_graph(std::optional<bool> use_ann, const GraphPresence& g);

// A filtered query first counts the live slots it allows: none gives an
// empty result; fewer than live / 20 (5 %) are scored exactly, since a walk
// would mostly meet excluded nodes; otherwise the walk runs with the filter.
enum class FilteredRoute { Empty, Exact, Graph };
FilteredRoute route_filtered(uint64_t allowed_live, uint64_t live);

// C: with rerank, max(top_k * factor, top_k + 1), factor = rerank_factor or
// 20 / 8 / 4 for d <= 384 / <= 1024 / above (saturating); without,
// max(ef_search, top_k). Then at most the length of graph_ids.
uint64_t graph_candidate_count(uint64_t top_k, bool rerank, std::optional<uint64_t> rerank_factor,
                               uint64_t d, uint64_t ef_search, uint64_t graph_ids);

// The level-0 beam width: max(ef_search, C).
uint64_t graph_beam_width(uint64_t ef_search, uint64_t candidates);

}  // namespace lumora
