/*
 * Keeps the graph index's state in memory: the mapped graph.bin, graph_ids (node to slot), the
 * sorted delta_ids written since the build, and the manifest's index_state. load reads them from
 * the directory. apply_writes, reset and renumbered edit the lists and mark them dirty, and
 * persist_state later writes only the dirty ones. install writes a whole new build through
 * temporaries and a swap journal before memory follows.
 */
#include "index/graph_state.h"

#include <algorithm>
#include <nlohmann/json.hpp>
#include <sys/stat.h>

#include "storage/file_names.h"
#include "storage/manifest.h"
#include "storage/storage_backend.h"
#include "storage/swap_journal.h"
#include "util/file_io.h"
#include "util/format.h"

namespace lumora {

namespace {

constexpr const char* kGraphTmp = "graph.bin.tmp";
constexpr const char* kGraphIdsTmp = "graph_ids.json.tmp";
constexpr const char* kDeltaIdsTmp = "delta_ids.json.tmp";
constexpr const char* kManifestTmp = "manifest.json.graph.tmp";

// One number per line, two-space indent; "[]" for an empty list.
std::string slot_list_json(const std::vector<uint32_t>& slots) {
  // Example: slots 3 and 7 give an opening bracket line, then "  3," and "  7", then a closing
  // bracket with no trailing newline.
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

// A JSON array of slot numbers; anything else names the file.
Result<std::vector<uint32_t>> parse_slot_list(const std::string& path, const std::string& text) {
  nlohmann::json doc;
  try {
    doc = nlohmann::json::parse(text);
  } catch (const nlohmann::json::exception& e) {
    return fail(strfmt("{}: {}", path, e.what()));
  }
  if (!doc.is_array()) return fail(strfmt("{}: expected an array of slot numbers", path));
  std::vector<uint32_t> slots;
  slots.reserve(doc.size());
  for (size_t i = 0; i < doc.size(); ++i) {
    const nlohmann::json& v = doc[i];
    // is_number_unsigned rejects negative, fractional and non-numeric elements, and the bound
    // rejects values above 32 bits, so the cast below never truncates.
    if (!v.is_number_unsigned() || v.get<uint64_t>() > UINT32_MAX) {
      return fail(strfmt("{}: element {} is not a slot number", path, i));
    }
    slots.push_back(static_cast<uint32_t>(v.get<uint64_t>()));
  }
  return slots;
}

bool file_exists(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0;
}

}  // namespace

Status GraphState::load(ComponentContext& ctx) {
  const std::string graph_path = join_path(ctx.dir, files::kGraph);
  // A missing graph.bin or graph_ids.json leaves the member as it was. Only a file that is present
  // but unreadable or malformed fails the load.
  if (file_exists(graph_path)) {
    auto mapped = GraphFile::open(graph_path);
    if (!mapped) return fail(strfmt("cannot map {}: {}", graph_path, mapped.error().message));
    file_ = std::move(*mapped);
  }

  const std::string ids_path = join_path(ctx.dir, files::kGraphIds);
  if (file_exists(ids_path)) {
    auto text = read_file(ids_path);
    if (!text) return fail(strfmt("{}: {}", ids_path, text.error().message));
    auto ids = parse_slot_list(ids_path, *text);
    if (!ids) return std::unexpected(ids.error());
    graph_ids_ = std::move(*ids);
  }

  const std::string delta_path = join_path(ctx.dir, files::kDeltaIds);
  std::optional<std::string> delta_text;
  if (file_exists(delta_path)) {
    auto text = read_file(delta_path);
    if (!text) return fail(strfmt("{}: {}", delta_path, text.error().message));
    delta_text = std::move(*text);
  } else if (!ctx.backend.is_local() && ctx.backend.exists(files::kDeltaIds)) {
    auto text = ctx.backend.get(files::kDeltaIds);
    if (!text) return std::unexpected(text.error());
    if (auto st = write_file_atomic(delta_path, *text); !st) return st;
    delta_text = std::move(*text);
  }
  if (delta_text) {
    auto delta = parse_slot_list(delta_path, *delta_text);
    if (!delta) return std::unexpected(delta.error());
    // Kept ascending and free of repeats whatever the file holds, since
    // ingest inserts by binary search.
    std::sort(delta->begin(), delta->end());
    // Example: a file holding [9, 2, 9, 5] leaves delta_ids_ as 2, 5, 9.
    delta->erase(std::unique(delta->begin(), delta->end()), delta->end());
    delta_ids_ = std::move(*delta);
  }
  // A reset is persisted as the lists first, then manifest.json, so a
  // process killed in between leaves an empty graph_ids.json beside a
  // manifest that still describes the graph. Finish that reset here, so the
  // manifest and stats() agree with the lists (searches already scan).
  if (graph_ids_.empty() && manifest_.index_state && mapped_nodes() > 0) reset();
  return {};
}

Status GraphState::clear() {
  reset();
  renumbered();
  return {};
}

Status GraphState::apply_writes(std::span<const SlotWrite> writes) {
  if (graph_ids_.empty()) return {};
  for (const SlotWrite& w : writes) {
    // A slot that is already a graph node is skipped, since the walk scores it from the current
    // codes. The check is a linear search of graph_ids per write.
    if (std::find(graph_ids_.begin(), graph_ids_.end(), w.slot) != graph_ids_.end()) continue;
    // Binary insertion keeps delta_ids_ ascending and free of repeats. Writing slot 4 into 2, 5, 9
    // inserts it before 5, and writing 5 again changes nothing.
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
  // Only graph_ids_ is marked dirty. persist_state never writes the manifest, so it does not save
  // the cleared index_state.
  graph_ids_dirty_ = true;
}

void GraphState::renumbered() {
  if (delta_ids_.empty()) return;
  delta_ids_.clear();
  delta_ids_dirty_ = true;
}

void GraphState::release() {
  file_.reset();
  // Swapping with empty vectors also returns their capacity. Nothing is marked dirty, so the files
  // on disk keep the state.
  std::vector<uint32_t>().swap(graph_ids_);
  std::vector<uint32_t>().swap(delta_ids_);
}

std::vector<std::string> GraphState::temporary_names() const {
  return {kGraphTmp, kGraphIdsTmp, kDeltaIdsTmp, kManifestTmp};
}

Status GraphState::persist_state(const std::string& dir, StorageBackend& backend) {
  // Each list is written locally, then uploaded to a non-local backend. Its dirty flag clears only
  // after both succeed, so a failure leaves it set. If graph_ids fails, delta_ids is not
  // attempted.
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

GraphPresence GraphState::presence(uint64_t live) const {
  GraphPresence p;
  p.has_state = manifest_.index_state.has_value();
  p.indexed_nodes = p.has_state ? manifest_.index_state->indexed_nodes : 0;
  p.mapped_nodes = mapped_nodes();
  p.graph_ids = graph_ids_.size();
  p.delta_ids = delta_ids_.size();
  p.live = live;
  return p;
}

uint64_t GraphState::search_list_size() const {
  return manifest_.index_state ? manifest_.index_state->search_list_size : kDefaultSearchListSize;
}

Status GraphState::install(const Graph& graph, std::vector<uint32_t> node_slots, const IndexState& state,
                           const std::string& dir, StorageBackend& backend) {
  // The old mapping is released first, so any failure below leaves file_ empty.
  file_.reset();
  Manifest next = manifest_;
  next.index_state = state;
  const std::vector<std::pair<const char*, std::string>> parts = {
      {kGraphTmp, encode_graph(graph)},
      {kGraphIdsTmp, slot_list_json(node_slots)},
      {kDeltaIdsTmp, slot_list_json({})},
      {kManifestTmp, serialize_manifest(next)},
  };
  // finals is index-aligned with parts: temporary i becomes final i.
  const char* finals[] = {files::kGraph, files::kGraphIds, files::kDeltaIds, files::kManifest};

  SwapJournal journal;
  for (size_t i = 0; i < parts.size(); ++i) {
    // Every part is written and synced before any rename. On a failure, the temporaries already
    // written are removed and no final file has changed.
    if (auto st = file_status(write_synced(join_path(dir, parts[i].first), parts[i].second)); !st) {
      for (size_t j = 0; j < i; ++j) (void)remove_file(join_path(dir, parts[j].first));
      return st;
    }
    journal.swaps.emplace_back(parts[i].first, finals[i]);
  }
  // The journal is recorded after all four writes and before any rename. If recording fails, every
  // temporary is removed and the old files stay.
  if (auto st = write_swap_journal(dir, journal); !st) {
    for (const auto& part : parts) (void)remove_file(join_path(dir, part.first));
    return st;
  }
  // A failure during the swaps returns with memory unchanged.
  if (auto st = finish_swaps(dir, journal); !st) return st;

  // The files now hold the new state, so memory follows them even if the
  // mapping below fails (the graph is then merely unused until reopened).
  graph_ids_ = std::move(node_slots);
  delta_ids_.clear();
  manifest_.index_state = state;
  graph_ids_dirty_ = delta_ids_dirty_ = false;

  // Uploads follow the rename order. A failed upload returns with memory already on the new state
  // and file_ still empty.
  if (!backend.is_local()) {
    for (size_t i = 0; i < parts.size(); ++i) {
      if (auto st = backend.put(finals[i], parts[i].second); !st) return st;
    }
  }
  const std::string path = join_path(dir, files::kGraph);
  auto mapped = GraphFile::open(path);
  if (!mapped) return fail(strfmt("cannot map {}: {}", path, mapped.error().message));
  file_ = std::move(*mapped);
  return {};
}

void GraphState::add_stats(EngineStats& stats) const {
  // presence(0) gives no live count, which graph_usable ignores. So has_index reports whether the
  // graph could be used, not whether the automatic rule would choose it.
  stats.has_index = graph_usable(presence(0));
  stats.index_nodes = graph_ids_.size();
  stats.graph_nodes = mapped_nodes();
  stats.delta_size = delta_ids_.size();
}

void GraphState::disk_files(std::vector<std::string>& names) const {
  names.push_back(files::kGraph);
  names.push_back(files::kGraphIds);
}

}  // namespace lumora
