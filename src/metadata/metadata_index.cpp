#include "metadata/metadata_index.h"

#include <algorithm>
#include <bit>
#include <cmath>

#include "util/byte_io.h"

namespace lumora {

namespace {

constexpr std::string_view kMagic = "M2IX";
constexpr uint64_t kSignBit = uint64_t{1} << 63;

// Adds slot keeping the list strictly ascending. Slots mostly arrive in
// ascending order (new slots are handed out increasing), so appending is the
// common case.
void insert_slot(SlotList& list, uint32_t slot) {
  if (list.empty() || list.back() < slot) {
    list.push_back(slot);
    return;
  }
  auto it = std::lower_bound(list.begin(), list.end(), slot);
  if (it == list.end() || *it != slot) list.insert(it, slot);
}

// Removes slot; true when the list is empty afterwards.
bool erase_slot(SlotList& list, uint32_t slot) {
  auto it = std::lower_bound(list.begin(), list.end(), slot);
  if (it != list.end() && *it == slot) list.erase(it);
  return list.empty();
}

bool strictly_ascending(const SlotList& list) {
  return std::adjacent_find(list.begin(), list.end(),
                            [](uint32_t a, uint32_t b) { return a >= b; }) == list.end();
}

// A u64 count of u32 slots, then the slots; the count is checked against the
// bytes left before anything is allocated.
bool read_slots(ByteReader& in, SlotList& out) {
  uint64_t count;
  std::string_view raw;
  if (!in.get(count) || count == 0 || count > in.remaining() / 4 || !in.take(count * 4, raw)) return false;
  out.resize(static_cast<size_t>(count));
  std::memcpy(out.data(), raw.data(), raw.size());
  return strictly_ascending(out);
}

void write_slots(std::string& out, const SlotList& list) {
  put_le<uint64_t>(out, list.size());
  out.append(reinterpret_cast<const char*>(list.data()), list.size() * sizeof(uint32_t));
}

template <class Map>
std::vector<typename Map::const_pointer> sorted_entries(const Map& map) {
  std::vector<typename Map::const_pointer> out;
  out.reserve(map.size());
  for (const auto& entry : map) out.push_back(&entry);
  std::sort(out.begin(), out.end(), [](auto a, auto b) { return a->first < b->first; });
  return out;
}

}  // namespace

std::optional<std::string> typed_key(const MetaValue& value) {
  switch (value.type()) {
    case MetaValue::value_t::null:
      return std::string("z:");
    case MetaValue::value_t::boolean:
      return std::string(value.get<bool>() ? "b:true" : "b:false");
    case MetaValue::value_t::number_integer:
    case MetaValue::value_t::number_unsigned:
      return "n:" + value.dump();
    case MetaValue::value_t::number_float: {
      double v = value.get<double>();
      if (!std::isfinite(v)) return std::nullopt;
      // -0.0 equals 0.0, so both must land under one key.
      if (v == 0.0) return std::string("n:0.0");
      return "n:" + value.dump();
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

void MetadataIndex::add(uint32_t slot, const MetaValue& properties) {
  for (auto it = properties.begin(); it != properties.end(); ++it) {
    const MetaValue& value = it.value();
    if (auto key = typed_key(value)) {
      auto prop = equality_.find(it.key());
      if (prop == equality_.end()) prop = equality_.emplace(it.key(), KeyLists{}).first;
      auto list = prop->second.find(*key);
      if (list == prop->second.end()) list = prop->second.emplace(std::move(*key), SlotList{}).first;
      insert_slot(list->second, slot);
    }
    if (auto key = order_key(value)) {
      auto prop = range_.find(it.key());
      if (prop == range_.end()) prop = range_.emplace(it.key(), OrderLists{}).first;
      insert_slot(prop->second[*key], slot);
    }
  }
}

void MetadataIndex::remove(uint32_t slot, const MetaValue& properties) {
  for (auto it = properties.begin(); it != properties.end(); ++it) {
    const MetaValue& value = it.value();
    if (auto key = typed_key(value)) {
      auto prop = equality_.find(it.key());
      if (prop != equality_.end()) {
        auto list = prop->second.find(*key);
        if (list != prop->second.end() && erase_slot(list->second, slot)) {
          prop->second.erase(list);
          if (prop->second.empty()) equality_.erase(prop);
        }
      }
    }
    if (auto key = order_key(value)) {
      auto prop = range_.find(it.key());
      if (prop != range_.end()) {
        auto list = prop->second.find(*key);
        if (list != prop->second.end() && erase_slot(list->second, slot)) {
          prop->second.erase(list);
          if (prop->second.empty()) range_.erase(prop);
        }
      }
    }
  }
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

const SlotList* MetadataIndex::equal(std::string_view property, std::string_view key) const {
  auto prop = equality_.find(property);
  if (prop == equality_.end()) return nullptr;
  auto list = prop->second.find(key);
  return list == prop->second.end() ? nullptr : &list->second;
}

std::optional<SlotList> MetadataIndex::equal_any(std::string_view property,
                                                 std::span<const std::string> keys) const {
  auto prop = equality_.find(property);
  if (prop == equality_.end()) return std::nullopt;
  SlotList out;
  size_t lists = 0;
  for (const auto& key : keys) {
    auto list = prop->second.find(key);
    if (list == prop->second.end()) continue;
    out.insert(out.end(), list->second.begin(), list->second.end());
    ++lists;
  }
  if (lists > 1) sort_unique(out);
  return out;
}

std::optional<SlotList> MetadataIndex::range(std::string_view property, std::optional<RangeBound> lower,
                                             std::optional<RangeBound> upper) const {
  auto prop = range_.find(property);
  if (prop == range_.end()) return std::nullopt;
  const OrderLists& lists = prop->second;
  auto it = lists.begin();
  if (lower) it = lower->inclusive ? lists.lower_bound(lower->key) : lists.upper_bound(lower->key);
  SlotList out;
  for (; it != lists.end(); ++it) {
    if (upper && (it->first > upper->key || (it->first == upper->key && !upper->inclusive))) break;
    out.insert(out.end(), it->second.begin(), it->second.end());
  }
  sort_unique(out);
  return out;
}

uint64_t MetadataIndex::equality_entries() const {
  uint64_t total = 0;
  for (const auto& [name, keys] : equality_)
    for (const auto& [key, list] : keys) total += list.size();
  return total;
}

uint64_t MetadataIndex::range_entries() const {
  uint64_t total = 0;
  for (const auto& [name, lists] : range_)
    for (const auto& [key, list] : lists) total += list.size();
  return total;
}

std::string MetadataIndex::encode() const {
  std::string eq;
  put_le<uint64_t>(eq, equality_.size());
  for (const auto* prop : sorted_entries(equality_)) {
    put_bytes(eq, prop->first);
    put_le<uint64_t>(eq, prop->second.size());
    for (const auto* key : sorted_entries(prop->second)) {
      put_bytes(eq, key->first);
      write_slots(eq, key->second);
    }
  }
  std::string rng;
  put_le<uint64_t>(rng, range_.size());
  for (const auto* prop : sorted_entries(range_)) {
    put_bytes(rng, prop->first);
    put_le<uint64_t>(rng, prop->second.size());
    for (const auto& [key, list] : prop->second) {
      put_le<uint64_t>(rng, key);
      write_slots(rng, list);
    }
  }
  std::string out(kMagic);
  put_bytes(out, eq);
  put_bytes(out, rng);
  return out;
}

std::optional<MetadataIndex> MetadataIndex::decode(std::string_view bytes) {
  if (bytes.size() < kMagic.size() || bytes.substr(0, kMagic.size()) != kMagic) return std::nullopt;
  ByteReader file(bytes.substr(kMagic.size()));
  std::string_view eq_block, range_block;
  if (!file.get_bytes(eq_block) || !file.get_bytes(range_block) || file.remaining() != 0) return std::nullopt;

  MetadataIndex index;
  ByteReader eq(eq_block);
  uint64_t props;
  if (!eq.get(props)) return std::nullopt;
  // Every property takes at least 16 bytes, so a count larger than that
  // allows is damage, caught before the loop can run long.
  if (props > eq.remaining() / 16) return std::nullopt;
  for (uint64_t p = 0; p < props; ++p) {
    std::string_view name;
    uint64_t keys;
    if (!eq.get_bytes(name) || !eq.get(keys) || keys == 0 || keys > eq.remaining() / 20) return std::nullopt;
    auto [prop, fresh] = index.equality_.emplace(std::string(name), KeyLists{});
    if (!fresh) return std::nullopt;
    for (uint64_t k = 0; k < keys; ++k) {
      std::string_view key;
      SlotList list;
      if (!eq.get_bytes(key) || !read_slots(eq, list)) return std::nullopt;
      if (!prop->second.emplace(std::string(key), std::move(list)).second) return std::nullopt;
    }
  }
  if (eq.remaining() != 0) return std::nullopt;

  ByteReader rng(range_block);
  if (!rng.get(props) || props > rng.remaining() / 16) return std::nullopt;
  for (uint64_t p = 0; p < props; ++p) {
    std::string_view name;
    uint64_t entries;
    if (!rng.get_bytes(name) || !rng.get(entries) || entries == 0 || entries > rng.remaining() / 20) {
      return std::nullopt;
    }
    auto [prop, fresh] = index.range_.emplace(std::string(name), OrderLists{});
    if (!fresh) return std::nullopt;
    for (uint64_t e = 0; e < entries; ++e) {
      uint64_t key;
      SlotList list;
      if (!rng.get(key) || !read_slots(rng, list)) return std::nullopt;
      if (!prop->second.emplace(key, std::move(list)).second) return std::nullopt;
    }
  }
  if (rng.remaining() != 0) return std::nullopt;
  return index;
}

bool MetadataIndex::operator==(const MetadataIndex& other) const {
  return equality_ == other.equality_ && range_ == other.range_;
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
