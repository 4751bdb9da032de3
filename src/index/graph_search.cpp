#include "index/graph_search.h"

#include <algorithm>
#include <cmath>
#include <limits>

namespace lumora {

namespace {

// How many neighbours ahead of the one being scored have their codes asked for.
constexpr size_t kPrefetchAhead = 4;

struct Scored {
  double score;
  uint32_t node;
};

// std heaps keep the greatest element at the front under `less`.
bool best_on_top(const Scored& a, const Scored& b) { return a.score < b.score; }
bool worst_on_top(const Scored& a, const Scored& b) { return a.score > b.score; }

// Per-thread buffers, reused by every search on the thread. The visited
// array is one byte-wide stamp per node: a fresh set is one increment of
// the epoch, and a clear every 255 sets. Bytes keep the array small enough
// to stay in cache (100 KB for 100 000 nodes) while a walk probes it at
// random.
struct SearchScratch {
  std::vector<uint8_t> stamp;
  uint8_t epoch = 0;
  std::vector<Scored> candidates;
  std::vector<Scored> results;
  std::vector<Scored> entry;
  std::vector<uint32_t> list;
  std::vector<uint32_t> fresh;  // the expanded node's neighbours not seen before

  void fresh_visited(size_t nodes) {
    if (stamp.size() < nodes) stamp.resize(nodes, 0);
    if (++epoch == 0) {
      std::fill(stamp.begin(), stamp.end(), 0);
      epoch = 1;
    }
  }
  // True the first time a node is seen in the current set.
  bool visit(uint32_t node) {
    if (stamp[node] == epoch) return false;
    stamp[node] = epoch;
    return true;
  }
};

class Walk {
 public:
  Walk(const GraphFile& graph, std::span<const uint32_t> ids, const SlotScorer& scorer, SearchScratch& s)
      : graph_(graph),
        ids_(ids),
        scorer_(scorer),
        s_(s),
        nodes_(std::min<size_t>(graph.node_count(), ids.size())) {}

  size_t nodes() const { return nodes_; }

  double score(uint32_t node) const {
    double v = scorer_.score(ids_[node]);
    return std::isfinite(v) ? v : -std::numeric_limits<double>::infinity();
  }

  // Reads the node's list at `level` and keeps, in s_.fresh, the neighbours
  // inside the graph not visited before, marking them visited; false when
  // the list fails to decode.
  bool expand(uint32_t node, uint32_t level) {
    if (!graph_.read_neighbours(node, level, s_.list)) return false;
    s_.fresh.clear();
    for (uint32_t v : s_.list) {
      if (v < nodes_ && s_.visit(v)) s_.fresh.push_back(v);
    }
    for (size_t i = 0; i < std::min(kPrefetchAhead, s_.fresh.size()); ++i) scorer_.prefetch(ids_[s_.fresh[i]]);
    return true;
  }

  // The score of s_.fresh[i], asking for the code kPrefetchAhead places on.
  // A few records in flight hide the memory latency; asking for a whole
  // list at once overflows the line-fill buffers and stalls on the asks.
  double score_fresh(size_t i) const {
    if (i + kPrefetchAhead < s_.fresh.size()) scorer_.prefetch(ids_[s_.fresh[i + kPrefetchAhead]]);
    return score(s_.fresh[i]);
  }

  // Beam search of width 32 at an upper level; the entry set is replaced by
  // the best nodes found.
  void descend(uint32_t level) {
    auto& cand = s_.candidates;
    auto& res = s_.results;
    s_.fresh_visited(nodes_);
    cand = s_.entry;
    res = s_.entry;
    for (const Scored& e : s_.entry) s_.visit(e.node);
    std::make_heap(cand.begin(), cand.end(), best_on_top);
    std::make_heap(res.begin(), res.end(), worst_on_top);
    while (!cand.empty()) {
      std::pop_heap(cand.begin(), cand.end(), best_on_top);
      const Scored c = cand.back();
      cand.pop_back();
      if (res.size() >= kUpperBeamWidth && c.score < res.front().score) break;
      if (!expand(c.node, level)) continue;
      for (size_t i = 0; i < s_.fresh.size(); ++i) {
        const uint32_t v = s_.fresh[i];
        const double sv = score_fresh(i);
        if (res.size() < kUpperBeamWidth || sv > res.front().score) {
          push(cand, {sv, v}, best_on_top);
          push(res, {sv, v}, worst_on_top);
          if (res.size() > kUpperBeamWidth) pop(res, worst_on_top);
        }
      }
    }
    s_.entry = res;
  }

  // Beam search of width ef at level 0; returns the result heap's nodes.
  std::vector<Scored>& bottom(size_t ef, const AllowedSlots* allowed) {
    auto& cand = s_.candidates;
    auto& res = s_.results;
    cand.clear();
    res.clear();
    s_.fresh_visited(nodes_);
    auto admitted = [&](uint32_t node) { return allowed == nullptr || allowed->contains(ids_[node]); };
    for (const Scored& e : s_.entry) {
      if (e.node >= nodes_ || !s_.visit(e.node)) continue;
      push(cand, e, best_on_top);
      if (admitted(e.node)) {
        push(res, e, worst_on_top);
        if (res.size() > ef) pop(res, worst_on_top);
      }
    }
    while (!cand.empty()) {
      const Scored c = cand.front();
      pop(cand, best_on_top);
      if (res.size() >= ef && c.score < res.front().score) break;
      if (!expand(c.node, 0)) continue;
      for (size_t i = 0; i < s_.fresh.size(); ++i) {
        const uint32_t v = s_.fresh[i];
        const double sv = score_fresh(i);
        // A neighbour below the worst of a full result heap would stop the
        // walk the moment it was taken (that worst only rises, and all taken
        // before it score at least as much); left out, the walk stops at the
        // same point with a candidate heap a fraction of the size.
        if (res.size() < ef || !(sv < res.front().score)) push(cand, {sv, v}, best_on_top);
        if (!admitted(v)) continue;
        if (res.size() < ef || sv > res.front().score) {
          push(res, {sv, v}, worst_on_top);
          if (res.size() > ef) pop(res, worst_on_top);
        }
      }
    }
    return res;
  }

 private:
  template <class Cmp>
  static void push(std::vector<Scored>& heap, Scored item, Cmp cmp) {
    heap.push_back(item);
    std::push_heap(heap.begin(), heap.end(), cmp);
  }
  template <class Cmp>
  static void pop(std::vector<Scored>& heap, Cmp cmp) {
    std::pop_heap(heap.begin(), heap.end(), cmp);
    heap.pop_back();
  }

  const GraphFile& graph_;
  std::span<const uint32_t> ids_;
  const SlotScorer& scorer_;
  SearchScratch& s_;
  size_t nodes_;
};

}  // namespace

AllowedSlots::AllowedSlots(std::span<const uint32_t> slots) {
  uint32_t top = 0;
  for (uint32_t s : slots) top = std::max(top, s);
  if (!slots.empty()) bits_.assign(static_cast<size_t>(top) / 64 + 1, 0);
  for (uint32_t s : slots) {
    uint64_t& word = bits_[s / 64];
    const uint64_t bit = uint64_t{1} << (s % 64);
    count_ += (word & bit) == 0;
    word |= bit;
  }
}

std::vector<GraphCandidate> graph_search(const GraphFile& graph, std::span<const uint32_t> graph_ids,
                                         const SlotScorer& scorer, const GraphQuery& query,
                                         const std::function<bool(uint32_t)>& is_live) {
  thread_local SearchScratch scratch;
  Walk walk(graph, graph_ids, scorer, scratch);
  const uint32_t entry = graph.entry_node();
  if (query.ef == 0 || query.count == 0 || entry >= walk.nodes()) return {};
  scratch.entry.assign(1, Scored{walk.score(entry), entry});
  // Levels above the deepest a build draws cannot hold lists of ours.
  for (uint32_t level = std::min(graph.max_level(), kMaxGraphLevel); level >= 1; --level) walk.descend(level);
  std::vector<Scored>& found = walk.bottom(query.ef, query.allowed);
  std::sort(found.begin(), found.end(), [](const Scored& a, const Scored& b) { return a.score > b.score; });
  if (found.size() > query.count) found.resize(query.count);
  std::vector<GraphCandidate> out;
  out.reserve(found.size());
  for (const Scored& f : found) {
    const uint32_t slot = graph_ids[f.node];
    if (is_live(slot)) out.push_back({slot, f.score});
  }
  return out;
}

}  // namespace lumora
