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
