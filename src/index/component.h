// The lifecycle every slot-keyed part of a database goes through.
//
// The slot files and the ID pool hand out slots; everything else keyed by
// slot (the metadata store, the text index, the graph, the IVF index) is a
// component. The engine keeps its components in one registration list and
// drives each step of open, ingest, replay, flush, slot compaction and close
// by calling the same hook on every component in that order, at the point of
// the step where the hook belongs:
//
//   open     load_files (every component's side by side), load (in order,
//            before the slot files), load_after_replay (after the log was
//            replayed and flushed)
//   ingest   apply_writes (after the slot got its code), apply_record_updates,
//            on_delete
//   replay   clear (only when live_ids.bin was lost), apply_replayed
//   flush    write_back, [write-ahead log cut], after_log_cut, after_flush
//   slot compaction
//            prepare_renumber (before the file switch), abort_renumber (when
//            the switch does not happen), renumbered (after it)
//   close    write_back_for_close, [log cut], after_log_cut, flush_at_close,
//            release
//   state    state_dirty / persist_state (the small JSON files, with the
//            manifest), add_stats, disk_files
//
// Every hook defaults to doing nothing, so a component implements only the
// steps it takes part in. A hook that returns an error stops the step; the
// engine wraps the message with the step's own ("close: {name}.flush
// failed: {}"), so name() is part of the messages.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "metadata/vector_metadata.h"
#include "storage/swap_journal.h"
#include "util/analyzer_config.h"
#include "util/engine_stats.h"
#include "util/error.h"

namespace lumora {

struct Manifest;
class StorageBackend;

// One placed write: the slot it landed in and what it carries beside the
// vector. properties is null for a write that brings no metadata record (a
// batch row without properties and document); otherwise both point at the
// caller's values, valid for the duration of the hook.
struct SlotWrite {
  uint32_t slot = 0;
  const MetaValue* properties = nullptr;
  const std::optional<std::string>* document = nullptr;
  // The compact JSON text of *properties when the writer already made it
  // (the batch write path takes it from its log text), else empty; lets the
  // metadata store skip serialising the record a second time.
  std::string_view properties_json;
};

// What open hands to every component.
struct ComponentContext {
  const std::string& dir;
  StorageBackend& backend;
  Manifest& manifest;
  // The analyzer settings given to open, if any.
  const std::optional<AnalyzerConfig>& requested_analyzer;
  // Rewrites manifest.json from `manifest` (directory, then backend).
  std::function<Status()> write_manifest;
};

class SlotComponent {
 public:
  virtual ~SlotComponent() = default;

  virtual std::string_view name() const = 0;

  // Reads the component's own files. Every component's load_files runs
  // side by side with the others' (and with open's reading of the ID pool)
  // before any load, so it reads and changes nothing but the component's
  // own files and state, and the manifest through ctx; what needs another
  // component (the text index checked against the stored documents) waits
  // for load.
  virtual Status load_files(ComponentContext&) { return {}; }
  virtual Status load(ComponentContext&) { return {}; }
  virtual Status load_after_replay(ComponentContext&) { return {}; }

  // live_ids.bin is lost and the log rebuilds every store: start empty.
  virtual Status clear() { return {}; }
  // The components take a large chunk side by side, each on its own pool
  // task: apply_writes reads and changes only the component's own state
  // (and the writes), never another component's.
  virtual Status apply_writes(std::span<const SlotWrite>) { return {}; }
  virtual Status apply_replayed(std::span<const SlotWrite> writes) { return apply_writes(writes); }
  // New properties and document of live slots (update_metadata): the vector
  // and the slot stay as they were.
  virtual Status apply_record_updates(std::span<const SlotWrite>) { return {}; }
  // Slots whose IDs were deleted (already dead in the ID pool).
  virtual void on_delete(std::span<const uint32_t>) {}

  // Writes whatever the write-ahead log protects; the log is cut only after
  // every component's write_back succeeded.
  virtual Status write_back() { return {}; }
  // write_back at close, where nothing may be left for a later flush.
  virtual Status write_back_for_close() { return write_back(); }
  // The log has been cut: drop what only mattered while it could replay.
  virtual Status after_log_cut() { return {}; }
  virtual void after_flush() {}
  // The last write of close, after the slot files were trimmed.
  virtual Status flush_at_close() { return {}; }
  // close: unmap, close and free whatever the component holds; the handle
  // may outlive the close by far.
  virtual void release() {}

  // Slot compaction: new slot i is old slot old_slot_of_new[i]; slots not
  // listed are gone. prepare_renumber may write files under temporary names
  // and add them to the journal that switches every slot-keyed file at once;
  // when it fails it leaves the component as it was. abort_renumber undoes a
  // successful prepare when the switch does not happen.
  virtual Status prepare_renumber(std::span<const uint32_t> /*old_slot_of_new*/, SwapJournal&) { return {}; }
  virtual void abort_renumber(std::span<const uint32_t> /*old_slot_of_new*/, uint64_t /*old_slot_count*/) {}
  virtual void renumbered() {}
  // Paths of the files the switch after prepare_renumber replaces or
  // deletes; compaction refuses to start when one of them is a directory.
  virtual void switched_files(std::vector<std::string>&) const {}
  // Names prepare_renumber may leave behind when a crash interrupts it.
  virtual std::vector<std::string> temporary_names() const { return {}; }

  virtual bool state_dirty() const { return false; }
  virtual Status persist_state(const std::string& /*dir*/, StorageBackend&) { return {}; }
  virtual void add_stats(EngineStats&) const {}
  virtual void disk_files(std::vector<std::string>&) const {}
};

}  // namespace lumora
