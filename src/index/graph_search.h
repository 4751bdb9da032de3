// The graph walk of a nearest-neighbour query: a candidate source that
// scores a few hundred nodes instead of every stored code.
//
// Descent: from the entry node, a beam search of fixed width 32 at each
// level from the top down to 1; the best nodes of one level are the entry
// set of the next. Level 0: a beam search of width ef, where nodes whose
// slot a filter excludes are still expanded (so the walk reaches allowed
// nodes behind them) but never enter the result. The result's best C nodes
// are mapped to their slots; slots that are no longer live are dropped
// (deleted vectors stay graph nodes until the next build).
//
// Scores are the exhaustive scan's per-slot estimates, supplied by the
// caller; a score that is not finite counts as -infinity. Lists that fail to
// decode leave their node unexpanded, and neighbour numbers outside the
// graph are ignored, so a damaged graph.bin degrades a search, never breaks
// it. Each search owns its heaps and visited array (one flat array per
// thread, reused through an epoch stamp); concurrent searches share only
// the read-only mapping.
#pragma once

#include <cstdint>
#include <functional>
#include <span>
#include <vector>

#include "index/graph_file.h"

namespace lumora {

inline constexpr size_t kUpperBeamWidth = 32;

// Scores slots against one prepared query.
class SlotScorer {
 public:
  virtual ~SlotScorer() = default;
  virtual double score(uint32_t slot) const = 0;
  // A hint that `slot` is scored soon.
  virtual void prefetch(uint32_t) const {}
};

// The slots a metadata filter allows, as a bitmap over slot numbers.
class AllowedSlots {
 public:
  AllowedSlots() = default;
  explicit AllowedSlots(std::span<const uint32_t> slots);

  bool contains(uint32_t slot) const {
    return slot < bits_.size() * 64 && ((bits_[slot / 64] >> (slot % 64)) & 1);
  }
  // Distinct slots allowed.
  uint64_t count() const { return count_; }

 private:
  std::vector<uint64_t> bits_;
  uint64_t count_ = 0;
};

struct GraphQuery {
  size_t ef = 128;     // level-0 beam width
  size_t count = 128;  // C: candidates returned at most
  const AllowedSlots* allowed = nullptr;  // none: no filter
};

struct GraphCandidate {
  uint32_t slot;
  double score;
};

// Best first. `graph_ids` maps node to slot; nodes at or past its length
// are treated as outside the graph. `is_live` tells which slots still hold
// a vector.
std::vector<GraphCandidate> graph_search(const GraphFile& graph, std::span<const uint32_t> graph_ids,
                                         const SlotScorer& scorer, const GraphQuery& query,
                                         const std::function<bool(uint32_t)>& is_live);

}  // namespace lumora
