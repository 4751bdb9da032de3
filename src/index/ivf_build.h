// The k-means build of the IVF coarse index.
//
// 1. k = min(n_clusters, live count).
// 2. Initial centroids by reservoir sampling over positions in the live-slot
//    list: positions 0..k-1, then, when more slots are live than n_clusters,
//    a 64-bit LCG (state starts at w * 1234567891 with w the bit width of one
//    packed index; each step state = state * 6364136223846793005 +
//    1442695040888963407, all wrapping) picks j = state mod (i + 1) for every
//    position i from k on, and j < k puts i in reservoir entry j. The
//    database seed takes no part, so the result depends only on the live
//    slots and their codes.
// 3. At most 20 Lloyd iterations: assign every slot to the centroid with the
//    largest inner product (float32; the first centroid wins ties, a slot
//    whose products are all NaN goes to cluster 0); stop when the assignment
//    equals the previous one (the one before the first iteration counts as
//    all zeros); otherwise replace every non-empty cluster's centroid by the
//    mean of its members (float32 sum in ascending slot order, times
//    1/count), leaving empty clusters where they were. After the 20th
//    assignment the update still runs once.
// 4. The slot table (largest live slot + 1 entries, kNoCluster where no live
//    slot is) and the k ascending lists, from the last assignment.
//
// A slot's vector is its code reconstruction in the rotated space. It is
// rebuilt from the code in every pass instead of being cached, so memory
// stays at the centroids and their sums, a block of scratch, and per slot
// two assignments plus three doubles (its norm and the two bounds that let
// a pass skip slots whose cluster cannot change; see ivf_build.cpp).
#pragma once

#include <cstdint>
#include <optional>
#include <span>

#include "index/ivf_index.h"
#include "quantizer/prod_quantizer.h"
#include "util/error.h"

namespace lumora {

inline constexpr int kIvfMaxIterations = 20;

// `codes` holds code records of q's layout back to back from slot 0 (the
// mapping of live_codes.bin); `live_slots` is strictly ascending. None when
// no slot is live: there is nothing to build. Fails on n_clusters = 0, a live
// slot whose record lies past the end of `codes`, and a build too large for
// memory. Assignment passes run on the worker pool; the result does not
// depend on how the work is split.
Result<std::optional<IvfIndex>> build_ivf_index(const ProdQuantizer& q, std::span<const uint8_t> codes,
                                                std::span<const uint32_t> live_slots,
                                                uint64_t n_clusters);

}  // namespace lumora
