#include "metadata/metadata_index.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstring>
#include <optional>

#include "metadata/compact_json.h"
#include "util/byte_io.h"
#include "util/error.h"

namespace lumora {

namespace {

constexpr std::string_view kMagic = "M2IX";
constexpr uint64_t kSignBit = uint64_t{1} << 63;
// The overlay is folded into the arrays past max(kMinOverlay,
// sqrt(entries x kFoldBatch)): the cost of merging a batch into the overlay
// (its length) then balances the batch's share of the folds.
constexpr uint64_t kMinOverlay = 4096;
constexpr uint64_t kFoldBatch = 4096;

// A function object rather than a function, so that the sorts inline it.
struct ChangeLess {
  template <class Change>
  bool operator()(const Change& a, const Change& b) const {
    return a.key < b.key || (a.key == b.key && a.slot < b.slot);
  }
};
constexpr ChangeLess change_less;

void write_key(std::string& out, std::string_view key) { put_bytes(out, key); }
void write_key(std::string& out, uint64_t key) { put_le<uint64_t>(out, key); }
bool read_key(ByteReader& in, std::string_view& key) { return in.get_bytes(key); }
bool read_key(ByteReader& in, uint64_t& key) { return in.get(key); }

// A u64 count of u32 slots, strictly ascending, appended to out; the count
// is checked against the bytes left before anything is allocated.
bool read_slots(ByteReader& in, std::vector<uint32_t>& out) {
  uint64_t count;
  std::string_view raw;
  if (!in.get(count) || count == 0 || count > in.remaining() / 4 || !in.take(count * 4, raw)) return false;
  const size_t from = out.size();
  out.resize(from + static_cast<size_t>(count));
  std::memcpy(out.data() + from, raw.data(), raw.size());
  return std::adjacent_find(out.begin() + static_cast<ptrdiff_t>(from), out.end(),
                            [](uint32_t a, uint32_t b) { return a >= b; }) == out.end();
}

// One column of metadata.idx: u64 keys, then each key with its slots. Keys
// must be strictly ascending.
template <class Keys>
bool read_column(ByteReader& in, MetadataIndex::Column<Keys>& col) {
  uint64_t keys;
  // Every key takes at least 20 bytes (an 8-byte key or length, a count and
  // one slot), so a larger count is damage, caught before reserving.
  if (!in.get(keys) || keys == 0 || keys > in.remaining() / 20) return false;
  col.starts.reserve(static_cast<size_t>(keys) + 1);
  for (uint64_t k = 0; k < keys; ++k) {
    typename Keys::View key{};
    if (!read_key(in, key)) return false;
    if (k > 0 && !(col.keys.at(static_cast<size_t>(k - 1)) < key)) return false;
    col.keys.push(key);
    if (!read_slots(in, col.slots)) return false;
    col.starts.push_back(col.slots.size());
  }
  col.live = col.slots.size();
  col.slots.shrink_to_fit();
  return true;
}

template <class Keys>
void write_column(std::string& out, const MetadataIndex::Column<Keys>& column) {
  const MetadataIndex::Column<Keys>* col = &column;
  std::optional<MetadataIndex::Column<Keys>> folded;
  if (!column.overlay.empty() || !column.staged.empty()) {
    folded = column;
    folded->commit();
    folded->fold();
    col = &*folded;
  }
  put_le<uint64_t>(out, col->keys.size());
  for (size_t k = 0; k < col->keys.size(); ++k) {
    write_key(out, col->keys.at(k));
    const auto slots = col->group(k, k + 1);
    put_le<uint64_t>(out, slots.size());
    out.append(reinterpret_cast<const char*>(slots.data()), slots.size() * sizeof(uint32_t));
  }
}

template <class Map, class Key>
void stage(Map& columns, std::string_view property, Key&& key, uint32_t slot, bool add) {
  auto col = columns.find(property);
  if (col == columns.end()) col = columns.emplace(std::string(property), typename Map::mapped_type{}).first;
  col->second.staged.push_back({std::forward<Key>(key), slot, add});
  if (add) {
    ++col->second.live;
  } else {
    --col->second.live;
  }
}

template <class Map>
void commit_columns(Map& columns) {
  for (auto it = columns.begin(); it != columns.end();) {
    it->second.commit();
    it = it->second.live == 0 ? columns.erase(it) : std::next(it);
  }
}

template <class Map>
uint64_t entries_of(const Map& columns) {
  uint64_t total = 0;
  for (const auto& [name, col] : columns) total += col.live;
  return total;
}

}  // namespace

template <class Keys>
void MetadataIndex::Column<Keys>::commit() {
  if (staged.empty()) return;
  std::stable_sort(staged.begin(), staged.end(), change_less);
  std::vector<Change> merged;
  merged.reserve(overlay.size() + staged.size());
  size_t i = 0, j = 0;
  while (i < overlay.size() || j < staged.size()) {
    if (j == staged.size() || (i < overlay.size() && change_less(overlay[i], staged[j]))) {
      merged.push_back(std::move(overlay[i++]));
      continue;
    }
    size_t k = j + 1;
    while (k < staged.size() && staged[k].slot == staged[j].slot && staged[k].key == staged[j].key) ++k;
    // Whether the arrays hold the pair: the overlay says so when it has a
    // change for it; otherwise the first staged change was made against
    // the arrays themselves (a removal of a pair they hold, an addition of
    // one they lack).
    bool in_arrays;
    if (i < overlay.size() && overlay[i].slot == staged[j].slot && overlay[i].key == staged[j].key) {
      in_arrays = !overlay[i++].add;
    } else {
      in_arrays = !staged[j].add;
    }
    // The last change decides; none is kept when it restores the arrays.
    if (staged[k - 1].add != in_arrays) merged.push_back(std::move(staged[k - 1]));
    j = k;
  }
  overlay = std::move(merged);
  staged = {};  // a bulk load's staging would otherwise stay allocated
  const uint64_t limit =
      std::max<uint64_t>(kMinOverlay, static_cast<uint64_t>(std::sqrt(double(slots.size()) * kFoldBatch)));
  if (overlay.size() > limit) fold();
}

template <class Keys>
void MetadataIndex::Column<Keys>::fold() {
  Keys new_keys;
  std::vector<uint64_t> new_starts{0};
  std::vector<uint32_t> new_slots;
  new_slots.reserve(live);
  size_t k = 0, o = 0;
  while (k < keys.size() || o < overlay.size()) {
    const bool take_base = k < keys.size() && (o == overlay.size() || !(View(overlay[o].key) < keys.at(k)));
    const View key = take_base ? keys.at(k) : View(overlay[o].key);
    const std::span<const uint32_t> base =
        take_base ? group(k, k + 1) : std::span<const uint32_t>();
    size_t end = o;
    while (end < overlay.size() && View(overlay[end].key) == key) ++end;
    // The group minus the overlay's removals, plus its additions.
    const size_t before = new_slots.size();
    size_t b = 0;
    for (size_t c = o; c < end; ++c) {
      const uint32_t slot = overlay[c].slot;
      while (b < base.size() && base[b] < slot) new_slots.push_back(base[b++]);
      if (overlay[c].add) {
        new_slots.push_back(slot);
      } else if (b < base.size() && base[b] == slot) {
        ++b;
      }
    }
    new_slots.insert(new_slots.end(), base.begin() + static_cast<ptrdiff_t>(b), base.end());
    if (new_slots.size() > before) {
      new_keys.push(key);
      new_starts.push_back(new_slots.size());
    }
    if (take_base) ++k;
    o = end;
  }
  keys = std::move(new_keys);
  starts = std::move(new_starts);
  slots = std::move(new_slots);
  overlay.clear();
  overlay.shrink_to_fit();
}

template <class Keys>
template <class Below, class Above>
SlotList MetadataIndex::Column<Keys>::collect(Below below, Above above) const {
  LUMORA_CHECK(staged.empty(), "metadata index read with uncommitted changes");
  // Keys [first, last) of the arrays lie in the range.
  auto first_not = [&](auto pred) {
    size_t lo = 0, hi = keys.size();
    while (lo < hi) {
      const size_t mid = lo + (hi - lo) / 2;
      if (pred(keys.at(mid))) {
        lo = mid + 1;
      } else {
        hi = mid;
      }
    }
    return lo;
  };
  const size_t first = first_not(below);
  const size_t last = std::max(first, first_not([&](View key) { return !above(key); }));
  const auto base = group(first, last);
  SlotList out(base.begin(), base.end());
  if (last - first > 1) std::sort(out.begin(), out.end());
  auto from = std::partition_point(overlay.begin(), overlay.end(), [&](const Change& c) { return below(View(c.key)); });
  SlotList added, removed;
  for (; from != overlay.end() && !above(View(from->key)); ++from) (from->add ? added : removed).push_back(from->slot);
  if (!removed.empty()) {
    sort_unique(removed);
    out = subtract_sorted(out, removed);
  }
  if (!added.empty()) {
    out.insert(out.end(), added.begin(), added.end());
    sort_unique(out);
  }
  return out;
}

template <class Keys>
uint64_t MetadataIndex::Column<Keys>::memory_bytes() const {
  return keys.memory_bytes() + starts.capacity() * sizeof(uint64_t) + slots.capacity() * sizeof(uint32_t) +
         (overlay.capacity() + staged.capacity()) * sizeof(Change);
}

std::optional<std::string> typed_key(const MetaValue& value) {
  switch (value.type()) {
    case MetaValue::value_t::null:
      return std::string("z:");
    case MetaValue::value_t::boolean:
      return std::string(value.get<bool>() ? "b:true" : "b:false");
    case MetaValue::value_t::number_integer:
    case MetaValue::value_t::number_unsigned:
      return "n:" + compact_json(value);
    case MetaValue::value_t::number_float: {
      double v = value.get<double>();
      if (!std::isfinite(v)) return std::nullopt;
      // -0.0 equals 0.0, so both must land under one key.
      if (v == 0.0) return std::string("n:0.0");
      return "n:" + compact_json(value);
    }
    case MetaValue::value_t::string:
      return "s:" + value.get_ref<const std::string&>();
    default:
      return std::nullopt;
  }
}

uint64_t order_key_of(double value) {
  if (value == 0.0) value = 0.0;  // -0.0 sorts with 0.0, as it compares
  uint64_t bits = std::bit_cast<uint64_t>(value);
  return (bits & kSignBit) != 0 ? ~bits : bits | kSignBit;
}

std::optional<uint64_t> order_key(const MetaValue& value) {
  double v;
  switch (value.type()) {
    case MetaValue::value_t::number_integer: v = static_cast<double>(value.get<int64_t>()); break;
    case MetaValue::value_t::number_unsigned: v = static_cast<double>(value.get<uint64_t>()); break;
    case MetaValue::value_t::number_float: v = value.get<double>(); break;
    default: return std::nullopt;
  }
  if (!std::isfinite(v)) return std::nullopt;
  return order_key_of(v);
}

void MetadataIndex::stage_record(uint32_t slot, const MetaValue& properties, bool add) {
  static const MetaValue kNull;
  for (auto it = properties.begin(); it != properties.end(); ++it) {
    // A non-finite number is stored as null (JSON has no other form for
    // it), so it is indexed as the null the record reads back with.
    const MetaValue& value = it.value().is_number_float() && !std::isfinite(it.value().get<double>()) ? kNull : it.value();
    if (auto key = typed_key(value)) stage(equality_, it.key(), std::move(*key), slot, add);
    if (auto key = order_key(value)) stage(range_, it.key(), *key, slot, add);
  }
}

void MetadataIndex::commit() {
  commit_columns(equality_);
  commit_columns(range_);
}

void MetadataIndex::clear() {
  equality_.clear();
  range_.clear();
}

bool MetadataIndex::has_equality_property(std::string_view property) const {
  return equality_.find(property) != equality_.end();
}

bool MetadataIndex::has_range_property(std::string_view property) const {
  return range_.find(property) != range_.end();
}

SlotList MetadataIndex::equal(std::string_view property, std::string_view key) const {
  auto col = equality_.find(property);
  if (col == equality_.end()) return {};
  return col->second.collect([&](std::string_view k) { return k < key; },
                             [&](std::string_view k) { return k > key; });
}

std::optional<SlotList> MetadataIndex::equal_any(std::string_view property,
                                                 std::span<const std::string> keys) const {
  if (!has_equality_property(property)) return std::nullopt;
  SlotList out;
  size_t lists = 0;
  for (const auto& key : keys) {
    SlotList list = equal(property, key);
    if (list.empty()) continue;
    out.insert(out.end(), list.begin(), list.end());
    ++lists;
  }
  if (lists > 1) sort_unique(out);
  return out;
}

std::optional<SlotList> MetadataIndex::range(std::string_view property, std::optional<RangeBound> lower,
                                             std::optional<RangeBound> upper) const {
  auto col = range_.find(property);
  if (col == range_.end()) return std::nullopt;
  auto below = [&](uint64_t k) { return lower && (k < lower->key || (k == lower->key && !lower->inclusive)); };
  auto above = [&](uint64_t k) { return upper && (k > upper->key || (k == upper->key && !upper->inclusive)); };
  return col->second.collect(below, above);
}

uint64_t MetadataIndex::equality_entries() const { return entries_of(equality_); }

uint64_t MetadataIndex::range_entries() const { return entries_of(range_); }

uint64_t MetadataIndex::memory_bytes() const {
  uint64_t total = 0;
  for (const auto& [name, col] : equality_) total += name.capacity() + col.memory_bytes();
  for (const auto& [name, col] : range_) total += name.capacity() + col.memory_bytes();
  return total;
}

namespace {

// A block of metadata.idx: the properties with their columns. Columns
// emptied by staged changes are left out, as commit would drop them.
template <class Map>
std::string write_block(const Map& columns) {
  std::string out;
  uint64_t props = 0;
  for (const auto& [name, col] : columns) props += col.live > 0;
  put_le<uint64_t>(out, props);
  for (const auto& [name, col] : columns) {
    if (col.live == 0) continue;
    put_bytes(out, name);
    write_column(out, col);
  }
  return out;
}

}  // namespace

std::string MetadataIndex::encode() const {
  std::string out(kMagic);
  put_bytes(out, write_block(equality_));
  put_bytes(out, write_block(range_));
  return out;
}

namespace {

// A block of metadata.idx: u64 properties, each a name (strictly ascending)
// and its column.
template <class Map>
bool read_block(std::string_view block, Map& columns) {
  ByteReader in(block);
  uint64_t props;
  // Every property takes at least 16 bytes, so a count larger than that
  // allows is damage, caught before the loop can run long.
  if (!in.get(props) || props > in.remaining() / 16) return false;
  std::string_view previous;
  for (uint64_t p = 0; p < props; ++p) {
    std::string_view name;
    if (!in.get_bytes(name) || (p > 0 && !(previous < name))) return false;
    previous = name;
    auto col = columns.emplace_hint(columns.end(), std::string(name), typename Map::mapped_type{});
    if (!read_column(in, col->second)) return false;
  }
  return in.remaining() == 0;
}

}  // namespace

std::optional<MetadataIndex> MetadataIndex::decode(std::string_view bytes) {
  if (bytes.size() < kMagic.size() || bytes.substr(0, kMagic.size()) != kMagic) return std::nullopt;
  ByteReader file(bytes.substr(kMagic.size()));
  std::string_view eq_block, range_block;
  if (!file.get_bytes(eq_block) || !file.get_bytes(range_block) || file.remaining() != 0) return std::nullopt;
  MetadataIndex index;
  if (!read_block(eq_block, index.equality_) || !read_block(range_block, index.range_)) return std::nullopt;
  return index;
}

SlotList intersect_sorted(std::span<const uint32_t> a, std::span<const uint32_t> b) {
  if (a.size() > b.size()) std::swap(a, b);
  SlotList out;
  out.reserve(a.size());
  // A short list against a long one: binary search through the long one,
  // never going back. Comparable sizes: a plain merge.
  if (a.size() * 16 < b.size()) {
    auto from = b.begin();
    for (uint32_t s : a) {
      from = std::lower_bound(from, b.end(), s);
      if (from == b.end()) break;
      if (*from == s) out.push_back(s);
    }
    return out;
  }
  std::set_intersection(a.begin(), a.end(), b.begin(), b.end(), std::back_inserter(out));
  return out;
}

SlotList subtract_sorted(std::span<const uint32_t> a, std::span<const uint32_t> b) {
  SlotList out;
  out.reserve(a.size());
  std::set_difference(a.begin(), a.end(), b.begin(), b.end(), std::back_inserter(out));
  return out;
}

void sort_unique(SlotList& slots) {
  std::sort(slots.begin(), slots.end());
  slots.erase(std::unique(slots.begin(), slots.end()), slots.end());
}

}  // namespace lumora
