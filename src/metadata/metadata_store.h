// The metadata and document store: one record (properties object and
// optional document) per slot, held in memory together with the equality and
// range indexes of metadata_index.h.
//
// A record is held as the bytes metadata.bin stores: the compact JSON text
// of its properties followed by the document, side by side in one byte
// arena shared by all records. A table of small fixed entries, ascending by
// slot, points into the arena. A record is parsed when it is read (get,
// search hits, filters the indexes cannot answer), so that it costs about
// its size on disk plus one table entry, open copies bytes instead of
// building a tree or a heap string per record, and a snapshot is a copy of
// bytes.
//
// A change appends the record's new bytes to the arena and leaves the old
// ones dead; a removal leaves a vacant table entry behind. Once the dead
// bytes outweigh the live ones (or vacant entries the live ones) the arena
// and table are rebuilt from the live records, so each byte written is
// copied a bounded number of times: linear, amortised. A table entry for a
// slot below the highest one is inserted in place; a batch inserts all of
// its new slots in one pass over the table.
//
// Files, all in the database directory and named after metadata.bin (byte
// formats in metadata_files.h):
//   metadata.bin        properties as of the last flush
//   metadata.docs.zst   documents as of the last flush (written with every
//                       snapshot, empty or not, so that a lost file shows)
//   metadata.wal        every change since the last flush, appended at once,
//                       so a change survives a crash before the next flush
//   metadata.idx        the indexes as of the last flush
// Snapshots are replaced by writing a sibling temporary file (metadata.tmp,
// metadata.docs.tmp, metadata.idx.tmp), syncing it and renaming it over the
// old one.
//
// Invariants:
//  - index_ describes exactly the live records of table_, and no record is
//    empty (no properties and no document): such a record is removed
//    instead, as it would not survive a flush.
//  - Every properties object is an object nested at most kMaxMetadataDepth
//    levels deep, with valid UTF-8 strings and no non-finite numbers; every
//    document is valid UTF-8; both serialise to under 4 GiB. So whatever is
//    in memory can be logged and read back unchanged.
//  - The first log_bytes_ bytes of metadata.wal are its magic followed by
//    whole records, which replayed onto the snapshot files give the records as
//    of the last successful append (0: no usable log). An append first cuts
//    the file back to log_bytes_, so bytes left by a torn or failed write
//    never hide the records that follow them.
//  - metadata.idx is removed before a flush replaces metadata.bin, so the
//    index file on disk never describes other records than the snapshot
//    beside it, even when a flush dies half way.
//  - Every record's properties text is a JSON object that
//    parse_json_limited accepts at kMaxMetadataDepth (checked at load,
//    produced by the serialiser otherwise), so parsing it again never fails.
//  - table_ is strictly ascending by slot; every live entry's bytes lie
//    inside arena_ and belong to it alone; live_records_ and live_bytes_
//    count the live entries and their arena bytes.
//  - bytes_estimate_ is the sum over records of (length of the record's
//    compact JSON text {"properties":…,"document":…} + 4).
//
// No lock of its own: changed under the database write lock; the const
// methods are safe from many threads at once under the read lock.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "metadata/metadata_files.h"
#include "metadata/metadata_index.h"
#include "storage/swap_journal.h"
#include "metadata/vector_metadata.h"
#include "util/error.h"

namespace lumora {

// One change of a batch: store `record` for the slot, or remove the slot's
// record when it is none or empty (empty properties and no document: such a
// record would not survive a flush, so it is not kept).
struct MetadataChange {
  uint32_t slot = 0;
  std::optional<VectorMetadata> record;
};

// A change already checked and serialised by the caller: properties passed
// check_storable and properties_json is their compact JSON text (as
// metadata_text writes it); properties null removes the slot's record.
// The pointers and the text need only outlive the call.
struct SerialisedChange {
  uint32_t slot = 0;
  const MetaValue* properties = nullptr;
  const std::optional<std::string>* document = nullptr;
  std::string_view properties_json;
};

// Whether properties and document can be stored: properties an object nested
// at most kMaxMetadataDepth levels deep, every string and key valid UTF-8,
// the document valid UTF-8 and under 4 GiB. Writers call this before they log
// anything, so a write is refused before it is half done. (set and apply
// also refuse properties whose JSON text reaches 4 GiB, which the write-ahead
// log's entry size cap already rules out.)
Status check_storable(const MetaValue& properties, const std::optional<std::string>& document);

class MetadataStore {
 public:
  // A store without files. Only useful as a placeholder to assign to.
  MetadataStore() = default;

  // Reads metadata.bin, metadata.docs.zst, metadata.wal and metadata.idx
  // from the directory of bin_path (created when missing). Damage in a
  // snapshot file fails with a message naming it; a snapshot file missing
  // beside the other, a log without its magic and damage in the log (which
  // ends replay at the last good record) are each reported by a warning on
  // standard error; an unusable metadata.idx is rebuilt without a word, but
  // a directory in its place fails.
  static Result<MetadataStore> load(const std::string& bin_path);

  // Replaces the slot's record, then appends a set record to the log; an
  // empty record (no properties, no document) removes the slot's record.
  // Refused before anything changes when check_storable fails; a log error
  // is returned after the in-memory change has been made (the next flush
  // still persists it).
  Status set(uint32_t slot, MetaValue properties, std::optional<std::string> document);

  // Deletes the slot's record and logs it; nothing happens for a slot
  // without a record.
  Status remove(uint32_t slot);

  // Applies the changes in order with one open of the log for all of them.
  // Every record is checked first; if one is refused nothing changes.
  Status apply(std::vector<MetadataChange> changes);

  // apply for changes the write path already checked and serialised for its
  // own log: nothing is checked, copied or serialised again.
  Status apply_serialised(std::span<const SerialisedChange> changes);

  // The metadata of entries replayed from the write-ahead log at open, in
  // log order, applied in memory only (the flush that ends the open writes
  // them). A change for a slot that metadata.wal changed is skipped: that
  // log holds every metadata change since the last flush in the order it
  // was made, update_metadata included, so its record is the later one.
  // Call it only between load and the first other change.
  Status apply_replayed(std::vector<MetadataChange> changes);

  // Reads, each parsing the records it returns. Slots without a record give
  // none / false / absence.
  std::optional<VectorMetadata> record_of(uint32_t slot) const;
  bool has_record(uint32_t slot) const { return find(slot) != nullptr; }
  std::optional<MetaValue> properties_of(uint32_t slot) const;
  // The document as stored, without parsing anything; valid until the next
  // change of the store (a change may move the arena).
  std::optional<std::string_view> document_of(uint32_t slot) const;
  std::unordered_map<uint32_t, MetaValue> records_for(std::span<const uint32_t> slots) const;
  std::unordered_map<uint32_t, VectorMetadata> clone_records(std::span<const uint32_t> slots) const;
  // Slots that hold a record, ascending.
  std::vector<uint32_t> slots() const;

  const MetadataIndex& index() const { return index_; }

  // For every slot of alive_slots (ascending) with a record, the value at the
  // dotted path field in its properties: a string as itself, anything else
  // as compact JSON. Slots where the path does not resolve are skipped.
  // Returns (value text, number of slots) in order of first appearance.
  std::vector<std::pair<std::string, uint64_t>> list_metadata_values(
      std::string_view field, std::span<const uint32_t> alive_slots) const;

  // Writes the snapshot files when something changed since the last flush
  // or the log holds records, then deletes the log. On error the files already replaced stay replaced,
  // the store stays dirty and the log stays, so a reopen still replays it.
  Status flush();

  // flush() in two halves, for a caller that must order other files between
  // them: write_snapshot() writes the snapshot files when dirty and keeps
  // metadata.wal; release_log() deletes the log once nothing older than the
  // snapshot can be replayed over it. Until then a reopen replays the log on
  // top of the snapshot, which is harmless (its records are already in it)
  // and keeps later metadata updates winning over older write-ahead entries.
  //
  // kWhenLogIsLarge lets the snapshot wait while metadata.wal holds every
  // change since the last one and is under 1/kLogToSnapshotDivisor of the
  // records' size: rewriting every record at each periodic flush would make
  // a bulk load cost the square of its size. The log then stays (release_log
  // keeps it), its appends since the last sync are synced (with its
  // directory when the file was begun since), and a reopen replays it onto
  // the older snapshot. Close asks
  // for kAlways, so a closed database is always one full snapshot.
  enum class SnapshotMode { kAlways, kWhenLogIsLarge };
  static constexpr uint64_t kLogToSnapshotDivisor = 2;
  // Below these the arena and table are never compacted.
  static constexpr uint64_t kMinCompactBytes = 1 << 16;
  static constexpr uint64_t kMinCompactEntries = 1 << 10;
  Status write_snapshot(SnapshotMode mode);
  Status release_log();
  // Whether write_snapshot(kWhenLogIsLarge) would leave the snapshot as is.
  bool snapshot_can_wait() const;

  // Slot compaction, made atomic by the caller's swap journal: renumber the
  // records in memory (no file touched), write the snapshot under the
  // temporary names and describe the swap (including deleting the log), and
  // once the caller has switched the files, mark the store clean.
  void renumber_records(std::span<const uint32_t> old_slot_of_new);
  Result<SwapJournal> write_snapshot_temporaries();
  void snapshot_swapped();
  // The temporary names a crash in write_snapshot_temporaries may leave.
  static std::vector<std::string> temporary_names();

  // Slot compaction: new slot i takes the record of old slot
  // old_slot_of_new[i] (if it has one); records of slots not listed are
  // dropped. Indexes are rebuilt, the store becomes dirty and the log, whose
  // records name old slots, is deleted. The in-memory change is made even
  // when the deletion fails; the error is returned.
  Status renumber(std::span<const uint32_t> old_slot_of_new);

  // Empties records and indexes and deletes the log, for an open that
  // rebuilds everything from the write-ahead log. Dirty afterwards, so the
  // next flush replaces the old snapshots.
  Status clear();

  uint64_t entry_count() const { return live_records_; }
  uint64_t bytes_estimate() const { return bytes_estimate_; }
  // The arena's bytes (live and dead) and the table's entries (live and
  // vacant); compaction keeps each within about twice the live share.
  uint64_t arena_bytes() const { return arena_.size(); }
  uint64_t table_entries() const { return table_.size(); }
  // Heap bytes held by records and indexes.
  uint64_t memory_bytes() const {
    return arena_.capacity() + table_.capacity() * sizeof(Rec) + index_.memory_bytes();
  }
  bool dirty() const { return dirty_; }
  bool log_not_empty() const { return log_not_empty_; }
  // Whether metadata.wal existed when the store was loaded.
  bool log_found() const { return log_found_; }
  // Slots whose records metadata.wal changed after the snapshot, as
  // replayed at load; indexes persisted at the last flush must re-read them.
  const std::unordered_set<uint32_t>& log_slots() const { return log_slots_; }

  const std::string& bin_path() const { return bin_path_; }
  const std::string& docs_path() const { return docs_path_; }
  const std::string& log_path() const { return log_path_; }
  const std::string& idx_path() const { return idx_path_; }

 private:
  // One table entry: where the slot's properties text and document lie in
  // arena_ (the document right after the text). json_bytes == 0 marks a
  // vacant entry (a removed record): a properties text is at least "{}".
  struct Rec {
    uint64_t offset = 0;
    uint32_t slot = 0;
    uint32_t json_bytes = 0;
    uint32_t doc_bytes = 0;
    bool has_document = false;

    bool vacant() const { return json_bytes == 0; }
  };

  std::string_view json_of(const Rec& rec) const { return {arena_.data() + rec.offset, rec.json_bytes}; }
  std::string_view document_bytes(const Rec& rec) const {
    return {arena_.data() + rec.offset + rec.json_bytes, rec.doc_bytes};
  }
  bool empty_record(const Rec& rec) const { return json_of(rec) == "{}" && !rec.has_document; }
  uint64_t estimate(const Rec& rec) const;
  // The index of slot's entry in table_, or where it would be inserted.
  size_t position(uint32_t slot) const;
  // The live entry of slot, or nullptr.
  const Rec* find(uint32_t slot) const;
  Rec* find(uint32_t slot) { return const_cast<Rec*>(std::as_const(*this).find(slot)); }
  // Gives every slot of `slots` (ascending, none live) a vacant entry, in
  // one pass over the table.
  void insert_vacant(std::span<const uint32_t> slots);
  // Rebuilds arena and table from the live records when the dead bytes or
  // vacant entries outweigh them.
  void maybe_compact();
  void compact();
  // Fills an empty table and arena from the snapshot files' records, both
  // strictly ascending by slot.
  void merge_snapshots(std::span<const PropertiesText> props,
                       std::span<const std::pair<uint32_t, std::string_view>> docs);
  static constexpr size_t kMergeGrain = 16384;
  // The table and arena halves of put and erase: place stores the bytes
  // under slot (replacing its record), vacate removes the slot's record.
  void place(uint32_t slot, std::string_view json, std::optional<std::string_view> document);
  bool vacate(uint32_t slot);
  explicit MetadataStore(const std::string& bin_path);

  MetaValue parse_properties(const Rec& rec) const;
  VectorMetadata parse_entry(const Rec& rec) const;

  // In-memory halves of set and remove; index and estimate kept in step.
  // properties is the parsed form of json, for the index.
  void put(uint32_t slot, const MetaValue& properties, std::string_view json,
           const std::optional<std::string>& document);
  bool erase(uint32_t slot);
  Status apply_changes(std::vector<MetadataChange>& changes, bool write_log);
  Status commit_changes(std::span<const SerialisedChange> changes, bool write_log);
  void rebuild_index();
  // Appends encoded records to the log in one write.
  Status append_log(std::string_view records);
  struct SnapshotBytes {
    std::string bin, docs, idx;
    std::string error;
  };
  SnapshotBytes snapshot_bytes() const;
  Status write_snapshots();
  // Deletes the log when its records no longer apply to the records.
  Status drop_log();
  // Brings the log's appends since the last sync to stable storage.
  Status sync_log();

  std::string bin_path_, docs_path_, log_path_, idx_path_;
  std::string bin_tmp_, docs_tmp_, idx_tmp_;
  // Ascending by slot; vacant entries allowed (see Rec).
  std::vector<Rec> table_;
  std::string arena_;
  uint64_t live_records_ = 0;
  uint64_t live_bytes_ = 0;  // arena bytes of live records
  MetadataIndex index_;
  uint64_t bytes_estimate_ = 0;
  uint64_t log_bytes_ = 0;
  // Slots metadata.wal changed, as replayed at load (apply_replayed).
  std::unordered_set<uint32_t> log_slots_;
  bool dirty_ = false;
  bool log_not_empty_ = false;
  bool log_found_ = false;  // metadata.wal existed at load
  bool snapshot_covers_log_ = false;  // a snapshot written since the log was last released
  // Appends since the last sync or snapshot, and whether the file was
  // created (or begun afresh) among them.
  bool log_unsynced_ = false;
  bool log_begun_unsynced_ = false;
  // metadata.wal's first log_bytes_ bytes replayed onto the snapshot files
  // give the records: false after a change that was not logged (a failed
  // append, a replayed write-ahead entry, a renumbering or clear) until the
  // next snapshot.
  bool log_covers_changes_ = true;
};

}  // namespace lumora
