/*
 * Answers candidate requests by scoring slot lists against a prepared query while reading only
 * store_, so concurrent calls share nothing but that read-only state. A scan first builds an
 * ascending slot list: every live slot, or the live ones of a given list, then narrowed by the
 * filter. best_of then shrinks that list in up to two steps, the sign-sketch prefilter and the
 * coarse first stage. It hands what remains to exact_best, which keeps the best count in a
 * CandidateList. scan_shared runs the same chain for many queries, sharing one read of every slot
 * among the first stages of a group.
 */
#include "index/exhaustive_scan.h"

#include <tbb/parallel_for.h>
#include <tbb/task_arena.h>

#include <algorithm>
#include <optional>
#include <utility>

#include "index/coarse_scan.h"
#include "index/sign_sketch.h"
#include "metadata/filter.h"
#include "storage/id_pool.h"
#include "util/saturating.h"

namespace lumora {

namespace {

// prefilter_applies needs both thresholds to be met: at least this many slots, and at least this
// dimension.
constexpr size_t kPrefilterMinSlots = 5000;
constexpr uint64_t kPrefilterMinDim = 512;

}  // namespace

// There is no failure path here, so the result always holds exactly one group.
Result<CandidateGroups> ExhaustiveScan::candidates(const ScanQuery& query, const CandidateRequest& request) const {
  CandidateGroups groups;
  groups.push_back(scan_all(query, request.search.filter, request.count));
  return groups;
}

std::vector<Candidate> ExhaustiveScan::scan_all(const ScanQuery& query, const Filter* filter, uint64_t count) const {
  return best_of(query, live_slots(filter), count);
}

std::vector<Candidate> ExhaustiveScan::scan_listed(const ScanQuery& query, std::span<const uint32_t> slots,
                                                   const Filter* filter, uint64_t count) const {
  // Dead slots are dropped before the filter sees the list, and the input order carries through.
  std::vector<uint32_t> live;
  live.reserve(slots.size());
  for (uint32_t s : slots) {
    if (store_.pool.is_alive(s)) live.push_back(s);
  }
  return best_of(query, apply_filter(filter, std::move(live)), count);
}

std::vector<uint32_t> ExhaustiveScan::live_slots(const Filter* filter) const {
  return apply_filter(filter, store_.pool.live_slots());
}

std::vector<uint32_t> ExhaustiveScan::apply_filter(const Filter* filter, std::vector<uint32_t>&& slots) const {
  // A null or empty filter passes the list through unchanged. With MissingRecord::MatchAsEmpty, a
  // slot without a metadata record is tested as if its record were empty.
  if (filter == nullptr || filter->empty()) return std::move(slots);
  return select_slots(*filter, store_.metadata, slots, MissingRecord::MatchAsEmpty);
}

bool ExhaustiveScan::prefilter_applies(size_t slot_count) const {
  const ProdQuantizer& q = store_.quantizer;
  // Every condition must hold. An L2 store never takes the prefilter, whatever its size.
  return q.fast_mode && sketch_fits(q.mse_quantizer) && q.d >= kPrefilterMinDim && store_.metric != Metric::L2 &&
         slot_count >= kPrefilterMinSlots;
}

std::vector<uint32_t> ExhaustiveScan::sketch_prefilter(const ScanQuery& query, std::vector<uint32_t>&& slots,
                                                       uint64_t count) const {
  const SignSketch sketch = make_sign_sketch(store_.quantizer.mse_quantizer, query.rotated());
  // Distance comes first in each pair, so nth_element ranks by distance and breaks ties by slot.
  std::vector<std::pair<uint32_t, uint32_t>> dist(slots.size());  // (distance, slot)
  tbb::parallel_for(tbb::blocked_range<size_t>(0, slots.size(), 4096), [&](const auto& range) {
    for (size_t i = range.begin(); i != range.end(); ++i) {
      dist[i] = {sketch_distance(sketch, record(slots[i])), slots[i]};
    }
  });
  const size_t s = slots.size();
  // With s = 100000 and count = 10, s/16 = 6250 beats 100, so k = 6250. With count = 1000, 10000
  // wins. saturating_mul keeps a huge count from wrapping, and k == s skips the cut.
  const size_t k = std::min<uint64_t>(s, std::max<uint64_t>(s / 16, saturating_mul(10, count)));
  if (k < s) {
    std::nth_element(dist.begin(), dist.begin() + static_cast<ptrdiff_t>(k), dist.end());
    dist.resize(k);
  }
  std::vector<uint32_t> kept(dist.size());
  for (size_t i = 0; i < dist.size(); ++i) kept[i] = dist[i].second;
  // nth_element leaves the kept pairs unordered, and the later stages expect ascending slots.
  std::sort(kept.begin(), kept.end());
  return kept;
}

void ExhaustiveScan::offer_bounds(const CoarseScan& coarse, std::span<const uint32_t> slots,
                                  SurvivorCut& cut) const {
  constexpr size_t kBlock = kernels::kNibbleBlock;
  const uint8_t* recs[kBlock];
  double lower[kBlock], upper[kBlock];
  for (size_t begin = 0; begin < slots.size(); begin += kBlock) {
    // The last block may be partial; m limits both the bounds call and the offers.
    const size_t m = std::min(kBlock, slots.size() - begin);
    for (size_t r = 0; r < m; ++r) recs[r] = record(slots[begin + r]);
    coarse.bounds(recs, m, lower, upper);
    for (size_t r = 0; r < m; ++r) cut.offer(slots[begin + r], lower[r], upper[r]);
  }
}

std::vector<uint32_t> ExhaustiveScan::coarse_survivors(const CoarseScan& coarse, std::vector<uint32_t>&& slots,
                                                       uint64_t count, bool parallel) const {
  const size_t s = slots.size();
  // With count 0, or a count that covers every slot, no cut could drop anything, so the list is
  // returned untouched.
  if (count == 0 || count >= s) return std::move(slots);
  const size_t c = static_cast<size_t>(count);
  if (!parallel) {
    SurvivorCut cut(c);
    offer_bounds(coarse, slots, cut);
    return cut.survivors();
  }
  // Chunks of whole blocks, each with its own cut, merged in slot order.
  constexpr size_t kChunk = 64 * kernels::kNibbleBlock;
  // This is a ceiling division, so the final chunk may hold fewer than kChunk slots. Each chunk
  // starts on a block boundary.
  const size_t chunks = (s + kChunk - 1) / kChunk;
  std::vector<SurvivorCut> cuts(chunks, SurvivorCut(c));
  tbb::parallel_for(tbb::blocked_range<size_t>(0, chunks, 1), [&](const auto& range) {
    for (size_t ch = range.begin(); ch != range.end(); ++ch) {
      const size_t begin = ch * kChunk;
      offer_bounds(coarse, std::span<const uint32_t>(slots).subspan(begin, std::min(kChunk, s - begin)), cuts[ch]);
    }
  });
  // Merging in chunk order into cuts[0] keeps the survivors as a single serial cut would give
  // them.
  for (size_t ch = 1; ch < chunks; ++ch) cuts[0].merge(std::move(cuts[ch]));
  return cuts[0].survivors();
}

size_t ExhaustiveScan::serial_limit() const {
  // For d = 768, 5e6/768 = 6510, which lies within [1000, 20000]. For d = 128, 39062 is capped to
  // 20000. For d = 8192, 610 is raised to 1000.
  return std::min<size_t>(std::max<size_t>(5000000 / store_.quantizer.d, 1000), 20000);
}

std::vector<Candidate> ExhaustiveScan::best_of(const ScanQuery& query, std::vector<uint32_t>&& slots,
                                               uint64_t count) const {
  if (slots.empty()) return {};
  if (prefilter_applies(slots.size())) slots = sketch_prefilter(query, std::move(slots), count);
  // Codes the integer first stage can read are narrowed to the slots that
  // could still make the result, which are then scored exactly as before.
  std::optional<CoarseScan> coarse;
  if (store_.first_stage) coarse = CoarseScan::make(query);
  if (coarse) {
    // The chunked cut pays off only past the same size at which exact scoring goes parallel.
    const bool parallel = slots.size() > serial_limit();
    slots = coarse_survivors(*coarse, std::move(slots), count, parallel);
  }
  return exact_best(query, slots, count);
}

std::vector<Candidate> ExhaustiveScan::exact_best(const ScanQuery& query, std::span<const uint32_t> slots,
                                                  uint64_t count) const {
  const size_t s = slots.size();
  const size_t d = store_.quantizer.d;
  CandidateList best(static_cast<size_t>(count));
  if (s <= serial_limit()) {
    for (uint32_t slot : slots) best.offer(slot, query.score(record(slot)));
    best.finish();
    return std::move(best.items());
  }
  // For d = 768, 2e6/768 = 2604; without rerank this is capped to 2048, with rerank it stays 2604.
  // For d = 128, 15625 is capped to 4096. For d >= 15626 the division would fall below 128, so 128
  // is fixed.
  size_t g = d >= 15626 ? 128 : std::min<size_t>(2000000 / d, (d >= 512 && !store_.rerank) ? 2048 : 4096);
  g = std::max<size_t>(g, 1);
  const size_t chunks = (s + g - 1) / g;
  // Each chunk fills its own list, so the worker tasks never write to shared state.
  std::vector<CandidateList> parts(chunks, CandidateList(static_cast<size_t>(count)));
  tbb::parallel_for(tbb::blocked_range<size_t>(0, chunks, 1), [&](const auto& range) {
    for (size_t ch = range.begin(); ch != range.end(); ++ch) {
      CandidateList& part = parts[ch];
      const size_t end = std::min(s, (ch + 1) * g);
      for (size_t i = ch * g; i < end; ++i) part.offer(slots[i], query.score(record(slots[i])));
      part.finish();
    }
  });
  for (auto& part : parts) best.merge(std::move(part));
  best.finish();
  return std::move(best.items());
}

std::vector<std::vector<Candidate>> ExhaustiveScan::scan_shared(std::span<const ScanQuery> queries,
                                                                const Filter* filter, uint64_t count) const {
  const size_t n = queries.size();
  std::vector<std::vector<Candidate>> out(n);
  const std::vector<uint32_t> slots = live_slots(filter);
  // No slots or a zero count gives n empty results, one per query.
  if (slots.empty() || count == 0) return out;
  const size_t workers = static_cast<size_t>(std::max(1, tbb::this_task_arena::max_concurrency()));
  if (prefilter_applies(slots.size())) {
    // Each query keeps its own sketch-nearest slots: nothing to share.
    tbb::parallel_for(size_t{0}, n, [&](size_t r) { out[r] = best_of(queries[r], std::vector<uint32_t>(slots), count); });
    return out;
  }
  // Groups of queries side by side, two per worker so a slow group does
  // not leave a worker idle at the end.
  const size_t group = std::max<size_t>(1, (n + 2 * workers - 1) / (2 * workers));
  constexpr size_t kBlock = kernels::kNibbleBlock;
  tbb::parallel_for(tbb::blocked_range<size_t>(0, n, group), [&](const auto& range) {
    std::vector<std::optional<CoarseScan>> coarse;
    std::vector<const CoarseScan*> stages;  // the queries with a first stage
    std::vector<size_t> staged;             // their places in the range
    // At most range.size() entries are ever pushed, so no push_back reallocates.
    coarse.reserve(range.size());           // stages point into it
    for (size_t r = range.begin(); r != range.end(); ++r) {
      coarse.push_back(store_.first_stage ? CoarseScan::make(queries[r]) : std::nullopt);
      if (coarse.back()) {
        stages.push_back(&*coarse.back());
        staged.push_back(r - range.begin());
      }
    }
    // One pass over the slots: each block's bounds for every staged query,
    // offered to its cut as a single scan would offer them.
    std::vector<SurvivorCut> cuts(stages.size(), SurvivorCut(static_cast<size_t>(count)));
    // When count covers every slot, the bounds pass is skipped, just as coarse_survivors returns
    // early in that case.
    if (!stages.empty() && count < slots.size()) {
      std::vector<double> lower(stages.size() * kBlock), upper(stages.size() * kBlock);
      const uint8_t* recs[kBlock];
      for (size_t begin = 0; begin < slots.size(); begin += kBlock) {
        const size_t m = std::min(kBlock, slots.size() - begin);
        for (size_t i = 0; i < m; ++i) recs[i] = record(slots[begin + i]);
        // Each staged query q owns kBlock entries of lower and upper, starting at q * kBlock.
        CoarseScan::bounds_many(stages, recs, m, lower.data(), upper.data());
        for (size_t q = 0; q < stages.size(); ++q) {
          for (size_t i = 0; i < m; ++i) cuts[q].offer(slots[begin + i], lower[q * kBlock + i], upper[q * kBlock + i]);
        }
      }
    }
    // staged is ascending, so next advances in step with i over the staged queries.
    size_t next = 0;
    for (size_t i = 0; i < range.size(); ++i) {
      const ScanQuery& query = queries[range.begin() + i];
      if (next < staged.size() && staged[next] == i) {
        // As coarse_survivors: every slot when the count covers them all.
        if (count >= slots.size()) {
          out[range.begin() + i] = exact_best(query, slots, count);
        } else {
          out[range.begin() + i] = exact_best(query, cuts[next].survivors(), count);
        }
        ++next;
      } else {
        // A query without a first stage scores every allowed slot exactly.
        out[range.begin() + i] = exact_best(query, slots, count);
      }
    }
  });
  return out;
}

}  // namespace lumora
