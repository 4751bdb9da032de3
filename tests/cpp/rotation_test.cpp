/*
 * Checks the rotation building blocks against hand-computed values and properties: the
 * unnormalised Walsh-Hadamard transform, the SRHT that pads to a power of two and its inverse,
 * sign vectors drawn from SeededStream, a seeded orthogonal matrix from Gram-Schmidt, the seeded
 * Gaussian matrix, and bfloat16 rounding. Refusals are checked through the exact InternalError
 * message captured by internal_message.
 */
#include <gtest/gtest.h>

#include "quantizer_test_support.h"

#include <cmath>
#include <random>
#include <vector>

#include "quantizer/rotation.h"
#include "quantizer/seeded_stream.h"
#include "util/error.h"

namespace lumora {
namespace {

// Gaussian draws that keep their natural length, unlike unit_vector, reproducible from the seed.
std::vector<float> random_vector(size_t d, uint32_t seed) {
  std::mt19937 rng(seed);
  std::normal_distribution<float> dist;
  std::vector<float> v(d);
  for (auto& x : v) x = dist(rng);
  return v;
}

using testing_support::internal_message;

TEST(Fwht, SmallCasesAndInvolution) {
  std::vector<float> v = {1, 0, 0, 0};
  // A single unit input spreads to all ones, so the transform applies no 1/sqrt(n) factor.
  fwht(v);
  EXPECT_EQ(v, (std::vector<float>{1, 1, 1, 1}));

  std::vector<float> one = {-2.5f};
  fwht(one);
  EXPECT_EQ(one[0], -2.5f);

  // Natural (Hadamard) order: row i of H has sign (-1)^popcount(i & k).
  std::vector<float> e = {0, 0, 1, 0, 0, 0, 0, 0};
  fwht(e);
  EXPECT_EQ(e, (std::vector<float>{1, 1, -1, -1, 1, 1, -1, -1}));

  // Without normalisation, two passes multiply every element by len, so the tolerance grows with
  // len as well.
  for (size_t len : {2u, 16u, 64u, 2048u}) {
    std::vector<float> x = random_vector(len, static_cast<uint32_t>(len));
    std::vector<float> y = x;
    fwht(y);
    fwht(y);
    for (size_t i = 0; i < len; ++i) ASSERT_NEAR(y[i], x[i] * static_cast<float>(len), 1e-3f * len) << len;
  }
}

TEST(Fwht, RefusesLengthsThatAreNotPowersOfTwo) {
  // Zero counts as not a power of two, so an empty vector is refused too.
  for (size_t len : {0u, 3u, 6u, 12u, 1000u}) {
    std::vector<float> v(len, 1.0f);
    EXPECT_EQ(internal_message([&] { fwht(v); }), "FWHT requires power-of-2 length") << len;
  }
}

TEST(Srht, PaddedLength) {
  struct Case {
    size_t d, n;
  } cases[] = {{0, 1}, {1, 1}, {2, 2}, {3, 4}, {100, 128}, {1000, 1024}, {1024, 1024}, {1025, 2048}};
  // next_pow2(0) is 1, and a power of two maps to itself.
  for (auto c : cases) EXPECT_EQ(next_pow2(c.d), c.n) << c.d;
}

TEST(Srht, ForwardZeroPadsAndInverseUndoesIt) {
  // d = 3: the fourth slot is zero, so forward(x) = H [s0 x0, s1 x1, s2 x2, 0] / 2.
  std::vector<float> signs = {1, -1, -1, 1};
  std::vector<float> x = {0.5f, 2.0f, -1.0f};
  // For n = 4 the forward transform multiplies by the signs, zero-pads to 4, transforms, and
  // divides by sqrt(4) = 2, which the hand-built z reproduces.
  std::vector<float> y = srht_forward(x, signs, 4);
  ASSERT_EQ(y.size(), 4u);
  std::vector<float> z = {0.5f, -2.0f, 1.0f, 0.0f};
  fwht(z);
  for (size_t i = 0; i < 4; ++i) EXPECT_FLOAT_EQ(y[i], z[i] / 2.0f);
  // The inverse takes the original length d and drops the padded tail.
  std::vector<float> back = srht_inverse(y, signs, 3);
  ASSERT_EQ(back.size(), 3u);
  for (size_t i = 0; i < 3; ++i) EXPECT_NEAR(back[i], x[i], 1e-6f);

  for (size_t d : {1u, 100u, 1024u, 1025u}) {
    size_t n = next_pow2(d);
    std::vector<float> s = srht_signs(n, 42);
    std::vector<float> v = random_vector(d, 9);
    std::vector<float> r = srht_inverse(srht_forward(v, s, n), s, d);
    // The forward transform is orthogonal, so it keeps the squared norm, padding included, up to
    // float rounding.
    double norm_in = 0, norm_out = 0;
    std::vector<float> fwd = srht_forward(v, s, n);
    for (float a : v) norm_in += a * a;
    for (float a : fwd) norm_out += a * a;
    EXPECT_NEAR(norm_out, norm_in, 1e-4 * norm_in) << "forward is not orthogonal, d=" << d;
    for (size_t i = 0; i < d; ++i) ASSERT_NEAR(r[i], v[i], 1e-5f) << d;
  }
}

TEST(Srht, RefusesTooFewSigns) {
  std::vector<float> signs = {1, 1, 1};
  std::vector<float> x = {1, 2, 3};
  std::vector<float> y = {1, 2, 3, 4};
  // The inverse is given d = 3 and 3 signs and is still refused, so its n there is the padded
  // length 4 of y.
  EXPECT_EQ(internal_message([&] { srht_forward(x, signs, 4); }), "assertion failed: signs.len() >= n");
  EXPECT_EQ(internal_message([&] { srht_inverse(y, signs, 3); }), "assertion failed: signs.len() >= n");
}

TEST(Srht, SignsFollowTheTopBitOfEachDraw) {
  std::vector<float> signs = srht_signs(300, 42);
  SeededStream s(42);
  for (size_t i = 0; i < signs.size(); ++i) {
    int64_t draw = static_cast<int64_t>(s.next_u64());
    // A sign is -1 exactly when the 64-bit draw, read as signed, is negative, that is, when its
    // top bit is set.
    ASSERT_EQ(signs[i], draw < 0 ? -1.0f : 1.0f) << i;
  }
  // XOR with kQjlSeedMask selects a separate stream, so the two sign vectors must differ.
  EXPECT_NE(srht_signs(300, 42), srht_signs(300, 42 ^ kQjlSeedMask));
}

TEST(HaarRotation, IsOrthogonalAndBuiltFromTheSeededNormals) {
  for (size_t d : {1u, 2u, 7u, 96u}) {
    std::vector<float> pi = haar_rotation(d, 42);
    ASSERT_EQ(pi.size(), d * d);
    for (size_t a = 0; a < d; ++a) {
      for (size_t b = 0; b < d; ++b) {
        double dot = 0;
        // Every pair of rows is dotted in double, so the rows must form an orthonormal set.
        for (size_t k = 0; k < d; ++k) dot += double(pi[a * d + k]) * pi[b * d + k];
        // Gram-Schmidt in float32 loses orthogonality in proportion to the
        // draws' condition number; these seeds reach a few 1e-5.
        ASSERT_NEAR(dot, a == b ? 1.0 : 0.0, 1e-4) << "d=" << d << " rows " << a << "," << b;
      }
    }
    // Gram-Schmidt keeps the direction of the first draw row; the transpose
    // puts it in column 0.
    SeededStream s(42);
    std::vector<double> first(d);
    double norm = 0;
    for (auto& v : first) {
      // The reference rounds each draw to float before normalising it in double.
      v = static_cast<float>(next_normal(s));
      norm += v * v;
    }
    for (size_t j = 0; j < d; ++j) EXPECT_NEAR(pi[j * d], first[j] / std::sqrt(norm), 1e-6) << d;
  }
  // The same seed gives the same matrix bit for bit, and another seed gives a different one.
  EXPECT_EQ(haar_rotation(16, 5), haar_rotation(16, 5));
  EXPECT_NE(haar_rotation(16, 5), haar_rotation(16, 6));
}

TEST(HaarRotation, LargeMatrixStaysOrthogonal) {
  // Large enough that the elimination runs on the worker pool.
  const size_t d = 384;
  std::vector<float> pi = haar_rotation(d, 42);
  std::vector<float> x = random_vector(d, 3);
  double norm = 0;
  for (float v : x) norm += double(v) * v;
  for (float& v : x) v = static_cast<float>(v / std::sqrt(norm));
  std::vector<float> y(d, 0.0f), back(d, 0.0f);
  // Computes y = pi x and then back = pi^T y; for an orthogonal pi this round trip returns the
  // unit vector x.
  for (size_t j = 0; j < d; ++j)
    for (size_t k = 0; k < d; ++k) y[j] += pi[j * d + k] * x[k];
  for (size_t k = 0; k < d; ++k)
    for (size_t j = 0; j < d; ++j) back[k] += pi[j * d + k] * y[j];
  for (size_t k = 0; k < d; ++k) ASSERT_NEAR(back[k], x[k], 2e-5f) << k;
}

TEST(GaussianMatrix, IsTheSeededNormalsInRowMajorOrder) {
  std::vector<float> s = gaussian_matrix(5, 42 ^ kQjlSeedMask);
  SeededStream stream(42 ^ kQjlSeedMask);
  // gaussian_matrix hands out the stream's normals one per element, each rounded to float, in the
  // order they are drawn.
  for (float v : s) EXPECT_EQ(v, static_cast<float>(next_normal(stream)));
}

TEST(BFloat16, RoundsToNearestEvenAndWideningRoundTrips) {
  struct Case {
    uint32_t bits;
    uint16_t want;
  } cases[] = {
      {0x3F800000u, 0x3F80},  // 1.0 exactly
      {0x3F807FFFu, 0x3F80},  // below half: down
      {0x3F808000u, 0x3F80},  // tie, even stays
      {0x3F818000u, 0x3F82},  // tie, odd rounds up to even
      {0x3F808001u, 0x3F81},  // above half: up
      {0xBF80C000u, 0xBF81},  // negative values round by magnitude
      {0x7F7FFFFFu, 0x7F80},  // largest float rounds to infinity
  };
  for (auto c : cases) {
    float f;
    // memcpy reinterprets the bit pattern as a float without breaking aliasing rules.
    std::memcpy(&f, &c.bits, 4);
    EXPECT_EQ(to_bfloat16(f), c.want) << std::hex << c.bits;
  }
  // The counter is 32-bit so the loop can stop after 0xFFFF; a 16-bit counter would wrap to 0 and
  // never end. Every bfloat16 pattern must come back unchanged after widening and narrowing.
  for (uint32_t v = 0; v <= 0xFFFF; ++v) {
    ASSERT_EQ(to_bfloat16(from_bfloat16(static_cast<uint16_t>(v))), v) << v;
  }
}

}  // namespace
}  // namespace lumora
