// The ID pool: the two-way map between caller IDs and slots.
//
// Memory layout (one entry per slot, parallel arrays, no per-ID heap string):
//   bytes_    every ID ever added, concatenated in slot order
//   offsets_  u32 start of the slot's ID in bytes_
//   lens_     u16 length of the slot's ID
//   hashes_   u64 FNV-1a of the slot's ID
//   alive_    1 = alive, 0 = deleted
//   table_    open-addressing hash index over the alive slots
//
// Invariants:
//  - offsets_, lens_, hashes_ and alive_ have slot_count() entries, and every
//    range [offset, offset + len) lies inside bytes_.
//  - Slots are handed out in increasing order and never reused; a deleted
//    slot keeps its bytes until slot compaction builds a fresh pool.
//  - table_ holds exactly the alive slots; alive_count_ counts them.
//  - dense_ is true only while every alive slot s holds "id-" followed by the
//    canonical decimal form of s. Once cleared by an insert it returns only
//    through rebuild().
//  - An ID is at most 65 535 bytes. New IDs are accepted only while bytes_ is
//    shorter than 4 GiB, so every offset fits in 32 bits.
//
// live_ids.bin, all integers little-endian, one of:
//   dense:   "LMID2D1\0" | u32 slot count | u64 n | n bitmap bytes
//            (bit s%8 of byte s/8 = slot s alive; slot s's ID is "id-<s>")
//   sparse:  "LMID2S1\0" | record
//   zstd:    "LMID2Z1\0" | one zstd frame (level 1) holding the record
//   record:  u64 n | n ID bytes
//            u64 n | n x u32 offsets
//            u64 n | n x u16 lengths
//            u64 n | n x u8 alive
//   older:   no magic: the record above with "u64 n | n x u64 hashes"
//            between lengths and alive, occupying the whole file.
// The dense form is chosen whenever the pool is dense. Otherwise a record of
// under 4 096 bytes is stored as is; a larger one is compressed and the zstd
// form kept only when it saves more than 256 bytes. Hashes are recomputed on
// load, never trusted from the file.
//
// A pool that is persisted at every flush would be rewritten whole each time;
// it also remembers what changed since it was last written out, so that a
// flush can log just that (id_pool_log.h).
//
// No lock of its own: changed under the database write lock, read under the
// read lock.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "util/error.h"

namespace lumora {

class StorageBackend;

class IdPool {
 public:
  static constexpr size_t kMaxIdBytes = 65535;
  static constexpr uint64_t kMaxBufferBytes = uint64_t{1} << 32;
  // Slot numbers are u32; the top value marks an empty index cell.
  static constexpr uint64_t kMaxSlots = 0xFFFFFFFFull;

  IdPool();

  // The alive slot holding id, if any.
  std::optional<uint32_t> lookup(std::string_view id) const;
  // The same for a caller that has the ID's FNV-1a hash already.
  std::optional<uint32_t> lookup(std::string_view id, uint64_t hash) const { return find(id, hash); }

  // The alive slot of id, or a new slot appended for it. Fails without
  // changing anything when the ID is too long or the pool is full.
  Result<uint32_t> insert(std::string_view id);

  // insert for an ID the caller has just looked up (under `hash`) and found
  // not alive, with nothing inserted since: a batch looks each ID up once.
  Result<uint32_t> insert_absent(std::string_view id, uint64_t hash);

  // Whether insert would accept id as a new ID after `more_ids` other new IDs
  // totalling `more_bytes` bytes: the checks insert makes, without changing
  // anything, so a write can be refused before it is logged.
  Status check_new_id(std::string_view id, uint64_t more_ids = 0, uint64_t more_bytes = 0) const;

  // Marks id's slot deleted and returns it; none when id is not alive.
  std::optional<uint32_t> remove(std::string_view id);

  // The ID of an alive slot; none for a slot out of range, deleted, or whose
  // bytes are not valid UTF-8.
  std::optional<std::string> id_of(uint32_t slot) const;

  bool is_alive(uint32_t slot) const { return slot < alive_.size() && alive_[slot] != 0; }

  // Alive slots, ascending.
  std::vector<uint32_t> live_slots() const;
  // (ID, slot) of alive slots, ascending, skipping IDs that are not UTF-8.
  std::vector<std::pair<std::string, uint32_t>> live_entries() const;

  uint64_t slot_count() const { return offsets_.size(); }
  uint64_t alive_count() const { return alive_count_; }
  bool is_dense() const { return dense_; }

  // The bytes of live_ids.bin for this pool.
  std::string encode() const;
  // Parses any of the four forms; every length and range is checked against
  // the input, and the result has been rebuilt. Alive bytes other than 0 and
  // 1 and an ID alive in two slots are damage.
  static Result<IdPool> decode(std::string_view file);

  // Recomputes the index, the alive count and the dense flag from the
  // parallel arrays. Fails when one ID is alive in two slots.
  Status rebuild();

  // What changed since the pool was last written out (mark_persisted): the
  // slots from persisted_slots() on are new, and removed_since_persist()
  // lists the older slots deleted since, in deletion order. live_ids.wal
  // records exactly this at a flush.
  uint64_t persisted_slots() const { return persisted_slots_; }
  const std::vector<uint32_t>& removed_since_persist() const { return removed_since_persist_; }
  uint64_t changes_since_persist() const {
    return slot_count() - persisted_slots_ + removed_since_persist_.size();
  }
  void mark_persisted();
  // A slot's stored ID bytes, alive or not.
  std::string_view id_bytes(uint32_t slot) const { return bytes_of(slot); }

  // Replaying live_ids.wal: a new slot exactly as logged (alive or deleted),
  // and the deletion of an older alive slot. Neither is recorded as a change
  // since the last persist. Fails, changing nothing, when the ID is already
  // alive, does not fit or the slot is not alive.
  Status append_logged(std::string_view id, bool alive);
  Status remove_logged(uint32_t slot);

 private:
  std::string_view bytes_of(uint32_t slot) const;
  std::optional<uint32_t> find(std::string_view id, uint64_t hash) const;
  size_t home_of(uint64_t hash) const;
  void index_add(uint32_t slot);
  void index_remove(uint32_t slot);
  void index_reserve(uint64_t entries);
  std::string serialize_record() const;
  static Result<IdPool> decode_record(std::string_view record, bool with_hashes);
  static Result<IdPool> decode_dense(std::string_view file);

  std::string bytes_;
  std::vector<uint32_t> offsets_;
  std::vector<uint16_t> lens_;
  std::vector<uint64_t> hashes_;
  std::vector<uint8_t> alive_;
  // Linear probing, power-of-two size, at most half full; deletion shifts
  // later entries back, so no tombstones and probe order stays insertion
  // order within a run.
  std::vector<uint32_t> table_;
  uint64_t table_key_;  // per-pool random key mixed into the FNV hash
  uint64_t alive_count_ = 0;
  bool dense_ = true;
  uint64_t persisted_slots_ = 0;
  std::vector<uint32_t> removed_since_persist_;
};

// Writes live_ids.bin through a sibling temporary file and a rename, so a
// crash leaves the old or the new pool, never a torn one; then hands the same
// bytes to a non-local backend. The in-memory pool is unaffected by a failure.
Status persist_id_pool(const IdPool& pool, std::string_view dir, StorageBackend& backend);
// The same for bytes already encoded.
Status persist_id_pool_bytes(std::string_view bytes, std::string_view dir, StorageBackend& backend);

// Reads and decodes live_ids.bin from dir; when it is missing there, fetches
// it from the backend and writes it into dir first. None when neither has
// it. A file that is present but cannot be read or decoded is an error
// naming it: such a pool is damaged, not missing, and must never be
// mistaken for an empty one.
Result<std::optional<IdPool>> load_id_pool(std::string_view dir, StorageBackend& backend);

}  // namespace lumora
