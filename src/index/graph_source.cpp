/*
 * Answers a query's candidate request from the graph. A filter is first resolved to its matching
 * live slots and routed. The walk then runs with a scorer chosen by metric, and the live delta
 * slots are scanned exhaustively as a second group. Walk sizes come from graph_route, and the
 * graph state is only read.
 */
#include "index/graph_source.h"

#include <limits>

#include "index/code_scorer.h"
#include "index/exhaustive_scan.h"
#include "index/graph_route.h"
#include "index/graph_search.h"
#include "storage/id_pool.h"

namespace lumora {

namespace {

// The scan's own per-record score, for the metrics the code walk scorer
// does not serve (l2). Slots past the code view (a damaged graph_ids.json)
// score -infinity.
class RecordScorer final : public SlotScorer {
 public:
  RecordScorer(const ScanQuery& query, std::span<const uint8_t> codes)
      : query_(query), codes_(codes), stride_(query.quantizer().code_stride()) {}

  double score(uint32_t slot) const override {
    const size_t at = static_cast<size_t>(slot) * stride_;
    // The bound counts whole records. With stride 32 and 100 bytes of codes, slots 0 to 2 score
    // and slot 3 onward gives -infinity, so a partial trailing record is never read.
    if (slot >= codes_.size() / stride_) return -std::numeric_limits<double>::infinity();
    return query_.score(codes_.data() + at);
  }

 private:
  const ScanQuery& query_;
  std::span<const uint8_t> codes_;
  size_t stride_;
};

}  // namespace

bool GraphSource::chosen(const SearchRequest& request, uint64_t live) const {
  return use_graph(request.use_ann, state_.presence(live));
}

Result<CandidateGroups> GraphSource::candidates(const ScanQuery& query, const CandidateRequest& request) const {
  const ScanStore& store = request.scan.store();
  const SearchRequest& search = request.search;

  AllowedSlots allowed;
  if (search.filter != nullptr) {
    std::vector<uint32_t> matching = request.scan.live_slots(search.filter);
    // The 5 % is measured against every live vector in the pool, not against the graph's node
    // count.
    switch (route_filtered(matching.size(), store.pool.alive_count())) {
      case FilteredRoute::Empty: return CandidateGroups{};
      case FilteredRoute::Exact:
        // So few vectors match that a walk would mostly meet excluded nodes.
        return CandidateGroups{request.scan.scan_listed(query, matching, nullptr, request.count)};
      case FilteredRoute::Graph: allowed = AllowedSlots(matching); break;
    }
  }

  const std::vector<uint32_t>& graph_ids = state_.graph_ids();
  const uint64_t ef_search = search.ann_search_list_size.value_or(state_.search_list_size());
  const uint64_t c = graph_candidate_count(search.top_k, store.rerank, search.rerank_factor, store.quantizer.d,
                                           ef_search, graph_ids.size());
  GraphQuery walk;
  walk.count = static_cast<size_t>(c);
  // The clamp to SIZE_MAX keeps the narrowing cast from wrapping where size_t is narrower than 64
  // bits.
  walk.ef = static_cast<size_t>(std::min<uint64_t>(graph_beam_width(ef_search, c), SIZE_MAX));
  walk.allowed = search.filter != nullptr ? &allowed : nullptr;
  auto is_live = [&](uint32_t slot) { return store.pool.is_alive(slot); };
  std::vector<GraphCandidate> found;
  if (query.metric() == Metric::L2) {
    found = graph_search(state_.file(), graph_ids, RecordScorer(query, store.codes), walk, is_live);
  } else {
    const CodeWalkScorer scorer(query, store.codes);
    found = graph_search(state_.file(), graph_ids, scorer, walk, is_live);
  }

  CandidateGroups groups(1);
  groups[0].reserve(found.size());
  for (const GraphCandidate& g : found) groups[0].push_back({g.slot, g.score});

  // Delta slots deleted since they were written are dropped before the scan. An empty delta adds
  // no group, so the result may hold only the walk's group.
  std::vector<uint32_t> delta;
  for (uint32_t s : state_.delta_ids()) {
    if (store.pool.is_alive(s)) delta.push_back(s);
  }
  if (!delta.empty()) groups.push_back(request.scan.scan_listed(query, delta, search.filter, request.count));
  return groups;
}

}  // namespace lumora
