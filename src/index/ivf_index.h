// The IVF coarse index: the live vectors partitioned into k clusters by
// k-means, so that a search given nprobe scores only the slots of the
// clusters whose centroids best match the query.
//
// Everything works on code reconstructions in the quantizer's rotated space:
// a slot's vector is its per-coordinate codebook levels, without the stored
// norm and without the residual sketch, n values long (n = the rotated
// dimension). The index is never updated incrementally; slots inserted after
// a build belong to no cluster until the next build.
//
// IvfRecord is the persisted record (ivf.bin, see ivf_file.h), fields in file
// order. IvfIndex is a record that has passed every consistency check, plus
// what routing derives from it. Invariants of an IvfIndex:
//  - centroids.size() == n_clusters * dim and lists.size() == n_clusters;
//  - every slot_to_cluster entry is kNoCluster or a cluster below n_clusters;
//  - list c is strictly ascending and holds exactly the slots whose
//    slot_to_cluster entry is c, so every clustered slot is in one list;
//  - unclustered() is the ascending list of table slots marked kNoCluster.
#pragma once

#include <cstdint>
#include <span>
#include <utility>
#include <vector>

#include "util/error.h"

namespace lumora {

class IdPool;

// slot_to_cluster entry of a slot that was not live at build time.
inline constexpr uint32_t kNoCluster = 0xFFFFFFFFu;

struct IvfRecord {
  // Indexed by slot, 0 .. the largest slot live at build time.
  std::vector<uint32_t> slot_to_cluster;
  uint64_t dim = 0;         // length of each centroid: the rotated dimension
  uint64_t n_clusters = 0;  // k, the number of clusters actually built
  std::vector<float> centroids;                // k x dim, cluster by cluster
  std::vector<std::vector<uint32_t>> lists;    // k lists of slots, ascending
};

class IvfIndex {
 public:
  // Checks every invariant above; the error names ivf.bin, since a record
  // that fails them can only come from a damaged or foreign file.
  static Result<IvfIndex> from_record(IvfRecord record);

  const IvfRecord& record() const { return record_; }
  uint64_t dim() const { return record_.dim; }
  uint64_t n_clusters() const { return record_.n_clusters; }
  uint64_t table_size() const { return record_.slot_to_cluster.size(); }
  std::span<const uint32_t> list(uint64_t cluster) const { return record_.lists[cluster]; }
  const std::vector<uint32_t>& unclustered() const { return unclustered_; }

  // The ascending, repeat-free slot list a routed search scans, for a query
  // already prepared for scoring and rotated into the rotated space (dim
  // values). The p = max(nprobe, 1) clusters whose centroids have the
  // highest inner product with the query contribute their lists (every
  // cluster when p >= k; a NaN score ranks below every number, and equal
  // scores go to the lower cluster), and so does every slot of `pool` that
  // is alive but in no cluster: inserted after the build (beyond the table)
  // or marked kNoCluster. Without the second part a vector inserted after
  // the build would be invisible to routed searches, even as its own nearest
  // neighbour. Deleted slots inside the chosen lists stay in the result;
  // the scan skips them.
  std::vector<uint32_t> route(std::span<const float> rotated_query, uint64_t nprobe,
                              const IdPool& pool) const;

  // Takes a slot out of its cluster, keeping every invariant: its vector was
  // rewritten in place (upsert or update of a live ID), so the cluster it
  // was assigned at build time says nothing about it any more, and routing
  // by that cluster would miss it even as its own nearest neighbour. Marked
  // kNoCluster it joins the live unclustered slots that route() always
  // scans. Returns false, changing nothing, for a slot beyond the table or
  // already in no cluster.
  bool unassign(uint32_t slot);

  // The p clusters route() would take, ascending (exposed for tests and
  // explanations; route() calls it).
  std::vector<uint32_t> nearest_clusters(std::span<const float> rotated_query,
                                         uint64_t nprobe) const;

 private:
  explicit IvfIndex(IvfRecord record) : record_(std::move(record)) {}

  // route() for many probed clusters: one pass over the slot table.
  std::vector<uint32_t> route_by_table(const std::vector<uint32_t>& clusters, const IdPool& pool) const;

  IvfRecord record_;
  std::vector<uint32_t> unclustered_;
};

}  // namespace lumora
