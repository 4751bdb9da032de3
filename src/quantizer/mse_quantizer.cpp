/*
 * Quantizes vectors by rotating them and rounding each rotated coordinate to a scalar codebook.
 * The two constructors choose the rotation kind: a dense matrix with n = d, or SRHT signs with n =
 * next_pow2(d). Whether rotation_matrix is present decides the path in both rotate and
 * dequantize_f32, so the forward and inverse steps always use the same kind. quantize_rotated
 * picks the nearest level for each rotated coordinate. pack/unpack move indices to and from b-bit
 * byte streams. build_lookup_table expands a rotated query into the n x L table of
 * centroid-times-coordinate products.
 */
#include "quantizer/mse_quantizer.h"

#include "quantizer/bit_packing.h"
#include "quantizer/code_kernels.h"
#include "quantizer/codebook.h"
#include "quantizer/rotation.h"
#include "quantizer/vector_ops.h"
#include "util/error.h"
#include "util/format.h"

namespace lumora {

namespace {

// The codebook is built in double precision for b bits and n coordinates, then narrowed to float,
// so every later lookup works in float32.
std::vector<float> codebook_f32(uint64_t b, uint64_t n) {
  std::vector<double> levels = build_codebook(b, n);
  return std::vector<float>(levels.begin(), levels.end());
}

}  // namespace

MseQuantizer MseQuantizer::new_dense(uint64_t d, uint64_t b, uint64_t seed) {
  MseQuantizer q;
  q.d = d;
  q.n = d;
  q.b = b;
  q.centroids = codebook_f32(b, q.n);
  q.rotation_matrix = haar_rotation(d, seed);
  return q;
}

MseQuantizer MseQuantizer::new_srht(uint64_t d, uint64_t b, uint64_t seed) {
  MseQuantizer q;
  q.d = d;
  // SRHT needs a power-of-two length, so the rotated vector is padded, for example d = 100 gives n
  // = 128.
  q.n = next_pow2(d);
  q.b = b;
  q.rotation_signs = srht_signs(q.n, seed);
  q.centroids = codebook_f32(b, q.n);
  return q;
}

void MseQuantizer::rotate(const float* x, float* y) const {
  // The presence of the dense matrix, not a separate flag, selects the rotation, matching the
  // choice made in dequantize_f32.
  if (rotation_matrix) {
    matvec_f32(rotation_matrix->data(), n, d, x, y);
  } else {
    srht_forward(x, d, rotation_signs.data(), rotation_signs.size(), n, y);
  }
}

std::vector<float> MseQuantizer::rotate(std::span<const float> x) const {
  LUMORA_CHECK(x.size() == d, "rotate: x must have d values");
  std::vector<float> y(n);
  rotate(x.data(), y.data());
  return y;
}

void MseQuantizer::quantize_rotated(const float* y, uint16_t* idx) const {
  kernels::nearest_levels(y, n, centroids.data(), centroids.size(), idx);
}

std::vector<uint16_t> MseQuantizer::quantize_rotated(std::span<const float> y) const {
  LUMORA_CHECK(y.size() == n, "quantize_rotated: y must have n values");
  std::vector<uint16_t> idx(n);
  quantize_rotated(y.data(), idx.data());
  return idx;
}

void MseQuantizer::dequantize_f32(const uint16_t* idx, float* out) const {
  const size_t levels = centroids.size();
  // Per-thread scratch avoids an allocation on each call, and concurrent callers on different
  // threads never share it.
  thread_local std::vector<float> yhat;
  yhat.resize(n);
  for (size_t j = 0; j < n; ++j) {
    // Each index is checked before the lookup, so a damaged code raises an internal failure
    // instead of reading past centroids.
    if (idx[j] >= levels) {
      internal_failure(strfmt("dequantize: index {} at coordinate {} is outside the {} codebook levels",
                              idx[j], j, levels));
    }
    yhat[j] = centroids[idx[j]];
  }
  if (rotation_matrix) {
    // The transposed product maps the n levels back to d values, undoing the forward matvec in
    // rotate.
    matvec_transposed_f32(rotation_matrix->data(), n, d, yhat.data(), out);
  } else {
    srht_inverse(yhat.data(), n, rotation_signs.data(), rotation_signs.size(), d, out);
  }
}

std::vector<double> MseQuantizer::dequantize(std::span<const uint16_t> idx) const {
  if (idx.size() != n) internal_failure(strfmt("dequantize: idx.len() must equal quantizer.n ({})", n));
  std::vector<float> x(d);
  dequantize_f32(idx.data(), x.data());
  // The work is done in float32 and only widened to double at the end, so this matches
  // dequantize_f32 bit for bit.
  return std::vector<double>(x.begin(), x.end());
}

std::vector<uint8_t> MseQuantizer::pack_mse_indices(std::span<const uint16_t> idx) const {
  if (idx.size() != n) {
    internal_failure(strfmt("pack_mse_indices: indices.len() must equal quantizer.n ({})", n));
  }
  // packed_bytes() is ceil(n*b/8), for example n = 128 and b = 3 gives 48 bytes.
  std::vector<uint8_t> out(packed_bytes());
  pack_indices(idx.data(), n, static_cast<unsigned>(b), out.data());
  return out;
}

void MseQuantizer::unpack_mse_indices(std::span<const uint8_t> packed, std::span<uint16_t> out) const {
  if (packed.size() != packed_bytes()) {
    internal_failure(strfmt("unpack_mse_indices: packed.len() must equal ceil(n*b/8) ({})", packed_bytes()));
  }
  // out may be longer than n; only its first n entries are written.
  if (out.size() < n) {
    internal_failure(strfmt("unpack_mse_indices: out.len() must be at least quantizer.n ({})", n));
  }
  unpack_indices(packed.data(), n, static_cast<unsigned>(b), out.data());
}

LookupTable MseQuantizer::build_lookup_table(std::span<const double> q) const {
  // The double query is narrowed to float first, so both overloads build identical tables.
  std::vector<float> qf(q.begin(), q.end());
  return build_lookup_table(std::span<const float>(qf));
}

LookupTable MseQuantizer::build_lookup_table(std::span<const float> q) const {
  LookupTable t;
  t.rotated_query = rotate(q);
  const size_t levels = centroids.size();
  // The table is row-major n x L, for example with L = 16 the row for coordinate j starts at j*16.
  t.table.resize(n * levels);
  for (size_t j = 0; j < n; ++j) {
    float* row = t.table.data() + j * levels;
    const float rq = t.rotated_query[j];
    for (size_t k = 0; k < levels; ++k) row[k] = centroids[k] * rq;
  }
  return t;
}

}  // namespace lumora
