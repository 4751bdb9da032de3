// The metadata of one vector: a JSON object of properties and an optional
// document. Metadata values are JSON values with integers and floats kept
// distinct; nested objects keep their keys in ascending byte order (the
// ordering of nlohmann::json's std::map objects).
//
// Metadata text, as the write-ahead log records it: the compact JSON object
// {"properties":P,"document":D}, keys in that order, D a string or null. A
// deletion's text is "{}". Readers also accept the array form [P, D].
#pragma once

#include <nlohmann/json.hpp>
#include <optional>
#include <string>

#include "util/error.h"

namespace lumora {

using MetaValue = nlohmann::json;

struct VectorMetadata {
  MetaValue properties = MetaValue::object();
  std::optional<std::string> document;

  bool empty() const { return properties.empty() && !document; }
};

std::string metadata_text(const MetaValue& properties, const std::optional<std::string>& document);

// The same text, all of it by the JSON library's serializer: the reference
// that metadata_text's direct writer must match byte for byte.
std::string metadata_text_by_library(const MetaValue& properties, const std::optional<std::string>& document);

// The properties' compact JSON text within a text made by metadata_text.
std::string_view properties_text_of(std::string_view metadata_text);

// Fails with "duplicate field `{}`" or "missing field `{}`" (properties is
// required; document defaults to absent), and with "JSON nesting exceeds
// 513 levels" for text nested deeper than a record of storable properties.
Result<VectorMetadata> parse_metadata_text(std::string_view text);

// A record given as JSON: an object with "properties" (required, an object)
// and "document" (string or null; other keys are skipped), or the array
// [properties, document]. parse_metadata_text is this over parsed text.
Result<VectorMetadata> metadata_from_json(const MetaValue& root);

// Parses one JSON value, refusing duplicate object keys ("duplicate field
// `{}`") and arrays or objects nested more than max_depth levels deep
// ("JSON nesting exceeds {} levels"). Text read back from disk goes through
// here so that a crafted file cannot build a value too deep for the
// recursive code that later copies, compares or prints it.
Result<MetaValue> parse_json_limited(std::string_view text, size_t max_depth);

}  // namespace lumora
