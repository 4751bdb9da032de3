// 64-bit FNV-1a, the hash of ID bytes in the ID pool and of analysed tokens
// in the text index. It is part of the stored formats' meaning (hash tables
// are rebuilt from it on load), so it must never change.
#pragma once

#include <cstdint>
#include <string_view>

namespace lumora {

inline constexpr uint64_t kFnv1a64Basis = 0xcbf29ce484222325ull;
inline constexpr uint64_t kFnv1a64Prime = 0x100000001b3ull;

constexpr uint64_t fnv1a64(std::string_view bytes) {
  uint64_t h = kFnv1a64Basis;
  for (char c : bytes) {
    h ^= static_cast<uint8_t>(c);  // bytes count as unsigned
    h *= kFnv1a64Prime;
  }
  return h;
}

}  // namespace lumora
