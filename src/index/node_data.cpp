/*
 * Builds the per-node arrays a graph build ranks neighbours with, and scores node pairs from them.
 * load first checks that every slot's records lie inside the code and raw-vector views, then
 * decodes in parallel into one of two forms: copied centroid indices and sign bytes (Codes, when
 * there are no raw vectors and the metric is not l2), or one float vector per node (Vectors), with
 * inverse norms for cosine. A caller fills a Probe once with prepare and reuses it to score one
 * node against many; score(u, v) does both steps per call. prefetch touches the same bytes score
 * will read.
 */
#include "index/node_data.h"

#include <tbb/parallel_for.h>

#include <cmath>
#include <cstring>
#include <limits>

#include "quantizer/bit_packing.h"
#include "quantizer/code_kernels.h"
#include "quantizer/vector_ops.h"
#include "storage/raw_vector.h"
#include "util/format.h"
#include "util/prefetch.h"

namespace lumora {

namespace {

float finite_or_lowest(float s) {
  // NaN and both infinities become -infinity, so even a +inf score ranks last.
  return std::isfinite(s) ? s : -std::numeric_limits<float>::infinity();
}

// The view of `slot` in a file of `stride`-byte records, or an error naming
// the file when the record is not wholly inside it.
Result<const uint8_t*> record_in(std::span<const uint8_t> file, uint64_t stride, uint32_t slot,
                                 const char* name) {
  // Computed in 64 bits so slot + 1 cannot wrap; e.g. slot 2 with stride 10 gives end 30 and a
  // record at bytes 20..29, refused when only 25 bytes are mapped.
  const uint64_t end = (static_cast<uint64_t>(slot) + 1) * stride;
  if (end > file.size()) {
    return fail(strfmt("graph build: slot {} lies outside {} ({} bytes mapped)", slot, name, file.size()));
  }
  return file.data() + (end - stride);
}

}  // namespace

std::vector<double> stored_vector(const ProdQuantizer& q, RerankPrecision precision, const uint8_t* code,
                                  std::span<const uint8_t> raw, size_t d) {
  // The norm is read for every precision, as a little-endian float at the layout's offset inside
  // the code.
  const double norm = load_f32le(code + q.layout().norm_offset());
  if (precision == RerankPrecision::Disabled) {
    EncodedVector unpacked = q.read_code_slot(code);
    std::vector<double> x = q.dequantize_full(unpacked.idx, unpacked.qjl, unpacked.gamma);
    for (double& v : x) v *= norm;
    return x;
  }
  if (precision == RerankPrecision::ResidualInt4) {
    // The stored residual is relative to the scaled MSE reconstruction.
    EncodedVector unpacked = q.read_code_slot(code);
    std::vector<double> x = q.mse_quantizer.dequantize(unpacked.idx);
    std::vector<double> r = decode_residual_int4(raw, d);
    // The residual is added after scaling: level 0.5, norm 2 and residual 0.1 give 1.1.
    for (size_t k = 0; k < d; ++k) x[k] = x[k] * norm + r[k];
    return x;
  }
  return decode_raw(precision, raw, d);
}

Result<NodeData> NodeData::load(const NodeSource& src) {
  const ProdQuantizer& q = *src.quantizer;
  const CodeLayout layout = q.layout();
  const size_t count = src.slots.size();
  const size_t d = static_cast<size_t>(q.d);
  // Zero when no raw vectors are kept; raws then stays all null and no raw record is checked.
  const size_t raw_bytes = raw_stride(src.precision, d);

  // Every record is checked up front, so the parallel decoding below reads
  // only inside the views.
  std::vector<const uint8_t*> codes(count), raws(count, nullptr);
  for (size_t i = 0; i < count; ++i) {
    auto rec = record_in(src.codes, layout.stride(), src.slots[i], "live_codes.bin");
    if (!rec) return std::unexpected(rec.error());
    codes[i] = *rec;
    if (raw_bytes > 0) {
      auto raw = record_in(src.raw, raw_bytes, src.slots[i], "live_vectors.bin");
      if (!raw) return std::unexpected(raw.error());
      raws[i] = *raw;
    }
  }

  NodeData out;
  out.metric_ = src.metric;
  out.count_ = count;
  // l2 needs the norm-scaled reconstruction, which the Codes score (norm-free) cannot give, so l2
  // always takes the Vectors form.
  const bool vectors = raw_bytes > 0 || src.metric == Metric::L2;
  if (!vectors) {
    const size_t n = static_cast<size_t>(q.n);
    const unsigned bits = static_cast<unsigned>(q.mse_quantizer.b);
    out.form_ = Form::Codes;
    out.width_ = n;
    out.centroids_ = q.mse_quantizer.centroids;
    out.sign_bytes_ = layout.qjl_bytes;
    // Caps the compared bits at n, so padding bits in the last byte are never counted; n = 10 in 2
    // sign bytes compares 10 bits, not 16.
    out.sign_bits_ = std::min(n, 8 * out.sign_bytes_);
    // 4-bit codes stay packed, half the bytes to stream; wider or narrower
    // ones are unpacked to a byte per index.
    out.nibbles_ = bits == 4;
    out.row_bytes_ = out.nibbles_ ? layout.packed_bytes : n;
    out.idx_.resize(count * out.row_bytes_);
    out.signs_.resize(count * out.sign_bytes_);
    // Each iteration writes only its own row and sign bytes, so the parallel loop shares no
    // written state.
    tbb::parallel_for(size_t{0}, count, [&](size_t i) {
      uint8_t* row = out.idx_.data() + i * out.row_bytes_;
      if (out.nibbles_) {
        std::memcpy(row, codes[i], out.row_bytes_);
      } else {
        std::vector<uint16_t> idx(n);
        unpack_indices(codes[i], n, bits, idx.data());
        // Indices are narrowed to a byte; prepare masks them against the centroid table before
        // use.
        for (size_t j = 0; j < n; ++j) row[j] = static_cast<uint8_t>(idx[j]);
      }
      // Without sign bits signs_ has no buffer, and memcpy to a null
      // pointer is undefined even for zero bytes.
      if (out.sign_bytes_ > 0) {
        std::memcpy(out.signs_.data() + i * out.sign_bytes_, codes[i] + layout.qjl_offset(), out.sign_bytes_);
      }
    });
    return out;
  }

  out.form_ = Form::Vectors;
  out.width_ = d;
  out.vectors_.resize(count * d);
  tbb::parallel_for(size_t{0}, count, [&](size_t i) {
    std::span<const uint8_t> raw;
    if (raw_bytes != 0) raw = std::span<const uint8_t>(raws[i], raw_bytes);
    std::vector<double> x = stored_vector(q, src.precision, codes[i], raw, d);
    for (size_t k = 0; k < d; ++k) out.vectors_[i * d + k] = static_cast<float>(x[k]);
  });
  if (src.metric == Metric::Cosine) {
    out.inv_norm_.resize(count);
    tbb::parallel_for(size_t{0}, count, [&](size_t i) {
      const float* v = out.vectors_.data() + i * d;
      float nn = std::sqrt(dot_f32(v, v, d));
      // A zero or non-finite norm stores 0, so that node's cosine score against any other is 0
      // rather than a division by zero.
      out.inv_norm_[i] = nn > 0.0f && std::isfinite(nn) ? 1.0f / nn : 0.0f;
    });
  }
  return out;
}

void NodeData::prepare(uint32_t u, Probe& probe) const {
  probe.node = u;
  // The Vectors form reads rows straight from vectors_ in score, so only the node number is
  // needed.
  if (form_ != Form::Codes) return;
  probe.values.resize(width_);
  const uint8_t* row = idx_.data() + static_cast<size_t>(u) * row_bytes_;
  // Used as an index mask: with 16 centroids the mask is 15.
  const uint32_t mask = static_cast<uint32_t>(centroids_.size() - 1);
  if (!nibbles_) {
    for (size_t j = 0; j < width_; ++j) probe.values[j] = centroids_[row[j] & mask];
    return;
  }
  std::vector<float> values(width_);
  // Even j reads the low nibble of byte j/2, odd j the high one: byte 0x3A gives 10 for j = 0 and
  // 3 for j = 1.
  for (size_t j = 0; j < width_; ++j) values[j] = centroids_[(row[j / 2] >> (4 * (j & 1))) & 15];
  // nibble_dot expects the probe values in this reordered layout; the two must stay paired.
  kernels::reorder_for_nibbles(values.data(), width_, probe.values.data());
}

float NodeData::score(const Probe& probe, uint32_t v) const {
  const size_t u = probe.node;
  if (form_ == Form::Codes) {
    const uint8_t* row = idx_.data() + static_cast<size_t>(v) * row_bytes_;
    float s = nibbles_ ? kernels::nibble_dot(probe.values.data(), centroids_.data(), row, width_)
                       : kernels::direct_sum_bytes(centroids_.data(), centroids_.size(), probe.values.data(), row,
                                                   width_);
    if (sign_bytes_ > 0) {
      size_t equal = kernels::equal_bits(signs_.data() + u * sign_bytes_,
                                         signs_.data() + static_cast<size_t>(v) * sign_bytes_, sign_bits_);
      // Adds a term between -0.5 and +0.5: 48 of 64 equal bits add 0.25, exactly half adds
      // nothing.
      double agreement = sign_bits_ == 0 ? 0.5 : static_cast<double>(equal) / static_cast<double>(sign_bits_);
      s += static_cast<float>(agreement - 0.5);
    }
    return finite_or_lowest(s);
  }
  const float* a = vectors_.data() + u * width_;
  const float* b = vectors_.data() + static_cast<size_t>(v) * width_;
  switch (metric_) {
    case Metric::Ip: return finite_or_lowest(dot_f32(a, b, width_));
    case Metric::Cosine:
      // The inverse norms were computed once in load, so a cosine score costs one dot product.
      return finite_or_lowest(dot_f32(a, b, width_) * inv_norm_[u] * inv_norm_[v]);
    // Negated so that, as for the other metrics, a higher score means a closer neighbour.
    case Metric::L2: return finite_or_lowest(-std::sqrt(squared_distance_f32(a, b, width_)));
  }
  // Reached only for a metric value outside the three handled cases.
  return -std::numeric_limits<float>::infinity();
}

float NodeData::score(uint32_t u, uint32_t v) const {
  // Builds a fresh Probe per call; loops over many v should call prepare once and reuse the Probe.
  Probe probe;
  prepare(u, probe);
  return score(probe, v);
}

void NodeData::prefetch(uint32_t v) const {
  if (form_ == Form::Codes) {
    lumora::prefetch(idx_.data() + static_cast<size_t>(v) * row_bytes_, row_bytes_);
    if (sign_bytes_ > 0) lumora::prefetch(signs_.data() + static_cast<size_t>(v) * sign_bytes_, sign_bytes_);
  } else {
    lumora::prefetch(vectors_.data() + static_cast<size_t>(v) * width_, width_ * sizeof(float));
  }
}

}  // namespace lumora
