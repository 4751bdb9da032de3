// Keeping the C best-scoring candidates of a scan.
//
// Below 33 candidates a bounded list is cheapest: it fills up, then a new
// score replaces the first entry holding the minimum, only when strictly
// greater. From 33 on every score is collected and the best C are selected
// once at the end (unordered). NaN scores (a damaged stored norm) rank
// below every number in both forms: a NaN never replaces an entry, and a
// NaN that took a free place is the first entry a number replaces, so the
// order slots arrive in cannot let a NaN displace a number.
#pragma once

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <vector>

namespace lumora {

inline constexpr size_t kBoundedListLimit = 33;

// One scored slot; a higher score is better for every metric.
struct Candidate {
  uint32_t slot;
  double score;
};

// Strict weak ordering, best first, NaN last.
inline bool better(const Candidate& a, const Candidate& b) {
  if (std::isnan(b.score)) return !std::isnan(a.score);
  return a.score > b.score;
}

class CandidateList {
 public:
  explicit CandidateList(size_t capacity) : capacity_(capacity) {
    if (bounded()) items_.reserve(capacity);
  }

  void offer(uint32_t slot, double score) {
    if (!bounded()) {
      items_.push_back({slot, score});
      return;
    }
    if (items_.size() < capacity_) {
      items_.push_back({slot, score});
      if (items_.size() == capacity_) find_min();
      return;
    }
    if (capacity_ == 0) return;
    if (better({slot, score}, items_[min_pos_])) {
      items_[min_pos_] = {slot, score};
      find_min();
    }
  }

  // Folds another list in as if its candidates had been offered here.
  void merge(CandidateList&& other) {
    if (!bounded()) {
      items_.insert(items_.end(), other.items_.begin(), other.items_.end());
      finish();
      return;
    }
    for (const auto& c : other.items_) offer(c.slot, c.score);
  }

  // Cuts a collecting list down to its capacity.
  void finish() {
    if (!bounded() && items_.size() > capacity_) {
      std::nth_element(items_.begin(), items_.begin() + static_cast<ptrdiff_t>(capacity_), items_.end(),
                       better);
      items_.resize(capacity_);
    }
  }

  std::vector<Candidate>& items() { return items_; }
  size_t capacity() const { return capacity_; }

 private:
  bool bounded() const { return capacity_ < kBoundedListLimit; }

  // The first of the worst entries.
  void find_min() {
    min_pos_ = 0;
    for (size_t i = 1; i < items_.size(); ++i) {
      if (better(items_[min_pos_], items_[i])) min_pos_ = i;
    }
  }

  size_t capacity_;
  size_t min_pos_ = 0;
  std::vector<Candidate> items_;
};

}  // namespace lumora
