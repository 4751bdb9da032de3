// The graph index as the database holds it: the mapped graph.bin, which
// slots the graph's nodes stand for (graph_ids, node order), the slots
// written since the last build (delta_ids, ascending), and the reset that
// retires the graph when slots it names change meaning.
//
// Files: graph.bin (index/graph_file.h), and graph_ids.json and
// delta_ids.json, one JSON array of slot numbers each ("[]" when empty,
// otherwise one number per line with a two-space indent), rewritten whole by
// persist_state when dirty. The build parameters live in the manifest's
// index_state, which reset clears with graph_ids.
//
// A new graph is switched in with graph_ids.json, delta_ids.json and the
// manifest through one swap journal, so a crash at any point leaves the old
// graph with its lists or the new one with its lists, never a graph paired
// with another graph's node numbering.
//
// Invariants: delta_ids is ascending without repeats and shares no slot with
// graph_ids; a list whose dirty flag is clear matches its file.
#pragma once

#include <cstdint>
#include <vector>

#include "index/component.h"
#include "index/graph.h"
#include "index/graph_file.h"
#include "index/graph_route.h"

namespace lumora {

struct IndexState;

class GraphState final : public SlotComponent {
 public:
  explicit GraphState(Manifest& manifest) : manifest_(manifest) {}

  std::string_view name() const override { return "graph"; }

  // Maps graph.bin when it exists and reads both lists. A damaged graph.bin
  // is a graph without nodes; an unreadable list fails the open.
  Status load(ComponentContext& ctx) override;
  // live_ids.bin is lost and the slots are handed out afresh: the lists
  // name slots that no longer mean anything.
  Status clear() override;
  // A written slot the graph does not hold yet joins the delta.
  Status apply_writes(std::span<const SlotWrite> writes) override;
  // Replayed writes are not noted: the flush that ends replay resets the
  // graph whenever the log held anything.
  Status apply_replayed(std::span<const SlotWrite>) override { return {}; }
  // A deletion or a flush retires the graph until it is rebuilt.
  void on_delete(std::span<const uint32_t>) override { reset(); }
  void after_flush() override { reset(); }
  // The delta names old slots; the graph itself was reset by the deletions
  // that made the compaction due.
  void renumbered() override;
  void release() override;
  std::vector<std::string> temporary_names() const override;

  bool state_dirty() const override { return graph_ids_dirty_ || delta_ids_dirty_; }
  Status persist_state(const std::string& dir, StorageBackend& backend) override;
  void add_stats(EngineStats& stats) const override;
  void disk_files(std::vector<std::string>& names) const override;

  const std::vector<uint32_t>& graph_ids() const { return graph_ids_; }
  const std::vector<uint32_t>& delta_ids() const { return delta_ids_; }
  const GraphFile& file() const { return file_; }
  // Nodes of the mapped graph.bin; 0 without one.
  uint64_t mapped_nodes() const { return file_.loaded() ? file_.node_count() : 0; }
  GraphPresence presence(uint64_t live) const;
  // The beam width a query gets when it names none.
  uint64_t search_list_size() const;

  // Lets go of graph.bin before a build rewrites it.
  void unmap() { file_.reset(); }
  // Writes `graph` as graph.bin with node_slots as graph_ids, an empty
  // delta and `state` in the manifest, all switched in at once, then maps
  // the new file. On failure no graph is mapped and the lists and the index
  // state stay as they were.
  Status install(const Graph& graph, std::vector<uint32_t> node_slots, const IndexState& state,
                 const std::string& dir, StorageBackend& backend);

 private:
  void reset();

  Manifest& manifest_;
  GraphFile file_;
  std::vector<uint32_t> graph_ids_;
  std::vector<uint32_t> delta_ids_;
  bool graph_ids_dirty_ = false;
  bool delta_ids_dirty_ = false;
};

}  // namespace lumora
