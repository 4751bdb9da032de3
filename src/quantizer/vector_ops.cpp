#include "quantizer/vector_ops.h"

#include <immintrin.h>

#include <bit>
#include <cmath>
#include <cstring>
#include <limits>

namespace lumora {

namespace {

constexpr size_t kLanes = kSumLanes;

// The dense kernels are written once, as plain loops over the 16 lanes, and
// compiled into each form by inlining the body into a function carrying that
// form's target attribute: the compiler vectorises the lane loop to the
// unit's width (4 x SSE, 2 x AVX2, 1 x AVX-512 registers) without changing
// any lane's order of additions, so every form gives the same bits.
#define LUMORA_BODY [[gnu::always_inline]] inline

LUMORA_BODY float dot_body(const float* a, const float* b, size_t n) {
  float acc[kLanes] = {};
  size_t i = 0;
  for (; i + kLanes <= n; i += kLanes) {
    for (size_t t = 0; t < kLanes; ++t) acc[t] += a[i + t] * b[i + t];
  }
  for (size_t t = 0; i + t < n; ++t) acc[t] += a[i + t] * b[i + t];
  return fold_lanes(acc);
}

LUMORA_BODY float squared_distance_body(const float* a, const float* b, size_t n) {
  float acc[kLanes] = {};
  size_t i = 0;
  for (; i + kLanes <= n; i += kLanes) {
    for (size_t t = 0; t < kLanes; ++t) {
      const float d = a[i + t] - b[i + t];
      acc[t] += d * d;
    }
  }
  for (size_t t = 0; i + t < n; ++t) {
    const float d = a[i + t] - b[i + t];
    acc[t] += d * d;
  }
  return fold_lanes(acc);
}

// `x > m ? x : m` is what MAXPS computes (the second operand on a NaN or a
// tie).
// Folds the last `rest` (< kLanes) values into the lanes, then takes the
// lanes in order keeping the first of equals.
[[gnu::always_inline]] inline float max_of_lanes(float* acc, const float* v, size_t rest) {
  for (size_t t = 0; t < rest; ++t) acc[t] = v[t] > acc[t] ? v[t] : acc[t];
  float m = acc[0];
  for (size_t t = 1; t < kLanes; ++t) m = acc[t] > m ? acc[t] : m;
  return m;
}

LUMORA_BODY float max_ignoring_nan_body(const float* v, size_t n) {
  float acc[kLanes];
  for (float& a : acc) a = -std::numeric_limits<float>::infinity();
  size_t i = 0;
  for (; i + kLanes <= n; i += kLanes) {
    for (size_t t = 0; t < kLanes; ++t) acc[t] = v[i + t] > acc[t] ? v[i + t] : acc[t];
  }
  return max_of_lanes(acc, v + i, n - i);
}

LUMORA_BODY void axpy_body(float alpha, const float* x, float* y, size_t n) {
  for (size_t i = 0; i < n; ++i) y[i] += alpha * x[i];
}

// Four rows at a time: each row's lanes add in the same order as dot_body,
// but four independent chains keep the adder busy where one row's chains
// would wait on each other.
constexpr size_t kRowBlock = 4;

LUMORA_BODY void matvec_body(const float* m, size_t rows, size_t cols, const float* x, float* y) {
  size_t j = 0;
  for (; j + kRowBlock <= rows; j += kRowBlock) {
    float acc[kRowBlock][kLanes] = {};
    const float* r0 = m + j * cols;
    size_t i = 0;
    for (; i + kLanes <= cols; i += kLanes) {
      for (size_t r = 0; r < kRowBlock; ++r) {
        for (size_t t = 0; t < kLanes; ++t) acc[r][t] += r0[r * cols + i + t] * x[i + t];
      }
    }
    for (size_t r = 0; r < kRowBlock; ++r) {
      for (size_t t = 0; i + t < cols; ++t) acc[r][t] += r0[r * cols + i + t] * x[i + t];
      y[j + r] = fold_lanes(acc[r]);
    }
  }
  for (; j < rows; ++j) y[j] = dot_body(m + j * cols, x, cols);
}

// Unnormalised Walsh-Hadamard butterflies over a power-of-two length. Each
// output is one addition or subtraction of two values, so vectorising
// changes nothing in the result.
LUMORA_BODY void fwht_body(float* v, size_t len) {
  // The first three levels work within groups of eight; the rest are long
  // contiguous butterflies the compiler vectorises.
  size_t h = 1;
  for (; h < len && h < 8; h <<= 1) {
    for (size_t s = 0; s < len; s += 2 * h) {
      for (size_t i = s; i < s + h; ++i) {
        float a = v[i], b = v[i + h];
        v[i] = a + b;
        v[i + h] = a - b;
      }
    }
  }
  for (; h < len; h <<= 1) {
    for (size_t s = 0; s < len; s += 2 * h) {
      float* lo = v + s;
      float* hi = v + s + h;
      for (size_t i = 0; i < h; ++i) {
        float a = lo[i], b = hi[i];
        lo[i] = a + b;
        hi[i] = a - b;
      }
    }
  }
}

// ------------------------------------------------------------ half floats

uint16_t half_from_float(float value) {
  uint32_t x = std::bit_cast<uint32_t>(value);
  const uint16_t sign = static_cast<uint16_t>((x >> 16) & 0x8000u);
  x &= 0x7FFFFFFFu;
  if (x > 0x7F800000u) return sign | 0x7E00u | static_cast<uint16_t>((x >> 13) & 0x3FFu);  // NaN
  if (x >= 0x47800000u) return sign | 0x7C00u;  // 2^16 and above, infinity included
  if (x < 0x38800000u) {
    // Below the smallest normal half (2^-14): adding 0.5 lines the half's
    // subnormal step (2^-24) up with the float's last mantissa bit, so the
    // float addition itself rounds to nearest even.
    const float shifted = std::bit_cast<float>(x) + 0.5f;
    return sign | static_cast<uint16_t>(std::bit_cast<uint32_t>(shifted) - 0x3F000000u);
  }
  // Normal: rebias the exponent and round the 13 dropped bits to nearest
  // even; a carry out of the mantissa rightly bumps the exponent, up to
  // infinity for [65520, 65536).
  const uint32_t odd = (x >> 13) & 1u;
  x += 0xC8000FFFu + odd;  // (15 - 127) << 23, plus 0xFFF
  return sign | static_cast<uint16_t>(x >> 13);
}

float float_from_half(uint16_t h) {
  const uint32_t sign = uint32_t{h & 0x8000u} << 16;
  const uint32_t exp = (h >> 10) & 0x1Fu;
  const uint32_t mant = h & 0x3FFu;
  if (exp == 0) {
    const float magnitude = static_cast<float>(mant) * 0x1p-24f;  // exact
    return std::bit_cast<float>(std::bit_cast<uint32_t>(magnitude) | sign);
  }
  if (exp == 31) {
    return std::bit_cast<float>(sign | 0x7F800000u | (mant << 13) | (mant != 0 ? 0x00400000u : 0u));
  }
  return std::bit_cast<float>(sign | ((exp + 112) << 23) | (mant << 13));
}

void f32_to_f16_portable(const float* in, uint16_t* out, size_t n) {
  for (size_t i = 0; i < n; ++i) out[i] = half_from_float(in[i]);
}

void f16_to_f32_portable(const uint16_t* in, float* out, size_t n) {
  for (size_t i = 0; i < n; ++i) out[i] = float_from_half(in[i]);
}

// ------------------------------------------------------------------ forms

float dot_portable(const float* a, const float* b, size_t n) { return dot_body(a, b, n); }
LUMORA_TARGET_AVX2 float dot_avx2(const float* a, const float* b, size_t n) { return dot_body(a, b, n); }
LUMORA_TARGET_AVX512 float dot_avx512(const float* a, const float* b, size_t n) { return dot_body(a, b, n); }

void axpy_portable(float alpha, const float* x, float* y, size_t n) { axpy_body(alpha, x, y, n); }
LUMORA_TARGET_AVX2 void axpy_avx2(float alpha, const float* x, float* y, size_t n) { axpy_body(alpha, x, y, n); }
LUMORA_TARGET_AVX512 void axpy_avx512(float alpha, const float* x, float* y, size_t n) {
  axpy_body(alpha, x, y, n);
}

void matvec_portable(const float* m, size_t rows, size_t cols, const float* x, float* y) {
  matvec_body(m, rows, cols, x, y);
}
LUMORA_TARGET_AVX2 void matvec_avx2(const float* m, size_t rows, size_t cols, const float* x, float* y) {
  matvec_body(m, rows, cols, x, y);
}
LUMORA_TARGET_AVX512 void matvec_avx512(const float* m, size_t rows, size_t cols, const float* x, float* y) {
  matvec_body(m, rows, cols, x, y);
}

float squared_distance_portable(const float* a, const float* b, size_t n) {
  return squared_distance_body(a, b, n);
}
LUMORA_TARGET_AVX2 float squared_distance_avx2(const float* a, const float* b, size_t n) {
  return squared_distance_body(a, b, n);
}
LUMORA_TARGET_AVX512 float squared_distance_avx512(const float* a, const float* b, size_t n) {
  return squared_distance_body(a, b, n);
}

float max_ignoring_nan_portable(const float* v, size_t n) { return max_ignoring_nan_body(v, n); }

// The compiler keeps the lane loop's IEEE max scalar, so the SIMD forms
// spell it out: MAXPS(x, m) is x > m ? x : m lane by lane, the lane loop's
// very expression, and the last partial step and the final pass over the
// lanes are the lane loop's own.
LUMORA_TARGET_AVX2 float max_ignoring_nan_avx2(const float* v, size_t n) {
  __m256 lo = _mm256_set1_ps(-std::numeric_limits<float>::infinity()), hi = lo;
  size_t i = 0;
  for (; i + kLanes <= n; i += kLanes) {
    lo = _mm256_max_ps(_mm256_loadu_ps(v + i), lo);
    hi = _mm256_max_ps(_mm256_loadu_ps(v + i + 8), hi);
  }
  float acc[kLanes];
  _mm256_storeu_ps(acc, lo);
  _mm256_storeu_ps(acc + 8, hi);
  return max_of_lanes(acc, v + i, n - i);
}

LUMORA_TARGET_AVX512 float max_ignoring_nan_avx512(const float* v, size_t n) {
  __m512 m = _mm512_set1_ps(-std::numeric_limits<float>::infinity());
  size_t i = 0;
  for (; i + kLanes <= n; i += kLanes) m = _mm512_max_ps(_mm512_loadu_ps(v + i), m);
  float acc[kLanes];
  _mm512_storeu_ps(acc, m);
  return max_of_lanes(acc, v + i, n - i);
}

size_t first_equal_portable(const float* v, size_t n, float value) {
  size_t i = 0;
  while (i < n && v[i] != value) ++i;
  return i;
}

// Eight compares per step; the scan stops at the first group holding a match.
LUMORA_TARGET_AVX2 size_t first_equal_avx2(const float* v, size_t n, float value) {
  const __m256 x = _mm256_set1_ps(value);
  size_t i = 0;
  for (; i + 8 <= n; i += 8) {
    const int mask = _mm256_movemask_ps(_mm256_cmp_ps(_mm256_loadu_ps(v + i), x, _CMP_EQ_OQ));
    if (mask != 0) return i + static_cast<size_t>(std::countr_zero(static_cast<unsigned>(mask)));
  }
  return i + first_equal_portable(v + i, n - i, value);
}

void fwht_portable(float* v, size_t len) { fwht_body(v, len); }
LUMORA_TARGET_AVX2 void fwht_avx2(float* v, size_t len) { fwht_body(v, len); }
LUMORA_TARGET_AVX512 void fwht_avx512(float* v, size_t len) { fwht_body(v, len); }

// F16C converts eight values per instruction with the same rounding as the
// portable form; the remainder goes through the scalar instruction.
LUMORA_TARGET_AVX2 void f32_to_f16_avx2(const float* in, uint16_t* out, size_t n) {
  size_t i = 0;
  for (; i + 8 <= n; i += 8) {
    __m128i h = _mm256_cvtps_ph(_mm256_loadu_ps(in + i), _MM_FROUND_TO_NEAREST_INT | _MM_FROUND_NO_EXC);
    _mm_storeu_si128(reinterpret_cast<__m128i*>(out + i), h);
  }
  for (; i < n; ++i) out[i] = _cvtss_sh(in[i], _MM_FROUND_TO_NEAREST_INT | _MM_FROUND_NO_EXC);
}

LUMORA_TARGET_AVX2 void f16_to_f32_avx2(const uint16_t* in, float* out, size_t n) {
  size_t i = 0;
  for (; i + 8 <= n; i += 8) {
    __m128i h = _mm_loadu_si128(reinterpret_cast<const __m128i*>(in + i));
    _mm256_storeu_ps(out + i, _mm256_cvtph_ps(h));
  }
  for (; i < n; ++i) out[i] = _cvtsh_ss(in[i]);
}

#undef LUMORA_BODY

}  // namespace

float fold_lanes(float* acc) {
  for (size_t w = kLanes / 2; w >= 1; w /= 2) {
    for (size_t i = 0; i < w; ++i) acc[i] += acc[i + w];
  }
  return acc[0];
}

float dot_f32(kernels::Isa isa, const float* a, const float* b, size_t n) {
  switch (kernels::runnable(isa)) {
    case kernels::Isa::Avx512: return dot_avx512(a, b, n);
    case kernels::Isa::Avx2: return dot_avx2(a, b, n);
    case kernels::Isa::Portable: break;
  }
  return dot_portable(a, b, n);
}

float squared_distance_f32(kernels::Isa isa, const float* a, const float* b, size_t n) {
  switch (kernels::runnable(isa)) {
    case kernels::Isa::Avx512: return squared_distance_avx512(a, b, n);
    case kernels::Isa::Avx2: return squared_distance_avx2(a, b, n);
    case kernels::Isa::Portable: break;
  }
  return squared_distance_portable(a, b, n);
}

float max_ignoring_nan_f32(kernels::Isa isa, const float* v, size_t n) {
  switch (kernels::runnable(isa)) {
    case kernels::Isa::Avx512: return max_ignoring_nan_avx512(v, n);
    case kernels::Isa::Avx2: return max_ignoring_nan_avx2(v, n);
    case kernels::Isa::Portable: break;
  }
  return max_ignoring_nan_portable(v, n);
}

// The scan ends at the first match, usually early: a wider form would not pay.
size_t first_equal_f32(kernels::Isa isa, const float* v, size_t n, float value) {
  if (kernels::runnable(isa) != kernels::Isa::Portable) return first_equal_avx2(v, n, value);
  return first_equal_portable(v, n, value);
}

void axpy_f32(kernels::Isa isa, float alpha, const float* x, float* y, size_t n) {
  switch (kernels::runnable(isa)) {
    case kernels::Isa::Avx512: return axpy_avx512(alpha, x, y, n);
    case kernels::Isa::Avx2: return axpy_avx2(alpha, x, y, n);
    case kernels::Isa::Portable: break;
  }
  axpy_portable(alpha, x, y, n);
}

void matvec_f32(kernels::Isa isa, const float* m, size_t rows, size_t cols, const float* x, float* y) {
  switch (kernels::runnable(isa)) {
    case kernels::Isa::Avx512: return matvec_avx512(m, rows, cols, x, y);
    case kernels::Isa::Avx2: return matvec_avx2(m, rows, cols, x, y);
    case kernels::Isa::Portable: break;
  }
  matvec_portable(m, rows, cols, x, y);
}

void fwht_f32(kernels::Isa isa, float* v, size_t len) {
  switch (kernels::runnable(isa)) {
    case kernels::Isa::Avx512: return fwht_avx512(v, len);
    case kernels::Isa::Avx2: return fwht_avx2(v, len);
    case kernels::Isa::Portable: break;
  }
  fwht_portable(v, len);
}

// Eight halves per instruction is already memory-bound, so the AVX-512 form
// is the AVX2 one.
void f32_to_f16(kernels::Isa isa, const float* in, uint16_t* out, size_t n) {
  if (kernels::runnable(isa) != kernels::Isa::Portable) return f32_to_f16_avx2(in, out, n);
  f32_to_f16_portable(in, out, n);
}

void f16_to_f32(kernels::Isa isa, const uint16_t* in, float* out, size_t n) {
  if (kernels::runnable(isa) != kernels::Isa::Portable) return f16_to_f32_avx2(in, out, n);
  f16_to_f32_portable(in, out, n);
}

void matvec_transposed_f32(const float* m, size_t rows, size_t cols, const float* y, float* x) {
  std::memset(x, 0, cols * sizeof(float));
  const kernels::Isa isa = kernels::best_isa();
  for (size_t j = 0; j < rows; ++j) axpy_f32(isa, y[j], m + j * cols, x, cols);
}

double norm_f64(std::span<const float> v) {
  double s = 0.0;
  for (float x : v) s += static_cast<double>(x) * x;
  return std::sqrt(s);
}

double norm_f64(std::span<const double> v) {
  double s = 0.0;
  for (double x : v) s += x * x;
  return std::sqrt(s);
}

bool finite_in_f32(std::span<const float> v) {
  for (float x : v) {
    if (!std::isfinite(x)) return false;
  }
  return std::isfinite(static_cast<float>(norm_f64(v)));
}

}  // namespace lumora
