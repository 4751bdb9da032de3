// live_ids.wal: the ID pool's changes since live_ids.bin was last written.
//
// A flush must make the pool's changes durable before it cuts wal.log, but
// rewriting live_ids.bin whole at every flush makes a bulk load cost the
// square of its size. So a flush appends one record with just what changed
// since the pool was last written out (new slots, deleted older slots), and
// live_ids.bin is rewritten only when the log has grown as large as the
// snapshot it extends (counted in slots) or when the database closes. The
// snapshot is then written at 1, 2, 4, ... times the first size, so the total
// work stays proportional to the number of IDs.
//
// Format, all integers little-endian:
//   header   "LMIW" | u32 version (1)
//            | u64 size in bytes of the live_ids.bin this log extends
//            | u64 its slot count | u64 its alive count
//   records  back to back, one per flush:
//            u32 payload length N | payload (N bytes)
//            | u32 CRC-32 over the 4 length bytes and the payload
//   payload  u32 first slot: the pool's slot count before the record
//            | u32 R | R x u32 slot deleted (each below first slot, alive
//              until then, no repeats)
//            | u32 A | A x (u16 ID length | ID bytes | u8 alive 0 or 1)
//              new slots first slot, first slot + 1, ...
// Within a record the deletions come first: an ID deleted and inserted
// again between two flushes is alive only in its new slot.
//
// Recovery at open, after live_ids.bin was decoded:
//  - no log: nothing to apply.
//  - a header naming another snapshot (size, slot count, alive count): the
//    log predates live_ids.bin, which was rewritten with everything it held
//    and the process died before the log was removed; it is ignored. Any
//    logged change moves the slot count up or the alive count down, so a
//    stale log can never name the current snapshot.
//  - records are applied in order; a record that is cut short, fails its
//    checksum or does not fit the pool (its first slot is not the pool's
//    slot count, a deletion of a slot that is not alive, an ID alive twice)
//    ends the replay with a one-line warning, and the next append cuts the
//    file back to the last good record. A record is applied whole or not at
//    all. A torn last record is what a crash during a flush leaves: that
//    flush had not cut wal.log yet, whose replay redoes it.
//  - a header that is cut short, has the wrong magic or another version is
//    reported the same way and the log is begun afresh.
//
// Order within a flush: the record (synced) before wal.log is cut. A new
// snapshot (written through a temporary file and a rename) before the log is
// removed. Slot compaction writes live_ids.bin under its swap journal, which
// also deletes the log.
#pragma once

#include <cstdint>
#include <string>

#include "storage/id_pool.h"
#include "util/error.h"

namespace lumora {

class StorageBackend;

inline constexpr const char* kIdPoolLogName = "live_ids.wal";

// The snapshot a log extends.
struct IdPoolSnapshotTag {
  uint64_t file_bytes = 0;
  uint64_t slots = 0;
  uint64_t alive = 0;
  bool operator==(const IdPoolSnapshotTag&) const = default;
};

// The bytes of a log holding only the header for tag.
std::string id_pool_log_header(const IdPoolSnapshotTag& tag);
// One framed record of the pool's changes since its last persist.
std::string id_pool_log_record(const IdPool& pool);

// Reading a log's bytes onto a pool decoded from the snapshot `tag` names.
struct IdPoolLogReplay {
  bool stale = false;        // the header names another snapshot; nothing applied
  uint64_t records = 0;      // records applied
  uint64_t changes = 0;      // slots those records named
  uint64_t good_bytes = 0;   // header and the records applied (0: no usable header)
  std::string damage;        // why replay stopped early, empty when it did not
};
IdPoolLogReplay replay_id_pool_log(std::string_view bytes, const IdPoolSnapshotTag& tag, IdPool& pool);

// The engine's writer of live_ids.bin and live_ids.wal.
class IdPoolFiles {
 public:
  IdPoolFiles() = default;
  explicit IdPoolFiles(std::string dir);

  // At open, on the pool just decoded from live_ids.bin: applies the log
  // (warnings on standard error name the file) and marks the result as
  // persisted.
  Status load(IdPool& pool);
  // At open when live_ids.bin was found nowhere: the log extends nothing;
  // the next persist writes a full snapshot (and removes the log).
  void snapshot_lost() { snapshot_due_ = true; }

  // kDelta appends the pool's changes to the log, unless the log would
  // outgrow the snapshot, the backend is not local or no snapshot is known;
  // then, and with kSnapshot, live_ids.bin is rewritten and the log removed.
  // Either way the pool is marked persisted on success. A failure leaves the
  // files as they were and the pool's changes pending.
  enum class Mode { kDelta, kSnapshot };
  Status persist(IdPool& pool, StorageBackend& backend, Mode mode);

  // Slot compaction switched in a live_ids.bin of file_bytes bytes for pool
  // and deleted the log.
  void snapshot_swapped(IdPool& pool, uint64_t file_bytes);

  const std::string& log_path() const { return log_path_; }

 private:
  Status write_snapshot(IdPool& pool, StorageBackend& backend);

  std::string dir_, log_path_;
  IdPoolSnapshotTag snapshot_;
  uint64_t log_bytes_ = 0;     // header and whole records in the log; 0: none
  uint64_t log_changes_ = 0;   // slots the log's records name
  bool snapshot_due_ = true;   // until a snapshot is known
};

}  // namespace lumora
