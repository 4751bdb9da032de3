// The exhaustive scan: scores every slot of a slot set against a prepared
// query and keeps the best C. It is the candidate source of every search
// no index serves, and the core the approximate sources call to score the
// slot lists they narrow a search to.
//
// Slot sets: every live slot, or an explicit ascending list (dead slots in
// it are skipped). A filter is then applied, from the metadata index where
// the filter allows it and slot by slot otherwise. Ascending order is kept,
// and an empty set ends the scan without scoring.
//
// Sign-sketch prefilter: for large fast-mode ip/cosine scans (d >= 512, at
// least 5000 slots, a code layout the sketch fits) every slot's sketch
// distance is computed in parallel, and only the K = min(s, max(s/16, 10C))
// closest slots (unordered selection, then ascending again) are scored.
//
// First stage: for 1-, 2- and 4-bit index fields (ip, cosine) every slot
// gets an integer estimate from 8-bit nibble tables with a proven error
// interval (index/coarse_scan.h); only slots whose interval reaches the
// count-th best lower bound go on to exact scoring, so the result is that
// of scoring every slot exactly.
//
// Scoring: serially in ascending slot order up to t = min(max(5e6/d, 1000),
// 20000) slots; beyond, in chunks of G consecutive slots on the worker pool
// (G keeps a chunk near 2e6 coordinate operations), each chunk keeping its
// own best C, merged in chunk order. The result is at most C candidates in
// no particular order (CandidateList).
//
// Runs under the engine's read lock; the worker tasks only read the code
// mapping, the quantizer and the prepared query.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "index/candidate_source.h"

namespace lumora {

class CoarseScan;
class SurvivorCut;
class Filter;
class IdPool;
class MetadataStore;

// What a scan reads. `codes` holds a code record for every slot the pool
// knows (pool.slot_count() records of code_stride() bytes); the engine
// checks that before any search.
struct ScanStore {
  const ProdQuantizer& quantizer;
  Metric metric = Metric::Ip;
  bool rerank = false;  // shapes the chunk size and an index's candidate count
  std::span<const uint8_t> codes;
  const IdPool& pool;
  const MetadataStore& metadata;
  // The integer first stage; turned off only to compare against the plain
  // exact scan, whose results it reproduces.
  bool first_stage = true;
};

class ExhaustiveScan final : public CandidateSource {
 public:
  explicit ExhaustiveScan(const ScanStore& store) : store_(store) {}

  // One group: the best request.count of every live slot the filter allows.
  Result<CandidateGroups> candidates(const ScanQuery& query, const CandidateRequest& request) const override;

  // The best `count` of every live slot that `filter` (may be null) allows.
  std::vector<Candidate> scan_all(const ScanQuery& query, const Filter* filter, uint64_t count) const;
  // The best `count` of the live slots of `slots` (ascending, repeat-free)
  // that `filter` allows.
  std::vector<Candidate> scan_listed(const ScanQuery& query, std::span<const uint32_t> slots, const Filter* filter,
                                     uint64_t count) const;

  // What the scan reads, for sources that score slots with their own kernels.
  const ScanStore& store() const { return store_; }

  // Every live slot that `filter` allows, ascending: the slot set of
  // scan_all, for sources that need it themselves.
  std::vector<uint32_t> live_slots(const Filter* filter) const;

  // Many queries in few passes: scan_all(queries[i], filter, count) for
  // every i, the same candidates in the same order. The queries are split
  // into a few groups scanned side by side on the worker pool; each group
  // reads every allowed live slot once for the first stages of all its
  // queries (byte dot products serve several queries per read), then
  // rescores each query's survivors exactly as scan_all does. Queries
  // without a first stage, and scans the sign-sketch prefilter cuts, are
  // scanned one by one.
  std::vector<std::vector<Candidate>> scan_shared(std::span<const ScanQuery> queries, const Filter* filter,
                                                  uint64_t count) const;

 private:
  std::vector<uint32_t> apply_filter(const Filter* filter, std::vector<uint32_t>&& slots) const;
  std::vector<Candidate> best_of(const ScanQuery& query, std::vector<uint32_t>&& slots, uint64_t count) const;
  // The best `count` of `slots` scored exactly, serially or in chunks.
  std::vector<Candidate> exact_best(const ScanQuery& query, std::span<const uint32_t> slots, uint64_t count) const;
  size_t serial_limit() const;
  // The slots of `slots` (kept ascending) whose first-stage bounds leave
  // them a chance of being among the best `count`.
  std::vector<uint32_t> coarse_survivors(const CoarseScan& coarse, std::vector<uint32_t>&& slots, uint64_t count,
                                         bool parallel) const;
  // First-stage bounds of every slot of `slots`, offered to `cut` in order.
  void offer_bounds(const CoarseScan& coarse, std::span<const uint32_t> slots, SurvivorCut& cut) const;
  bool prefilter_applies(size_t slot_count) const;
  std::vector<uint32_t> sketch_prefilter(const ScanQuery& query, std::vector<uint32_t>&& slots,
                                         uint64_t count) const;
  const uint8_t* record(uint32_t slot) const {
    return store_.codes.data() + static_cast<size_t>(slot) * stride_;
  }

  ScanStore store_;
  size_t stride_ = store_.quantizer.code_stride();
};

}  // namespace lumora
