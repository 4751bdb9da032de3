// What the caller of a search asks for: the options every candidate source
// and the result stage read.
#pragma once

#include <cstdint>
#include <optional>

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

}  // namespace lumora
