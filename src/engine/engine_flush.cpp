// Flush, checkpoint, slot compaction and close.
//
// Ordering rule: the write-ahead log is cut back only after everything it
// protects (slot files, metadata, text index, ID pool) is on disk, so a crash
// at any point of a flush or close leaves either the log or the flushed
// state able to reproduce every acknowledged write.
#include <cerrno>
#include <cstdio>

#include "engine/engine.h"
#include "storage/file_names.h"
#include "quantizer/prod_quantizer.h"
#include "storage/raw_vector.h"
#include "storage/segment_file.h"
#include "storage/swap_journal.h"
#include "util/file_io.h"
#include "util/format.h"

namespace lumora {

namespace {

using files::kLiveCodesTmp;
using files::kLiveIdsTmp;
using files::kLiveVectorsTmp;

}  // namespace

std::vector<std::string> Engine::swap_temporaries() const {
  std::vector<std::string> names = {kLiveCodesTmp, kLiveVectorsTmp, kLiveIdsTmp, std::string(kSwapJournalName) + ".tmp"};
  for (const SlotComponent* c : components_) {
    for (auto& name : c->temporary_names()) names.push_back(std::move(name));
  }
  return names;
}

Status Engine::recover_interrupted_compactions() {
  if (auto st = recover_swaps(config_.dir, swap_temporaries()); !st) return st;
  auto recovery = recover_segment_compaction(*backend_);
  if (!recovery) return std::unexpected(recovery.error());
  auto segments = SegmentList::load(*backend_);
  if (!segments) return std::unexpected(segments.error());
  segments_ = std::move(*segments);
  return {};
}

Status Engine::sync_slot_files() {
  if (auto st = live_codes_.flush(); !st) return st;
  if (has_vraw_) return live_vraw_.flush();
  return {};
}

Status Engine::put_closed_slot_files() {
  // The local backend is rooted at the directory the files live in: handing
  // it their bytes would rewrite each file onto itself.
  if (backend_->is_local()) return {};
  auto publish = [&](const std::string& name) -> Status {
    auto bytes = read_file(join_path(config_.dir, name));
    if (!bytes) return std::unexpected(bytes.error());
    return backend_->put(name, *bytes);
  };
  if (auto st = publish(files::kLiveCodes); !st) return st;
  if (has_vraw_) return publish(files::kLiveVectors);
  return {};
}

Status Engine::publish_slot_files() {
  if (backend_->is_local()) return {};
  live_codes_.close();
  if (has_vraw_) live_vraw_.close();
  if (auto st = put_closed_slot_files(); !st) return st;
  return reopen_slot_files();
}

Status Engine::reopen_slot_files() {
  if (auto st = live_codes_.reopen(); !st) return st;
  if (auto st = fit_slot_file(live_codes_, config_.dir, id_pool_.slot_count(), *backend_); !st) return st;
  if (has_vraw_) {
    if (auto st = live_vraw_.reopen(); !st) return st;
    if (auto st = fit_slot_file(live_vraw_, config_.dir, id_pool_.slot_count(), *backend_); !st) return st;
  }
  return {};
}

Status Engine::flush() {
  if (pending_.empty()) return {};
  std::vector<WalEntry> entries = std::move(pending_);
  pending_.clear();
  {
    std::vector<SegmentEntry> segment(entries.size());
    for (size_t i = 0; i < entries.size(); ++i) segment[i] = SegmentEntry{entries[i].id, entries[i].deleted};
    if (auto st = segments_.write_segment(*backend_, segment); !st) {
      pending_ = std::move(entries);  // still buffered, still in the log
      return st;
    }
  }
  if (needs_slot_compaction_) {
    if (auto st = compact_slots(); !st) return st;
    needs_slot_compaction_ = false;
  }
  if (auto st = sync_slot_files(); !st) return st;
  if (auto st = each_component([](SlotComponent& c) { return c.write_back(); }); !st) return st;
  if (auto st = id_pool_files_.persist(id_pool_, *backend_, IdPoolFiles::Mode::kDelta); !st) return st;
  if (auto st = wal_.truncate(); !st) return st;
  if (auto st = each_component([](SlotComponent& c) { return c.after_log_cut(); }); !st) return st;
  if (auto st = publish_slot_files(); !st) return st;
  for (SlotComponent* c : components_) c->after_flush();
  live_count_ = id_pool_.alive_count();
  manifest_dirty_ = true;  // vector_count
  if (segments_.compaction_due()) {
    auto compacted = segments_.compact(*backend_, id_pool_.live_entries());
    if (!compacted) return std::unexpected(compacted.error());
  }
  return maybe_persist_state(false);
}

Status Engine::checkpoint() {
  if (auto st = flush(); !st) return st;
  auto compacted = segments_.compact(*backend_, id_pool_.live_entries());
  if (!compacted) return std::unexpected(compacted.error());
  return {};
}

Status Engine::compact_slots() {
  // 0. The switch below replaces or deletes these files, and a rename over
  // a directory would fail half way through it, where nothing can be
  // undone: refuse before anything is written.
  std::vector<std::string> switched = {live_codes_.path(), join_path(config_.dir, files::kLiveIds),
                                       id_pool_files_.log_path()};
  if (has_vraw_) switched.push_back(live_vraw_.path());
  for (const SlotComponent* c : components_) c->switched_files(switched);
  for (const auto& path : switched) {
    if (auto st = check_not_directory(path); !st) return st;
  }

  // 1. The survivors, renumbered from 0 in slot order, into temporaries.
  const std::string codes_tmp = join_path(config_.dir, kLiveCodesTmp);
  const std::string vectors_tmp = join_path(config_.dir, kLiveVectorsTmp);
  auto new_codes = SlotFile::open(codes_tmp, live_codes_.stride());
  if (!new_codes) return std::unexpected(new_codes.error());
  if (auto st = new_codes->clear(); !st) return st;
  SlotFile new_vectors;
  if (has_vraw_) {
    auto opened = SlotFile::open(vectors_tmp, live_vraw_.stride());
    if (!opened) return std::unexpected(opened.error());
    new_vectors = std::move(*opened);
    if (auto st = new_vectors.clear(); !st) return st;
  }
  IdPool new_pool;
  std::vector<uint32_t> old_slot_of_new;
  for (const auto& [id, old_slot] : id_pool_.live_entries()) {
    auto slot = new_codes->push();
    if (!slot) return std::unexpected(slot.error());
    auto src = live_codes_.slot(old_slot);
    std::copy(src.begin(), src.end(), new_codes->slot_mut(*slot).begin());
    if (has_vraw_) {
      auto raw_slot = new_vectors.push();
      if (!raw_slot) return std::unexpected(raw_slot.error());
      auto raw = live_vraw_.slot(old_slot);
      std::copy(raw.begin(), raw.end(), new_vectors.slot_mut(*raw_slot).begin());
    }
    auto pool_slot = new_pool.insert(id);
    if (!pool_slot) return std::unexpected(pool_slot.error());
    LUMORA_CHECK(*pool_slot == *slot, "compacted pool out of step with the compacted codes");
    old_slot_of_new.push_back(old_slot);
  }
  const uint64_t count = new_pool.slot_count();
  if (auto st = new_codes->truncate_to(count); !st) return st;
  if (auto st = new_codes->flush(); !st) return st;
  new_codes->close();
  if (has_vraw_) {
    if (auto st = new_vectors.truncate_to(count); !st) return st;
    if (auto st = new_vectors.flush(); !st) return st;
    new_vectors.close();
  }
  const std::string new_pool_bytes = new_pool.encode();
  if (auto st = write_file_atomic(join_path(config_.dir, kLiveIdsTmp), new_pool_bytes); !st) return st;

  // Every component follows the renumbering, writing what it must switch
  // under temporary names into the same journal. Until the switch, a
  // failure must leave each of them under the old slots.
  const uint64_t old_slot_count = id_pool_.slot_count();
  SwapJournal journal;
  size_t prepared = 0;
  auto abort_prepared = [&] {
    for (size_t i = 0; i < prepared; ++i) components_[i]->abort_renumber(old_slot_of_new, old_slot_count);
  };
  for (; prepared < components_.size(); ++prepared) {
    if (auto st = components_[prepared]->prepare_renumber(old_slot_of_new, journal); !st) {
      abort_prepared();
      return st;
    }
  }

  // 2. Switch every slot-keyed file at once, under the journal. The
  // write-ahead log goes with them: the new files hold everything it
  // protects, and an entry replayed over them could undo a metadata update
  // that only the deleted metadata.wal recorded.
  journal.swaps.emplace_back(kLiveCodesTmp, files::kLiveCodes);
  if (has_vraw_) journal.swaps.emplace_back(kLiveVectorsTmp, files::kLiveVectors);
  journal.swaps.emplace_back(kLiveIdsTmp, files::kLiveIds);
  // Something that is not a regular file at the log's path (a directory put
  // there by hand) holds no entries; leave it to the log truncation that
  // follows, which reports it.
  const bool wal_in_swap = is_regular_file(wal_.path());
  if (wal_in_swap) journal.deletions.push_back(files::kWal);
  // The pool's log names old slots; the new live_ids.bin holds everything.
  if (path_exists(id_pool_files_.log_path())) journal.deletions.push_back(kIdPoolLogName);
  if (auto st = write_swap_journal(config_.dir, journal); !st) {
    abort_prepared();
    return st;
  }
  live_codes_.close();
  if (has_vraw_) live_vraw_.close();
  // From here the directory is mid-switch: on failure this handle can no
  // longer trust its in-memory state, while the next open completes the
  // switch from the journal. That is what a poisoned handle is for.
  if (auto st = finish_swaps(config_.dir, journal); !st) {
    internal_failure("slot compaction could not complete its file switch: " + st.error().message);
  }
  id_pool_ = std::move(new_pool);
  id_pool_files_.snapshot_swapped(id_pool_, new_pool_bytes.size());
  for (SlotComponent* c : components_) c->renumbered();
  if (auto st = reopen_slot_files(); !st) {
    internal_failure("slot compaction could not reopen the compacted slot files: " + st.error().message);
  }
  if (wal_in_swap) {
    if (auto st = wal_.truncate(); !st) {
      internal_failure("slot compaction could not start a new write-ahead log: " + st.error().message);
    }
  }
  if (!backend_->is_local()) {
    if (auto st = id_pool_files_.persist(id_pool_, *backend_, IdPoolFiles::Mode::kSnapshot); !st) return st;
  }
  live_count_ = id_pool_.alive_count();
  return {};
}

Status Engine::flush_for_close() {
  if (needs_slot_compaction_) {
    if (auto st = compact_slots(); !st) return st;
    needs_slot_compaction_ = false;
  }
  if (auto st = live_codes_.flush(); !st) return wrap(st.error(), "flush_for_close: live_codes.flush failed: ");
  if (has_vraw_) {
    if (auto st = live_vraw_.flush(); !st) return wrap(st.error(), "flush_for_close: live_vraw.flush failed: ");
  }
  if (auto st = each_component([](SlotComponent& c) -> Status {
        if (auto st = c.write_back_for_close(); !st) {
          return wrap(st.error(), strfmt("flush_for_close: {}.flush failed: ", c.name()));
        }
        return {};
      });
      !st) {
    return st;
  }
  live_codes_.close();
  if (has_vraw_) live_vraw_.close();
  Status rest = [&]() -> Status {
    if (auto st = put_closed_slot_files(); !st) return st;
    if (auto st = id_pool_files_.persist(id_pool_, *backend_, IdPoolFiles::Mode::kSnapshot); !st) {
      return wrap(st.error(), "flush_for_close: persist_id_pool failed: ");
    }
    // Only now is everything the log protects on disk.
    if (auto st = wal_.truncate(); !st) return wrap(st.error(), "flush_for_close: wal.truncate failed: ");
    return each_component([](SlotComponent& c) -> Status {
      if (auto st = c.after_log_cut(); !st) return wrap(st.error(), strfmt("flush_for_close: {}.flush failed: ", c.name()));
      return {};
    });
  }();
  // Reopened whether or not the steps above succeeded: a failed close
  // leaves the handle usable, and reads and deletions need the mappings.
  Status reopened = reopen_slot_files();
  if (!rest) return rest;
  return reopened;
}

Status Engine::close() {
  if (closed_) return {};
  pending_.clear();
  if (auto st = flush_for_close(); !st) return wrap(st.error(), "close: flush_for_close failed: ");
  const uint64_t slots = id_pool_.slot_count();
  if (auto st = live_codes_.truncate_to(slots); !st) {
    return wrap(st.error(), strfmt("close: live_codes.truncate_to({}) failed: ", slots));
  }
  if (has_vraw_) {
    if (auto st = live_vraw_.truncate_to(slots); !st) {
      return wrap(st.error(), strfmt("close: live_vraw.truncate_to({}) failed: ", slots));
    }
  }
  if (auto st = each_component([](SlotComponent& c) -> Status {
        if (auto st = c.flush_at_close(); !st) return wrap(st.error(), strfmt("close: {}.flush failed: ", c.name()));
        return {};
      });
      !st) {
    return st;
  }
  if (auto st = id_pool_files_.persist(id_pool_, *backend_, IdPoolFiles::Mode::kSnapshot); !st) {
    return wrap(st.error(), "close: persist_id_pool failed: ");
  }
  live_count_ = id_pool_.alive_count();
  if (auto st = maybe_persist_state(true); !st) return wrap(st.error(), "close: maybe_persist_state(true) failed: ");
  segments_.delete_all(*backend_);
  release_resources();
  closed_ = true;
  return {};
}

void Engine::release_resources() {
  // The Python object may outlive the close by far (until it is collected):
  // nothing of the database may stay held through it, not a descriptor, a
  // mapping or the directory lock, nor the memory of the stores.
  live_codes_ = SlotFile();
  live_vraw_ = SlotFile();
  wal_ = WalWriter();
  std::vector<WalEntry>().swap(pending_);
  id_pool_ = IdPool();
  id_pool_files_ = IdPoolFiles();
  segments_ = SegmentList();
  for (SlotComponent* c : components_) c->release();
  quantizer_.reset();
  dir_lock_.release();
}

}  // namespace lumora
