// The counters stats() reports. Filled by the engine and by each slot-keyed
// component for its own part.
#pragma once

#include <cstdint>
#include <string>

namespace lumora {

struct EngineStats {
  uint64_t vector_count = 0;
  uint64_t segment_count = 0;
  uint64_t buffered_vectors = 0;
  uint64_t dimension = 0;
  uint64_t bits = 0;
  std::string metric;
  uint64_t total_disk_bytes = 0;
  bool has_index = false;
  uint64_t index_nodes = 0;
  uint64_t live_codes_bytes = 0;
  uint64_t live_slot_count = 0;
  uint64_t live_vectors_bytes_estimate = 0;
  uint64_t metadata_entries = 0;
  uint64_t metadata_bytes_estimate = 0;
  uint64_t graph_nodes = 0;
  uint64_t delta_size = 0;
  uint64_t ram_estimate_bytes = 0;
  // The text index: documents indexed (those with at least one term),
  // distinct term keys, and the sum of the documents' lengths in terms.
  uint64_t bm25_documents = 0;
  uint64_t bm25_terms = 0;
  uint64_t bm25_total_length = 0;
};

}  // namespace lumora
