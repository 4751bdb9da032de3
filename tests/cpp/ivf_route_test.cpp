#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <numeric>
#include <set>

#include "index/ivf_build.h"
#include "index/ivf_index.h"
#include "ivf_test_support.h"

namespace lumora {
namespace {

using testing_support::clustered_vectors;
using testing_support::CodeStore;

// A store of 600 clustered vectors with an index of 12 clusters, and queries
// drawn from the same distribution.
class IvfRouteTest : public ::testing::Test {
 protected:
  static constexpr uint64_t kClusters = 12;

  void SetUp() override {
    store_.add_all(clustered_vectors(600, 32, 12, 0.3f, 3));
    for (uint32_t s : {2u, 50u, 599u}) store_.remove(s);
    auto built = build_ivf_index(store_.q, store_.code_bytes(), store_.pool.live_slots(), kClusters);
    ASSERT_TRUE(built.has_value() && built->has_value());
    index_.emplace(std::move(**built));
  }

  std::vector<float> rotated_query(uint32_t seed) const {
    return store_.q.mse_quantizer.rotate(clustered_vectors(1, 32, 12, 0.3f, seed)[0]);
  }

  // Cluster scores computed one plain dot product at a time.
  std::vector<float> scores(const std::vector<float>& rq) const {
    const IvfRecord& r = index_->record();
    std::vector<float> out(r.n_clusters);
    for (uint64_t c = 0; c < r.n_clusters; ++c) {
      for (uint64_t j = 0; j < r.dim; ++j) out[c] += r.centroids[c * r.dim + j] * rq[j];
    }
    return out;
  }

  std::vector<uint32_t> clustered_slots() const {
    std::vector<uint32_t> out;
    for (const auto& list : index_->record().lists) out.insert(out.end(), list.begin(), list.end());
    std::sort(out.begin(), out.end());
    return out;
  }

  CodeStore store_{32, 4, RotationKind::Dense, true};
  std::optional<IvfIndex> index_;
};

TEST_F(IvfRouteTest, ProbingEveryClusterScansEveryLiveSlot) {
  const std::vector<float> rq = rotated_query(100);
  for (uint64_t nprobe : {kClusters, kClusters + 1, uint64_t{1} << 40}) {
    EXPECT_EQ(index_->route(rq, nprobe, store_.pool), store_.pool.live_slots()) << nprobe;
  }
}

TEST_F(IvfRouteTest, TakesTheListsOfTheBestScoringClusters) {
  for (uint32_t seed = 100; seed < 110; ++seed) {
    const std::vector<float> rq = rotated_query(seed);
    const std::vector<float> s = scores(rq);
    std::vector<uint32_t> ranked(kClusters);
    std::iota(ranked.begin(), ranked.end(), 0u);
    std::stable_sort(ranked.begin(), ranked.end(), [&](uint32_t a, uint32_t b) { return s[a] > s[b]; });
    for (uint64_t p : {1u, 3u, 7u}) {
      std::vector<uint32_t> want_clusters(ranked.begin(), ranked.begin() + p);
      std::sort(want_clusters.begin(), want_clusters.end());
      EXPECT_EQ(index_->nearest_clusters(rq, p), want_clusters) << seed << " p=" << p;
      std::vector<uint32_t> want;
      for (uint32_t c : want_clusters) {
        const auto list = index_->list(c);
        want.insert(want.end(), list.begin(), list.end());
      }
      std::sort(want.begin(), want.end());
      EXPECT_EQ(index_->route(rq, p, store_.pool), want) << seed << " p=" << p;
    }
    // nprobe = 0 probes one cluster, like nprobe = 1.
    EXPECT_EQ(index_->route(rq, 0, store_.pool), index_->route(rq, 1, store_.pool));
  }
}

// Slots inserted after the build are in no cluster, yet a routed search must
// still see them: with one cluster probed, every live one of them is in the
// list, and the deleted ones are not.
TEST_F(IvfRouteTest, SlotsInsertedAfterTheBuildAreAlwaysScanned) {
  const auto fresh_vectors = clustered_vectors(20, 32, 12, 0.3f, 77);
  std::vector<uint32_t> fresh;
  for (const auto& v : fresh_vectors) fresh.push_back(store_.add(v));
  store_.remove(fresh[4]);
  const std::vector<uint32_t> rq_seeds{100, 101, 102};
  for (uint32_t seed : rq_seeds) {
    const std::vector<float> rq = rotated_query(seed);
    const std::vector<uint32_t> routed = index_->route(rq, 1, store_.pool);
    EXPECT_TRUE(std::is_sorted(routed.begin(), routed.end()));
    EXPECT_EQ(std::adjacent_find(routed.begin(), routed.end()), routed.end());
    const std::set<uint32_t> got(routed.begin(), routed.end());
    for (uint32_t s : fresh) EXPECT_EQ(got.count(s), s == fresh[4] ? 0u : 1u) << s;
    const auto best = index_->list(index_->nearest_clusters(rq, 1)[0]);
    for (uint32_t s : best) EXPECT_EQ(got.count(s), 1u) << s;
    EXPECT_EQ(routed.size(), best.size() + fresh.size() - 1);
  }
  // Probing every cluster now covers the old and the new live slots.
  EXPECT_EQ(index_->route(rotated_query(5), kClusters, store_.pool), store_.pool.live_slots());
}

// A slot alive in the pool but marked as in no cluster inside the table (it
// was left out of the build) is scanned as well.
TEST(IvfRoute, LiveSlotsMarkedUnclusteredInsideTheTableAreScanned) {
  CodeStore store(16, 4, RotationKind::Dense, true);
  store.add_all(clustered_vectors(100, 16, 4, 0.3f, 9));
  std::vector<uint32_t> built_from = store.pool.live_slots();
  built_from.erase(built_from.begin() + 40);  // slot 40 stays out
  auto built = build_ivf_index(store.q, store.code_bytes(), built_from, 4);
  ASSERT_TRUE(built.has_value() && built->has_value());
  const IvfIndex& index = **built;
  EXPECT_EQ(index.record().slot_to_cluster[40], kNoCluster);
  EXPECT_EQ(index.unclustered(), std::vector<uint32_t>{40});
  EXPECT_EQ(index.table_size(), 100u);

  const std::vector<float> rq = store.q.mse_quantizer.rotate(clustered_vectors(1, 16, 4, 0.3f, 1)[0]);
  for (uint64_t nprobe : {1, 2, 4}) {
    const std::vector<uint32_t> routed = index.route(rq, nprobe, store.pool);
    EXPECT_TRUE(std::binary_search(routed.begin(), routed.end(), 40u)) << nprobe;
  }
  EXPECT_EQ(index.route(rq, 4, store.pool), store.pool.live_slots());
}

TEST(IvfRoute, FromRecordListsTheUnclusteredTableSlots) {
  IvfRecord r;
  r.slot_to_cluster = {kNoCluster, 0, kNoCluster, 1, kNoCluster};
  r.dim = 2;
  r.n_clusters = 2;
  r.centroids = {1, 0, 0, 1};
  r.lists = {{1}, {3}};
  auto index = IvfIndex::from_record(r);
  ASSERT_TRUE(index.has_value()) << index.error().message;
  EXPECT_EQ(index->unclustered(), (std::vector<uint32_t>{0, 2, 4}));

  // Slots 0..4 plus two new ones; 2 and 5 deleted.
  IdPool pool;
  for (int i = 0; i < 7; ++i) ASSERT_TRUE(pool.insert(std::string("s").append(std::to_string(i))).has_value());
  pool.remove("s2");
  pool.remove("s5");
  const std::vector<float> toward_first{1, 0};
  EXPECT_EQ(index->route(toward_first, 1, pool), (std::vector<uint32_t>{0, 1, 4, 6}));
  const std::vector<float> toward_second{0, 1};
  EXPECT_EQ(index->route(toward_second, 1, pool), (std::vector<uint32_t>{0, 3, 4, 6}));
  EXPECT_EQ(index->route(toward_second, 2, pool), (std::vector<uint32_t>{0, 1, 3, 4, 6}));
  // Equal scores go to the lower cluster; a NaN score ranks below any number.
  const std::vector<float> level{1, 1};
  EXPECT_EQ(index->nearest_clusters(level, 1), std::vector<uint32_t>{0});
  r.centroids[0] = std::nanf("");
  auto with_nan = IvfIndex::from_record(r);
  ASSERT_TRUE(with_nan.has_value());
  const std::vector<float> away_from_second{1, -5};
  EXPECT_EQ(with_nan->nearest_clusters(away_from_second, 1), std::vector<uint32_t>{1});
}

// A slot rewritten in place leaves its cluster: every routed search scans
// it, and the index still passes every check of a file read back.
TEST_F(IvfRouteTest, AnUnassignedSlotIsScannedByEveryRoute) {
  const uint32_t moved = index_->list(0)[1];
  const uint64_t members = index_->list(0).size();
  EXPECT_TRUE(index_->unassign(moved));
  EXPECT_FALSE(index_->unassign(moved));  // already in no cluster
  EXPECT_FALSE(index_->unassign(2));      // deleted before the build
  EXPECT_FALSE(index_->unassign(5000));   // beyond the table
  EXPECT_EQ(index_->record().slot_to_cluster[moved], kNoCluster);
  EXPECT_EQ(index_->list(0).size(), members - 1);
  EXPECT_TRUE(std::binary_search(index_->unclustered().begin(), index_->unclustered().end(), moved));
  EXPECT_TRUE(std::is_sorted(index_->unclustered().begin(), index_->unclustered().end()));
  EXPECT_TRUE(IvfIndex::from_record(index_->record()).has_value());
  for (uint32_t seed : {7u, 8u, 9u}) {
    for (uint64_t nprobe : {1, 3}) {
      const std::vector<uint32_t> routed = index_->route(rotated_query(seed), nprobe, store_.pool);
      EXPECT_TRUE(std::binary_search(routed.begin(), routed.end(), moved)) << seed << " " << nprobe;
    }
  }
}

}  // namespace
}  // namespace lumora
