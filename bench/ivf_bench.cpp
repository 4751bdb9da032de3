// The IVF coarse index: k-means build time and routing cost.
//
// The store is `count` clustered unit vectors (1000 Gaussian blobs) encoded
// at 4 bits in fast mode with the dense rotation, built once per shape and
// kept for every benchmark that uses it; only the timed calls are measured.
//
//   build/bench/ivf_bench --benchmark_filter='Build/count:100000/d:768/'
#include <benchmark/benchmark.h>

#include <map>
#include <memory>
#include <numeric>
#include <random>
#include <tuple>
#include <vector>

#include "index/ivf_build.h"
#include "index/ivf_index.h"
#include "quantizer/prod_quantizer.h"
#include "storage/id_pool.h"

namespace lumora {
namespace {

constexpr size_t kBlobs = 1000;
constexpr size_t kEncodeChunk = 16384;

struct Store {
  ProdQuantizer q;
  std::vector<uint8_t> codes;
  std::vector<uint32_t> live;
  IdPool pool;
  std::vector<float> centres;  // kBlobs x d, for queries
};

std::unique_ptr<Store> make_store(size_t count, size_t d) {
  auto s = std::make_unique<Store>(Store{ProdQuantizer::build(d, 4, 42, RotationKind::Dense, true), {}, {}, {}, {}});
  std::mt19937 rng(1);
  std::normal_distribution<float> gauss;
  s->centres.resize(kBlobs * d);
  for (float& x : s->centres) x = gauss(rng);
  const size_t stride = s->q.code_stride();
  s->codes.resize(count * stride);
  std::vector<float> rows;
  for (size_t first = 0; first < count; first += kEncodeChunk) {
    const size_t m = std::min(kEncodeChunk, count - first);
    rows.resize(m * d);
    for (size_t i = 0; i < m; ++i) {
      const float* c = s->centres.data() + (rng() % kBlobs) * d;
      float* r = rows.data() + i * d;
      double norm = 0;
      for (size_t j = 0; j < d; ++j) {
        r[j] = c[j] + 0.5f * gauss(rng);
        norm += double(r[j]) * r[j];
      }
      const float inv = static_cast<float>(1.0 / std::sqrt(norm));
      for (size_t j = 0; j < d; ++j) r[j] *= inv;
    }
    const std::vector<EncodedVector> encoded = s->q.quantize_batch(rows.data(), m);
    for (size_t i = 0; i < m; ++i) s->q.write_code_slot(encoded[i], 1.0f, s->codes.data() + (first + i) * stride);
  }
  s->live.resize(count);
  std::iota(s->live.begin(), s->live.end(), 0u);
  for (size_t i = 0; i < count; ++i) (void)s->pool.insert(std::to_string(i));
  return s;
}

Store& store(size_t count, size_t d) {
  static std::map<std::pair<size_t, size_t>, std::unique_ptr<Store>> cache;
  auto& slot = cache[{count, d}];
  if (!slot) slot = make_store(count, d);
  return *slot;
}

const IvfIndex& index(size_t count, size_t d, size_t k) {
  static std::map<std::tuple<size_t, size_t, size_t>, std::unique_ptr<IvfIndex>> cache;
  auto& slot = cache[{count, d, k}];
  if (!slot) {
    Store& s = store(count, d);
    slot = std::make_unique<IvfIndex>(std::move(**build_ivf_index(s.q, s.codes, s.live, k)));
  }
  return *slot;
}

// One whole build; items/s is slots clustered per second.
void BM_Build(benchmark::State& state) {
  const size_t count = state.range(0), d = state.range(1), k = state.range(2);
  Store& s = store(count, d);
  for (auto _ : state) {
    auto built = build_ivf_index(s.q, s.codes, s.live, k);
    benchmark::DoNotOptimize(built);
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * count));
}
BENCHMARK(BM_Build)
    ->ArgNames({"count", "d", "k"})
    ->Args({20000, 128, 256})
    ->Args({20000, 768, 256})
    ->Args({100000, 768, 256})
    ->Args({100000, 768, 1024})
    ->Args({1000000, 128, 256})
    ->Args({1000000, 128, 1024})
    ->Iterations(1)
    ->Unit(benchmark::kSecond)
    ->MeasureProcessCPUTime()
    ->UseRealTime();

// Routing one query (centroid scoring plus the merge of the probed lists);
// the scan of the routed slots is the exhaustive core's and not timed here.
void BM_Route(benchmark::State& state) {
  const size_t count = state.range(0), d = state.range(1), k = state.range(2), nprobe = state.range(3);
  Store& s = store(count, d);
  const IvfIndex& ivf = index(count, d, k);
  std::vector<std::vector<float>> queries;
  for (size_t i = 0; i < 64; ++i) {
    std::vector<float> q(s.centres.begin() + i * d, s.centres.begin() + (i + 1) * d);
    queries.push_back(s.q.mse_quantizer.rotate(q));
  }
  size_t i = 0, routed = 0;
  for (auto _ : state) {
    const std::vector<uint32_t> slots = ivf.route(queries[i++ % queries.size()], nprobe, s.pool);
    routed += slots.size();
    benchmark::DoNotOptimize(slots.data());
  }
  state.counters["slots"] = benchmark::Counter(static_cast<double>(routed) / state.iterations());
}
BENCHMARK(BM_Route)
    ->ArgNames({"count", "d", "k", "nprobe"})
    ->ArgsProduct({{100000}, {768}, {256, 1024}, {1, 4, 16, 64}})
    ->ArgsProduct({{1000000}, {128}, {256, 1024}, {1, 4, 16, 64}});

}  // namespace
}  // namespace lumora

BENCHMARK_MAIN();
