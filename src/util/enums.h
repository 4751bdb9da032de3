// Enumerations shared by the manifest, the engine and the Python layer.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

namespace lumora {

enum class Metric : uint8_t { Ip = 0, Cosine = 1, L2 = 2 };

enum class RerankPrecision : uint8_t {
  Disabled = 0,
  Int8 = 1,
  Int4 = 2,
  ResidualInt4 = 3,
  F16 = 4,
  F32 = 5,
};

// "Ip", "Cosine", "L2": what mismatch messages print.
std::string_view metric_name(Metric m);
// "ip", "cosine", "l2": what manifest.json stores.
std::string_view metric_text(Metric m);
std::optional<Metric> metric_from_text(std::string_view text);

std::string_view rerank_precision_text(RerankPrecision p);
std::optional<RerankPrecision> rerank_precision_from_text(std::string_view text);

}  // namespace lumora
