// Text search through the BM25 index: slots to alive IDs.
#include "engine/engine.h"

namespace lumora {

Result<std::vector<TextSearchHit>> Engine::search_text(std::string_view query, uint64_t k,
                                                      const Filter* filter) const {
  if (closed_ || text_.index() == nullptr) return fail("database is closed");
  if (k == 0) return std::vector<TextSearchHit>{};
  std::optional<std::vector<uint32_t>> allowed;
  if (filter != nullptr && !filter->empty()) {
    allowed = filtered_slots(filter, id_pool_.live_slots(), MissingRecord::MatchAsEmpty);
  }
  std::vector<TextHit> hits = text_.index()->search_text(
      query, static_cast<size_t>(k), allowed ? std::optional<std::span<const uint32_t>>(*allowed) : std::nullopt);
  std::vector<TextSearchHit> out;
  out.reserve(hits.size());
  // A deleted vector leaves the index with its deletion; one that is still
  // there without an alive ID is dropped rather than reported.
  for (const TextHit& hit : hits) {
    auto id = id_pool_.id_of(hit.slot);
    if (id) out.push_back(TextSearchHit{std::move(*id), hit.score});
  }
  return out;
}

}  // namespace lumora
