// bm25.idx: the persisted BM25 index.
//
// Format (integers little-endian, fixed width):
//
//   offset 0   4 bytes  magic "M2BX"
//   offset 4   u64      payload length P
//   offset 12  P bytes  payload
//
// Payload, in order:
//   1. analyzer configuration: u8 tag, 0 absent / 1 present; if present:
//        language     u64 byte length + UTF-8 bytes
//        stopwords    u8 tag, 0 absent / 1 present; if present: u64 count,
//                     then per entry u64 byte length + UTF-8 bytes
//        split flag   u8, 0 or 1
//   2. postings: u64 term count T; per term: term key u64, posting count n
//      u64, then n pairs (slot u32, term frequency u32) in ascending slot
//      order.
//   3. document lengths: u64 count D; then D pairs (slot u32, length u32).
//   4. total length u64.
// Terms and lengths come in hash-map order; readers must not depend on it.
//
// The reader checks every count and length against the bytes left before
// using it, and also checks the invariants the index relies on: posting
// lists non-empty and strictly ascending by slot with frequencies >= 1, no
// repeated term or slot, every posted slot has a length equal to the sum of
// its frequencies, and the total is the sum of the lengths. A file that
// breaks any of them is damaged, never half-loaded.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "util/analyzer_config.h"
#include "util/error.h"

namespace lumora {

inline constexpr char kBm25Magic[4] = {'M', '2', 'B', 'X'};
inline constexpr size_t kBm25HeaderSize = 12;

struct Posting {
  uint32_t slot;
  uint32_t tf;  // term frequency in the slot's document, >= 1
  // The document's length. Not part of the file's posting (it is the slot's
  // entry in the lengths); kept beside every posting in memory so that
  // scoring never looks it up in a hash map, which costs more than the
  // rest of the score.
  uint32_t length;

  bool operator==(const Posting&) const = default;
};

// Term key -> postings sorted by slot, one per slot, never empty.
using PostingMap = std::unordered_map<uint64_t, std::vector<Posting>>;
// Slot -> number of term keys its document produced (repeats included).
using LengthMap = std::unordered_map<uint32_t, uint32_t>;

struct Bm25Contents {
  std::optional<AnalyzerConfig> config;  // absent in files written without one
  PostingMap postings;
  LengthMap lengths;
  uint64_t total_length = 0;
};

// The whole file: header and payload.
std::string encode_bm25_file(const std::optional<AnalyzerConfig>& config, const PostingMap& postings,
                             const LengthMap& lengths, uint64_t total_length);

// Decodes a whole file, filling in each posting's length. Safe on any bytes: this is the entry point a fuzz
// target calls. The error says what is wrong, without the file name.
Result<Bm25Contents> decode_bm25_file(std::string_view bytes);

}  // namespace lumora
