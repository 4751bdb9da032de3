// Persistence of the small state files: graph_ids.json, delta_ids.json and
// manifest.json.
#include "engine/engine.h"
#include "util/file_io.h"
#include "util/format.h"

namespace lumora {

namespace {

// One number per line, two-space indent; "[]" for an empty list.
std::string slot_list_json(const std::vector<uint32_t>& slots) {
  if (slots.empty()) return "[]";
  std::string out = "[\n";
  for (size_t i = 0; i < slots.size(); ++i) {
    out += "  ";
    out += std::to_string(slots[i]);
    if (i + 1 < slots.size()) out += ",";
    out += "\n";
  }
  out += "]";
  return out;
}

}  // namespace

Status Engine::maybe_persist_state(bool force) {
  if (!force && !graph_ids_dirty_ && !delta_ids_dirty_ && !manifest_dirty_) return {};
  auto persist = [&](const char* name, const std::vector<uint32_t>& slots, bool& dirty) -> Status {
    if (!dirty) return {};
    std::string bytes = slot_list_json(slots);
    if (auto st = write_file_atomic(strfmt("{}/{}", config_.dir, name), bytes); !st) return st;
    if (!backend_->is_local()) {
      if (auto st = backend_->put(name, bytes); !st) return st;
    }
    dirty = false;
    return {};
  };
  if (auto st = persist("graph_ids.json", graph_ids_, graph_ids_dirty_); !st) return st;
  if (auto st = persist("delta_ids.json", delta_ids_, delta_ids_dirty_); !st) return st;
  manifest_.vector_count = live_count_;
  if (auto st = write_manifest_file(); !st) return st;
  manifest_dirty_ = false;
  return {};
}

}  // namespace lumora
