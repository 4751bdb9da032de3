/*
 * Checks the byte layouts that encode_raw writes and decode_raw reads back for each rerank
 * precision. It also covers the floor on an all-zero vector, half-precision overflow, the residual
 * 4-bit form with its dot product, and the exact score for each metric. Every slot starts with a
 * 4-byte float scale, which scale_of reads.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <vector>

#include "storage/raw_vector.h"
#include "util/error.h"

namespace lumora {
namespace {

// Sizes the buffer with raw_stride for this precision and length, so the test sees exactly the
// bytes encode_raw is given room for.
std::vector<uint8_t> encode(RerankPrecision p, std::vector<float> v, const float* residual = nullptr) {
  std::vector<uint8_t> slot(raw_stride(p, v.size()));
  encode_raw(p, v, residual, slot.data());
  return slot;
}

float scale_of(const std::vector<uint8_t>& slot) {
  float s;
  std::memcpy(&s, slot.data(), 4);
  return s;
}

TEST(RawVector, Int8AndInt4ByteLayout) {
  // With the scale at 1.0, each value becomes v * 127, rounded: 0.5 gives 63.5, -1.0 gives -127,
  // and 0.25 gives 31.75, which rounds to 32.
  auto i8 = encode(RerankPrecision::Int8, {0.5f, -1.0f, 0.25f});
  EXPECT_EQ(scale_of(i8), 1.0f);
  EXPECT_EQ(static_cast<int8_t>(i8[4]), 64);  // 63.5 rounds away from zero
  EXPECT_EQ(static_cast<int8_t>(i8[5]), -127);
  EXPECT_EQ(static_cast<int8_t>(i8[6]), 32);

  // Three 4-bit values need two bytes after the 4-byte scale, so the slot is 6 bytes. On a 7-level
  // grid 0.5 is 3.5, which rounds to 4 and decodes to 4/7.
  auto i4 = encode(RerankPrecision::Int4, {1.0f, -1.0f, 0.5f});
  ASSERT_EQ(i4.size(), 6u);
  EXPECT_EQ(i4[4], 0x97);
  EXPECT_EQ(i4[5], 0x04);
  auto back = decode_raw(RerankPrecision::Int4, i4, 3);
  EXPECT_DOUBLE_EQ(back[0], 1.0);
  EXPECT_DOUBLE_EQ(back[1], -1.0);
  EXPECT_DOUBLE_EQ(back[2], 4.0 / 7.0);

  // Five values fill three bytes, 7 in all, and the unused high half of the last byte must be
  // zero.
  auto odd = encode(RerankPrecision::Int4, {1, 1, 1, 1, -1});
  ASSERT_EQ(odd.size(), 7u);
  EXPECT_EQ(odd[6] & 0xF0, 0);
}

TEST(RawVector, ZeroVectorAndOverflowingHalf) {
  auto z = encode(RerankPrecision::Int8, {0.0f, 0.0f});
  // An all-zero vector gets a tiny floor as its scale, and its cosine score against any query
  // comes out as 0.
  EXPECT_FLOAT_EQ(scale_of(z), 1e-9f);
  auto zd = decode_raw(RerankPrecision::Int8, z, 2);
  EXPECT_EQ(zd, (std::vector<double>{0.0, 0.0}));
  EXPECT_EQ(exact_score(Metric::Cosine, std::vector<double>{1.0, 0.0}, zd), 0.0);

  // 70000 is past the largest finite half-precision value, 65504, so it decodes as infinity.
  auto h = encode(RerankPrecision::F16, {70000.0f, 0.333333f});
  auto hd = decode_raw(RerankPrecision::F16, h, 2);
  EXPECT_TRUE(std::isinf(hd[0]));
  EXPECT_NEAR(hd[1], 0.333333, 1e-3);

  auto f = encode(RerankPrecision::F32, {1.5f, -2.25f});
  EXPECT_EQ(decode_raw(RerankPrecision::F32, f, 2), (std::vector<double>{1.5, -2.25}));
}

TEST(RawVector, ResidualInt4NeedsAResidualAndDotsIt) {
  std::vector<float> v = {0.2f, -0.4f, 0.1f};
  EXPECT_THROW(encode(RerankPrecision::ResidualInt4, v, nullptr), InternalError);
  std::vector<float> r = {0.07f, -0.07f, 0.0f};
  auto slot = encode(RerankPrecision::ResidualInt4, v, r.data());
  auto decoded = decode_residual_int4(slot, 3);
  std::vector<double> q = {1.0, 2.0, 3.0};
  double expect = q[0] * decoded[0] + q[1] * decoded[1] + q[2] * decoded[2];
  EXPECT_NEAR(residual_dot(q, slot), expect, 1e-12);
  EXPECT_NEAR(decoded[0], 0.07, 1e-6);
}

TEST(RawVector, ExactScores) {
  std::vector<double> q = {1.0, 2.0, 2.0}, x = {1.0, 2.0, 2.0}, y = {0.0, 0.0, 0.0};
  EXPECT_DOUBLE_EQ(exact_score(Metric::Ip, q, x), 9.0);
  EXPECT_DOUBLE_EQ(exact_score(Metric::Cosine, q, x), 1.0);
  EXPECT_DOUBLE_EQ(exact_score(Metric::L2, q, x), 0.0);
  // L2 scores as the negated distance: from (1,2,2) to the origin the distance is 3, so the score
  // is -3.
  EXPECT_DOUBLE_EQ(exact_score(Metric::L2, q, y), -3.0);
}

}  // namespace
}  // namespace lumora
