#include <gtest/gtest.h>

#include "quantizer_test_support.h"

#include <cmath>
#include <random>
#include <string>
#include <vector>

#include "quantizer/mse_quantizer.h"
#include "quantizer/qjl_quantizer.h"
#include "quantizer/rotation.h"
#include "util/error.h"

namespace lumora {
namespace {

using testing_support::internal_message;
using testing_support::unit_vector;


TEST(MseQuantizer, PackingLayoutAndWidthChecks) {
  MseQuantizer q;  // packing depends only on n and b
  q.d = q.n = 10;
  q.b = 3;
  std::vector<uint16_t> idx = {0, 0, 5, 0, 0, 0, 0, 0, 0, 7};
  std::vector<uint8_t> packed = q.pack_mse_indices(idx);
  ASSERT_EQ(packed.size(), 4u);
  // Index 2 = 0b101 sits in bits 6, 7 of byte 0 and bit 0 of byte 1.
  EXPECT_EQ(packed[0], 0b01000000);
  EXPECT_EQ(packed[1], 0b00000001);
  // Index 9 = 0b111 is stream bits 27..29: bits 3..5 of byte 3; the high
  // bits of the last byte stay zero.
  EXPECT_EQ(packed[3], 0b00111000);
  std::vector<uint16_t> back(12, 0xAAAA);
  q.unpack_mse_indices(packed, back);
  EXPECT_EQ(std::vector<uint16_t>(back.begin(), back.begin() + 10), idx);

  EXPECT_EQ(internal_message([&] { q.pack_mse_indices(std::vector<uint16_t>(9)); }),
            "pack_mse_indices: indices.len() must equal quantizer.n (10)");
  std::vector<uint16_t> out(10);
  EXPECT_EQ(internal_message([&] { q.unpack_mse_indices(std::vector<uint8_t>(5), out); }),
            "unpack_mse_indices: packed.len() must equal ceil(n*b/8) (4)");
  std::vector<uint16_t> small(9);
  EXPECT_EQ(internal_message([&] { q.unpack_mse_indices(packed, small); }),
            "unpack_mse_indices: out.len() must be at least quantizer.n (10)");
}

TEST(MseQuantizer, EightBitPackingIsTheLowBytes) {
  MseQuantizer q;
  q.d = q.n = 5;
  q.b = 8;
  std::vector<uint16_t> idx = {0, 255, 17, 128, 3};
  std::vector<uint8_t> packed = q.pack_mse_indices(idx);
  EXPECT_EQ(packed, (std::vector<uint8_t>{0, 255, 17, 128, 3}));
}

TEST(MseQuantizer, DequantizingOnLevelCoordinatesGivesTheVectorBack) {
  // A vector whose rotation lies exactly on codebook levels is quantized to
  // those levels and reproduced up to the rotation's float error.
  for (bool dense : {true, false}) {
    const size_t d = dense ? 48 : 64;
    MseQuantizer q = dense ? MseQuantizer::new_dense(d, 3, 42) : MseQuantizer::new_srht(d, 3, 42);
    std::mt19937 rng(5);
    std::vector<uint16_t> idx(q.n);
    for (auto& i : idx) i = static_cast<uint16_t>(rng() % 8);
    std::vector<float> yhat(q.n);
    for (size_t j = 0; j < q.n; ++j) yhat[j] = q.centroids[idx[j]];
    std::vector<float> x(d);
    if (dense) {
      for (size_t k = 0; k < d; ++k)
        for (size_t j = 0; j < d; ++j) x[k] += (*q.rotation_matrix)[j * d + k] * yhat[j];
    } else {
      x = srht_inverse(yhat, q.rotation_signs, d);
    }
    EXPECT_EQ(q.quantize_rotated(q.rotate(x)), idx) << "dense=" << dense;
    std::vector<double> back = q.dequantize(idx);
    ASSERT_EQ(back.size(), d);
    for (size_t k = 0; k < d; ++k) EXPECT_NEAR(back[k], x[k], 1e-5) << "dense=" << dense << " k=" << k;
  }
  // SRHT with d not a power of two stores n = 64 indices but gives d back.
  MseQuantizer srht = MseQuantizer::new_srht(48, 3, 42);
  EXPECT_EQ(srht.n, 64u);
  EXPECT_EQ(srht.dequantize(std::vector<uint16_t>(64, 3)).size(), 48u);
}

TEST(MseQuantizer, DequantizeRefusesIndicesOutsideTheCodebook) {
  MseQuantizer q = MseQuantizer::new_dense(8, 2, 42);
  std::vector<uint16_t> idx(8, 1);
  idx[5] = 4;
  EXPECT_EQ(internal_message([&] { q.dequantize(idx); }),
            "dequantize: index 4 at coordinate 5 is outside the 4 codebook levels");
}

TEST(MseQuantizer, LookupTableIsLevelTimesRotatedQuery) {
  MseQuantizer q = MseQuantizer::new_srht(20, 2, 42);
  std::vector<float> x = unit_vector(20, 6);
  std::vector<double> qd(x.begin(), x.end());
  LookupTable t = q.build_lookup_table(qd);
  std::vector<float> rq = q.rotate(x);
  ASSERT_EQ(t.rotated_query, rq);
  ASSERT_EQ(t.table.size(), q.n * 4);
  for (size_t j = 0; j < q.n; ++j)
    for (size_t k = 0; k < 4; ++k) EXPECT_EQ(t.table[j * 4 + k], q.centroids[k] * rq[j]);
}

TEST(MseQuantizer, EncodingErrorMatchesTheCodebookDistortion) {
  // Lloyd-Max distortion per unit vector is about 0.36, 0.117, 0.034, 0.009
  // for 1..4 bits; a wrong rotation or codebook shows up at once.
  const double expected[] = {0.363, 0.117, 0.0345, 0.0095};
  for (bool dense : {true, false}) {
    for (size_t b = 1; b <= 4; ++b) {
      const size_t d = 200;
      MseQuantizer q = dense ? MseQuantizer::new_dense(d, b, 42) : MseQuantizer::new_srht(d, b, 42);
      double total = 0;
      const int trials = 40;
      for (int t = 0; t < trials; ++t) {
        std::vector<float> x = unit_vector(d, 100 + t);
        std::vector<double> back = q.dequantize(q.quantize_rotated(q.rotate(x)));
        for (size_t k = 0; k < d; ++k) total += (back[k] - x[k]) * (back[k] - x[k]);
      }
      // SRHT quantizes 256 padded coordinates; rotating back keeps only the
      // share d/n of that error.
      double want = expected[b - 1] * double(d) / double(q.n);
      EXPECT_NEAR(total / trials, want, 0.2 * want) << "dense=" << dense << " b=" << b;
    }
  }
}

TEST(QjlQuantizer, SignStringLengthsAndZeroResidual) {
  for (bool dense : {true, false}) {
    QjlQuantizer q = dense ? QjlQuantizer::new_dense(100, 42 ^ kQjlSeedMask)
                           : QjlQuantizer::new_srht(100, 42 ^ kQjlSeedMask);
    EXPECT_EQ(q.n, dense ? 100u : 128u);
    std::vector<uint8_t> zero = q.sketch(std::vector<double>(100, 0.0));
    ASSERT_EQ(zero.size(), dense ? 13u : 16u);
    // Every projection of zero is >= 0, so every bit is set; bits past n
    // stay clear.
    for (size_t i = 0; i + 1 < zero.size(); ++i) EXPECT_EQ(zero[i], 0xFF);
    EXPECT_EQ(zero.back(), dense ? 0x0F : 0xFF);

    std::vector<float> rf = unit_vector(100, 7);
    std::vector<double> r(rf.begin(), rf.end());
    std::vector<uint8_t> bits = q.sketch(r);
    std::vector<float> p = q.project(rf);
    for (size_t j = 0; j < q.n; ++j) ASSERT_EQ(((bits[j / 8] >> (j % 8)) & 1) != 0, p[j] >= 0.0f) << j;
    if (dense) {
      EXPECT_EQ(bits.back() & 0xF0, 0);
    }
  }
  QjlQuantizer q = QjlQuantizer::new_dense(10, 1);
  EXPECT_EQ(internal_message([&] { q.sketch(std::vector<double>(9)); }), "sketch: r.len() must equal d (10)");
}

TEST(QjlQuantizer, AllOnesSrhtReconstructionIsConcentratedOnTheFirstCoordinate) {
  QjlQuantizer q = QjlQuantizer::new_srht(100, 9);
  std::vector<double> r = q.reconstruct(std::vector<uint8_t>(16, 0xFF), 0.5);
  ASSERT_EQ(r.size(), 100u);
  EXPECT_NEAR(r[0], 1.2533141 * 0.5 * q.projection_signs[0], 1e-6);
  for (size_t k = 1; k < 100; ++k) EXPECT_EQ(r[k], 0.0) << k;
}

TEST(QjlQuantizer, CorrectionEstimatesTheInnerProductWithoutBias) {
  // E[const * |r| * sum_j sign(p_j) qp_j] = <q, r> over the random
  // projection; averaged over projections and residuals the estimate tracks
  // the truth for both kinds.
  for (bool dense : {true, false}) {
    const size_t d = 128;
    double sum_err = 0, sum_abs = 0;
    int trials = 0;
    for (uint64_t seed = 0; seed < 8; ++seed) {
      QjlQuantizer q = dense ? QjlQuantizer::new_dense(d, seed) : QjlQuantizer::new_srht(d, seed);
      std::vector<float> query = unit_vector(d, 12 + static_cast<uint32_t>(seed));
      std::vector<float> qp = q.project(query);
      for (int t = 0; t < 100; ++t, ++trials) {
        // Residuals correlated with the query, so <q, r> is far from zero.
        std::vector<float> noise = unit_vector(d, 1000 + trials);
        std::vector<double> r(d);
        double truth = 0, norm = 0;
        for (size_t k = 0; k < d; ++k) {
          r[k] = 0.6 * query[k] + 0.8 * noise[k];
          truth += query[k] * r[k];
          norm += r[k] * r[k];
        }
        std::vector<uint8_t> bits = q.sketch(r);
        double s = 0;
        for (size_t j = 0; j < q.n; ++j) s += ((bits[j / 8] >> (j % 8)) & 1) ? qp[j] : -qp[j];
        double estimate = q.qjl_constant() * std::sqrt(norm) * s;
        sum_err += estimate - truth;
        sum_abs += std::fabs(estimate - truth);
      }
    }
    EXPECT_NEAR(sum_err / trials, 0.0, 0.03) << "dense=" << dense;
    EXPECT_LT(sum_abs / trials, 0.15) << "dense=" << dense;
  }
}

}  // namespace
}  // namespace lumora
