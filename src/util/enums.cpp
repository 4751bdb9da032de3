/*
 * Converts Metric and RerankPrecision values to and from text. The parsers accept only the exact
 * lowercase spellings that the text functions return.
 */
#include "util/enums.h"

namespace lumora {

std::string_view metric_name(Metric m) {
  switch (m) {
    case Metric::Ip: return "Ip";
    case Metric::Cosine: return "Cosine";
    case Metric::L2: return "L2";
  }
  // Reached only for a value that no enumerator names, such as a cast byte; it falls back to the
  // first enumerator's name.
  return "Ip";
}

std::string_view metric_text(Metric m) {
  switch (m) {
    case Metric::Ip: return "ip";
    case Metric::Cosine: return "cosine";
    case Metric::L2: return "l2";
  }
  return "ip";
}

std::optional<Metric> metric_from_text(std::string_view text) {
  if (text == "ip") return Metric::Ip;
  if (text == "cosine") return Metric::Cosine;
  if (text == "l2") return Metric::L2;
  return std::nullopt;
}

std::string_view rerank_precision_text(RerankPrecision p) {
  switch (p) {
    case RerankPrecision::Disabled: return "disabled";
    case RerankPrecision::Int8: return "int8";
    case RerankPrecision::Int4: return "int4";
    case RerankPrecision::ResidualInt4: return "residualint4";
    case RerankPrecision::F16: return "f16";
    case RerankPrecision::F32: return "f32";
  }
  return "disabled";
}

std::optional<RerankPrecision> rerank_precision_from_text(std::string_view text) {
  for (auto p : {RerankPrecision::Disabled, RerankPrecision::Int8, RerankPrecision::Int4,
                 RerankPrecision::ResidualInt4, RerankPrecision::F16, RerankPrecision::F32}) {
    // Parsing reuses rerank_precision_text, so the two directions cannot disagree. Matching is
    // case-exact, so "Int8" gives nullopt.
    if (rerank_precision_text(p) == text) return p;
  }
  return std::nullopt;
}

}  // namespace lumora
