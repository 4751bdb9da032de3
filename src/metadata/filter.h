// The metadata filter language: a JSON object matched against the properties
// object of each vector's record.
//
//   filter     := { entry, ... }                 every entry must hold
//   entry      := "$and": [filter, ...]          all hold ([] holds)
//               | "$or":  [filter, ...]          one holds ([] fails)
//               | "<dotted path>": condition
//   condition  := { "$op": operand, ... }        every operator holds
//               | any other JSON value           strict equality with it
//   $op        := $eq $ne $gt $gte $lt $lte $in $nin $exists $contains
//
// Equality is strict: same type and same value, so 2 != 2.0, and arrays and
// objects compare element by element. $gt/$gte/$lt/$lte compare two strings
// byte-wise or two numbers as doubles; anything else, and NaN, fails.
// Structurally wrong parts ("$and" that is not an array, a non-boolean
// "$exists", ...) never throw: they simply do not match.
//
// Parsing validates and compiles once; the compiled Filter is immutable and
// may be matched from many threads at once.
//
// Index resolution answers five filter shapes from the metadata indexes
// without touching the records, and only when the answer is then exactly
// the set full evaluation would give:
//   1. {"a": x, "b": {"$eq": y}, ...}   equalities on scalar values
//   2. {"a": {"$in": [x, ...]}}        non-empty list of scalars
//   3. {"a": {"$nin": [x, ...]}}       list of scalars
//   4. {"$or": [{"a": x}, {"a": {"$eq": y}}, ...]}  one field, scalars
//   5. {"a": {"$gt"/"$gte"/"$lt"/"$lte": n, ...}}  finite numbers
// The indexes hold top-level properties only, so a field key containing "."
// (a path into nested objects) is never resolved by them; neither is a value
// without a typed key (an array or object operand), because the index could
// not find the records equal to it.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "metadata/metadata_index.h"
#include "metadata/vector_metadata.h"
#include "util/error.h"

namespace lumora {

class MetadataStore;

// The deepest nesting of "$and"/"$or" levels a filter may have.
inline constexpr size_t kMaxFilterDepth = 32;

// Strict equality of JSON values (see above). Signed and unsigned integers
// of the same value are equal; an integer never equals a float.
bool strict_equal(const MetaValue& a, const MetaValue& b);

// A dotted path, split at every ".": the first segment names a property,
// each further one a key of the object reached so far. There is no escaping.
class FieldPath {
 public:
  explicit FieldPath(std::string_view path);
  // The value at the path, or nullptr when a key is missing or a value on
  // the way is not an object.
  const MetaValue* resolve(const MetaValue& properties) const;
  bool dotted() const { return segments_.size() > 1; }

 private:
  std::vector<std::string> segments_;
};

inline const MetaValue* resolve_path(const MetaValue& properties, std::string_view path) {
  return FieldPath(path).resolve(properties);
}

// Checks a filter without compiling it. The messages:
//   "unknown top-level filter operator '{}'"
//   "unknown filter operator '{}' on field '{}'"
//   "filter nesting exceeds MAX_FILTER_DEPTH ({}); reduce $and/$or nesting"
Status validate_filter(const MetaValue& filter);

class Filter {
 public:
  // The empty filter: matches everything.
  Filter();

  // Validates (with the messages above) and compiles. The filter must be a
  // JSON object; an empty object gives the empty filter.
  static Result<Filter> parse(const MetaValue& filter);

  bool empty() const;
  bool matches(const MetaValue& properties) const;

  // Whether the filter has one of the shapes the indexes can answer.
  bool index_resolvable() const;

  // The slots among candidates (ascending) that match, computed from the
  // indexes alone, ascending and without repeats; none when the filter's
  // shape is not resolvable or the index lacks the property the shape
  // needs. Slots without a record count as having empty properties: they
  // appear only in the result of a "$nin" shape.
  std::optional<SlotList> resolve_by_index(const MetadataIndex& index, std::span<const uint32_t> candidates) const;

 private:
  friend Status validate_filter(const MetaValue& filter);
  struct Node;
  struct IndexPlan;
  std::shared_ptr<const Node> root_;
  std::shared_ptr<const IndexPlan> plan_;
};

// What a slot without a metadata record does when a filter is evaluated:
// count, list_ids and searches test it as empty properties; delete_batch
// never selects it.
enum class MissingRecord { MatchAsEmpty, Skip };

// The candidates (ascending) whose records match the filter, ascending:
// answered from the indexes when the filter allows it, otherwise by
// evaluating every candidate (in parallel for large candidate lists).
SlotList select_slots(const Filter& filter, const MetadataStore& store, std::span<const uint32_t> candidates,
                      MissingRecord missing);

}  // namespace lumora
