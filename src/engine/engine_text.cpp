// Text search through the BM25 index: slots to alive IDs.
#include <algorithm>

#include "engine/engine.h"

namespace lumora {

Result<std::vector<TextHit>> Engine::text_leg(std::string_view query, uint64_t k, const Filter* filter) const {
  if (closed_ || text_.index() == nullptr) return fail("database is closed");
  if (k == 0) return std::vector<TextHit>{};
  std::optional<std::vector<uint32_t>> allowed;
  if (filter != nullptr && !filter->empty()) {
    allowed = filtered_slots(filter, id_pool_.live_slots(), MissingRecord::MatchAsEmpty);
  }
  const size_t wanted = static_cast<size_t>(std::min<uint64_t>(k, SIZE_MAX));
  std::vector<TextHit> hits = text_.index()->search_text(
      query, wanted, allowed ? std::optional<std::span<const uint32_t>>(*allowed) : std::nullopt);
  // A deleted vector leaves the index with its deletion; one that is still
  // there without an alive ID is dropped rather than ranked.
  std::erase_if(hits, [&](const TextHit& hit) { return !id_pool_.id_of(hit.slot); });
  return hits;
}

Result<std::vector<TextSearchHit>> Engine::search_text(std::string_view query, uint64_t k,
                                                      const Filter* filter) const {
  auto hits = text_leg(query, k, filter);
  if (!hits) return std::unexpected(hits.error());
  std::vector<TextSearchHit> out;
  out.reserve(hits->size());
  for (const TextHit& hit : *hits) {
    if (auto id = id_pool_.id_of(hit.slot)) out.push_back(TextSearchHit{std::move(*id), hit.score});
  }
  return out;
}

}  // namespace lumora
