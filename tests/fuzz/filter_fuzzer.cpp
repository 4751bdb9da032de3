// The filter language. The input is the JSON text of a filter, optionally
// followed by a NUL byte and a JSON array of properties objects to match it
// against (a fixed set otherwise). Values are first brought to what the
// Python binding can hand over: no non-finite floats (they become null) and
// integers within int64 (larger ones become floats).
//
// Besides parsing and matching, the target checks that whenever the indexes
// answer a filter, the answer is exactly the set full evaluation gives.
#include <cmath>
#include <cstdint>
#include <limits>
#include <vector>

#include "fuzz_support.h"
#include "metadata/filter.h"
#include "metadata/metadata_index.h"
#include "metadata/vector_metadata.h"

using namespace lumora;

namespace {

// Deeper than anything the binding converts within Python's default
// recursion limit.
constexpr size_t kMaxInputDepth = 1000;
constexpr size_t kMaxRecords = 64;

void as_from_python(MetaValue& v) {
  if (v.is_number_float() && !std::isfinite(v.get<double>())) {
    v = nullptr;
  } else if (v.is_number_unsigned() && v.get<uint64_t>() > uint64_t{std::numeric_limits<int64_t>::max()}) {
    v = static_cast<double>(v.get<uint64_t>());
  } else if (v.is_structured()) {
    for (auto& child : v) as_from_python(child);
  }
}

std::vector<MetaValue> default_records() {
  const char* texts[] = {
      R"({"group": 1, "year": 2001, "score": 0.5, "tag": "a", "nested": {"k": [1, null, true]}})",
      R"({"group": 2, "year": 2002.0, "score": -0.0, "tag": "b", "list": ["a", 1, 1.0]})",
      R"({"group": 1, "tag": null, "flag": false, "score": 1e300})",
      R"({"year": "2001", "group": [1, 2], "nested": {"k": "x"}})",
      R"({})",
  };
  std::vector<MetaValue> out;
  for (const char* t : texts) out.push_back(MetaValue::parse(t));
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view input = fuzz::as_text(data, size);
  size_t nul = input.find('\0');
  auto filter_json = parse_json_limited(input.substr(0, nul), kMaxInputDepth);
  if (!filter_json || !filter_json->is_object()) return 0;
  as_from_python(*filter_json);

  std::vector<MetaValue> records;
  if (nul != std::string_view::npos) {
    auto list = parse_json_limited(input.substr(nul + 1), kMaxInputDepth);
    if (list && list->is_array()) {
      for (auto& r : *list) {
        if (r.is_object() && records.size() < kMaxRecords) records.push_back(std::move(r));
      }
    }
    for (auto& r : records) as_from_python(r);
  }
  if (records.empty()) records = default_records();

  auto filter = Filter::parse(*filter_json);
  if (!filter) {
    FUZZ_REQUIRE(!filter.error().message.empty());
    return 0;
  }

  // Slots 0..records-1 hold the records; two more have none (empty
  // properties, as the store treats them).
  MetadataIndex index;
  for (size_t s = 0; s < records.size(); ++s) index.add(static_cast<uint32_t>(s), records[s]);
  index.commit();
  const MetaValue empty = MetaValue::object();
  auto props_of = [&](uint32_t s) -> const MetaValue& { return s < records.size() ? records[s] : empty; };
  const uint32_t slots = static_cast<uint32_t>(records.size() + 2);

  for (uint32_t step : {1u, 2u}) {
    SlotList candidates, expected;
    for (uint32_t s = 0; s < slots; s += step) {
      candidates.push_back(s);
      if (filter->matches(props_of(s))) expected.push_back(s);
    }
    auto resolved = filter->resolve_by_index(index, candidates);
    if (resolved) FUZZ_REQUIRE(*resolved == expected);
  }
  return 0;
}
