// The BM25 text index in the component lifecycle.
//
// At open it settles the analyzer configuration (the one given to open, else
// the stored one, else the default, written back into the manifest when it
// differs) and loads bm25.idx for it, beside the other components' files;
// the checks against the stored documents wait for load. The file holds the index as of the
// last flush; what happened since is in the logs:
//   - wal.log: writes and deletions, replayed through apply_replayed and
//     on_delete;
//   - metadata.wal: every record change, update_metadata included, which
//     the metadata store has already replayed when this component loads.
// So after loading the file the slots metadata.wal names are re-read from
// the store, and replayed writes take their documents from the store too
// (where metadata.wal has the later word). An index that comes out empty (no
// file, a damaged or outdated one, another analyzer) is rebuilt from every
// stored document.
//
// The file is rewritten only with the metadata snapshot (write_back runs
// after the store's and writes nothing while the store is still dirty), so
// it never lags behind what metadata.bin and metadata.wal together hold.
//
// The metadata store is the truth about documents; this index must always
// equal the one built from scratch from the documents of the alive slots.
//
// Slot compaction: the old bm25.idx is deleted by the switch that moves every
// slot-keyed file to the new numbering, the index is renumbered in memory,
// and the write-back that follows every compaction writes the new file. A
// crash between the two leaves no file, which the next open rebuilds.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "engine/metadata_component.h"
#include "index/component.h"
#include "text/bm25_index.h"
#include "util/analyzer_config.h"

namespace lumora {

class TextComponent final : public SlotComponent {
 public:
  // The store's documents are what the index is built from.
  explicit TextComponent(const MetadataComponent& metadata) : metadata_(metadata) {}

  std::string_view name() const override { return "bm25"; }

  Status load_files(ComponentContext& ctx) override;
  Status load(ComponentContext& ctx) override;
  Status clear() override;
  Status apply_writes(std::span<const SlotWrite> writes) override;
  Status apply_replayed(std::span<const SlotWrite> writes) override;
  Status apply_record_updates(std::span<const SlotWrite> writes) override { return apply_writes(writes); }
  void on_delete(std::span<const uint32_t> slots) override;

  Status write_back() override;
  Status flush_at_close() override { return write_back(); }
  void release() override { index_.reset(); }

  Status prepare_renumber(std::span<const uint32_t> old_slot_of_new, SwapJournal& journal) override;
  void abort_renumber(std::span<const uint32_t>, uint64_t) override { renumbering_.clear(); }
  void renumbered() override;
  void switched_files(std::vector<std::string>& paths) const override;

  void add_stats(EngineStats& stats) const override;

  const AnalyzerConfig& analyzer() const { return analyzer_; }
  // Null once the engine is closed.
  const Bm25Index* index() const { return index_ ? &*index_ : nullptr; }

 private:
  // Indexes the store's current document of each slot, or drops the slot
  // when it has none (or an empty one).
  void index_from_store(std::vector<uint32_t> slots);

  const MetadataComponent& metadata_;
  AnalyzerConfig analyzer_;
  std::optional<Bm25Index> index_;
  // What load_files found in bm25.idx, reported by load.
  Bm25OpenReport open_report_;
  // Between prepare_renumber and renumbered: new slot i is old slot [i].
  std::vector<uint32_t> renumbering_;
};

}  // namespace lumora
