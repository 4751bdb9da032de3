// Encoding and scoring throughput of the product quantizer.
//
// bench/run_quantizer.sh runs this beside the NumPy baseline and prints the
// ratios. Inputs are unit vectors drawn once per benchmark; the timed loops
// contain only the quantizer calls.
#include <benchmark/benchmark.h>

#include <cmath>
#include <random>
#include <vector>

#include "quantizer/code_kernels.h"
#include "quantizer/prod_quantizer.h"
#include "quantizer/vector_ops.h"

namespace lumora {
namespace {

constexpr size_t kBatch = 5000;

std::vector<float> unit_rows(size_t count, size_t d, uint32_t seed) {
  std::mt19937 rng(seed);
  std::normal_distribution<float> dist;
  std::vector<float> rows(count * d);
  for (size_t i = 0; i < count; ++i) {
    float* r = rows.data() + i * d;
    double norm = 0;
    for (size_t k = 0; k < d; ++k) {
      r[k] = dist(rng);
      norm += double(r[k]) * r[k];
    }
    for (size_t k = 0; k < d; ++k) r[k] = static_cast<float>(r[k] / std::sqrt(norm));
  }
  return rows;
}

// quantize_batch of 5000 unit vectors at 4 bits: items/s is vectors/s.
void BM_QuantizeBatch(benchmark::State& state) {
  const size_t d = static_cast<size_t>(state.range(0));
  const RotationKind rotation = state.range(1) ? RotationKind::Srht : RotationKind::Dense;
  const bool fast = state.range(2) != 0;
  ProdQuantizer q = ProdQuantizer::build(d, 4, 42, rotation, fast);
  std::vector<float> rows = unit_rows(kBatch, d, 1);
  for (auto _ : state) {
    std::vector<EncodedVector> codes = q.quantize_batch(rows.data(), kBatch);
    benchmark::DoNotOptimize(codes.data());
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * kBatch));
}
BENCHMARK(BM_QuantizeBatch)
    ->ArgNames({"d", "srht", "fast"})
    ->Args({384, 0, 1})
    ->Args({768, 0, 1})
    ->Args({1536, 1, 1})
    ->Args({768, 0, 0})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

// Codes laid out as in live_codes.bin, scored one after another against one
// prepared query. Many codes, so the table stays hot while the codes stream
// from memory as in a scan. items/s is codes/s.
struct SlotArena {
  ProdQuantizer q;
  std::vector<uint8_t> slots;
  size_t count;
  PreparedQuery pq;

  SlotArena(size_t d, bool fast, size_t count_)
      : q(ProdQuantizer::build(d, 4, 42, RotationKind::Dense, fast)), count(count_) {
    std::vector<float> rows = unit_rows(count, d, 2);
    std::vector<EncodedVector> codes = q.quantize_batch(rows.data(), count);
    const size_t stride = q.code_stride();
    slots.resize(count * stride);
    for (size_t i = 0; i < count; ++i) q.write_code_slot(codes[i], 1.0f, slots.data() + i * stride);
    std::vector<float> query = unit_rows(1, d, 3);
    pq = q.prepare_query(query);
  }
};

void BM_ScoreSlot(benchmark::State& state) {
  static SlotArena fast_arena(768, true, 100000);
  static SlotArena full_arena(768, false, 100000);
  SlotArena& a = state.range(0) ? fast_arena : full_arena;
  const size_t stride = a.q.code_stride();
  for (auto _ : state) {
    double sum = 0;
    for (size_t i = 0; i < a.count; ++i) sum += a.q.score_slot(a.pq, a.slots.data() + i * stride);
    benchmark::DoNotOptimize(sum);
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * a.count));
}
BENCHMARK(BM_ScoreSlot)->ArgName("fast")->Arg(1)->Arg(0)->Unit(benchmark::kMillisecond);

// The kernels alone in each form the processor has (isa: 0 portable, 1
// AVX2, 2 AVX-512), for comparison with the dispatched calls above.
kernels::Isa isa_arg(benchmark::State& state) {
  const auto isa = static_cast<kernels::Isa>(state.range(0));
  if (!kernels::isa_available(isa)) state.SkipWithError("form not available on this processor");
  return isa;
}

void BM_LutSumPacked(benchmark::State& state) {
  static SlotArena arena(768, true, 100000);
  const kernels::Isa isa = isa_arg(state);
  const size_t stride = arena.q.code_stride();
  for (auto _ : state) {
    float sum = 0;
    for (size_t i = 0; i < arena.count; ++i) {
      sum += kernels::lut_sum_packed(isa, arena.pq.lut.data(), 16, arena.slots.data() + i * stride, 768, 4);
    }
    benchmark::DoNotOptimize(sum);
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * arena.count));
}
BENCHMARK(BM_LutSumPacked)->ArgName("isa")->DenseRange(0, 2)->Unit(benchmark::kMillisecond);

// The QJL sign term of one code (n = 768).
void BM_SignedSum(benchmark::State& state) {
  const kernels::Isa isa = isa_arg(state);
  std::vector<float> v = unit_rows(1, 768, 7);
  std::vector<uint8_t> bits(96 * 1024);
  std::mt19937 rng(8);
  for (auto& b : bits) b = static_cast<uint8_t>(rng());
  for (auto _ : state) {
    float total = 0;
    for (size_t i = 0; i < 1024; ++i) total += kernels::signed_sum(isa, v.data(), bits.data() + i * 96, 768);
    benchmark::DoNotOptimize(total);
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * 1024));
}
BENCHMARK(BM_SignedSum)->ArgName("isa")->DenseRange(0, 2)->Unit(benchmark::kMicrosecond);

// Sign-sketch distance of every code against one query pattern (n = 768,
// 4 bits: 384 packed bytes, 768 sketch bits).
void BM_SketchDistance(benchmark::State& state) {
  static SlotArena arena(768, true, 100000);
  const kernels::Isa isa = isa_arg(state);
  const size_t stride = arena.q.code_stride();
  const size_t len = 384;
  std::vector<uint8_t> pattern(len), mask(len, 0x88);
  std::mt19937 rng(4);
  for (auto& b : pattern) b = static_cast<uint8_t>(rng() & 0x88);
  for (auto _ : state) {
    uint64_t total = 0;
    for (size_t i = 0; i < arena.count; ++i) {
      total += kernels::sketch_distance(isa, arena.slots.data() + i * stride, pattern.data(), mask.data(), len, 4);
    }
    benchmark::DoNotOptimize(total);
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * arena.count));
}
BENCHMARK(BM_SketchDistance)->ArgName("isa")->DenseRange(0, 2)->Unit(benchmark::kMillisecond);

// The graph's similarity of two codes (n = 768) without a table, over 4096
// codes: 4-bit codes straight from their packed bytes against a probe's
// reordered values (bits 4), or byte indices against the centroids (bits 2
// and 8: the permute and the gather paths).
void BM_GraphCodeSum(benchmark::State& state) {
  const kernels::Isa isa = isa_arg(state);
  const unsigned bits = static_cast<unsigned>(state.range(1));
  const size_t n = 768, codes = 4096, levels = size_t{1} << bits;
  const size_t row = bits == 4 ? n / 2 : n;
  std::vector<float> w = unit_rows(1, n, 9), reordered(n), centroids = unit_rows(1, levels, 10);
  kernels::reorder_for_nibbles(w.data(), n, reordered.data());
  std::vector<uint8_t> rows(codes * row);
  std::mt19937 rng(11);
  for (auto& b : rows) b = static_cast<uint8_t>(rng());
  for (auto _ : state) {
    float total = 0;
    for (size_t i = 0; i < codes; ++i) {
      total += bits == 4 ? kernels::nibble_sum(isa, reordered.data(), centroids.data(), rows.data() + i * row, n)
                         : kernels::direct_sum_bytes(isa, centroids.data(), levels, w.data(), rows.data() + i * row, n);
    }
    benchmark::DoNotOptimize(total);
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * codes));
}
BENCHMARK(BM_GraphCodeSum)->ArgNames({"isa", "bits"})->ArgsProduct({{0, 1, 2}, {2, 4, 8}})
    ->Unit(benchmark::kMicrosecond);

// A code's reconstruction (n = 768) from its packed indices, over 4096
// codes, as the IVF build decodes every live slot in every pass: the
// register-table paths (bits 3 and 4) and the gather path (bits 8).
void BM_DecodeLevels(benchmark::State& state) {
  const kernels::Isa isa = isa_arg(state);
  const unsigned bits = static_cast<unsigned>(state.range(1));
  const size_t n = 768, codes = 4096, row = n * bits / 8;
  std::vector<float> levels = unit_rows(1, size_t{1} << bits, 12), out(n);
  std::vector<uint8_t> rows(codes * row);
  std::mt19937 rng(13);
  for (auto& b : rows) b = static_cast<uint8_t>(rng());
  for (auto _ : state) {
    for (size_t i = 0; i < codes; ++i) {
      kernels::decode_levels(isa, levels.data(), rows.data() + i * row, n, bits, out.data());
      benchmark::DoNotOptimize(out.data());
    }
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * codes));
}
BENCHMARK(BM_DecodeLevels)->ArgNames({"isa", "bits"})->ArgsProduct({{0, 1, 2}, {3, 4, 8}})
    ->Unit(benchmark::kMicrosecond);

// One dense rotation of a d = 768 vector (the single-vector encode and the
// query rotation).
void BM_Matvec768(benchmark::State& state) {
  const kernels::Isa isa = isa_arg(state);
  std::vector<float> m = unit_rows(768, 768, 5), x = unit_rows(1, 768, 6), y(768);
  for (auto _ : state) {
    matvec_f32(isa, m.data(), 768, 768, x.data(), y.data());
    benchmark::DoNotOptimize(y.data());
  }
}
BENCHMARK(BM_Matvec768)->ArgName("isa")->DenseRange(0, 2)->Unit(benchmark::kMicrosecond);

void BM_PrepareQuery(benchmark::State& state) {
  ProdQuantizer q = ProdQuantizer::build(768, 4, 42, RotationKind::Dense, true);
  std::vector<float> query = unit_rows(1, 768, 3);
  for (auto _ : state) {
    PreparedQuery pq = q.prepare_query(query);
    benchmark::DoNotOptimize(pq.lut.data());
  }
}
BENCHMARK(BM_PrepareQuery)->Unit(benchmark::kMicrosecond);

// Building the quantizer of a new d = 768 database: Haar rotation and
// codebook (the saved file is timed end to end by the runner script).
void BM_BuildDense768(benchmark::State& state) {
  for (auto _ : state) {
    ProdQuantizer q = ProdQuantizer::build(768, 4, 42, RotationKind::Dense, true);
    benchmark::DoNotOptimize(q.mse_quantizer.centroids.data());
  }
}
BENCHMARK(BM_BuildDense768)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();

}  // namespace
}  // namespace lumora

BENCHMARK_MAIN();
