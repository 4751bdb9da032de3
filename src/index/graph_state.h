// The graph index's bookkeeping: which slots the graph's nodes stand for
// (graph_ids), the slots written since the last build (delta_ids, ascending),
// and the reset that retires the graph when slots it names change meaning.
//
// Files: graph_ids.json and delta_ids.json, one JSON array of slot numbers
// each ("[]" when empty, otherwise one number per line with a two-space
// indent), rewritten whole by persist_state when dirty. The build parameters
// live in the manifest's index_state, which reset clears with graph_ids.
//
// Invariants: delta_ids is ascending without repeats and shares no slot with
// graph_ids; a list whose dirty flag is clear matches its file.
#pragma once

#include <cstdint>
#include <vector>

#include "index/component.h"

namespace lumora {

class GraphState final : public SlotComponent {
 public:
  explicit GraphState(Manifest& manifest) : manifest_(manifest) {}

  std::string_view name() const override { return "graph"; }

  // A written slot the graph does not hold yet joins the delta.
  Status apply_writes(std::span<const SlotWrite> writes) override;
  // A deletion or a flush retires the graph until it is rebuilt.
  void on_delete(std::span<const uint32_t>) override { reset(); }
  void after_flush() override { reset(); }
  // The delta names old slots; the graph itself was reset by the deletions
  // that made the compaction due.
  void renumbered() override;
  void release() override;

  bool state_dirty() const override { return graph_ids_dirty_ || delta_ids_dirty_; }
  Status persist_state(const std::string& dir, StorageBackend& backend) override;
  void add_stats(EngineStats& stats) const override;
  void disk_files(std::vector<std::string>& names) const override;

  const std::vector<uint32_t>& graph_ids() const { return graph_ids_; }
  const std::vector<uint32_t>& delta_ids() const { return delta_ids_; }

 private:
  void reset();

  Manifest& manifest_;
  std::vector<uint32_t> graph_ids_;
  std::vector<uint32_t> delta_ids_;
  bool graph_ids_dirty_ = false;
  bool delta_ids_dirty_ = false;
};

}  // namespace lumora
