/*
 * Packs arrays of uint16 indices, each cut to `bits` bits, into a dense bit stream and unpacks
 * them again. Index i occupies bits [i*bits, (i+1)*bits), counted from the low bit of byte 0
 * upward. Widths 1 to 7 move whole groups of eight indices as one B-byte word, on a little-endian
 * host matching the stream layout, and pass the remainder to the accumulator loop. Width 8 is a
 * byte copy, and other widths use the accumulator throughout. A buffer must be unpacked with the
 * same width it was packed with.
 */
#include "quantizer/bit_packing.h"

#include <cstring>

namespace lumora {

namespace {

// Any width: one index at a time through a 64-bit accumulator.
void pack_stream(const uint16_t* indices, size_t n, unsigned bits, uint8_t* out) {
  std::memset(out, 0, packed_size(n, bits));
  uint64_t acc = 0;
  unsigned filled = 0;
  size_t o = 0;
  // Bits above the width are dropped. For example, with bits=3 the index 9 (0b1001) is stored as
  // 1.
  const uint64_t mask = (uint64_t{1} << bits) - 1;
  for (size_t i = 0; i < n; ++i) {
    // After the inner loop, filled is always below 8, so acc never holds more than 7 + 16 bits.
    acc |= (indices[i] & mask) << filled;
    filled += bits;
    while (filled >= 8) {
      out[o++] = static_cast<uint8_t>(acc);
      acc >>= 8;
      filled -= 8;
    }
  }
  // Writes the leftover bits into a final partial byte. For example, n=3 and bits=3 give 9 bits:
  // one full byte plus one bit in a second byte.
  if (filled > 0) out[o] = static_cast<uint8_t>(acc);
}

void unpack_stream(const uint8_t* in, size_t n, unsigned bits, uint16_t* out) {
  uint64_t acc = 0;
  unsigned avail = 0;
  size_t pos = 0;
  const uint64_t mask = (uint64_t{1} << bits) - 1;
  for (size_t i = 0; i < n; ++i) {
    // Loads a byte only when fewer than `bits` bits are waiting, so it reads no byte beyond the
    // last one that holds index bits.
    while (avail < bits) {
      acc |= uint64_t{in[pos++]} << avail;
      avail += 8;
    }
    out[i] = static_cast<uint16_t>(acc & mask);
    acc >>= bits;
    avail -= bits;
  }
}

// Eight indices of B <= 8 bits fill exactly B bytes, so whole groups are
// moved as one 64-bit word and only the last partial group takes the
// general path (it starts on a byte boundary).
template <unsigned B>
void pack_groups(const uint16_t* indices, size_t n, uint8_t* out) {
  constexpr uint64_t kMask = (uint64_t{1} << B) - 1;
  // For example, n=20 and B=3 give 2 groups filling bytes 0 to 5. The remaining 4 indices then
  // start on a byte boundary at out + 6.
  const size_t groups = n / 8;
  for (size_t g = 0; g < groups; ++g) {
    const uint16_t* in = indices + 8 * g;
    uint64_t w = 0;
    for (unsigned t = 0; t < 8; ++t) w |= (in[t] & kMask) << (t * B);
    // Copies only the low B bytes of w, so the next group starts exactly B bytes later.
    std::memcpy(out + g * B, &w, B);
  }
  pack_stream(indices + 8 * groups, n - 8 * groups, B, out + groups * B);
}

template <unsigned B>
void unpack_groups(const uint8_t* in, size_t n, uint16_t* out) {
  constexpr uint64_t kMask = (uint64_t{1} << B) - 1;
  const size_t groups = n / 8;
  for (size_t g = 0; g < groups; ++g) {
    uint64_t w = 0;
    std::memcpy(&w, in + g * B, B);
    uint16_t* o = out + 8 * g;
    for (unsigned t = 0; t < 8; ++t) o[t] = static_cast<uint16_t>((w >> (t * B)) & kMask);
  }
  unpack_stream(in + groups * B, n - 8 * groups, B, out + 8 * groups);
}

}  // namespace

void pack_indices(const uint16_t* indices, size_t n, unsigned bits, uint8_t* out) {
  switch (bits) {
    case 1: return pack_groups<1>(indices, n, out);
    case 2: return pack_groups<2>(indices, n, out);
    case 3: return pack_groups<3>(indices, n, out);
    case 4: return pack_groups<4>(indices, n, out);
    case 5: return pack_groups<5>(indices, n, out);
    case 6: return pack_groups<6>(indices, n, out);
    case 7: return pack_groups<7>(indices, n, out);
    case 8:
      // Width 8 needs no shifting: each byte is the low 8 bits of its index.
      for (size_t i = 0; i < n; ++i) out[i] = static_cast<uint8_t>(indices[i]);
      return;
    default: return pack_stream(indices, n, bits, out);
  }
}

void unpack_indices(const uint8_t* in, size_t n, unsigned bits, uint16_t* out) {
  switch (bits) {
    case 1: return unpack_groups<1>(in, n, out);
    case 2: return unpack_groups<2>(in, n, out);
    case 3: return unpack_groups<3>(in, n, out);
    case 4: return unpack_groups<4>(in, n, out);
    case 5: return unpack_groups<5>(in, n, out);
    case 6: return unpack_groups<6>(in, n, out);
    case 7: return unpack_groups<7>(in, n, out);
    case 8:
      for (size_t i = 0; i < n; ++i) out[i] = in[i];
      return;
    default: return unpack_stream(in, n, bits, out);
  }
}

}  // namespace lumora
