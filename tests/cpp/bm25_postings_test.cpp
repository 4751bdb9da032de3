#include "text/bm25_postings.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <random>
#include <vector>

namespace lumora {
namespace {

// The plain model: key -> slot -> frequency.
using Model = std::map<uint64_t, std::map<uint32_t, uint32_t>>;

std::vector<Posting> list_of(const std::map<uint32_t, uint32_t>& slots) {
  std::vector<Posting> out;
  for (const auto& [slot, tf] : slots) out.push_back({slot, tf});
  return out;
}

void expect_matches(const Bm25Postings& postings, const Model& model) {
  ASSERT_EQ(postings.term_count(), model.size());
  for (const auto& [key, slots] : model) {
    auto list = postings.find(key);
    ASSERT_EQ(std::vector<Posting>(list.begin(), list.end()), list_of(slots)) << key;
  }
  // Iteration visits every term once, each with its own list.
  size_t seen = 0;
  for (const auto& [key, list] : postings) {
    ASSERT_TRUE(model.contains(key)) << key;
    EXPECT_EQ(std::vector<Posting>(list.begin(), list.end()), list_of(model.at(key)));
    ++seen;
  }
  EXPECT_EQ(seen, model.size());
}

// The same lists written in reverse key order through the decoder's path:
// equal whatever the layout.
Bm25Postings built_from(const Model& model) {
  Bm25Postings out;
  for (auto it = model.rbegin(); it != model.rend(); ++it) {
    auto list = list_of(it->second);
    Posting* at = out.append_list(it->first, list.size());
    std::copy(list.begin(), list.end(), at);
  }
  EXPECT_EQ(out.index_lists(), std::nullopt);
  return out;
}

struct ChurnCase {
  const char* name;
  uint32_t keys;   // distinct keys drawn from
  uint32_t slots;  // distinct slots drawn from
  int steps;
  int erase_percent;
  bool spread_keys;  // keys far apart (high bits set) rather than 0..keys-1
  // Whether the mix must make dead entries outnumber live ones: lists that
  // move by doubling leave fewer dead entries than they hold, so only
  // dropped terms get there.
  bool compacts;
};

class Bm25PostingsChurn : public ::testing::TestWithParam<ChurnCase> {};

// Random interleaved inserts (in and out of slot order) and erasures against
// the plain model, then most postings erased, then more churn: lists move as they outgrow
// their room, terms come and go through the probing table, and the arena is
// compacted once dropped terms have left more dead entries than live ones.
TEST_P(Bm25PostingsChurn, MatchesPlainModel) {
  const ChurnCase& c = GetParam();
  std::mt19937_64 rng(c.keys * 31 + c.slots);
  auto key_of = [&](uint64_t i) { return c.spread_keys ? (i << 40) | (i * 0x9E37) : i; };
  Bm25Postings postings;
  Model model;
  bool compacted = false;
  auto erase = [&](uint64_t key, uint32_t slot) {
    bool present = model.contains(key) && model[key].contains(slot);
    ASSERT_EQ(postings.erase(key, slot), present);
    if (present) {
      model[key].erase(slot);
      if (model[key].empty()) model.erase(key);
    }
  };
  auto insert = [&](uint64_t key, uint32_t slot) {
    if (model.contains(key) && model[key].contains(slot)) return;
    uint32_t tf = 1 + static_cast<uint32_t>(rng() % 5);
    postings.insert(postings.term_of(key), Posting{slot, tf});
    model[key][slot] = tf;
  };
  auto churn = [&](int steps) {
    for (int step = 0; step < steps; ++step) {
      uint64_t key = key_of(rng() % c.keys);
      uint32_t slot = static_cast<uint32_t>(rng() % c.slots);
      const size_t arena_before = postings.arena_size();
      if (static_cast<int>(rng() % 100) < c.erase_percent) {
        erase(key, slot);
      } else {
        insert(key, slot);
      }
      compacted |= postings.arena_size() < arena_before;
      if (step % 9973 == 0) expect_matches(postings, model);
    }
  };
  churn(c.steps);
  // Most postings go, in random order, between a few new ones.
  std::vector<std::pair<uint64_t, uint32_t>> present;
  for (const auto& [key, slots] : model) {
    for (const auto& [slot, tf] : slots) present.emplace_back(key, slot);
  }
  std::shuffle(present.begin(), present.end(), rng);
  present.resize(present.size() * 4 / 5);
  for (size_t i = 0; i < present.size(); ++i) {
    const size_t arena_before = postings.arena_size();
    erase(present[i].first, present[i].second);
    if (i % 4 == 0) insert(key_of(rng() % c.keys), static_cast<uint32_t>(rng() % c.slots));
    compacted |= postings.arena_size() < arena_before;
  }
  expect_matches(postings, model);
  churn(c.steps / 4);
  expect_matches(postings, model);
  EXPECT_EQ(compacted, c.compacts);
  EXPECT_TRUE(postings == built_from(model));
  EXPECT_TRUE(postings.find(key_of(c.keys + 1)).empty());
  EXPECT_FALSE(postings.erase(key_of(c.keys + 1), 0));

  // Every even slot moves to slot / 2 in reverse order, odd slots go.
  postings.rewrite_lists([&](std::span<Posting> list) {
    size_t kept = 0;
    for (const Posting& p : list) {
      if (p.slot % 2 == 0) list[kept++] = Posting{c.slots - 1 - p.slot / 2, p.tf};
    }
    std::sort(list.begin(), list.begin() + kept, [](auto& a, auto& b) { return a.slot < b.slot; });
    return kept;
  });
  Model renumbered;
  for (const auto& [key, slots] : model) {
    for (const auto& [slot, tf] : slots) {
      if (slot % 2 == 0) renumbered[key][c.slots - 1 - slot / 2] = tf;
    }
  }
  expect_matches(postings, renumbered);
  // Still fully usable: empty it through erasures.
  for (const auto& [key, slots] : renumbered) {
    for (const auto& [slot, tf] : slots) ASSERT_TRUE(postings.erase(key, slot));
  }
  EXPECT_EQ(postings.term_count(), 0u);
  EXPECT_TRUE(postings.find(key_of(0)).empty());
}

INSTANTIATE_TEST_SUITE_P(
    Cases, Bm25PostingsChurn,
    ::testing::Values(
        // A few long lists: many moves, inserts in the middle of lists.
        ChurnCase{"FewLongLists", 8, 20000, 100000, 30, false, false},
        // Many terms of one or two postings created and dropped: table
        // growth, backward-shift deletion, the last header taking a freed
        // number.
        ChurnCase{"ManyShortLists", 30000, 3, 100000, 30, false, true},
        ChurnCase{"ManyShortListsSpreadKeys", 30000, 3, 100000, 30, true, true},
        ChurnCase{"Mixed", 3000, 500, 150000, 40, true, false}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(Bm25Postings, EqualityIgnoresLayoutButNotContents) {
  Model model{{1, {{0, 1}, {5, 2}}}, {2, {{3, 1}}}};
  Bm25Postings a = built_from(model);
  Bm25Postings b;
  // Built by inserts out of slot order, with a term that comes and goes.
  b.insert(b.term_of(2), {3, 1});
  b.insert(b.term_of(9), {4, 1});
  b.insert(b.term_of(1), {5, 2});
  b.insert(b.term_of(1), {0, 1});
  ASSERT_TRUE(b.erase(9, 4));
  EXPECT_TRUE(a == b);
  b.insert(b.term_of(2), {4, 1});
  EXPECT_FALSE(a == b);
  ASSERT_TRUE(b.erase(2, 4));
  ASSERT_TRUE(b.erase(2, 3));
  b.insert(b.term_of(3), {3, 1});  // same sizes, another key
  EXPECT_FALSE(a == b);
}

// Lists appended by the decoder are indexed at once, placed in order of
// home cell; any number of keys, including runs that wrap past the table's
// last cell, must all be found, and a repeated key must be reported.
TEST(Bm25Postings, IndexingAppendedLists) {
  std::mt19937_64 rng(5);
  for (size_t n : {0, 1, 11, 12, 13, 1000, 50000}) {
    Model model;
    while (model.size() < n) model[rng() | (rng() % 2 ? 0 : ~0ull << 56)][static_cast<uint32_t>(rng() % 9)] = 1;
    Bm25Postings postings = built_from(model);
    expect_matches(postings, model);
  }
  Bm25Postings twice;
  for (uint64_t key : {5ull, 9ull, 5ull}) *twice.append_list(key, 1) = Posting{0, 1};
  EXPECT_EQ(twice.index_lists(), 5u);
}

// Keys that all hash to the table's last cell (the table scrambles keys by
// multiplying with an odd constant, so multiplying by its inverse picks the
// cell), whatever its size: every run wraps to the first cells, through the
// decoder's indexing, inserts, and erasures that shift entries back across
// the end.
TEST(Bm25Postings, RunsThatWrapPastTheLastCell) {
  constexpr uint64_t kMultiplier = 0x9E3779B97F4A7C15ull;
  uint64_t inverse = kMultiplier;
  for (int i = 0; i < 6; ++i) inverse *= 2 - kMultiplier * inverse;
  ASSERT_EQ(inverse * kMultiplier, 1u);
  Model model;
  for (uint64_t i = 0; i < 40; ++i) model[inverse * (~0ull - i)][static_cast<uint32_t>(i)] = 1;
  Bm25Postings postings = built_from(model);
  expect_matches(postings, model);
  for (uint64_t i = 40; i < 60; ++i) {
    const uint64_t key = inverse * (~0ull - i);
    postings.insert(postings.term_of(key), Posting{7, 2});
    model[key][7] = 2;
  }
  expect_matches(postings, model);
  for (uint64_t i = 0; i < 60; i += 3) {
    const uint64_t key = inverse * (~0ull - i);
    ASSERT_TRUE(postings.erase(key, model[key].begin()->first));
    model.erase(key);
    expect_matches(postings, model);
  }
}

}  // namespace
}  // namespace lumora
