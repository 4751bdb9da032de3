// Persistence of the small state files: each component's (graph_ids.json,
// delta_ids.json) and manifest.json.
#include <algorithm>

#include "engine/engine.h"

namespace lumora {

Status Engine::maybe_persist_state(bool force) {
  const bool dirty = manifest_dirty_ || std::any_of(components_.begin(), components_.end(),
                                                    [](const SlotComponent* c) { return c->state_dirty(); });
  if (!force && !dirty) return {};
  if (auto st = each_component([&](SlotComponent& c) { return c.persist_state(config_.dir, *backend_); }); !st) {
    return st;
  }
  manifest_.vector_count = live_count_;
  if (auto st = write_manifest_file(); !st) return st;
  manifest_dirty_ = false;
  return {};
}

}  // namespace lumora
