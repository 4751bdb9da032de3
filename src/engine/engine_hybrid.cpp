// Hybrid search: the dense pipeline and the BM25 index answer one query
// side by side, and their rankings are fused by weighted reciprocal rank
// fusion (rank_fusion.h). search, query and explain share this core;
// explain keeps the provenance the other two drop, so all three order the
// same documents the same way.
//
// Runs under the read lock. The two legs are one fork-join pair on the
// worker pool; each only reads the engine and writes its own result.
#include <tbb/parallel_invoke.h>

#include <algorithm>

#include "engine/engine.h"

namespace lumora {

Result<std::vector<Candidate>> Engine::dense_leg(std::span<const double> query, const SearchRequest& request) const {
  if (request.top_k == 0 || id_pool_.alive_count() == 0) return std::vector<Candidate>{};
  if (auto st = check_store(); !st) return std::unexpected(st.error());
  std::vector<double> q = normalized_query(query);
  auto ranked = ranked_candidates(q, request);
  if (!ranked) return std::unexpected(ranked.error());
  // A result whose ID does not resolve is dropped before it takes a rank.
  std::erase_if(*ranked, [&](const Candidate& c) { return !id_pool_.id_of(c.slot); });
  return ranked;
}

Result<std::vector<FusedHit>> Engine::hybrid_search(std::span<const double> query, const SearchRequest& request,
                                                   const HybridOptions& hybrid) const {
  if (auto st = check_query_dimension(query); !st) return std::unexpected(st.error());
  if (request.top_k == 0) return std::vector<FusedHit>{};
  const FusionParams params = resolve_fusion(hybrid.fusion, request.top_k);

  // The dense leg takes the graph or the exhaustive scan by the usual
  // routing, never the coarse index: its cluster cut would drop documents
  // the text leg is meant to bring back.
  SearchRequest dense_request = request;
  dense_request.top_k = params.fan_out;
  dense_request.nprobe.reset();
  Result<std::vector<Candidate>> dense = std::vector<Candidate>{};
  Result<std::vector<TextHit>> sparse = std::vector<TextHit>{};
  tbb::parallel_invoke([&] { dense = dense_leg(query, dense_request); },
                       [&] { sparse = text_leg(hybrid.text, params.fan_out, request.filter); });
  if (!dense) return std::unexpected(dense.error());
  if (!sparse) return std::unexpected(sparse.error());

  std::vector<FusedSlot> fused = fuse(*dense, *sparse, params, request.top_k);
  std::vector<FusedHit> out(fused.size());
  for (size_t i = 0; i < fused.size(); ++i) {
    const FusedSlot& f = fused[i];
    FusedHit& hit = out[i];
    hit.score = f.score;
    if (f.dense) {
      hit.dense_score = f.dense->score;
      hit.dense_rank = f.dense->rank;
    }
    if (f.sparse) {
      hit.sparse_score = f.sparse->score;
      hit.sparse_rank = f.sparse->rank;
    }
    attach_fields(f.slot, request, hit.id, hit.metadata, hit.document);
  }
  return out;
}

Result<std::vector<SearchHit>> Engine::hybrid_hits(std::span<const double> query, const SearchRequest& request,
                                                   const HybridOptions& hybrid) const {
  auto fused = hybrid_search(query, request, hybrid);
  if (!fused) return std::unexpected(fused.error());
  std::vector<SearchHit> hits(fused->size());
  for (size_t i = 0; i < hits.size(); ++i) {
    FusedHit& f = (*fused)[i];
    hits[i] = SearchHit{std::move(f.id), static_cast<double>(f.score), std::move(f.metadata), std::move(f.document)};
  }
  return hits;
}

}  // namespace lumora
