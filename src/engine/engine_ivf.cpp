// create_coarse_index: the IVF build entry point. The k-means, the file and
// the index's lifecycle live in the index layer (index/ivf_component.h).
#include "engine/engine.h"

namespace lumora {

Status Engine::create_coarse_index(uint64_t n_clusters) {
  if (n_clusters == 0) return fail("create_coarse_index requires n_clusters >= 1");
  // Built over flushed slots only, so the write-ahead log never holds a
  // write from before the build: every write it replays to a clustered slot
  // is then a rewrite made after the build, which the index must take out
  // of its cluster (see IvfComponent::apply_writes). The flush also
  // compacts pending deletions away first, so the slot table comes out
  // exactly as long as the pool and survives the next open.
  if (auto st = flush(); !st) return st;
  if (auto st = check_store(); !st) return st;
  const uint64_t slots = id_pool_.slot_count();
  // An empty pool may have nothing mapped; there is nothing to cluster then.
  if (slots == 0) return {};
  return ivf_.build(live_codes_.slots(0, slots), n_clusters);
}

}  // namespace lumora
