#include "index/exhaustive_scan.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <optional>
#include <random>
#include <string>
#include <tuple>
#include <vector>

#include "index/coarse_scan.h"
#include "index/sign_sketch.h"
#include "ivf_test_support.h"
#include "metadata/filter.h"
#include "metadata/metadata_store.h"
#include "quantizer/bit_packing.h"
#include "test_support.h"

namespace lumora {
namespace {

using testing_support::clustered_vectors;
using testing_support::CodeStore;
using testing_support::TempDir;

// A store of random unit vectors with metadata: every slot has "tag" ("a"
// on even slots, "b" on odd ones) and "nested": {"k": slot % 3}, and slots
// divisible by 7 have no record at all. Some slots are deleted.
class ScanFixture {
 public:
  ScanFixture(uint64_t d, uint64_t bits, size_t count, std::vector<uint32_t> deleted)
      : store_(d, bits, RotationKind::Dense, true), vectors_(clustered_vectors(count, d, 0, 0.0f, 11)) {
    store_.add_all(vectors_);
    for (uint32_t s : deleted) store_.remove(s);
    auto loaded = MetadataStore::load(dir_.file("metadata.bin"));
    EXPECT_TRUE(loaded.has_value());
    metadata_ = std::move(*loaded);
    for (uint32_t s = 0; s < count; ++s) {
      if (s % 7 == 0) continue;
      MetaValue props = MetaValue::object();
      props["tag"] = s % 2 == 0 ? "a" : "b";
      props["nested"] = MetaValue::object();
      props["nested"]["k"] = s % 3;
      EXPECT_TRUE(metadata_.set(s, std::move(props), std::nullopt).has_value());
    }
  }

  ExhaustiveScan scan(Metric metric) const {
    return ExhaustiveScan(ScanStore{.quantizer = store_.q,
                                    .metric = metric,
                                    .rerank = false,
                                    .codes = store_.code_bytes(),
                                    .pool = store_.pool,
                                    .metadata = metadata_});
  }

  ScanQuery query(Metric metric, uint32_t seed) const {
    return query_for(metric, clustered_vectors(1, store_.q.d, 0, 0.0f, seed)[0]);
  }
  // The vector stored in `slot` as the query: that slot scores best.
  ScanQuery query_of(Metric metric, uint32_t slot) const { return query_for(metric, vectors_[slot]); }

  // The best `count` of `slots`, scoring each one plainly: the answer every
  // scan over those slots must give (random vectors leave no ties).
  std::vector<Candidate> reference(const ScanQuery& query, const std::vector<uint32_t>& slots, size_t count) const {
    std::vector<Candidate> all;
    for (uint32_t s : slots) all.push_back({s, query.score(store_.code_bytes().data() + s * store_.q.code_stride())});
    std::sort(all.begin(), all.end(), better);
    if (all.size() > count) all.resize(count);
    return all;
  }

  const IdPool& pool() const { return store_.pool; }

 private:
  ScanQuery query_for(Metric metric, const std::vector<float>& v) const {
    std::vector<double> q(v.begin(), v.end());
    return ScanQuery(store_.q, metric, q);
  }

  TempDir dir_;
  CodeStore store_;
  std::vector<std::vector<float>> vectors_;
  MetadataStore metadata_;
};

std::vector<Candidate> sorted(std::vector<Candidate> c) {
  std::sort(c.begin(), c.end(), better);
  return c;
}

void expect_same(const std::vector<Candidate>& got, const std::vector<Candidate>& want) {
  ASSERT_EQ(got.size(), want.size());
  for (size_t i = 0; i < got.size(); ++i) {
    EXPECT_EQ(got[i].slot, want[i].slot) << "rank " << i;
    EXPECT_EQ(got[i].score, want[i].score) << "rank " << i;
  }
}

std::optional<Filter> parse_filter(const char* text) {
  if (text == nullptr) return std::nullopt;
  auto f = Filter::parse(MetaValue::parse(text));
  EXPECT_TRUE(f.has_value()) << text;
  return std::move(*f);
}

// The live slots among `slots` whose record satisfies the filter (a slot
// without a record counts as empty properties).
std::vector<uint32_t> matching(const ExhaustiveScan& scan, const IdPool& pool, const std::vector<uint32_t>& slots,
                               const Filter* filter) {
  std::vector<uint32_t> allowed = scan.live_slots(filter);
  std::vector<uint32_t> out;
  for (uint32_t s : slots) {
    if (pool.is_alive(s) && std::binary_search(allowed.begin(), allowed.end(), s)) out.push_back(s);
  }
  return out;
}

// d = 64: up to 20 000 slots are scored serially, more in parallel chunks
// of 2048 whose best lists are merged. Counts below 33 keep a bounded list,
// larger ones collect and select.
using ScanCase = std::tuple<Metric, size_t /*slots*/, uint64_t /*count*/, const char* /*filter*/>;

class ScanCoreTest : public ::testing::TestWithParam<ScanCase> {};

TEST_P(ScanCoreTest, ListedAndAllLiveSlotsGiveTheBestOfTheSameSlots) {
  const auto [metric, count, c, filter_text] = GetParam();
  // The query is the vector of deleted slot 3 (tag "b", nested.k 0), so a
  // scan that forgot a tombstone would return it first.
  ScanFixture fx(64, 4, count, {0, 3, 8, 100, static_cast<uint32_t>(count - 1)});
  const ExhaustiveScan scan = fx.scan(metric);
  const ScanQuery query = fx.query_of(metric, 3);
  const std::optional<Filter> filter = parse_filter(filter_text);
  const Filter* f = filter ? &*filter : nullptr;

  std::vector<uint32_t> every(count);
  for (uint32_t s = 0; s < count; ++s) every[s] = s;
  const std::vector<Candidate> want = fx.reference(query, matching(scan, fx.pool(), every, f), c);
  ASSERT_FALSE(want.empty());
  expect_same(sorted(scan.scan_all(query, f, c)), want);
  expect_same(sorted(scan.scan_listed(query, every, f, c)), want);

  // A sparse list (every third slot, deleted ones included): the best of
  // exactly those slots.
  std::vector<uint32_t> sparse;
  for (uint32_t s = 0; s < count; s += 3) sparse.push_back(s);
  expect_same(sorted(scan.scan_listed(query, sparse, f, c)),
              fx.reference(query, matching(scan, fx.pool(), sparse, f), c));
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ScanCoreTest,
    ::testing::Values(ScanCase{Metric::Ip, 500, 5, nullptr}, ScanCase{Metric::Cosine, 500, 50, nullptr},
                      ScanCase{Metric::L2, 500, 10, nullptr},
                      // answered from the metadata index
                      ScanCase{Metric::Ip, 500, 40, R"({"tag": "a"})"},
                      // a nested path: evaluated slot by slot; slots without a record never match
                      ScanCase{Metric::Cosine, 500, 8, R"({"nested.k": 1})"},
                      // slots without a record match a negation as empty properties
                      ScanCase{Metric::Ip, 500, 60, R"({"tag": {"$nin": ["a"]}})"},
                      // chunked
                      ScanCase{Metric::Ip, 24000, 10, nullptr}, ScanCase{Metric::Cosine, 24000, 100, nullptr},
                      ScanCase{Metric::Ip, 24000, 20, R"({"tag": "b"})"}));

TEST(ScanCore, EmptySlotSetsScoreNothing) {
  ScanFixture fx(32, 4, 50, {4});
  const ExhaustiveScan scan = fx.scan(Metric::Ip);
  const ScanQuery query = fx.query(Metric::Ip, 2);
  const std::optional<Filter> none = parse_filter(R"({"tag": "zzz"})");
  EXPECT_TRUE(scan.scan_all(query, &*none, 10).empty());
  EXPECT_TRUE(scan.scan_listed(query, {}, nullptr, 10).empty());
  const std::vector<uint32_t> only_dead = {4};
  EXPECT_TRUE(scan.scan_listed(query, only_dead, nullptr, 10).empty());
  EXPECT_TRUE(scan.scan_all(query, nullptr, 0).empty());
}

TEST(ScanCore, TheSourceInterfaceScansEveryLiveSlotInOneGroup) {
  ScanFixture fx(32, 4, 200, {1, 2});
  const ExhaustiveScan scan = fx.scan(Metric::Cosine);
  const ScanQuery query = fx.query(Metric::Cosine, 9);
  const std::optional<Filter> filter = parse_filter(R"({"tag": "a"})");
  SearchRequest search;
  search.filter = &*filter;
  const CandidateSource& source = scan;
  auto groups = source.candidates(query, CandidateRequest{.search = search, .count = 7, .scan = scan});
  ASSERT_TRUE(groups.has_value());
  ASSERT_EQ(groups->size(), 1u);
  expect_same(sorted((*groups)[0]), sorted(scan.scan_all(query, &*filter, 7)));
}

// The shared multi-query scan gives every query exactly what its own scan
// gives, in the same order (ties included), with and without a filter:
// through the dot-product or nibble first stage, without a first stage
// (3 bits), with the sign-sketch prefilter (d = 512, 6 000 slots), and with
// a count that covers every slot. Eleven queries: more than one pass of
// eight dot-product queries per group.
using SharedCase = std::tuple<uint64_t /*d*/, uint64_t /*bits*/, Metric, size_t /*slots*/, uint64_t /*count*/>;

class SharedScanTest : public ::testing::TestWithParam<SharedCase> {};

TEST_P(SharedScanTest, GivesEveryQueryItsOwnScansCandidates) {
  const auto [d, bits, metric, count, c] = GetParam();
  std::vector<uint32_t> deleted;
  for (uint32_t s : {7u, 70u, 700u}) {
    if (s < count) deleted.push_back(s);
  }
  ScanFixture fx(d, bits, count, deleted);
  const ExhaustiveScan scan = fx.scan(metric);
  std::vector<ScanQuery> queries;
  for (uint32_t seed = 20; seed < 31; ++seed) queries.push_back(fx.query(metric, seed));
  const std::optional<Filter> filter = parse_filter(R"({"nested.k": 2})");
  for (const Filter* f : {static_cast<const Filter*>(nullptr), &*filter}) {
    auto shared = scan.scan_shared(queries, f, c);
    ASSERT_EQ(shared.size(), queries.size());
    for (size_t r = 0; r < queries.size(); ++r) expect_same(shared[r], scan.scan_all(queries[r], f, c));
  }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, SharedScanTest,
    ::testing::Values(SharedCase{64, 4, Metric::Ip, 3000, 10}, SharedCase{64, 4, Metric::Cosine, 3000, 40},
                      SharedCase{64, 2, Metric::Ip, 3000, 1}, SharedCase{64, 8, Metric::Cosine, 3000, 12},
                      SharedCase{64, 3, Metric::Ip, 3000, 10}, SharedCase{64, 4, Metric::L2, 3000, 10},
                      SharedCase{64, 4, Metric::Ip, 24000, 50}, SharedCase{64, 1, Metric::Ip, 500, 600},
                      SharedCase{512, 4, Metric::Ip, 6000, 10}));

// d = 512 in fast mode with 6 000 slots: the sign-sketch prefilter cuts the
// scan to max(6000/16, 10 C) slots before scoring. It must cut a list the
// same way it cuts every live slot, and keep a stored vector's own slot
// when that vector is the query.
TEST(ScanCore, PrefilteredScansOfAListAndOfAllSlotsAgree) {
  ScanFixture fx(512, 4, 6000, {10, 20});
  const ExhaustiveScan scan = fx.scan(Metric::Ip);
  std::vector<uint32_t> every(6000);
  for (uint32_t s = 0; s < every.size(); ++s) every[s] = s;
  for (uint32_t seed : {31u, 32u}) {
    const ScanQuery query = fx.query(Metric::Ip, seed);
    const auto all = sorted(scan.scan_all(query, nullptr, 10));
    ASSERT_EQ(all.size(), 10u);
    expect_same(sorted(scan.scan_listed(query, every, nullptr, 10)), all);
  }
  // Vector 123 as the query: the sketch distance to itself is 0.
  const auto best = sorted(scan.scan_all(fx.query_of(Metric::Ip, 123), nullptr, 1));
  ASSERT_EQ(best.size(), 1u);
  EXPECT_EQ(best[0].slot, 123u);
}

// The sketch distance against a plain count over unpacked indices, for
// every field width the sketch takes and packed lengths with and without a
// tail beyond whole 32-byte blocks.
class SketchDistanceTest : public ::testing::TestWithParam<std::tuple<uint64_t /*d*/, uint64_t /*bits*/>> {};

TEST_P(SketchDistanceTest, CountsSignDisagreements) {
  const auto [d, bits] = GetParam();
  const ProdQuantizer q = ProdQuantizer::build(d, bits, 3, RotationKind::Dense, true);
  ASSERT_TRUE(sketch_fits(q.mse_quantizer));
  std::mt19937 rng(d * 10 + bits);
  std::normal_distribution<float> gauss;
  std::vector<float> rotated(q.n);
  for (float& x : rotated) x = gauss(rng);
  rotated[0] = 0.0f;  // zero counts as positive
  const SignSketch sketch = make_sign_sketch(q.mse_quantizer, rotated);
  for (int trial = 0; trial < 20; ++trial) {
    std::vector<uint16_t> idx(q.n);
    for (auto& i : idx) i = static_cast<uint16_t>(rng() % (1u << bits));
    // A code record continues past its packed indices (with set bits that
    // must not count).
    const size_t len = packed_size(q.n, static_cast<unsigned>(bits));
    std::vector<uint8_t> packed(len + 32, 0);
    pack_indices(idx.data(), q.n, static_cast<unsigned>(bits), packed.data());
    std::fill(packed.begin() + static_cast<ptrdiff_t>(len), packed.end(), 0xFF);
    uint32_t want = 0;
    for (size_t j = 0; j < q.n; ++j) {
      const bool code_positive = (idx[j] >> (bits - 1)) & 1;
      want += code_positive != (rotated[j] >= 0.0f);
    }
    EXPECT_EQ(sketch_distance(sketch, packed.data()), want) << "trial " << trial;
  }
}

INSTANTIATE_TEST_SUITE_P(Widths, SketchDistanceTest,
                         ::testing::Values(std::tuple{uint64_t{72}, uint64_t{4}}, std::tuple{uint64_t{264}, uint64_t{1}},
                                           std::tuple{uint64_t{264}, uint64_t{8}}, std::tuple{uint64_t{128}, uint64_t{2}},
                                           std::tuple{uint64_t{40}, uint64_t{4}}));

// A NaN score (from a damaged stored norm) ranks below every number,
// wherever it arrives: first, into a free place, or into a full list.
TEST(CandidateListTest, NaNScoresNeverDisplaceNumbers) {
  const double nan = std::nan("");
  for (size_t capacity : {size_t{1}, size_t{3}, size_t{40}}) {
    for (const std::vector<double>& scores :
         {std::vector<double>{nan, 1, 2, 3}, std::vector<double>{1, nan, 2, nan, 3}, std::vector<double>{1, 2, 3, nan}}) {
      CandidateList list(capacity);
      for (size_t i = 0; i < scores.size(); ++i) list.offer(static_cast<uint32_t>(i), scores[i]);
      list.finish();
      std::vector<double> got;
      for (const Candidate& c : sorted(list.items())) got.push_back(c.score);
      const std::vector<double> numbers = {3, 2, 1};
      const size_t want = std::min(capacity, numbers.size());
      ASSERT_GE(got.size(), want) << "capacity " << capacity;
      EXPECT_EQ(std::vector<double>(got.begin(), got.begin() + static_cast<ptrdiff_t>(want)),
                std::vector<double>(numbers.begin(), numbers.begin() + static_cast<ptrdiff_t>(want)))
          << "capacity " << capacity;
    }
  }
}

// ---------------------------------------------------------------- first stage

// A store whose slots carry varied stored norms (one zero, one NaN as a
// damaged record would) and one duplicate vector, for comparing the scan
// with its first stage against the plain exact scan.
class FirstStageStore {
 public:
  FirstStageStore(uint64_t d, uint64_t bits, bool fast, RotationKind rotation, size_t count)
      : store_(d, bits, rotation, fast), vectors_(clustered_vectors(count, d, 12, 0.6f, 31 + bits)) {
    vectors_[count / 2] = vectors_[1];
    store_.add_all(vectors_);
    std::mt19937 rng(static_cast<uint32_t>(d * 10 + bits));
    std::uniform_real_distribution<float> norm(0.2f, 3.0f);
    const size_t stride = store_.q.code_stride();
    const size_t at = store_.q.layout().norm_offset();
    for (size_t s = 0; s < count; ++s) store_f32le(store_.codes.data() + s * stride + at, norm(rng));
    store_f32le(store_.codes.data() + 5 * stride + at, 0.0f);
    store_f32le(store_.codes.data() + 9 * stride + at, std::nanf(""));
    store_.remove(17);
  }

  ExhaustiveScan scan(Metric metric, bool first_stage) const {
    return ExhaustiveScan(ScanStore{.quantizer = store_.q,
                                    .metric = metric,
                                    .codes = store_.code_bytes(),
                                    .pool = store_.pool,
                                    .metadata = metadata_,
                                    .first_stage = first_stage});
  }
  ScanQuery query(Metric metric, uint32_t seed) const {
    const std::vector<float> v = clustered_vectors(1, store_.q.d, 0, 0.0f, seed)[0];
    std::vector<double> q(v.begin(), v.end());
    return ScanQuery(store_.q, metric, q);
  }
  const uint8_t* record(uint32_t slot) const { return store_.code_bytes().data() + slot * store_.q.code_stride(); }
  size_t size() const { return vectors_.size(); }

 private:
  CodeStore store_;
  std::vector<std::vector<float>> vectors_;
  MetadataStore metadata_;
};

// Equal results up to the order of ties: the same scores, and the same
// slots wherever a score is above the last one kept (which of several
// slots tied at the boundary is kept is not defined).
void expect_same_result(std::vector<Candidate> got, std::vector<Candidate> want) {
  got = sorted(std::move(got));
  want = sorted(std::move(want));
  ASSERT_EQ(got.size(), want.size());
  if (got.empty()) return;
  const double last = want.back().score;
  std::vector<uint32_t> got_above, want_above;
  for (size_t i = 0; i < got.size(); ++i) {
    const bool both_nan = std::isnan(got[i].score) && std::isnan(want[i].score);
    if (!both_nan) {
      EXPECT_EQ(got[i].score, want[i].score) << "rank " << i;
    }
    if (got[i].score > last) got_above.push_back(got[i].slot);
    if (want[i].score > last) want_above.push_back(want[i].slot);
  }
  std::sort(got_above.begin(), got_above.end());
  std::sort(want_above.begin(), want_above.end());
  EXPECT_EQ(got_above, want_above);
}

using FirstStageCase = std::tuple<uint64_t /*d*/, uint64_t /*bits*/, bool /*fast*/, RotationKind, size_t /*slots*/>;

class FirstStageTest : public ::testing::TestWithParam<FirstStageCase> {};

// Every record's interval holds its exact score, and the scan with the
// first stage returns what scoring every slot exactly returns, for every
// metric, for counts from 1 to past the bounded list, over all live slots
// and over a sparse slot list.
TEST_P(FirstStageTest, NarrowsWithoutChangingTheResult) {
  const auto [d, bits, fast, rotation, count] = GetParam();
  const FirstStageStore store(d, bits, fast, rotation, count);
  std::vector<uint32_t> sparse;
  for (uint32_t s = 0; s < count; s += 3) sparse.push_back(s);
  for (Metric metric : {Metric::Ip, Metric::Cosine, Metric::L2}) {
    const ExhaustiveScan with = store.scan(metric, true);
    const ExhaustiveScan plain = store.scan(metric, false);
    for (uint32_t seed = 100; seed < 104; ++seed) {
      const ScanQuery query = store.query(metric, seed);
      // Every kernel form the processor runs: the nibble tables (portable,
      // AVX2) and, with AVX-512, the byte dot products.
      for (kernels::Isa isa : {kernels::Isa::Portable, kernels::Isa::Avx2, kernels::Isa::Avx512}) {
        if (!kernels::isa_available(isa)) continue;
        if (const std::optional<CoarseScan> coarse = CoarseScan::make(query, isa)) {
          for (uint32_t first = 0; first < count; first += kernels::kNibbleBlock) {
            const size_t m = std::min<size_t>(kernels::kNibbleBlock, count - first);
            std::vector<const uint8_t*> recs(m);
            for (size_t r = 0; r < m; ++r) recs[r] = store.record(static_cast<uint32_t>(first + r));
            std::vector<double> lower(m), upper(m);
            coarse->bounds(recs.data(), m, lower.data(), upper.data());
            for (size_t r = 0; r < m; ++r) {
              const double exact = query.score(recs[r]);
              if (std::isnan(exact)) continue;
              EXPECT_LE(lower[r], exact) << kernels::isa_name(isa) << " slot " << first + r;
              EXPECT_GE(upper[r], exact) << kernels::isa_name(isa) << " slot " << first + r;
            }
          }
        } else {
          // 8-bit indices have a first stage only as byte dot products.
          const uint64_t index_bits = fast ? bits : bits - 1;
          const bool dots = isa == kernels::Isa::Avx512 && index_bits == 8;
          EXPECT_TRUE(metric == Metric::L2 || (index_bits != 1 && index_bits != 2 && index_bits != 4 && !dots));
        }
      }
      for (uint64_t c : {uint64_t{1}, uint64_t{10}, uint64_t{40}, uint64_t{300}}) {
        SCOPED_TRACE(testing::Message() << "metric " << static_cast<int>(metric) << " seed " << seed << " count " << c);
        expect_same_result(with.scan_all(query, nullptr, c), plain.scan_all(query, nullptr, c));
        expect_same_result(with.scan_listed(query, sparse, nullptr, c), plain.scan_listed(query, sparse, nullptr, c));
      }
    }
  }
}

INSTANTIATE_TEST_SUITE_P(
    Stores, FirstStageTest,
    ::testing::Values(
        // fast mode, every width (3 and 5..8 bits have no first stage)
        FirstStageCase{64, 1, true, RotationKind::Dense, 2000}, FirstStageCase{64, 2, true, RotationKind::Dense, 2000},
        FirstStageCase{64, 3, true, RotationKind::Dense, 2000}, FirstStageCase{64, 4, true, RotationKind::Dense, 2000},
        FirstStageCase{64, 8, true, RotationKind::Dense, 2000},
        // with the sign-bit residual: 1, 2 and 4 index bits
        FirstStageCase{64, 2, false, RotationKind::Dense, 2000}, FirstStageCase{64, 3, false, RotationKind::Dense, 2000},
        FirstStageCase{64, 5, false, RotationKind::Dense, 2000}, FirstStageCase{64, 6, false, RotationKind::Dense, 2000},
        // records whose bytes end inside a 16-byte group, odd coordinate counts
        FirstStageCase{40, 4, true, RotationKind::Dense, 1500}, FirstStageCase{37, 2, false, RotationKind::Dense, 1500},
        FirstStageCase{37, 1, true, RotationKind::Dense, 1500}, FirstStageCase{40, 4, true, RotationKind::Srht, 1500},
        // past 128 record bytes (the kernel's accumulator flush)
        FirstStageCase{300, 5, false, RotationKind::Dense, 1500},
        // scored in parallel chunks
        FirstStageCase{64, 4, true, RotationKind::Dense, 24000},
        // the sign-sketch prefilter runs first
        FirstStageCase{512, 4, true, RotationKind::Dense, 6000}, FirstStageCase{512, 2, true, RotationKind::Srht, 6000}));

}  // namespace
}  // namespace lumora
