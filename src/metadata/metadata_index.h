// The two secondary indexes over top-level metadata properties, which let
// filters find candidate slots without evaluating every record.
//
// Equality index: property name -> typed key -> slot list. Only scalar
// top-level values are indexed, under the typed key
//   "z:"      null
//   "b:true"  / "b:false"
//   "n:<JSON text of the number>"   so 2 -> "n:2" and 2.0 -> "n:2.0"
//   "s:<the string itself>"
// Arrays and objects have no typed key. Two numbers get the same typed key
// exactly when they are equal under the filter language's strict equality:
// an integer never shares a key with a float, and -0.0 is keyed as 0.0.
//
// Range index: property name -> order key -> slot list, for every top-level
// number (integers converted to double; non-finite values are not indexed).
// The order key of a double with bit pattern v is ~v when the sign bit is set
// and v with the sign bit set otherwise, after -0.0 has been replaced by 0.0;
// unsigned comparison of order keys is then numeric comparison of the values.
//
// Invariants: every slot list is strictly ascending and non-empty; a typed
// key or order key with no slots is erased, and so is a property with no keys,
// so "property present" means some record holds an indexable value under it.
//
// metadata.idx, all integers little-endian:
//   "M2IX" | u64 n | equality block (n bytes) | u64 n | range block (n bytes)
//   equality block: u64 properties, each: u64 len | name | u64 keys,
//                   each key: u64 len | key | u64 count | count x u32 slot
//   range block:    u64 properties, each: u64 len | name | u64 entries,
//                   each entry: u64 order key | u64 count | count x u32 slot
// Properties and keys are written in ascending byte order. A file that breaks
// any invariant above is treated as unusable, never trusted in part.
//
// No lock of its own: part of the metadata store, changed under the database
// write lock and read concurrently under the read lock.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "metadata/vector_metadata.h"

namespace lumora {

using SlotList = std::vector<uint32_t>;

// The equality-index key of a scalar value; none for arrays, objects and
// non-finite floats.
std::optional<std::string> typed_key(const MetaValue& value);

// The range-index key of a number; none for anything else and for
// non-finite numbers.
std::optional<uint64_t> order_key(const MetaValue& value);
uint64_t order_key_of(double value);

// One side of a range: the bound's order key and whether it is included.
struct RangeBound {
  uint64_t key = 0;
  bool inclusive = true;
};

class MetadataIndex {
 public:
  // Adds or removes the index entries of one record's properties (an
  // object). remove must be given the properties the slot was added with.
  void add(uint32_t slot, const MetaValue& properties);
  void remove(uint32_t slot, const MetaValue& properties);
  void clear();

  bool has_equality_property(std::string_view property) const;
  bool has_range_property(std::string_view property) const;

  // The slots stored under (property, typed key), or nullptr when there are
  // none.
  const SlotList* equal(std::string_view property, std::string_view key) const;

  // Union of the slot lists of the given typed keys; none when the property
  // is absent from the equality index.
  std::optional<SlotList> equal_any(std::string_view property, std::span<const std::string> keys) const;

  // Slots whose value of property lies between the bounds (an absent bound
  // is open), ascending; none when the property is absent from the range
  // index.
  std::optional<SlotList> range(std::string_view property, std::optional<RangeBound> lower,
                                std::optional<RangeBound> upper) const;

  // Number of (slot, property) pairs held by each index; a cheap consistency
  // check against the records a loaded index claims to describe.
  uint64_t equality_entries() const;
  uint64_t range_entries() const;

  std::string encode() const;
  // None when the bytes are not a complete, well-formed metadata.idx.
  static std::optional<MetadataIndex> decode(std::string_view bytes);

  bool operator==(const MetadataIndex& other) const;

 private:
  // Heterogeneous lookup, so string_view keys need no temporary string.
  struct Hash {
    using is_transparent = void;
    size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
  };
  using KeyLists = std::unordered_map<std::string, SlotList, Hash, std::equal_to<>>;
  using OrderLists = std::map<uint64_t, SlotList>;

  std::unordered_map<std::string, KeyLists, Hash, std::equal_to<>> equality_;
  std::unordered_map<std::string, OrderLists, Hash, std::equal_to<>> range_;
};

// Sorted-list helpers shared with filter resolution. Inputs are strictly
// ascending; so are the results.
SlotList intersect_sorted(std::span<const uint32_t> a, std::span<const uint32_t> b);
SlotList subtract_sorted(std::span<const uint32_t> a, std::span<const uint32_t> b);
// Sorts and removes repeats in place.
void sort_unique(SlotList& slots);

}  // namespace lumora
