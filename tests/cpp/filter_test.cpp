/*
 * Tests the metadata filter language: validation messages, the nesting limit, matching rules,
 * dotted-path lookup, which filter shapes the metadata index can answer, and what the index
 * returns for them. Most tests are tables of cases that each go through Filter::parse and then
 * matches, index_resolvable or resolve_by_index. A differential test then builds random
 * MetadataStores through apply. It runs seeded random filters through Filter::matches,
 * resolve_by_index and select_slots, and checks each against a reference evaluator (ref_equal,
 * ref_path, ref_compare, ref_matches) written in this file. The last test checks select_slots on
 * 100 000 slots for order and for the rule on slots without a record.
 */
#include "metadata/filter.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <random>
#include <string>
#include <vector>

#include "metadata/metadata_store.h"
#include "test_support.h"
#include "util/format.h"

namespace lumora {
namespace {

using testing_support::TempDir;
using json = MetaValue;

// json is an alias for MetaValue, so every helper here parses into and works on the engine's own
// value type.
json J(const char* text) { return json::parse(text); }

// On rejection this records a failure carrying the parser's message and returns a default Filter
// so the test can go on. gtest evaluates the streamed message only on failure, so f.error() is
// read only when there is no value.
Filter parse_ok(const json& filter) {
  auto f = Filter::parse(filter);
  EXPECT_TRUE(f.has_value()) << filter.dump() << ": " << f.error().message;
  return f.has_value() ? *f : Filter();
}

// A filter nested `levels` deep in "$and", with a condition at the bottom.
json nested_and(int levels) {
  // Each pass wraps the previous filter as the only element of an "$and" array. Levels 0 gives
  // {"x": 1}; levels 2 gives {"$and": [{"$and": [{"x": 1}]}]}.
  json f = J(R"({"x": 1})");
  for (int i = 0; i < levels; ++i) f = json{{"$and", json::array({f})}};
  return f;
}

// Each case goes through both validate_filter and Filter::parse, and both must agree: either both
// accept it, or both reject it with exactly the listed message.
TEST(Filter, ValidationMessages) {
  struct Case {
    const char* filter;
    const char* message;  // empty: valid
  };
  const Case cases[] = {
      {R"({"$foo": 1})", "unknown top-level filter operator '$foo'"},
      {R"({"x": {"$regex": "a"}})", "unknown filter operator '$regex' on field 'x'"},
      {R"({"x": {"y": 1}})", "unknown filter operator 'y' on field 'x'"},
      {R"({"$and": [{"a": 1}, {"$or": [{"b": {"$in": [1]}}, {"$nope": 2}]}]})",
       "unknown top-level filter operator '$nope'"},
      {R"({"$or": [{"x": {"$eq": 1, "$bad": 2}}]})", "unknown filter operator '$bad' on field 'x'"},
      // Not validated: elements that are not objects, and non-array values.
      {R"({"$and": [1, "x", {"a": 1}]})", ""},
      {R"({"$or": {"$nope": 1}})", ""},
      // Operand shapes are not checked; they simply never match.
      {R"({"x": {"$exists": "yes", "$in": 3, "$gt": [1]}})", ""},
      {R"({"x": {}})", ""},
      {R"({"x": {"$eq": {"$foo": 1}}})", ""},
      {R"({"a.b.c": [1, {"$x": 2}]})", ""},
  };
  for (const auto& c : cases) {
    auto st = validate_filter(J(c.filter));
    auto parsed = Filter::parse(J(c.filter));
    // An empty message string marks a valid case, so testing its first character is enough.
    if (*c.message == '\0') {
      EXPECT_TRUE(st.has_value()) << c.filter << ": " << st.error().message;
      EXPECT_TRUE(parsed.has_value()) << c.filter;
    } else {
      // ASSERT, not EXPECT: reading error() or the message below is only meaningful when the
      // result holds no value.
      ASSERT_FALSE(st.has_value()) << c.filter;
      EXPECT_EQ(st.error().message, c.message);
      ASSERT_FALSE(parsed.has_value()) << c.filter;
      EXPECT_EQ(parsed.error().message, c.message);
    }
  }
}

TEST(Filter, NestingLimit) {
  EXPECT_TRUE(Filter::parse(nested_and(32)).has_value());
  auto deep = Filter::parse(nested_and(33));
  ASSERT_FALSE(deep.has_value());
  EXPECT_EQ(deep.error().message, "filter nesting exceeds MAX_FILTER_DEPTH (32); reduce $and/$or nesting");
  // "$or" levels count the same way, mixed with "$and".
  json f = J(R"({"x": 1})");
  // Even i wraps in "$or", odd i in "$and". Each array also holds the number 5 ahead of the nested
  // filter, so a non-object element must not stop the depth count; 33 levels must still fail.
  for (int i = 0; i < 33; ++i) f = json{{i % 2 ? "$and" : "$or", json::array({J("5"), f})}};
  EXPECT_FALSE(Filter::parse(f).has_value());
  // The innermost level of 32 still matches.
  EXPECT_TRUE(parse_ok(nested_and(32)).matches(J(R"({"x": 1})")));
  EXPECT_FALSE(parse_ok(nested_and(32)).matches(J(R"({"x": 2})")));
}

// Each row is one filter, one property object and the expected outcome of matches. Rows are
// grouped by rule: ranges, strict equality, string order, whole-value comparison of arrays and
// objects, missing fields, substrings, logical edge cases and dotted paths.
TEST(Filter, Matching) {
  struct Case {
    const char* filter;
    const char* properties;
    bool expected;
  };
  const Case cases[] = {
      // Ranges over numbers of either kind, never strings.
      {R"({"year": {"$gte": 2020, "$lt": 2024}})", R"({"year": 2020})", true},
      {R"({"year": {"$gte": 2020, "$lt": 2024}})", R"({"year": 2023.5})", true},
      {R"({"year": {"$gte": 2020, "$lt": 2024}})", R"({"year": 2024})", false},
      {R"({"year": {"$gte": 2020, "$lt": 2024}})", R"({"year": "2021"})", false},
      {R"({"year": {"$gt": 1}})", R"({})", false},
      // Strict equality: integer and float never equal; signed and unsigned do.
      {R"({"price": 10})", R"({"price": 10.0})", false},
      {R"({"price": {"$gte": 10, "$lte": 10}})", R"({"price": 10.0})", true},
      {R"({"price": {"$eq": 10}})", R"({"price": 10})", true},
      {R"({"price": -0.0})", R"({"price": 0.0})", true},
      {R"({"flag": true})", R"({"flag": 1})", false},
      {R"({"v": null})", R"({"v": null})", true},
      {R"({"v": null})", R"({})", false},
      // Strings compare byte-wise; a proper prefix is smaller.
      {R"({"name": {"$gt": "b"}})", R"({"name": "ba"})", true},
      {R"({"name": {"$gt": "b"}})", R"({"name": "c"})", true},
      {R"({"name": {"$gt": "b"}})", R"({"name": "b"})", false},
      {R"({"name": {"$gt": "b"}})", R"({"name": "B"})", false},
      {R"({"name": {"$lt": "\u00e9"}})", R"({"name": "z"})", true},
      {R"({"name": {"$lte": 3}})", R"({"name": "1"})", false},
      // Arrays and objects compare as a whole.
      {R"({"tags": "a"})", R"({"tags": ["a", "b"]})", false},
      {R"({"tags": ["a", "b"]})", R"({"tags": ["a", "b"]})", true},
      {R"({"tags": ["a", "b"]})", R"({"tags": ["b", "a"]})", false},
      {R"({"tags": {"$eq": [1, 2.0]}})", R"({"tags": [1, 2]})", false},
      {R"({"o": {"$eq": {"k": 1}}})", R"({"o": {"k": 1}})", true},
      {R"({"o": {"$eq": {"k": 1}}})", R"({"o": {"k": 1, "j": 2}})", false},
      {R"({"o": {"$in": [{"k": [1]}]}})", R"({"o": {"k": [1]}})", true},
      // Existence, inequality and membership with missing fields.
      {R"({"x": {"$exists": false}})", R"({"y": 1})", true},
      {R"({"x": {"$exists": false}})", R"({"x": null})", false},
      {R"({"x": {"$exists": true}})", R"({"x": null})", true},
      {R"({"x": {"$exists": 1}})", R"({"x": 1})", false},
      {R"({"x": {"$ne": 1}})", R"({})", true},
      {R"({"x": {"$ne": 1}})", R"({"x": 1.0})", true},
      {R"({"x": {"$ne": 1}})", R"({"x": 1})", false},
      {R"({"x": {"$in": [1, "a"]}})", R"({"x": "a"})", true},
      {R"({"x": {"$in": []}})", R"({"x": 1})", false},
      {R"({"x": {"$in": 1}})", R"({"x": 1})", false},
      {R"({"x": {"$nin": [1]}})", R"({})", true},
      {R"({"x": {"$nin": [1]}})", R"({"x": 1})", false},
      {R"({"x": {"$nin": "1"}})", R"({})", false},
      // Substrings: case-sensitive, strings only.
      {R"({"d": {"$contains": "ell"}})", R"({"d": "hello"})", true},
      {R"({"d": {"$contains": "ELL"}})", R"({"d": "hello"})", false},
      {R"({"d": {"$contains": ""}})", R"({"d": ""})", true},
      {R"({"d": {"$contains": "1"}})", R"({"d": 1})", false},
      {R"({"d": {"$contains": "a"}})", R"({"d": ["a"]})", false},
      // Empty conditions and logical edge cases.
      {R"({"x": {}})", R"({})", true},
      {R"({})", R"({})", true},
      {R"({"$or": []})", R"({"x": 1})", false},
      {R"({"$and": []})", R"({})", true},
      {R"({"$and": 5})", R"({})", false},
      {R"({"$and": [{"x": 1}, 7]})", R"({"x": 1})", false},
      {R"({"$or": [7, {"x": 1}]})", R"({"x": 1})", true},
      {R"({"$or": [7]})", R"({"x": 1})", false},
      {R"({"$or": [{"x": 2}, {"$and": [{"y": {"$gt": 1}}, {"x": 1}]}]})", R"({"x": 1, "y": 2})", true},
      // Dotted paths go into nested objects only.
      {R"({"a.b": 1})", R"({"a": {"b": 1}})", true},
      {R"({"a.b": 1})", R"({"a.b": 1})", false},
      {R"({"a.b": {"$exists": false}})", R"({"a": [{"b": 1}]})", true},
      {R"({"a..b": 1})", R"({"a": {"": {"b": 1}}})", true},
      {R"({"": 1})", R"({"": 1})", true},
  };
  for (const auto& c : cases) {
    Filter f = parse_ok(J(c.filter));
    EXPECT_EQ(f.matches(J(c.properties)), c.expected) << c.filter << " on " << c.properties;
  }
}

// The props hold both a nested "a" -> "b" and a literal key "a.b" holding 9. The table shows "a.b"
// reaches the nested object and never the literal key, array elements are not reached by "0", and
// "a." and "" resolve to nothing.
TEST(Filter, ResolvePath) {
  json props = J(R"({"a": {"b": {"c": 3}, "x": [1]}, "a.b": 9, "n": null})");
  struct Case {
    const char* path;
    const char* expected;  // nullptr: missing
  };
  const Case cases[] = {
      {"a.b.c", "3"}, {"a.b", R"({"c": 3})"}, {"n", "null"}, {"a.b.c.d", nullptr},
      {"a.x.0", nullptr}, {"missing", nullptr}, {"a.", nullptr}, {"", nullptr},
  };
  for (const auto& c : cases) {
    const MetaValue* v = resolve_path(props, c.path);
    if (c.expected == nullptr) {
      EXPECT_EQ(v, nullptr) << c.path;
    } else {
      // ASSERT_NE stops the case before the dereference on the next line.
      ASSERT_NE(v, nullptr) << c.path;
      EXPECT_EQ(*v, J(c.expected)) << c.path;
    }
  }
}

// In this table, resolvable shapes are equality, "$in", "$nin" or numeric ranges on top-level
// fields, plus an "$or" of equalities on a single field. Mixing operators on one field, mixing
// fields, non-numeric range bounds, array or object operands, and dotted paths all fall outside.
TEST(Filter, IndexShapes) {
  struct Case {
    const char* filter;
    bool resolvable;
  };
  const Case cases[] = {
      {R"({"a": 1, "b": {"$eq": "x"}, "c": null})", true},
      {R"({"a": {"$in": [1, "x", true]}})", true},
      {R"({"a": {"$nin": []}})", true},
      {R"({"$or": [{"a": 1}, {"a": {"$eq": 2.5}}]})", true},
      {R"({"a": {"$gt": 1, "$lte": 9.5}})", true},
      {R"({"a": {"$lt": -3}})", true},
      // Outside the shapes.
      {R"({})", false},
      {R"({"a": {"$in": []}})", false},
      {R"({"a": {"$eq": 1, "$ne": 2}})", false},
      {R"({"a": 1, "$or": [{"a": 1}]})", false},
      {R"({"$or": [{"a": 1}, {"b": 1}]})", false},
      {R"({"$or": []})", false},
      {R"({"a": {"$gt": "x"}})", false},
      {R"({"a": {"$gt": true}})", false},
      {R"({"a": {"$gt": 1, "$exists": true}})", false},
      {R"({"a": 1, "b": {"$gt": 1}})", false},
      // No typed key for the operand: the index cannot find equal records.
      {R"({"a": [1]})", false},
      {R"({"a": {"$in": [1, [1]]}})", false},
      {R"({"a": {"$nin": [{"k": 1}]}})", false},
      {R"({"$or": [{"a": 1}, {"a": [1]}]})", false},
      // Paths into nested objects are not in the top-level indexes.
      {R"({"a.b": 1})", false},
      {R"({"a.b": {"$in": [1]}})", false},
      {R"({"a.b": {"$gte": 1}})", false},
      {R"({"$or": [{"a.b": 1}]})", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(parse_ok(J(c.filter)).index_resolvable(), c.resolvable) << c.filter;
  }
}

// All records are added first and commit is called once, before any test queries the index.
MetadataIndex index_of(const std::vector<std::pair<uint32_t, const char*>>& records) {
  MetadataIndex index;
  for (const auto& [slot, props] : records) index.add(slot, J(props));
  index.commit();
  return index;
}

// Slots 4 and 6 have no record. Integer 2 and float 2.0 are separate equality keys, but ranges
// cover both kinds. {"a": 0.0} finds only slot 3 (-0.0), not slot 5 (integer 0). With both "$gte":
// 0 and "$gt": 0, the stricter bound wins, which drops slots 3 and 5.
TEST(Filter, ResolveByIndex) {
  MetadataIndex index = index_of({
      {0, R"({"a": 2, "s": "x"})"},
      {1, R"({"a": 2.0, "s": "y"})"},
      {2, R"({"a": 3, "s": "x", "b": true})"},
      {3, R"({"a": -0.0})"},
      {5, R"({"a": 0, "s": "x"})"},
  });
  const std::vector<uint32_t> all = {0, 1, 2, 3, 4, 5, 6};
  struct Case {
    const char* filter;
    std::optional<SlotList> expected;
  };
  const Case cases[] = {
      {R"({"a": 2})", SlotList{0}},
      {R"({"a": 2.0})", SlotList{1}},
      {R"({"a": 0.0})", SlotList{3}},
      {R"({"a": {"$gte": 2, "$lte": 2}})", SlotList{0, 1}},
      {R"({"a": {"$gt": -1, "$lt": 1}})", SlotList{3, 5}},
      {R"({"a": {"$gte": 0, "$gt": 0}})", SlotList{0, 1, 2}},
      {R"({"a": {"$lte": 0}})", SlotList{3, 5}},
      {R"({"s": "x", "a": 3})", SlotList{2}},
      {R"({"s": "x", "a": 4})", SlotList{}},
      {R"({"s": "x", "b": false})", SlotList{}},
      {R"({"s": {"$in": ["y", "z", 1]}})", SlotList{1}},
      {R"({"$or": [{"s": "y"}, {"s": {"$eq": "x"}}]})", SlotList{0, 1, 2, 5}},
      // "$nin" keeps candidates without the value, records or not.
      {R"({"s": {"$nin": ["x"]}})", SlotList{1, 3, 4, 6}},
      {R"({"zz": {"$nin": ["x"]}})", all},
      // A property no record holds cannot be resolved (except by "$nin").
      {R"({"zz": 1})", std::nullopt},
      {R"({"s": "x", "zz": 1})", std::nullopt},
      {R"({"zz": {"$in": [1]}})", std::nullopt},
      {R"({"s": {"$gt": 1}})", std::nullopt},
      {R"({"s": {"$contains": "x"}})", std::nullopt},
  };
  // resolve_by_index gives nullopt when the index cannot answer, and that is compared directly
  // against the expected optional.
  for (const auto& c : cases) {
    auto got = parse_ok(J(c.filter)).resolve_by_index(index, all);
    EXPECT_EQ(got, c.expected) << c.filter;
  }
  // Results never leave the candidates.
  const std::vector<uint32_t> some = {1, 2, 4};
  // Candidates {1, 2, 4}: "$gte": 2 keeps 1 (2.0) and 2 (3); slot 0 also holds 2 but is not a
  // candidate.
  EXPECT_EQ(parse_ok(J(R"({"a": {"$gte": 2}})")).resolve_by_index(index, some), (SlotList{1, 2}));
  // Slot 1 holds "y" and is dropped. Slot 2 ("x") stays, and so does slot 4, which has no record.
  EXPECT_EQ(parse_ok(J(R"({"s": {"$nin": ["y"]}})")).resolve_by_index(index, some), (SlotList{2, 4}));
  // An empty candidate list is still answerable: it gives an empty list, not nullopt.
  EXPECT_EQ(parse_ok(J(R"({"s": "x"})")).resolve_by_index(index, {}), SlotList{});
}

// ---------------------------------------------------------------------------
// Differential check: the engine's compiled matching, its index resolution
// and select_slots against a reference evaluator written straight from the
// language rules, over random records and random filters.

int kind_of(const json& v) {
  // Kind codes for ref_equal. Signed and unsigned integers share code 2 and compare by value,
  // while floats get code 3 and so never equal an integer.
  if (v.is_null()) return 0;
  if (v.is_boolean()) return 1;
  if (v.is_number_integer()) return 2;  // signed and unsigned alike
  if (v.is_number_float()) return 3;
  if (v.is_string()) return 4;
  if (v.is_array()) return 5;
  return 6;
}

bool ref_equal(const json& a, const json& b) {
  if (kind_of(a) != kind_of(b)) return false;
  switch (kind_of(a)) {
    case 0: return true;
    case 1: return a.get<bool>() == b.get<bool>();
    case 2: {
      // Widening to __int128 compares every int64 and uint64 exactly, including unsigned values
      // above INT64_MAX against negative signed ones.
      auto wide = [](const json& v) -> __int128 {
        return v.is_number_unsigned() ? static_cast<__int128>(v.get<uint64_t>()) : v.get<int64_t>();
      };
      return wide(a) == wide(b);
    }
    // Plain double ==, so -0.0 equals 0.0 (as the Matching table expects) and NaN equals nothing.
    case 3: return a.get<double>() == b.get<double>();
    case 4: return a.get<std::string>() == b.get<std::string>();
    case 5:
      if (a.size() != b.size()) return false;
      for (size_t i = 0; i < a.size(); ++i)
        if (!ref_equal(a[i], b[i])) return false;
      return true;
    default:
      // Objects are equal when they have the same size and every key of a is in b with an equal
      // value; key order does not matter.
      if (a.size() != b.size()) return false;
      for (auto it = a.begin(); it != a.end(); ++it) {
        if (!b.contains(it.key()) || !ref_equal(it.value(), b.at(it.key()))) return false;
      }
      return true;
  }
}

// Splits on every dot and keeps empty parts: "a..b" gives ["a", "", "b"], and "" gives [""]. That
// is why {"": 1} is found under the empty key.
const json* ref_path(const json& props, const std::string& path) {
  std::vector<std::string> parts(1);
  for (char ch : path) {
    if (ch == '.') parts.emplace_back();
    else parts.back().push_back(ch);
  }
  const json* at = &props;
  for (const auto& p : parts) {
    // Only objects are descended, so a path never passes through an array, as the "a.b" "$exists":
    // false row on an array of objects expects.
    if (!at->is_object() || !at->contains(p)) return nullptr;
    at = &at->at(p);
  }
  return at;
}

// Ordering holds only between two strings (byte-wise std::string order) or two numbers compared as
// doubles. A missing value, mixed kinds or a NaN give false. Any op other than the first three is
// read as "$lte"; ref_matches passes only the four range operators here.
bool ref_compare(const json* v, const std::string& op, const json& x) {
  if (v == nullptr) return false;
  int c;
  if (v->is_string() && x.is_string()) {
    const std::string &a = v->get_ref<const std::string&>(), &b = x.get_ref<const std::string&>();
    c = a < b ? -1 : (a == b ? 0 : 1);
  } else if (v->is_number() && x.is_number()) {
    // Converting both sides to double lets 10 and 10.0 be equal for ranges, while equality keeps
    // them apart.
    double a = v->get<double>(), b = x.get<double>();
    if (std::isnan(a) || std::isnan(b)) return false;
    c = a < b ? -1 : (a == b ? 0 : 1);
  } else {
    return false;
  }
  if (op == "$gt") return c > 0;
  if (op == "$gte") return c >= 0;
  if (op == "$lt") return c < 0;
  return c <= 0;
}

// Every key of the filter must hold. A depth past 32 fails outright; it is raised by one per
// "$and"/"$or" element.
bool ref_matches(const json& props, const json& filter, int depth) {
  if (depth > 32) return false;
  for (auto it = filter.begin(); it != filter.end(); ++it) {
    const std::string& key = it.key();
    const json& val = it.value();
    if (key == "$and") {
      // "$and" needs an array, and any non-object element fails it. "$or" skips non-object
      // elements and fails when nothing matched, so an empty "$or" is false.
      if (!val.is_array()) return false;
      for (const auto& e : val)
        if (!e.is_object() || !ref_matches(props, e, depth + 1)) return false;
    } else if (key == "$or") {
      if (!val.is_array()) return false;
      bool any = false;
      for (const auto& e : val)
        if (e.is_object() && ref_matches(props, e, depth + 1)) any = true;
      if (!any) return false;
    } else {
      const json* v = ref_path(props, key);
      // A non-object value is an implicit equality, and it needs the field to be present.
      if (!val.is_object()) {
        if (v == nullptr || !ref_equal(*v, val)) return false;
        continue;
      }
      for (auto op = val.begin(); op != val.end(); ++op) {
        const std::string& name = op.key();
        const json& x = op.value();
        bool holds;
        // "$ne" holds on a missing field. "$in" needs an array operand and a present field. "$nin"
        // needs an array and holds on a missing field. "$exists" needs a boolean. "$contains" is a
        // substring test on two strings. Any other name never holds.
        if (name == "$eq") holds = v && ref_equal(*v, x);
        else if (name == "$ne") holds = !v || !ref_equal(*v, x);
        else if (name == "$gt" || name == "$gte" || name == "$lt" || name == "$lte") holds = ref_compare(v, name, x);
        else if (name == "$in") {
          holds = false;
          if (x.is_array() && v)
            for (const auto& e : x) holds = holds || ref_equal(*v, e);
        } else if (name == "$nin") {
          holds = x.is_array();
          if (holds && v)
            for (const auto& e : x) holds = holds && !ref_equal(*v, e);
        } else if (name == "$exists") {
          holds = x.is_boolean() && x.get<bool>() == (v != nullptr);
        } else if (name == "$contains") {
          holds = v && v->is_string() && x.is_string() &&
                  v->get<std::string>().find(x.get<std::string>()) != std::string::npos;
        } else {
          holds = false;
        }
        if (!holds) return false;
      }
    }
  }
  return true;
}

// Draws values from small fixed pools so records and filters collide often. The pools hold the
// same numbers as signed, unsigned and float values, plus -0.0, and strings where one is a prefix
// of another. The mt19937 is seeded, so every run repeats the same cases.
class Generator {
 public:
  explicit Generator(uint32_t seed) : rng_(seed) {}

  // n must be at least 1, because n - 1 is the upper bound. Every caller passes a positive count.
  size_t pick(size_t n) { return std::uniform_int_distribution<size_t>(0, n - 1)(rng_); }
  bool chance(double p) { return std::uniform_real_distribution<double>(0, 1)(rng_) < p; }

  json scalar() {
    // Case 12 (default) gives integer 2 once more, weighting 2. Case 11 gives the string "2",
    // which must never match the number.
    switch (pick(13)) {
      case 0: return nullptr;
      case 1: return chance(0.5);
      case 2: return static_cast<int64_t>(pick(5)) - 1;        // -1 .. 3
      case 3: return static_cast<uint64_t>(pick(4));           // unsigned 0 .. 3
      case 4: return static_cast<double>(pick(5)) - 1.0;       // -1.0 .. 3.0
      case 5: return -0.0;
      case 6: return 2.5;
      case 7: return -1.5;
      case 8: return std::string(pick(2) ? "a" : "b");
      case 9: return std::string(pick(2) ? "ab" : "ba");
      case 10: return std::string(pick(2) ? "" : "B");
      case 11: return std::string("2");
      default: return static_cast<int64_t>(2);
    }
  }

  json value() {
    // Five of eight draws are scalars; the rest are one-element, empty or two-element arrays, or
    // an object {"b": ...}.
    switch (pick(8)) {
      case 0: return json::array({scalar()});
      case 1: return pick(2) ? json::array() : json::array({scalar(), scalar()});
      case 2: return json{{"b", scalar()}};
      default: return scalar();
    }
  }

  // A value usable as an implicit equality: anything but an object (an
  // object there would be read as operators).
  json plain() {
    json v = value();
    return v.is_object() ? json::array({v}) : v;
  }

  std::string property() {
    static const char* names[] = {"a", "b", "c", "a.b"};
    return names[pick(4)];
  }

  std::string field() {
    // Unlike property(), this list adds "zz", which no record holds, and "c.b". "a.b" is listed
    // twice to draw it more often.
    static const char* names[] = {"a", "b", "c", "a.b", "a.b", "zz", "c.b"};
    return names[pick(7)];
  }

  json properties() {
    json p = json::object();
    size_t n = pick(4);
    // A repeated property name overwrites the earlier one, so n is only an upper bound on the key
    // count.
    for (size_t i = 0; i < n; ++i) p[property()] = value();
    // Nested values reachable through "a.b" and "c.b".
    if (chance(0.25)) p["a"] = json{{"b", scalar()}};
    if (chance(0.15)) p["c"] = json{{"b", value()}};
    return p;
  }

  json number() {
    switch (pick(5)) {
      case 0: return static_cast<int64_t>(pick(5)) - 1;
      // pick(7) / 2 - 1 gives -1.0, -0.5, ..., 2.0.
      case 1: return static_cast<double>(pick(7)) / 2 - 1.0;  // -1.0 .. 2.0 in halves
      case 2: return -0.0;
      case 3: return static_cast<uint64_t>(pick(4));
      default: return 2.5;
    }
  }

  json list(size_t max) {
    json l = json::array();
    size_t n = pick(max + 1);
    // About one entry in ten is drawn by value(), so some are arrays or objects with no typed
    // index key.
    for (size_t i = 0; i < n; ++i) l.push_back(chance(0.9) ? scalar() : value());
    return l;
  }

  json condition() {
    static const char* ops[] = {"$eq", "$ne", "$gt", "$gte", "$lt", "$lte", "$in", "$nin", "$exists", "$contains"};
    if (chance(0.3)) return plain();
    json c = json::object();
    // 90% of the time 1 to 3 operators, otherwise 0 to 2, so an empty condition {} appears. A
    // repeated operator overwrites the earlier one.
    size_t n = pick(3) + (chance(0.1) ? 0 : 1);
    for (size_t i = 0; i < n; ++i) {
      std::string op = ops[pick(10)];
      json x;
      // Operands are mostly well formed, with a small share of wrong shapes (a scalar for "$in", a
      // non-boolean for "$exists") that must simply never match.
      if (op == "$in" || op == "$nin") x = chance(0.9) ? list(3) : scalar();
      else if (op == "$exists") x = chance(0.9) ? json(chance(0.5)) : scalar();
      else if (op == "$contains") x = chance(0.9) ? json(std::string(pick(2) ? "a" : "b")) : scalar();
      else if (op[1] == 'g' || op[1] == 'l') x = chance(0.7) ? number() : scalar();
      else x = value();
      c[op] = x;
    }
    return c;
  }

  json general(int depth) {
    json f = json::object();
    size_t n = pick(3) + 1;
    for (size_t i = 0; i < n; ++i) {
      // Nesting stops at depth 3. Arrays hold 0 to 2 elements, occasionally a scalar, and 5% of
      // the time the operand is an object rather than an array. A second "$and" or "$or" in the
      // same filter overwrites the first.
      if (depth < 3 && chance(0.25)) {
        json arr = json::array();
        size_t m = pick(3);
        for (size_t j = 0; j < m; ++j) arr.push_back(chance(0.9) ? general(depth + 1) : scalar());
        f[pick(2) ? "$and" : "$or"] = chance(0.95) ? arr : json(general(depth + 1));
      } else {
        f[field()] = condition();
      }
    }
    return f;
  }

  // Filters biased towards the index shapes, half of them well inside them.
  json filter() {
    // Cases 0 to 4 aim at the index shapes (equalities, "$in", "$nin", a single-field "$or",
    // ranges). Field picks, wrong-shaped operands and general() at 2 in 7 also produce filters the
    // index must decline.
    switch (pick(7)) {
      case 0: {
        json f = json::object();
        size_t n = pick(3) + 1;
        for (size_t i = 0; i < n; ++i) {
          f[field()] = chance(0.5) ? (chance(0.9) ? scalar() : plain()) : json{{"$eq", chance(0.9) ? scalar() : value()}};
        }
        return f;
      }
      case 1: return json{{field(), json{{"$in", list(4)}}}};
      case 2: return json{{field(), json{{"$nin", list(3)}}}};
      case 3: {
        std::string name = field();
        json arr = json::array();
        size_t n = pick(3) + (chance(0.1) ? 0 : 1);
        for (size_t i = 0; i < n; ++i) {
          json cond = chance(0.5) ? (chance(0.9) ? scalar() : plain()) : json{{"$eq", chance(0.9) ? scalar() : value()}};
          // One branch in ten takes a new field, pushing the "$or" outside the single-field shape.
          arr.push_back(json{{chance(0.9) ? name : field(), cond}});
        }
        return json{{"$or", arr}};
      }
      case 4: {
        static const char* ops[] = {"$gt", "$gte", "$lt", "$lte"};
        json c = json::object();
        size_t n = pick(3) + 1;
        for (size_t i = 0; i < n; ++i) c[ops[pick(4)]] = chance(0.95) ? number() : scalar();
        return json{{field(), c}};
      }
      default: return general(0);
    }
  }

 private:
  std::mt19937 rng_;
};

TEST(FilterDifferential, IndexAndScanAgreeWithTheRules) {
  TempDir dir;
  Generator gen(20240607);
  size_t resolved = 0, nonempty_resolved = 0, checked = 0;
  for (int round = 0; round < 60; ++round) {
    // A store whose index went through sets, replacements and removals, not
    // only a fresh build.
    auto loaded = MetadataStore::load(dir.file(strfmt("r{}/metadata.bin", round)));
    ASSERT_TRUE(loaded.has_value()) << loaded.error().message;
    MetadataStore store = std::move(*loaded);
    // Candidates run to slots + 4, so slots 24 to 27 never have a record.
    const uint32_t slots = 24;
    std::vector<MetadataChange> changes;
    for (int i = 0; i < 60; ++i) {
      uint32_t slot = static_cast<uint32_t>(gen.pick(slots));
      // One change in five removes a slot. Later changes to the same slot replace earlier ones
      // within the batch.
      if (gen.chance(0.2)) changes.push_back({slot, std::nullopt});
      else changes.push_back({slot, VectorMetadata{gen.properties(), std::nullopt}});
    }
    ASSERT_TRUE(store.apply(std::move(changes)).has_value());

    for (int q = 0; q < 150; ++q) {
      json fj = gen.filter();
      Filter f = parse_ok(fj);
      std::vector<uint32_t> candidates;
      for (uint32_t s = 0; s < slots + 4; ++s)
        if (gen.chance(0.8)) candidates.push_back(s);

      // as_empty treats a slot without a record as matching against {}. recorded_only keeps only
      // matching slots that have a record.
      SlotList as_empty, recorded_only;
      for (uint32_t s : candidates) {
        const std::optional<MetaValue> props = store.properties_of(s);
        const json empty = json::object();
        bool want = ref_matches(props ? *props : empty, fj, 0);
        ASSERT_EQ(f.matches(props ? *props : empty), want) << fj.dump() << " on " << (props ? props->dump() : "{}");
        if (want) as_empty.push_back(s);
        if (want && props) recorded_only.push_back(s);
      }
      // When the index answers, it must follow the as-empty rule, the same rule the "$nin" rows of
      // ResolveByIndex show.
      if (auto r = f.resolve_by_index(store.index(), candidates)) {
        ++resolved;
        if (!r->empty()) ++nonempty_resolved;
        ASSERT_EQ(*r, as_empty) << fj.dump();
      }
      ASSERT_EQ(select_slots(f, store, candidates, MissingRecord::MatchAsEmpty), as_empty) << fj.dump();
      ASSERT_EQ(select_slots(f, store, candidates, MissingRecord::Skip), recorded_only) << fj.dump();
      ++checked;
    }
  }
  // The generator must keep the index path busy, or the check says little.
  EXPECT_GT(resolved, checked / 5);
  EXPECT_GT(nonempty_resolved, checked / 10);
}

// Multiples of 7 have no record; the other slots hold "xyz" when divisible by 3 and "abc"
// otherwise. So slot 3 matches "$contains": "y", slot 21 matches only "$exists": false, and slot 4
// matches neither. The results must come back in ascending slot order.
TEST(Filter, SelectSlotsLargeScanKeepsOrderAndMissingRule) {
  TempDir dir;
  auto loaded = MetadataStore::load(dir.file("metadata.bin"));
  ASSERT_TRUE(loaded.has_value());
  MetadataStore store = std::move(*loaded);
  std::vector<MetadataChange> changes;
  const uint32_t n = 100000;
  for (uint32_t s = 0; s < n; ++s) {
    if (s % 7 == 0) continue;  // no record
    changes.push_back({s, VectorMetadata{json{{"t", s % 3 == 0 ? "xyz" : "abc"}}, std::nullopt}});
  }
  ASSERT_TRUE(store.apply(std::move(changes)).has_value());
  std::vector<uint32_t> all(n);
  for (uint32_t s = 0; s < n; ++s) all[s] = s;

  Filter contains = parse_ok(J(R"({"t": {"$contains": "y"}})"));
  Filter absent = parse_ok(J(R"({"t": {"$exists": false}})"));
  SlotList want_contains, want_absent;
  for (uint32_t s = 0; s < n; ++s) {
    if (s % 7 != 0 && s % 3 == 0) want_contains.push_back(s);
    if (s % 7 == 0) want_absent.push_back(s);
  }
  EXPECT_EQ(select_slots(contains, store, all, MissingRecord::MatchAsEmpty), want_contains);
  EXPECT_EQ(select_slots(absent, store, all, MissingRecord::MatchAsEmpty), want_absent);
  // Under Skip, slots without a record are never selected, so "$exists": false selects nothing,
  // because every record has "t".
  EXPECT_EQ(select_slots(absent, store, all, MissingRecord::Skip), SlotList{});
  // The empty filter selects everything, or every slot with a record.
  EXPECT_EQ(select_slots(Filter(), store, all, MissingRecord::MatchAsEmpty).size(), n);
  // n minus the record-less slots: the number of slots that hold a record.
  EXPECT_EQ(select_slots(Filter(), store, all, MissingRecord::Skip).size(), n - want_absent.size());
}

}  // namespace
}  // namespace lumora
