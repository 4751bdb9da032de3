// Packing of codebook indices into little-endian bit streams.
//
// Element bit t of element i is stream bit i*b + t; stream bit s is bit
// (s mod 8) of byte floor(s/8). Unused high bits of the last byte are zero.
// Widths up to 16 bits work; widths 1 to 8 move eight indices (exactly
// `bits` bytes) at a time.
#pragma once

#include <cstddef>
#include <cstdint>

namespace lumora {

constexpr size_t packed_size(size_t n, unsigned bits) { return (n * bits + 7) / 8; }

// Writes packed_size(n, bits) bytes to out. Index values must fit in bits.
void pack_indices(const uint16_t* indices, size_t n, unsigned bits, uint8_t* out);

// Reads packed_size(n, bits) bytes from in.
void unpack_indices(const uint8_t* in, size_t n, unsigned bits, uint16_t* out);

}  // namespace lumora
