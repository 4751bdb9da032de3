#include <gtest/gtest.h>

#include <cmath>
#include <string>

#include "quantizer/codebook.h"
#include "util/error.h"

namespace lumora {
namespace {

TEST(Codebook, UniformDensityAtThreeDimensionsGivesTheUniformQuantizer) {
  // For n = 3 one coordinate is uniform on [-1, 1].
  std::vector<double> two = build_codebook(1, 3);
  ASSERT_EQ(two.size(), 2u);
  EXPECT_NEAR(two[0], -0.5, 1e-3);
  EXPECT_NEAR(two[1], 0.5, 1e-3);
  std::vector<double> four = build_codebook(2, 3);
  const double want[] = {-0.75, -0.25, 0.25, 0.75};
  for (size_t k = 0; k < 4; ++k) EXPECT_NEAR(four[k], want[k], 1e-3) << k;
}

TEST(Codebook, MatchesAStraightTranscriptionOfTheFit) {
  // Levels from a literal, unoptimised transcription of the fit (every
  // point counts its boundaries one by one; plain double arithmetic).
  const double want[] = {
      -0.0991308817902809,   -0.07545234475141442,  -0.05929377411103832, -0.046261289763848204,
      -0.03488636322742387,  -0.024438492167022204, -0.014511552952139017, -0.004821219045638009,
      0.004821219045637948,  0.014511552952138941,  0.024438492167022093, 0.03488636322742378,
      0.04626128976384814,   0.0592937741110382,    0.07545234475141432,  0.0991308817902807,
  };
  std::vector<double> c = build_codebook(4, 768);
  ASSERT_EQ(c.size(), 16u);
  for (size_t k = 0; k < 16; ++k) EXPECT_NEAR(c[k], want[k], 1e-12 * std::fabs(want[k])) << k;

  // n = 2: the density is unbounded at the ends, but the end points carry
  // no weight (the grid hits -1 and +1 exactly), so the levels stay inside.
  std::vector<double> arcsine = build_codebook(1, 2);
  EXPECT_NEAR(arcsine[0], -0.6342151627903583, 1e-12);
  EXPECT_NEAR(arcsine[1], 0.6342151627903642, 1e-12);
}

TEST(Codebook, LargeDimensionApproachesTheGaussianLloydMaxLevels) {
  // Known Lloyd-Max levels of the standard normal, scaled by 1/sqrt(n). The
  // stopping rule (step below 1e-7) ends the slow final approach early, so
  // agreement is to a couple of percent.
  const size_t n = 1024;
  const double scale = 1.0 / std::sqrt(double(n));
  std::vector<double> c1 = build_codebook(1, n);
  EXPECT_NEAR(c1[1], 0.7979 * scale, 0.02 * scale);
  std::vector<double> c2 = build_codebook(2, n);
  EXPECT_NEAR(c2[2], 0.4528 * scale, 0.02 * scale);
  EXPECT_NEAR(c2[3], 1.5104 * scale, 0.02 * scale);
  std::vector<double> c3 = build_codebook(3, n);
  const double gauss3[] = {0.2451, 0.7560, 1.3440, 2.1520};
  for (size_t k = 0; k < 4; ++k) EXPECT_NEAR(c3[4 + k], gauss3[k] * scale, 0.02 * gauss3[k] * scale) << k;
}

TEST(Codebook, LevelsAscendAndAreSymmetricForEveryWidth) {
  for (size_t n : {2u, 3u, 100u, 768u, 2048u}) {
    for (size_t b = 1; b <= 8; ++b) {
      std::vector<double> c = build_codebook(b, n);
      ASSERT_EQ(c.size(), size_t{1} << b);
      for (size_t k = 1; k < c.size(); ++k) ASSERT_LT(c[k - 1], c[k]) << "n=" << n << " b=" << b;
      // A grid point exactly on a boundary goes to the lower cell, which
      // tilts the finest codebooks by a grid step (1e-4) or two.
      for (size_t k = 0; k < c.size(); ++k) {
        ASSERT_NEAR(c[k], -c[c.size() - 1 - k], 2e-4) << "n=" << n << " b=" << b << " k=" << k;
      }
      EXPECT_GT(c.front(), -1.0);
      EXPECT_LT(c.back(), 1.0);
    }
  }
}

TEST(Codebook, WithoutDensityTheInitialGridIsReturned) {
  // n <= 1: no grid point takes part, so the levels stay at the uniform
  // start with r = 0.99.
  for (size_t n : {0u, 1u}) {
    std::vector<double> c = build_codebook(2, n);
    for (size_t k = 0; k < 4; ++k) EXPECT_DOUBLE_EQ(c[k], 2 * 0.99 * (k + 0.5) / 4 - 0.99) << n;
  }
}

TEST(Codebook, RefusesMoreLevelsThanSixteenBitIndicesHold) {
  try {
    build_codebook(17, 64);
    FAIL() << "no error";
  } catch (const InternalError& e) {
    EXPECT_EQ(std::string(e.what()), "codebook too large for u16 indices; reduce bits");
  }
}

TEST(Codebook, LanczosLogGammaMatchesTheLibrary) {
  for (double x : {0.1, 0.5, 1.0, 1.5, 2.5, 10.0, 383.5, 1023.5}) {
    EXPECT_NEAR(lanczos_lgamma(x), std::lgamma(x), 1e-10 * std::max(1.0, std::fabs(std::lgamma(x)))) << x;
  }
}

}  // namespace
}  // namespace lumora
