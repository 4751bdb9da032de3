// The posting lists of the BM25 index, flat.
//
// Every list lives in one arena (a single vector of postings); a term is a
// small header {key, offset, size, capacity} in a dense header array, found
// through an open-addressing table (linear probing) of header numbers keyed
// by the term key. Term keys are already hashes of the terms; the table
// still scrambles them (Fibonacci hashing) so that keys from another hash
// or from a test cannot pile up in one run.
//
// Why flat: at a million documents most terms have one or two postings; a
// heap vector per term and a node-based map cost several times the postings
// themselves and made loading bm25.idx a million allocations.
//
// Layout invariants:
//  - a term's postings are arena_[offset, offset + size), ascending by slot,
//    one per slot, size >= 1; arena_[offset + size, offset + capacity) is
//    slack owned by the term;
//  - the terms' ranges [offset, offset + capacity) never overlap; every
//    other arena entry is dead, and dead_ counts them;
//  - table_ holds header number + 1 for every term, 0 for an empty cell; it
//    has a power-of-two size and is at most 3/4 full.
//
// Growth: a list that outgrows its capacity moves to the end of the arena
// with twice the capacity, leaving its old range dead; when the dead entries
// outnumber the rest, the arena is rewritten without them (linear, so
// amortised over the moves that made them). A term whose last posting goes
// leaves its range dead and its header is replaced by the last header.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <utility>
#include <vector>

namespace lumora {

struct Posting {
  uint32_t slot;
  uint32_t tf;  // term frequency in the slot's document, >= 1

  bool operator==(const Posting&) const = default;
};

class Bm25Postings {
 public:
  using Term = std::pair<uint64_t, std::span<const Posting>>;

  class Iterator {
   public:
    using value_type = Term;
    using difference_type = std::ptrdiff_t;
    Iterator() = default;
    Iterator(const Bm25Postings* owner, size_t at) : owner_(owner), at_(at) {}
    Term operator*() const { return owner_->term_at(at_); }
    Iterator& operator++() {
      ++at_;
      return *this;
    }
    Iterator operator++(int) {
      Iterator old = *this;
      ++at_;
      return old;
    }
    bool operator==(const Iterator& o) const { return at_ == o.at_; }

   private:
    const Bm25Postings* owner_ = nullptr;
    size_t at_ = 0;
  };

  // Terms in header order, which is arbitrary.
  Iterator begin() const { return {this, 0}; }
  Iterator end() const { return {this, headers_.size()}; }

  size_t term_count() const { return headers_.size(); }
  // Arena entries, live, slack or dead: what the postings cost in memory.
  size_t arena_size() const { return arena_.size(); }
  bool empty() const { return headers_.empty(); }
  // Postings of the key, ascending by slot; empty when the key has none.
  std::span<const Posting> find(uint64_t key) const;

  // Room for `terms` terms and `postings` postings without regrowth.
  void reserve(size_t terms, size_t postings);

  // The decoder's path: append_list adds a list of n postings for the
  // caller to fill without making its key findable; index_lists then
  // indexes every list at once (see rebuild_table) and returns a key that
  // two lists share, if any, in which case the postings are unusable.
  Posting* append_list(uint64_t key, size_t n);
  std::optional<uint64_t> index_lists() { return rebuild_table(headers_.size()); }

  // The header number of the key's list, created empty when absent (an
  // empty list must receive a posting before anything else reads the
  // postings).
  uint32_t term_of(uint64_t key);
  // Hints that term_of(key) comes soon. At a million terms the table cell
  // and the header are each a cache miss; a caller walking many keys asks
  // for the cells of keys further ahead, then the headers of nearer ones
  // (whose cells have arrived by then). Changes nothing.
  void prefetch_cell(uint64_t key) const {
    if (!table_.empty()) __builtin_prefetch(&table_[home(key)]);
  }
  void prefetch_header(uint64_t key) const {
    if (table_.empty()) return;
    // Only the home cell: a key further along its run is not worth a probe.
    if (uint32_t entry = table_[home(key)]; entry != 0) __builtin_prefetch(&headers_[entry - 1]);
  }
  // Adds a posting for a slot the list does not hold yet, in slot order.
  void insert(uint32_t term, Posting posting);
  // Removes the slot's posting from the key's list, dropping the list when
  // it empties; false when there is none.
  bool erase(uint64_t key, uint32_t slot);

  // Rewrites every list through `map_list(std::span<Posting>)`, which
  // returns the new size (a prefix of the span, left ascending by slot);
  // lists that come out empty are dropped.
  template <class MapList>
  void rewrite_lists(MapList&& map_list) {
    size_t kept = 0;
    for (size_t h = 0; h < headers_.size(); ++h) {
      Header header = headers_[h];
      size_t n = map_list(std::span<Posting>(arena_.data() + header.offset, header.size));
      if (n == 0) {
        dead_ += header.capacity;
        continue;
      }
      header.size = static_cast<uint32_t>(n);
      headers_[kept++] = header;
    }
    headers_.resize(kept);
    rebuild_table(headers_.size());
    maybe_compact();
  }

  void clear();

  // Same keys with the same lists, whatever the layout.
  bool operator==(const Bm25Postings& other) const;

 private:
  // 20 bytes: the key as two halves keeps the header free of padding.
  struct Header {
    uint32_t key_lo;
    uint32_t key_hi;
    uint32_t offset;
    uint32_t size;
    uint32_t capacity;

    uint64_t key() const { return (static_cast<uint64_t>(key_hi) << 32) | key_lo; }
  };

  Term term_at(size_t h) const {
    const Header& header = headers_[h];
    return {header.key(), std::span<const Posting>(arena_.data() + header.offset, header.size)};
  }
  size_t home(uint64_t key) const { return static_cast<size_t>((key * 0x9E3779B97F4A7C15ull) >> shift_); }
  // The cell holding the key, or the empty cell where it would go.
  size_t probe(uint64_t key) const;
  // Sizes the table for `terms` and indexes every header; returns a key
  // found twice.
  std::optional<uint64_t> rebuild_table(size_t terms);
  void grow_table_for(size_t terms);
  // Appends room for `capacity` postings at the arena's end; its offset.
  uint32_t allocate(size_t capacity);
  // Moves the term's list to the end of the arena with at least
  // `capacity` room.
  void relocate(uint32_t term, size_t capacity);
  void remove_term(size_t cell);
  void maybe_compact();

  std::vector<Posting> arena_;
  std::vector<Header> headers_;
  std::vector<uint32_t> table_;
  int shift_ = 64;  // 64 - log2(table size)
  size_t dead_ = 0;
};

}  // namespace lumora
