/*
 * Tests ProdQuantizer, which encodes a float vector as per-coordinate codebook indices in a
 * rotated space of size n and, outside fast mode, also as a packed sign string and a scale gamma
 * for the residual. Each test builds a quantizer from (d, bits, seed, rotation kind, fast flag)
 * and encodes unit vectors from the shared support helpers. The tests then check the code slot
 * layout, that the table, packed, slot and lite scoring paths agree, the bias removed by the sign
 * sketch, batch against single encoding, length checks, dequantization and the sign agreement
 * helper. Errors raised inside the quantizer are read back as messages through internal_message.
 */
#include <gtest/gtest.h>

#include "quantizer_test_support.h"

#include <cmath>
#include <random>
#include <string>
#include <vector>

#include "quantizer/prod_quantizer.h"
#include "util/error.h"

namespace lumora {
namespace {

using testing_support::internal_message;
using testing_support::unit_vector;


// Vector i is drawn with seed + i, so a given (count, d, seed) always reproduces the same list.
std::vector<std::vector<float>> unit_vectors(size_t count, size_t d, uint32_t seed) {
  std::vector<std::vector<float>> out;
  for (size_t i = 0; i < count; ++i) out.push_back(unit_vector(d, seed + static_cast<uint32_t>(i)));
  return out;
}

// Reference inner product accumulated in double, which the estimator errors below are measured
// against. It reads a.size() entries, so b must be at least as long as a.
double dot(const std::vector<float>& a, const std::vector<float>& b) {
  double s = 0;
  for (size_t i = 0; i < a.size(); ++i) s += double(a[i]) * b[i];
  return s;
}

// One quantizer configuration; the loops over kBuilds run each test through all four combinations
// of rotation kind and fast mode.
struct Build {
  const char* name;
  RotationKind rotation;
  bool fast;
};
constexpr Build kBuilds[] = {
    {"dense fast", RotationKind::Dense, true},
    {"dense", RotationKind::Dense, false},
    {"srht fast", RotationKind::Srht, true},
    {"srht", RotationKind::Srht, false},
};

// Each row follows the layout arithmetic. Packed bytes are ceil(n*mse_bits/8), sign bytes are
// ceil(n/8) outside fast mode and 0 in it, and then come a four-byte gamma, a four-byte norm and
// one deleted byte, so stride = p + q + 9. For d=100 at 4 bits, not fast: mse_bits 3, p =
// ceil(300/8) = 38, q = ceil(100/8) = 13, stride 60. SRHT pads n to a power of two: d=1536 gives
// n=2048, p=768, q=256, stride 1033.
TEST(ProdQuantizer, CodeSlotLayout) {
  struct Case {
    size_t d, bits;
    RotationKind rotation;
    bool fast;
    size_t n, mse_bits, p, q, stride;
  } cases[] = {
      {100, 4, RotationKind::Dense, true, 100, 4, 50, 0, 59},
      {100, 4, RotationKind::Dense, false, 100, 3, 38, 13, 60},
      {1536, 4, RotationKind::Srht, false, 2048, 3, 768, 256, 1033},
      {3, 8, RotationKind::Srht, true, 4, 8, 4, 0, 13},
  };
  for (const auto& c : cases) {
    ProdQuantizer q = ProdQuantizer::build(c.d, c.bits, 42, c.rotation, c.fast);
    SCOPED_TRACE(c.d);
    EXPECT_EQ(q.n, c.n);
    EXPECT_EQ(q.b, c.bits);
    EXPECT_EQ(q.mse_quantizer.b, c.mse_bits);
    // Each offset is checked on its own as well as the stride, so a field moved inside the slot
    // fails even when the total size stays the same.
    CodeLayout l = q.layout();
    EXPECT_EQ(l.packed_bytes, c.p);
    EXPECT_EQ(l.qjl_bytes, c.q);
    EXPECT_EQ(l.gamma_offset(), c.p + c.q);
    EXPECT_EQ(l.norm_offset(), c.p + c.q + 4);
    EXPECT_EQ(l.deleted_offset(), c.p + c.q + 8);
    EXPECT_EQ(q.code_stride(), c.stride);
  }
}

// In fast mode the residual quantizer is only a placeholder that keeps n = d but has neither a
// projection matrix nor signs. Outside fast mode one bit moves from the codebook to the sign
// sketch, so 4 bits give mse b = 3, and a dense build carries a d-by-d projection.
TEST(ProdQuantizer, BuildsTheFourShapes) {
  const size_t d = 24;
  ProdQuantizer dense_fast = ProdQuantizer::build(d, 4, 42, RotationKind::Dense, true);
  EXPECT_TRUE(dense_fast.mse_quantizer.is_dense());
  EXPECT_EQ(dense_fast.qjl_quantizer.n, d);  // unused placeholder
  EXPECT_FALSE(dense_fast.qjl_quantizer.is_dense());
  EXPECT_TRUE(dense_fast.qjl_quantizer.projection_signs.empty());

  ProdQuantizer dense = ProdQuantizer::build(d, 4, 42, RotationKind::Dense, false);
  EXPECT_EQ(dense.mse_quantizer.b, 3u);
  ASSERT_TRUE(dense.qjl_quantizer.is_dense());
  EXPECT_EQ(dense.qjl_quantizer.projection_matrix->size(), d * d);
  // Same seed, same rotation, whatever the mode.
  EXPECT_EQ(*dense.mse_quantizer.rotation_matrix, *dense_fast.mse_quantizer.rotation_matrix);

  // SRHT rounds d=24 up to n=32. The residual signs must differ from the rotation signs even
  // though both come from seed 42.
  ProdQuantizer srht_fast = ProdQuantizer::build(d, 4, 42, RotationKind::Srht, true);
  EXPECT_EQ(srht_fast.n, 32u);
  EXPECT_EQ(srht_fast.qjl_quantizer.projection_signs.size(), 32u);  // generated, never used
  EXPECT_NE(srht_fast.qjl_quantizer.projection_signs, srht_fast.mse_quantizer.rotation_signs);

  // The minimum bit count depends on the mode: fast mode needs one codebook bit, the other mode
  // needs two, one for the codebook and one for the sign sketch.
  EXPECT_EQ(internal_message([] { ProdQuantizer::build(8, 0, 42, RotationKind::Dense, true); }),
            "ProdQuantizer requires at least b=1 in fast mode");
  EXPECT_EQ(internal_message([] { ProdQuantizer::build(8, 1, 42, RotationKind::Srht, false); }),
            "ProdQuantizer requires at least b=2");
}

// Scores each code four ways, through the full prepared query, the packed index bytes, the whole
// slot and the lite query, and requires all four to equal the table result bit for bit. It then
// checks the mean absolute error against the exact dot product.
TEST(ProdQuantizer, EstimatorsAgreeBitwiseAndTrackTheInnerProduct) {
  const size_t d = 96;
  for (const Build& build : kBuilds) {
    SCOPED_TRACE(build.name);
    ProdQuantizer q = ProdQuantizer::build(d, 4, 7, build.rotation, build.fast);
    auto vectors = unit_vectors(60, d, 500);
    double abs_error = 0;
    // Vectors are taken in pairs, the even one encoded and the odd one mixed into its query, so 60
    // vectors give 30 trials.
    for (size_t i = 0; i + 1 < vectors.size(); i += 2) {
      const auto& x = vectors[i];
      // Queries correlated with x, so the inner product is sizeable.
      std::vector<float> query(d);
      for (size_t k = 0; k < d; ++k) query[k] = 0.7f * x[k] + 0.7f * vectors[i + 1][k];
      std::vector<double> qd(query.begin(), query.end());

      EncodedVector code = q.encode(x);
      PreparedQuery pq = q.prepare_query(qd);
      PreparedQueryLite pql = q.prepare_query_lite(qd);
      const double table = q.score_ip_encoded(pq, code.idx, code.qjl, code.gamma);
      std::vector<uint8_t> slot(q.code_stride());
      q.write_code_slot(code, 1.0f, slot.data());
      // Only the first packed_bytes of the slot hold the codebook indices, so score_packed
      // receives those alone and gets the signs and gamma as separate arguments.
      std::vector<uint8_t> packed(slot.begin(), slot.begin() + q.layout().packed_bytes);
      // Gamma is used as a float32 throughout, so the slot's copy scores the same.
      EXPECT_EQ(q.score_packed(pq, packed, code.qjl, code.gamma), table);
      EXPECT_EQ(q.score_slot(pq, slot.data()), table);
      EXPECT_EQ(q.score_ip_encoded_lite(pql, code.idx, code.qjl, code.gamma), table);
      abs_error += std::fabs(table - dot(query, x));
    }
    // 4 bits (3 + sign outside fast mode) per coordinate: errors of a few
    // hundredths for |q| ~ 1.
    EXPECT_LT(abs_error / 30, build.fast ? 0.03 : 0.05);
  }
}

// Each vector is its own query, so the true inner product is 1. Averaged over 300 vectors, the
// score with gamma forced to 0 drops the sketch term and must stay below 0.95, while the full
// score must land within 0.02 of 1.
TEST(ProdQuantizer, ResidualSketchRemovesTheBiasOfTheCodebook) {
  // The codebook alone shrinks inner products (E<q, x_hat> < <q, x> for
  // aligned vectors); the sign sketch corrects that on average.
  const size_t d = 128;
  for (RotationKind rotation : {RotationKind::Dense, RotationKind::Srht}) {
    // Two bits outside fast mode leave a single codebook bit, the coarsest codebook this mode
    // accepts.
    ProdQuantizer q = ProdQuantizer::build(d, 2, 3, rotation, false);
    auto vectors = unit_vectors(300, d, 900);
    double ratio_sum = 0, mse_ratio_sum = 0;
    for (const auto& x : vectors) {
      std::vector<double> qd(x.begin(), x.end());  // query = the vector itself
      EncodedVector code = q.encode(x);
      PreparedQuery pq = q.prepare_query(qd);
      ratio_sum += q.score_ip_encoded(pq, code.idx, code.qjl, code.gamma);
      mse_ratio_sum += q.score_ip_encoded(pq, code.idx, code.qjl, 0.0);
    }
    EXPECT_LT(mse_ratio_sum / vectors.size(), 0.95);
    EXPECT_NEAR(ratio_sum / vectors.size(), 1.0, 0.02);
  }
}

TEST(ProdQuantizer, BatchEncodingMatchesSingleEncodingInOrder) {
  struct Case {
    RotationKind rotation;
    bool fast;
    size_t d, count;
  } cases[] = {
      {RotationKind::Dense, true, 40, 10},      // per vector
      {RotationKind::Dense, true, 40, 100},     // one matrix product
      {RotationKind::Dense, false, 40, 100},    // products for the residual too
      {RotationKind::Srht, false, 40, 600},     // per vector on the pool
      {RotationKind::Dense, false, 64, 80000},  // rows on the pool, several products
  };
  // The case notes name the route each batch size and mode takes. Each case compares a sample of
  // batch codes with single encodes and allows only flips at cell boundaries.
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << "d=" << c.d << " count=" << c.count << " fast=" << c.fast);
    ProdQuantizer q = ProdQuantizer::build(c.d, 3, 11, c.rotation, c.fast);
    auto vectors = unit_vectors(c.count, c.d, 77);
    std::vector<EncodedVector> batch = q.quantize_batch(vectors);
    ASSERT_EQ(batch.size(), c.count);
    // Summation order may move a coordinate that sits on a cell boundary
    // to the neighbouring level; anything more is a real difference.
    size_t differing = 0, total = 0;
    // At most about 200 vectors are compared per case: 80000 vectors give a step of 400, and 10
    // vectors give a step of 1.
    const size_t step = std::max<size_t>(1, c.count / 200);
    for (size_t i = 0; i < c.count; i += step) {
      EncodedVector single = q.encode(vectors[i]);
      for (size_t j = 0; j < q.n; ++j) {
        // An index may differ by one level only, and the total number of differing coordinates
        // must stay within one in 500.
        ASSERT_LE(std::abs(int(single.idx[j]) - int(batch[i].idx[j])), 1) << i;
        differing += single.idx[j] != batch[i].idx[j];
      }
      total += q.n;
      EXPECT_NEAR(batch[i].gamma, single.gamma, 1e-3) << i;
      if (c.fast) {
        EXPECT_EQ(batch[i].gamma, 0.0);
      }
      size_t sign_diff = 0;
      // Residual signs are compared bit by bit through the popcount of the XOR, and at most two
      // may flip per vector.
      for (size_t k = 0; k < single.qjl.size(); ++k) sign_diff += std::popcount(uint8_t(single.qjl[k] ^ batch[i].qjl[k]));
      EXPECT_LE(sign_diff, 2u) << i;
    }
    EXPECT_LE(differing, total / 500) << "too many coordinates differ";
  }
  // A batch that contains one vector of the wrong length is refused as a whole with a message.
  ProdQuantizer q = ProdQuantizer::build(8, 3, 11, RotationKind::Dense, true);
  std::vector<std::vector<float>> bad = {std::vector<float>(8), std::vector<float>(7)};
  EXPECT_EQ(internal_message([&] { q.quantize_batch(bad); }), "quantize_batch: vector length must equal d");
}

TEST(ProdQuantizer, ScoringChecksLengthsOnlyWhereTheyMatter) {
  // n = 100 with 3 codebook bits, so idx needs 100 entries, the signs need ceil(100/8) = 13 bytes
  // and the packed indices need ceil(300/8) = 38 bytes. Each short input is one entry or one byte
  // too few.
  ProdQuantizer q = ProdQuantizer::build(100, 4, 42, RotationKind::Dense, false);
  std::vector<float> x = unit_vector(100, 1);
  EncodedVector code = q.encode(x);
  PreparedQuery pq = q.prepare_query(std::vector<double>(x.begin(), x.end()));
  PreparedQueryLite pql = q.prepare_query_lite(std::vector<double>(x.begin(), x.end()));
  std::vector<uint16_t> short_idx(99);
  std::vector<uint8_t> short_qjl(12);

  EXPECT_EQ(internal_message([&] { q.score_ip_encoded(pq, short_idx, code.qjl, code.gamma); }),
            "score_ip_encoded: idx.len() must equal quantizer.n (100)");
  EXPECT_EQ(internal_message([&] { q.score_ip_encoded_lite(pql, short_idx, code.qjl, code.gamma); }),
            "score_ip_encoded_lite: idx.len() must equal quantizer.n (100)");
  EXPECT_EQ(internal_message([&] { q.score_ip_encoded(pq, code.idx, short_qjl, 0.5); }),
            "score_ip_encoded: qjl.len() must equal ceil(n/8) (13) when gamma is non-zero");
  EXPECT_EQ(internal_message([&] { q.score_ip_encoded_lite(pql, code.idx, short_qjl, 0.5); }),
            "score_ip_encoded_lite: qjl.len() must equal ceil(n/8) (13) when gamma is non-zero");
  // With gamma = 0 the sign string is neither checked nor read.
  EXPECT_EQ(q.score_ip_encoded(pq, code.idx, short_qjl, 0.0), q.score_ip_encoded(pq, code.idx, code.qjl, 0.0));
  // score_packed reports the unpacking helper's message, so a packed string of the wrong length
  // (49 against 38) is refused before any scoring.
  EXPECT_EQ(internal_message([&] { q.score_packed(pq, std::vector<uint8_t>(49), code.qjl, 0.0); }),
            "unpack_mse_indices: packed.len() must equal ceil(n*b/8) (38)");

  // Fast mode never reads the signs, whatever their bytes.
  ProdQuantizer fast = ProdQuantizer::build(100, 4, 42, RotationKind::Dense, true);
  // The fast code still carries 13 zero sign bytes and gamma 0, and the residual part of the
  // prepared query is all zeros. Setting every sign byte to 0xFF therefore leaves the score
  // unchanged.
  EncodedVector fcode = fast.encode(x);
  EXPECT_EQ(fcode.gamma, 0.0);
  EXPECT_EQ(fcode.qjl, std::vector<uint8_t>(13, 0));
  PreparedQuery fpq = fast.prepare_query(std::vector<double>(x.begin(), x.end()));
  EXPECT_EQ(fpq.qjl_query, std::vector<float>(100, 0.0f));
  EXPECT_EQ(fast.score_ip_encoded(fpq, fcode.idx, std::vector<uint8_t>(13, 0xFF), 0.0),
            fast.score_ip_encoded(fpq, fcode.idx, fcode.qjl, 0.0));
}

TEST(ProdQuantizer, CodeSlotRoundTrip) {
  for (const Build& build : kBuilds) {
    SCOPED_TRACE(build.name);
    ProdQuantizer q = ProdQuantizer::build(30, 3, 42, build.rotation, build.fast);
    EncodedVector code = q.encode(unit_vector(30, 2));
    // The slot is prefilled with 0xEE so that any field left unwritten would show.
    std::vector<uint8_t> slot(q.code_stride(), 0xEE);
    q.write_code_slot(code, 2.5f, slot.data());
    CodeLayout l = q.layout();
    // Norm and gamma are read back as little-endian float32, and the deleted byte must be 0 for a
    // fresh slot.
    EXPECT_EQ(load_f32le(slot.data() + l.norm_offset()), 2.5f);
    EXPECT_EQ(load_f32le(slot.data() + l.gamma_offset()), static_cast<float>(code.gamma));
    EXPECT_EQ(slot[l.deleted_offset()], 0);
    EncodedVector back = q.read_code_slot(slot.data());
    EXPECT_EQ(back.idx, code.idx);
    EXPECT_EQ(back.qjl, code.qjl);
    EXPECT_EQ(back.gamma, static_cast<float>(code.gamma));
  }
}

// Outside fast mode the full reconstruction must equal, entry by entry, the codebook
// reconstruction plus the residual that the sketch reconstructs. In fast mode it must equal the
// codebook reconstruction alone.
TEST(ProdQuantizer, DequantizeFullAddsTheReconstructedResidual) {
  const size_t d = 64;
  for (const Build& build : kBuilds) {
    SCOPED_TRACE(build.name);
    ProdQuantizer q = ProdQuantizer::build(d, 3, 42, build.rotation, build.fast);
    std::vector<float> x = unit_vector(d, 8);
    EncodedVector code = q.encode(x);
    std::vector<double> mse = q.mse_quantizer.dequantize(code.idx);
    std::vector<double> full = q.dequantize_full(code.idx, code.qjl, code.gamma);
    ASSERT_EQ(full.size(), d);
    if (build.fast) {
      EXPECT_EQ(full, mse);
      continue;
    }
    std::vector<double> r = q.qjl_quantizer.reconstruct(code.qjl, code.gamma);
    for (size_t k = 0; k < d; ++k) EXPECT_EQ(full[k], mse[k] + r[k]);
    // The reconstructed residual points along the true one.
    double along = 0;
    for (size_t k = 0; k < d; ++k) along += (x[k] - mse[k]) * r[k];
    // A positive projection of the true residual x - mse onto r shows the sketch points the right
    // way. With d=64 the sign string must be ceil(64/8) = 8 bytes, so 3 bytes are refused.
    EXPECT_GT(along, 0.0);
    EXPECT_EQ(internal_message([&] { q.dequantize_full(code.idx, std::vector<uint8_t>(3), code.gamma); }),
              "dequantize_full: qjl.len() must equal ceil(n/8) (8)");
  }
}

TEST(ProdQuantizer, QueryFromCodeActsLikeTheReconstruction) {
  ProdQuantizer q = ProdQuantizer::build(50, 4, 42, RotationKind::Dense, true);
  std::vector<float> a = unit_vector(50, 1), b = unit_vector(50, 2);
  EncodedVector ca = q.encode(a), cb = q.encode(b);
  // query_from_code builds a lite query whose rotated coordinates are the centroids of the code's
  // indices and whose residual part is zero. Scoring another code with gamma 0 then gives the
  // inner product of the two reconstructions.
  PreparedQueryLite from_a = q.query_from_code(ca.idx);
  for (size_t j = 0; j < q.n; ++j) ASSERT_EQ(from_a.rotated_query[j], q.mse_quantizer.centroids[ca.idx[j]]);
  EXPECT_EQ(from_a.qjl_query, std::vector<float>(q.n, 0.0f));
  EXPECT_EQ(from_a.qjl_scale, q.qjl_quantizer.qjl_constant());
  // <x_hat_a, x_hat_b> computed in rotated space.
  std::vector<double> ra = q.mse_quantizer.dequantize(ca.idx), rb = q.mse_quantizer.dequantize(cb.idx);
  double want = 0;
  for (size_t k = 0; k < 50; ++k) want += ra[k] * rb[k];
  EXPECT_NEAR(q.score_ip_encoded_lite(from_a, cb.idx, cb.qjl, 0.0), want, 1e-5);
}

TEST(ProdQuantizer, SignAgreement) {
  // a holds 24 bits across three bytes, and complement flips every one of them. With m = 4, a's
  // low nibble 0010 meets 0011, so three of four bits agree, giving 0.75. With m = 12 and a
  // two-byte string, byte 0 agrees in all 8 bits and byte 1's low nibble is 1111 against 0000, so
  // the result is 8/12. With m = 0 or an empty string the result is 0.5.
  std::vector<uint8_t> a = {0b10110010, 0xFF, 0x0F};
  std::vector<uint8_t> complement = {0b01001101, 0x00, 0xF0};
  struct Case {
    size_t m;
    std::vector<uint8_t> other;
    double want;
  } cases[] = {
      {24, a, 1.0},
      {24, complement, 0.0},
      {0, a, 0.5},
      {1000, a, 1.0},                            // m clamps to the bits present
      {4, {0b10110011, 0, 0}, 0.75},             // only the low four bits of byte 0
      {12, {0b10110010, 0x00}, 8.0 / 12.0},      // shorter string: 16 bits, m = 12
      {24, {}, 0.5},                             // nothing to compare
  };
  for (const auto& c : cases) {
    EXPECT_DOUBLE_EQ(ProdQuantizer::sign_agreement(c.m, a, c.other), c.want) << c.m;
  }
}

}  // namespace
}  // namespace lumora
