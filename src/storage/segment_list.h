// The segment list: the segment files known to this process, the next
// sequence number to name one, and the operations that add, merge and remove
// them. Every file is reached through the storage backend only.
//
// Life of a segment: each flush writes one (write_segment); when the list is
// long, segment compaction merges all of them into one file listing every
// alive ID (compact); a clean close deletes them all (delete_all). At open,
// recover_segment_compaction first resolves a compaction that was cut short,
// then load rebuilds the list from the files present.
//
// Segment compaction is crash-safe through compaction_state.json:
//   1. journal "prepared" {old names, new name}
//   2. new segment written as "{new}.tmp", renamed to new
//   3. every old segment deleted
//   4. journal "committed"
//   5. journal deleted
// A crash before the rename leaves at most a ".tmp" file, which recovery
// deletes (roll back). From the rename on, the new segment is complete, so
// recovery validates it and deletes what is left of the old ones (roll
// forward); a new segment that does not validate is deleted instead.
//
// Invariants:
//  - Every record names a file the list created or found at load, and a
//    record is dropped only when its file was deleted (or at delete_all).
//    Even a compaction that fails half-way leaves the list matching the
//    files it knows, so delete_all at close removes every one of them.
//  - next_sequence() is greater than the sequence number of every listed
//    name, so a new segment never replaces an existing one.
//
// No lock of its own: used only under the database write lock, and at open.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "storage/segment_file.h"
#include "util/error.h"

namespace lumora {

class StorageBackend;

// compact() does nothing below this many segments.
inline constexpr size_t kSegmentCompactionMinSegments = 10;
// A flush asks for compaction (compaction_due) from this many segments on.
inline constexpr size_t kSegmentCompactionDueSegments = 64;

struct SegmentRecord {
  std::string name;
  uint64_t entry_count = 0;
  bool checksummed = false;

  bool operator==(const SegmentRecord&) const = default;
};

class SegmentList {
 public:
  // Empty, numbering from 0.
  SegmentList() = default;

  // Lists every "seg-*.bin" file of the backend. A file of at least 8 bytes
  // is listed with the entry count and the checksum flag of its header;
  // shorter ones are skipped. next_sequence() becomes one past the largest
  // sequence number among all such names. The list is in ascending sequence
  // number (names without one last, by name). A listing or read error fails.
  static Result<SegmentList> load(StorageBackend& backend);

  // Writes entries, in order, as one new segment under the next sequence
  // number and appends its record. On failure nothing changes, so a retry
  // uses the same name.
  Status write_segment(StorageBackend& backend, std::span<const SegmentEntry> entries);

  // Whether a flush should run compact() now.
  bool compaction_due() const { return records_.size() >= kSegmentCompactionDueSegments; }

  // Segment compaction. With fewer than kSegmentCompactionMinSegments
  // segments it does nothing and returns false. Otherwise every listed
  // segment is replaced by one holding the IDs of live_entries (the ID
  // pool's alive (ID, slot) pairs; the slots are not used) sorted byte-wise,
  // all with deleted flag 0, and it returns true. On failure the journal is
  // left for recovery at the next open and the list keeps naming exactly the
  // files that remain.
  Result<bool> compact(StorageBackend& backend,
                       std::span<const std::pair<std::string, uint32_t>> live_entries);

  // Deletes every listed segment file, ignoring failures, and empties the
  // list. The sequence number keeps counting.
  void delete_all(StorageBackend& backend);

  size_t segment_count() const { return records_.size(); }
  const std::vector<SegmentRecord>& records() const { return records_; }
  uint64_t next_sequence() const { return next_sequence_; }

 private:
  Result<std::string> take_name();
  void note_sequence_of(std::string_view name);

  std::vector<SegmentRecord> records_;
  uint64_t next_sequence_ = 0;
};

// What recovery found and did, for diagnostics and tests.
struct CompactionRecovery {
  enum class Action {
    NoJournal,         // no compaction_state.json
    DiscardedJournal,  // unreadable journal deleted; no segment touched
    Committed,         // compaction had finished; journal deleted
    RolledForward,     // new segment validated; old segments deleted
    RolledBack,        // new segment invalid; it was deleted
    NothingToUndo,     // new segment never reached its name
  };
  Action action = Action::NoJournal;
  // Why the journal was discarded or the new segment rejected.
  std::string reason;
};

// Resolves an interrupted segment compaction; run at open before
// SegmentList::load. Deletes every "seg-*.tmp" file (and a leftover
// temporary of the journal), then acts on compaction_state.json as described
// at the top of this file and deletes it. Failing to list, to delete a
// temporary file or the journal, or to read the journal fails; failing to
// delete a segment while rolling forward or back is ignored.
Result<CompactionRecovery> recover_segment_compaction(StorageBackend& backend);

}  // namespace lumora
