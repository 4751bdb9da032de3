// The product quantizer: the one quantizer object a database owns.
//
// It combines the MSE quantizer (rotation + codebook) with the one-bit QJL
// sketch of the residual, encodes single vectors and batches, fixes the byte
// layout of a stored code, and scores stored codes against a query. It is
// immutable after creation and shared read-only by every thread.
//
// Bits: in fast mode all `b` bits per coordinate go to the codebook and no
// sketch is kept; otherwise the codebook gets b - 1 bits and one sign bit
// per projected coordinate is stored with the residual norm gamma.
//
// Code slot (one record of live_codes.bin), with B = mse_quantizer.b,
// P = ceil(n*B/8), Q = ceil(n/8) (0 in fast mode); stride S = P + Q + 9:
//
//   offset    size  content
//   0         P     indices packed as a little-endian bit stream
//   P         Q     QJL sign bits (absent in fast mode)
//   P+Q       4     gamma, float32 LE
//   P+Q+4     4     the vector's norm as inserted (1.0 when normalising), f32 LE
//   P+Q+8     1     deletion mark: 0 live, 1 deleted
//
// A code always describes a unit vector; the norm restores the scale.
//
// Persisted field by field in this order (quantizer.bin): d, n, b (u64),
// mse_quantizer, qjl_quantizer, fast_mode (bool).
// Invariants: n == mse_quantizer.n; b == mse_quantizer.b in fast mode and
// mse_quantizer.b + 1 otherwise; outside fast mode qjl_quantizer.n == n.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <span>
#include <vector>

#include "quantizer/mse_quantizer.h"
#include "quantizer/qjl_quantizer.h"

namespace lumora {

enum class RotationKind { Dense, Srht };

// The unpacked code of one unit vector.
struct EncodedVector {
  std::vector<uint16_t> idx;  // n indices
  std::vector<uint8_t> qjl;   // ceil(n/8) sign bytes, all zero in fast mode
  double gamma = 0.0;         // residual norm, 0 in fast mode
};

// Per-query state for table-driven scoring, built once and shared read-only
// by the scanning threads.
struct PreparedQuery {
  std::vector<float> rotated_query;  // rq: the query rotated, n values
  std::vector<float> lut;        // n x L: lut[j*L + k] = centroids[k] * rq_j
  std::vector<float> qjl_query;  // project(q), n values; zero in fast mode
  float qjl_scale = 0.0f;        // qjl_constant()
};

// Per-query state for direct scoring, for when only a few codes are scored.
struct PreparedQueryLite {
  std::vector<float> rotated_query;  // n values
  std::vector<float> qjl_query;      // as in PreparedQuery
  float qjl_scale = 0.0f;
};

struct CodeLayout {
  size_t packed_bytes = 0;  // P
  size_t qjl_bytes = 0;     // Q, 0 in fast mode

  size_t qjl_offset() const { return packed_bytes; }
  size_t gamma_offset() const { return packed_bytes + qjl_bytes; }
  size_t norm_offset() const { return gamma_offset() + 4; }
  size_t deleted_offset() const { return gamma_offset() + 8; }
  size_t stride() const { return gamma_offset() + 9; }
};

inline float load_f32le(const uint8_t* p) {
  float v;
  std::memcpy(&v, p, 4);  // the engine targets little-endian hosts only
  return v;
}
inline void store_f32le(uint8_t* p, float v) { std::memcpy(p, &v, 4); }

struct ProdQuantizer {
  uint64_t d = 0;
  uint64_t n = 0;
  uint64_t b = 0;
  MseQuantizer mse_quantizer;
  QjlQuantizer qjl_quantizer;
  bool fast_mode = true;

  // Generates rotation, codebook and projection from the seed. Bit counts the
  // open path already refuses are internal failures here.
  static ProdQuantizer build(uint64_t d, uint64_t bits, uint64_t seed, RotationKind rotation,
                             bool fast_mode);

  CodeLayout layout() const;
  size_t code_stride() const { return layout().stride(); }
  size_t levels() const { return mse_quantizer.levels(); }

  // x is a unit vector of d values.
  EncodedVector encode(std::span<const float> x) const;
  // One code per input, in input order. Every vector must have d values.
  std::vector<EncodedVector> quantize_batch(std::span<const std::vector<float>> vectors) const;
  // The same for `count` contiguous rows of d values.
  std::vector<EncodedVector> quantize_batch(const float* rows, size_t count) const;

  // Code slot bytes (layout above); `slot` has code_stride() bytes.
  void write_code_slot(const EncodedVector& code, float norm, uint8_t* slot) const;
  EncodedVector read_code_slot(const uint8_t* slot) const;

  PreparedQuery prepare_query(std::span<const double> q) const;
  PreparedQuery prepare_query(std::span<const float> q) const;
  PreparedQueryLite prepare_query_lite(std::span<const double> q) const;
  PreparedQueryLite prepare_query_lite(std::span<const float> q) const;

  // Estimates of <q, x> for the unit vector x of a code.
  double score_ip_encoded(const PreparedQuery& pq, std::span<const uint16_t> idx,
                          std::span<const uint8_t> qjl, double gamma) const;
  // The same straight from the packed indices (ceil(n*B/8) bytes), without
  // materialising them; equal to score_ip_encoded of the unpacked code.
  double score_packed(const PreparedQuery& pq, std::span<const uint8_t> packed,
                      std::span<const uint8_t> qjl, double gamma) const;
  // The same from a whole code slot; the scan kernel. No checks: the slot
  // has code_stride() bytes by construction.
  double score_slot(const PreparedQuery& pq, const uint8_t* slot) const;
  double score_ip_encoded_lite(const PreparedQueryLite& pql, std::span<const uint16_t> idx,
                               std::span<const uint8_t> qjl, double gamma) const;

  // A stored code acting as a query (graph building).
  PreparedQueryLite query_from_code(std::span<const uint16_t> idx) const;

  // MSE reconstruction plus, outside fast mode, the reconstructed residual;
  // d values.
  std::vector<double> dequantize_full(std::span<const uint16_t> idx, std::span<const uint8_t> qjl,
                                      double gamma) const;

  // Fraction of equal bits among the first min(m, 8*min(|a|,|b|)) bits of a
  // and b, least significant first; 0.5 when no bit is compared.
  static double sign_agreement(size_t m, std::span<const uint8_t> a, std::span<const uint8_t> b);

 private:
  void encode_into(const float* x, const float* rotated, EncodedVector& out) const;
  double add_qjl_term(const char* op, float s_mse, const std::vector<float>& qjl_query,
                      float qjl_scale, std::span<const uint8_t> qjl, double gamma) const;
  void encode_dense_rows(const float* rows, size_t count, EncodedVector* out) const;
  // One block of at most kRowsPerProduct rows, on the calling thread.
  void encode_dense_block(const float* x, size_t m, EncodedVector* codes) const;
};

}  // namespace lumora
