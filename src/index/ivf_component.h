// The IVF coarse index's place in the component lifecycle and in search:
// built on demand, persisted as ivf.bin, loaded at open, dropped whenever the
// slot numbering it was built over changes; a candidate source for searches
// given nprobe.
//
// Lifecycle:
//   build     create_coarse_index: k-means over the live slots, ivf.bin
//             written through ivf.bin.tmp and a rename, then installed in
//             place of any previous index. A failure keeps the previous one.
//   open      load_after_replay, once the log has been replayed and flushed
//             (that flush may compact): ivf.bin is read, checked and, when
//             its slot table no longer matches the ID pool, dropped as stale
//             with a warning (see ivf_file.h).
//   writes    new slots join no cluster: routing adds every live slot in no
//             cluster, so a vector written after the build is still found.
//             A clustered slot rewritten in place (upsert, update) leaves
//             its cluster for the same reason (IvfIndex::unassign); the
//             change is written back to ivf.bin with the next flush. The
//             engine flushes before every build, so the log never holds a
//             write older than the index: every write replayed at open to a
//             clustered slot is such a rewrite, applied once the file is
//             loaded and written back at once. (A crash in the moment
//             between replay's log cut and that write loses it: the slot
//             then stays in its old cluster, found by a wider probe or the
//             next build.)
//   renumber  slot compaction (and a rebuild of the pool from the log) gives
//             slots new meanings: ivf.bin is deleted before the switch and
//             the index dropped after it. A file that cannot be deleted is
//             reported on standard error; the staleness rule at the next
//             open is the second line of defence.
//   close     release frees the index.
//
// Invariant: an installed index was built over the current slot numbering
// and has the quantizer's rotated dimension.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "index/candidate_source.h"
#include "index/component.h"
#include "index/ivf_index.h"

namespace lumora {

class IdPool;
struct ProdQuantizer;

class IvfComponent final : public SlotComponent, public CandidateSource {
 public:
  // Both are the engine's own members, read whenever the index is built,
  // loaded or routed through; the quantizer is set before any hook runs.
  IvfComponent(const std::shared_ptr<const ProdQuantizer>& quantizer, const IdPool& pool)
      : quantizer_(quantizer), pool_(pool) {}

  std::string_view name() const override { return "ivf"; }

  Status load(ComponentContext& ctx) override;
  Status load_after_replay(ComponentContext& ctx) override;
  Status clear() override;
  Status apply_writes(std::span<const SlotWrite> writes) override;
  Status write_back() override;

  Status prepare_renumber(std::span<const uint32_t> old_slot_of_new, SwapJournal&) override;
  void renumbered() override;
  std::vector<std::string> temporary_names() const override;
  void release() override;

  bool installed() const { return index_.has_value(); }
  const std::optional<IvfIndex>& index() const { return index_; }

  // Clusters the live slots into at most n_clusters clusters, persists the
  // result and installs it; the caller has flushed (see above). `codes` are
  // the code records of every slot the pool knows, back to back. With no
  // live slot nothing is built or written.
  Status build(std::span<const uint8_t> codes, uint64_t n_clusters);

  // The routed search, for a request given nprobe (the engine routes only
  // ip and cosine searches here, and only while installed()): the members of
  // the p = max(nprobe, 1) clusters whose centroids best match the rotated
  // query, plus every live slot in no cluster, merged ascending, scored by
  // the exhaustive scan with the request's filter. One group.
  Result<CandidateGroups> candidates(const ScanQuery& query, const CandidateRequest& request) const override;

 private:
  // Deletes ivf.bin locally and on the backend, warning on standard error
  // about a copy that could not be deleted.
  void remove_file_with_warnings();
  // Rewrites ivf.bin from the index in memory when they differ.
  Status persist_if_dirty();

  const std::shared_ptr<const ProdQuantizer>& quantizer_;
  const IdPool& pool_;
  const std::string* dir_ = nullptr;
  StorageBackend* backend_ = nullptr;
  std::optional<IvfIndex> index_;
  // The slots were renumbered before the index was loaded (a compaction or
  // a rebuild of the pool during replay): whatever ivf.bin holds is void.
  bool numbering_changed_ = false;
  // load_after_replay has run: before it, written slots are only noted.
  bool loaded_ = false;
  std::vector<uint32_t> written_before_load_;
  // The index in memory differs from ivf.bin (slots were unassigned).
  bool dirty_ = false;
};

}  // namespace lumora
