// Graph index build and search on clustered unit vectors.
//
// Build: per-node data loaded from the code file and the level-by-level
// construction (max_degree 32, ef_construction 200, 5 refinements: the
// level-0 and upper degrees of an HNSW graph with M = 16), on every pool
// thread. Search: one query at a time on one thread, query preparation
// included; recall@10 is measured against exact inner products of the
// original vectors, without rerank and with int8 rerank of top_k x factor
// candidates (factor 3, and 8, the default at d = 768).
//
// Flags before the benchmark ones: --vectors=FILE --queries=FILE --dim=D
// read float32 rows instead of generating them (bench/bench_graph.py uses
// this to run hnswlib on the same data); --threads=T caps the pool.
#include <benchmark/benchmark.h>
#include <sys/resource.h>
#include <tbb/global_control.h>
#include <tbb/parallel_for.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstring>
#include <fstream>
#include <map>
#include <memory>
#include <set>
#include <string>

#include "../tests/cpp/graph_test_support.h"
#include "index/graph_build.h"
#include "index/graph_file.h"
#include "index/graph_route.h"
#include "index/graph_search.h"
#include "quantizer/vector_ops.h"
#include "storage/raw_vector.h"

namespace lumora {
namespace {

using testing_support::clustered_vectors;
using testing_support::ip_scorer;
using testing_support::SlotFiles;

constexpr size_t kQueries = 200;
constexpr size_t kTopK = 10;

std::string g_vectors, g_queries;
size_t g_dim = 0;

std::vector<float> read_rows(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::vector<char> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::vector<float> out(bytes.size() / 4);
  std::memcpy(out.data(), bytes.data(), out.size() * 4);
  return out;
}

// CPU seconds of every thread of the process: on a shared machine the wall
// clock mostly measures the neighbours.
double process_cpu_seconds() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  return double(u.ru_utime.tv_sec + u.ru_stime.tv_sec) + 1e-6 * double(u.ru_utime.tv_usec + u.ru_stime.tv_usec);
}

struct Dataset {
  size_t d = 0, count = 0;
  std::vector<float> base, queries;
  std::vector<std::vector<uint32_t>> truth;  // exact top-10 slots per query
  std::unique_ptr<ProdQuantizer> quantizer;
  std::unique_ptr<SlotFiles> files;  // codes plus int8 raw vectors
  std::vector<uint32_t> ids;
  std::vector<uint8_t> graph_bytes;
  GraphFile graph;
  double build_seconds = 0;
};

Dataset& dataset(size_t count, size_t d) {
  static std::map<std::pair<size_t, size_t>, std::unique_ptr<Dataset>> cache;
  auto& slot = cache[{count, d}];
  if (slot) return *slot;
  slot = std::make_unique<Dataset>();
  Dataset& ds = *slot;
  if (!g_vectors.empty()) {
    d = g_dim;
    ds.base = read_rows(g_vectors);
    ds.queries = read_rows(g_queries);
  } else {
    auto all = clustered_vectors(count + kQueries, d, 100, 1, 1.0f);
    ds.base.assign(all.begin(), all.begin() + count * d);
    ds.queries.assign(all.begin() + count * d, all.end());
  }
  ds.d = d;
  ds.count = ds.base.size() / d;
  const size_t nq = ds.queries.size() / d;
  ds.truth.resize(nq);
  tbb::parallel_for(size_t{0}, nq, [&](size_t qi) {
    std::vector<std::pair<float, uint32_t>> all(ds.count);
    for (size_t i = 0; i < ds.count; ++i) {
      float s = 0;
      for (size_t k = 0; k < d; ++k) s += ds.queries[qi * d + k] * ds.base[i * d + k];
      all[i] = {s, static_cast<uint32_t>(i)};
    }
    std::partial_sort(all.begin(), all.begin() + kTopK, all.end(), std::greater<>());
    for (size_t k = 0; k < kTopK; ++k) ds.truth[qi].push_back(all[k].second);
  });
  ds.quantizer = std::make_unique<ProdQuantizer>(ProdQuantizer::build(d, 4, 42, RotationKind::Srht, true));
  ds.files = std::make_unique<SlotFiles>(*ds.quantizer, ds.base, RerankPrecision::Int8);
  ds.ids.resize(ds.count);
  for (uint32_t i = 0; i < ds.count; ++i) ds.ids[i] = i;
  return ds;
}

// What create_index does for these nodes: per-node data from the code file
// (no raw vectors: the default database keeps none), then the build.
Graph build(Dataset& ds) {
  SlotFiles codes_only = *ds.files;
  codes_only.precision = RerankPrecision::Disabled;
  auto nodes = NodeData::load(codes_only.source(Metric::Ip, ds.ids));
  return build_graph(*nodes, {.max_degree = 32, .ef_construction = 200, .n_refinements = 5, .seed = std::nullopt});
}

void BM_GraphBuild(benchmark::State& state) {
  Dataset& ds = dataset(static_cast<size_t>(state.range(0)), static_cast<size_t>(state.range(1)));
  std::string bytes;
  size_t edges = 0;
  double cpu = 0;
  for (auto _ : state) {
    const double cpu_start = process_cpu_seconds();
    auto start = std::chrono::steady_clock::now();
    Graph g = build(ds);
    bytes = encode_graph(g);
    ds.build_seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    cpu = process_cpu_seconds() - cpu_start;
    edges = 0;
    for (const auto& level : g.lists) {
      for (const auto& list : level) edges += list.size();
    }
  }
  ds.graph_bytes.assign(bytes.begin(), bytes.end());
  ds.graph = GraphFile::view(ds.graph_bytes);
  state.counters["nodes"] = static_cast<double>(ds.count);
  state.counters["cpu_s"] = cpu;
  state.counters["edges"] = static_cast<double>(edges);
  state.counters["bytes_per_edge"] = static_cast<double>(bytes.size()) / static_cast<double>(std::max<size_t>(edges, 1));
}

double int8_dot(const std::vector<float>& q, const uint8_t* slot, std::vector<float>& buf) {
  float scale;
  std::memcpy(&scale, slot, 4);
  const int8_t* v = reinterpret_cast<const int8_t*>(slot + 4);
  buf.resize(q.size());
  for (size_t k = 0; k < q.size(); ++k) buf[k] = static_cast<float>(v[k]);
  return static_cast<double>(dot_f32(q.data(), buf.data(), q.size())) * scale / 127.0;
}

// Counts the slots a walk scores.
class Counting : public SlotScorer {
 public:
  explicit Counting(const SlotScorer& inner) : inner_(inner) {}
  double score(uint32_t slot) const override {
    ++calls;
    return inner_.score(slot);
  }
  void prefetch(uint32_t slot) const override { inner_.prefetch(slot); }
  mutable size_t calls = 0;

 private:
  const SlotScorer& inner_;
};

// range: count, d, ef_search, rerank factor (0: no rerank)
void BM_GraphSearch(benchmark::State& state) {
  Dataset& ds = dataset(static_cast<size_t>(state.range(0)), static_cast<size_t>(state.range(1)));
  if (ds.graph_bytes.empty()) {
    Graph g = build(ds);
    auto bytes = encode_graph(g);
    ds.graph_bytes.assign(bytes.begin(), bytes.end());
    ds.graph = GraphFile::view(ds.graph_bytes);
  }
  const size_t ef_search = static_cast<size_t>(state.range(2));
  const bool rerank = state.range(3) != 0;
  const size_t c = graph_candidate_count(kTopK, rerank, static_cast<uint64_t>(state.range(3)), ds.d, ef_search, ds.count);
  const size_t ef = graph_beam_width(ef_search, c);
  const size_t rs = raw_stride(RerankPrecision::Int8, ds.d);
  const size_t nq = ds.queries.size() / ds.d;
  double hits = 0;
  size_t done = 0, scored = 0;
  const double cpu_start = process_cpu_seconds();
  for (auto _ : state) {
    for (size_t qi = 0; qi < nq; ++qi) {
      std::span<const float> q(ds.queries.data() + qi * ds.d, ds.d);
      auto inner = ip_scorer(*ds.files, q);
      Counting scorer(inner);
      auto found = graph_search(ds.graph, ds.ids, scorer, {.ef = ef, .count = c}, [](uint32_t) { return true; });
      if (rerank) {
        std::vector<float> qv(q.begin(), q.end()), buf;
        for (auto& f : found) f.score = int8_dot(qv, ds.files->raw.data() + size_t(f.slot) * rs, buf);
        std::stable_sort(found.begin(), found.end(), [](const auto& a, const auto& b) { return a.score > b.score; });
      }
      if (found.size() > kTopK) found.resize(kTopK);
      std::set<uint32_t> want(ds.truth[qi].begin(), ds.truth[qi].end());
      for (const auto& f : found) hits += want.count(f.slot);
      ++done;
      scored += scorer.calls;
    }
  }
  const double cpu = process_cpu_seconds() - cpu_start;
  state.SetItemsProcessed(static_cast<int64_t>(done));
  state.counters["scored_per_query"] = static_cast<double>(scored) / static_cast<double>(done);
  state.counters["cpu_qps"] = static_cast<double>(done) / cpu;
  state.counters["recall@10"] = hits / static_cast<double>(done * kTopK);
  state.counters["qps"] = benchmark::Counter(static_cast<double>(done), benchmark::Counter::kIsRate);
}

void search_args(benchmark::internal::Benchmark* b) {
  for (int64_t n : {20000, 100000}) {
    // 8 is the default factor at d = 768; 3 keeps the walk at the beam width.
    for (int64_t rerank : {0, 3, 8}) {
      for (int64_t ef : {32, 64, 128, 256, 512}) b->Args({n, 768, ef, rerank});
    }
  }
}

BENCHMARK(BM_GraphBuild)->ArgNames({"n", "d"})->Args({20000, 768})->Args({100000, 768})
    ->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();
BENCHMARK(BM_GraphSearch)->ArgNames({"n", "d", "ef", "rerank"})->Apply(search_args)
    ->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
}  // namespace lumora

int main(int argc, char** argv) {
  size_t threads = 0;
  std::vector<char*> rest;
  for (int i = 0; i < argc; ++i) {
    std::string a = argv[i];
    auto value = [&](const char* flag) { return a.substr(std::strlen(flag)); };
    if (a.rfind("--vectors=", 0) == 0) lumora::g_vectors = value("--vectors=");
    else if (a.rfind("--queries=", 0) == 0) lumora::g_queries = value("--queries=");
    else if (a.rfind("--dim=", 0) == 0) lumora::g_dim = std::stoul(value("--dim="));
    else if (a.rfind("--threads=", 0) == 0) threads = std::stoul(value("--threads="));
    else rest.push_back(argv[i]);
  }
  std::unique_ptr<tbb::global_control> cap;
  if (threads > 0) cap = std::make_unique<tbb::global_control>(tbb::global_control::max_allowed_parallelism, threads);
  int n = static_cast<int>(rest.size());
  benchmark::Initialize(&n, rest.data());
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
