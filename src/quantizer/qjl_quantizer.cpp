/*
 * Builds the random projection used for the residual sketch and applies it in both directions. The
 * projection is either a dense Gaussian matrix or SRHT signs. project() maps d values to n.
 * sketch() keeps only the signs of that projection as bits. reconstruct() maps the signs back
 * through the transposed matrix or the inverse transform and scales the result by gamma. Bits can
 * only be read back by a quantizer holding the same matrix or signs that produced them.
 */
#include "quantizer/qjl_quantizer.h"

#include <cmath>
#include <cstring>
#include <numbers>

#include "quantizer/rotation.h"
#include "quantizer/vector_ops.h"
#include "util/error.h"
#include "util/format.h"

namespace lumora {

namespace {
constexpr float kSqrtHalfPi = 1.2533141f;

float inv_sqrt(uint64_t m) { return 1.0f / std::sqrt(static_cast<float>(m)); }
}  // namespace

QjlQuantizer QjlQuantizer::new_dense(uint64_t d, uint64_t seed) {
  QjlQuantizer q;
  q.d = d;
  q.n = d;
  q.projection_matrix = gaussian_matrix(d, seed);
  return q;
}

// The SRHT pads to a power of two: d = 100 gives n = 128 and 128 signs, so there are more sign
// bits than input values.
QjlQuantizer QjlQuantizer::new_srht(uint64_t d, uint64_t seed) {
  QjlQuantizer q;
  q.d = d;
  q.n = next_pow2(d);
  q.projection_signs = srht_signs(q.n, seed);
  return q;
}

QjlQuantizer QjlQuantizer::placeholder(uint64_t d) {
  QjlQuantizer q;
  q.d = d;
  q.n = d;
  return q;
}

float QjlQuantizer::qjl_constant() const {
  return kSqrtHalfPi / std::sqrt(static_cast<float>(is_dense() ? d : n));
}

void QjlQuantizer::project(const float* v, float* out) const {
  if (projection_matrix) {
    const float scale = inv_sqrt(n);
    const float* s = projection_matrix->data();
    // Row i of the row-major matrix starts at i*d; each output is that row's dot product with v,
    // scaled by 1/sqrt(n).
    for (size_t i = 0; i < n; ++i) out[i] = scale * dot_f32(s + i * d, v, d);
  } else {
    srht_forward(v, d, projection_signs.data(), projection_signs.size(), n, out);
  }
}

std::vector<float> QjlQuantizer::project(std::span<const float> v) const {
  LUMORA_CHECK(v.size() == d, "project: v must have d values");
  std::vector<float> out(n);
  project(v.data(), out.data());
  return out;
}

void sign_bits(const float* p, size_t n, uint8_t* out) {
  // Cleared first because the loop only sets bits; with n = 10 this clears 2 bytes, and j = 9
  // lands in byte 1, bit 1.
  std::memset(out, 0, (n + 7) / 8);
  for (size_t j = 0; j < n; ++j) {
    if (p[j] >= 0.0f) out[j / 8] |= static_cast<uint8_t>(1u << (j % 8));
  }
}

std::vector<uint8_t> QjlQuantizer::sketch(std::span<const double> r) const {
  if (r.size() != d) internal_failure(strfmt("sketch: r.len() must equal d ({})", d));
  std::vector<float> rf(r.begin(), r.end());
  std::vector<float> p(n);
  project(rf.data(), p.data());
  std::vector<uint8_t> bits(sign_bytes());
  sign_bits(p.data(), n, bits.data());
  return bits;
}

void QjlQuantizer::reconstruct_f32(const uint8_t* bits, double gamma, float* out) const {
  std::vector<float> s(n);
  // A set bit becomes +1 and a clear bit -1, mirroring sign_bits, where p >= 0 sets the bit.
  for (size_t j = 0; j < n; ++j) s[j] = ((bits[j / 8] >> (j % 8)) & 1) ? 1.0f : -1.0f;
  if (projection_matrix) {
    matvec_transposed_f32(projection_matrix->data(), n, d, s.data(), out);
    const float scale = inv_sqrt(n);
    for (size_t k = 0; k < d; ++k) out[k] *= scale;
  } else {
    srht_inverse(s.data(), n, projection_signs.data(), projection_signs.size(), d, out);
  }
  // The result is gamma * sqrt(pi/(2n)) * (transform of the signs), applied after the dense path's
  // 1/sqrt(n) scaling.
  const float c = std::sqrt(std::numbers::pi_v<float> / (2.0f * static_cast<float>(n)));
  const float scaled_gamma = c * static_cast<float>(gamma);
  for (size_t k = 0; k < d; ++k) out[k] = scaled_gamma * out[k];
}

std::vector<double> QjlQuantizer::reconstruct(std::span<const uint8_t> bits, double gamma) const {
  if (bits.size() != sign_bytes()) {
    internal_failure(strfmt("reconstruct: qjl.len() must equal ceil(n/8) ({})", sign_bytes()));
  }
  std::vector<float> out(d);
  reconstruct_f32(bits.data(), gamma, out.data());
  return std::vector<double>(out.begin(), out.end());
}

}  // namespace lumora
