// The metadata index's flat columns and their overlay of recent changes,
// checked against a plain model (a map of slot -> properties evaluated by
// the filter itself), and its file decoder against damaged counts.
#include "metadata/metadata_index.h"

#include <gtest/gtest.h>

#include <map>
#include <random>
#include <string>
#include <vector>

#include "metadata/filter.h"
#include "util/byte_io.h"

namespace lumora {
namespace {

using json = MetaValue;

struct ChurnCase {
  const char* name;
  uint32_t seed;
  uint32_t slots;     // slots drawn from [0, slots)
  int steps;          // changes in all
  int batch;          // changes per commit
  int check_every;    // commits between comparisons with the model
};

class IndexChurn : public testing::TestWithParam<ChurnCase> {};

// Random sets, overwrites and removals, committed in batches: every
// comparison runs a set of filters through the index (arrays plus overlay)
// and through plain evaluation of the model's records, and the encoded form
// must decode to an index answering the same. The step counts push the
// overlay past its fold threshold several times.
TEST_P(IndexChurn, AnswersLikeThePlainModel) {
  const ChurnCase& c = GetParam();
  std::mt19937 rng(c.seed);
  auto pick = [&](uint32_t n) { return static_cast<uint32_t>(rng() % n); };
  // Few distinct values for "cat" and "year" (long slot groups), many for
  // "price" (short ones); ints and floats that compare equal but key apart.
  auto value_for = [&](int property) -> json {
    switch (property) {
      case 0: return json("c" + std::to_string(pick(7)));
      case 1: return pick(2) ? json(int64_t(2000 + pick(5))) : json(2000.0 + pick(5));
      default: return json(pick(3000) / 4.0);
    }
  };
  const char* names[] = {"cat", "year", "price"};

  std::map<uint32_t, json> model;
  MetadataIndex index;
  auto remove_from_index = [&](uint32_t slot) {
    auto it = model.find(slot);
    if (it == model.end()) return;
    index.remove(slot, it->second);
    model.erase(it);
  };

  std::vector<json> filters;
  for (int v = 0; v < 7; ++v) filters.push_back({{"cat", "c" + std::to_string(v)}});
  filters.push_back({{"cat", {{"$in", {"c1", "c3", "zz"}}}}});
  filters.push_back({{"cat", {{"$nin", {"c2"}}}}});
  filters.push_back({{"year", 2001}});
  filters.push_back({{"year", 2001.0}});
  filters.push_back({{"year", {{"$gte", 2001}, {"$lt", 2003}}}});
  filters.push_back({{"$or", {{{"year", 2004}}, {{"year", 2000.0}}}}});
  filters.push_back({{"cat", "c0"}, {"year", 2002}});

  auto compare = [&](const MetadataIndex& idx, int step) {
    std::vector<json> checks = filters;
    for (int i = 0; i < 4; ++i) {
      const double lo = pick(3000) / 4.0, hi = lo + pick(200);
      checks.push_back({{"price", {{"$gt", lo}, {"$lte", hi}}}});
      checks.push_back({{"price", lo}});
    }
    SlotList candidates;
    for (uint32_t s = 0; s < c.slots; ++s) candidates.push_back(s);
    const json empty = json::object();
    for (const json& f : checks) {
      auto filter = Filter::parse(f);
      ASSERT_TRUE(filter.has_value()) << f.dump();
      SlotList expected;
      for (uint32_t s : candidates) {
        auto it = model.find(s);
        if (filter->matches(it == model.end() ? empty : it->second)) expected.push_back(s);
      }
      auto resolved = filter->resolve_by_index(idx, candidates);
      if (!resolved) {
        // Only a property the index lacks altogether may defer to a scan.
        continue;
      }
      ASSERT_EQ(*resolved, expected) << f.dump() << " at step " << step;
    }
    uint64_t eq = 0, range = 0;
    for (const auto& [slot, props] : model) {
      eq += props.size();
      for (const auto& v : props) range += v.is_number();
    }
    ASSERT_EQ(idx.equality_entries(), eq);
    ASSERT_EQ(idx.range_entries(), range);
  };

  int commits = 0;
  for (int step = 0; step < c.steps;) {
    for (int i = 0; i < c.batch && step < c.steps; ++i, ++step) {
      const uint32_t slot = pick(c.slots);
      if (pick(5) == 0) {
        remove_from_index(slot);
        continue;
      }
      json props = json::object();
      for (int p = 0; p < 3; ++p) {
        if (pick(4) != 0) props[names[p]] = value_for(p);
      }
      remove_from_index(slot);  // an overwrite: the old entries go first
      index.add(slot, props);
      model[slot] = props;
    }
    index.commit();
    if (++commits % c.check_every == 0) {
      ASSERT_NO_FATAL_FAILURE(compare(index, step));
    }
  }
  ASSERT_NO_FATAL_FAILURE(compare(index, c.steps));
  auto back = MetadataIndex::decode(index.encode());
  ASSERT_TRUE(back.has_value());
  ASSERT_NO_FATAL_FAILURE(compare(*back, c.steps));
  // Removing every record leaves an index without properties.
  while (!model.empty()) remove_from_index(model.begin()->first);
  index.commit();
  EXPECT_FALSE(index.has_equality_property("cat"));
  EXPECT_FALSE(index.has_range_property("price"));
  EXPECT_EQ(index.encode(), MetadataIndex().encode());
}

INSTANTIATE_TEST_SUITE_P(
    Layouts, IndexChurn,
    testing::Values(
        // One change per commit: the overlay grows by one and is folded
        // past its threshold.
        ChurnCase{"single_changes", 1, 3000, 12000, 1, 1500},
        // Batches much larger than the threshold fold at every commit.
        ChurnCase{"large_batches", 2, 20000, 60000, 9000, 1},
        // Mid-sized batches over few slots: the same (key, slot) pairs are
        // added and removed repeatedly within and across batches.
        ChurnCase{"dense_overwrites", 3, 300, 40000, 700, 5}),
    [](const testing::TestParamInfo<ChurnCase>& info) { return std::string(info.param.name); });

TEST(MetadataIndexChurn, ChangesWithinOneBatchCancelOut) {
  // Added then removed, removed then added back, overwritten twice: the
  // last change of each pair decides, against the arrays and the overlay.
  MetadataIndex index;
  for (uint32_t s = 0; s < 10; ++s) index.add(s, {{"k", int64_t(s % 2)}});
  index.commit();
  index.add(20, {{"k", 0}});
  index.remove(20, {{"k", 0}});
  index.remove(4, {{"k", 0}});
  index.add(4, {{"k", 0}});
  index.remove(6, {{"k", 0}});
  index.add(6, {{"k", 1}});
  index.remove(6, {{"k", 1}});
  index.add(6, {{"k", 7}});
  index.commit();
  EXPECT_EQ(index.equal("k", "n:0"), (SlotList{0, 2, 4, 8}));
  EXPECT_EQ(index.equal("k", "n:1"), (SlotList{1, 3, 5, 7, 9}));
  EXPECT_EQ(index.equal("k", "n:7"), (SlotList{6}));
  EXPECT_EQ(index.equality_entries(), 10u);
  EXPECT_EQ(index.range("k", RangeBound{order_key_of(0.5), true}, std::nullopt), (SlotList{1, 3, 5, 6, 7, 9}));
}

// A file whose counts ask for far more than its bytes hold is refused before
// anything is reserved for them (a reservation of that size would abort).
TEST(MetadataIndexFile, CountsBeyondTheBytesAreRefused) {
  auto file = [](const std::string& eq, const std::string& rng) {
    std::string out = "M2IX";
    put_bytes(out, eq);
    put_bytes(out, rng);
    return out;
  };
  auto empty_block = [] {
    std::string b;
    put_le<uint64_t>(b, 0);
    return b;
  };
  // One property "a" whose column claims `keys` keys, the first of which
  // claims `count` slots; `order` picks a range block layout.
  auto block = [](uint64_t props, uint64_t keys, uint64_t count, bool order) {
    std::string b;
    put_le<uint64_t>(b, props);
    put_bytes(b, "a");
    put_le<uint64_t>(b, keys);
    if (order) {
      put_le<uint64_t>(b, 5);
    } else {
      put_bytes(b, "n:1");
    }
    put_le<uint64_t>(b, count);
    put_le<uint32_t>(b, 3);
    return b;
  };
  struct Case {
    const char* what;
    std::string bytes;
    bool usable;
  };
  const uint64_t huge = uint64_t{1} << 61;
  const Case cases[] = {
      {"well-formed equality block", file(block(1, 1, 1, false), empty_block()), true},
      {"well-formed range block", file(empty_block(), block(1, 1, 1, true)), true},
      {"huge property count", file(block(huge, 1, 1, false), empty_block()), false},
      {"huge key count", file(block(1, huge, 1, false), empty_block()), false},
      {"huge slot count", file(block(1, 1, huge, false), empty_block()), false},
      {"slot count with a wrapping byte size", file(block(1, 1, (uint64_t{1} << 62) + 1, false), empty_block()),
       false},
      {"huge range key count", file(empty_block(), block(1, huge, 1, true)), false},
      {"huge range slot count", file(empty_block(), block(1, 1, huge, true)), false},
      {"zero keys", file(block(1, 0, 1, false), empty_block()), false},
      {"zero slots", file(block(1, 1, 0, false), empty_block()), false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(MetadataIndex::decode(c.bytes).has_value(), c.usable) << c.what;
  }
}

TEST(MetadataIndexFile, KeysOutOfOrderAreRefused) {
  // Lookups search the key arrays, so a file whose keys (or property names)
  // are not strictly ascending is unusable rather than half searchable.
  auto range_file = [](std::vector<uint64_t> keys, std::vector<std::string> names = {"a"}) {
    std::string rng;
    put_le<uint64_t>(rng, names.size());
    for (const auto& name : names) {
      put_bytes(rng, name);
      put_le<uint64_t>(rng, keys.size());
      for (uint64_t k : keys) {
        put_le<uint64_t>(rng, k);
        put_le<uint64_t>(rng, 1);
        put_le<uint32_t>(rng, static_cast<uint32_t>(k));
      }
    }
    std::string eq;
    put_le<uint64_t>(eq, 0);
    std::string out = "M2IX";
    put_bytes(out, eq);
    put_bytes(out, rng);
    return out;
  };
  EXPECT_TRUE(MetadataIndex::decode(range_file({1, 2, 9})).has_value());
  EXPECT_TRUE(MetadataIndex::decode(range_file({1, 2}, {"a", "b"})).has_value());
  EXPECT_FALSE(MetadataIndex::decode(range_file({1, 9, 2})).has_value());
  EXPECT_FALSE(MetadataIndex::decode(range_file({1, 1})).has_value());
  EXPECT_FALSE(MetadataIndex::decode(range_file({1}, {"b", "a"})).has_value());
  EXPECT_FALSE(MetadataIndex::decode(range_file({1}, {"a", "a"})).has_value());
}

}  // namespace
}  // namespace lumora
