#include "engine/metadata_component.h"
#include "storage/file_names.h"

#include <algorithm>

#include "util/file_io.h"

namespace lumora {

namespace {

std::vector<MetadataChange> changes_of(std::span<const SlotWrite> writes) {
  std::vector<MetadataChange> changes(writes.size());
  for (size_t i = 0; i < writes.size(); ++i) {
    changes[i].slot = writes[i].slot;
    if (writes[i].properties != nullptr) {
      changes[i].record = VectorMetadata{*writes[i].properties, *writes[i].document};
    }
  }
  return changes;
}

}  // namespace

Status MetadataComponent::load_files(ComponentContext& ctx) {
  auto store = MetadataStore::load(join_path(ctx.dir, files::kMetadata));
  if (!store) return std::unexpected(store.error());
  store_ = std::move(*store);
  return {};
}

Status MetadataComponent::apply_writes(std::span<const SlotWrite> writes) {
  // An empty record removes the slot's metadata; one log append for all.
  // Writes that bring their properties' text (the batch path, from its log
  // entries) were checked before they were logged: the store takes them as
  // they are instead of copying and serialising each record again.
  const bool serialised = std::all_of(writes.begin(), writes.end(), [](const SlotWrite& w) {
    return w.properties == nullptr || !w.properties_json.empty();
  });
  if (!serialised) return store_.apply(changes_of(writes));
  std::vector<SerialisedChange> changes(writes.size());
  for (size_t i = 0; i < writes.size(); ++i) {
    changes[i] = {writes[i].slot, writes[i].properties, writes[i].document, writes[i].properties_json};
  }
  return store_.apply_serialised(changes);
}

Status MetadataComponent::apply_replayed(std::span<const SlotWrite> writes) {
  // metadata.wal, already replayed by the store's load, holds the later
  // word for the slots it names (update_metadata is only logged there).
  return store_.apply_replayed(changes_of(writes));
}

Status MetadataComponent::prepare_renumber(std::span<const uint32_t> old_slot_of_new, SwapJournal& journal) {
  store_.renumber_records(old_slot_of_new);
  auto swaps = store_.write_snapshot_temporaries();
  if (!swaps) {
    abort_renumber(old_slot_of_new, 0);
    return std::unexpected(swaps.error());
  }
  for (auto& swap : swaps->swaps) journal.swaps.push_back(std::move(swap));
  for (auto& name : swaps->deletions) journal.deletions.push_back(std::move(name));
  return {};
}

void MetadataComponent::abort_renumber(std::span<const uint32_t> old_slot_of_new, uint64_t old_slot_count) {
  // Back under the old slots. Records of dead slots were dropped by the
  // renumbering; nothing reaches them once a slot is dead.
  uint64_t slots = old_slot_count;
  for (uint32_t s : old_slot_of_new) slots = std::max<uint64_t>(slots, uint64_t{s} + 1);
  std::vector<uint32_t> back(slots, UINT32_MAX);
  for (size_t i = 0; i < old_slot_of_new.size(); ++i) back[old_slot_of_new[i]] = static_cast<uint32_t>(i);
  store_.renumber_records(back);
}

void MetadataComponent::add_stats(EngineStats& stats) const {
  stats.metadata_entries = store_.entry_count();
  stats.metadata_bytes_estimate = store_.bytes_estimate();
}

}  // namespace lumora
