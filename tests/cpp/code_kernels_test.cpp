#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <limits>
#include <random>
#include <vector>

#include "quantizer_test_support.h"

#include "quantizer/bit_packing.h"
#include "quantizer/code_kernels.h"
#include "quantizer/codebook.h"

namespace lumora::kernels {
namespace {

constexpr size_t kLengths[] = {1, 7, 8, 9, 15, 16, 17, 31, 100, 768, 1001};

std::vector<float> random_floats(size_t count, std::mt19937& rng) {
  std::normal_distribution<float> dist;
  std::vector<float> v(count);
  for (auto& x : v) x = dist(rng);
  return v;
}

std::vector<uint16_t> random_indices(size_t n, size_t levels, std::mt19937& rng) {
  std::vector<uint16_t> idx(n);
  for (auto& i : idx) i = static_cast<uint16_t>(rng() % levels);
  return idx;
}

using testing_support::runnable_isas;

#if defined(__GNUC__) && !defined(__clang__)
// The forms are chosen from cpuid bits read by hand; GCC's own check of the
// same features (which also looks at the saved register state) must agree.
TEST(Isa, DetectionAgreesWithTheCompilersCpuCheck) {
  __builtin_cpu_init();
  const bool avx2 = __builtin_cpu_supports("avx2") && __builtin_cpu_supports("fma") &&
                    __builtin_cpu_supports("f16c") && __builtin_cpu_supports("bmi") &&
                    __builtin_cpu_supports("bmi2") && __builtin_cpu_supports("popcnt");
  const bool avx512 = avx2 && __builtin_cpu_supports("avx512f") && __builtin_cpu_supports("avx512bw") &&
                      __builtin_cpu_supports("avx512dq") && __builtin_cpu_supports("avx512vl") &&
                      __builtin_cpu_supports("avx512vnni") && __builtin_cpu_supports("avx512vbmi");
  EXPECT_EQ(isa_available(Isa::Avx2), avx2);
  EXPECT_EQ(isa_available(Isa::Avx512), avx512);
  EXPECT_EQ(best_isa(), avx512 ? Isa::Avx512 : avx2 ? Isa::Avx2 : Isa::Portable);
}
#endif

TEST(CodeKernels, TableSumsAgreeBitwiseAcrossFormsAndIsas) {
  std::mt19937 rng(1);
  for (unsigned bits = 1; bits <= 8; ++bits) {
    const size_t levels = size_t{1} << bits;
    for (size_t n : kLengths) {
      std::vector<float> lut = random_floats(n * levels, rng);
      std::vector<float> centroids = random_floats(levels, rng);
      std::vector<float> rq = random_floats(n, rng);
      std::vector<float> product_lut(n * levels);
      for (size_t j = 0; j < n; ++j)
        for (size_t k = 0; k < levels; ++k) product_lut[j * levels + k] = centroids[k] * rq[j];
      std::vector<uint16_t> idx = random_indices(n, levels, rng);
      std::vector<uint8_t> packed(packed_size(n, bits));
      pack_indices(idx.data(), n, bits, packed.data());

      double exact = 0;
      for (size_t j = 0; j < n; ++j) exact += lut[j * levels + idx[j]];
      const float reference = lut_sum_indices(Isa::Portable, lut.data(), levels, idx.data(), n);
      EXPECT_NEAR(reference, exact, 1e-4 * std::sqrt(double(n)));
      const float product_reference = lut_sum_indices(Isa::Portable, product_lut.data(), levels, idx.data(), n);

      for (Isa isa : runnable_isas()) {
        SCOPED_TRACE(testing::Message() << "bits=" << bits << " n=" << n << " isa=" << int(isa));
        EXPECT_EQ(lut_sum_indices(isa, lut.data(), levels, idx.data(), n), reference);
        EXPECT_EQ(lut_sum_packed(isa, lut.data(), levels, packed.data(), n, bits), reference);
        // The direct form rounds each product like a table entry.
        EXPECT_EQ(direct_sum_indices(isa, centroids.data(), levels, rq.data(), idx.data(), n), product_reference);
      }
    }
  }
}

// The graph scores codes without a table: byte indices against the
// centroids, and 4-bit codes straight from their packed bytes. Both must
// equal the table-driven sum of the scan over the table of the weights,
// bit for bit, in every form; indices are masked to the table like there.
TEST(CodeKernels, GraphSumsEqualTheTableSumOfTheWeights) {
  std::mt19937 rng(6);
  for (unsigned bits = 1; bits <= 8; ++bits) {
    const size_t levels = size_t{1} << bits;
    for (size_t n : kLengths) {
      SCOPED_TRACE(testing::Message() << "bits=" << bits << " n=" << n);
      std::vector<float> centroids = random_floats(levels, rng);
      std::vector<float> w = random_floats(n, rng);
      std::vector<float> product_lut(n * levels);
      for (size_t j = 0; j < n; ++j)
        for (size_t k = 0; k < levels; ++k) product_lut[j * levels + k] = centroids[k] * w[j];
      // Any byte, as a damaged graph row could hold; the table sees it masked.
      std::vector<uint8_t> bytes(n);
      for (auto& b : bytes) b = static_cast<uint8_t>(rng());
      std::vector<uint16_t> masked(n);
      for (size_t j = 0; j < n; ++j) masked[j] = static_cast<uint16_t>(bytes[j] & (levels - 1));
      const float want = lut_sum_indices(Isa::Portable, product_lut.data(), levels, masked.data(), n);
      for (Isa isa : runnable_isas()) {
        EXPECT_EQ(direct_sum_bytes(isa, centroids.data(), levels, w.data(), bytes.data(), n), want)
            << isa_name(isa);
      }
      if (bits != 4) continue;
      // The packed code ends its buffer, so a read past it is a sanitizer
      // finding.
      std::vector<uint8_t> packed(packed_size(n, 4));
      pack_indices(masked.data(), n, 4, packed.data());
      std::vector<float> reordered(n);
      reorder_for_nibbles(w.data(), n, reordered.data());
      EXPECT_EQ(lut_sum_packed(Isa::Portable, product_lut.data(), 16, packed.data(), n, 4), want);
      double exact = 0.0, magnitude = 0.0;
      for (size_t j = 0; j < n; ++j) {
        exact += double(centroids[masked[j]]) * w[j];
        magnitude += std::abs(double(centroids[masked[j]]) * w[j]);
      }
      for (Isa isa : runnable_isas()) {
        EXPECT_EQ(nibble_sum(isa, reordered.data(), centroids.data(), packed.data(), n), want) << isa_name(isa);
        // The unordered form: every term once, its own (tail included).
        EXPECT_NEAR(nibble_dot(isa, reordered.data(), centroids.data(), packed.data(), n), exact, 1e-6 * magnitude)
            << isa_name(isa);
      }
    }
  }
}

TEST(CodeKernels, EqualBitsCountsOnlyTheFirstBits) {
  std::mt19937 rng(7);
  for (size_t bits : {0, 1, 7, 8, 63, 64, 65, 128, 200, 1000}) {
    const size_t bytes = (bits + 7) / 8;
    std::vector<uint8_t> a(bytes), b(bytes);
    for (auto& x : a) x = static_cast<uint8_t>(rng());
    for (auto& x : b) x = static_cast<uint8_t>(rng());
    size_t want = 0;
    for (size_t s = 0; s < bits; ++s) want += ((a[s / 8] >> (s % 8)) & 1) == ((b[s / 8] >> (s % 8)) & 1);
    // Bits past the count in the last byte differ everywhere: they must not
    // be counted.
    if (bits % 8) b.back() ^= static_cast<uint8_t>(~a.back() ^ b.back()) & static_cast<uint8_t>(0xFF << (bits % 8));
    for (Isa isa : runnable_isas()) {
      EXPECT_EQ(equal_bits(isa, a.data(), b.data(), bits), want) << "bits=" << bits << " " << isa_name(isa);
      EXPECT_EQ(equal_bits(isa, a.data(), a.data(), bits), bits);
    }
  }
}

TEST(CodeKernels, DirectSumsRoundEveryProductBeforeTheAdd) {
  // Coordinate 0's product -(1 + 2^-11) and coordinate 16's (1 + 2^-12)^2
  // = 1 + 2^-11 + 2^-24 share lane 0; rounded on its own the second loses
  // its 2^-24 and the sum is 0, fused with the addition it would be 2^-24.
  // n = 17 puts coordinate 16 in the tail, n = 32 in the vector loop.
  const float a = 1.0f + 0x1p-12f;
  std::vector<float> centroids(16, 0.0f);
  centroids[1] = -(1.0f + 0x1p-11f);
  centroids[2] = a;
  for (size_t n : {17, 32}) {
    std::vector<float> w(n, 0.0f);
    w[0] = 1.0f;
    w[16] = a;
    std::vector<uint16_t> idx(n, 0);
    idx[0] = 1;
    idx[16] = 2;
    std::vector<uint8_t> bytes(idx.begin(), idx.end());
    std::vector<uint8_t> packed(packed_size(n, 4));
    pack_indices(idx.data(), n, 4, packed.data());
    std::vector<float> reordered(n);
    reorder_for_nibbles(w.data(), n, reordered.data());
    for (Isa isa : {Isa::Portable, Isa::Avx2, Isa::Avx512}) {
      SCOPED_TRACE(testing::Message() << "n=" << n << " " << isa_name(isa));
      EXPECT_EQ(direct_sum_indices(isa, centroids.data(), 16, w.data(), idx.data(), n), 0.0f);
      EXPECT_EQ(direct_sum_bytes(isa, centroids.data(), 16, w.data(), bytes.data(), n), 0.0f);
      EXPECT_EQ(nibble_sum(isa, reordered.data(), centroids.data(), packed.data(), n), 0.0f);
    }
  }
}

TEST(CodeKernels, PackedSumReadsNoByteBeyondTheCode) {
  // The packed string sits at the very end of its buffer: a read past it
  // would change the sum (sanitizers would also flag it), so put poison in
  // a longer buffer and compare against an exact-size copy.
  std::mt19937 rng(2);
  for (unsigned bits = 1; bits <= 8; ++bits) {
    const size_t levels = size_t{1} << bits;
    for (size_t n : kLengths) {
      std::vector<float> lut = random_floats(n * levels, rng);
      std::vector<uint16_t> idx = random_indices(n, levels, rng);
      const size_t size = packed_size(n, bits);
      std::vector<uint8_t> exact(size);
      pack_indices(idx.data(), n, bits, exact.data());
      std::vector<uint8_t> padded(size + 16, 0xFF);
      std::copy(exact.begin(), exact.end(), padded.begin());
      for (Isa isa : runnable_isas()) {
        EXPECT_EQ(lut_sum_packed(isa, lut.data(), levels, padded.data(), n, bits),
                  lut_sum_packed(Isa::Portable, lut.data(), levels, exact.data(), n, bits))
            << bits << " " << n;
      }
    }
  }
}

// A code's reconstruction: every form writes exactly the levels of the
// unpacked indices, bit for bit (a negative zero and a NaN with a payload
// among the levels must arrive unchanged), reads neither the code nor the
// levels past their ends (both end their buffers, for the sanitizers) and
// writes nothing past n.
TEST(CodeKernels, DecodedLevelsAreTheUnpackedIndicesLevelsInEveryForm) {
  std::mt19937 rng(8);
  for (unsigned bits = 1; bits <= 8; ++bits) {
    const size_t levels = size_t{1} << bits;
    for (size_t n : kLengths) {
      std::vector<float> table = random_floats(levels, rng);
      table[0] = -0.0f;
      if (levels > 2) table[levels - 1] = std::bit_cast<float>(0x7FC01234u);
      std::vector<uint16_t> idx = random_indices(n, levels, rng);
      idx[n / 2] = static_cast<uint16_t>(levels - 1);
      std::vector<uint8_t> packed(packed_size(n, bits));
      pack_indices(idx.data(), n, bits, packed.data());
      std::vector<uint16_t> unpacked(n);
      unpack_indices(packed.data(), n, bits, unpacked.data());
      std::vector<uint32_t> want(n + 1, 0xDEADBEEFu);
      for (size_t j = 0; j < n; ++j) want[j] = std::bit_cast<uint32_t>(table[unpacked[j]]);
      for (Isa isa : runnable_isas()) {
        SCOPED_TRACE(testing::Message() << "bits=" << bits << " n=" << n << " " << isa_name(isa));
        std::vector<float> out(n + 1, std::bit_cast<float>(0xDEADBEEFu));
        decode_levels(isa, table.data(), packed.data(), n, bits, out.data());
        std::vector<uint32_t> got(n + 1);
        for (size_t j = 0; j <= n; ++j) got[j] = std::bit_cast<uint32_t>(out[j]);
        EXPECT_EQ(got, want);
      }
    }
  }
}

TEST(CodeKernels, OutOfRangeIndicesAreMaskedToTheTable) {
  const size_t levels = 16, n = 24;
  std::vector<float> lut(n * levels);
  for (size_t i = 0; i < lut.size(); ++i) lut[i] = static_cast<float>(i % levels);
  std::vector<uint16_t> idx(n, 0xFFFF);  // a damaged code
  for (Isa isa : runnable_isas()) {
    EXPECT_EQ(lut_sum_indices(isa, lut.data(), levels, idx.data(), n), 15.0f * n);
  }
}

TEST(CodeKernels, SignedSumFollowsTheBitsLeastSignificantFirst) {
  std::mt19937 rng(3);
  for (size_t n : kLengths) {
    std::vector<float> v = random_floats(n, rng);
    std::vector<uint8_t> bits((n + 7) / 8);
    for (auto& b : bits) b = static_cast<uint8_t>(rng());
    double exact = 0;
    for (size_t j = 0; j < n; ++j) exact += ((bits[j / 8] >> (j % 8)) & 1) ? v[j] : -v[j];
    const float reference = signed_sum(Isa::Portable, v.data(), bits.data(), n);
    EXPECT_NEAR(reference, exact, 1e-4 * std::sqrt(double(n)));
    // Bits past n in the last byte are ignored.
    std::vector<uint8_t> noisy = bits;
    if (n % 8) noisy.back() ^= static_cast<uint8_t>(0xFF << (n % 8));
    for (Isa isa : runnable_isas()) {
      EXPECT_EQ(signed_sum(isa, v.data(), bits.data(), n), reference) << n;
      EXPECT_EQ(signed_sum(isa, v.data(), noisy.data(), n), reference) << n;
    }
  }
}

TEST(CodeKernels, NearestLevelRules) {
  const float levels[] = {-0.5f, 0.0f, 0.5f, 1.0f};
  const float nan = std::numeric_limits<float>::quiet_NaN();
  struct Case {
    float y;
    uint16_t want;
  } cases[] = {
      {-0.25f, 0},  // exact tie goes to the lower level
      {0.75f, 2},   // tie again
      {-0.26f, 0}, {-0.24f, 1}, {0.26f, 2}, {0.0f, 1}, {1.0f, 3},
      {-7.0f, 0},  // below the lowest
      {7.0f, 3},   // above the highest
      {nan, 0},
      {std::numeric_limits<float>::infinity(), 3},
      {-std::numeric_limits<float>::infinity(), 0},
  };
  // Twice over, so the vector path sees full groups of eight.
  std::vector<float> y;
  std::vector<uint16_t> want;
  for (int rep = 0; rep < 2; ++rep)
    for (auto c : cases) {
      y.push_back(c.y);
      want.push_back(c.want);
    }
  for (Isa isa : runnable_isas()) {
    std::vector<uint16_t> got(y.size());
    nearest_levels(isa, y.data(), y.size(), levels, 4, got.data());
    EXPECT_EQ(got, want) << int(isa);
  }
  uint16_t single;
  float any = 0.3f, only = 0.7f;
  nearest_levels(Isa::Portable, &any, 1, &only, 1, &single);
  EXPECT_EQ(single, 0);
}

TEST(CodeKernels, NearestLevelsAgreeAcrossIsasForEveryWidth) {
  std::mt19937 rng(4);
  for (size_t b = 1; b <= 8; ++b) {
    std::vector<double> c64 = build_codebook(b, 128);
    std::vector<float> c(c64.begin(), c64.end());
    std::vector<float> y = random_floats(1003, rng);
    for (auto& v : y) v *= 0.15f;
    // Exact levels and exact float midpoints, where the rules bite.
    for (size_t k = 0; k + 1 < c.size() && k < 200; ++k) {
      y[k] = c[k];
      y[500 + k % 400] = (c[k] + c[k + 1]) / 2;
    }
    std::vector<uint16_t> portable(y.size());
    nearest_levels(Isa::Portable, y.data(), y.size(), c.data(), c.size(), portable.data());
    for (Isa isa : runnable_isas()) {
      std::vector<uint16_t> got(y.size());
      nearest_levels(isa, y.data(), y.size(), c.data(), c.size(), got.data());
      EXPECT_EQ(got, portable) << "b=" << b << " isa=" << isa_name(isa);
    }
  }
}

// The sign sketch of a code is the top bit of every index; its distance to
// the query's is the number of disagreeing top bits among the first n.
uint32_t sketch_reference(const std::vector<uint16_t>& idx, const std::vector<bool>& query_signs,
                          unsigned bits) {
  uint32_t d = 0;
  for (size_t j = 0; j < idx.size(); ++j) d += ((idx[j] >> (bits - 1)) & 1) != query_signs[j];
  return d;
}

TEST(CodeKernels, SketchDistanceCountsDisagreeingTopBitsInEveryForm) {
  std::mt19937 rng(5);
  // Lengths around the 32- and 64-byte steps of the vector forms.
  const size_t lengths[] = {1, 8, 63, 64, 65, 255, 256, 257, 511, 512, 768, 1000};
  for (unsigned bits : {1u, 2u, 4u, 8u}) {
    for (size_t n : lengths) {
      const size_t levels = size_t{1} << bits;
      std::vector<uint16_t> idx = random_indices(n, levels, rng);
      std::vector<bool> signs(n);
      for (size_t j = 0; j < n; ++j) signs[j] = rng() & 1;
      const size_t len = packed_size(n, bits);
      const size_t padded = (len + 7) / 8 * 8;
      std::vector<uint8_t> pattern(padded, 0), mask(padded, 0);
      for (size_t j = 0; j < n; ++j) {
        const size_t bit = j * bits + bits - 1;
        mask[bit / 8] |= static_cast<uint8_t>(1u << (bit % 8));
        if (signs[j]) pattern[bit / 8] |= static_cast<uint8_t>(1u << (bit % 8));
      }
      // Exactly len bytes (the sanitizer build flags a read past them);
      // the unused high bits of the last byte hold garbage the mask hides.
      std::vector<uint8_t> exact(len);
      pack_indices(idx.data(), n, bits, exact.data());
      if ((n * bits) % 8) exact[len - 1] |= static_cast<uint8_t>(0xFF << ((n * bits) % 8));
      const uint32_t want = sketch_reference(idx, signs, bits);
      for (Isa isa : runnable_isas()) {
        SCOPED_TRACE(testing::Message() << "bits=" << bits << " n=" << n << " isa=" << isa_name(isa));
        EXPECT_EQ(sketch_distance(isa, exact.data(), pattern.data(), mask.data(), len, bits), want);
      }
    }
  }
}

}  // namespace
}  // namespace lumora::kernels
