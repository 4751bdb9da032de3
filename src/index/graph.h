// The multi-level proximity graph as it lives in memory between a build (or
// an update) and graph.bin.
//
// Nodes are numbered 0..N-1; what slot a node stands for is the caller's
// node list (graph_ids), not part of the graph. Every node has a level in
// 0..kMaxGraphLevel and one neighbour list per level 0..level.
//
// Invariants of a graph this code builds:
//  - lists has kMaxGraphLevel + 1 entries of N lists each; lists[L][u] is
//    empty when level[u] < L.
//  - Every list is strictly ascending, holds no self-link and at most
//    degree_bound(L, max_degree) nodes (an update may briefly exceed it
//    while back-links are inserted, never in a finished graph).
//  - entry_node has level max_level; with N == 0 both are 0.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace lumora {

inline constexpr uint32_t kMaxGraphLevel = 5;
inline constexpr uint64_t kMaxLevelZeroDegree = 127;
inline constexpr uint64_t kMinUpperDegree = 4;

// Level 0 links to at most min(max_degree, 127) nodes; higher levels to at
// most max(max_degree / 2, 4), which is also the M of the level draws.
inline uint64_t upper_degree(uint64_t max_degree) {
  return max_degree / 2 > kMinUpperDegree ? max_degree / 2 : kMinUpperDegree;
}
inline uint64_t degree_bound(uint32_t level, uint64_t max_degree) {
  if (level == 0) return max_degree < kMaxLevelZeroDegree ? max_degree : kMaxLevelZeroDegree;
  return upper_degree(max_degree);
}

struct Graph {
  uint32_t entry_node = 0;
  uint32_t max_level = 0;
  std::vector<uint8_t> level;                          // per node
  std::vector<std::vector<std::vector<uint32_t>>> lists;  // lists[L][node]

  size_t node_count() const { return level.size(); }
};

}  // namespace lumora
