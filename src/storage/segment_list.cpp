/*
 * Tracks the segment files in storage and the next sequence number for naming a new one, and
 * replaces many segments with one through a journaled compaction. load lists and reads every
 * segment to rebuild the records in numeric order and to set next_sequence_ past every name seen;
 * write_segment and take_name use up that number. compact writes a Prepared journal, writes the
 * new segment under a temporary name, renames it, deletes the old files, marks the journal
 * Committed and removes it. recover_segment_compaction uses the journal's phase and whether the
 * new segment decodes to finish or undo an interrupted compaction.
 */
#include "storage/segment_list.h"

#include <algorithm>
#include <limits>
#include <set>
#include <tuple>

#include "storage/compaction_journal.h"
#include "storage/storage_backend.h"
#include "util/format.h"

namespace lumora {

namespace {

// The largest u64 serves as the exhausted marker, so it is never handed out as a segment number.
constexpr uint64_t kNoSequence = std::numeric_limits<uint64_t>::max();

const std::string& journal_name() {
  static const std::string name(kCompactionStateName);
  return name;
}

// A failure is returned with the journal's file name as its prefix.
Status put_journal(StorageBackend& backend, const CompactionState& state) {
  if (auto st = backend.put(journal_name(), encode_compaction_state(state)); !st) {
    return wrap(st.error(), strfmt("segment compaction: failed to write {}: ", kCompactionStateName));
  }
  return {};
}

}  // namespace

// Only ever raises next_sequence_, so noting names out of order or twice has no effect; noting
// seg-00000041.bin leaves it at 42 or more.
void SegmentList::note_sequence_of(std::string_view name) {
  if (auto seq = segment_sequence(name)) {
    // Saturates: a name carrying the largest number leaves no number to
    // hand out, which take_name reports instead of wrapping to 0.
    uint64_t next = *seq == kNoSequence ? kNoSequence : *seq + 1;
    next_sequence_ = std::max(next_sequence_, next);
  }
}

// Reserves a name without writing any file; compact uses it to record the new segment's name in
// the journal before that file exists.
Result<std::string> SegmentList::take_name() {
  if (next_sequence_ == kNoSequence) return fail("segment sequence numbers are exhausted");
  std::string name = segment_name(next_sequence_);
  note_sequence_of(name);
  return name;
}

Result<SegmentList> SegmentList::load(StorageBackend& backend) {
  // The listing can include names such as ".tmp" files; is_segment_name filters them out below.
  auto names = backend.list(std::string(kSegmentPrefix));
  if (!names) return wrap(names.error(), "failed to list segment files: ");
  SegmentList list;
  for (const auto& name : *names) {
    if (!is_segment_name(name)) continue;
    // The whole file is read although only its header is used, and a read failure aborts the load.
    auto bytes = backend.get(name);
    if (!bytes) return wrap(bytes.error(), strfmt("failed to read segment {}: ", name));
    // Noted before the header check, so a file too short to have a header still reserves its
    // number.
    list.note_sequence_of(name);
    if (auto header = read_segment_header(*bytes)) {
      list.records_.push_back(SegmentRecord{name, header->entry_count, header->checksummed});
    }
  }
  // Numeric order, so seg-100000000.bin follows seg-99999999.bin; the order
  // decides only which names a later compaction journals as old.
  auto key = [](const SegmentRecord& r) {
    // Names whose number does not parse sort after all numbered ones, and then by text.
    auto seq = segment_sequence(r.name);
    return std::tuple(!seq.has_value(), seq.value_or(0), std::string_view(r.name));
  };
  std::sort(list.records_.begin(), list.records_.end(),
            [&](const SegmentRecord& a, const SegmentRecord& b) { return key(a) < key(b); });
  return list;
}

Status SegmentList::write_segment(StorageBackend& backend, std::span<const SegmentEntry> entries) {
  // Checked before the put, so exhaustion never writes a file.
  if (next_sequence_ == kNoSequence) return fail("segment sequence numbers are exhausted");
  std::string name = segment_name(next_sequence_);
  if (auto st = backend.put(name, encode_segment(entries)); !st) {
    return wrap(st.error(), strfmt("failed to write segment {}: ", name));
  }
  // next_sequence_ advances only after a successful put, so a failed write reuses the same name on
  // the next attempt.
  note_sequence_of(name);
  records_.push_back(SegmentRecord{std::move(name), entries.size(), true});
  return {};
}

Result<bool> SegmentList::compact(StorageBackend& backend,
                                  std::span<const std::pair<std::string, uint32_t>> live_entries) {
  // With too few segments, returns false without touching storage.
  if (records_.size() < kSegmentCompactionMinSegments) return false;

  CompactionState journal;
  journal.old_segment_names.reserve(records_.size());
  // Every current segment is journaled as old, in the order load sorted them.
  for (const auto& r : records_) journal.old_segment_names.push_back(r.name);
  std::vector<SegmentEntry> entries;
  entries.reserve(live_entries.size());
  // Each live ID is written as not deleted; the u32 slot values are not stored.
  for (const auto& [id, slot] : live_entries) entries.push_back(SegmentEntry{id, false});
  // std::string_view compares as unsigned bytes.
  std::sort(entries.begin(), entries.end(),
            [](const SegmentEntry& a, const SegmentEntry& b) { return a.id < b.id; });
  // Taken before the journal is written, so the journal names the file that is about to be
  // created.
  auto new_name = take_name();
  if (!new_name) return std::unexpected(new_name.error());
  journal.new_segment_name = *new_name;
  const std::string& fresh = journal.new_segment_name;

  journal.phase = CompactionState::Phase::Prepared;
  // The Prepared journal is written before the new file appears, so recovery can tell a half-done
  // compaction from a finished one.
  if (auto st = put_journal(backend, journal); !st) return std::unexpected(st.error());

  // Until the rename succeeds nothing but the temporary file exists; remove
  // it on failure rather than leave it for the next open.
  std::string tmp = segment_tmp_name(fresh);
  if (auto st = backend.put(tmp, encode_segment(entries)); !st) {
    (void)backend.remove(tmp);
    return wrap(st.error(), strfmt("segment compaction: failed to write {}: ", tmp));
  }
  if (auto st = backend.rename(tmp, fresh); !st) {
    (void)backend.remove(tmp);
    return wrap(st.error(), strfmt("segment compaction: failed to rename {} to {}: ", tmp, fresh));
  }

  // From here the new segment exists. Whatever fails next, the list must
  // name it and every old file still present, so that close removes them all.
  std::set<std::string_view> gone;
  // Rebuilds records_ as every record not yet deleted and not named fresh, then appends one record
  // for the new segment.
  auto install = [&] {
    std::vector<SegmentRecord> kept;
    kept.reserve(records_.size() - gone.size() + 1);
    for (auto& r : records_) {
      if (r.name != fresh && !gone.contains(r.name)) kept.push_back(std::move(r));
    }
    kept.push_back(SegmentRecord{fresh, entries.size(), true});
    records_ = std::move(kept);
  };

  for (const auto& old : journal.old_segment_names) {
    // Skipped so the new file is never deleted as one of the old ones.
    if (old == fresh) continue;
    // The first failed delete stops the loop; install keeps the files that were not yet removed in
    // the list.
    if (auto st = backend.remove(old); !st) {
      install();
      return wrap(st.error(), strfmt("segment compaction: failed to delete {}: ", old));
    }
    gone.insert(old);
  }

  journal.phase = CompactionState::Phase::Committed;
  auto committed = put_journal(backend, journal);
  // install runs whether or not the Committed write succeeded, because the old files are already
  // gone by this point.
  install();
  if (!committed) return std::unexpected(committed.error());

  // If removing the journal fails, records_ is still correct, and recovery treats a Committed
  // journal as finished.
  if (auto st = backend.remove(journal_name()); !st) {
    return wrap(st.error(), strfmt("segment compaction: failed to delete {}: ", kCompactionStateName));
  }
  return true;
}

// Remove errors are ignored, and the list is emptied regardless.
void SegmentList::delete_all(StorageBackend& backend) {
  for (const auto& r : records_) (void)backend.remove(r.name);
  records_.clear();
}

Result<CompactionRecovery> recover_segment_compaction(StorageBackend& backend) {
  constexpr std::string_view kWhere = "compaction recovery: ";
  auto names = backend.list(std::string(kSegmentPrefix));
  if (!names) return wrap(names.error(), strfmt("{}failed to list segment files: ", kWhere));
  // A ".tmp" segment is one compaction never renamed into place; the
  // journal's own temporary is what a crash inside its write leaves.
  std::vector<std::string> temporaries;
  // Every listed name ending in ".tmp" is deleted, not only names that pass is_segment_name.
  for (const auto& name : *names) {
    if (name.ends_with(".tmp")) temporaries.push_back(name);
  }
  temporaries.push_back(segment_tmp_name(kCompactionStateName));
  for (const auto& name : temporaries) {
    if (auto st = backend.remove(name); !st) {
      return wrap(st.error(), strfmt("{}failed to delete {}: ", kWhere, name));
    }
  }

  CompactionRecovery out;
  // Without a journal there is nothing to recover, and the action keeps its default.
  if (!backend.exists(journal_name())) return out;

  auto remove_journal = [&]() -> Status {
    if (auto st = backend.remove(journal_name()); !st) {
      return wrap(st.error(), strfmt("{}failed to delete {}: ", kWhere, kCompactionStateName));
    }
    return {};
  };

  auto text = backend.get(journal_name());
  if (!text) return wrap(text.error(), strfmt("{}failed to read {}: ", kWhere, kCompactionStateName));
  auto journal = decode_compaction_state(*text);
  // A journal that cannot be decoded is dropped, with its error kept as the reason, and no segment
  // file is touched.
  if (!journal) {
    out.action = CompactionRecovery::Action::DiscardedJournal;
    out.reason = journal.error().message;
  } else if (journal->phase == CompactionState::Phase::Committed) {
    out.action = CompactionRecovery::Action::Committed;
  } else if (!backend.exists(journal->new_segment_name)) {
    out.action = CompactionRecovery::Action::NothingToUndo;
  } else {
    const std::string& fresh = journal->new_segment_name;
    auto bytes = backend.get(fresh);
    Status valid = bytes ? Status{} : std::unexpected(bytes.error());
    // The new segment is kept only if it can be read and fully decoded, checksums included.
    if (valid) {
      auto decoded = decode_segment(*bytes);
      if (!decoded) valid = std::unexpected(decoded.error());
    }
    if (valid) {
      out.action = CompactionRecovery::Action::RolledForward;
      for (const auto& old : journal->old_segment_names) {
        // Failures to delete old files are ignored here.
        if (old != fresh) (void)backend.remove(old);
      }
    } else {
      out.action = CompactionRecovery::Action::RolledBack;
      // A new segment that fails validation is deleted, which leaves the old segments as the
      // record.
      out.reason = valid.error().message;
      (void)backend.remove(fresh);
    }
  }
  // The journal is removed after every one of the outcomes above, so the next open does not repeat
  // this work.
  if (auto st = remove_journal(); !st) return std::unexpected(st.error());
  return out;
}

}  // namespace lumora
