// A small cache from raw token to what the analyzer makes of it.
//
// Lowercasing, the stopword lookup and above all Snowball stemming cost far
// more than hashing a token, and text repeats its words (a few hundred
// words make up most of any text). The cache remembers, per raw token as it
// came out of the tokenizer, either its term key or that it is a stopword.
//
// Direct-mapped: a token has one cell, picked by the top bits of a
// multiplicative scramble of its FNV-1a hash; a new token simply replaces
// the cell's previous one. A hit compares the whole token, so a cell shared
// by two tokens never gives one the other's key: cached keys are exactly
// the uncached ones. Tokens longer than kMaxToken bytes are never cached
// (long words are rare and stem slowly anyway).
//
// Not thread-safe: each cache belongs to one stemmer object, which only one
// thread uses at a time (see Stemmer::Lease).
#pragma once

#include <cstdint>
#include <cstring>
#include <memory>
#include <string_view>

#include "util/fnv1a.h"

namespace lumora {

class TermCache {
 public:
  static constexpr size_t kMaxToken = 22;
  static constexpr int kCellBits = 12;  // 4096 cells of 32 bytes

  struct Cell {
    uint64_t key;
    uint8_t length;  // 0: empty (tokens are never empty)
    uint8_t stopword;
    char bytes[kMaxToken];

    bool holds(std::string_view token) const {
      return length == token.size() && std::memcmp(bytes, token.data(), token.size()) == 0;
    }
  };
  static_assert(sizeof(Cell) == 32);

  static bool cacheable(std::string_view token) { return token.size() <= kMaxToken; }

  // The token's cell, for a lookup (Cell::holds) and, on a miss, for
  // remember. The token must be cacheable.
  Cell& cell_of(std::string_view token) {
    if (!cells_) cells_ = std::make_unique<Cell[]>(size_t{1} << kCellBits);  // zeroed: all empty
    return cells_[(fnv1a64(token) * 0x9E3779B97F4A7C15ull) >> (64 - kCellBits)];
  }

  static void remember(Cell& cell, std::string_view token, uint64_t key, bool stopword) {
    cell.key = key;
    cell.length = static_cast<uint8_t>(token.size());
    cell.stopword = stopword ? 1 : 0;
    std::memcpy(cell.bytes, token.data(), token.size());
  }

 private:
  std::unique_ptr<Cell[]> cells_;  // allocated at first use
};

}  // namespace lumora
