#include "quantizer/level_dots.h"

#include <gtest/gtest.h>

#include <random>
#include <vector>

#include "quantizer_test_support.h"

namespace lumora::kernels {
namespace {

using testing_support::runnable_isas;

// Coordinate j of a record is bit-stream field j (bits j*B .. j*B+B-1).
unsigned field(const std::vector<uint8_t>& rec, size_t j, unsigned bits) {
  unsigned v = 0;
  for (unsigned t = 0; t < bits; ++t) {
    const size_t s = j * bits + t;
    v |= ((rec[s / 8] >> (s % 8)) & 1u) << t;
  }
  return v;
}

// Lengths around the 64-byte runs (the masked tail), every index width,
// short and full blocks. The extreme case (all levels 255, all weights
// -127, every index the largest) is the largest magnitude a sum can have
// and shows a lane that overflowed or a field that was dropped.
TEST(LevelDots, EveryFormGivesTheExactSumOfLevelsTimesWeights) {
  std::mt19937 rng(9);
  std::uniform_int_distribution<int> byte(0, 255), weight(-127, 127);
  for (unsigned bits : {1u, 2u, 4u, 8u}) {
    for (size_t len : {1, 17, 63, 64, 65, 192, 300}) {
      for (size_t count : {1, 5, 32}) {
        for (bool extreme : {false, true}) {
          const size_t coords = len * 8 / bits;
          std::vector<uint8_t> levels(256);
          for (auto& l : levels) l = extreme ? 255 : static_cast<uint8_t>(byte(rng));
          std::vector<int> w(coords);
          for (auto& v : w) v = extreme ? -127 : weight(rng);
          // The planes, with nonzero garbage nowhere: bytes past the
          // coordinates stay zero as the layout requires.
          const unsigned fields = 8 / bits;
          const size_t plane = level_dot_plane(len);
          std::vector<int8_t> query(level_dot_query_bytes(len, bits), 0);
          for (size_t j = 0; j < coords; ++j) query[(j % fields) * plane + j / fields] = static_cast<int8_t>(w[j]);
          // Separate allocations of exactly len bytes: a read past a record
          // shows under the sanitizers.
          std::vector<std::vector<uint8_t>> recs(count, std::vector<uint8_t>(len));
          std::vector<const uint8_t*> ptrs;
          std::vector<int32_t> want(count, 0);
          for (size_t r = 0; r < count; ++r) {
            for (auto& b : recs[r]) b = extreme ? 255 : static_cast<uint8_t>(byte(rng));
            ptrs.push_back(recs[r].data());
            for (size_t j = 0; j < coords; ++j) want[r] += levels[field(recs[r], j, bits)] * w[j];
          }
          for (Isa isa : runnable_isas()) {
            std::vector<int32_t> got(count, 7);
            level_dots(isa, levels.data(), bits, query.data(), ptrs.data(), count, len, got.data());
            EXPECT_EQ(got, want) << isa_name(isa) << " bits " << bits << " len " << len << " count " << count
                                 << " extreme " << extreme;
          }
        }
      }
    }
  }
}

// Several queries over one block: each query's sums equal its own call's,
// for every count of queries up to a full pass, so a query that landed in
// another's place or a dropped padding query shows.
TEST(LevelDots, ManyQueriesGiveEachQuerysOwnSums) {
  std::mt19937 rng(10);
  std::uniform_int_distribution<int> byte(0, 255);
  for (unsigned bits : {1u, 2u, 4u, 8u}) {
    const size_t len = 130, count = 9;
    std::vector<uint8_t> levels(256);
    for (auto& l : levels) l = static_cast<uint8_t>(byte(rng));
    std::vector<std::vector<int8_t>> planes(kLevelDotQueries, std::vector<int8_t>(level_dot_query_bytes(len, bits)));
    std::vector<const int8_t*> queries;
    for (auto& p : planes) {
      for (size_t i = 0; i < p.size(); ++i) p[i] = i % level_dot_plane(len) < len ? static_cast<int8_t>(byte(rng) - 128) : 0;
      queries.push_back(p.data());
    }
    std::vector<std::vector<uint8_t>> recs(count, std::vector<uint8_t>(len));
    std::vector<const uint8_t*> ptrs;
    for (auto& rec : recs) {
      for (auto& b : rec) b = static_cast<uint8_t>(byte(rng));
      ptrs.push_back(rec.data());
    }
    for (size_t nq = 1; nq <= kLevelDotQueries; ++nq) {
      std::vector<int32_t> want(nq * count);
      for (size_t k = 0; k < nq; ++k) {
        level_dots(Isa::Portable, levels.data(), bits, queries[k], ptrs.data(), count, len, want.data() + k * count);
      }
      for (Isa isa : runnable_isas()) {
        std::vector<int32_t> got(nq * count, 7);
        level_dots_many(isa, levels.data(), bits, queries.data(), nq, ptrs.data(), count, len, got.data());
        EXPECT_EQ(got, want) << isa_name(isa) << " bits " << bits << " queries " << nq;
      }
    }
  }
}

}  // namespace
}  // namespace lumora::kernels
