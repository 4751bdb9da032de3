// manifest.json: the parameters a database was created with, plus counters.
//
// Written as a pretty-printed JSON object (two-space indentation) with the
// keys in the order of the fields below. Readers accept any key order, ignore
// unknown keys, and also accept the same fifteen values as a JSON array in
// field order. A duplicate key, a value of the wrong type, an unknown
// enumeration text or malformed JSON makes the manifest unreadable; the error
// names the field, what was expected, and the line and column.
//
//   version          u32     written as 2, not checked on read   (required)
//   d, b, seed       u64     dimension, bits, quantizer seed       (required)
//   vector_count     u64     live vectors at the last write        (required)
//   storage_uri      string  the URI the database was created with (required)
//   quantizer        null    always written null; an embedded object is
//                            accepted and ignored                  (null)
//   metric           "ip" | "cosine" | "l2"                         ("ip")
//   index_state      null | IndexState                              (null)
//   fast_mode        bool                                           (false)
//   rerank_enabled   bool                                           (true)
//   rerank_precision "disabled"|"int8"|"int4"|"residualint4"|"f16"|"f32"
//                                                                   ("disabled")
//   normalize        bool                                           (false)
//   quantizer_type   string  "dense", "exact" or "srht"             ("")
//   analyzer         null | AnalyzerConfig                          (null)
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "util/analyzer_config.h"
#include "util/enums.h"
#include "util/error.h"

namespace lumora {

// Parameters of the last graph build.
struct IndexState {
  uint64_t max_degree = 0;
  uint64_t ef_construction = 200;
  uint64_t search_list_size = 0;
  double alpha = 0.0;  // written as null when not finite
  uint64_t indexed_nodes = 0;

  bool operator==(const IndexState&) const = default;
};

struct Manifest {
  uint32_t version = 2;
  uint64_t d = 0;
  uint64_t b = 0;
  uint64_t seed = 0;
  uint64_t vector_count = 0;
  std::string storage_uri;
  bool has_embedded_quantizer = false;  // never written back
  Metric metric = Metric::Ip;
  std::optional<IndexState> index_state;
  bool fast_mode = false;
  bool rerank_enabled = true;
  RerankPrecision rerank_precision = RerankPrecision::Disabled;
  bool normalize = false;
  std::string quantizer_type;
  std::optional<AnalyzerConfig> analyzer;
};

// Errors are the JSON reader's message (naming the field, the expected type,
// the line and the column).
Result<Manifest> parse_manifest(std::string_view text);
// As parse_manifest, for the file at path; every error names the file.
Result<Manifest> read_manifest(const std::string& path);

// Pretty-printed JSON; the quantizer key is always null.
std::string serialize_manifest(const Manifest& manifest);

}  // namespace lumora
