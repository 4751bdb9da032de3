// A hint to bring a record into the cache ahead of its use; the graph walk
// issues it for the neighbours it is about to score.
#pragma once

#include <cstddef>

namespace lumora {

// Asks for `bytes` bytes at p to be brought into the cache, one request per
// 64-byte line.
inline void prefetch(const void* p, size_t bytes) {
  const char* c = static_cast<const char*>(p);
  for (size_t off = 0; off < bytes; off += 64) __builtin_prefetch(c + off);
}

}  // namespace lumora
