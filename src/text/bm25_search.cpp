// search_text: Okapi BM25 over the posting lists.
//
// Scores follow the definition operation by operation in 32-bit floats:
//   idf   = ln((N - df + 0.5) / (df + 0.5) + 1)
//   score += idf * tf * (k1 + 1) / (k1 * (1 - b + b * dl / avgdl) + tf)
// with a slot's terms added in ascending key order. The library is built
// without floating-point contraction, so no fused multiply-add changes the
// last bits (and with them the order of near ties).
//
// The lists are merged document at a time (a heap of cursors ordered by slot,
// then term) instead of filling a score map term by term: every slot's
// contributions are still summed in ascending key order, so the sums are
// bit-identical, and no map is built. A slot's length is read once per
// slot from the slot-indexed lengths.
#include <algorithm>
#include <cmath>
#include <queue>

#include "text/bm25_index.h"

namespace lumora {

namespace {

struct Term {
  float idf;
  const Posting* next;
  const Posting* end;
};

struct Cursor {
  uint32_t slot;
  uint32_t term;  // index into the terms, which are in ascending key order
  bool operator>(const Cursor& o) const { return slot != o.slot ? slot > o.slot : term > o.term; }
};

// Ranking order: higher score first, then smaller slot.
bool better(const TextHit& a, const TextHit& b) {
  return a.score != b.score ? a.score > b.score : a.slot < b.slot;
}

// Keeps the k best hits; the heap's top is the worst kept one.
class TopK {
 public:
  explicit TopK(size_t k) : k_(k) { heap_.reserve(std::min<size_t>(k, 1024)); }
  void offer(TextHit hit) {
    if (heap_.size() < k_) {
      heap_.push_back(hit);
      std::push_heap(heap_.begin(), heap_.end(), better);
    } else if (better(hit, heap_.front())) {
      std::pop_heap(heap_.begin(), heap_.end(), better);
      heap_.back() = hit;
      std::push_heap(heap_.begin(), heap_.end(), better);
    }
  }
  std::vector<TextHit> take() {
    std::sort_heap(heap_.begin(), heap_.end(), better);
    return std::move(heap_);
  }

 private:
  size_t k_;
  std::vector<TextHit> heap_;
};

// Tests slots in ascending order against an ascending allowed list; the
// search position only moves forward.
class AllowedSlots {
 public:
  explicit AllowedSlots(std::optional<std::span<const uint32_t>> allowed)
      : active_(allowed.has_value()) {
    if (allowed) {
      at_ = allowed->data();
      end_ = allowed->data() + allowed->size();
    }
  }
  bool contains(uint32_t slot) {
    if (!active_) return true;
    at_ = std::lower_bound(at_, end_, slot);
    return at_ != end_ && *at_ == slot;
  }

 private:
  bool active_;
  const uint32_t* at_ = nullptr;
  const uint32_t* end_ = nullptr;
};

}  // namespace

std::vector<TextHit> Bm25Index::search_text(std::string_view query, size_t k,
                                            std::optional<std::span<const uint32_t>> allowed) const {
  if (k == 0 || document_count_ == 0) return {};
  std::vector<uint64_t> keys = analyzer_.analyze(query);
  // A term counts once however often the query repeats it.
  std::sort(keys.begin(), keys.end());
  keys.erase(std::unique(keys.begin(), keys.end()), keys.end());

  const float n = static_cast<float>(document_count_);
  const float avgdl = std::max(static_cast<float>(total_length_) / n, 1.0f);
  constexpr float kK1Plus1 = kK1 + 1.0f;
  constexpr float kOneMinusB = 1.0f - kB;

  std::vector<Term> terms;
  for (uint64_t key : keys) {
    auto list = postings_.find(key);
    if (list.empty()) continue;
    const float df = static_cast<float>(list.size());
    const float idf = std::log((n - df + 0.5f) / (df + 0.5f) + 1.0f);
    terms.push_back(Term{idf, list.data(), list.data() + list.size()});
  }
  if (terms.empty()) return {};

  std::priority_queue<Cursor, std::vector<Cursor>, std::greater<Cursor>> cursors;
  for (uint32_t t = 0; t < terms.size(); ++t) cursors.push(Cursor{terms[t].next->slot, t});

  TopK top(k);
  AllowedSlots filter(allowed);
  while (!cursors.empty()) {
    const uint32_t slot = cursors.top().slot;
    const bool counted = filter.contains(slot);
    float norm = 0.0f;
    if (counted) {
      const float dl = static_cast<float>(lengths_[slot]);
      norm = kK1 * (kOneMinusB + kB * dl / avgdl);
    }
    float score = 0.0f;
    // Cursors on this slot come off the heap in ascending term order.
    while (!cursors.empty() && cursors.top().slot == slot) {
      Term& term = terms[cursors.top().term];
      uint32_t index = cursors.top().term;
      cursors.pop();
      if (counted) {
        const float tf = static_cast<float>(term.next->tf);
        score += term.idf * tf * kK1Plus1 / (norm + tf);
      }
      if (++term.next != term.end) cursors.push(Cursor{term.next->slot, index});
    }
    if (counted) top.offer(TextHit{slot, score});
  }
  return top.take();
}

}  // namespace lumora
