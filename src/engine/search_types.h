// What a search produces.
#pragma once

#include <optional>
#include <string>

#include "engine/rank_fusion.h"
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

// A hybrid request: the text for the BM25 leg and the fusion parameters.
struct HybridOptions {
  std::string text;
  FusionOptions fusion;
};

// One fused result with its provenance: each leg's own score and 1-based
// rank, absent when that leg did not return the document.
struct FusedHit {
  std::string id;
  float score = 0.0f;
  std::optional<double> dense_score;
  std::optional<uint64_t> dense_rank;
  std::optional<float> sparse_score;
  std::optional<uint64_t> sparse_rank;
  MetaValue metadata = MetaValue::object();
  std::optional<std::string> document;
};

}  // namespace lumora
