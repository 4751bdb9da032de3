// create_index and update_index: the proximity graph over the live vectors.
//
// Both run under the write lock. They flush first, so the slot files hold
// every vector the graph will name, read each node's data once, build or
// extend the graph on the worker pool, and switch graph.bin, the two slot
// lists and the manifest's index state in together (GraphState::install).
//
// Node numbering: a build numbers the live vectors by their ID bytes; an
// update keeps the stored graph's nodes at their numbers (graph_ids as it
// stood before the flush, which resets it) and appends every live slot the
// graph does not hold, in slot order. A node whose vector was deleted stays
// a node; searches drop it from their results.
#include <algorithm>

#include "engine/engine.h"
#include "index/graph_build.h"
#include "index/node_data.h"

namespace lumora {

uint64_t default_ef_construction(uint64_t d) { return d <= 384 ? 400 : d <= 1024 ? 300 : 200; }

Status Engine::create_index(const IndexBuildParams& params) { return install_graph(params, nullptr); }

Status Engine::update_index(const IndexBuildParams& params) {
  if (auto st = check_store(); !st) return st;
  // A flush or a deletion empties graph_ids while graph.bin stays mapped;
  // an incremental update would then find nothing to extend (or extend a
  // graph whose node numbers no longer mean anything), so it builds anew.
  if (graph_.mapped_nodes() == 0 || graph_.graph_ids().empty()) return install_graph(params, nullptr);
  if (graph_.delta_ids().empty()) return {};
  if (graph_.graph_ids().size() != graph_.mapped_nodes()) return install_graph(params, nullptr);
  // The flush below resets graph_ids; the stored graph's numbering is this.
  const std::vector<uint32_t> old_ids = graph_.graph_ids();
  return install_graph(params, &old_ids);
}

Status Engine::install_graph(const IndexBuildParams& params, const std::vector<uint32_t>* old_ids) {
  if (auto st = check_store(); !st) return st;
  if (auto st = flush(); !st) return st;
  if (auto st = check_store(); !st) return st;

  std::vector<uint32_t> slots;
  if (old_ids == nullptr) {
    auto entries = id_pool_.live_entries();
    // Nothing to index: the old graph, if any, and the index state stay.
    if (entries.empty()) return {};
    // std::string compares its bytes as unsigned chars, a proper prefix first.
    std::sort(entries.begin(), entries.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
    slots.reserve(entries.size());
    for (const auto& entry : entries) slots.push_back(entry.second);
  } else {
    slots = *old_ids;
    std::vector<uint8_t> indexed(id_pool_.slot_count(), 0);
    for (uint32_t s : *old_ids) {
      if (s < indexed.size()) indexed[s] = 1;
    }
    for (uint32_t s : id_pool_.live_slots()) {
      if (!indexed[s]) slots.push_back(s);
    }
  }

  const uint64_t slot_count = id_pool_.slot_count();
  NodeSource src;
  src.quantizer = quantizer_.get();
  src.metric = config_.metric;
  src.precision = has_vraw_ ? config_.rerank_precision : RerankPrecision::Disabled;
  src.codes = live_codes_.slots(0, slot_count);
  if (has_vraw_) src.raw = live_vraw_.slots(0, slot_count);
  src.slots = slots;
  auto nodes = NodeData::load(src);
  if (!nodes) return std::unexpected(nodes.error());

  GraphBuildParams build;
  build.max_degree = params.max_degree;
  build.ef_construction = params.ef_construction;
  build.n_refinements = params.n_refinements;
  Graph graph;
  if (old_ids == nullptr) {
    graph_.unmap();
    graph = build_graph(*nodes, build);
  } else {
    auto extended = update_graph(graph_.file(), *nodes, build);
    if (!extended) return std::unexpected(extended.error());
    graph = std::move(*extended);
  }

  IndexState state;
  state.max_degree = params.max_degree;
  state.ef_construction = params.ef_construction;
  state.search_list_size = params.search_list_size;
  state.alpha = params.alpha;
  state.indexed_nodes = slots.size();
  if (auto st = graph_.install(graph, std::move(slots), state, config_.dir, *backend_); !st) return st;
  return maybe_persist_state(true);
}

}  // namespace lumora
