// Inner loops of graph construction: code-to-code and vector-to-vector
// similarity. Every machine the engine runs on has AVX2 and FMA, so these
// are written for it directly; sums use 16 interleaved lanes folded in the
// project's fixed tree, so a score does not depend on the thread computing
// it and s(u, v) == s(v, u) bit for bit.
#pragma once

#include <cstddef>
#include <cstdint>

namespace lumora::graph_kernels {

// sum_j u[j] * centroids[idx[j]] for byte indices below `levels` (a power
// of two, at most 256). Indices are masked to the table, so a damaged code
// cannot read outside it.
float centroid_dot(const float* u, const float* centroids, size_t levels, const uint8_t* idx,
                   size_t n);

// 4-bit codes are scored straight from their packed bytes (two indices per
// byte, the even coordinate in the low nibble). The weights are reordered
// once per probe so each 8-byte load feeds two 8-lane halves: within every
// block of 16 coordinates the even ones come first, then the odd ones; a
// tail of n mod 16 stays in place.
void reorder_for_nibbles(const float* w, size_t n, float* out);

// sum_j w[j] * centroids[idx_j] over a 4-bit packed code of n indices, with
// every product rounded before it is added in lane j mod 16: bit for bit the
// table-driven estimate of the scan when w is the rotated query.
float nibble_dot(const float* reordered_w, const float* centroids16, const uint8_t* packed, size_t n);

// Number of equal bits among the first `bits` bits of a and b (least
// significant first within each byte).
size_t equal_bits(const uint8_t* a, const uint8_t* b, size_t bits);

float dot(const float* a, const float* b, size_t n);
float squared_distance(const float* a, const float* b, size_t n);

// Asks for `bytes` bytes at p to be brought into the cache.
inline void prefetch(const void* p, size_t bytes) {
  const char* c = static_cast<const char*>(p);
  for (size_t off = 0; off < bytes; off += 64) __builtin_prefetch(c + off);
}

}  // namespace lumora::graph_kernels
