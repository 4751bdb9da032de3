// The search pipeline: routes a query to the candidate source that serves
// it, asks it for C candidates, and finishes them: drops slots that are no
// longer live, rescores against raw vectors when rerank is on, and builds
// hits best first.
//
// Runs under the read lock: nothing here changes the engine.
#include <tbb/parallel_for.h>

#include <algorithm>
#include <cmath>

#include "engine/engine.h"
#include "index/exhaustive_scan.h"
#include "quantizer/prod_quantizer.h"
#include "quantizer/vector_ops.h"
#include "storage/raw_vector.h"
#include "util/format.h"
#include "util/saturating.h"

namespace lumora {

namespace {

constexpr double kQueryNormEpsilon = 1e-10;

// Batches of at least this many rows share passes over the codes; fewer run
// one after another. Measured on 100 000 x 384 4-bit codes (rows per
// CPU-second): 4 rows shared about 570-620 against 250-500 as parallel
// single searches, 8 rows 370+ and 100 rows about 900 shared, a single
// search about 280.
constexpr size_t kSharedScanRows = 4;

}  // namespace

uint64_t Engine::candidate_count(uint64_t top_k, std::optional<uint64_t> rerank_factor) const {
  if (!config_.rerank) return top_k;
  uint64_t f = rerank_factor ? *rerank_factor : config_.d <= 384 ? 10 : config_.d <= 1024 ? 6 : 4;
  uint64_t c = std::max(saturating_mul(top_k, f), top_k == UINT64_MAX ? top_k : top_k + 1);
  return std::min(c, std::max<uint64_t>(id_pool_.alive_count(), 1));
}

Status Engine::check_query_dimension(std::span<const double> query) const {
  if (query.size() != config_.d) {
    return fail(strfmt("query dimension mismatch: expected {}, got {}", config_.d, query.size()));
  }
  return {};
}

Status Engine::check_store() const {
  return check_store_ready(closed_, config_.dir, id_pool_.slot_count(), live_codes_,
                           has_vraw_ ? &live_vraw_ : nullptr);
}

std::vector<double> Engine::normalized_query(std::span<const double> q) const {
  std::vector<double> out(q.begin(), q.end());
  if (config_.normalize) {
    double n = norm_f64(out);
    if (n > kQueryNormEpsilon) {
      for (double& x : out) x /= n;
    }
  }
  return out;
}

Result<std::vector<SearchHit>> Engine::search(std::span<const double> query, const SearchRequest& request,
                                              const HybridOptions* hybrid) const {
  if (auto st = check_query_dimension(query); !st) return std::unexpected(st.error());
  if (hybrid != nullptr) return hybrid_hits(query, request, *hybrid);
  if (request.top_k == 0 || id_pool_.alive_count() == 0) return std::vector<SearchHit>{};
  if (auto st = check_store(); !st) return std::unexpected(st.error());
  std::vector<double> q = normalized_query(query);
  return run_search(q, request);
}

ExhaustiveScan Engine::exhaustive_scan() const {
  // Every search has checked that the mapping covers every slot the pool
  // knows.
  return ExhaustiveScan(ScanStore{.quantizer = *quantizer_,
                                  .metric = config_.metric,
                                  .rerank = config_.rerank,
                                  .codes = live_codes_.slots(0, id_pool_.slot_count()),
                                  .pool = id_pool_,
                                  .metadata = metadata_.store()});
}

const CandidateSource& Engine::route(const SearchRequest& request, const ExhaustiveScan& scan) const {
  // A request given nprobe takes the IVF route when it applies and otherwise
  // scans: it never takes the graph route. A hybrid search's dense leg
  // arrives here with nprobe cleared, so it never takes the IVF route.
  if (request.nprobe.has_value()) return ivf_route_applies(request) ? static_cast<const CandidateSource&>(ivf_) : scan;
  if (graph_source_.chosen(request, id_pool_.alive_count())) return graph_source_;
  return scan;
}

bool Engine::ivf_route_applies(const SearchRequest& request) const {
  // Centroids are compared by inner product in the rotated space, which
  // says nothing about Euclidean nearness: l2 databases scan everything.
  return request.nprobe.has_value() && config_.metric != Metric::L2 && ivf_.installed();
}

Result<std::vector<SearchHit>> Engine::run_search(std::span<const double> q, const SearchRequest& request) const {
  auto ranked = ranked_candidates(q, request);
  if (!ranked) return std::unexpected(ranked.error());
  return build_hits(std::move(*ranked), request);
}

Result<std::vector<Candidate>> Engine::ranked_candidates(std::span<const double> q,
                                                         const SearchRequest& request) const {
  const ExhaustiveScan scan = exhaustive_scan();
  const CandidateSource& source = route(request, scan);
  const ScanQuery query(*quantizer_, config_.metric, q);
  const CandidateRequest wanted{
      .search = request, .count = candidate_count(request.top_k, request.rerank_factor), .scan = scan};
  auto groups = source.candidates(query, wanted);
  if (!groups) return std::unexpected(groups.error());
  return finish(q, std::move(*groups), request.top_k);
}

std::vector<Candidate> Engine::finish(std::span<const double> q, CandidateGroups&& groups, uint64_t top_k) const {
  std::vector<Candidate> ranked;
  for (auto& group : groups) {
    // A source may hand back slots deleted since its index was built.
    std::erase_if(group, [&](const Candidate& c) { return !id_pool_.is_alive(c.slot); });
    if (config_.rerank) rerank(q, group);
    std::stable_sort(group.begin(), group.end(), better);
    if (group.size() > top_k) group.resize(top_k);
    ranked.insert(ranked.end(), group.begin(), group.end());
  }
  // Finished groups merge by a stable sort, so at equal scores an earlier
  // group's candidates come first.
  if (groups.size() > 1) {
    std::stable_sort(ranked.begin(), ranked.end(), better);
    if (ranked.size() > top_k) ranked.resize(top_k);
  }
  return ranked;
}

void Engine::rerank(std::span<const double> q, std::vector<Candidate>& candidates) const {
  const CodeLayout layout = quantizer_->layout();
  auto code_record = [&](uint32_t slot) { return live_codes_.slot(slot).data(); };
  if (!has_vraw_) {
    // No raw copy: rescore against the full reconstruction of each code.
    tbb::parallel_for(size_t{0}, candidates.size(), [&](size_t i) {
      const uint8_t* rec = code_record(candidates[i].slot);
      EncodedVector code = quantizer_->read_code_slot(rec);
      std::vector<double> x = quantizer_->dequantize_full(code.idx, code.qjl, code.gamma);
      const double norm = load_f32le(rec + layout.norm_offset());
      for (double& v : x) v *= norm;
      candidates[i].score = exact_score(config_.metric, q, x);
    });
    return;
  }
  const RerankPrecision precision = config_.rerank_precision;
  const double inv_q = [&] {
    double n = norm_f64(q);
    return n > kQueryNormEpsilon ? 1.0 / n : 0.0;
  }();
  for (Candidate& cand : candidates) {
    auto raw = live_vraw_.slot(cand.slot);
    if (precision == RerankPrecision::ResidualInt4) {
      if (config_.metric == Metric::Ip) {
        cand.score += residual_dot(q, raw);
        continue;
      }
      if (config_.metric == Metric::Cosine) {
        cand.score += residual_dot(q, raw) * inv_q;
        continue;
      }
      // L2: the full vector is the scaled MSE reconstruction plus the
      // stored residual.
      const uint8_t* rec = code_record(cand.slot);
      EncodedVector code = quantizer_->read_code_slot(rec);
      std::vector<double> x_hat = quantizer_->mse_quantizer.dequantize(code.idx);
      std::vector<double> r = decode_residual_int4(raw, config_.d);
      const double norm = load_f32le(rec + layout.norm_offset());
      for (size_t i = 0; i < config_.d; ++i) x_hat[i] = x_hat[i] * norm + r[i];
      cand.score = exact_score(config_.metric, q, x_hat);
      continue;
    }
    cand.score = exact_score(config_.metric, q, decode_raw(precision, raw, config_.d));
  }
}

std::vector<SearchHit> Engine::build_hits(std::vector<Candidate>&& candidates, const SearchRequest& request) const {
  std::stable_sort(candidates.begin(), candidates.end(), better);
  if (candidates.size() > request.top_k) candidates.resize(request.top_k);
  std::vector<SearchHit> hits(candidates.size());
  for (size_t i = 0; i < candidates.size(); ++i) {
    hits[i].score = candidates[i].score;
    attach_fields(candidates[i].slot, request, hits[i].id, hits[i].metadata, hits[i].document);
  }
  return hits;
}

void Engine::attach_fields(uint32_t slot, const SearchRequest& request, std::string& id, MetaValue& metadata,
                           std::optional<std::string>& document) const {
  if (request.include_id) {
    if (auto found = id_pool_.id_of(slot)) id = std::move(*found);
  }
  const MetadataStore& store = metadata_.store();
  if (request.include_metadata) {
    if (auto props = store.properties_of(slot)) metadata = std::move(*props);
  }
  if (request.include_document) {
    if (auto doc = store.document_of(slot)) document = std::string(*doc);
  }
}

Result<std::vector<std::vector<SearchHit>>> Engine::multi_search(const std::vector<std::vector<double>>& rows,
                                                                 const SearchRequest& request,
                                                                 const std::vector<HybridOptions>* hybrid) const {
  for (size_t r = 0; r < rows.size(); ++r) {
    if (rows[r].size() != config_.d) {
      return fail(strfmt("query dimension mismatch: expected {}, got {} (row {})", config_.d, rows[r].size(), r));
    }
  }
  if (hybrid != nullptr) {
    LUMORA_CHECK(hybrid->size() == rows.size(), "one hybrid request per query row");
    // Each row's legs already run as a fork-join pair; rows go one after
    // another.
    std::vector<std::vector<SearchHit>> out(rows.size());
    for (size_t r = 0; r < rows.size(); ++r) {
      auto hits = hybrid_hits(rows[r], request, (*hybrid)[r]);
      if (!hits) return std::unexpected(hits.error());
      out[r] = std::move(*hits);
    }
    return out;
  }
  if (auto st = check_store(); !st) return std::unexpected(st.error());
  const size_t n = rows.size();
  std::vector<std::vector<SearchHit>> out(n);
  if (n == 0) return out;
  auto one = [&](size_t r) -> Result<std::vector<SearchHit>> {
    if (request.top_k == 0 || id_pool_.alive_count() == 0) return std::vector<SearchHit>{};
    std::vector<double> q = normalized_query(rows[r]);
    return run_search(q, request);
  };
  if (n < 4) {
    for (size_t r = 0; r < n; ++r) {
      auto hits = one(r);
      if (!hits) return std::unexpected(hits.error());
      out[r] = std::move(*hits);
    }
    return out;
  }
  // From kSharedScanRows rows on, one pass over the codes serves a group of
  // rows (the exhaustive route only; the graph walks each row on its own).
  if (n >= kSharedScanRows && !graph_source_.chosen(request, id_pool_.alive_count())) return shared_scan(rows, request);
  std::vector<std::optional<Error>> errors(n);
  tbb::parallel_for(size_t{0}, n, [&](size_t r) {
    auto hits = one(r);
    if (hits) {
      out[r] = std::move(*hits);
    } else {
      errors[r] = hits.error();
    }
  });
  for (auto& e : errors) {
    if (e) return std::unexpected(*e);
  }
  return out;
}

std::vector<std::vector<SearchHit>> Engine::shared_scan(const std::vector<std::vector<double>>& rows,
                                                        const SearchRequest& request) const {
  const size_t n = rows.size();
  std::vector<std::vector<SearchHit>> out(n);
  if (request.top_k == 0 || id_pool_.alive_count() == 0) return out;
  std::vector<std::vector<double>> qs(n);
  std::vector<ScanQuery> queries;
  queries.reserve(n);
  for (size_t r = 0; r < n; ++r) {
    qs[r] = normalized_query(rows[r]);
    queries.emplace_back(*quantizer_, config_.metric, qs[r]);
  }
  // The scan hands every row the candidates its own search would get, in
  // the same order, so finishing them as run_search does gives its hits.
  std::vector<std::vector<Candidate>> found =
      exhaustive_scan().scan_shared(queries, request.filter, candidate_count(request.top_k, request.rerank_factor));
  tbb::parallel_for(size_t{0}, n, [&](size_t r) {
    CandidateGroups groups;
    groups.push_back(std::move(found[r]));
    out[r] = build_hits(finish(qs[r], std::move(groups), request.top_k), request);
  });
  return out;
}

}  // namespace lumora
