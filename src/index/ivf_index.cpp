#include "index/ivf_index.h"

#include <cblas.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <limits>
#include <numeric>

#include "storage/id_pool.h"
#include "util/format.h"

namespace lumora {

namespace {

// Merges consecutive ascending runs of v, run r being [bounds[r],
// bounds[r+1]), pairwise until one run is left: O(m log runs) for m slots.
void merge_runs(std::vector<uint32_t>& v, std::vector<size_t> bounds) {
  while (bounds.size() > 2) {
    std::vector<size_t> next;
    next.reserve(bounds.size() / 2 + 2);
    size_t r = 0;
    for (; r + 2 < bounds.size(); r += 2) {
      std::inplace_merge(v.begin() + bounds[r], v.begin() + bounds[r + 1], v.begin() + bounds[r + 2]);
      next.push_back(bounds[r]);
    }
    for (; r < bounds.size(); ++r) next.push_back(bounds[r]);
    bounds = std::move(next);
  }
}

}  // namespace

Result<IvfIndex> IvfIndex::from_record(IvfRecord record) {
  const uint64_t k = record.n_clusters;
  const uint64_t dim = record.dim;
  const uint64_t table = record.slot_to_cluster.size();
  if (record.lists.size() != k) {
    return fail(strfmt("ivf.bin: {} inverted lists for {} clusters", record.lists.size(), k));
  }
  // The centroid scoring hands both to CBLAS as int.
  constexpr uint64_t kMaxExtent = std::numeric_limits<int>::max();
  if (k > kMaxExtent || dim > kMaxExtent) {
    return fail(strfmt("ivf.bin: {} clusters of dimension {} exceed the supported sizes", k, dim));
  }
  // Both below 2^31: the product cannot overflow.
  if (k * dim != record.centroids.size()) {
    return fail(strfmt("ivf.bin: {} centroid values for {} clusters of dimension {}",
                       record.centroids.size(), k, dim));
  }
  uint64_t assigned = 0;
  for (uint64_t s = 0; s < table; ++s) {
    const uint32_t c = record.slot_to_cluster[s];
    if (c == kNoCluster) continue;
    if (c >= k) return fail(strfmt("ivf.bin: slot {} names cluster {} of {}", s, c, k));
    ++assigned;
  }
  // With every list entry pointing back at its own cluster and the counts
  // equal, the lists hold each clustered slot exactly once.
  uint64_t listed = 0;
  for (uint64_t c = 0; c < k; ++c) {
    const std::vector<uint32_t>& list = record.lists[c];
    for (size_t i = 0; i < list.size(); ++i) {
      const uint32_t s = list[i];
      if (s >= table) {
        return fail(strfmt("ivf.bin: list {} holds slot {} past the slot table of {} entries", c, s, table));
      }
      if (i > 0 && s <= list[i - 1]) return fail(strfmt("ivf.bin: list {} is not strictly ascending", c));
      if (record.slot_to_cluster[s] != c) {
        return fail(strfmt("ivf.bin: slot {} is in list {} but the slot table names {}", s, c,
                           record.slot_to_cluster[s]));
      }
    }
    listed += list.size();
  }
  if (listed != assigned) {
    return fail(strfmt("ivf.bin: the lists hold {} slots but the slot table assigns {}", listed, assigned));
  }

  IvfIndex index(std::move(record));
  const std::vector<uint32_t>& t = index.record_.slot_to_cluster;
  for (uint64_t s = 0; s < table; ++s) {
    if (t[s] == kNoCluster) index.unclustered_.push_back(static_cast<uint32_t>(s));
  }
  return index;
}

std::vector<uint32_t> IvfIndex::nearest_clusters(std::span<const float> rotated_query,
                                                 uint64_t nprobe) const {
  const uint64_t k = record_.n_clusters;
  const uint64_t dim = record_.dim;
  LUMORA_CHECK(rotated_query.size() == dim, "IVF routing: the rotated query must have dim values");
  const uint64_t p = std::max<uint64_t>(nprobe, 1);
  std::vector<uint32_t> order(k);
  std::iota(order.begin(), order.end(), 0u);
  if (p >= k) return order;

  std::vector<float> scores(k, 0.0f);
  if (dim > 0) {
    cblas_sgemv(CblasRowMajor, CblasNoTrans, static_cast<int>(k), static_cast<int>(dim), 1.0f,
                record_.centroids.data(), static_cast<int>(dim), rotated_query.data(), 1, 0.0f,
                scores.data(), 1);
  }
  // NaN compares false everywhere; ranking it as -inf keeps the order strict
  // and weak, so the selection is well defined whatever the centroids hold.
  for (float& s : scores) {
    if (std::isnan(s)) s = -std::numeric_limits<float>::infinity();
  }
  auto better = [&](uint32_t a, uint32_t b) {
    return scores[a] > scores[b] || (scores[a] == scores[b] && a < b);
  };
  std::nth_element(order.begin(), order.begin() + static_cast<ptrdiff_t>(p), order.end(), better);
  order.resize(p);
  std::sort(order.begin(), order.end());
  return order;
}

bool IvfIndex::unassign(uint32_t slot) {
  if (slot >= table_size()) return false;
  uint32_t& cluster = record_.slot_to_cluster[slot];
  if (cluster == kNoCluster) return false;
  std::vector<uint32_t>& list = record_.lists[cluster];
  const auto at = std::lower_bound(list.begin(), list.end(), slot);
  LUMORA_CHECK(at != list.end() && *at == slot, "IVF index: a clustered slot is missing from its list");
  list.erase(at);
  cluster = kNoCluster;
  unclustered_.insert(std::lower_bound(unclustered_.begin(), unclustered_.end(), slot), slot);
  return true;
}

std::vector<uint32_t> IvfIndex::route(std::span<const float> rotated_query, uint64_t nprobe,
                                      const IdPool& pool) const {
  const std::vector<uint32_t> clusters = nearest_clusters(rotated_query, nprobe);
  size_t total = 0;
  for (uint32_t c : clusters) total += record_.lists[c].size();
  // Merging p lists costs about log2(p) steps per routed slot; one pass over
  // the slot table costs a fraction of a step per table entry and needs no
  // merge. Many probed clusters take the pass.
  if (total * std::bit_width(clusters.size()) * 2 >= table_size()) return route_by_table(clusters, pool);

  std::vector<uint32_t> slots;
  slots.reserve(total + unclustered_.size());
  std::vector<size_t> bounds{0};
  for (uint32_t c : clusters) {
    const std::vector<uint32_t>& list = record_.lists[c];
    slots.insert(slots.end(), list.begin(), list.end());
    bounds.push_back(slots.size());
  }
  // Live slots in no cluster form one more ascending run: the marked ones
  // inside the table, then everything allocated after the build.
  for (uint32_t s : unclustered_) {
    if (pool.is_alive(s)) slots.push_back(s);
  }
  for (uint64_t s = table_size(); s < pool.slot_count(); ++s) {
    if (pool.is_alive(static_cast<uint32_t>(s))) slots.push_back(static_cast<uint32_t>(s));
  }
  bounds.push_back(slots.size());
  // The runs are disjoint (from_record checked it), so the merge alone
  // leaves the list ascending and free of repeats.
  merge_runs(slots, std::move(bounds));
  return slots;
}

std::vector<uint32_t> IvfIndex::route_by_table(const std::vector<uint32_t>& clusters,
                                               const IdPool& pool) const {
  std::vector<uint8_t> chosen(record_.n_clusters, 0);
  for (uint32_t c : clusters) chosen[c] = 1;
  std::vector<uint32_t> slots;
  const std::vector<uint32_t>& table = record_.slot_to_cluster;
  for (uint64_t s = 0; s < table.size(); ++s) {
    const uint32_t c = table[s];
    if (c == kNoCluster ? pool.is_alive(static_cast<uint32_t>(s)) : chosen[c] != 0) {
      slots.push_back(static_cast<uint32_t>(s));
    }
  }
  for (uint64_t s = table.size(); s < pool.slot_count(); ++s) {
    if (pool.is_alive(static_cast<uint32_t>(s))) slots.push_back(static_cast<uint32_t>(s));
  }
  return slots;
}

}  // namespace lumora
