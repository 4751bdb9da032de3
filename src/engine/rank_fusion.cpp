/*
 * Turns caller fusion options into clamped parameters, then merges a dense and a text ranking into
 * one weighted reciprocal-rank score per slot. resolve_fusion yields the fan-out each leg is
 * queried with, and the weight and rrf_k that fuse applies. fuse keeps only slots that a leg of
 * nonzero weight returned.
 */
#include "engine/rank_fusion.h"

#include <algorithm>
#include <cmath>
#include <unordered_map>

#include "util/saturating.h"

namespace lumora {

namespace {

constexpr float kDefaultWeight = 0.5f;
constexpr float kDefaultRrfK = 60.0f;
constexpr uint64_t kDefaultOversample = 4;

}  // namespace

FusionParams resolve_fusion(const FusionOptions& options, uint64_t top_k) {
  FusionParams p;
  p.weight = options.weight.value_or(kDefaultWeight);
  if (std::isnan(p.weight)) p.weight = kDefaultWeight;
  // The NaN check must come first: std::clamp returns NaN unchanged, because every comparison with
  // it fails.
  p.weight = std::clamp(p.weight, 0.0f, 1.0f);
  p.rrf_k = options.rrf_k.value_or(kDefaultRrfK);
  // !(x >= 1) also catches NaN.
  if (!(p.rrf_k >= 1.0f)) p.rrf_k = 1.0f;
  // An oversample of 0 is raised to 1, so the fan-out is never below top_k. For example, top_k 10
  // with the default 4 asks each leg for 40.
  const uint64_t oversample = std::max<uint64_t>(options.oversample.value_or(kDefaultOversample), 1);
  p.fan_out = saturating_mul(top_k, oversample);
  return p;
}

std::vector<FusedSlot> fuse(std::span<const Candidate> dense, std::span<const TextHit> sparse,
                            const FusionParams& params, uint64_t top_k) {
  const float text_weight = params.weight;
  const float dense_weight = 1.0f - params.weight;
  const bool dense_scores = dense_weight != 0.0f;
  const bool text_scores = text_weight != 0.0f;

  struct Entry {
    float score = 0.0f;
    bool scored = false;  // some leg of nonzero weight returned the slot
    std::optional<LegRank<double>> dense;
    std::optional<LegRank<float>> sparse;
  };
  std::unordered_map<uint32_t, Entry> fused;
  fused.reserve(dense.size() + sparse.size());

  // Ranks are recorded whatever the weight, so provenance survives a leg
  // that does not score; the term is added only by a leg that does.
  for (size_t i = 0; i < dense.size(); ++i) {
    Entry& e = fused[dense[i].slot];
    const uint64_t rank = i + 1;
    e.dense = LegRank<double>{dense[i].score, rank};
    if (dense_scores) {
      // With weight 0.5 and rrf_k 60, the dense rank-1 slot gains 0.5 / 61 ≈ 0.0082, and rank 2
      // gains 0.5 / 62.
      e.score += dense_weight / (params.rrf_k + static_cast<float>(rank));
      e.scored = true;
    }
  }
  for (size_t i = 0; i < sparse.size(); ++i) {
    Entry& e = fused[sparse[i].slot];
    const uint64_t rank = i + 1;
    e.sparse = LegRank<float>{sparse[i].score, rank};
    if (text_scores) {
      e.score += text_weight / (params.rrf_k + static_cast<float>(rank));
      e.scored = true;
    }
  }

  std::vector<FusedSlot> out;
  out.reserve(fused.size());
  for (auto& [slot, e] : fused) {
    // A slot that only a zero-weight leg returned has score 0 and is left out rather than
    // reported.
    if (e.scored) out.push_back(FusedSlot{slot, e.score, e.dense, e.sparse});
  }
  auto before = [](const FusedSlot& a, const FusedSlot& b) {
    return a.score != b.score ? a.score > b.score : a.slot < b.slot;
  };
  // Only the first top_k are ordered; a top_k of 0 with any candidates gives an empty result.
  if (out.size() > top_k) {
    std::partial_sort(out.begin(), out.begin() + static_cast<ptrdiff_t>(top_k), out.end(), before);
    out.resize(top_k);
  } else {
    std::sort(out.begin(), out.end(), before);
  }
  return out;
}

}  // namespace lumora
