/*
 * Encodes and replays the ID pool's change log, and decides at each persist whether to append a
 * delta record or rewrite the snapshot. id_pool_log_record serializes the pool's pending changes:
 * the deletions since the last persist, plus every slot from persisted_slots up to slot_count.
 * replay_id_pool_log matches the header against a snapshot tag, then verifies, decodes, checks and
 * applies each framed record in order. IdPoolFiles holds the current snapshot's tag together with
 * the log's good byte count and change count. load sets these at open, while persist,
 * write_snapshot and snapshot_swapped advance them. Each path that writes something ends by
 * calling mark_persisted, so the next record starts from that point.
 */
#include "storage/id_pool_log.h"

#include <algorithm>
#include <cstring>
#include <unordered_set>
#include <utility>
#include <vector>

#include "storage/file_names.h"
#include "storage/storage_backend.h"
#include "util/byte_io.h"
#include "util/crc32.h"
#include "util/diagnostics.h"
#include "util/file_io.h"
#include "util/format.h"

namespace lumora {

namespace {

constexpr std::string_view kMagic = "LMIW";
constexpr uint32_t kVersion = 1;
// Magic, version and the three u64 tag fields come to 4 + 4 + 8 + 8 + 8 = 32 bytes.
constexpr uint64_t kHeaderBytes = 4 + 4 + 8 + 8 + 8;
constexpr uint64_t kFrameBytes = 4 + 4;  // length and checksum around a payload

// One added slot as decoded. id views into the payload, so it stays valid only while the replayed
// bytes live.
struct NewSlot {
  std::string_view id;
  bool alive = false;
};

// A decoded record payload: the slot numbers to delete, then the new slots in order starting at
// first_slot.
struct Change {
  uint32_t first_slot = 0;
  std::vector<uint32_t> removed;
  std::vector<NewSlot> added;
};

// Decodes a payload, checking every count against the bytes left.
Result<Change> decode_change(std::string_view payload) {
  ByteReader in(payload);
  Change c;
  uint32_t removed = 0, added = 0;
  // Each deletion takes four bytes, so a count above remaining/4 cannot fit. Refusing it before
  // the resize keeps a corrupt count from allocating a huge vector; with 10 bytes left, at most 2
  // deletions pass.
  if (!in.get(c.first_slot) || !in.get(removed) || removed > in.remaining() / 4) return fail("cut short");
  c.removed.resize(removed);
  // These reads cannot run short, because the count check above guaranteed four bytes per entry.
  for (uint32_t& slot : c.removed) in.get(slot);
  // The smallest added entry is 3 bytes (a u16 length of 0 plus the alive byte), which makes
  // remaining/3 the ceiling.
  if (!in.get(added) || added > in.remaining() / 3) return fail("cut short");
  c.added.resize(added);
  for (NewSlot& s : c.added) {
    uint16_t len = 0;
    uint8_t alive = 0;
    if (!in.get(len) || !in.take(len, s.id) || !in.get(alive)) return fail("cut short");
    if (alive > 1) return fail(strfmt("has alive byte {} (expected 0 or 1)", alive));
    s.alive = alive == 1;
  }
  // Leftover bytes mean the length prefix and the content disagree, so the record is refused even
  // though its checksum matched.
  if (in.remaining() != 0) return fail(strfmt("has {} trailing bytes", in.remaining()));
  return c;
}

// Whether the change applies to pool as a whole: checked before anything
// is applied, so that a record is applied whole or not at all.
Status check_change(const Change& c, const IdPool& pool) {
  // A record must continue exactly where the pool ends. With 100 slots, first_slot must be 100, so
  // a record that is skipped or replayed twice fails here.
  if (c.first_slot != pool.slot_count()) {
    return fail(strfmt("starts at slot {} but the pool holds {} slots", c.first_slot, pool.slot_count()));
  }
  // Slots already scheduled for deletion in this record. Naming a slot twice is reported like
  // deleting a dead slot.
  std::unordered_set<uint32_t> removed;
  for (uint32_t slot : c.removed) {
    if (!pool.is_alive(slot) || !removed.insert(slot).second) {
      return fail(strfmt("deletes slot {}, which is not alive", slot));
    }
  }
  std::unordered_set<std::string_view> added;
  uint64_t more_bytes = 0;
  for (size_t i = 0; i < c.added.size(); ++i) {
    const NewSlot& s = c.added[i];
    // The pool judges each new ID given its position in the record and the ID bytes of the
    // additions before it.
    if (auto st = pool.check_new_id(s.id, i, more_bytes); !st) return st;
    more_bytes += s.id.size();
    // A dead new slot holds an ID without making it live, so it may repeat an ID that is alive
    // elsewhere.
    if (!s.alive) continue;
    auto found = pool.lookup(s.id);
    // An alive ID is refused if it is live in an older slot this record does not delete, or if an
    // earlier addition here already made it alive. Deleting slot 3 holding "a" and adding "a"
    // alive passes, because lookup finds 3 and 3 is in removed.
    if ((found && !removed.contains(*found)) || !added.insert(s.id).second) {
      return fail(strfmt("adds ID {}, which is already alive", quote_name(s.id)));
    }
  }
  return {};
}

// Writes the payload in the decoder's layout. persisted_slots serves as first_slot, followed by
// the deletions since the last persist, then each slot appended since, with its ID bytes and alive
// flag.
void append_payload(std::string& out, const IdPool& pool) {
  put_le<uint32_t>(out, static_cast<uint32_t>(pool.persisted_slots()));
  const auto& removed = pool.removed_since_persist();
  put_le<uint32_t>(out, static_cast<uint32_t>(removed.size()));
  for (uint32_t slot : removed) put_le(out, slot);
  const uint64_t first = pool.persisted_slots();
  // The number of new slots is slot_count minus persisted_slots: 120 - 100 gives 20 entries.
  put_le<uint32_t>(out, static_cast<uint32_t>(pool.slot_count() - first));
  for (uint64_t s = first; s < pool.slot_count(); ++s) {
    std::string_view id = pool.id_bytes(static_cast<uint32_t>(s));
    put_le<uint16_t>(out, static_cast<uint16_t>(id.size()));
    out.append(id);
    put_le<uint8_t>(out, pool.is_alive(static_cast<uint32_t>(s)) ? 1 : 0);
  }
}

}  // namespace

std::string id_pool_log_header(const IdPoolSnapshotTag& tag) {
  std::string out(kMagic);
  put_le<uint32_t>(out, kVersion);
  put_le<uint64_t>(out, tag.file_bytes);
  put_le<uint64_t>(out, tag.slots);
  put_le<uint64_t>(out, tag.alive);
  return out;
}

std::string id_pool_log_record(const IdPool& pool) {
  // Four placeholder bytes reserve the length prefix, filled in once the payload size is known.
  std::string out(4, '\0');
  append_payload(out, pool);
  // The length counts only the payload, not the prefix or the trailing checksum.
  const uint32_t length = static_cast<uint32_t>(out.size() - 4);
  std::memcpy(out.data(), &length, 4);
  // The CRC covers the length bytes as well as the payload, so a damaged length is caught too.
  put_le<uint32_t>(out, frame_crc32(std::string_view(out).substr(0, 4), std::string_view(out).substr(4)));
  return out;
}

// Stops at the first header or record that fails. good_bytes always marks the end of the last
// accepted part, so the caller can cut the file back to it.
IdPoolLogReplay replay_id_pool_log(std::string_view bytes, const IdPoolSnapshotTag& tag, IdPool& pool) {
  IdPoolLogReplay r;
  ByteReader in(bytes);
  std::string_view magic;
  uint32_t version = 0;
  IdPoolSnapshotTag logged;
  if (!in.take(kMagic.size(), magic) || !in.get(version) || !in.get(logged.file_bytes) || !in.get(logged.slots) ||
      !in.get(logged.alive)) {
    r.damage = "has a header that is cut short";
    return r;
  }
  if (magic != kMagic) {
    r.damage = strfmt("starts with {} instead of the magic {}", quote_name(magic), quote_name(kMagic));
    return r;
  }
  if (version != kVersion) {
    r.damage = strfmt("has version {} (supported: {})", version, kVersion);
    return r;
  }
  // From here on the header is well formed, so even a stale log counts its 32 header bytes as
  // good.
  r.good_bytes = kHeaderBytes;
  // A header naming another snapshot leaves the pool untouched. stale tells load not to adopt the
  // log's counts.
  if (!(logged == tag)) {
    r.stale = true;
    return r;
  }
  while (in.remaining() > 0) {
    const size_t at = in.position();
    uint32_t length = 0, stored = 0;
    std::string_view length_bytes, payload;
    bool whole = in.take(4, length_bytes);
    if (whole) std::memcpy(&length, length_bytes.data(), 4);
    // A length running past the end of the bytes takes the same cut-short path as a missing
    // length.
    if (!whole || !in.take(length, payload) || !in.get(stored)) {
      r.damage = strfmt("has a record at byte {} that is cut short", at);
      return r;
    }
    if (stored != frame_crc32(length_bytes, payload)) {
      r.damage = strfmt("has a record at byte {} whose checksum does not match", at);
      return r;
    }
    auto change = decode_change(payload);
    // Decode errors and fit errors are merged into one Status, so both are reported with the
    // record's offset.
    Status fits = change ? check_change(*change, pool) : std::unexpected(change.error());
    if (!fits) {
      r.damage = strfmt("has a record at byte {} that {}", at, fits.error().message);
      return r;
    }
    // Deletions are applied before additions, as check_change assumed, so an ID deleted in this
    // record can come back alive.
    for (uint32_t slot : change->removed) {
      // check_change already proved each of these calls succeeds, so a refusal means the check and
      // the pool disagree and goes to LUMORA_CHECK rather than into damage.
      LUMORA_CHECK(pool.remove_logged(slot).has_value(), "checked deletion refused");
    }
    for (const NewSlot& s : change->added) {
      LUMORA_CHECK(pool.append_logged(s.id, s.alive).has_value(), "checked slot refused");
    }
    ++r.records;
    // Counts the slots named (deletions plus additions), the measure persist compares with the
    // snapshot's slot count.
    r.changes += change->removed.size() + change->added.size();
    // Advanced only after a record has been fully applied, so good_bytes never includes a partly
    // used record.
    r.good_bytes = in.position();
  }
  return r;
}

// log_path_ is built from dir_, which is declared first and so is initialized first.
IdPoolFiles::IdPoolFiles(std::string dir) : dir_(std::move(dir)), log_path_(join_path(dir_, kIdPoolLogName)) {}

Status IdPoolFiles::load(IdPool& pool) {
  // The tag takes live_ids.bin's byte size from disk, and its slot and alive counts from the pool
  // as just decoded, before the log is applied.
  auto size = file_size(join_path(dir_, files::kLiveIds));
  if (!size) return fail(strfmt("cannot read {}/{}: {}", dir_, files::kLiveIds, size.error().message));
  snapshot_ = IdPoolSnapshotTag{*size, pool.slot_count(), pool.alive_count()};
  snapshot_due_ = false;
  log_bytes_ = 0;
  log_changes_ = 0;
  // With no log file, log_bytes_ stays 0 and the next append starts the log afresh.
  if (is_regular_file(log_path_)) {
    auto bytes = read_file(log_path_);
    if (!bytes) return fail(strfmt("cannot read {}: {}", log_path_, bytes.error().message));
    if (!bytes->empty()) {
      IdPoolLogReplay r = replay_id_pool_log(*bytes, snapshot_, pool);
      // Damage only warns. The records before it stay applied and load still succeeds.
      if (!r.damage.empty()) {
        print_diagnostic(strfmt("WARNING: {} {}; the ID pool replay stops at the last good record\n", log_path_,
                                r.damage));
      }
      // For a stale log the counts stay 0, so the next append begins the log afresh under the
      // current tag. Otherwise it resumes after the last good record.
      if (!r.stale) {
        log_bytes_ = r.good_bytes;
        log_changes_ = r.changes;
      }
    }
  }
  // The replayed changes are already on disk, so they are marked persisted and not logged a second
  // time.
  pool.mark_persisted();
  return {};
}

Status IdPoolFiles::write_snapshot(IdPool& pool, StorageBackend& backend) {
  const std::string bytes = pool.encode();
  if (auto st = persist_id_pool_bytes(bytes, dir_, backend); !st) return st;
  // The tag takes the encoded byte count, so a log written after this names exactly this file.
  snapshot_ = IdPoolSnapshotTag{bytes.size(), pool.slot_count(), pool.alive_count()};
  snapshot_due_ = false;
  pool.mark_persisted();
  // Its records are all in the snapshot now. A log that cannot be removed
  // names the old snapshot, so open ignores it, and the next append begins
  // it afresh.
  log_bytes_ = 0;
  log_changes_ = 0;
  [[maybe_unused]] auto removed = remove_file(log_path_);
  return {};
}

Status IdPoolFiles::persist(IdPool& pool, StorageBackend& backend, Mode mode) {
  // The pool's pending slot changes, used both for the growth test and to skip an empty flush.
  const uint64_t changes = pool.changes_since_persist();
  // The log stays below the snapshot's own size, so a replay at open never
  // costs more than the snapshot's decode.
  const bool snapshot = mode == Mode::kSnapshot || snapshot_due_ || !backend.is_local() ||
                        log_changes_ + changes > snapshot_.slots;
  if (snapshot) return write_snapshot(pool, backend);
  // Nothing changed and no snapshot is due, so nothing is written and the pool is not marked.
  if (changes == 0) return {};
  // Passes the log's good length and a header for the current snapshot, so the append can start
  // the file or cut it back to its last good record.
  auto appended = append_log_records(log_path_, log_bytes_, id_pool_log_header(snapshot_),
                                     id_pool_log_record(pool), true);
  if (!appended) return std::unexpected(appended.error());
  log_bytes_ = appended->good_bytes;
  // Counted before the restart check, although a restart rewrites the snapshot, which resets both
  // counts.
  log_changes_ += changes;
  if (appended->restarted) {
    // The file lost records this process had written: only a snapshot holds
    // them again.
    return write_snapshot(pool, backend);
  }
  pool.mark_persisted();
  return {};
}

// Adopts the tag of a live_ids.bin written by compaction, which deleted the log, so both counts
// start over at zero.
void IdPoolFiles::snapshot_swapped(IdPool& pool, uint64_t file_bytes) {
  snapshot_ = IdPoolSnapshotTag{file_bytes, pool.slot_count(), pool.alive_count()};
  snapshot_due_ = false;
  log_bytes_ = 0;
  log_changes_ = 0;
  pool.mark_persisted();
}

}  // namespace lumora
