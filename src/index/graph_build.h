// Building and extending the proximity graph.
//
// The construction is level by level, not insertion by insertion. Nodes draw
// levels with the geometric rule (M = max(max_degree / 2, 4), mL = 1/ln M,
// level = min(floor(-ln(u) * mL), 5)); then for each level L from 0 up, over
// the nodes S of level >= L:
//  1. initial pass: every node draws random distinct members of S until it
//     holds min(ef_construction, |S| - 1) candidates and keeps the best D;
//  2. n_refinements passes: every node's candidates are its list and the
//     lists of the nodes on it; it keeps the best D. A pass reads only the
//     lists from before the pass, so its nodes run in parallel on the pool
//     without locks, each writing only its own new list;
//  3. a reverse pass: every node's candidates are its list and the nodes
//     whose lists hold it, kept by the pruning rule (a candidate is passed
//     over when a node already kept is closer to it than the owner), so the
//     nodes nobody chose (the longest vectors under l2) get links in.
// Lists are stored ascending; D is degree_bound(L, max_degree).
//
// The update keeps nodes 0..N_old-1 (the stored graph, with their lists read
// back from graph.bin) and appends the rest: only the new nodes run the
// passes, drawing candidates from every node of their level, and then link
// back: each node a new node chose gets the new node on its own list, cut
// back to its best D when that overflows it. Back-links run on the calling
// thread, in node order.
//
// Random draws come from per-thread generators seeded by the operating
// system unless a seed is given (tests), so two builds differ.
#pragma once

#include <cstdint>
#include <optional>

#include "index/graph.h"
#include "index/graph_file.h"
#include "index/node_data.h"
#include "util/error.h"

namespace lumora {

struct GraphBuildParams {
  uint64_t max_degree = 32;
  uint64_t ef_construction = 300;
  uint64_t n_refinements = 5;
  std::optional<uint64_t> seed;  // absent: seeded by the operating system
};

// A node's level from one uniform 64-bit random word: its top 52 bits are
// the fraction of a float in [1, 2), minus 1, giving u in [0, 1).
uint32_t level_from_word(uint64_t word, uint64_t max_degree);

// The graph over every node of `nodes` (node i is nodes' i-th entry).
Graph build_graph(const NodeData& nodes, const GraphBuildParams& params);

// Extends the graph in `old` to every node of `nodes`; the first
// old.node_count() of them must be the stored graph's nodes in node order.
// A list of the old graph that fails to decode counts as empty; links to
// nodes outside the old graph are dropped.
Result<Graph> update_graph(const GraphFile& old, const NodeData& nodes, const GraphBuildParams& params);

}  // namespace lumora
