// What a search produces.
#pragma once

#include <optional>
#include <string>

#include "index/candidate_list.h"
#include "index/search_request.h"
#include "metadata/vector_metadata.h"

namespace lumora {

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
