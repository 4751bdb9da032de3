/*
 * Checks the graph search against exact scoring: recall with and without a slot filter, identity
 * with a plainly written level-0 walk, deleted and NaN-scored slots, damaged graph bytes, reuse of
 * a thread's visited set, and concurrent calls. It also checks that the code walk scorer matches
 * the scan estimate bit for bit, and it checks the routing rules. The fixture builds one graph per
 * test over shuffled slot IDs and encodes it into bytes it keeps. Each test then makes an ip
 * scorer per held-out query and calls graph_search with a liveness predicate.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <numeric>
#include <queue>
#include <set>
#include <thread>
#include <unordered_map>

#include "graph_test_support.h"
#include "index/graph_build.h"
#include "index/graph_route.h"
#include "index/code_scorer.h"
#include "index/graph_search.h"

namespace lumora {
namespace {

using testing_support::clustered_vectors;
using testing_support::ip_scorer;
using testing_support::SlotFiles;

// A liveness predicate that treats every slot as live; graph_search takes it as its last argument,
// apart from the filter passed in the options.
auto always_live = [](uint32_t) { return true; };

// A built graph over clustered vectors, nodes standing for slots in a
// shuffled order, and held-out queries from the same clusters.
class GraphSearch : public ::testing::Test {
 protected:
  // The graph's kCount vectors and the kQueries held-out queries are drawn in one call, so the
  // queries come from the same 30 clusters.
  static constexpr size_t kD = 64, kCount = 6000, kQueries = 40;

  // Members initialise in declaration order (q_, vectors_, files_), so files_ can read both; it
  // gets only the first kCount vectors, so no query is itself a slot.
  GraphSearch()
      : q_(ProdQuantizer::build(kD, 4, 17, RotationKind::Dense, true)),
        vectors_(clustered_vectors(kCount + kQueries, kD, 30, 4)),
        files_(q_, std::vector<float>(vectors_.begin(), vectors_.begin() + kCount * kD), RerankPrecision::Disabled) {
    ids_.resize(kCount);
    std::iota(ids_.begin(), ids_.end(), 0);
    std::mt19937 rng(1);
    // After the shuffle, node u stands for slot ids_[u], so node numbers and slot numbers differ
    // and every test exercises that mapping.
    std::shuffle(ids_.begin(), ids_.end(), rng);
    auto nodes = NodeData::load(files_.source(Metric::Ip, ids_));
    Graph g = build_graph(*nodes, {.max_degree = 24, .ef_construction = 100, .n_refinements = 4, .seed = 3});
    auto bytes = encode_graph(g);
    // graph_ is viewed over bytes_, which the fixture keeps for the whole test; the damage test
    // copies bytes_ instead of editing it.
    bytes_.assign(bytes.begin(), bytes.end());
    graph_ = GraphFile::view(bytes_);
  }

  std::span<const float> query(size_t i) const {
    // Query i is vector kCount + i, e.g. query 0 starts at float 6000 * 64 = 384000.
    return {vectors_.data() + (kCount + i) * kD, kD};
  }

  // The best k slots by the scorer over every slot passing `keep`.
  std::vector<uint32_t> exact(const SlotScorer& s, size_t k, auto keep) const {
    std::vector<std::pair<double, uint32_t>> all;
    for (uint32_t slot = 0; slot < kCount; ++slot) {
      if (keep(slot)) all.push_back({s.score(slot), slot});
    }
    // Clamping k to the number of kept slots keeps partial_sort inside the range when a filter
    // keeps fewer than k; std::greater<> orders by descending score, then by higher slot on ties.
    k = std::min(k, all.size());
    std::partial_sort(all.begin(), all.begin() + k, all.end(), std::greater<>());
    std::vector<uint32_t> out;
    for (size_t i = 0; i < k; ++i) out.push_back(all[i].second);
    return out;
  }

  static double overlap(const std::vector<GraphCandidate>& got, const std::vector<uint32_t>& want) {
    std::set<uint32_t> w(want.begin(), want.end());
    size_t hits = 0;
    for (const auto& c : got) hits += w.count(c.slot);
    // The fraction of `want` found in `got`; an empty `want` counts as full recall and avoids a
    // division by zero.
    return want.empty() ? 1.0 : double(hits) / double(want.size());
  }

  ProdQuantizer q_;
  std::vector<float> vectors_;
  SlotFiles files_;
  std::vector<uint32_t> ids_;
  std::vector<uint8_t> bytes_;
  GraphFile graph_;
};

TEST_F(GraphSearch, RecallAgainstExactCodeScores) {
  double recall = 0;
  for (size_t i = 0; i < kQueries; ++i) {
    auto s = ip_scorer(files_, query(i));
    auto got = graph_search(graph_, ids_, s, {.ef = 64, .count = 10}, always_live);
    ASSERT_EQ(got.size(), 10u);
    // Results must come best first, and each score must equal the scorer's own value for that
    // slot, not an approximation.
    for (size_t k = 1; k < got.size(); ++k) EXPECT_GE(got[k - 1].score, got[k].score);
    for (const auto& c : got) EXPECT_DOUBLE_EQ(c.score, s.score(c.slot));
    recall += overlap(got, exact(s, 10, always_live));
  }
  // The mean over all 40 queries must exceed 95 % of the exact top 10.
  EXPECT_GT(recall / kQueries, 0.95);
}

TEST_F(GraphSearch, FilteredWalkReturnsOnlyAllowedSlots) {
  // Every third slot: allowed nodes sit behind disallowed ones.
  std::vector<uint32_t> allowed_slots;
  // Slots 0, 3, …, 5997: 2000 allowed slots out of 6000.
  for (uint32_t s = 0; s < kCount; s += 3) allowed_slots.push_back(s);
  AllowedSlots allowed(allowed_slots);
  EXPECT_EQ(allowed.count(), allowed_slots.size());
  auto keep = [&](uint32_t slot) { return allowed.contains(slot); };
  double recall = 0;
  for (size_t i = 0; i < kQueries; ++i) {
    auto s = ip_scorer(files_, query(i));
    auto got = graph_search(graph_, ids_, s, {.ef = 96, .count = 10, .allowed = &allowed}, always_live);
    ASSERT_EQ(got.size(), 10u);
    // Every returned slot must be a multiple of three, i.e. allowed.
    for (const auto& c : got) EXPECT_EQ(c.slot % 3, 0u) << c.slot;
    recall += overlap(got, exact(s, 10, keep));
  }
  EXPECT_GT(recall / kQueries, 0.9);
}

// The level-0 walk written plainly, every unvisited neighbour pushed onto
// the candidate heap, from the entry set the descent hands it (computed by
// the search itself with count = 32 and no filter: the descent's beam).
std::vector<uint32_t> plain_walk(const GraphFile& f, std::span<const uint32_t> ids, const SlotScorer& s,
                                 std::span<const GraphCandidate> entry, size_t ef, const AllowedSlots* allowed) {
  std::unordered_map<uint32_t, uint32_t> node_of;
  for (uint32_t u = 0; u < ids.size(); ++u) node_of[ids[u]] = u;
  using Item = std::pair<double, uint32_t>;
  // cand is a max-heap (best candidate on top); res is a min-heap, so res.top() is the worst kept
  // result and serves as the admission threshold.
  std::priority_queue<Item> cand;
  std::priority_queue<Item, std::vector<Item>, std::greater<>> res;
  std::vector<uint8_t> seen(f.node_count(), 0);
  // The filter is checked on the node's slot, not on the node number; disallowed nodes still enter
  // cand and are expanded, but they never enter res.
  auto ok = [&](uint32_t u) { return allowed == nullptr || allowed->contains(ids[u]); };
  for (const auto& e : entry) {
    const uint32_t u = node_of.at(e.slot);
    seen[u] = 1;
    cand.push({e.score, u});
    // Entry nodes are marked seen up front, so no neighbour list can push them a second time.
    if (ok(u)) res.push({e.score, u});
  }
  while (!cand.empty()) {
    const auto [score, u] = cand.top();
    cand.pop();
    // The walk stops once res is full and the best remaining candidate scores below the worst kept
    // result; nothing reachable through it can then be admitted.
    if (res.size() >= ef && score < res.top().first) break;
    const std::vector<uint32_t> list = f.read_neighbours(u, 0).value();
    for (uint32_t v : list) {
      if (seen[v]) continue;
      seen[v] = 1;
      const double sv = s.score(ids[v]);
      cand.push({sv, v});
      // A disallowed neighbour has already been pushed onto cand, so the walk can still pass
      // through it to allowed nodes behind it.
      if (!ok(v)) continue;
      if (res.size() < ef || sv > res.top().first) {
        res.push({sv, v});
        // res is trimmed back to ef after every admission.
        if (res.size() > ef) res.pop();
      }
    }
  }
  std::vector<uint32_t> out;
  // res pops worst first and yields nodes, so the loop maps each node to its slot and the reverse
  // gives best-first order.
  for (; !res.empty(); res.pop()) out.push_back(ids[res.top().second]);
  std::reverse(out.begin(), out.end());
  return out;
}

// With only a level 0 the entry set is the entry node alone, so the walk
// must return exactly the plain walk's nodes, filtered or not.
TEST_F(GraphSearch, LevelZeroWalkMatchesThePlainWalk) {
  Graph g = build_graph(*NodeData::load(files_.source(Metric::Ip, ids_)),
                        {.max_degree = 16, .ef_construction = 40, .n_refinements = 2, .seed = 8});
  // One level only: the walk starts from the entry node alone.
  for (auto& level : g.level) level = 0;
  for (uint32_t l = 1; l <= kMaxGraphLevel; ++l) {
    for (auto& list : g.lists[l]) list.clear();
  }
  g.max_level = 0;
  // The last node becomes the entry, so the walk starts from slot ids_[5999].
  g.entry_node = static_cast<uint32_t>(kCount - 1);
  auto bytes = encode_graph(g);
  std::vector<uint8_t> raw(bytes.begin(), bytes.end());
  GraphFile flat = GraphFile::view(raw);
  std::vector<uint32_t> every_other;
  for (uint32_t s = 0; s < kCount; s += 2) every_other.push_back(s);
  const AllowedSlots allowed(every_other);
  for (size_t i = 0; i < kQueries; ++i) {
    auto s = ip_scorer(files_, query(i));
    // The entry candidate pairs the entry node's slot with its exact score, which is the only
    // entry a one-level descent can hand the walk.
    const GraphCandidate entry{ids_[g.entry_node], s.score(ids_[g.entry_node])};
    // An ef of 1 exercises a beam of a single result; count = ef, so the search returns its whole
    // beam for comparison.
    for (size_t ef : {1, 10, 64}) {
      for (const AllowedSlots* filter : {static_cast<const AllowedSlots*>(nullptr), &allowed}) {
        auto got = graph_search(flat, ids_, s, {.ef = ef, .count = ef, .allowed = filter}, always_live);
        std::vector<uint32_t> slots;
        for (const auto& c : got) slots.push_back(c.slot);
        // The comparison is on slots in order, so rank order must agree as well as membership.
        EXPECT_EQ(slots, plain_walk(flat, ids_, s, {&entry, 1}, ef, filter)) << i << " ef " << ef;
      }
    }
  }
}

TEST_F(GraphSearch, DeletedSlotsAreWalkedButNotReturned) {
  auto s = ip_scorer(files_, query(0));
  auto before = graph_search(graph_, ids_, s, {.ef = 64, .count = 20}, always_live);
  ASSERT_EQ(before.size(), 20u);
  // Slots ranked 0, 5 and 19 of the first top 20 are marked dead.
  std::set<uint32_t> dead = {before[0].slot, before[5].slot, before[19].slot};
  auto after = graph_search(graph_, ids_, s, {.ef = 64, .count = 20},
                            [&](uint32_t slot) { return !dead.count(slot); });
  // 17, not 20: the three dead slots are dropped from the same top 20 rather than replaced by the
  // next-ranked live ones.
  EXPECT_EQ(after.size(), 17u);
  for (const auto& c : after) EXPECT_FALSE(dead.count(c.slot));
}

TEST_F(GraphSearch, CountIsCappedAndNonFiniteScoresRankLast) {
  struct NanForOdd : SlotScorer {
    // Odd slots score NaN and even slots score their own number, so among the finite results
    // higher even slots rank first.
    double score(uint32_t slot) const override { return slot % 2 ? std::nan("") : double(slot); }
  } s;
  auto got = graph_search(graph_, ids_, s, {.ef = 200, .count = 150}, always_live);
  ASSERT_EQ(got.size(), 150u);
  // NaN became -infinity: the finite (even) slots come first.
  size_t first_odd = 0;
  while (first_odd < got.size() && got[first_odd].slot % 2 == 0) ++first_odd;
  // Every entry from the first odd slot on must be -infinity, so no finite score may follow a NaN
  // one.
  for (size_t k = first_odd; k < got.size(); ++k) EXPECT_EQ(got[k].score, -INFINITY);
  // More than 100 of the 150 results must be finite; 3000 even slots exist.
  EXPECT_GT(first_odd, 100u);
}

TEST_F(GraphSearch, DamagedGraphDegradesWithoutFailing) {
  std::mt19937 rng(3);
  for (int round = 0; round < 200; ++round) {
    std::vector<uint8_t> bad = bytes_;
    // Fifty random byte overwrites per round; every fourth round also truncates the copy to a
    // random length, which may be zero.
    for (int i = 0; i < 50; ++i) bad[rng() % bad.size()] = static_cast<uint8_t>(rng());
    if (round % 4 == 0) bad.resize(rng() % bad.size());
    GraphFile f = GraphFile::view(bad);
    auto s = ip_scorer(files_, query(round % kQueries));
    auto got = graph_search(f, ids_, s, {.ef = 32, .count = 10}, always_live);
    // Only bounds are checked on damaged input: at most `count` results, each slot inside the slot
    // range.
    EXPECT_LE(got.size(), 10u);
    for (const auto& c : got) EXPECT_LT(c.slot, kCount);
  }
  // graph_ids shorter than the file: nodes past it are outside the graph.
  auto s = ip_scorer(files_, query(0));
  // The first 3000 node-to-slot entries; nodes 3000 and up have no slot.
  std::vector<uint32_t> half(ids_.begin(), ids_.begin() + kCount / 2);
  for (const auto& c : graph_search(graph_, half, s, {.ef = 32, .count = 10}, always_live)) {
    EXPECT_NE(std::find(half.begin(), half.end(), c.slot), half.end());
  }
}

// The visited set of a thread is reused from search to search, one epoch
// per set (a set per level of each search), wrapping every 255 sets. A
// search repeated 255 searches later meets the same epochs: a stamp left by
// its first run must not read as visited then.
TEST_F(GraphSearch, ThreadReuseLeavesNoStaleVisits) {
  auto s = ip_scorer(files_, query(0));
  // Another query whose walk stays away from the first one's nodes, so it
  // leaves their stamps alone.
  size_t far = 1;
  for (; far < kQueries; ++far) {
    auto other = ip_scorer(files_, query(far));
    auto hits = graph_search(graph_, ids_, other, {.ef = 48, .count = 10}, always_live);
    // The scan looks for a query whose top 10 shares nothing with the first query's exact top 100.
    if (overlap(hits, exact(s, 100, always_live)) == 0.0) break;
  }
  // The test needs such a query among the 40.
  ASSERT_LT(far, kQueries);
  auto other = ip_scorer(files_, query(far));
  const auto first = graph_search(graph_, ids_, s, {.ef = 48, .count = 10}, always_live);
  ASSERT_EQ(first.size(), 10u);
  // With 254 searches in between, the repeat is the 255th search after the first one and meets the
  // same epochs.
  for (int round = 0; round < 254; ++round) graph_search(graph_, ids_, other, {.ef = 48, .count = 10}, always_live);
  const auto again = graph_search(graph_, ids_, s, {.ef = 48, .count = 10}, always_live);
  ASSERT_EQ(again.size(), first.size());
  // The repeat must give the same slots in the same order.
  for (size_t k = 0; k < first.size(); ++k) EXPECT_EQ(again[k].slot, first[k].slot);
}

TEST_F(GraphSearch, ConcurrentSearchesAgreeWithSerialOnes) {
  std::vector<std::vector<GraphCandidate>> serial(kQueries), parallel(kQueries);
  for (size_t i = 0; i < kQueries; ++i) {
    auto s = ip_scorer(files_, query(i));
    // The serial results are computed first, on the calling thread, as the reference.
    serial[i] = graph_search(graph_, ids_, s, {.ef = 48, .count = 10}, always_live);
  }
  std::vector<std::thread> threads;
  for (size_t t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      // Thread t takes queries t, t + 4, …, ten of the 40, so no two threads write the same
      // element of `parallel`.
      for (size_t i = t; i < kQueries; i += 4) {
        auto s = ip_scorer(files_, query(i));
        parallel[i] = graph_search(graph_, ids_, s, {.ef = 48, .count = 10}, always_live);
      }
    });
  }
  // All threads are joined before `parallel` is read.
  for (auto& th : threads) th.join();
  for (size_t i = 0; i < kQueries; ++i) {
    ASSERT_EQ(serial[i].size(), parallel[i].size());
    for (size_t k = 0; k < serial[i].size(); ++k) EXPECT_EQ(serial[i][k].slot, parallel[i][k].slot);
  }
}

// The walk scores a slot exactly as the scan does: the table-driven estimate
// times the norm (ip) or 1/|q| (cosine), bit for bit.
TEST(CodeWalkScorer, EqualsTheScanEstimate) {
  struct Case {
    const char* name;
    size_t d;
    uint64_t bits;
    RotationKind rotation;
    bool fast;
    Metric metric;
  };
  // The four cases vary the dimension (including ones that are not multiples of common widths),
  // bits, rotation, fast flag and metric.
  for (Case c : {Case{"4-bit packed, tail", 100, 4, RotationKind::Dense, true, Metric::Ip},
                 Case{"4-bit packed srht", 768, 4, RotationKind::Srht, true, Metric::Cosine},
                 Case{"3-bit with signs", 100, 4, RotationKind::Dense, false, Metric::Ip},
                 Case{"2-bit", 64, 2, RotationKind::Dense, true, Metric::Cosine}}) {
    SCOPED_TRACE(c.name);
    auto q = ProdQuantizer::build(c.d, c.bits, 5, c.rotation, c.fast);
    auto vectors = clustered_vectors(50, c.d, 3, 6);
    SlotFiles files(q, vectors, RerankPrecision::Disabled);
    // Norms other than 1, so the ip scaling shows.
    for (size_t i = 0; i < 50; ++i) store_f32le(files.codes.data() + i * q.code_stride() + q.layout().norm_offset(), 0.5f + i);
    std::vector<double> query(c.d);
    // A fixed query whose length is not 1, so the cosine scaling by 1/|q| is not a no-op.
    for (size_t k = 0; k < c.d; ++k) query[k] = std::sin(double(k)) * 0.3;
    const ScanQuery prepared(q, c.metric, query);
    CodeWalkScorer walk(prepared, files.codes);
    for (uint32_t slot = 0; slot < 50; ++slot) {
      // EXPECT_EQ on doubles demands bit-identical results, not a tolerance.
      EXPECT_EQ(walk.score(slot), prepared.score(files.codes.data() + slot * q.code_stride())) << slot;
    }
    // Slot 50, the first past the end, and UINT32_MAX must both score -infinity rather than read
    // outside the codes.
    EXPECT_EQ(walk.score(50), -INFINITY);
    EXPECT_EQ(walk.score(UINT32_MAX), -INFINITY);
  }
}

TEST(GraphRoute, UseDecision) {
  // The baseline has every count at 10000 and no delta; each case edits one or two fields of it.
  const GraphPresence ready{.has_state = true, .indexed_nodes = 10000, .mapped_nodes = 10000,
                            .graph_ids = 10000, .delta_ids = 0, .live = 10000};
  struct Case {
    const char* name;
    GraphPresence g;
    std::optional<bool> use_ann;
    bool want;
  };
  auto with = [&](auto edit) {
    GraphPresence g = ready;
    edit(g);
    return g;
  };
  // An explicit request overrides the live threshold (9999 live), but it does not override a reset
  // state, a mismatched indexed count or zero mapped nodes; a delta of 2000 passes at 10000 IDs
  // and 2001 does not.
  const std::vector<Case> cases = {
      {"automatic at 10000 live", ready, std::nullopt, true},
      {"automatic at 9999 live", with([](auto& g) { g.live = 9999; }), std::nullopt, false},
      {"asked for at 9999 live", with([](auto& g) { g.live = 9999; }), true, true},
      {"refused by caller", ready, false, false},
      {"delta of 2000", with([](auto& g) { g.delta_ids = 2000; }), std::nullopt, true},
      {"delta of 2001", with([](auto& g) { g.delta_ids = 2001; }), std::nullopt, false},
      {"after a reset", with([](auto& g) { g.graph_ids = 0; g.has_state = false; }), true, false},
      {"indexed_nodes apart", with([](auto& g) { g.indexed_nodes = 9999; }), true, false},
      {"nothing mapped", with([](auto& g) { g.mapped_nodes = 0; }), true, false},
  };
  for (const auto& c : cases) EXPECT_EQ(use_graph(c.use_ann, c.g), c.want) << c.name;
}

TEST(GraphRoute, FilterAndCandidateCounts) {
  // The graph threshold is allowed ≥ live / 20: 1000 / 20 = 50, so 49 goes to the exact scan and
  // 50 goes to the graph.
  EXPECT_EQ(route_filtered(0, 1000), FilteredRoute::Empty);
  EXPECT_EQ(route_filtered(40, 1000), FilteredRoute::Exact);  // 4 %
  EXPECT_EQ(route_filtered(49, 1000), FilteredRoute::Exact);
  EXPECT_EQ(route_filtered(50, 1000), FilteredRoute::Graph);  // 5 %
  EXPECT_EQ(route_filtered(1, 19), FilteredRoute::Graph);     // live / 20 == 0

  struct Case {
    uint64_t top_k;
    bool rerank;
    std::optional<uint64_t> factor;
    uint64_t d, ef, ids, want;
  };
  // Without rerank the count is the larger of top_k and ef, capped by the ID count (128, 200, then
  // 50). With rerank it falls as d grows (200, 80, 40). A top_k of UINT64_MAX still caps at 7 IDs.
  for (Case c : {Case{10, false, {}, 768, 128, 100000, 128}, Case{200, false, {}, 768, 128, 100000, 200},
                 Case{10, false, {}, 768, 128, 50, 50},  // top_k past the node count
                 Case{10, true, {}, 384, 128, 100000, 200}, Case{10, true, {}, 385, 128, 100000, 80},
                 Case{10, true, {}, 1025, 128, 100000, 40}, Case{1, true, 1, 64, 128, 100000, 2},
                 Case{UINT64_MAX, true, 3, 64, 128, 7, 7}}) {
    EXPECT_EQ(graph_candidate_count(c.top_k, c.rerank, c.factor, c.d, c.ef, c.ids), c.want)
        << c.top_k << " " << c.d;
  }
  // The beam width is the larger of ef and the candidate count: 200 for (128, 200), 128 for (128,
  // 10).
  EXPECT_EQ(graph_beam_width(128, 200), 200u);
  EXPECT_EQ(graph_beam_width(128, 10), 128u);
}

}  // namespace
}  // namespace lumora
