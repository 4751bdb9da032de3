#include "engine/rank_fusion.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <vector>

namespace lumora {
namespace {

std::vector<uint32_t> slots_of(const std::vector<FusedSlot>& fused) {
  std::vector<uint32_t> out;
  for (const FusedSlot& f : fused) out.push_back(f.slot);
  return out;
}

FusionParams params(float weight, float rrf_k = 60.0f) { return resolve_fusion({weight, rrf_k, 4}, 10); }

TEST(ResolveFusion, DefaultsClampingAndSaturatingFanOut) {
  FusionParams d = resolve_fusion({}, 10);
  EXPECT_EQ(d.weight, 0.5f);
  EXPECT_EQ(d.rrf_k, 60.0f);
  EXPECT_EQ(d.fan_out, 40u);

  FusionParams c = resolve_fusion({-2.0f, 0.25f, 0}, 7);
  EXPECT_EQ(c.weight, 0.0f);
  EXPECT_EQ(c.rrf_k, 1.0f);
  EXPECT_EQ(c.fan_out, 7u);  // oversample raised to 1
  EXPECT_EQ(resolve_fusion({3.0f, std::nanf(""), 1}, 1).weight, 1.0f);
  EXPECT_EQ(resolve_fusion({3.0f, std::nanf(""), 1}, 1).rrf_k, 1.0f);

  EXPECT_EQ(resolve_fusion({0.5f, 60.0f, UINT64_MAX / 2}, 3).fan_out, UINT64_MAX);
  EXPECT_EQ(resolve_fusion({0.5f, 60.0f, 2}, UINT64_MAX).fan_out, UINT64_MAX);
}

TEST(Fuse, WorkedExampleAndSingleLegTerms) {
  // Slot 5: dense rank 1 and text rank 3; slot 9: text rank 1 only; slot 2:
  // dense rank 2 only.
  std::vector<Candidate> dense{{5, 0.9}, {2, 0.8}};
  std::vector<TextHit> text{{9, 7.0f}, {4, 6.0f}, {5, 5.0f}};
  auto fused = fuse(dense, text, params(0.5f), 10);
  ASSERT_EQ(fused.size(), 4u);
  EXPECT_EQ(fused[0].slot, 5u);
  EXPECT_EQ(fused[0].score, 0.5f / 61.0f + 0.5f / 63.0f);
  EXPECT_NEAR(fused[0].score, 0.016133, 1e-6);
  EXPECT_EQ(fused[0].dense->rank, 1u);
  EXPECT_EQ(fused[0].dense->score, 0.9);
  EXPECT_EQ(fused[0].sparse->rank, 3u);
  EXPECT_EQ(fused[0].sparse->score, 5.0f);
  // Rank 1 of either leg at equal weights ties; the smaller slot wins.
  EXPECT_EQ(fused[1].slot, 9u);
  EXPECT_FALSE(fused[1].dense.has_value());
  EXPECT_EQ(fused[1].score, 0.5f / 61.0f);
  EXPECT_EQ(slots_of(fused), (std::vector<uint32_t>{5, 9, 2, 4}));
}

TEST(Fuse, ZeroWeightLegAddsNoTermButKeepsProvenance) {
  std::vector<Candidate> dense{{1, 0.9}, {2, 0.8}, {3, 0.7}};
  std::vector<TextHit> text{{3, 2.0f}, {7, 1.0f}};

  auto dense_only = fuse(dense, text, params(0.0f), 10);
  EXPECT_EQ(slots_of(dense_only), (std::vector<uint32_t>{1, 2, 3}));  // 7 came only from the text leg
  EXPECT_EQ(dense_only[2].score, 1.0f / 63.0f);
  ASSERT_TRUE(dense_only[2].sparse.has_value());
  EXPECT_EQ(dense_only[2].sparse->rank, 1u);

  auto text_only = fuse(dense, text, params(1.0f), 10);
  EXPECT_EQ(slots_of(text_only), (std::vector<uint32_t>{3, 7}));
  ASSERT_TRUE(text_only[0].dense.has_value());
  EXPECT_EQ(text_only[0].dense->rank, 3u);
}

TEST(Fuse, TiesBySmallerSlotAndTopKCut) {
  // Mirror rankings: every slot gets 1/(k+r) + 1/(k+n+1-r) - slots 0 and 3
  // tie, as do 1 and 2 (up to float rounding, which is symmetric here).
  std::vector<Candidate> dense{{3, 4.0}, {1, 3.0}, {2, 2.0}, {0, 1.0}};
  std::vector<TextHit> text{{0, 4.0f}, {2, 3.0f}, {1, 2.0f}, {3, 1.0f}};
  auto all = fuse(dense, text, params(0.5f, 1.0f), 10);
  ASSERT_EQ(all.size(), 4u);
  EXPECT_EQ(all[0].score, all[1].score);
  EXPECT_EQ(slots_of(all), (std::vector<uint32_t>{0, 3, 1, 2}));
  EXPECT_EQ(slots_of(fuse(dense, text, params(0.5f, 1.0f), 3)), (std::vector<uint32_t>{0, 3, 1}));
  EXPECT_TRUE(fuse(dense, text, params(0.5f), 0).empty());

  // An infinite smoothing constant makes every term 0: pure slot order.
  auto flat = fuse(dense, text, params(0.5f, std::numeric_limits<float>::infinity()), 10);
  EXPECT_EQ(slots_of(flat), (std::vector<uint32_t>{0, 1, 2, 3}));
}

TEST(Fuse, BothLegsBeatOneLegAtTheSameRank) {
  std::vector<Candidate> dense{{8, 1.0}, {6, 0.5}};
  std::vector<TextHit> text{{6, 1.0f}, {8, 0.5f}};
  std::vector<TextHit> text_without_8{{6, 1.0f}};
  EXPECT_EQ(fuse(dense, text, params(0.3f), 10)[0].slot, 8u);
  // Without the text leg's support slot 8 keeps only its dense term, and
  // slot 6 (dense 2, text 1) overtakes it.
  EXPECT_EQ(fuse(dense, text_without_8, params(0.5f), 10)[0].slot, 6u);
}

}  // namespace
}  // namespace lumora
