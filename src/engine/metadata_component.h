// The metadata and document store in the engine's component lifecycle. The
// store itself (files, log, indexes) is the metadata layer's; this decides
// which of its operations each lifecycle step runs.
#pragma once

#include "index/component.h"
#include "storage/file_names.h"
#include "metadata/metadata_store.h"

namespace lumora {

class MetadataComponent final : public SlotComponent {
 public:
  std::string_view name() const override { return "metadata"; }

  // The store reads only its own files: it loads beside the others.
  Status load_files(ComponentContext& ctx) override;
  Status clear() override { return store_.clear(); }
  Status apply_writes(std::span<const SlotWrite> writes) override;
  Status apply_replayed(std::span<const SlotWrite> writes) override;
  Status apply_record_updates(std::span<const SlotWrite> writes) override { return apply_writes(writes); }

  // Periodic flushes leave the snapshot to a later one while metadata.wal is
  // small beside it (it then survives the log cut); close writes it always.
  Status write_back() override { return store_.write_snapshot(MetadataStore::SnapshotMode::kWhenLogIsLarge); }
  Status write_back_for_close() override { return store_.write_snapshot(MetadataStore::SnapshotMode::kAlways); }
  // Only once no older log entry can be replayed over the snapshot: until
  // then metadata.wal keeps later update_metadata calls winning.
  Status after_log_cut() override { return store_.release_log(); }
  Status flush_at_close() override { return store_.flush(); }
  void release() override { store_ = MetadataStore(); }

  // The records follow the renumbering; their snapshot is written under
  // temporary names and switched with the slot files.
  Status prepare_renumber(std::span<const uint32_t> old_slot_of_new, SwapJournal& journal) override;
  void abort_renumber(std::span<const uint32_t> old_slot_of_new, uint64_t old_slot_count) override;
  void renumbered() override { store_.snapshot_swapped(); }
  void switched_files(std::vector<std::string>& paths) const override {
    for (const std::string* path : {&store_.bin_path(), &store_.docs_path(), &store_.idx_path(), &store_.log_path()}) {
      paths.push_back(*path);
    }
  }
  std::vector<std::string> temporary_names() const override { return MetadataStore::temporary_names(); }

  void add_stats(EngineStats& stats) const override;
  void disk_files(std::vector<std::string>& names) const override { names.push_back(files::kMetadata); }

  const MetadataStore& store() const { return store_; }

 private:
  MetadataStore store_;
};

}  // namespace lumora
