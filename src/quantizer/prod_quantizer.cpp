/*
 * Encodes vectors as scalar-codebook indices plus, outside fast mode, a one-bit sign sketch of the
 * reconstruction residual with its norm gamma. In fast mode the MSE part takes every bit.
 * Otherwise one bit goes to the sketch. Single vectors flow through rotate, quantize_rotated,
 * dequantize_f32, the residual and project. Large batches under a dense rotation instead use
 * blocked sgemm products for the rotation, the reconstruction and the projection. Slots store
 * packed indices, sign bytes, gamma, a norm and a deleted byte at CodeLayout offsets. Scores are
 * the lookup-table or direct MSE sum plus signed_sum * qjl_scale * gamma.
 */
#include "quantizer/prod_quantizer.h"

#include <cblas.h>
#include <tbb/blocked_range.h>
#include <tbb/parallel_for.h>
#include <tbb/parallel_invoke.h>

#include <algorithm>
#include <bit>
#include <cmath>

#include "quantizer/bit_packing.h"
#include "quantizer/code_kernels.h"
#include "quantizer/rotation.h"
#include "util/error.h"
#include "util/format.h"

namespace lumora {

namespace {

// Batches of at least this many vectors are rotated by one matrix product
// (dense rotation) instead of one matrix-vector product each.
constexpr size_t kMatrixProductBatch = 64;
// Batches of at least this many vectors are encoded on the worker pool when
// each vector is encoded on its own.
constexpr size_t kParallelEncodeBatch = 513;
// Rows rotated per matrix product. Blocks of a few hundred rows keep the
// rotated block in cache for the per-row quantization that follows, and bound
// the scratch of a huge batch; the product itself is as fast as one big one.
constexpr size_t kRowsPerProduct = 512;

// Runs fn(i) for every row, either in order on the caller's thread or over TBB chunks with a grain
// size of 16 rows. When parallel, fn must be safe for distinct i at once.
template <class Fn>
void for_rows(size_t count, bool parallel, Fn&& fn) {
  if (!parallel) {
    for (size_t i = 0; i < count; ++i) fn(i);
    return;
  }
  tbb::parallel_for(tbb::blocked_range<size_t>(0, count, 16), [&](const tbb::blocked_range<size_t>& r) {
    for (size_t i = r.begin(); i < r.end(); ++i) fn(i);
  });
}

// One sign bit per coordinate, rounded up, for example n = 100 needs 13 bytes.
size_t sign_bytes(uint64_t n) { return (n + 7) / 8; }

}  // namespace

ProdQuantizer ProdQuantizer::build(uint64_t d, uint64_t bits, uint64_t seed, RotationKind rotation,
                                   bool fast_mode) {
  // Outside fast mode one bit is reserved for the sign sketch, so bits = 4 leaves mse_bits = 3,
  // and bits must be at least 2.
  if (fast_mode && bits == 0) internal_failure("ProdQuantizer requires at least b=1 in fast mode");
  if (!fast_mode && bits < 2) internal_failure("ProdQuantizer requires at least b=2");
  LUMORA_CHECK(d >= 1, "ProdQuantizer requires d >= 1");
  const uint64_t mse_bits = fast_mode ? bits : bits - 1;
  LUMORA_CHECK(mse_bits <= 8, "ProdQuantizer supports at most 8 bits per index");
  // The projection gets its own seed derived from seed, so it is not drawn from the rotation's
  // stream.
  const uint64_t qjl_seed = seed ^ kQjlSeedMask;

  ProdQuantizer q;
  q.d = d;
  q.b = bits;
  q.fast_mode = fast_mode;
  if (rotation == RotationKind::Dense) {
    // Rotation and projection come from independent streams.
    tbb::parallel_invoke(
        [&] { q.mse_quantizer = MseQuantizer::new_dense(d, mse_bits, seed); },
        [&] {
          // Fast mode never reads the sketch, so the dense path builds only a placeholder
          // projection.
          q.qjl_quantizer = fast_mode ? QjlQuantizer::placeholder(d) : QjlQuantizer::new_dense(d, qjl_seed);
        });
  } else {
    // The SRHT projection signs are generated even in fast mode, where they
    // go unused, so that both modes persist the same record shape.
    q.mse_quantizer = MseQuantizer::new_srht(d, mse_bits, seed);
    q.qjl_quantizer = QjlQuantizer::new_srht(d, qjl_seed);
  }
  // n comes from the MSE quantizer (d for dense, next_pow2(d) for SRHT), and sign strings and
  // index arrays both use this length.
  q.n = q.mse_quantizer.n;
  return q;
}

CodeLayout ProdQuantizer::layout() const {
  CodeLayout l;
  l.packed_bytes = mse_quantizer.packed_bytes();
  // Fast-mode slots carry no sign bytes at all.
  l.qjl_bytes = fast_mode ? 0 : sign_bytes(n);
  return l;
}

// ------------------------------------------------------------------ encoding

void ProdQuantizer::encode_into(const float* x, const float* rotated, EncodedVector& out) const {
  // idx, qjl and gamma are reset before the fast-mode return, so a fast code still has n indices,
  // zeroed sign bytes and gamma 0.
  out.idx.resize(n);
  mse_quantizer.quantize_rotated(rotated, out.idx.data());
  out.qjl.assign(sign_bytes(n), 0);
  out.gamma = 0.0;
  if (fast_mode) return;

  // One per-thread buffer holds the residual (d floats) followed by the projection (n floats).
  thread_local std::vector<float> scratch;
  scratch.resize(d + n);
  float* xhat = scratch.data();
  float* projected = scratch.data() + d;
  mse_quantizer.dequantize_f32(out.idx.data(), xhat);
  double sum_sq = 0.0;
  for (size_t k = 0; k < d; ++k) {
    // The residual is formed and squared in double for gamma, then stored back as float over xhat
    // for the projection.
    double r = static_cast<double>(x[k]) - static_cast<double>(xhat[k]);
    sum_sq += r * r;
    xhat[k] = static_cast<float>(r);  // the sketch projects the float32 residual
  }
  out.gamma = std::sqrt(sum_sq);
  qjl_quantizer.project(xhat, projected);
  sign_bits(projected, n, out.qjl.data());
}

EncodedVector ProdQuantizer::encode(std::span<const float> x) const {
  if (x.size() != d) internal_failure(strfmt("encode: x.len() must equal quantizer.d ({})", d));
  // The rotated buffer is per thread and is consumed by encode_into before encode returns.
  thread_local std::vector<float> rotated;
  rotated.resize(n);
  mse_quantizer.rotate(x.data(), rotated.data());
  EncodedVector out;
  encode_into(x.data(), rotated.data(), out);
  return out;
}

// Rotates rows with one matrix product per block of rows, then finishes
// every row. Outside fast mode the reconstruction and the residual
// projection are matrix products as well. BLAS runs on the calling thread
// (see blas_threads.h), so a batch of several blocks spreads its blocks over
// the worker pool, each block's products and rows on one task.
void ProdQuantizer::encode_dense_rows(const float* rows, size_t count, EncodedVector* out) const {
  // Ceiling division, for example count = 1100 gives 3 blocks of 512, 512 and 76 rows.
  const size_t blocks = (count + kRowsPerProduct - 1) / kRowsPerProduct;
  auto encode_block = [&](size_t b) {
    const size_t first = b * kRowsPerProduct;
    encode_dense_block(rows + first * d, std::min(kRowsPerProduct, count - first), out + first);
  };
  // Zero or one block runs on the calling thread without touching the pool.
  if (blocks < 2) {
    if (blocks == 1) encode_block(0);
    return;
  }
  tbb::parallel_for(size_t{0}, blocks, encode_block);
}

void ProdQuantizer::encode_dense_block(const float* x, size_t m, EncodedVector* codes) const {
  // Requires a dense rotation; quantize_batch only calls this path when is_dense() holds.
  const float* pi = mse_quantizer.rotation_matrix->data();
  // Per thread, so that blocks on the pool never share scratch.
  thread_local std::vector<float> rotated, recon;
  // The buffers are resized for each block, and recon stays empty in fast mode because no
  // reconstruction is needed.
  rotated.resize(m * n);
  recon.resize(fast_mode ? 0 : m * d);
  const float* centroids = mse_quantizer.centroids.data();
  // BLAS takes int dimensions, so d, n and the block size must fit in int.
  const int di = static_cast<int>(d), ni = static_cast<int>(n), mi = static_cast<int>(m);

  // Y = X Pi^T: row i of Y is Pi x_i.
  cblas_sgemm(CblasRowMajor, CblasNoTrans, CblasTrans, mi, ni, di, 1.0f, x, di, pi, di, 0.0f, rotated.data(), ni);
  for (size_t i = 0; i < m; ++i) {
    EncodedVector& c = codes[i];
    c.idx.resize(n);
    mse_quantizer.quantize_rotated(rotated.data() + i * n, c.idx.data());
    c.qjl.assign(sign_bytes(n), 0);
    c.gamma = 0.0;
    if (!fast_mode) {
      // Each rotated row is overwritten in place with its levels, turning the buffer into Y_hat
      // for the second product.
      float* yhat = rotated.data() + i * n;  // the rotation is no longer needed
      for (size_t j = 0; j < n; ++j) yhat[j] = centroids[c.idx[j]];
    }
  }
  if (fast_mode) return;

  // X_hat = Y_hat Pi: row i is Pi^T y_hat_i.
  cblas_sgemm(CblasRowMajor, CblasNoTrans, CblasNoTrans, mi, di, ni, 1.0f, rotated.data(), ni, pi, di, 0.0f,
              recon.data(), di);
  // The reconstruction rows are replaced by the residuals, and each residual's L2 norm becomes
  // that row's gamma.
  for (size_t i = 0; i < m; ++i) {
    const float* xi = x + i * d;
    float* ri = recon.data() + i * d;
    double sum_sq = 0.0;
    for (size_t k = 0; k < d; ++k) {
      double r = static_cast<double>(xi[k]) - static_cast<double>(ri[k]);
      sum_sq += r * r;
      ri[k] = static_cast<float>(r);
    }
    codes[i].gamma = std::sqrt(sum_sq);
  }
  // With a projection matrix, a third product reuses the rotated buffer as output. Otherwise each
  // residual is projected row by row.
  if (qjl_quantizer.projection_matrix) {
    // P = R S^T, scaled by 1/sqrt(n) before the sign is taken.
    const float* s = qjl_quantizer.projection_matrix->data();
    cblas_sgemm(CblasRowMajor, CblasNoTrans, CblasTrans, mi, ni, di, 1.0f, recon.data(), di, s, di, 0.0f,
                rotated.data(), ni);
    // For example, n = 256 gives a scale of 1/16.
    const float scale = 1.0f / std::sqrt(static_cast<float>(n));
    for (size_t i = 0; i < m; ++i) {
      float* p = rotated.data() + i * n;
      for (size_t j = 0; j < n; ++j) p[j] = scale * p[j];
      sign_bits(p, n, codes[i].qjl.data());
    }
  } else {
    for (size_t i = 0; i < m; ++i) {
      float* p = rotated.data() + i * n;
      qjl_quantizer.project(recon.data() + i * d, p);
      sign_bits(p, n, codes[i].qjl.data());
    }
  }
}

std::vector<EncodedVector> ProdQuantizer::quantize_batch(const float* rows, size_t count) const {
  std::vector<EncodedVector> out(count);
  // Dense batches of 64 or more rows take the blocked-product path. Smaller batches, or SRHT,
  // encode row by row, in parallel from 513 rows.
  if (mse_quantizer.is_dense() && count >= kMatrixProductBatch) {
    encode_dense_rows(rows, count, out.data());
    return out;
  }
  for_rows(count, count >= kParallelEncodeBatch,
           [&](size_t i) { out[i] = encode(std::span<const float>(rows + i * d, d)); });
  return out;
}

std::vector<EncodedVector> ProdQuantizer::quantize_batch(std::span<const std::vector<float>> vectors) const {
  for (const auto& v : vectors) {
    // Every length is checked before any encoding starts, so a bad vector fails before any work is
    // done.
    if (v.size() != d) internal_failure("quantize_batch: vector length must equal d");
  }
  const size_t count = vectors.size();
  if (mse_quantizer.is_dense() && count >= kMatrixProductBatch) {
    std::vector<float> rows(count * d);
    // sgemm needs one contiguous row-major matrix, so the vectors are copied into one.
    for (size_t i = 0; i < count; ++i) std::copy(vectors[i].begin(), vectors[i].end(), rows.data() + i * d);
    std::vector<EncodedVector> out(count);
    encode_dense_rows(rows.data(), count, out.data());
    return out;
  }
  std::vector<EncodedVector> out(count);
  for_rows(count, count >= kParallelEncodeBatch, [&](size_t i) { out[i] = encode(vectors[i]); });
  return out;
}

// ----------------------------------------------------------------- code slot

void ProdQuantizer::write_code_slot(const EncodedVector& code, float norm, uint8_t* slot) const {
  // slot must have room for the full layout; every offset comes from CodeLayout.
  const CodeLayout l = layout();
  if (code.idx.size() != n) {
    internal_failure(strfmt("pack_mse_indices: indices.len() must equal quantizer.n ({})", n));
  }
  pack_indices(code.idx.data(), n, static_cast<unsigned>(mse_quantizer.b), slot);
  // Sign bytes are copied only when the layout has them, that is, outside fast mode.
  if (l.qjl_bytes > 0) {
    LUMORA_CHECK(code.qjl.size() == l.qjl_bytes, "write_code_slot: qjl must have ceil(n/8) bytes");
    std::memcpy(slot + l.qjl_offset(), code.qjl.data(), l.qjl_bytes);
  }
  // gamma is narrowed to float and stored little-endian, together with the caller's norm; the
  // deleted byte is cleared.
  store_f32le(slot + l.gamma_offset(), static_cast<float>(code.gamma));
  store_f32le(slot + l.norm_offset(), norm);
  slot[l.deleted_offset()] = 0;
}

EncodedVector ProdQuantizer::read_code_slot(const uint8_t* slot) const {
  const CodeLayout l = layout();
  EncodedVector code;
  code.idx.resize(n);
  // The norm and deleted byte are not read back. qjl always has ceil(n/8) bytes, all zero when the
  // layout has none.
  unpack_indices(slot, n, static_cast<unsigned>(mse_quantizer.b), code.idx.data());
  code.qjl.assign(sign_bytes(n), 0);
  if (l.qjl_bytes > 0) std::memcpy(code.qjl.data(), slot + l.qjl_offset(), l.qjl_bytes);
  code.gamma = load_f32le(slot + l.gamma_offset());
  return code;
}

// ------------------------------------------------------------------- scoring

PreparedQuery ProdQuantizer::prepare_query(std::span<const double> q) const {
  std::vector<float> qf(q.begin(), q.end());
  return prepare_query(std::span<const float>(qf));
}

PreparedQuery ProdQuantizer::prepare_query(std::span<const float> q) const {
  if (q.size() != d) internal_failure(strfmt("prepare_query: q.len() must equal quantizer.d ({})", d));
  PreparedQuery pq;
  LookupTable table = mse_quantizer.build_lookup_table(q);
  pq.rotated_query = std::move(table.rotated_query);
  pq.lut = std::move(table.table);
  // In fast mode the sketch query is n zeros rather than a projection.
  pq.qjl_query = fast_mode ? std::vector<float>(n, 0.0f) : qjl_quantizer.project(q);
  pq.qjl_scale = qjl_quantizer.qjl_constant();
  return pq;
}

PreparedQueryLite ProdQuantizer::prepare_query_lite(std::span<const double> q) const {
  std::vector<float> qf(q.begin(), q.end());
  return prepare_query_lite(std::span<const float>(qf));
}

PreparedQueryLite ProdQuantizer::prepare_query_lite(std::span<const float> q) const {
  if (q.size() != d) internal_failure(strfmt("prepare_query_lite: q.len() must equal quantizer.d ({})", d));
  PreparedQueryLite pql;
  pql.rotated_query = mse_quantizer.rotate(q);
  pql.qjl_query = fast_mode ? std::vector<float>(n, 0.0f) : qjl_quantizer.project(q);
  pql.qjl_scale = qjl_quantizer.qjl_constant();
  return pql;
}

double ProdQuantizer::add_qjl_term(const char* op, float s_mse, const std::vector<float>& qjl_query,
                                   float qjl_scale, std::span<const uint8_t> qjl, double gamma) const {
  // A zero gamma skips the term before the length check, so an empty qjl is accepted then.
  if (gamma == 0.0) return s_mse;
  if (qjl.size() != sign_bytes(n)) {
    internal_failure(strfmt("{}: qjl.len() must equal ceil(n/8) ({}) when gamma is non-zero", op, sign_bytes(n)));
  }
  // In fast mode the sign string carries nothing and is never read.
  if (fast_mode) return s_mse;
  float s_qjl = kernels::signed_sum(qjl_query.data(), qjl.data(), n);
  // Final score is the MSE sum plus the signed sum of the sketch query, scaled by qjl_scale *
  // gamma.
  return s_mse + s_qjl * (qjl_scale * static_cast<float>(gamma));
}

double ProdQuantizer::score_ip_encoded(const PreparedQuery& pq, std::span<const uint16_t> idx,
                                       std::span<const uint8_t> qjl, double gamma) const {
  if (idx.size() != n) internal_failure(strfmt("score_ip_encoded: idx.len() must equal quantizer.n ({})", n));
  float s_mse = kernels::lut_sum_indices(pq.lut.data(), levels(), idx.data(), n);
  return add_qjl_term("score_ip_encoded", s_mse, pq.qjl_query, pq.qjl_scale, qjl, gamma);
}

double ProdQuantizer::score_packed(const PreparedQuery& pq, std::span<const uint8_t> packed,
                                   std::span<const uint8_t> qjl, double gamma) const {
  if (packed.size() != mse_quantizer.packed_bytes()) {
    internal_failure(strfmt("unpack_mse_indices: packed.len() must equal ceil(n*b/8) ({})",
                            mse_quantizer.packed_bytes()));
  }
  float s_mse = kernels::lut_sum_packed(pq.lut.data(), levels(), packed.data(), n,
                                        static_cast<unsigned>(mse_quantizer.b));
  return add_qjl_term("score_ip_encoded", s_mse, pq.qjl_query, pq.qjl_scale, qjl, gamma);
}

double ProdQuantizer::score_slot(const PreparedQuery& pq, const uint8_t* slot) const {
  // No lengths are checked here. gamma is read right after the packed indices and sign bytes, and
  // a zero gamma skips the sign sum.
  float s = kernels::lut_sum_packed(pq.lut.data(), levels(), slot, n, static_cast<unsigned>(mse_quantizer.b));
  if (fast_mode) return s;
  const size_t packed = mse_quantizer.packed_bytes();
  const float gamma = load_f32le(slot + packed + sign_bytes(n));
  if (gamma == 0.0f) return s;
  float s_qjl = kernels::signed_sum(pq.qjl_query.data(), slot + packed, n);
  return s + s_qjl * (pq.qjl_scale * gamma);
}

double ProdQuantizer::score_ip_encoded_lite(const PreparedQueryLite& pql, std::span<const uint16_t> idx,
                                            std::span<const uint8_t> qjl, double gamma) const {
  if (idx.size() != n) {
    internal_failure(strfmt("score_ip_encoded_lite: idx.len() must equal quantizer.n ({})", n));
  }
  // The lite form sums centroid[idx_j] * rotated_query_j directly, without a lookup table.
  float s_mse = kernels::direct_sum_indices(mse_quantizer.centroids.data(), levels(),
                                            pql.rotated_query.data(), idx.data(), n);
  return add_qjl_term("score_ip_encoded_lite", s_mse, pql.qjl_query, pql.qjl_scale, qjl, gamma);
}

// Builds a query from a code's own levels. Its sketch query is all zeros, so the sign term adds
// nothing to its scores.
PreparedQueryLite ProdQuantizer::query_from_code(std::span<const uint16_t> idx) const {
  if (idx.size() != n) internal_failure(strfmt("query_from_code: idx.len() must equal quantizer.n ({})", n));
  PreparedQueryLite pql;
  pql.rotated_query.resize(n);
  const auto& c = mse_quantizer.centroids;
  for (size_t j = 0; j < n; ++j) {
    if (idx[j] >= c.size()) {
      internal_failure(strfmt("query_from_code: index {} at coordinate {} is outside the {} codebook levels",
                              idx[j], j, c.size()));
    }
    pql.rotated_query[j] = c[idx[j]];
  }
  pql.qjl_query.assign(n, 0.0f);
  pql.qjl_scale = qjl_quantizer.qjl_constant();
  return pql;
}

std::vector<double> ProdQuantizer::dequantize_full(std::span<const uint16_t> idx, std::span<const uint8_t> qjl,
                                                   double gamma) const {
  std::vector<double> x = mse_quantizer.dequantize(idx);
  if (fast_mode) return x;
  if (qjl.size() != sign_bytes(n)) {
    internal_failure(strfmt("dequantize_full: qjl.len() must equal ceil(n/8) ({})", sign_bytes(n)));
  }
  // The sign-sketch reconstruction is added coordinate-wise to the d dequantized values.
  std::vector<double> r = qjl_quantizer.reconstruct(qjl, gamma);
  for (size_t k = 0; k < d; ++k) x[k] += r[k];
  return x;
}

double ProdQuantizer::sign_agreement(size_t m, std::span<const uint8_t> a, std::span<const uint8_t> b) {
  // Only bits present in both strings are compared, up to m. With none, the result is 0.5.
  const size_t bits = std::min(m, 8 * std::min(a.size(), b.size()));
  if (bits == 0) return 0.5;
  size_t equal = 0;
  const size_t whole = bits / 8;
  // ~(a ^ b) sets a bit wherever the two agree, and popcount counts those bits per whole byte.
  for (size_t i = 0; i < whole; ++i) equal += std::popcount(static_cast<uint8_t>(~(a[i] ^ b[i])));
  if (size_t rest = bits % 8; rest > 0) {
    // The mask keeps the low rest bits of the last byte, for example m = 10 compares byte 0 fully
    // and bits 0 to 1 of byte 1 under mask 0b11.
    uint8_t same = static_cast<uint8_t>(~(a[whole] ^ b[whole]) & ((1u << rest) - 1));
    equal += std::popcount(same);
  }
  return static_cast<double>(equal) / static_cast<double>(bits);
}

}  // namespace lumora
