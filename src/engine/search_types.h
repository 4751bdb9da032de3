// What a search takes and what it produces.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "metadata/vector_metadata.h"

namespace lumora {

class Filter;

struct SearchRequest {
  uint64_t top_k = 10;
  const Filter* filter = nullptr;  // none: every live vector
  std::optional<bool> use_ann;  // absent: the engine decides
  std::optional<uint64_t> ann_search_list_size;
  std::optional<uint64_t> rerank_factor;  // absent: the dimension's default
  std::optional<uint64_t> nprobe;
  bool include_id = true;
  bool include_metadata = true;
  bool include_document = true;
};

struct Candidate {
  uint32_t slot;
  double score;
};

struct SearchHit {
  std::string id;  // empty when not requested
  double score = 0.0;
  MetaValue metadata = MetaValue::object();
  std::optional<std::string> document;
};

// One hit of the text index: an alive ID and its BM25 score.
struct TextSearchHit {
  std::string id;
  float score = 0.0f;

  bool operator==(const TextSearchHit&) const = default;
};

}  // namespace lumora
