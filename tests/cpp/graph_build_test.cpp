/*
 * Builds proximity graphs from quantized vectors and checks them end to end. NodeData is loaded
 * from SlotFiles for chosen slots and a metric, and build_graph or update_graph turns it into a
 * Graph. The Graph is encoded or written to graph.bin and read back through GraphFile. Shared
 * checks cover list structure, degree caps, reachability from the entry node and links to nearest
 * neighbours under NodeData::score. Other tests pin parameter edge cases, level draws, refused
 * slots, the code similarity formula and updates over damaged old records.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <numeric>
#include <set>

#include "graph_test_support.h"
#include "index/graph_build.h"
#include "index/graph_file.h"
#include "test_support.h"
#include "util/file_io.h"

namespace lumora {
namespace {

using testing_support::clustered_vectors;
using testing_support::reachable_nodes;
using testing_support::SlotFiles;
using testing_support::TempDir;

// Slots first to first + n - 1 in order; with the default, node u reads slot u.
std::vector<uint32_t> iota_slots(size_t n, uint32_t first = 0) {
  std::vector<uint32_t> s(n);
  std::iota(s.begin(), s.end(), first);
  return s;
}

// Loads the per-node data for `slots` under `metric`; a load error is reported with its message as
// a nonfatal failure of the calling test.
NodeData load_nodes(const SlotFiles& files, Metric metric, std::span<const uint32_t> slots) {
  auto nodes = NodeData::load(files.source(metric, slots));
  if (!nodes) ADD_FAILURE() << nodes.error().message;
  return std::move(*nodes);
}

// graph.bin read back, checked against every structural rule: ascending
// lists without self-links or strangers, degree bounds, one list per level
// up to the node's level, and the entry node on the top level, the last one
// there (ties go to the later node).
void expect_valid_structure(const GraphFile& f, uint64_t max_degree) {
  const uint32_t n = f.node_count();
  uint32_t top = 0, last_top = 0;
  for (uint32_t u = 0; u < n; ++u) {
    const uint32_t level = f.node_level(u);
    // Using >= rather than > lets a later node at the same level take over last_top, which is how
    // ties go to the later node.
    if (level >= top) {
      top = level;
      last_top = u;
    }
    // The extra level l = level + 1 must still read successfully and come back empty, so reading
    // above a node's own levels is not an error.
    for (uint32_t l = 0; l <= level + 1; ++l) {
      auto list = f.read_neighbours(u, l);
      ASSERT_TRUE(list) << list.error().message;
      if (l > level) {
        EXPECT_TRUE(list->empty());
        continue;
      }
      EXPECT_LE(list->size(), degree_bound(l, max_degree)) << "node " << u << " level " << l;
      for (size_t i = 0; i < list->size(); ++i) {
        const uint32_t v = (*list)[i];
        EXPECT_LT(v, n);
        EXPECT_NE(v, u);
        if (i > 0) {
          EXPECT_LT((*list)[i - 1], v);
        }
        if (v < n) {
          EXPECT_GE(f.node_level(v), l) << "link to a node without a list at " << l;
        }
      }
    }
  }
  EXPECT_EQ(f.max_level(), top);
  EXPECT_EQ(f.entry_node(), last_top);
}

// One storage configuration per instantiation: `fast` goes to ProdQuantizer::build, metric to
// NodeData loading, and precision to SlotFiles.
struct Mode {
  const char* name;
  bool fast;
  Metric metric;
  RerankPrecision precision;
};

class BuiltGraph : public ::testing::TestWithParam<Mode> {};

TEST_P(BuiltGraph, ReadsBackWithValidStructureAndNearNeighbours) {
  const Mode m = GetParam();
  const size_t d = 48, count = 1500;
  auto q = ProdQuantizer::build(d, 4, 11, RotationKind::Dense, m.fast);
  auto vectors = clustered_vectors(count, d, 12, 3);
  SlotFiles files(q, vectors, m.precision);
  // Slots out of node order, so a mix-up of node and slot shows.
  std::vector<uint32_t> slots = iota_slots(count);
  std::reverse(slots.begin(), slots.end());
  NodeData nodes = load_nodes(files, m.metric, slots);

  GraphBuildParams p{.max_degree = 16, .ef_construction = 64, .n_refinements = 4, .seed = 5};
  Graph g = build_graph(nodes, p);
  TempDir dir;
  ASSERT_TRUE(write_graph_file(dir.file("graph.bin"), g));
  auto f = GraphFile::open(dir.file("graph.bin"));
  ASSERT_TRUE(f);
  ASSERT_EQ(f->node_count(), count);
  expect_valid_structure(*f, p.max_degree);
  // The descent from the entry node reaches every node, tight clusters
  // included, even though each node chooses its own links.
  const std::vector<uint8_t> seen = reachable_nodes(*f);
  // The count of ones equals count only if the walk marked every node, all 1500 here.
  EXPECT_EQ(std::count(seen.begin(), seen.end(), uint8_t{1}), count) << m.name;

  // Each node links to its nearest neighbour under the construction
  // similarity (the best candidate is never displaced).
  size_t nearest_linked = 0, sampled = 0;
  // Samples every seventh node, u = 0, 7, ..., 1498, which is 215 nodes, and finds each one's best
  // match by brute force over all others.
  for (uint32_t u = 0; u < count; u += 7, ++sampled) {
    uint32_t best = u == 0 ? 1 : 0;
    for (uint32_t v = 0; v < count; ++v) {
      if (v != u && nodes.score(u, v) > nodes.score(u, best)) best = v;
    }
    auto list = f->read_neighbours(u, 0).value();
    // Binary search is valid because level-0 lists are strictly ascending, as checked above; the
    // bool adds 0 or 1.
    nearest_linked += std::binary_search(list.begin(), list.end(), best);
  }
  // Of 215 samples, more than 95% means at least 205 linked, so at most 10 nodes may miss their
  // nearest neighbour.
  EXPECT_GT(double(nearest_linked) / double(sampled), 0.95) << m.name;
}

INSTANTIATE_TEST_SUITE_P(
    StorageModes, BuiltGraph,
    ::testing::Values(Mode{"codes", true, Metric::Ip, RerankPrecision::Disabled},
                      Mode{"codes with signs", false, Metric::Cosine, RerankPrecision::Disabled},
                      Mode{"l2 reconstructions", true, Metric::L2, RerankPrecision::Disabled},
                      Mode{"int8 raw", true, Metric::Cosine, RerankPrecision::Int8},
                      Mode{"residual int4 raw", false, Metric::L2, RerankPrecision::ResidualInt4}),
    [](const auto& info) {
      std::string s = info.param.name;
      std::replace(s.begin(), s.end(), ' ', '_');
      return s;
    });

TEST(GraphBuild, ParameterEdgeCases) {
  const size_t d = 32, count = 400;
  auto q = ProdQuantizer::build(d, 4, 1, RotationKind::Dense, true);
  SlotFiles files(q, clustered_vectors(count, d, 4, 9), RerankPrecision::Disabled);
  auto slots = iota_slots(count);
  NodeData nodes = load_nodes(files, Metric::Ip, slots);
  // max_degree 300: level 0 capped at 127, upper at 150; 0: level 0 empty,
  // upper lists up to 4; ef_construction 0: every list empty.
  struct Case {
    uint64_t max_degree, ef;
    size_t cap0, cap_up;
  };
  for (Case c : {Case{300, 400, 127, 150}, Case{0, 50, 0, 4}, Case{16, 0, 0, 0}}) {
    SCOPED_TRACE(c.max_degree);
    Graph g = build_graph(nodes, {.max_degree = c.max_degree, .ef_construction = c.ef, .n_refinements = 2, .seed = 1});
    size_t longest0 = 0, longest_up = 0;
    for (uint32_t u = 0; u < count; ++u) {
      longest0 = std::max(longest0, g.lists[0][u].size());
      for (uint32_t l = 1; l <= kMaxGraphLevel; ++l) longest_up = std::max(longest_up, g.lists[l][u].size());
    }
    EXPECT_LE(longest0, c.cap0);
    EXPECT_LE(longest_up, c.cap_up);
    // Level-0 lists are nonempty exactly when their cap is positive, so the 127 case really builds
    // links and the 0 cases build none.
    EXPECT_EQ(longest0 > 0, c.cap0 > 0);
    // With M = 4 about a quarter of the nodes reach level 1.
    if (c.max_degree == 0) {
      EXPECT_GT(longest_up, 0u);
    }
  }
}

TEST(GraphBuild, TinyCollections) {
  const size_t d = 16;
  auto q = ProdQuantizer::build(d, 4, 1, RotationKind::Dense, true);
  SlotFiles files(q, clustered_vectors(3, d, 1, 2), RerankPrecision::Disabled);
  auto none = build_graph(load_nodes(files, Metric::Ip, {}), {});
  EXPECT_EQ(none.node_count(), 0u);
  std::vector<uint32_t> one = {2};
  // Slot 2 alone becomes node 0: node numbers count the given slots, not the slot values.
  Graph g = build_graph(load_nodes(files, Metric::Ip, one), {});
  auto bytes = encode_graph(g);
  std::vector<uint8_t> raw(bytes.begin(), bytes.end());
  GraphFile f = GraphFile::view(raw);
  ASSERT_EQ(f.node_count(), 1u);
  EXPECT_EQ(f.entry_node(), 0u);
  for (uint32_t l = 0; l <= kMaxGraphLevel; ++l) EXPECT_TRUE(f.read_neighbours(0, l)->empty());
}

TEST(GraphBuild, LevelDraws) {
  // u = 0 (a zero word) is level 5; u just below 1 is level 0.
  EXPECT_EQ(level_from_word(0, 32), 5u);
  EXPECT_EQ(level_from_word(UINT64_MAX, 32), 0u);
  // With M = 16, P(level >= 1) = 1/16: u < 1/16 is word < 2^60.
  EXPECT_EQ(level_from_word((uint64_t{1} << 60) - (uint64_t{1} << 12), 32), 1u);
  EXPECT_EQ(level_from_word((uint64_t{1} << 60) + (uint64_t{1} << 12), 32), 0u);
  // max_degree below 8 still uses M = 4.
  EXPECT_EQ(level_from_word(uint64_t{1} << 61, 2), 1u);  // u = 1/8 < 1/4
}

TEST(GraphBuild, SlotsOutsideTheFilesAreRefused) {
  auto q = ProdQuantizer::build(16, 4, 1, RotationKind::Dense, true);
  SlotFiles files(q, clustered_vectors(4, 16, 1, 2), RerankPrecision::Int8);
  // The files hold four slots, 0 to 3, so slot 4 is one past the end and the whole load is
  // refused.
  std::vector<uint32_t> slots = {0, 4};
  auto codes = NodeData::load(files.source(Metric::Ip, slots));
  ASSERT_FALSE(codes);
  EXPECT_NE(codes.error().message.find("slot 4 lies outside live_codes.bin"), std::string::npos);
  // Dropping one byte leaves the last raw vector incomplete while the codes stay whole, so loading
  // slot 3 fails on the raw file instead.
  files.raw.resize(files.raw.size() - 1);
  std::vector<uint32_t> last = {3};
  auto raw = NodeData::load(files.source(Metric::Ip, last));
  ASSERT_FALSE(raw);
  EXPECT_NE(raw.error().message.find("live_vectors.bin"), std::string::npos);
}

TEST(GraphBuild, CodeSimilarityAddsSignAgreement) {
  const size_t d = 40;
  auto q = ProdQuantizer::build(d, 3, 4, RotationKind::Dense, false);
  SlotFiles files(q, clustered_vectors(2, d, 2, 8), RerankPrecision::Disabled);
  std::vector<uint32_t> slots = {0, 1};
  NodeData nodes = load_nodes(files, Metric::Ip, slots);
  // Decodes the stored codes of slots 0 and 1; slot i starts at i times code_stride bytes.
  auto a = q.read_code_slot(files.codes.data());
  auto b = q.read_code_slot(files.codes.data() + q.code_stride());
  const auto& c = q.mse_quantizer.centroids;
  double want = 0;
  // The code part of the score: products of the centroid values picked by both codes, summed over
  // all q.n coordinates.
  for (size_t j = 0; j < q.n; ++j) want += double(c[a.idx[j]]) * c[b.idx[j]];
  // Sign agreement is centred on 0.5, so codes whose signs agree on half the positions add
  // nothing.
  want += ProdQuantizer::sign_agreement(q.n, a.qjl, b.qjl) - 0.5;
  EXPECT_NEAR(nodes.score(0, 1), want, 1e-5);
  EXPECT_EQ(nodes.score(0, 1), nodes.score(1, 0));
}

// The files hold kAll = 1200 vectors and the old graph covers only the first kOld = 900 slots, so
// an update adds 300 nodes.
class GraphUpdate : public ::testing::Test {
 protected:
  static constexpr size_t kD = 32, kOld = 900, kAll = 1200;
  GraphUpdate()
      : q_(ProdQuantizer::build(kD, 4, 2, RotationKind::Dense, true)),
        files_(q_, clustered_vectors(kAll, kD, 8, 21), RerankPrecision::Disabled) {}

  std::vector<uint8_t> old_file() {
    auto slots = iota_slots(kOld);
    Graph g = build_graph(load_nodes(files_, Metric::Ip, slots), params_);
    auto bytes = encode_graph(g);
    return {bytes.begin(), bytes.end()};
  }

  ProdQuantizer q_;
  SlotFiles files_;
  GraphBuildParams params_{.max_degree = 12, .ef_construction = 48, .n_refinements = 3, .seed = 9};
};

TEST_F(GraphUpdate, KeepsNodeNumbersAndLinksNewNodesBothWays) {
  auto old_bytes = old_file();
  GraphFile old = GraphFile::view(old_bytes);
  auto slots = iota_slots(kAll);
  // The first 900 slots match the old graph's nodes, so old node u stays node u and new nodes take
  // 900 to 1199.
  auto g = update_graph(old, load_nodes(files_, Metric::Ip, slots), params_);
  ASSERT_TRUE(g);
  auto bytes = encode_graph(*g);
  std::vector<uint8_t> raw(bytes.begin(), bytes.end());
  GraphFile f = GraphFile::view(raw);
  ASSERT_EQ(f.node_count(), kAll);
  expect_valid_structure(f, params_.max_degree);

  size_t old_lists_with_new = 0;
  for (uint32_t u = 0; u < kOld; ++u) {
    ASSERT_EQ(f.node_level(u), old.node_level(u)) << u;
    auto list = f.read_neighbours(u, 0).value();
    // Counts old nodes whose level-0 list now holds a node numbered kOld or higher, which only a
    // back-link from a new node can add.
    old_lists_with_new += std::any_of(list.begin(), list.end(), [](uint32_t v) { return v >= kOld; });
  }
  EXPECT_GT(old_lists_with_new, kOld / 10) << "back-links reach the old nodes";
  for (uint32_t u = kOld; u < kAll; ++u) {
    EXPECT_FALSE(f.read_neighbours(u, 0).value().empty()) << u;
  }
  // Old nodes change their lists only through back-links: without them a
  // walk from the old entry node (this seed draws no new node to the top)
  // never finds a new node. Every node stays reachable, old and new.
  ASSERT_LT(f.entry_node(), kOld);
  const std::vector<uint8_t> seen = reachable_nodes(f);
  const size_t old_reached = std::count(seen.begin(), seen.begin() + kOld, uint8_t{1});
  const size_t new_reached = std::count(seen.begin() + kOld, seen.end(), uint8_t{1});
  EXPECT_EQ(old_reached, kOld);
  EXPECT_EQ(new_reached, kAll - kOld);
}

TEST_F(GraphUpdate, DamagedOldListsCountAsEmptyAndStrangersAreDropped) {
  auto bytes = old_file();
  // Corrupt the first node's record: an implausible count at level 0.
  uint64_t begin;
  // The offset table follows the header; its first eight bytes give node 0's record start,
  // relative to the payload.
  std::memcpy(&begin, bytes.data() + kGraphHeaderBytes, 8);
  // Records start after the header and kOld + 1 eight-byte offsets, one more than the node count
  // so each node's end is the next start.
  const size_t payload = kGraphHeaderBytes + 8 * (kOld + 1);
  const uint32_t huge = 0x7FFFFFFF;
  // Bytes 4 to 7 of a record hold the level-0 neighbour count, after the four-byte level count.
  std::memcpy(bytes.data() + payload + begin + 4, &huge, 4);
  GraphFile old = GraphFile::view(bytes);
  ASSERT_FALSE(old.read_neighbours(0, 0));
  auto slots = iota_slots(kAll);
  // The update still succeeds, treating node 0's old level-0 list as empty.
  auto g = update_graph(old, load_nodes(files_, Metric::Ip, slots), params_);
  ASSERT_TRUE(g);
  for (uint32_t v : g->lists[0][0]) EXPECT_GE(v, kOld) << "only back-links from new nodes";

  // One slot fewer than the stored graph's node count is refused outright, with both counts in the
  // message.
  auto few = iota_slots(kOld - 1);
  auto refused = update_graph(old, load_nodes(files_, Metric::Ip, few), params_);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message, "update_index: the stored graph has 900 nodes but only 899 were given");
}

}  // namespace
}  // namespace lumora
