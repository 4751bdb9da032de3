/*
 * Encodes one vector into a fixed-size rerank slot at a chosen precision, decodes it back to
 * doubles, and scores decoded vectors exactly. raw_stride gives the slot size that encode_raw
 * fills, and decode_raw, decode_residual_int4 and residual_dot check the slot against it before
 * reading. The quantized precisions store a leading f32 scale from scale_of, so a stored integer
 * decodes as scale times the integer, divided by 127 (Int8) or 7 (Int4). ResidualInt4 is laid out
 * exactly like Int4 but holds a caller-supplied residual, so it is read only through
 * decode_residual_int4 or residual_dot.
 */
#include "storage/raw_vector.h"

#include <algorithm>
#include <cmath>
#include <cstring>

#include "quantizer/vector_ops.h"
#include "util/error.h"

namespace lumora {

namespace {

// Floor for the scale, so that an all-zero or all-NaN vector is divided by a positive number
// rather than by 0 when quantized.
constexpr float kMinScale = 1e-9f;

// Returns the largest absolute value and skips NaNs: {0.5, -2, NaN} gives 2, while an empty or
// all-zero vector gives kMinScale.
float scale_of(std::span<const float> v) {
  float m = 0.0f;
  for (float x : v) {
    if (!std::isnan(x)) m = std::max(m, std::fabs(x));
  }
  return std::max(m, kMinScale);
}

// Packs v as the scale followed by two signed 4-bit values per byte; with scale 2, v_i = -2
// becomes round(-7) = -7 and v_i = 1 becomes round(3.5) = 4.
void encode_int4(std::span<const float> v, uint8_t* slot) {
  float scale = scale_of(v);
  std::memcpy(slot, &scale, 4);
  size_t bytes = (v.size() + 1) / 2;
  // The nibble bytes are filled by OR, so they must start at zero; with an odd d, the last byte's
  // high nibble stays 0.
  std::memset(slot + 4, 0, bytes);
  for (size_t i = 0; i < v.size(); ++i) {
    // Dividing by the largest magnitude keeps the ratio within [-1, 1], so results normally fall
    // in [-7, 7]; -8 is only the smallest value a signed nibble can hold.
    float q = std::clamp(std::round(7.0f * (v[i] / scale)), -8.0f, 7.0f);
    // Masking keeps the low 4 bits of the two's-complement value, so -7 becomes 0x9 and 4 stays
    // 0x4.
    auto nibble = static_cast<uint8_t>(static_cast<int8_t>(q) & 0x0F);
    // Even indices go to the low nibble and odd indices to the high one, which is the order
    // int4_at reads them back.
    slot[4 + i / 2] |= (i % 2 == 0) ? nibble : static_cast<uint8_t>(nibble << 4);
  }
}

// The scale is copied out with memcpy, so the slot needs no float alignment.
float load_scale(std::span<const uint8_t> slot) {
  LUMORA_CHECK(slot.size() >= 4, "raw slot shorter than its scale");
  float scale;
  std::memcpy(&scale, slot.data(), 4);
  return scale;
}

// Sign-extends nibble i. A low nibble is shifted to the top of a signed byte and arithmetically
// shifted back down; a high nibble is shifted down directly. For byte 0x09 and even i, 0x90 as
// int8 is -112, and -112 >> 4 is -7.
inline int int4_at(const uint8_t* bytes, size_t i) {
  auto byte = static_cast<int8_t>(bytes[i / 2]);
  if (i % 2 == 0) return static_cast<int8_t>(static_cast<uint8_t>(byte << 4)) >> 4;
  return byte >> 4;
}

}  // namespace

// Int8 and Int4 slots also carry the 4-byte scale; d = 5 gives 9 bytes for Int8 and 3 + 4 = 7 for
// Int4 and ResidualInt4.
size_t raw_stride(RerankPrecision precision, size_t d) {
  switch (precision) {
    case RerankPrecision::Disabled: return 0;
    case RerankPrecision::Int8: return d + 4;
    case RerankPrecision::Int4:
    case RerankPrecision::ResidualInt4: return (d + 1) / 2 + 4;
    case RerankPrecision::F16: return 2 * d;
    case RerankPrecision::F32: return 4 * d;
  }
  // Reached only for a value outside the enumerators listed above.
  return 0;
}

void encode_raw(RerankPrecision precision, std::span<const float> v, const float* residual,
                uint8_t* slot) {
  switch (precision) {
    case RerankPrecision::Disabled: return;
    // Same scheme as Int4 with 127 steps on each side: scale 2 and v_i = 1 give round(63.5) = 64.
    case RerankPrecision::Int8: {
      float scale = scale_of(v);
      std::memcpy(slot, &scale, 4);
      for (size_t i = 0; i < v.size(); ++i) {
        float q = std::clamp(std::round(127.0f * (v[i] / scale)), -127.0f, 127.0f);
        slot[4 + i] = static_cast<uint8_t>(static_cast<int8_t>(q));
      }
      return;
    }
    case RerankPrecision::Int4: encode_int4(v, slot); return;
    case RerankPrecision::ResidualInt4:
      // Only the residual is stored, not v, and it is read as v.size() values.
      if (residual == nullptr) internal_failure("ResidualInt4 requires precomputed_residual");
      encode_int4(std::span<const float>(residual, v.size()), slot);
      return;
    case RerankPrecision::F16: {
      // The halves are built in a separate buffer and copied in with memcpy, so the slot needs no
      // 2-byte alignment.
      std::vector<uint16_t> halves(v.size());
      f32_to_f16(v.data(), halves.data(), v.size());
      std::memcpy(slot, halves.data(), 2 * v.size());
      return;
    }
    case RerankPrecision::F32: std::memcpy(slot, v.data(), 4 * v.size()); return;
  }
}

std::vector<double> decode_raw(RerankPrecision precision, std::span<const uint8_t> slot, size_t d) {
  // Checks against the same stride that encode_raw fills, so every read below stays inside the
  // slot.
  LUMORA_CHECK(slot.size() >= raw_stride(precision, d), "raw slot shorter than its stride");
  std::vector<double> out(d);
  switch (precision) {
    // A ResidualInt4 slot holds a residual, not the vector, so it has no meaning on its own here.
    case RerankPrecision::Disabled:
    case RerankPrecision::ResidualInt4:
      internal_failure("decode_raw: this precision has no standalone decoding");
    case RerankPrecision::Int8: {
      double scale = load_scale(slot);
      // Inverse of the Int8 encoding: 64 with scale 2 decodes to 2 * 64 / 127, about 1.008.
      for (size_t i = 0; i < d; ++i) out[i] = scale * static_cast<int8_t>(slot[4 + i]) / 127.0;
      break;
    }
    case RerankPrecision::Int4: {
      double scale = load_scale(slot);
      // Inverse of the Int4 encoding: -7 with scale 2 decodes to -2 exactly, and 4 decodes to 8/7
      // rather than the 1 that was encoded.
      for (size_t i = 0; i < d; ++i) out[i] = scale * int4_at(slot.data() + 4, i) / 7.0;
      break;
    }
    case RerankPrecision::F16: {
      std::vector<uint16_t> halves(d);
      std::vector<float> values(d);
      std::memcpy(halves.data(), slot.data(), 2 * d);
      f16_to_f32(halves.data(), values.data(), d);
      // The floats are widened to double during the copy.
      std::copy(values.begin(), values.end(), out.begin());
      break;
    }
    case RerankPrecision::F32:
      for (size_t i = 0; i < d; ++i) {
        float f;
        std::memcpy(&f, slot.data() + 4 * i, 4);
        out[i] = f;
      }
      break;
  }
  return out;
}

// Returns the residual itself and leaves combining it with the code to the caller.
std::vector<double> decode_residual_int4(std::span<const uint8_t> slot, size_t d) {
  LUMORA_CHECK(slot.size() >= (d + 1) / 2 + 4, "raw slot shorter than its stride");
  double scale = load_scale(slot);
  std::vector<double> out(d);
  for (size_t i = 0; i < d; ++i) out[i] = scale * int4_at(slot.data() + 4, i) / 7.0;
  return out;
}

// Accumulates q_i times the raw nibble and applies scale / 7 once at the end. The result equals
// the dot product with decode_residual_int4's output without building that vector; q.size() serves
// as the dimension.
double residual_dot(std::span<const double> q, std::span<const uint8_t> slot) {
  LUMORA_CHECK(slot.size() >= (q.size() + 1) / 2 + 4, "raw slot shorter than its stride");
  double scale = load_scale(slot);
  double acc = 0.0;
  for (size_t i = 0; i < q.size(); ++i) acc += q[i] * int4_at(slot.data() + 4, i);
  return acc * scale / 7.0;
}

double exact_score(Metric metric, std::span<const double> q, std::span<const double> x) {
  // Vectors of different lengths are scored over their common prefix only.
  size_t n = std::min(q.size(), x.size());
  switch (metric) {
    case Metric::Ip: {
      double s = 0.0;
      for (size_t i = 0; i < n; ++i) s += q[i] * x[i];
      return s;
    }
    case Metric::Cosine: {
      double s = 0.0, qq = 0.0, xx = 0.0;
      for (size_t i = 0; i < n; ++i) {
        s += q[i] * x[i];
        qq += q[i] * q[i];
        xx += x[i] * x[i];
      }
      // A zero vector has no direction, so 0 is returned instead of dividing by zero.
      if (qq == 0.0 || xx == 0.0) return 0.0;
      return s / (std::sqrt(qq) * std::sqrt(xx));
    }
    case Metric::L2: {
      double s = 0.0;
      for (size_t i = 0; i < n; ++i) {
        double t = q[i] - x[i];
        s += t * t;
      }
      // Negated so that, as with the other metrics, a larger score means closer: a distance of 3
      // scores -3.
      return -std::sqrt(s);
    }
  }
  return 0.0;
}

}  // namespace lumora
