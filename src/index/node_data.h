// The per-node data of a graph build, read from the slot files once, and
// the similarity the construction ranks neighbours by (higher is better).
//
// Three forms, chosen by the metric and by what the database stores:
//  - Codes (ip and cosine, no raw vectors): each node's centroid indices
//    (4-bit codes as stored, two per byte; other widths unpacked to a byte
//    each), plus its QJL sign bytes outside fast mode.
//      s(u, v) = sum_j c[i_u(j)] * c[i_v(j)]
//                + (fraction of equal sign bits - 0.5 when signs are stored)
//    Norms take no part.
//  - Reconstructions (l2, no raw vectors): each node's full dequantization
//    scaled by its stored norm, as the scan scores it; s = -|u - v|.
//  - Raw vectors (any metric, rerank on): each node's decoded raw vector;
//    s is the metric's score (ip: <u, v>; cosine: <u, v> / (|u| |v|), 0 when
//    a norm is 0; l2: -|u - v|).
// All sums run in 32-bit floats, 4-bit codes summed in no fixed order (the
// scores are only ranked against each other). A score that is not finite
// counts as -infinity, so sorting by score is always a strict weak order.
//
// Inputs are plain views of the slot files, so the caller decides where the
// bytes come from; every slot is bounds-checked against its view.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "quantizer/prod_quantizer.h"
#include "util/enums.h"
#include "util/error.h"

namespace lumora {

// The vector a stored slot stands for, at its inserted scale: the raw vector
// when the database keeps one (for ResidualInt4, the stored residual added
// to the MSE reconstruction scaled by the code's norm), else the code's full
// dequantization scaled by that norm. `code` holds code_stride bytes; `raw`
// holds raw_stride bytes, or nothing when precision is Disabled.
std::vector<double> stored_vector(const ProdQuantizer& q, RerankPrecision precision, const uint8_t* code,
                                  std::span<const uint8_t> raw, size_t d);

struct NodeSource {
  const ProdQuantizer* quantizer = nullptr;
  Metric metric = Metric::Ip;
  // Disabled when the database keeps no raw vectors.
  RerankPrecision precision = RerankPrecision::Disabled;
  std::span<const uint8_t> codes;  // live_codes.bin: slot s at s * code_stride
  std::span<const uint8_t> raw;    // live_vectors.bin: slot s at s * raw_stride
  std::span<const uint32_t> slots;  // node -> slot, in node order
};

class NodeData {
 public:
  enum class Form { Codes, Vectors };

  // One node prepared as the "query" side of many scores; reused per thread.
  struct Probe {
    uint32_t node = 0;
    std::vector<float> values;  // Codes: c[i_u(j)] for every j (reordered for 4-bit codes)
  };

  // Fails when a slot lies outside its view. Decoding runs on the pool.
  static Result<NodeData> load(const NodeSource& src);

  size_t size() const { return count_; }
  Form form() const { return form_; }

  void prepare(uint32_t u, Probe& probe) const;
  float score(const Probe& probe, uint32_t v) const;
  float score(uint32_t u, uint32_t v) const;
  void prefetch(uint32_t v) const;

 private:
  Form form_ = Form::Codes;
  Metric metric_ = Metric::Ip;
  size_t count_ = 0;
  size_t width_ = 0;  // n (codes) or d (vectors)
  // Codes
  bool nibbles_ = false;        // 4-bit codes kept packed
  size_t row_bytes_ = 0;        // bytes of one node's indices
  std::vector<uint8_t> idx_;    // count x row_bytes_
  std::vector<uint8_t> signs_;  // count x sign_bytes_
  size_t sign_bytes_ = 0;
  size_t sign_bits_ = 0;
  std::vector<float> centroids_;
  // Vectors
  std::vector<float> vectors_;   // count x d
  std::vector<float> inv_norm_;  // cosine only
};

}  // namespace lumora
