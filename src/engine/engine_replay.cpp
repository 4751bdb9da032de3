// Re-applying the write-ahead log at open.
//
// The log holds every write and deletion since the last flush. At open the
// slot files, the ID pool and the stores hold the state of that flush (plus
// whatever of later writes happened to reach the mapped files), so applying
// the entries again in log order reproduces the state the writes had
// acknowledged. Applying is idempotent: a write overwrites its slot, a
// deletion of a dead ID is ignored.
#include <algorithm>

#include "engine/engine.h"
#include "quantizer/prod_quantizer.h"
#include "util/diagnostics.h"
#include "util/format.h"

namespace lumora {

Status Engine::apply_replayed(std::vector<WalEntry>&& entries) {
  if (id_pool_missing_) {
    // Without the pool, slot numbers in the files mean nothing: rebuild
    // everything from the log alone. Whatever was flushed before is lost,
    // which must not go unsaid.
    print_diagnostic(strfmt(
        "WARNING: {}/live_ids.bin not found; rebuilding the database from the {} entries of wal.log alone: "
        "the vectors and metadata flushed before them are dropped.\n",
        config_.dir, entries.size()));
    if (auto st = live_codes_.clear(); !st) return st;
    if (has_vraw_) {
      if (auto st = live_vraw_.clear(); !st) return st;
    }
    id_pool_ = IdPool();
    if (auto st = each_component([](SlotComponent& c) { return c.clear(); }); !st) return st;
  }
  bool any_deletion = false;
  // The writes since the last deletion, handed to the components together;
  // a deletion first hands over the writes before it, so every component
  // sees the log's order.
  std::vector<VectorMetadata> records;
  records.reserve(entries.size());
  std::vector<SlotWrite> writes;
  auto hand_over = [&]() -> Status {
    if (writes.empty()) return {};
    auto st = each_component([&](SlotComponent& c) { return c.apply_replayed(writes); });
    writes.clear();
    return st;
  };
  // Writes with metadata that metadata.wal should also hold; the last entry
  // is left out, as a crash may have come between its two appends.
  uint64_t logged_with_metadata = 0;
  for (const WalEntry& entry : entries) {
    if (entry.deleted) {
      any_deletion = true;
      if (id_pool_.lookup(entry.id)) {
        if (auto st = hand_over(); !st) return st;
        const uint32_t slot = delete_slot(entry.id);
        for (SlotComponent* c : components_) c->on_delete(std::span<const uint32_t>(&slot, 1));
      }
      continue;
    }
    auto slot = place_slot(entry.id);
    if (!slot) return std::unexpected(slot.error());
    EncodedVector code;
    code.idx = entry.indices;
    code.qjl = entry.qjl;
    if (code.qjl.empty()) code.qjl.assign((quantizer_->n + 7) / 8, 0);
    code.gamma = entry.residual_norm;
    write_code(*slot, code, entry.norm);
    if (has_vraw_) {
      // Only the code survives in the log: the raw copy is rebuilt from its
      // reconstruction, scaled by the stored norm.
      std::vector<double> x = quantizer_->dequantize_full(code.idx, code.qjl, code.gamma);
      std::vector<float> v(x.size());
      std::transform(x.begin(), x.end(), v.begin(),
                     [&](double t) { return static_cast<float>(t * entry.norm); });
      write_raw(*slot, v, code);
    }
    auto meta = parse_metadata_text(entry.metadata);
    if (!meta) {
      return fail(strfmt("{}: the metadata of entry {} is unreadable: {}", wal_.path(), &entry - entries.data(),
                         meta.error().message));
    }
    SlotWrite write{*slot, nullptr, nullptr, {}};
    if (!meta->empty()) {
      records.push_back(std::move(*meta));  // reserved: earlier pointers stay valid
      write.properties = &records.back().properties;
      write.document = &records.back().document;
      if (&entry != &entries.back()) ++logged_with_metadata;
    }
    writes.push_back(write);
  }
  if (!id_pool_missing_ && !metadata_.store().log_found() && logged_with_metadata > 0) {
    // Every write with metadata also appends to metadata.wal, so the file
    // was removed. The writes get their metadata from wal.log; what only
    // metadata.wal held is gone.
    print_diagnostic(strfmt(
        "WARNING: {} is missing although wal.log holds {} writes with metadata since the last flush: their "
        "metadata is restored from wal.log, but metadata updates logged only there (update_metadata) are "
        "lost.\n",
        metadata_.store().log_path(), logged_with_metadata));
  }
  if (auto st = hand_over(); !st) return st;
  if (any_deletion) needs_slot_compaction_ = true;
  live_count_ = id_pool_.alive_count();
  for (auto& e : entries) pending_.push_back(std::move(e));
  // Makes the replayed state durable and cuts the log back, which also
  // drops any damaged tail replay stopped at.
  return flush();
}

}  // namespace lumora
