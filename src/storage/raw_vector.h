// Raw-vector slots of live_vectors.bin: one vector per slot at the rerank
// precision, used to rescore the best candidates of a search exactly.
//
// Slot layouts (d = dimension, little-endian):
//   Int8          f32 scale | d x i8            q = round(127 v/scale), [-127, 127]
//   Int4          f32 scale | ceil(d/2) bytes   q = round(7 v/scale), [-8, 7];
//                 element i in the low nibble (even i) or high nibble (odd i)
//   ResidualInt4  as Int4, encoding r = v - max(|v|, 1e-9) * x_hat, x_hat the
//                 MSE reconstruction of the vector's code
//   F16           d x IEEE half (round to nearest even)
//   F32           d x f32
// scale = max |v_i| (NaN ignored), at least 1e-9. Rounding is half away
// from zero.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "util/enums.h"

namespace lumora {

// Bytes per slot; 0 for Disabled (no file).
size_t raw_stride(RerankPrecision precision, size_t d);

// Writes raw_stride bytes. `residual` (d values) is required for
// ResidualInt4 and ignored otherwise; its absence there is an internal error.
void encode_raw(RerankPrecision precision, std::span<const float> v, const float* residual,
                uint8_t* slot);

// d values for every precision except ResidualInt4, whose decoding needs the
// code (see decode_residual_int4 and the engine's rerank).
std::vector<double> decode_raw(RerankPrecision precision, std::span<const uint8_t> slot, size_t d);

// The Int4 nibbles of a ResidualInt4 slot, decoded: r_i = scale * q_i / 7.
std::vector<double> decode_residual_int4(std::span<const uint8_t> slot, size_t d);

// sum_i q_i * r_i over the residual stored in a ResidualInt4 slot.
double residual_dot(std::span<const double> q, std::span<const uint8_t> slot);

// Score of two vectors under the metric; higher is better (L2: minus the
// distance; Cosine: 0 when either norm is 0).
double exact_score(Metric metric, std::span<const double> q, std::span<const double> x);

}  // namespace lumora
