#include "index/exhaustive_scan.h"

#include <tbb/parallel_for.h>

#include <algorithm>
#include <utility>

#include "index/sign_sketch.h"
#include "metadata/filter.h"
#include "storage/id_pool.h"
#include "util/saturating.h"

namespace lumora {

namespace {

constexpr size_t kPrefilterMinSlots = 5000;
constexpr uint64_t kPrefilterMinDim = 512;

}  // namespace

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
  if (filter == nullptr || filter->empty()) return std::move(slots);
  return select_slots(*filter, store_.metadata, slots, MissingRecord::MatchAsEmpty);
}

bool ExhaustiveScan::prefilter_applies(size_t slot_count) const {
  const ProdQuantizer& q = store_.quantizer;
  return q.fast_mode && sketch_fits(q.mse_quantizer) && q.d >= kPrefilterMinDim && store_.metric != Metric::L2 &&
         slot_count >= kPrefilterMinSlots;
}

std::vector<uint32_t> ExhaustiveScan::sketch_prefilter(const ScanQuery& query, std::vector<uint32_t>&& slots,
                                                       uint64_t count) const {
  const SignSketch sketch = make_sign_sketch(store_.quantizer.mse_quantizer, query.rotated());
  std::vector<std::pair<uint32_t, uint32_t>> dist(slots.size());  // (distance, slot)
  tbb::parallel_for(tbb::blocked_range<size_t>(0, slots.size(), 4096), [&](const auto& range) {
    for (size_t i = range.begin(); i != range.end(); ++i) {
      dist[i] = {sketch_distance(sketch, record(slots[i])), slots[i]};
    }
  });
  const size_t s = slots.size();
  const size_t k = std::min<uint64_t>(s, std::max<uint64_t>(s / 16, saturating_mul(10, count)));
  if (k < s) {
    std::nth_element(dist.begin(), dist.begin() + static_cast<ptrdiff_t>(k), dist.end());
    dist.resize(k);
  }
  std::vector<uint32_t> kept(dist.size());
  for (size_t i = 0; i < dist.size(); ++i) kept[i] = dist[i].second;
  std::sort(kept.begin(), kept.end());
  return kept;
}

std::vector<Candidate> ExhaustiveScan::best_of(const ScanQuery& query, std::vector<uint32_t>&& slots,
                                               uint64_t count) const {
  if (slots.empty()) return {};
  if (prefilter_applies(slots.size())) slots = sketch_prefilter(query, std::move(slots), count);

  const size_t d = store_.quantizer.d;
  const size_t s = slots.size();
  const size_t serial_limit = std::min<size_t>(std::max<size_t>(5000000 / d, 1000), 20000);
  CandidateList best(static_cast<size_t>(count));
  if (s <= serial_limit) {
    for (uint32_t slot : slots) best.offer(slot, query.score(record(slot)));
    best.finish();
    return std::move(best.items());
  }
  size_t g = d >= 15626 ? 128 : std::min<size_t>(2000000 / d, (d >= 512 && !store_.rerank) ? 2048 : 4096);
  g = std::max<size_t>(g, 1);
  const size_t chunks = (s + g - 1) / g;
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
                                                                const Filter* filter, size_t k) const {
  const size_t n = queries.size();
  std::vector<std::vector<Candidate>> out(n);
  std::vector<uint32_t> slots = live_slots(filter);
  if (slots.empty()) return out;
  // Per query: a bounded list below 33, otherwise a collecting list pruned
  // back to k whenever it passes 4k, so memory stays bounded.
  std::vector<CandidateList> lists;
  lists.reserve(n);
  for (size_t r = 0; r < n; ++r) lists.emplace_back(k);
  for (uint32_t slot : slots) {
    const uint8_t* rec = record(slot);
    for (size_t r = 0; r < n; ++r) {
      lists[r].offer(slot, queries[r].score(rec));
      if (k >= kBoundedListLimit && lists[r].items().size() > 4 * k) lists[r].finish();
    }
  }
  for (size_t r = 0; r < n; ++r) {
    lists[r].finish();
    out[r] = std::move(lists[r].items());
    std::sort(out[r].begin(), out[r].end(), better);
  }
  return out;
}

}  // namespace lumora
