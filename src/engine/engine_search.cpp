// Exhaustive search: route a query, score stored codes against it through
// the per-query lookup table, keep the best candidates, optionally rescore
// them against raw vectors, and return hits best first.
//
// Runs under the read lock: nothing here changes the engine, and the worker
// tasks only read the mapping, the quantizer and the prepared query.
#include <tbb/parallel_for.h>

#include <algorithm>
#include <cmath>
#include <cstring>

#include "engine/candidates.h"
#include "engine/engine.h"
#include "quantizer/code_kernels.h"
#include "quantizer/prod_quantizer.h"
#include "quantizer/vector_ops.h"
#include "storage/raw_vector.h"
#include "util/format.h"
#include "util/saturating.h"

namespace lumora {

namespace {

constexpr double kQueryNormEpsilon = 1e-10;
constexpr size_t kPrefilterMinSlots = 5000;
constexpr uint64_t kPrefilterMinDim = 512;

}  // namespace

// Scores one code slot against one query. Built once per query, then shared
// read-only by every scanning task.
class Engine::SlotScorer {
 public:
  SlotScorer(const Engine& engine, std::span<const double> q)
      : quantizer_(*engine.quantizer_), metric_(engine.config_.metric), layout_(quantizer_.layout()) {
    // Every search has checked that the mapping covers every slot the pool
    // knows, and returned early when the pool is empty.
    base_ = engine.live_codes_.slots(0, engine.id_pool_.slot_count()).data();
    stride_ = layout_.stride();
    if (metric_ == Metric::L2) {
      q_.assign(q.begin(), q.end());
      qq_ = 0.0;
      for (double x : q) qq_ += x * x;
      // With an orthogonal rotation and no residual sketch the reconstruction
      // is R^T c, so |q - s*R^T c|^2 = |q|^2 - 2s<Rq, c> + s^2 |c|^2: two
      // table lookups instead of a matrix-vector product per slot.
      l2_by_tables_ = quantizer_.fast_mode && quantizer_.mse_quantizer.is_dense();
      if (l2_by_tables_) {
        prepared_ = quantizer_.prepare_query(q);
        const auto& c = quantizer_.mse_quantizer.centroids;
        squares_.resize(quantizer_.n * c.size());
        for (size_t j = 0; j < quantizer_.n; ++j) {
          for (size_t k = 0; k < c.size(); ++k) squares_[j * c.size() + k] = c[k] * c[k];
        }
      }
      return;
    }
    prepared_ = quantizer_.prepare_query(q);
    if (metric_ == Metric::Cosine) {
      double nq = norm_f64(q);
      w_ = nq == 0.0 ? 0.0 : 1.0 / nq;
    }
  }

  const uint8_t* record(uint32_t slot) const { return base_ + static_cast<size_t>(slot) * stride_; }

  double score(uint32_t slot) const {
    const uint8_t* rec = record(slot);
    const float norm = load_f32le(rec + layout_.norm_offset());
    switch (metric_) {
      case Metric::Ip: return quantizer_.score_slot(prepared_, rec) * norm;
      case Metric::Cosine: return quantizer_.score_slot(prepared_, rec) * w_;
      case Metric::L2: return l2(rec, norm);
    }
    return 0.0;
  }

  const PreparedQuery& prepared() const { return prepared_; }

 private:
  double l2(const uint8_t* rec, float norm) const {
    if (l2_by_tables_) {
      const unsigned bits = static_cast<unsigned>(quantizer_.mse_quantizer.b);
      const size_t levels = quantizer_.levels();
      double dot = kernels::lut_sum_packed(prepared_.lut.data(), levels, rec, quantizer_.n, bits);
      double cc = kernels::lut_sum_packed(squares_.data(), levels, rec, quantizer_.n, bits);
      double d2 = qq_ - 2.0 * norm * dot + static_cast<double>(norm) * norm * cc;
      return -std::sqrt(std::max(d2, 0.0));
    }
    EncodedVector code = quantizer_.read_code_slot(rec);
    std::vector<double> x = quantizer_.dequantize_full(code.idx, code.qjl, code.gamma);
    double s = 0.0;
    for (size_t i = 0; i < q_.size(); ++i) {
      double t = q_[i] - x[i] * norm;
      s += t * t;
    }
    return -std::sqrt(s);
  }

  const ProdQuantizer& quantizer_;
  Metric metric_;
  CodeLayout layout_;
  const uint8_t* base_ = nullptr;
  size_t stride_ = 0;
  PreparedQuery prepared_;
  double w_ = 0.0;
  std::vector<double> q_;
  double qq_ = 0.0;
  bool l2_by_tables_ = false;
  std::vector<float> squares_;
};

uint64_t Engine::candidate_count(uint64_t top_k, std::optional<uint64_t> rerank_factor) const {
  if (!config_.rerank) return top_k;
  uint64_t f = rerank_factor ? *rerank_factor : config_.d <= 384 ? 10 : config_.d <= 1024 ? 6 : 4;
  uint64_t c = std::max(saturating_mul(top_k, f), top_k == UINT64_MAX ? top_k : top_k + 1);
  return std::min(c, std::max<uint64_t>(id_pool_.alive_count(), 1));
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

Result<std::vector<SearchHit>> Engine::search(std::span<const double> query, const SearchRequest& request) const {
  if (query.size() != config_.d) {
    return fail(strfmt("query dimension mismatch: expected {}, got {}", config_.d, query.size()));
  }
  // Hybrid requests, the IVF route (nprobe) and the graph route plug in here
  // once those indexes exist; every query scans exhaustively until then.
  if (request.top_k == 0 || id_pool_.alive_count() == 0) return std::vector<SearchHit>{};
  if (auto st = check_store(); !st) return std::unexpected(st.error());
  std::vector<double> q = normalized_query(query);
  return exhaustive_search(q, request, nullptr);
}

std::vector<uint32_t> Engine::sketch_prefilter(std::span<const double> q, std::vector<uint32_t>&& slots,
                                               uint64_t c) const {
  const auto& mse = quantizer_->mse_quantizer;
  const size_t n = quantizer_->n;
  const unsigned bits = static_cast<unsigned>(mse.b);
  const size_t packed = mse.packed_bytes();

  // The query's sketch bit j is the sign of rotated coordinate j; a code's
  // is the top bit of index j (the upper half of the codebook is the
  // positive half). Both are laid over the packed index stream, so the
  // Hamming distance is a masked XOR-popcount of the packed bytes.
  std::vector<float> qf(q.begin(), q.end());
  std::vector<float> rotated(n);
  mse.rotate(qf.data(), rotated.data());
  const size_t words = (packed + 7) / 8;
  std::vector<uint64_t> pattern(words, 0), mask(words, 0);
  for (size_t j = 0; j < n; ++j) {
    size_t bit = j * bits + bits - 1;
    mask[bit / 64] |= uint64_t{1} << (bit % 64);
    if (rotated[j] >= 0.0f) pattern[bit / 64] |= uint64_t{1} << (bit % 64);
  }

  const uint8_t* base = live_codes_.slots(0, id_pool_.slot_count()).data();
  const size_t stride = quantizer_->code_stride();
  std::vector<uint8_t> pattern_bytes(words * 8), mask_bytes(words * 8);
  std::memcpy(pattern_bytes.data(), pattern.data(), words * 8);
  std::memcpy(mask_bytes.data(), mask.data(), words * 8);
  auto distance = [&](const uint8_t* rec) {
    return kernels::sketch_distance(rec, pattern_bytes.data(), mask_bytes.data(), packed, bits);
  };
  std::vector<std::pair<uint32_t, uint32_t>> dist(slots.size());  // (distance, slot)
  tbb::parallel_for(tbb::blocked_range<size_t>(0, slots.size(), 4096), [&](const auto& range) {
    for (size_t i = range.begin(); i != range.end(); ++i) {
      dist[i] = {distance(base + static_cast<size_t>(slots[i]) * stride), slots[i]};
    }
  });
  const size_t s = slots.size();
  const size_t k = std::min<uint64_t>(s, std::max<uint64_t>(s / 16, saturating_mul(10, c)));
  if (k < s) {
    std::nth_element(dist.begin(), dist.begin() + static_cast<ptrdiff_t>(k), dist.end());
    dist.resize(k);
  }
  std::vector<uint32_t> kept(dist.size());
  for (size_t i = 0; i < dist.size(); ++i) kept[i] = dist[i].second;
  std::sort(kept.begin(), kept.end());
  return kept;
}

bool Engine::prefilter_applies(size_t slot_count) const {
  const auto& mse = quantizer_->mse_quantizer;
  const uint64_t b = mse.b;
  return quantizer_->fast_mode && (b == 1 || b == 2 || b == 4 || b == 8) &&
         mse.packed_bytes() == ((quantizer_->n + 7) / 8) * b && config_.d >= kPrefilterMinDim &&
         config_.metric != Metric::L2 && slot_count >= kPrefilterMinSlots;
}

Result<std::vector<SearchHit>> Engine::exhaustive_search(std::span<const double> q, const SearchRequest& request,
                                                         const std::vector<uint32_t>* candidates) const {
  std::vector<uint32_t> slots;
  if (candidates != nullptr) {
    slots.reserve(candidates->size());
    for (uint32_t s : *candidates) {
      if (id_pool_.is_alive(s)) slots.push_back(s);
    }
  } else {
    slots = id_pool_.live_slots();
  }
  // Index resolution where the filter allows it, per-slot checks otherwise;
  // ascending order is kept either way.
  if (request.filter != nullptr) slots = filtered_slots(request.filter, slots, MissingRecord::MatchAsEmpty);
  if (slots.empty()) return std::vector<SearchHit>{};

  const uint64_t c = candidate_count(request.top_k, request.rerank_factor);
  if (prefilter_applies(slots.size())) slots = sketch_prefilter(q, std::move(slots), c);

  SlotScorer scorer(*this, q);
  const size_t d = config_.d;
  const size_t s = slots.size();
  const size_t serial_limit = std::min<size_t>(std::max<size_t>(5000000 / d, 1000), 20000);
  CandidateList best(static_cast<size_t>(c));
  if (s <= serial_limit) {
    for (uint32_t slot : slots) best.offer(slot, scorer.score(slot));
    best.finish();
  } else {
    size_t g = d >= 15626 ? 128 : std::min<size_t>(2000000 / d, (d >= 512 && !config_.rerank) ? 2048 : 4096);
    g = std::max<size_t>(g, 1);
    const size_t chunks = (s + g - 1) / g;
    std::vector<CandidateList> parts(chunks, CandidateList(static_cast<size_t>(c)));
    tbb::parallel_for(tbb::blocked_range<size_t>(0, chunks, 1), [&](const auto& range) {
      for (size_t ch = range.begin(); ch != range.end(); ++ch) {
        CandidateList& part = parts[ch];
        const size_t end = std::min(s, (ch + 1) * g);
        for (size_t i = ch * g; i < end; ++i) part.offer(slots[i], scorer.score(slots[i]));
        part.finish();
      }
    });
    for (auto& part : parts) best.merge(std::move(part));
    best.finish();
  }

  std::vector<Candidate> found = std::move(best.items());
  if (config_.rerank) rerank(q, found);
  return build_hits(std::move(found), request);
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
    if (request.include_id) {
      if (auto id = id_pool_.id_of(candidates[i].slot)) hits[i].id = std::move(*id);
    }
    if (request.include_metadata || request.include_document) {
      if (const VectorMetadata* meta = metadata_.store().find(candidates[i].slot)) {
        if (request.include_metadata) hits[i].metadata = meta->properties;
        if (request.include_document) hits[i].document = meta->document;
      }
    }
  }
  return hits;
}

Result<std::vector<std::vector<SearchHit>>> Engine::multi_search(const std::vector<std::vector<double>>& rows,
                                                                 const SearchRequest& request) const {
  for (size_t r = 0; r < rows.size(); ++r) {
    if (rows[r].size() != config_.d) {
      return fail(strfmt("query dimension mismatch: expected {}, got {} (row {})", config_.d, rows[r].size(), r));
    }
  }
  if (auto st = check_store(); !st) return std::unexpected(st.error());
  const size_t n = rows.size();
  std::vector<std::vector<SearchHit>> out(n);
  if (n == 0) return out;
  auto one = [&](size_t r) -> Result<std::vector<SearchHit>> {
    if (request.top_k == 0 || id_pool_.alive_count() == 0) return std::vector<SearchHit>{};
    std::vector<double> q = normalized_query(rows[r]);
    return exhaustive_search(q, request, nullptr);
  };
  if (n < 4) {
    for (size_t r = 0; r < n; ++r) {
      auto hits = one(r);
      if (!hits) return std::unexpected(hits.error());
      out[r] = std::move(*hits);
    }
    return out;
  }
  const bool shared = n >= 8 && id_pool_.alive_count() >= 500000 && !config_.rerank && config_.metric != Metric::L2;
  if (shared) return shared_scan(rows, request);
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
  if (request.top_k == 0) return out;
  std::vector<uint32_t> slots =
      filtered_slots(request.filter, id_pool_.live_slots(), MissingRecord::MatchAsEmpty);
  if (slots.empty()) return out;

  const size_t k = static_cast<size_t>(std::min<uint64_t>(request.top_k, SIZE_MAX / 8));
  const CodeLayout layout = quantizer_->layout();
  std::vector<std::vector<double>> queries(n);
  std::vector<PreparedQuery> prepared(n);
  std::vector<double> w(n, 0.0);
  for (size_t r = 0; r < n; ++r) {
    queries[r] = normalized_query(rows[r]);
    prepared[r] = quantizer_->prepare_query(queries[r]);
    double nq = norm_f64(queries[r]);
    w[r] = nq == 0.0 ? 0.0 : 1.0 / nq;
  }
  // Per row: a bounded list below 33, otherwise a collecting list pruned
  // back to k whenever it passes 4k, so memory stays bounded.
  std::vector<CandidateList> lists;
  lists.reserve(n);
  for (size_t r = 0; r < n; ++r) lists.emplace_back(k);
  const uint8_t* base = live_codes_.slots(0, id_pool_.slot_count()).data();
  const size_t stride = layout.stride();
  for (uint32_t slot : slots) {
    const uint8_t* rec = base + static_cast<size_t>(slot) * stride;
    const float norm = load_f32le(rec + layout.norm_offset());
    for (size_t r = 0; r < n; ++r) {
      double est = quantizer_->score_slot(prepared[r], rec);
      double score = config_.metric == Metric::Cosine ? est * w[r] : est * norm;
      lists[r].offer(slot, score);
      if (k >= kBoundedListLimit && lists[r].items().size() > 4 * k) lists[r].finish();
    }
  }
  for (size_t r = 0; r < n; ++r) {
    lists[r].finish();
    auto& items = lists[r].items();
    std::sort(items.begin(), items.end(), better);
    out[r] = build_hits(std::move(items), request);
  }
  return out;
}

}  // namespace lumora
