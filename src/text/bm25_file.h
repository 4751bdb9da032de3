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
// Terms come in no particular order (this writer: the index's header
// order), lengths in ascending slot order from this writer but in any order
// from older ones; readers depend on neither.
//
// The reader checks every count and length against the bytes left before
// using it, and also checks the invariants the index relies on: posting
// lists non-empty and strictly ascending by slot with frequencies >= 1, no
// repeated term or slot, every posted slot has a length equal to the sum of
// its frequencies, and the total is the sum of the lengths. A file that
// breaks any of them is damaged, never half-loaded.
//
// Lengths are kept by slot in a plain array, so the reader also refuses a
// largest slot far beyond the number of documents (kBm25SlotSpanBase): a damaged
// slot number must not make it allocate gigabytes. Slots are handed out
// densely, so only a large database where under 1 in 64 vectors has a
// document reaches it; its file is then refused and the index rebuilt, which
// is cheap precisely because the documents are few.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <span>
#include <vector>

#include "text/bm25_postings.h"
#include "util/analyzer_config.h"
#include "util/error.h"

namespace lumora {

inline constexpr char kBm25Magic[4] = {'M', '2', 'B', 'X'};
inline constexpr size_t kBm25HeaderSize = 12;
// Every slot a file indexes is below kBm25SlotSpanBase +
// kBm25SlotsPerDocument * its document count.
inline constexpr uint64_t kBm25SlotSpanBase = uint64_t{1} << 20;
inline constexpr uint64_t kBm25SlotsPerDocument = 64;

struct Bm25Contents {
  std::optional<AnalyzerConfig> config;  // absent in files written without one
  Bm25Postings postings;
  // Slot -> number of term keys its document produced (repeats included);
  // 0 for a slot without a document. Sized to the largest slot + 1.
  std::vector<uint32_t> lengths;
  uint64_t document_count = 0;  // slots with a length
  uint64_t total_length = 0;
};

// The whole file: header and payload.
std::string encode_bm25_file(const std::optional<AnalyzerConfig>& config, const Bm25Postings& postings,
                             std::span<const uint32_t> lengths, uint64_t total_length);

// Decodes a whole file. Safe on any bytes: this is the entry point a fuzz
// target calls. The error says what is wrong, without the file name.
Result<Bm25Contents> decode_bm25_file(std::string_view bytes);

}  // namespace lumora
