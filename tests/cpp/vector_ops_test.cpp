#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstring>
#include <limits>
#include <random>
#include <string_view>
#include <utility>
#include <vector>

#include "quantizer/vector_ops.h"

namespace lumora {
namespace {

using kernels::Isa;

std::vector<Isa> simd_isas() {
  std::vector<Isa> isas;
  for (Isa isa : {Isa::Avx2, Isa::Avx512})
    if (kernels::isa_available(isa)) isas.push_back(isa);
  return isas;
}

std::vector<float> random_floats(size_t count, std::mt19937& rng) {
  std::normal_distribution<float> dist;
  std::vector<float> v(count);
  for (auto& x : v) x = dist(rng);
  return v;
}

uint32_t bits_of(float f) { return std::bit_cast<uint32_t>(f); }

TEST(VectorOps, EveryFormGivesThePortableBits) {
  if (simd_isas().empty()) GTEST_SKIP() << "no SIMD form on this processor";
  std::mt19937 rng(11);
  // Lengths around the 16-lane step, and the row counts around the block of
  // four rows that matvec scores at once.
  for (size_t n : {1, 3, 15, 16, 17, 31, 33, 100, 768, 1001}) {
    std::vector<float> a = random_floats(n, rng), b = random_floats(n, rng);
    const float dot = dot_f32(Isa::Portable, a.data(), b.data(), n);
    std::vector<float> axpy = b;
    axpy_f32(Isa::Portable, 0.37f, a.data(), axpy.data(), n);
    for (size_t rows : {1, 4, 7}) {
      std::vector<float> m = random_floats(rows * n, rng);
      std::vector<float> want(rows), got(rows);
      matvec_f32(Isa::Portable, m.data(), rows, n, a.data(), want.data());
      for (size_t j = 0; j < rows; ++j) {
        // A row of the product is the dot product of that row, bit for bit.
        EXPECT_EQ(bits_of(want[j]), bits_of(dot_f32(Isa::Portable, m.data() + j * n, a.data(), n)));
      }
      for (Isa isa : simd_isas()) {
        matvec_f32(isa, m.data(), rows, n, a.data(), got.data());
        for (size_t j = 0; j < rows; ++j)
          EXPECT_EQ(bits_of(got[j]), bits_of(want[j])) << kernels::isa_name(isa) << " n=" << n << " row " << j;
      }
    }
    const float sq = squared_distance_f32(Isa::Portable, a.data(), b.data(), n);
    double exact_sq = 0;
    for (size_t i = 0; i < n; ++i) exact_sq += (double(a[i]) - b[i]) * (double(a[i]) - b[i]);
    EXPECT_NEAR(sq, exact_sq, 1e-5 * exact_sq);
    for (Isa isa : simd_isas()) {
      SCOPED_TRACE(testing::Message() << kernels::isa_name(isa) << " n=" << n);
      EXPECT_EQ(bits_of(dot_f32(isa, a.data(), b.data(), n)), bits_of(dot));
      EXPECT_EQ(bits_of(squared_distance_f32(isa, a.data(), b.data(), n)), bits_of(sq));
      std::vector<float> y = b;
      axpy_f32(isa, 0.37f, a.data(), y.data(), n);
      EXPECT_EQ(std::memcmp(y.data(), axpy.data(), n * sizeof(float)), 0);
    }
  }
}

TEST(VectorOps, WalshHadamardFormsAgreeBitwise) {
  if (simd_isas().empty()) GTEST_SKIP() << "no SIMD form on this processor";
  std::mt19937 rng(13);
  for (size_t len : {1, 2, 4, 8, 16, 32, 1024, 2048}) {
    const std::vector<float> v = random_floats(len, rng);
    std::vector<float> want = v;
    fwht_f32(Isa::Portable, want.data(), len);
    for (Isa isa : simd_isas()) {
      std::vector<float> got = v;
      fwht_f32(isa, got.data(), len);
      EXPECT_EQ(std::memcmp(got.data(), want.data(), len * sizeof(float)), 0)
          << kernels::isa_name(isa) << " len=" << len;
    }
  }
}

// Lane 0 holds the term of coordinate 0, then adds that of coordinate 16
// (in the tail for n = 17, in the vector loop for n = 32). The second term
// is a product whose exact value is halfway between two floats; rounded on
// its own before the addition it gives `unfused`, while a fused
// multiply-add would give another float. Every form must give `unfused`,
// whatever the processor offers.
struct FusionCase {
  const char* kernel;
  float x0, y0, x16, y16;
  float unfused;
};

TEST(VectorOps, ProductsAreRoundedBeforeTheyAreAdded) {
  const float a = 1.0f + 0x1p-12f;  // a * a = 1 + 2^-11 + 2^-24
  const FusionCase cases[] = {
      // -(1 + 2^-11) + round(a * a) = 0; fused it would be 2^-24.
      {"dot", -(1.0f + 0x1p-11f), 1.0f, a, a, 0.0f},
      // (2^-12)^2 + round(a^2) = 2^-24 + (1 + 2^-11), a tie rounding to the
      // even 1 + 2^-11; fused it would be 1 + 2^-11 + 2^-23.
      {"squared_distance", 0x1p-12f, 0.0f, a, 0.0f, 1.0f + 0x1p-11f},
  };
  for (const FusionCase& c : cases) {
    for (size_t n : {17, 32}) {
      std::vector<float> x(n, 0.0f), y(n, 0.0f);
      x[0] = c.x0;
      y[0] = c.y0;
      x[16] = c.x16;
      y[16] = c.y16;
      for (Isa isa : {Isa::Portable, Isa::Avx2, Isa::Avx512}) {
        const float got = std::string_view(c.kernel) == "dot" ? dot_f32(isa, x.data(), y.data(), n)
                                                              : squared_distance_f32(isa, x.data(), y.data(), n);
        EXPECT_EQ(bits_of(got), bits_of(c.unfused)) << c.kernel << " n=" << n << " " << kernels::isa_name(isa);
      }
    }
  }
}

// The naive scan: the largest non-NaN value, and the first index holding it.
std::pair<float, size_t> reference_max(const std::vector<float>& v) {
  float m = -std::numeric_limits<float>::infinity();
  for (float x : v) {
    if (x > m) m = x;
  }
  size_t at = 0;
  while (at < v.size() && !(v[at] == m)) ++at;
  return {m, at};
}

TEST(VectorOps, MaximumSkipsNaNsAndTheFirstEqualIsFound) {
  const float nan = std::numeric_limits<float>::quiet_NaN();
  const float inf = std::numeric_limits<float>::infinity();
  struct Case {
    const char* name;
    std::vector<float> v;
  };
  std::vector<Case> cases = {
      {"empty", {}},
      {"all NaN", std::vector<float>(20, nan)},
      {"all -inf", std::vector<float>(20, -inf)},
      {"NaN first", {nan, 1.0f, 3.0f, 2.0f}},
      {"tie in two lanes", std::vector<float>(40, 0.5f)},
      {"zeros of both signs", {-0.0f, 0.0f, -1.0f, 0.0f, -0.0f}},
      {"inf after NaNs", {nan, nan, nan, nan, nan, nan, nan, nan, nan, inf}},
  };
  // The maximum in every position of a vector of 37 (both 16-lane steps
  // and the tail), with a NaN and a second copy after it.
  for (size_t at : {0, 7, 15, 16, 31, 32, 36}) {
    std::vector<float> v(37);
    for (size_t i = 0; i < v.size(); ++i) v[i] = -static_cast<float>(i % 5);
    v[at] = 2.0f;
    if (at + 1 < v.size()) v[at + 1] = nan;
    if (at + 2 < v.size()) v[at + 2] = 2.0f;
    cases.push_back({"max placed", v});
  }
  std::mt19937 rng(17);
  for (size_t n : {1, 8, 9, 100, 1000}) {
    std::vector<float> v(n);
    for (auto& x : v) x = rng() % 7 == 0 ? nan : static_cast<float>(rng() % 50);  // ties galore
    cases.push_back({"random", v});
  }
  for (const Case& c : cases) {
    const auto [want, at] = reference_max(c.v);
    const float portable = max_ignoring_nan_f32(Isa::Portable, c.v.data(), c.v.size());
    EXPECT_EQ(portable, want) << c.name;
    for (Isa isa : {Isa::Portable, Isa::Avx2, Isa::Avx512}) {
      SCOPED_TRACE(testing::Message() << c.name << " n=" << c.v.size() << " " << kernels::isa_name(isa));
      EXPECT_EQ(bits_of(max_ignoring_nan_f32(isa, c.v.data(), c.v.size())), bits_of(portable));
      EXPECT_EQ(first_equal_f32(isa, c.v.data(), c.v.size(), want), at);
    }
  }
  // A value that is not there gives the length.
  const std::vector<float> v(19, 1.0f);
  for (Isa isa : {Isa::Portable, Isa::Avx2, Isa::Avx512}) EXPECT_EQ(first_equal_f32(isa, v.data(), 19, 2.0f), 19u);
}

// The IEEE half of a float, by exact arithmetic: the nearest of all finite
// halves (ties to the even one), infinity from 65520 on.
uint16_t reference_half(float f) {
  const uint16_t sign = std::signbit(f) ? 0x8000 : 0;
  const double a = std::fabs(static_cast<double>(f));
  if (a >= 65520.0) return sign | 0x7C00;
  // Halves are k * 2^-24 below 2^-14 and m * 2^(e-10) above; scan the
  // exponent for the interval of a and round within it.
  int e = -14;
  while (e < 15 && a >= std::ldexp(1.0, e + 1)) ++e;
  const double step = std::ldexp(1.0, e - 10);
  const double q = a / step;
  double k = std::floor(q);
  const double rest = q - k;
  if (rest > 0.5 || (rest == 0.5 && std::fmod(k, 2.0) == 1.0)) k += 1.0;
  const uint32_t units = static_cast<uint32_t>(k);  // units of step
  if (a < std::ldexp(1.0, -14)) return sign | static_cast<uint16_t>(units);
  // units is 1024..2048 (2048 carries into the next exponent).
  return sign | static_cast<uint16_t>(((e + 15) << 10) + units - 1024);
}

TEST(VectorOps, HalfConversionRoundsToNearestEvenInEveryForm) {
  const float inf = std::numeric_limits<float>::infinity();
  std::vector<float> values = {
      0.0f, -0.0f, 1.0f, -2.5f, 65504.0f, 65519.99f, 65520.0f, 70000.0f, inf, -inf,
      0x1p-14f, 0x1p-24f, 0x1p-25f, 0x1.8p-25f, 0x1p-26f, 0x1.ffcp-15f, 1e-30f, 1.0f + 0x1p-11f,
      1.0f + 0x1.8p-10f, 1.0f + 0x1p-10f + 0x1p-11f, 2049.0f, 2051.0f, 0.333333f,
  };
  std::mt19937 rng(12);
  std::uniform_int_distribution<uint32_t> any_bits;
  while (values.size() < 4099) {
    float f = std::bit_cast<float>(any_bits(rng));
    // Mostly in or near the half range, where rounding decides.
    int exponent;
    f = std::ldexp(std::frexp(f, &exponent), static_cast<int>(rng() % 48) - 30);
    if (!std::isnan(f)) values.push_back(f);
  }
  std::vector<uint16_t> want(values.size());
  for (size_t i = 0; i < values.size(); ++i) want[i] = reference_half(values[i]);
  for (Isa isa : {Isa::Portable, Isa::Avx2, Isa::Avx512}) {
    std::vector<uint16_t> got(values.size());
    f32_to_f16(isa, values.data(), got.data(), values.size());
    for (size_t i = 0; i < values.size(); ++i)
      ASSERT_EQ(got[i], want[i]) << kernels::isa_name(isa) << " value " << values[i];
  }
}

TEST(VectorOps, HalfNaNsAndEveryHalfAgreeAcrossForms) {
  // Every half widens exactly, and narrowing it back gives it again (NaNs
  // come back quieted); the SIMD forms must match the portable bits on all
  // of them, payloads included.
  std::vector<uint16_t> halves(65536);
  for (uint32_t i = 0; i < 65536; ++i) halves[i] = static_cast<uint16_t>(i);
  std::vector<float> wide(halves.size());
  f16_to_f32(Isa::Portable, halves.data(), wide.data(), halves.size());
  std::vector<uint16_t> back(halves.size());
  f32_to_f16(Isa::Portable, wide.data(), back.data(), wide.size());
  for (uint32_t i = 0; i < 65536; ++i) {
    const bool nan = (i & 0x7C00) == 0x7C00 && (i & 0x3FF) != 0;
    EXPECT_EQ(back[i], nan ? (i | 0x200) : i) << std::hex << i;
  }
  std::vector<float> nans = {std::bit_cast<float>(0x7F800001u), std::bit_cast<float>(0xFFC12345u),
                             std::numeric_limits<float>::quiet_NaN(), std::bit_cast<float>(0x7FBFE000u)};
  std::vector<uint16_t> nan_halves(nans.size());
  f32_to_f16(Isa::Portable, nans.data(), nan_halves.data(), nans.size());
  for (uint16_t h : nan_halves) EXPECT_TRUE((h & 0x7E00) == 0x7E00 && (h & 0x3FF) != 0) << std::hex << h;
  for (Isa isa : simd_isas()) {
    std::vector<float> w(halves.size());
    f16_to_f32(isa, halves.data(), w.data(), halves.size());
    EXPECT_EQ(std::memcmp(w.data(), wide.data(), w.size() * sizeof(float)), 0) << kernels::isa_name(isa);
    std::vector<uint16_t> h(nans.size());
    f32_to_f16(isa, nans.data(), h.data(), nans.size());
    EXPECT_EQ(h, nan_halves) << kernels::isa_name(isa);
  }
}

}  // namespace
}  // namespace lumora
