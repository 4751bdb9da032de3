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
// Layout. Each property has one column per index: its keys in ascending
// order, and beside them one array of slots, grouped by key and ascending
// within a group (a key's group runs from starts[k] to starts[k + 1]). A
// distinct value therefore costs its key and one offset, a (slot, property)
// pair four bytes, and a range of order keys is one contiguous run of slots.
// These flat arrays are what metadata.idx holds, so loading it is a copy.
//
// Changes are log-structured: add and remove stage (key, slot) changes;
// commit sorts them and merges them into a small sorted overlay of net
// changes against the arrays, and folds the overlay into the arrays once it
// outgrows about the square root of (column entries x a batch of 4096): a
// batch then costs a pass over the overlay plus its share of the folds, and
// a single change a pass over the overlay. Reads combine arrays and overlay.
//
// Invariants: every key's slot group is strictly ascending and non-empty;
// keys are strictly ascending; the overlay is sorted by (key, slot) and
// holds at most one change per pair, an addition only of a pair missing
// from the arrays and a removal only of one present there; a column with no
// slots is erased, and so is a property without columns, so "property
// present" means some record holds an indexable value under it. A slot
// appears under at most one key of a column (a record has one value per
// property). Readers require no staged change (the store commits at the end
// of every change it makes).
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
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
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
  // Stage the index entries of one record's properties (an object) to be
  // added or removed; commit() makes staged changes visible to readers.
  // remove must be given the properties the slot was added with.
  void add(uint32_t slot, const MetaValue& properties) { stage_record(slot, properties, true); }
  void remove(uint32_t slot, const MetaValue& properties) { stage_record(slot, properties, false); }
  void commit();
  void clear();

  bool has_equality_property(std::string_view property) const;
  bool has_range_property(std::string_view property) const;

  // The slots stored under (property, typed key), ascending; empty when
  // there are none.
  SlotList equal(std::string_view property, std::string_view key) const;

  // Union of the slot lists of the given typed keys; none when the property
  // is absent from the equality index.
  std::optional<SlotList> equal_any(std::string_view property, std::span<const std::string> keys) const;

  // Slots whose value of property lies between the bounds (an absent bound
  // is open), ascending; none when the property is absent from the range
  // index.
  std::optional<SlotList> range(std::string_view property, std::optional<RangeBound> lower,
                                std::optional<RangeBound> upper) const;

  // Number of (slot, property) pairs held by each index, staged changes
  // included; a cheap consistency check against the records a loaded index
  // claims to describe.
  uint64_t equality_entries() const;
  uint64_t range_entries() const;

  // Staged changes are included (committed in a copy).
  std::string encode() const;
  // None when the bytes are not a complete, well-formed metadata.idx.
  static std::optional<MetadataIndex> decode(std::string_view bytes);

  bool operator==(const MetadataIndex& other) const { return encode() == other.encode(); }

  // Heap bytes held, for measurements and stats.
  uint64_t memory_bytes() const;

  // Key storage of a column: order keys, or typed keys packed in one string.
  struct OrderKeys {
    using Owned = uint64_t;
    using View = uint64_t;
    std::vector<uint64_t> keys;
    size_t size() const { return keys.size(); }
    View at(size_t i) const { return keys[i]; }
    void push(View key) { keys.push_back(key); }
    uint64_t memory_bytes() const { return keys.capacity() * sizeof(uint64_t); }
  };
  struct TypedKeys {
    using Owned = std::string;
    using View = std::string_view;
    std::string bytes;
    std::vector<uint64_t> ends;  // key i is bytes[ends[i-1], ends[i])
    size_t size() const { return ends.size(); }
    View at(size_t i) const {
      const uint64_t begin = i == 0 ? 0 : ends[i - 1];
      return std::string_view(bytes).substr(begin, ends[i] - begin);
    }
    void push(View key) {
      bytes.append(key);
      ends.push_back(bytes.size());
    }
    uint64_t memory_bytes() const { return bytes.capacity() + ends.capacity() * sizeof(uint64_t); }
  };

  template <class Keys>
  struct Column {
    using Owned = typename Keys::Owned;
    using View = typename Keys::View;
    struct Change {
      Owned key{};
      uint32_t slot = 0;
      bool add = false;
    };
    Keys keys;
    std::vector<uint64_t> starts{0};  // keys.size() + 1 offsets into slots
    std::vector<uint32_t> slots;
    std::vector<Change> overlay;  // net changes against the arrays
    std::vector<Change> staged;   // in the order they were made
    uint64_t live = 0;            // slots of arrays and overlay, staged included

    void commit();
    void fold();
    // Slots under keys [first, last) of the arrays.
    std::span<const uint32_t> group(size_t first, size_t last) const {
      return std::span<const uint32_t>(slots).subspan(starts[first], starts[last] - starts[first]);
    }
    // Arrays and overlay combined for the keys neither below(key) nor
    // above(key) (a contiguous run of keys), ascending.
    template <class Below, class Above>
    SlotList collect(Below below, Above above) const;
    uint64_t memory_bytes() const;
  };

 private:
  void stage_record(uint32_t slot, const MetaValue& properties, bool add);

  using EqualityColumn = Column<TypedKeys>;
  using RangeColumn = Column<OrderKeys>;

  std::map<std::string, EqualityColumn, std::less<>> equality_;
  std::map<std::string, RangeColumn, std::less<>> range_;
};

// Sorted-list helpers shared with filter resolution. Inputs are strictly
// ascending; so are the results.
SlotList intersect_sorted(std::span<const uint32_t> a, std::span<const uint32_t> b);
SlotList subtract_sorted(std::span<const uint32_t> a, std::span<const uint32_t> b);
// Sorts and removes repeats in place.
void sort_unique(SlotList& slots);

}  // namespace lumora
