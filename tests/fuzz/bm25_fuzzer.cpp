// bm25.idx: the decoder, and an index loaded from what it accepts.
#include "fuzz_support.h"
#include "text/bm25_file.h"
#include "text/bm25_index.h"
#include "text/language.h"

using namespace lumora;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view bytes = fuzz::as_text(data, size);
  auto decoded = decode_bm25_file(bytes);
  if (!decoded) {
    FUZZ_REQUIRE(!decoded.error().message.empty());
    return 0;
  }
  // Written again, the contents read back the same.
  std::string again = encode_bm25_file(decoded->config, decoded->postings, decoded->lengths, decoded->total_length);
  auto redecoded = decode_bm25_file(again);
  FUZZ_REQUIRE(redecoded.has_value());
  FUZZ_REQUIRE(redecoded->config == decoded->config && redecoded->postings == decoded->postings &&
               redecoded->lengths == decoded->lengths && redecoded->document_count == decoded->document_count &&
               redecoded->total_length == decoded->total_length);

  // Loaded for the settings it records (when their language exists), the
  // index takes it whole and stays usable: search, removal, renumbering.
  AnalyzerConfig config = decoded->config.value_or(unrecorded_analyzer_config());
  if (!validate_language(config.language)) return 0;
  auto index = Bm25Index::load("/nonexistent/bm25.idx", bytes, config);
  FUZZ_REQUIRE(index.has_value());
  FUZZ_REQUIRE(index->document_count() == decoded->document_count);
  FUZZ_REQUIRE(index->term_count() == decoded->postings.term_count());
  FUZZ_REQUIRE(!index->dirty());
  std::vector<uint32_t> slots;
  for (uint32_t slot = 0; slot < decoded->lengths.size(); ++slot) {
    if (decoded->lengths[slot] != 0) slots.push_back(slot);
  }
  auto hits = index->search_text("a b 1", 5);
  FUZZ_REQUIRE(hits.size() <= 5);
  // Every other slot survives a compaction; the first one is then removed.
  std::vector<uint32_t> kept;
  for (size_t i = 0; i < slots.size(); i += 2) kept.push_back(slots[i]);
  index->renumber(kept);
  FUZZ_REQUIRE(index->document_count() == kept.size());
  if (!kept.empty()) {
    index->remove_document(0);
    FUZZ_REQUIRE(index->document_count() == kept.size() - 1);
  }
  uint64_t total = 0, documents = 0;
  for (uint32_t length : index->lengths()) {
    total += length;
    documents += length != 0;
  }
  FUZZ_REQUIRE(total == index->total_length() && documents == index->document_count());
  return 0;
}
