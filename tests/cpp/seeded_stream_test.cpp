#include <gtest/gtest.h>

#include <cmath>
#include <fstream>
#include <nlohmann/json.hpp>

#include "quantizer/seeded_stream.h"

namespace lumora {
namespace {

nlohmann::json load_reference_draws() {
  std::ifstream in(LUMORA_FIXTURE_DIR "/seeded_stream.json");
  EXPECT_TRUE(in.good()) << "reference draws fixture is missing";
  return nlohmann::json::parse(in);
}

TEST(SeededStream, MatchesReferenceDrawsForEverySeed) {
  nlohmann::json ref = load_reference_draws();
  ASSERT_EQ(ref["streams"].size(), 3u);
  for (const auto& stream : ref["streams"]) {
    const uint64_t seed = stream["seed"].get<uint64_t>();
    SCOPED_TRACE(seed);

    SeededStream draws(seed);
    for (const auto& expected : stream["u64"]) EXPECT_EQ(draws.next_u64(), expected.get<uint64_t>());

    SeededStream normals(seed);
    for (const auto& expected : stream["normals"]) {
      double want = expected.get<double>();
      double got = next_normal(normals);
      EXPECT_NEAR(got, want, 1e-12 * std::fabs(want));
    }
  }
}

TEST(SeededStream, U64DrawsAreWordPairsLowFirstAcrossRefills) {
  // Blocks are generated several at a time; over many refills the 64-bit
  // draws must still be the word stream read in pairs, low word first.
  SeededStream words(7), pairs(7);
  for (int i = 0; i < 1000; ++i) {
    uint64_t lo = words.next_u32();
    uint64_t hi = words.next_u32();
    ASSERT_EQ(pairs.next_u64(), lo | (hi << 32)) << "draw " << i;
  }
}

TEST(Ziggurat, TablesSatisfyTheirDefiningRelations) {
  const ZigguratTables& t = ziggurat_tables();
  const double r = 3.6541528853610088, v = 0.00492867323399;
  EXPECT_DOUBLE_EQ(t.x[1], r);
  EXPECT_DOUBLE_EQ(t.x[0], v / std::exp(-r * r / 2));
  EXPECT_EQ(t.x[256], 0.0);
  for (int i = 1; i < 256; ++i) {
    EXPECT_GT(t.x[i], t.x[i + 1]) << i;
    EXPECT_DOUBLE_EQ(t.f[i], std::exp(-t.x[i] * t.x[i] / 2)) << i;
  }
  // Equal areas: every layer i >= 2 has area V = x[i-1] * (f[i] - f[i-1]),
  // which is what the recurrence for x[i] solves.
  for (int i = 2; i < 256; ++i) EXPECT_NEAR(t.x[i - 1] * (t.f[i] - t.f[i - 1]), v, 1e-12) << i;
}

TEST(Ziggurat, DeviatesAreStandardNormalIncludingTheTail) {
  SeededStream s(12345);
  const int count = 400000;
  double sum = 0, sum_sq = 0;
  int tail = 0, tail_positive = 0;
  for (int i = 0; i < count; ++i) {
    double x = next_normal(s);
    ASSERT_TRUE(std::isfinite(x));
    sum += x;
    sum_sq += x * x;
    if (std::fabs(x) > 3.6541528853610088) {
      ++tail;
      tail_positive += x > 0;
    }
  }
  double mean = sum / count, var = sum_sq / count - mean * mean;
  EXPECT_NEAR(mean, 0.0, 0.01);
  EXPECT_NEAR(var, 1.0, 0.01);
  // P(|x| > R) = 2.58e-4: about 103 of 400 000, on both sides.
  EXPECT_GT(tail, 60);
  EXPECT_LT(tail, 150);
  EXPECT_GT(tail_positive, tail / 4);
  EXPECT_LT(tail_positive, 3 * tail / 4);
}

}  // namespace
}  // namespace lumora
