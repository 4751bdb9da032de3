#include "index/ivf_build.h"

#include <cblas.h>
#include <tbb/blocked_range.h>
#include <tbb/parallel_for.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <new>
#include <numeric>
#include <vector>

#include "quantizer/blas_threads.h"
#include "quantizer/code_kernels.h"
#include "quantizer/vector_ops.h"
#include "util/format.h"

namespace lumora {

namespace {

constexpr uint64_t kLcgSeedFactor = 1234567891ull;
constexpr uint64_t kLcgMultiplier = 6364136223846793005ull;
constexpr uint64_t kLcgIncrement = 1442695040888963407ull;

// Assignment works on blocks of rows: reconstruct the block on the worker
// pool, then score its rows against every centroid, again on the pool, each
// task multiplying its rows by the transposed centroids with one
// single-threaded BLAS call and picking every row's best centroid while the
// scores are still in cache. The scratch (rows x (2n + k) floats) is capped
// at 2 MiB, about one core's second-level cache: every row is written by
// the reconstruction and read again by the gather, the product and the
// member sums, and a block that does not stay in cache streams through
// memory each time (a 16 MiB block made the build of 20k x 768 about 15 %
// slower). A large n or k only shrinks the block.
constexpr size_t kMaxBlockRows = 4096;
constexpr size_t kBlockScratchFloats = size_t{1} << 19;
// Rows per worker-pool task when reconstructing.
constexpr size_t kRowGrain = 32;
// Rows per scoring task: enough for the matrix product to run at full speed.
constexpr size_t kScoreGrain = 128;

// A slot's vector in the rotated space: the codebook level of each packed
// index, decoded by the kernel without unpacking the indices first (this
// runs for every live slot in every pass). Indices are masked to the
// codebook width, so a damaged code cannot read outside the levels.
class Reconstructor {
 public:
  Reconstructor(const ProdQuantizer& q, const uint8_t* codes)
      : codes_(codes),
        stride_(q.code_stride()),
        n_(q.n),
        bits_(static_cast<unsigned>(q.mse_quantizer.b)),
        levels_(q.mse_quantizer.centroids.data()) {}

  void operator()(uint32_t slot, float* out) const {
    kernels::decode_levels(levels_, codes_ + uint64_t{slot} * stride_, n_, bits_, out);
  }

 private:
  const uint8_t* codes_;
  uint64_t stride_;
  size_t n_;
  unsigned bits_;
  const float* levels_;
};

// Positions in the live-slot list whose slots seed the k centroids.
std::vector<uint64_t> reservoir_positions(uint64_t live, uint64_t k, uint64_t n_clusters, uint64_t width) {
  std::vector<uint64_t> reservoir(k);
  std::iota(reservoir.begin(), reservoir.end(), uint64_t{0});
  if (live <= n_clusters) return reservoir;
  uint64_t state = width * kLcgSeedFactor;
  for (uint64_t i = k; i < live; ++i) {
    state = state * kLcgMultiplier + kLcgIncrement;
    const uint64_t j = state % (i + 1);
    if (j < k) reservoir[j] = i;
  }
  return reservoir;
}

template <class Fn>
void for_rows(size_t count, Fn&& fn) {
  tbb::parallel_for(tbb::blocked_range<size_t>(0, count, kRowGrain), [&](const tbb::blocked_range<size_t>& r) {
    for (size_t i = r.begin(); i < r.end(); ++i) fn(i);
  });
}

// A slot is left unscored when its bounds put its own cluster ahead of every
// other by more than the rounding of two float32 inner products can undo:
// kMarginUlps * n * 2^-24 * |x| * (largest centroid norm so far). A float32
// dot product of length n is off by at most about n * 2^-24 * |x| * |c|.
constexpr double kMarginUlps = 8.0;

// Lloyd's algorithm over the live slots, with its scratch reused by every
// pass: one block of reconstructions, the rows of it that need scoring, one
// block of scores, the per-cluster sums of the pass in progress.
//
// Most slots keep their cluster from one pass to the next, so a slot is
// scored only when its cluster could have changed (the bound test of
// Hamerly's k-means, for inner products). For slot x in cluster a, lower
// bounds <x, c_a> and upper bounds <x, c> for every other c. When centroid c
// moves by delta_c, no inner product with x moves by more than |x| delta_c,
// so lower drops by |x| delta_a and upper grows by |x| max_{c != a} delta_c.
// While lower - upper exceeds the rounding margin, scoring x against every
// centroid would give cluster a again, strictly ahead, so the pass keeps it
// without scoring. Slots near a tie are always scored, so the skipped work
// never changes an assignment.
class Lloyd {
 public:
  Lloyd(const Reconstructor& recon, std::span<const uint32_t> live, size_t n, size_t k)
      : recon_(recon),
        live_(live),
        n_(n),
        k_(k),
        rows_(std::clamp<size_t>(kBlockScratchFloats / (2 * n + k), 1, kMaxBlockRows)),
        centroids_(k * n),
        block_(rows_ * n),
        scoring_(rows_ * n),
        scores_(rows_ * k),
        sums_(k * n),
        counts_(k),
        moved_(k, 0.0),
        lower_(live.size()),
        upper_(live.size()),
        norms_(live.size()),
        todo_(rows_) {}

  void seed(std::span<const uint64_t> positions) {
    for (size_t c = 0; c < k_; ++c) recon_(live_[positions[c]], centroids_.data() + c * n_);
    note_centroid_norms();
  }

  // Assigns every live slot to its best centroid, given the assignment of
  // the previous pass, and on the way sums the members of each cluster in
  // ascending slot order for the update.
  void assign(const std::vector<uint32_t>& previous, std::vector<uint32_t>& out) {
    std::fill(sums_.begin(), sums_.end(), 0.0f);
    std::fill(counts_.begin(), counts_.end(), 0);
    const MovedMax moved = largest_moves();
    const double margin_scale = kMarginUlps * static_cast<double>(n_) * 0x1p-24 * max_centroid_norm_;
    for (size_t first = 0; first < live_.size(); first += rows_) {
      const size_t m = std::min(rows_, live_.size() - first);
      skip_.assign(m, 0);
      for_rows(m, [&](size_t i) {
        float* x = block_.data() + i * n_;
        recon_(live_[first + i], x);
        const size_t slot = first + i;
        if (!have_bounds_) {
          // A slot's reconstruction is the same in every pass.
          double sq = 0;
          for (size_t j = 0; j < n_; ++j) sq += static_cast<double>(x[j]) * x[j];
          norms_[slot] = std::sqrt(sq);
          return;
        }
        const double norm = norms_[slot];
        const uint32_t a = previous[slot];
        lower_[slot] -= norm * moved_[a];
        upper_[slot] += norm * (a == moved.first_cluster ? moved.second : moved.first);
        if (lower_[slot] - upper_[slot] > margin_scale * norm) {
          out[slot] = a;
          skip_[i] = 1;
        }
      });
      score_rows(first, m, out);
      for (size_t i = 0; i < m; ++i) {
        const uint32_t c = out[first + i];
        ++counts_[c];
        // sum += 1 * x: the product is exact, so this is the plain sum, in
        // the widest form the processor has.
        axpy_f32(1.0f, block_.data() + i * n_, sums_.data() + c * n_, n_);
      }
    }
    have_bounds_ = true;
  }

  // Moves every non-empty cluster to the mean of the members summed by the
  // last assign(); an empty cluster keeps its centroid.
  void update() {
    for (size_t c = 0; c < k_; ++c) {
      moved_[c] = 0.0;
      if (counts_[c] == 0) continue;
      const float inv = 1.0f / static_cast<float>(counts_[c]);
      const float* sum = sums_.data() + c * n_;
      float* centroid = centroids_.data() + c * n_;
      double sq = 0;
      for (size_t j = 0; j < n_; ++j) {
        const float next = sum[j] * inv;
        const double step = static_cast<double>(next) - centroid[j];
        sq += step * step;
        centroid[j] = next;
      }
      moved_[c] = std::sqrt(sq);
    }
    note_centroid_norms();
  }

  std::vector<float> take_centroids() { return std::move(centroids_); }

 private:
  struct MovedMax {
    double first = 0, second = 0;  // the largest and second largest move
    size_t first_cluster = 0;
  };

  MovedMax largest_moves() const {
    MovedMax m;
    for (size_t c = 0; c < k_; ++c) {
      if (moved_[c] > m.first) {
        m.second = m.first;
        m.first = moved_[c];
        m.first_cluster = c;
      } else if (moved_[c] > m.second) {
        m.second = moved_[c];
      }
    }
    return m;
  }

  void note_centroid_norms() {
    for (size_t c = 0; c < k_; ++c) {
      double sq = 0;
      for (size_t j = 0; j < n_; ++j) sq += static_cast<double>(centroids_[c * n_ + j]) * centroids_[c * n_ + j];
      max_centroid_norm_ = std::max(max_centroid_norm_, std::sqrt(sq));
    }
  }

  // Scores the rows of the block that were not skipped against every
  // centroid, and takes the best and the runner-up of each as its new
  // cluster and bounds. Each task gathers its rows into consecutive scratch
  // rows (when some were skipped) and computes scores = rows x centroids^T,
  // row t holding its product with every centroid.
  void score_rows(size_t first, size_t m, std::vector<uint32_t>& out) {
    size_t count = 0;
    for (size_t i = 0; i < m; ++i) {
      if (!skip_[i]) todo_[count++] = i;
    }
    if (count == 0) return;
    const bool gather = count < m;
    const int ni = static_cast<int>(n_), ki = static_cast<int>(k_);
    tbb::parallel_for(tbb::blocked_range<size_t>(0, count, kScoreGrain), [&](const tbb::blocked_range<size_t>& r) {
      const float* rows = block_.data() + r.begin() * n_;
      if (gather) {
        for (size_t t = r.begin(); t < r.end(); ++t) {
          std::copy_n(block_.data() + todo_[t] * n_, n_, scoring_.data() + t * n_);
        }
        rows = scoring_.data() + r.begin() * n_;
      }
      float* scores = scores_.data() + r.begin() * k_;
      cblas_sgemm(CblasRowMajor, CblasNoTrans, CblasTrans, static_cast<int>(r.size()), ki, ni, 1.0f, rows, ni,
                  centroids_.data(), ni, 0.0f, scores, ki);
      for (size_t t = r.begin(); t < r.end(); ++t) {
        const size_t slot = first + todo_[t];
        const Best best = best_centroid(scores + (t - r.begin()) * k_);
        out[slot] = best.cluster;
        lower_[slot] = best.score;
        upper_[slot] = best.runner_up;
      }
    });
  }

  struct Best {
    uint32_t cluster = 0;
    float score = -std::numeric_limits<float>::infinity();
    float runner_up = -std::numeric_limits<float>::infinity();
  };

  // The first of equal best scores wins and a NaN never does, so a row of
  // NaNs (or of -inf) stays at cluster 0, with bounds of -inf that never let
  // it be skipped. The runner-up is the best score among the other clusters.
  Best best_centroid(const float* scores) const {
    Best b;
    b.score = max_ignoring_nan_f32(scores, k_);
    if (b.score == -std::numeric_limits<float>::infinity()) return b;
    b.cluster = static_cast<uint32_t>(first_equal_f32(scores, k_, b.score));
    b.runner_up = std::max(max_ignoring_nan_f32(scores, b.cluster),
                           max_ignoring_nan_f32(scores + b.cluster + 1, k_ - b.cluster - 1));
    return b;
  }

  const Reconstructor& recon_;
  std::span<const uint32_t> live_;
  size_t n_, k_, rows_;
  std::vector<float> centroids_, block_, scoring_, scores_, sums_;
  std::vector<uint64_t> counts_;
  std::vector<double> moved_;         // how far each centroid moved in the last update
  std::vector<double> lower_, upper_;  // per live slot, see above
  std::vector<double> norms_;          // per live slot: |x|
  std::vector<size_t> todo_;
  std::vector<uint8_t> skip_;
  double max_centroid_norm_ = 0;
  bool have_bounds_ = false;
};

IvfRecord make_record(std::span<const uint32_t> live, const std::vector<uint32_t>& assignment, size_t n,
                      size_t k, std::vector<float> centroids) {
  IvfRecord record;
  record.slot_to_cluster.assign(uint64_t{live.back()} + 1, kNoCluster);
  record.dim = n;
  record.n_clusters = k;
  record.centroids = std::move(centroids);
  record.lists.resize(k);
  // Live slots come in ascending order, so every list is built sorted.
  for (size_t i = 0; i < live.size(); ++i) {
    record.slot_to_cluster[live[i]] = assignment[i];
    record.lists[assignment[i]].push_back(live[i]);
  }
  return record;
}

}  // namespace

Result<std::optional<IvfIndex>> build_ivf_index(const ProdQuantizer& q, std::span<const uint8_t> codes,
                                                std::span<const uint32_t> live_slots,
                                                uint64_t n_clusters) {
  if (n_clusters == 0) return fail("create_coarse_index requires n_clusters >= 1");
  if (live_slots.empty()) return std::optional<IvfIndex>();
  for (size_t i = 1; i < live_slots.size(); ++i) {
    LUMORA_CHECK(live_slots[i - 1] < live_slots[i], "build_ivf_index: live slots must be strictly ascending");
  }
  const uint64_t stride = q.code_stride();
  const uint64_t last = live_slots.back();
  if ((last + 1) * stride > codes.size()) {
    return fail(strfmt("create_coarse_index: slot {} lies past the {} bytes of code records", last,
                       codes.size()));
  }
  const size_t n = q.n;
  const size_t k = std::min<uint64_t>(n_clusters, live_slots.size());
  if (n > static_cast<size_t>(std::numeric_limits<int>::max()) ||
      k > static_cast<size_t>(std::numeric_limits<int>::max())) {
    return fail(strfmt("create_coarse_index: {} clusters of dimension {} are more than supported", k, n));
  }

  try {
    // Every product is one pool task's, on that task's thread.
    use_single_threaded_blas();
    const Reconstructor recon(q, codes.data());
    Lloyd lloyd(recon, live_slots, n, k);
    lloyd.seed(reservoir_positions(live_slots.size(), k, n_clusters, q.mse_quantizer.b));

    std::vector<uint32_t> assignment(live_slots.size(), 0), next(live_slots.size());
    for (int iteration = 0; iteration < kIvfMaxIterations; ++iteration) {
      lloyd.assign(assignment, next);
      if (next == assignment) break;
      assignment.swap(next);
      lloyd.update();
    }
    auto index = IvfIndex::from_record(make_record(live_slots, assignment, n, k, lloyd.take_centroids()));
    LUMORA_CHECK(index.has_value(), "build_ivf_index: built an inconsistent index: " + index.error().message);
    return std::optional<IvfIndex>(std::move(*index));
  } catch (const std::bad_alloc&) {
    return fail(strfmt("create_coarse_index: not enough memory for {} clusters of dimension {} over {} slots",
                       k, n, live_slots.size()));
  }
}

}  // namespace lumora
