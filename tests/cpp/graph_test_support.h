// Helpers shared by the graph tests and the graph benchmark: clustered unit
// vectors, their code and raw slot files in memory.
#pragma once

#include <cmath>
#include <cstdint>
#include <random>
#include <vector>

#include "index/code_scorer.h"
#include "index/graph_search.h"
#include "index/node_data.h"
#include "quantizer/prod_quantizer.h"
#include "storage/raw_vector.h"

namespace lumora::testing_support {

// `count` unit vectors of dimension d around `clusters` random centres
// (spread: the noise scale relative to the unit centre).
inline std::vector<float> clustered_vectors(size_t count, size_t d, size_t clusters, uint32_t seed,
                                            float spread = 0.35f) {
  std::mt19937 rng(seed);
  std::normal_distribution<float> gauss;
  std::vector<float> centres(clusters * d);
  for (auto& x : centres) x = gauss(rng);
  std::vector<float> out(count * d);
  for (size_t i = 0; i < count; ++i) {
    const float* c = centres.data() + (rng() % clusters) * d;
    double norm = 0;
    for (size_t k = 0; k < d; ++k) {
      float x = c[k] / std::sqrt(float(d)) + spread * gauss(rng) / std::sqrt(float(d));
      out[i * d + k] = x;
      norm += double(x) * x;
    }
    for (size_t k = 0; k < d; ++k) out[i * d + k] = static_cast<float>(out[i * d + k] / std::sqrt(norm));
  }
  return out;
}

// A database's slot files in memory: slot s holds vector s.
struct SlotFiles {
  const ProdQuantizer* quantizer;
  RerankPrecision precision = RerankPrecision::Disabled;
  std::vector<uint8_t> codes;
  std::vector<uint8_t> raw;

  SlotFiles(const ProdQuantizer& q, const std::vector<float>& vectors, RerankPrecision p)
      : quantizer(&q), precision(p) {
    const size_t d = q.d, count = vectors.size() / d;
    const size_t stride = q.code_stride(), rs = raw_stride(p, d);
    codes.resize(count * stride);
    raw.resize(count * rs);
    auto encoded = q.quantize_batch(vectors.data(), count);
    for (size_t i = 0; i < count; ++i) {
      q.write_code_slot(encoded[i], 1.0f, codes.data() + i * stride);
      if (rs > 0) {
        std::vector<float> residual(d, 0.0f);
        encode_raw(p, std::span<const float>(vectors.data() + i * d, d), residual.data(),
                   raw.data() + i * rs);
      }
    }
  }

  NodeSource source(Metric metric, std::span<const uint32_t> slots) const {
    return NodeSource{quantizer, metric, precision, codes, raw, slots};
  }
};

// The walk scorer for a float query (ip), with the prepared query it reads.
struct IpWalkScorer final : SlotScorer {
  IpWalkScorer(const SlotFiles& files, std::span<const float> q)
      : query(*files.quantizer, Metric::Ip, std::vector<double>(q.begin(), q.end())), walk(query, files.codes) {}
  IpWalkScorer(const IpWalkScorer&) = delete;
  double score(uint32_t slot) const override { return walk.score(slot); }
  void prefetch(uint32_t slot) const override { walk.prefetch(slot); }

  ScanQuery query;
  CodeWalkScorer walk;
};
inline IpWalkScorer ip_scorer(const SlotFiles& files, std::span<const float> query) { return {files, query}; }

// The nodes a walk can reach from the entry node: each level is searched
// from every node reached on the level above, as the descent does.
inline std::vector<uint8_t> reachable_nodes(const GraphFile& f) {
  std::vector<uint8_t> seen(f.node_count(), 0);
  if (f.node_count() == 0) return seen;
  seen[f.entry_node()] = 1;
  std::vector<uint32_t> list;
  for (uint32_t level = f.max_level() + 1; level-- > 0;) {
    std::vector<uint32_t> todo;
    for (uint32_t u = 0; u < f.node_count(); ++u) {
      if (seen[u]) todo.push_back(u);
    }
    while (!todo.empty()) {
      const uint32_t u = todo.back();
      todo.pop_back();
      if (!f.read_neighbours(u, level, list)) continue;
      for (uint32_t v : list) {
        if (v < seen.size() && !seen[v]) {
          seen[v] = 1;
          todo.push_back(v);
        }
      }
    }
  }
  return seen;
}

}  // namespace lumora::testing_support
