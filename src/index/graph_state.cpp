#include "index/graph_state.h"
#include "storage/file_names.h"

#include <algorithm>

#include "storage/manifest.h"
#include "storage/storage_backend.h"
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

Status GraphState::apply_writes(std::span<const SlotWrite> writes) {
  if (graph_ids_.empty()) return {};
  for (const SlotWrite& w : writes) {
    if (std::find(graph_ids_.begin(), graph_ids_.end(), w.slot) != graph_ids_.end()) continue;
    auto it = std::lower_bound(delta_ids_.begin(), delta_ids_.end(), w.slot);
    if (it != delta_ids_.end() && *it == w.slot) continue;
    delta_ids_.insert(it, w.slot);
    delta_ids_dirty_ = true;
  }
  return {};
}

void GraphState::reset() {
  // An already empty list needs no rewrite: a missing or "[]" graph_ids.json
  // both read back as empty.
  if (graph_ids_.empty() && !manifest_.index_state) return;
  graph_ids_.clear();
  manifest_.index_state.reset();
  graph_ids_dirty_ = true;
}

void GraphState::renumbered() {
  if (delta_ids_.empty()) return;
  delta_ids_.clear();
  delta_ids_dirty_ = true;
}

void GraphState::release() {
  std::vector<uint32_t>().swap(graph_ids_);
  std::vector<uint32_t>().swap(delta_ids_);
}

Status GraphState::persist_state(const std::string& dir, StorageBackend& backend) {
  auto persist = [&](const char* name, const std::vector<uint32_t>& slots, bool& dirty) -> Status {
    if (!dirty) return {};
    std::string bytes = slot_list_json(slots);
    if (auto st = write_file_atomic(strfmt("{}/{}", dir, name), bytes); !st) return st;
    if (!backend.is_local()) {
      if (auto st = backend.put(name, bytes); !st) return st;
    }
    dirty = false;
    return {};
  };
  if (auto st = persist(files::kGraphIds, graph_ids_, graph_ids_dirty_); !st) return st;
  return persist(files::kDeltaIds, delta_ids_, delta_ids_dirty_);
}

void GraphState::add_stats(EngineStats& stats) const {
  stats.index_nodes = graph_ids_.size();
  stats.delta_size = delta_ids_.size();
}

void GraphState::disk_files(std::vector<std::string>& names) const {
  names.push_back(files::kGraph);
  names.push_back(files::kGraphIds);
}

}  // namespace lumora
