// Weighted reciprocal rank fusion of a dense and a text ranking.
//
// Each leg hands over its results best first, already restricted to slots
// whose ID resolves (a dropped result takes no rank). A slot at 1-based rank
// r of a leg with weight w gains w / (rrf_k + r); the text leg's weight is
// `weight`, the dense leg's 1 - weight. Sums are taken in 32-bit floats,
// dense term first, so a fused score does not depend on the order of the
// slots in the hash map. A leg of weight exactly 0 adds nothing and brings
// no slot in, yet the ranks it gave are still reported for the slots the
// other leg brought. Fused slots are ordered by score, then by smaller slot.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "index/candidate_list.h"
#include "text/bm25_index.h"

namespace lumora {

// The caller's fusion parameters; absent ones take their defaults.
struct FusionOptions {
  std::optional<float> weight;  // text leg weight, default 0.5
  std::optional<float> rrf_k;   // default 60
  std::optional<uint64_t> oversample;  // default 4
};

struct FusionParams {
  float weight = 0.5f;  // in [0, 1]
  float rrf_k = 60.0f;  // >= 1, may be +infinity
  uint64_t fan_out = 0;  // F: results each leg is asked for
};

// Defaults, clamping (a NaN weight becomes the default, a NaN rrf_k becomes
// 1) and F = top_k * oversample, saturating rather than wrapping.
FusionParams resolve_fusion(const FusionOptions& options, uint64_t top_k);

template <class Score>
struct LegRank {
  Score score;
  uint64_t rank;  // 1-based
};

struct FusedSlot {
  uint32_t slot;
  float score;
  std::optional<LegRank<double>> dense;
  std::optional<LegRank<float>> sparse;
};

// At most top_k fused slots, best first.
std::vector<FusedSlot> fuse(std::span<const Candidate> dense, std::span<const TextHit> sparse,
                            const FusionParams& params, uint64_t top_k);

}  // namespace lumora
