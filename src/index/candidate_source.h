// The first stage of a search: a candidate source turns one prepared query
// into a few scored slots, which the engine's pipeline then finishes (drops
// slots that are no longer live, reranks against raw vectors, attaches IDs,
// metadata and documents, sorts best first, cuts to top_k).
//
// The exhaustive scan (exhaustive_scan.h) is the source every search can
// fall back on; an approximate index is a sibling that narrows the slots
// first and may hand the scan an explicit ascending slot list to score (the
// clusters of a routed search, the slots a graph does not cover yet). The
// pipeline chooses the source (routing) and the candidate count C; the
// prepared query is built once and shared by every source a search uses.
#pragma once

#include <cstdint>
#include <vector>

#include "index/candidate_list.h"
#include "index/scan_query.h"
#include "index/search_request.h"
#include "util/error.h"

namespace lumora {

class ExhaustiveScan;

// What the pipeline hands a source besides the prepared query. A source
// that narrows a search to a slot list scores it through `scan`, which
// reads the current mapping of the codes (a source keeps only its index).
struct CandidateRequest {
  const SearchRequest& search;  // the caller's options (filter, nprobe, ann settings)
  uint64_t count = 0;           // C: the candidates the pipeline wants
  const ExhaustiveScan& scan;
};

// A source's candidates in groups. The pipeline finishes every group on its
// own (rerank, hits sorted best first and cut to top_k) and, when there are
// several, merges the finished groups by a stable sort on score, so at equal
// scores an earlier group's hits come first, and cuts again to top_k. One
// group is the common case.
using CandidateGroups = std::vector<std::vector<Candidate>>;

class CandidateSource {
 public:
  virtual ~CandidateSource() = default;

  // The candidates of one query, each group in no particular order; a
  // group from the scan holds at most request.count. A group may name slots
  // that are no longer live (an index keeps deleted slots until its next
  // build); the pipeline drops them.
  virtual Result<CandidateGroups> candidates(const ScanQuery& query, const CandidateRequest& request) const = 0;
};

}  // namespace lumora
