// Database.open's arguments as the caller gave them, and their checks.
//
// The binding only converts Python values into this record; every rule about
// the values (which texts name a metric, which bit counts are allowed, where
// an existing database's parameters come from) is applied here, in the
// order the checks are documented to run, so the first failing check is the
// one reported. Failures of the checks carry ErrorKind::InvalidArgument, a
// directory that cannot be created ErrorKind::Os.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "util/error.h"

namespace lumora {

struct OpenOptions;

struct OpenRequest {
  std::string path;
  std::optional<uint64_t> dimension;
  uint64_t bits = 4;
  uint64_t seed = 42;
  std::string metric = "ip";
  bool rerank = false;
  bool fast_mode = true;
  std::optional<std::string> rerank_precision;
  std::optional<std::string> collection;
  std::optional<uint64_t> wal_flush_threshold;
  bool normalize = false;
  std::optional<std::string> quantizer_type;
  std::optional<std::string> text_language;
  std::optional<std::vector<std::string>> stopwords;
  std::optional<bool> split_on_punctuation;
  // Issues a deprecation warning to the caller. An error stops open at that
  // point (the caller turned warnings into errors).
  std::function<Status(std::string_view message)> warn_deprecated;
};

// Checks the request and derives the engine's open options from it, reading
// an existing database's manifest when no dimension was given.
Result<OpenOptions> resolve_open_request(const OpenRequest& request);

}  // namespace lumora
