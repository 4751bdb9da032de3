#include "text/bm25_postings.h"

#include <algorithm>
#include <array>
#include <bit>
#include <cstring>
#include <limits>

#include "util/error.h"

namespace lumora {

namespace {

constexpr size_t kMinTableSize = 16;
// Below this many dead entries the arena is never rewritten: small indexes
// would otherwise compact after nearly every move.
constexpr size_t kMinDeadToCompact = 4096;

}  // namespace

size_t Bm25Postings::probe(uint64_t key) const {
  const size_t mask = table_.size() - 1;
  for (size_t cell = home(key);; cell = (cell + 1) & mask) {
    uint32_t entry = table_[cell];
    if (entry == 0 || headers_[entry - 1].key() == key) return cell;
  }
}

std::span<const Posting> Bm25Postings::find(uint64_t key) const {
  if (table_.empty()) return {};
  uint32_t entry = table_[probe(key)];
  if (entry == 0) return {};
  const Header& header = headers_[entry - 1];
  return {arena_.data() + header.offset, header.size};
}

std::optional<uint64_t> Bm25Postings::rebuild_table(size_t terms) {
  // At most 3/4 full, so a probe ends after a few cells.
  const size_t size = std::max(kMinTableSize, std::bit_ceil(terms + terms / 3 + 1));
  table_.assign(size, 0);
  // bit_width, not countr_zero: GCC writes the latter as an encoding that
  // disassembles as a BMI1 instruction, which the portable build must not
  // hold outside the dispatched kernels.
  const int bits = std::bit_width(size) - 1;
  shift_ = 64 - bits;
  // Placed in order of home cell, each key lands at its home or just past
  // the one before, so the table is written front to back instead of at
  // random: at a million terms, random placement (a cache miss for the
  // cell and another for the key it holds) was most of a load's time.
  struct Entry {
    uint64_t key;
    uint32_t home;
    uint32_t header;
  };
  std::vector<Entry> order(headers_.size());
  for (size_t h = 0; h < headers_.size(); ++h) {
    const uint64_t key = headers_[h].key();
    order[h] = Entry{key, static_cast<uint32_t>(home(key)), static_cast<uint32_t>(h)};
  }
  // Least significant digit first radix sort on the home cell, 11 bits a pass.
  constexpr int kDigit = 11;
  std::vector<Entry> sorted(order.size());
  for (int shift = 0; shift < bits; shift += kDigit) {
    std::array<size_t, (1 << kDigit) + 1> start{};
    for (const Entry& e : order) ++start[((e.home >> shift) & ((1 << kDigit) - 1)) + 1];
    for (size_t d = 1; d < start.size(); ++d) start[d] += start[d - 1];
    for (const Entry& e : order) sorted[start[(e.home >> shift) & ((1 << kDigit) - 1)]++] = e;
    order.swap(sorted);
  }
  const size_t mask = size - 1;
  size_t next = 0;  // the first cell after the last in-order placement
  size_t run = 0;   // where the entries with the current home begin
  for (size_t i = 0; i < order.size(); ++i) {
    const Entry& e = order[i];
    if (order[run].home != e.home) run = i;
    // A repeated key has the same home: it sits in this run.
    for (size_t j = run; j < i; ++j) {
      if (order[j].key == e.key) return e.key;
    }
    size_t cell = std::max<size_t>(e.home, next);
    if (cell < size) {
      next = cell + 1;
    } else {
      // The run wrapped past the last cell: probe from the first.
      for (cell = 0; table_[cell] != 0; cell = (cell + 1) & mask) {
      }
    }
    table_[cell] = e.header + 1;
  }
  return std::nullopt;
}

void Bm25Postings::grow_table_for(size_t terms) {
  if (terms * 4 > table_.size() * 3) rebuild_table(std::max(terms, 2 * headers_.size()));
}

void Bm25Postings::reserve(size_t terms, size_t postings) {
  headers_.reserve(terms);
  arena_.reserve(postings);
}

uint32_t Bm25Postings::allocate(size_t capacity) {
  LUMORA_CHECK(arena_.size() + capacity <= std::numeric_limits<uint32_t>::max(), "bm25: posting arena full");
  uint32_t offset = static_cast<uint32_t>(arena_.size());
  arena_.resize(arena_.size() + capacity);
  return offset;
}

uint32_t Bm25Postings::term_of(uint64_t key) {
  grow_table_for(headers_.size() + 1);
  size_t cell = probe(key);
  if (table_[cell] != 0) return table_[cell] - 1;
  LUMORA_CHECK(headers_.size() < std::numeric_limits<uint32_t>::max(), "bm25: too many terms");
  uint32_t term = static_cast<uint32_t>(headers_.size());
  headers_.push_back(Header{static_cast<uint32_t>(key), static_cast<uint32_t>(key >> 32),
                            static_cast<uint32_t>(arena_.size()), 0, 0});
  table_[cell] = term + 1;
  return term;
}

void Bm25Postings::relocate(uint32_t term, size_t capacity) {
  uint32_t offset = allocate(capacity);  // may move the arena: index, don't hold pointers
  Header& header = headers_[term];
  std::copy_n(arena_.begin() + header.offset, header.size, arena_.begin() + offset);
  dead_ += header.capacity;
  header.offset = offset;
  header.capacity = static_cast<uint32_t>(capacity);
}

void Bm25Postings::insert(uint32_t term, Posting posting) {
  {
    const Header& header = headers_[term];
    if (header.size == header.capacity) {
      // A new term starts exactly sized: most terms stay at one posting.
      relocate(term, header.capacity == 0 ? 1 : 2 * static_cast<size_t>(header.capacity));
    }
  }
  Header& header = headers_[term];
  Posting* first = arena_.data() + header.offset;
  Posting* last = first + header.size;
  // Documents mostly arrive in slot order: append without a search.
  Posting* at = last;
  if (header.size > 0 && (last - 1)->slot > posting.slot) {
    at = std::lower_bound(first, last, posting.slot, [](const Posting& p, uint32_t s) { return p.slot < s; });
  }
  LUMORA_CHECK(at == last || at->slot != posting.slot, "bm25: slot posted twice for one term");
  std::copy_backward(at, last, last + 1);
  *at = posting;
  ++header.size;
  maybe_compact();
}

Posting* Bm25Postings::append_list(uint64_t key, size_t n) {
  uint32_t offset = allocate(n);
  LUMORA_CHECK(headers_.size() < std::numeric_limits<uint32_t>::max(), "bm25: too many terms");
  headers_.push_back(Header{static_cast<uint32_t>(key), static_cast<uint32_t>(key >> 32), offset,
                            static_cast<uint32_t>(n), static_cast<uint32_t>(n)});
  return arena_.data() + offset;
}

bool Bm25Postings::erase(uint64_t key, uint32_t slot) {
  if (table_.empty()) return false;
  size_t cell = probe(key);
  if (table_[cell] == 0) return false;
  Header& header = headers_[table_[cell] - 1];
  Posting* first = arena_.data() + header.offset;
  Posting* last = first + header.size;
  Posting* at = std::lower_bound(first, last, slot, [](const Posting& p, uint32_t s) { return p.slot < s; });
  if (at == last || at->slot != slot) return false;
  std::copy(at + 1, last, at);
  if (--header.size == 0) {
    remove_term(cell);
    maybe_compact();
  }
  return true;
}

void Bm25Postings::remove_term(size_t cell) {
  const uint32_t term = table_[cell] - 1;
  dead_ += headers_[term].capacity;
  // Backward-shift deletion: pull later entries of the run into the gap
  // when their home cell does not lie between the gap and them, so that
  // every probe still finds its key before an empty cell.
  const size_t mask = table_.size() - 1;
  size_t gap = cell;
  for (size_t next = (gap + 1) & mask; table_[next] != 0; next = (next + 1) & mask) {
    size_t want = home(headers_[table_[next] - 1].key());
    bool stays = gap <= next ? (gap < want && want <= next) : (gap < want || want <= next);
    if (stays) continue;
    table_[gap] = table_[next];
    gap = next;
  }
  table_[gap] = 0;
  // The last header takes the freed number.
  const uint32_t last = static_cast<uint32_t>(headers_.size() - 1);
  if (term != last) {
    headers_[term] = headers_[last];
    table_[probe(headers_[term].key())] = term + 1;
  }
  headers_.pop_back();
}

void Bm25Postings::maybe_compact() {
  if (dead_ < kMinDeadToCompact || dead_ <= arena_.size() - dead_) return;
  // Lists keep their header order and get exactly their size as capacity.
  size_t live = 0;
  for (const Header& h : headers_) live += h.size;
  std::vector<Posting> arena;
  arena.reserve(live);
  for (Header& h : headers_) {
    uint32_t offset = static_cast<uint32_t>(arena.size());
    arena.insert(arena.end(), arena_.begin() + h.offset, arena_.begin() + h.offset + h.size);
    h.offset = offset;
    h.capacity = h.size;
  }
  arena_ = std::move(arena);
  dead_ = 0;
}

void Bm25Postings::clear() { *this = Bm25Postings(); }

bool Bm25Postings::operator==(const Bm25Postings& other) const {
  if (term_count() != other.term_count()) return false;
  for (const auto& [key, list] : *this) {
    auto theirs = other.find(key);
    if (!std::equal(list.begin(), list.end(), theirs.begin(), theirs.end())) return false;
  }
  return true;
}

}  // namespace lumora
