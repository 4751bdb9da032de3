#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstring>
#include <limits>
#include <random>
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
    for (Isa isa : simd_isas()) {
      SCOPED_TRACE(testing::Message() << kernels::isa_name(isa) << " n=" << n);
      EXPECT_EQ(bits_of(dot_f32(isa, a.data(), b.data(), n)), bits_of(dot));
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

TEST(VectorOps, ProductsAreRoundedBeforeTheyAreAdded) {
  // Lane 0 first holds -(1 + 2^-11), then adds (1 + 2^-12)^2 = 1 + 2^-11 +
  // 2^-24. Rounded on its own the product loses 2^-24 (a tie, to even) and
  // the sum is 0; fused with the addition it would be 2^-24. Every form
  // must give the unfused 0, whatever the processor offers.
  const float a = 1.0f + 0x1p-12f;
  std::vector<float> x(17, 0.0f), y(17, 0.0f);
  x[0] = -(1.0f + 0x1p-11f);
  y[0] = 1.0f;
  x[16] = a;
  y[16] = a;
  for (Isa isa : {Isa::Portable, Isa::Avx2, Isa::Avx512}) {
    EXPECT_EQ(dot_f32(isa, x.data(), y.data(), 17), 0.0f) << kernels::isa_name(isa);
  }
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
