#include "index/ivf_build.h"

#include <gtest/gtest.h>
#include <tbb/task_arena.h>

#include <algorithm>
#include <cmath>
#include <set>

#include "index/ivf_file.h"
#include "ivf_test_support.h"
#include "storage/storage_backend.h"
#include "test_support.h"
#include "util/file_io.h"

namespace lumora {
namespace {

using testing_support::clustered_vectors;
using testing_support::CodeStore;
using testing_support::TempDir;

// ------------------------------------------------------------ the reference
// k-means written straight from the description of the build, sharing no
// code with it: its own bit-stream reader, plain loops, every
// reconstruction cached.

struct ReferenceBuild {
  std::vector<uint32_t> slot_to_cluster;
  uint64_t n_clusters = 0;
  std::vector<float> centroids;
  std::vector<std::vector<uint32_t>> lists;
  int assignments = 0;  // assignment passes run
};

std::vector<float> reference_reconstruction(const ProdQuantizer& q, const uint8_t* code) {
  const uint64_t width = q.mse_quantizer.b;
  std::vector<float> out(q.n);
  for (uint64_t i = 0; i < q.n; ++i) {
    unsigned index = 0;
    for (uint64_t t = 0; t < width; ++t) {
      const uint64_t s = i * width + t;
      index |= ((code[s / 8] >> (s % 8)) & 1u) << t;
    }
    out[i] = q.mse_quantizer.centroids[index];
  }
  return out;
}

// Positions in the live-slot list of the slots that seed the clusters.
std::vector<uint64_t> reference_reservoir(uint64_t count, uint64_t n_clusters, uint64_t width) {
  const uint64_t k = std::min(n_clusters, count);
  std::vector<uint64_t> reservoir;
  for (uint64_t c = 0; c < k; ++c) reservoir.push_back(c);
  if (count > n_clusters) {
    uint64_t state = width * 1234567891ull;
    for (uint64_t i = k; i < count; ++i) {
      state = state * 6364136223846793005ull + 1442695040888963407ull;
      uint64_t j = state % (i + 1);
      if (j < k) reservoir[j] = i;
    }
  }
  return reservoir;
}

ReferenceBuild reference_build(const CodeStore& store, uint64_t n_clusters) {
  const ProdQuantizer& q = store.q;
  const std::vector<uint32_t> live = store.pool.live_slots();
  const uint64_t count = live.size();
  const uint64_t k = std::min(n_clusters, count);
  std::vector<std::vector<float>> x;
  for (uint32_t s : live) x.push_back(reference_reconstruction(q, store.codes.data() + s * q.code_stride()));

  const std::vector<uint64_t> reservoir = reference_reservoir(count, n_clusters, q.mse_quantizer.b);
  std::vector<std::vector<float>> centroid;
  for (uint64_t c = 0; c < k; ++c) centroid.push_back(x[reservoir[c]]);

  ReferenceBuild ref;
  std::vector<uint32_t> assignment(count, 0);
  for (int iteration = 1; iteration <= 20; ++iteration) {
    std::vector<uint32_t> next(count);
    for (uint64_t i = 0; i < count; ++i) {
      float best = 0;
      bool have = false;
      for (uint64_t c = 0; c < k; ++c) {
        float dot = 0;
        for (uint64_t j = 0; j < q.n; ++j) dot += x[i][j] * centroid[c][j];
        if (!have || dot > best) {
          best = dot;
          next[i] = static_cast<uint32_t>(c);
          have = true;
        }
      }
    }
    ref.assignments = iteration;
    if (next == assignment) break;
    assignment = next;
    for (uint64_t c = 0; c < k; ++c) {
      std::vector<float> sum(q.n, 0.0f);
      uint64_t members = 0;
      for (uint64_t i = 0; i < count; ++i) {
        if (assignment[i] != c) continue;
        for (uint64_t j = 0; j < q.n; ++j) sum[j] += x[i][j];
        ++members;
      }
      if (members == 0) continue;
      for (uint64_t j = 0; j < q.n; ++j) centroid[c][j] = sum[j] * (1.0f / static_cast<float>(members));
    }
  }

  ref.n_clusters = k;
  ref.slot_to_cluster.assign(live.back() + 1, 0xFFFFFFFFu);
  ref.lists.resize(k);
  for (uint64_t i = 0; i < count; ++i) {
    ref.slot_to_cluster[live[i]] = assignment[i];
    ref.lists[assignment[i]].push_back(live[i]);
  }
  for (const auto& c : centroid) ref.centroids.insert(ref.centroids.end(), c.begin(), c.end());
  return ref;
}

void expect_matches(const IvfRecord& got, const ReferenceBuild& ref, uint64_t dim) {
  EXPECT_EQ(got.dim, dim);
  EXPECT_EQ(got.n_clusters, ref.n_clusters);
  EXPECT_EQ(got.slot_to_cluster, ref.slot_to_cluster);
  EXPECT_EQ(got.lists, ref.lists);
  // Same members summed in the same order: the centroids agree bit for bit.
  EXPECT_EQ(got.centroids, ref.centroids);
}

struct BuildCase {
  const char* name;
  uint64_t d, bits;
  RotationKind rotation;
  bool fast;
  size_t count, centres;
  uint64_t n_clusters;
  std::vector<uint32_t> deleted;  // before the build
  int min_assignments;            // the reference must need at least this many passes
};

class ReferenceBuildTest : public ::testing::TestWithParam<BuildCase> {};

TEST_P(ReferenceBuildTest, MatchesTheReferenceAndTheFileReadBack) {
  const BuildCase& c = GetParam();
  CodeStore store(c.d, c.bits, c.rotation, c.fast);
  store.add_all(clustered_vectors(c.count, c.d, c.centres, 0.25f, 11));
  for (uint32_t s : c.deleted) store.remove(s);
  const std::vector<uint32_t> live = store.pool.live_slots();

  const ReferenceBuild ref = reference_build(store, c.n_clusters);
  EXPECT_GE(ref.assignments, c.min_assignments);

  auto built = build_ivf_index(store.q, store.code_bytes(), live, c.n_clusters);
  ASSERT_TRUE(built.has_value()) << built.error().message;
  ASSERT_TRUE(built->has_value());
  expect_matches((*built)->record(), ref, store.q.n);

  TempDir dir;
  LocalBackend backend(dir.path());
  ASSERT_TRUE(persist_ivf_index(**built, dir.path(), backend).has_value());
  EXPECT_FALSE(path_exists(dir.file("ivf.bin.tmp")));
  auto bytes = read_file(dir.file("ivf.bin"));
  ASSERT_TRUE(bytes.has_value());
  auto read_back = decode_ivf_index(
      std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(bytes->data()), bytes->size()));
  ASSERT_TRUE(read_back.has_value()) << read_back.error().message;
  expect_matches(read_back->record(), ref, store.q.n);

  // The split of the passes over workers does not show in the result.
  tbb::task_arena one_thread(1);
  one_thread.execute([&] {
    auto serial = build_ivf_index(store.q, store.code_bytes(), live, c.n_clusters);
    ASSERT_TRUE(serial.has_value() && serial->has_value());
    expect_matches((*serial)->record(), ref, store.q.n);
  });
}

INSTANTIATE_TEST_SUITE_P(
    Stores, ReferenceBuildTest,
    ::testing::Values(
        // More live slots than clusters: the LCG picks the seeds; the
        // highest slots are deleted, so the table stops short of the pool.
        BuildCase{"clustered_lcg", 24, 4, RotationKind::Dense, true, 400, 6, 8, {0, 5, 398, 399}, 2},
        // SRHT pads 20 coordinates to 32; residual bits beside the indices.
        BuildCase{"srht_residual", 20, 4, RotationKind::Srht, false, 300, 5, 7, {3, 4, 100}, 2},
        // No structure to find: the passes run into the cap of 20.
        BuildCase{"uniform_cap", 16, 3, RotationKind::Dense, true, 1500, 0, 40, {}, 20},
        // Many blobs merged into few clusters: centroids keep moving, and
        // slots change cluster long after the first passes.
        BuildCase{"many_blobs_few_clusters", 12, 7, RotationKind::Dense, true, 4000, 60, 8, {}, 8},
        // Fewer live slots than clusters: every live slot seeds its own.
        BuildCase{"more_clusters_than_slots", 12, 2, RotationKind::Dense, true, 30, 3, 64, {7}, 1},
        // Eight-bit indices are whole bytes.
        BuildCase{"eight_bits", 8, 8, RotationKind::Dense, true, 200, 4, 5, {}, 2},
        // More live slots than one block of rows holds (at most 4096): the
        // passes and the member sums run across block boundaries.
        BuildCase{"several_blocks", 16, 4, RotationKind::Dense, true, 9000, 20, 16, {4095, 4096}, 2}),
    [](const auto& info) { return std::string(info.param.name); });

// Repeated vectors give clusters with identical centroids: the first wins
// every tie, the others lose all their members and keep their seed.
TEST(IvfBuild, TiesGoToTheFirstCentroidAndEmptyClustersKeepTheirSeed) {
  CodeStore store(16, 4, RotationKind::Dense, true);
  const auto distinct = clustered_vectors(3, 16, 0, 0, 5);
  for (int i = 0; i < 40; ++i) store.add(distinct[i % 3]);
  const std::vector<uint32_t> live = store.pool.live_slots();

  auto built = build_ivf_index(store.q, store.code_bytes(), live, 8);
  ASSERT_TRUE(built.has_value() && built->has_value());
  const IvfRecord& r = (*built)->record();
  expect_matches(r, reference_build(store, 8), store.q.n);
  size_t empty = 0;
  for (const auto& list : r.lists) empty += list.empty();
  EXPECT_GE(empty, 5u);  // at most three distinct vectors can win
  for (uint64_t c = 0; c < r.n_clusters; ++c) {
    if (!r.lists[c].empty()) continue;
    // An empty cluster's centroid is still the reconstruction of some slot.
    std::vector<float> centroid(r.centroids.begin() + c * r.dim, r.centroids.begin() + (c + 1) * r.dim);
    bool seen = false;
    for (uint32_t s : live) {
      seen |= centroid == reference_reconstruction(store.q, store.codes.data() + s * store.q.code_stride());
    }
    EXPECT_TRUE(seen) << "cluster " << c;
  }
}

// Two clusters in the plane, seeded at 40 and -60 degrees. The slot at 0
// degrees first joins the 40-degree seed, whose cluster is then dragged to
// about 75 degrees by twenty slots at 80 degrees: the slot must move to the
// other cluster, although its first pass put it well ahead there.
TEST(IvfBuild, ASlotWhoseCentroidMovesAwayChangesCluster) {
  CodeStore store(2, 8, RotationKind::Dense, true);
  const std::vector<float>& levels = store.q.mse_quantizer.centroids;
  auto at_angle = [&](double degrees) {
    const double r = degrees * M_PI / 180;
    std::vector<uint16_t> idx;
    for (double v : {std::cos(r), std::sin(r)}) {
      auto nearest = std::min_element(levels.begin(), levels.end(),
                                      [&](float a, float b) { return std::abs(a - v) < std::abs(b - v); });
      idx.push_back(static_cast<uint16_t>(nearest - levels.begin()));
    }
    return idx;
  };
  constexpr uint64_t kCount = 23;
  const std::vector<uint64_t> seeds = reference_reservoir(kCount, 2, 8);
  uint64_t moving = 0;
  while (moving == seeds[0] || moving == seeds[1]) ++moving;
  for (uint64_t i = 0; i < kCount; ++i) {
    const double angle = i == seeds[0] ? 40 : i == seeds[1] ? -60 : i == moving ? 0 : 80;
    store.add_code(at_angle(angle));
  }
  const std::vector<uint32_t> live = store.pool.live_slots();

  auto built = build_ivf_index(store.q, store.code_bytes(), live, 2);
  ASSERT_TRUE(built.has_value() && built->has_value());
  const IvfRecord& r = (*built)->record();
  expect_matches(r, reference_build(store, 2), store.q.n);
  EXPECT_EQ(r.slot_to_cluster[moving], 1u);
  EXPECT_EQ(r.slot_to_cluster[seeds[0]], 0u);
}

TEST(IvfBuild, RefusesZeroClustersAndBuildsNothingWithoutLiveSlots) {
  CodeStore store(8, 4, RotationKind::Dense, true);
  store.add_all(clustered_vectors(3, 8, 0, 0, 1));
  const std::vector<uint32_t> live = store.pool.live_slots();

  auto zero = build_ivf_index(store.q, store.code_bytes(), live, 0);
  ASSERT_FALSE(zero.has_value());
  EXPECT_EQ(zero.error().message, "create_coarse_index requires n_clusters >= 1");

  auto none = build_ivf_index(store.q, store.code_bytes(), {}, 4);
  ASSERT_TRUE(none.has_value());
  EXPECT_FALSE(none->has_value());

  // A code file shorter than the live slots need is an error, not a read
  // past the end.
  auto shortened = store.code_bytes().first(2 * store.q.code_stride() + 1);
  auto short_codes = build_ivf_index(store.q, shortened, live, 4);
  ASSERT_FALSE(short_codes.has_value());
  EXPECT_NE(short_codes.error().message.find("slot 2 lies past"), std::string::npos)
      << short_codes.error().message;
}

}  // namespace
}  // namespace lumora
