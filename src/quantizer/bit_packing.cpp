#include "quantizer/bit_packing.h"

#include <cstring>

namespace lumora {

void pack_indices(const uint16_t* indices, size_t n, unsigned bits, uint8_t* out) {
  if (bits == 8) {
    for (size_t i = 0; i < n; ++i) out[i] = static_cast<uint8_t>(indices[i]);
    return;
  }
  std::memset(out, 0, packed_size(n, bits));
  uint64_t acc = 0;
  unsigned filled = 0;
  size_t o = 0;
  const uint64_t mask = (uint64_t{1} << bits) - 1;
  for (size_t i = 0; i < n; ++i) {
    acc |= (indices[i] & mask) << filled;
    filled += bits;
    while (filled >= 8) {
      out[o++] = static_cast<uint8_t>(acc);
      acc >>= 8;
      filled -= 8;
    }
  }
  if (filled > 0) out[o] = static_cast<uint8_t>(acc);
}

void unpack_indices(const uint8_t* in, size_t n, unsigned bits, uint16_t* out) {
  if (bits == 8) {
    for (size_t i = 0; i < n; ++i) out[i] = in[i];
    return;
  }
  uint64_t acc = 0;
  unsigned avail = 0;
  size_t pos = 0;
  const uint64_t mask = (uint64_t{1} << bits) - 1;
  for (size_t i = 0; i < n; ++i) {
    while (avail < bits) {
      acc |= uint64_t{in[pos++]} << avail;
      avail += 8;
    }
    out[i] = static_cast<uint16_t>(acc & mask);
    acc >>= bits;
    avail -= bits;
  }
}

}  // namespace lumora
