#include "index/ivf_build.h"

#include <cblas.h>
#include <tbb/blocked_range.h>
#include <tbb/parallel_for.h>

#include <algorithm>
#include <limits>
#include <new>
#include <numeric>
#include <vector>

#include "quantizer/bit_packing.h"
#include "util/format.h"

namespace lumora {

namespace {

constexpr uint64_t kLcgSeedFactor = 1234567891ull;
constexpr uint64_t kLcgMultiplier = 6364136223846793005ull;
constexpr uint64_t kLcgIncrement = 1442695040888963407ull;

// Assignment works on blocks of rows: the block's reconstructions times the
// transposed centroids is one matrix product. 1024 rows keep the product at
// full speed; the scratch (rows x (n + k) floats) is capped near 16 MiB, so a
// huge k only shrinks the block.
constexpr size_t kMaxBlockRows = 1024;
constexpr size_t kBlockScratchFloats = size_t{1} << 22;
// Rows per worker-pool task when reconstructing or picking the best centroid.
constexpr size_t kRowGrain = 32;

// A slot's vector in the rotated space: the codebook level of each packed
// index. Indices are masked to the codebook width by the unpacking, so a
// damaged code cannot read outside the levels.
class Reconstructor {
 public:
  Reconstructor(const ProdQuantizer& q, const uint8_t* codes)
      : codes_(codes),
        stride_(q.code_stride()),
        n_(q.n),
        bits_(static_cast<unsigned>(q.mse_quantizer.b)),
        levels_(q.mse_quantizer.centroids.data()) {}

  void operator()(uint32_t slot, float* out) const {
    thread_local std::vector<uint16_t> idx;
    idx.resize(n_);
    unpack_indices(codes_ + uint64_t{slot} * stride_, n_, bits_, idx.data());
    for (size_t j = 0; j < n_; ++j) out[j] = levels_[idx[j]];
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

// Lloyd's algorithm over the live slots, with its scratch reused by every
// pass: one block of reconstructions, one block of scores, the per-cluster
// sums of the pass in progress.
class Lloyd {
 public:
  Lloyd(const Reconstructor& recon, std::span<const uint32_t> live, size_t n, size_t k)
      : recon_(recon),
        live_(live),
        n_(n),
        k_(k),
        rows_(std::clamp<size_t>(kBlockScratchFloats / (n + k), 1, kMaxBlockRows)),
        centroids_(k * n),
        block_(rows_ * n),
        scores_(rows_ * k),
        sums_(k * n),
        counts_(k) {}

  void seed(std::span<const uint64_t> positions) {
    for (size_t c = 0; c < k_; ++c) recon_(live_[positions[c]], centroids_.data() + c * n_);
  }

  // Assigns every live slot to its best centroid and, on the way, sums the
  // members of each cluster in ascending slot order for the update.
  void assign(std::vector<uint32_t>& out) {
    std::fill(sums_.begin(), sums_.end(), 0.0f);
    std::fill(counts_.begin(), counts_.end(), 0);
    const int ni = static_cast<int>(n_), ki = static_cast<int>(k_);
    for (size_t first = 0; first < live_.size(); first += rows_) {
      const size_t m = std::min(rows_, live_.size() - first);
      for_rows(m, [&](size_t i) { recon_(live_[first + i], block_.data() + i * n_); });
      // scores = block x centroids^T: row i holds slot i's product with
      // every centroid.
      cblas_sgemm(CblasRowMajor, CblasNoTrans, CblasTrans, static_cast<int>(m), ki, ni, 1.0f,
                  block_.data(), ni, centroids_.data(), ni, 0.0f, scores_.data(), ki);
      for_rows(m, [&](size_t i) { out[first + i] = best_centroid(scores_.data() + i * k_); });
      for (size_t i = 0; i < m; ++i) {
        const uint32_t c = out[first + i];
        ++counts_[c];
        float* sum = sums_.data() + c * n_;
        const float* x = block_.data() + i * n_;
        for (size_t j = 0; j < n_; ++j) sum[j] += x[j];
      }
    }
  }

  // Moves every non-empty cluster to the mean of the members summed by the
  // last assign(); an empty cluster keeps its centroid.
  void update() {
    for (size_t c = 0; c < k_; ++c) {
      if (counts_[c] == 0) continue;
      const float inv = 1.0f / static_cast<float>(counts_[c]);
      const float* sum = sums_.data() + c * n_;
      float* centroid = centroids_.data() + c * n_;
      for (size_t j = 0; j < n_; ++j) centroid[j] = sum[j] * inv;
    }
  }

  std::vector<float> take_centroids() { return std::move(centroids_); }

 private:
  // The strictly greater test keeps the first of equal scores and never lets
  // a NaN win, so a row of NaNs stays at cluster 0.
  uint32_t best_centroid(const float* scores) const {
    float best = -std::numeric_limits<float>::infinity();
    uint32_t index = 0;
    for (size_t c = 0; c < k_; ++c) {
      if (scores[c] > best) {
        best = scores[c];
        index = static_cast<uint32_t>(c);
      }
    }
    return index;
  }

  const Reconstructor& recon_;
  std::span<const uint32_t> live_;
  size_t n_, k_, rows_;
  std::vector<float> centroids_, block_, scores_, sums_;
  std::vector<uint64_t> counts_;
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
    const Reconstructor recon(q, codes.data());
    Lloyd lloyd(recon, live_slots, n, k);
    lloyd.seed(reservoir_positions(live_slots.size(), k, n_clusters, q.mse_quantizer.b));

    std::vector<uint32_t> assignment(live_slots.size(), 0), next(live_slots.size());
    for (int iteration = 0; iteration < kIvfMaxIterations; ++iteration) {
      lloyd.assign(next);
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
