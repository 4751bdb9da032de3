// Indexing and search_text of the BM25 index on a real corpus: the 117 659
// synsets of WordNet (Debian's wordnet-base), one short document each, made
// of the synset's words and its gloss.
//
// Figures: documents/s for a full build (add_documents, the rebuild at open)
// and for one-by-one add_document (ingest); latency p50/p99 of single
// queries of 1 to 5 words drawn from the corpus; the time to re-add 10 000
// documents with new text in the full index; bm25.idx size and its load
// time. Run: bench/run_text.sh.
//
// BM_ScaleFile/<n> uses the documents of bench/bench_scale.py instead ("item
// {i} in category catNN from YYYY": one term per document that no other
// document has, beside a few very long lists): encode and load time of
// bm25.idx, the resident memory the loaded index takes, and queries/s.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include <malloc.h>
#include <time.h>
#include <unistd.h>

#include "text/bm25_index.h"
#include "util/file_io.h"

namespace lumora {
namespace {

const char* const kWordnetFiles[] = {"data.noun", "data.verb", "data.adj", "data.adv"};

// "offset lexfile pos count word lexid ... | gloss": the words (underscores
// as spaces) and the gloss.
std::vector<std::string> load_corpus() {
  const char* dir = std::getenv("WORDNET_DIR");
  std::string base = dir ? dir : "/usr/share/wordnet";
  std::vector<std::string> docs;
  for (const char* name : kWordnetFiles) {
    std::ifstream in(base + "/" + name);
    if (!in) {
      std::fprintf(stderr, "text_bench: cannot read %s/%s (apt-get install wordnet-base)\n", base.c_str(), name);
      std::exit(2);
    }
    std::string line;
    while (std::getline(in, line)) {
      if (line.empty() || line[0] == ' ') continue;  // licence header
      size_t bar = line.find(" | ");
      if (bar == std::string::npos) continue;
      std::vector<std::string> f;
      size_t pos = 0;
      for (int i = 0; i < 4; ++i) {
        size_t sp = line.find(' ', pos);
        f.push_back(line.substr(pos, sp - pos));
        pos = sp + 1;
      }
      int words = std::stoi(f[3], nullptr, 16);
      std::string doc;
      for (int w = 0; w < words; ++w) {
        size_t sp = line.find(' ', pos);
        std::string word = line.substr(pos, sp - pos);
        std::replace(word.begin(), word.end(), '_', ' ');
        doc += word + ", ";
        pos = line.find(' ', sp + 1) + 1;  // skip lex_id
      }
      doc += line.substr(bar + 3);
      while (!doc.empty() && doc.back() == ' ') doc.pop_back();
      docs.push_back(std::move(doc));
    }
  }
  return docs;
}

const std::vector<std::string>& corpus() {
  static const std::vector<std::string> docs = load_corpus();
  return docs;
}

Bm25Index empty_index() {
  auto index = Bm25Index::create("/tmp/lumora-text-bench/bm25.idx", AnalyzerConfig{});
  if (!index) std::abort();
  return std::move(*index);
}

const Bm25Index& full_index() {
  static const Bm25Index index = [] {
    Bm25Index idx = empty_index();
    std::vector<Bm25Document> batch;
    for (size_t i = 0; i < corpus().size(); ++i) batch.push_back({static_cast<uint32_t>(i), corpus()[i]});
    idx.add_documents(batch);
    return idx;
  }();
  return index;
}

// Queries of `words` words, each word taken from a random document, so
// common and rare terms both occur.
std::vector<std::string> queries(int words, size_t count) {
  std::mt19937 rng(static_cast<uint32_t>(words));
  std::vector<std::string> out;
  while (out.size() < count) {
    std::string q;
    for (int w = 0; w < words; ++w) {
      const std::string& doc = corpus()[rng() % corpus().size()];
      std::vector<std::string> tokens;
      size_t i = 0;
      while (i < doc.size()) {
        while (i < doc.size() && !std::isalpha(static_cast<unsigned char>(doc[i]))) ++i;
        size_t s = i;
        while (i < doc.size() && std::isalpha(static_cast<unsigned char>(doc[i]))) ++i;
        if (i > s + 2) tokens.push_back(doc.substr(s, i - s));
      }
      if (tokens.empty()) continue;
      if (!q.empty()) q += ' ';
      q += tokens[rng() % tokens.size()];
    }
    out.push_back(q);
  }
  return out;
}

void BM_BuildBatch(benchmark::State& state) {
  std::vector<Bm25Document> batch;
  for (size_t i = 0; i < corpus().size(); ++i) batch.push_back({static_cast<uint32_t>(i), corpus()[i]});
  for (auto _ : state) {
    Bm25Index index = empty_index();
    index.add_documents(batch);
    benchmark::DoNotOptimize(index.term_count());
  }
  state.counters["docs/s"] = benchmark::Counter(static_cast<double>(corpus().size() * state.iterations()),
                                                benchmark::Counter::kIsRate);
}
BENCHMARK(BM_BuildBatch)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_BuildOneByOne(benchmark::State& state) {
  for (auto _ : state) {
    Bm25Index index = empty_index();
    for (size_t i = 0; i < corpus().size(); ++i) index.add_document(static_cast<uint32_t>(i), corpus()[i]);
    benchmark::DoNotOptimize(index.term_count());
  }
  state.counters["docs/s"] = benchmark::Counter(static_cast<double>(corpus().size() * state.iterations()),
                                                benchmark::Counter::kIsRate);
}
BENCHMARK(BM_BuildOneByOne)->Unit(benchmark::kMillisecond)->UseRealTime();

// Single-query latency, top 10; p50 and p99 over 2000 queries per run.
void BM_SearchText(benchmark::State& state) {
  const Bm25Index& index = full_index();
  std::vector<std::string> qs = queries(static_cast<int>(state.range(0)), 2000);
  std::vector<double> micros;
  for (auto _ : state) {
    for (const auto& q : qs) {
      auto t0 = std::chrono::steady_clock::now();
      auto hits = index.search_text(q, 10);
      auto t1 = std::chrono::steady_clock::now();
      benchmark::DoNotOptimize(hits.data());
      micros.push_back(std::chrono::duration<double, std::micro>(t1 - t0).count());
    }
  }
  std::sort(micros.begin(), micros.end());
  state.counters["p50_us"] = micros[micros.size() / 2];
  state.counters["p99_us"] = micros[micros.size() * 99 / 100];
  state.counters["queries/s"] = benchmark::Counter(static_cast<double>(qs.size() * state.iterations()),
                                                   benchmark::Counter::kIsRate);
}
BENCHMARK(BM_SearchText)->ArgName("words")->DenseRange(1, 5)->Unit(benchmark::kMillisecond)->UseRealTime();

// Re-adding 10 000 documents with new text in the full index: each is a
// removal of the old postings and an insertion of the new ones.
void BM_Update10k(benchmark::State& state) {
  const size_t n = corpus().size();
  for (auto _ : state) {
    state.PauseTiming();
    Bm25Index index = empty_index();
    {
      std::vector<Bm25Document> batch;
      for (size_t i = 0; i < n; ++i) batch.push_back({static_cast<uint32_t>(i), corpus()[i]});
      index.add_documents(batch);
    }
    std::mt19937 rng(9);
    state.ResumeTiming();
    for (int u = 0; u < 10000; ++u) {
      uint32_t slot = static_cast<uint32_t>(rng() % n);
      index.add_document(slot, corpus()[rng() % n]);
    }
    benchmark::DoNotOptimize(index.term_count());
  }
}
BENCHMARK(BM_Update10k)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

void BM_FlushAndLoad(benchmark::State& state) {
  std::string dir = "/tmp/lumora-text-bench";
  std::string path = dir + "/bm25.idx";
  uint64_t size = 0;
  for (auto _ : state) {
    state.PauseTiming();
    Bm25Index index = empty_index();
    std::vector<Bm25Document> batch;
    for (size_t i = 0; i < corpus().size(); ++i) batch.push_back({static_cast<uint32_t>(i), corpus()[i]});
    index.add_documents(batch);
    state.ResumeTiming();
    if (!index.flush()) std::abort();
    auto loaded = Bm25Index::open(path, AnalyzerConfig{});
    if (!loaded || loaded->document_count() != index.document_count()) std::abort();
    size = file_size(path).value_or(0);
  }
  state.counters["bm25_idx_bytes"] = static_cast<double>(size);
  state.counters["docs"] = static_cast<double>(corpus().size());
  state.counters["terms"] = static_cast<double>(full_index().term_count());
}
BENCHMARK(BM_FlushAndLoad)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

uint64_t resident_bytes() {
  std::ifstream statm("/proc/self/statm");
  uint64_t pages = 0, resident = 0;
  statm >> pages >> resident;
  return resident * static_cast<uint64_t>(sysconf(_SC_PAGESIZE));
}

double thread_cpu_seconds() {
  timespec ts;
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) + 1e-9 * static_cast<double>(ts.tv_nsec);
}

double process_cpu_seconds() {
  timespec ts;
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) + 1e-9 * static_cast<double>(ts.tv_nsec);
}

double seconds_since(std::chrono::steady_clock::time_point t0) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

void BM_ScaleFile(benchmark::State& state) {
  const auto n = static_cast<uint32_t>(state.range(0));
  const std::string path = "/tmp/lumora-text-bench/scale-bm25.idx";
  for (auto _ : state) {
    {
      Bm25Index index = empty_index();
      std::mt19937 rng(7);
      std::vector<std::string> texts;
      std::vector<Bm25Document> batch;
      double add_seconds = 0, add_cpu_seconds = 0;
      for (uint32_t begin = 0; begin < n; begin += 50000) {
        texts.clear();
        batch.clear();
        for (uint32_t i = begin; i < std::min(n, begin + 50000); ++i) {
          char text[96];
          std::snprintf(text, sizeof text, "item %u in category cat%02u from %u", i, rng() % 100, 1990 + rng() % 35);
          texts.emplace_back(text);
        }
        for (uint32_t i = 0; i < texts.size(); ++i) batch.push_back({begin + i, texts[i]});
        auto t0 = std::chrono::steady_clock::now();
        const double cpu0 = process_cpu_seconds();
        index.add_documents(batch);
        add_seconds += seconds_since(t0);
        add_cpu_seconds += process_cpu_seconds() - cpu0;
      }
      // Batches of 50 000 as insert_batch gives them; analysis runs on
      // every core, so process CPU time is given beside the wall time.
      state.counters["add_us_per_doc"] = 1e6 * add_seconds / n;
      state.counters["add_cpu_us_per_doc"] = 1e6 * add_cpu_seconds / n;
      auto t0 = std::chrono::steady_clock::now();
      const double cpu0 = thread_cpu_seconds();
      std::string file = index.encode();
      state.counters["encode_ms"] = 1e3 * seconds_since(t0);
      state.counters["encode_cpu_ms"] = 1e3 * (thread_cpu_seconds() - cpu0);
      state.counters["file_MB"] = static_cast<double>(file.size()) / 1e6;
      if (!write_file(path, file)) std::abort();
    }
    // The built index's freed memory goes back to the system first, or the
    // load would reuse it and look free; the heap's own count of bytes in
    // use (reserved but untouched capacity included) is given beside.
    malloc_trim(0);
    const uint64_t before = resident_bytes();
    const auto heap_before = mallinfo2();
    auto t0 = std::chrono::steady_clock::now();
    const double cpu0 = thread_cpu_seconds();
    auto loaded = Bm25Index::open(path, AnalyzerConfig{});
    state.counters["load_ms"] = 1e3 * seconds_since(t0);
    state.counters["load_cpu_ms"] = 1e3 * (thread_cpu_seconds() - cpu0);
    const auto heap_after = mallinfo2();
    state.counters["resident_MB"] = static_cast<double>(resident_bytes() - before) / 1e6;
    state.counters["heap_MB"] = (static_cast<double>(heap_after.uordblks + heap_after.hblkhd) -
                                 static_cast<double>(heap_before.uordblks + heap_before.hblkhd)) / 1e6;
    if (!loaded || loaded->document_count() != n) std::abort();
    const char* queries[] = {"cat07 2001", "item 123", "category cat42", "cat99 from 1990", "item 99999 2020"};
    t0 = std::chrono::steady_clock::now();
    size_t done = 0;
    while (seconds_since(t0) < 2.0) {
      for (const char* q : queries) benchmark::DoNotOptimize(loaded->search_text(q, 10).size());
      done += std::size(queries);
    }
    state.counters["queries/s"] = static_cast<double>(done) / seconds_since(t0);
  }
}
BENCHMARK(BM_ScaleFile)->Arg(300000)->Arg(1000000)->Unit(benchmark::kMillisecond)->Iterations(1);

}  // namespace
}  // namespace lumora

BENCHMARK_MAIN();
