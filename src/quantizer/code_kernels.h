// The inner loops of encoding and scoring, in the forms of isa.h.
//
// All forms give bit-identical results: every sum is accumulated in 16
// interleaved lanes (coordinate j goes to lane j mod 16, in increasing j)
// and the lanes are folded in the same fixed tree (lane i += lane i+8, then
// i+4, i+2, i+1). The widest form the processor has is chosen at run time;
// the portable form is the reference the tests compare the others against.
//
// Level counts are powers of two (2^bits). Index inputs are masked to the
// table width, so a damaged code can never read outside a table.
#pragma once

#include <cstddef>
#include <cstdint>

#include "quantizer/isa.h"

namespace lumora::kernels {

// sum_j lut[j*levels + idx_j] with idx_j read from a packed little-endian
// bit string of `bits` (1..8) bits per index, ceil(n*bits/8) bytes long.
// The unpacking is fused with the table reads: nothing is materialised.
float lut_sum_packed(Isa isa, const float* lut, size_t levels, const uint8_t* packed, size_t n,
                     unsigned bits);

// levels[idx_j] into out[j] for every index of a packed string as above:
// a code's reconstruction in the rotated space. `levels` holds 2^bits
// values. The values are only copied, so every form writes the same bits.
void decode_levels(Isa isa, const float* levels, const uint8_t* packed, size_t n, unsigned bits, float* out);

// sum_j lut[j*levels + idx_j] for unpacked indices.
float lut_sum_indices(Isa isa, const float* lut, size_t levels, const uint16_t* idx, size_t n);

// sum_j centroids[idx_j] * rq_j; each product is rounded before it is added,
// exactly as a table entry is, so this equals lut_sum_indices over the
// table of rq.
float direct_sum_indices(Isa isa, const float* centroids, size_t levels, const float* rq,
                         const uint16_t* idx, size_t n);

// The same sum for byte indices, as the graph keeps them: sum_j
// centroids[idx_j] * w_j, every product rounded before it is added; levels
// is a power of two, at most 256.
float direct_sum_bytes(Isa isa, const float* centroids, size_t levels, const float* w,
                       const uint8_t* idx, size_t n);

// 4-bit codes are scored straight from their packed bytes (two indices per
// byte, the even coordinate in the low nibble). The weights are reordered
// once per probe so each 8-byte load feeds two 8-lane halves: within every
// block of 16 coordinates the even ones come first, then the odd ones; a
// tail of n mod 16 stays in place.
void reorder_for_nibbles(const float* w, size_t n, float* out);

// sum_j centroids16[idx_j] * w_j over a 4-bit packed code of n indices,
// given the reordered w: bit for bit lut_sum_packed over the table of w
// (each product rounded, coordinate j summed in lane j mod 16).
float nibble_sum(Isa isa, const float* reordered_w, const float* centroids16, const uint8_t* packed,
                 size_t n);

// The same sum as nibble_sum, in no fixed order: several accumulators and
// fused multiply-adds, so it is not bound by the latency of one chain of
// adds. Within float rounding of nibble_sum, not bit for bit; for scores
// that are only ranked against each other (the graph build).
float nibble_dot(Isa isa, const float* reordered_w, const float* centroids16, const uint8_t* packed,
                 size_t n);

// Number of equal bits among the first `bits` bits of a and b (least
// significant first within each byte); reads ceil(bits / 8) bytes of each.
size_t equal_bits(Isa isa, const uint8_t* a, const uint8_t* b, size_t bits);

// sum_j (bit j set ? +v_j : -v_j), bits least significant first per byte.
float signed_sum(Isa isa, const float* v, const uint8_t* bits, size_t n);

// Index of the nearest of the ascending `levels` for every y_j: the lower
// level on an exact tie, 0 below the lowest, levels-1 above the highest, 0
// for NaN.
void nearest_levels(Isa isa, const float* y, size_t n, const float* levels, size_t num_levels,
                    uint16_t* out);

// Number of set bits of (code XOR pattern) AND mask over `len` bytes: the
// Hamming distance between a code's sign sketch (the top bit of each of its
// `bits`-wide index fields, bits being 1, 2, 4 or 8) and the query's.
// `mask` may have bits set only at those top-bit positions. `code` is read
// for exactly `len` bytes; `pattern` and `mask` must be readable for `len`
// rounded up to a multiple of 8.
uint32_t sketch_distance(Isa isa, const uint8_t* code, const uint8_t* pattern, const uint8_t* mask,
                         size_t len, unsigned bits);

inline float lut_sum_packed(const float* lut, size_t levels, const uint8_t* packed, size_t n,
                            unsigned bits) {
  return lut_sum_packed(best_isa(), lut, levels, packed, n, bits);
}
inline void decode_levels(const float* levels, const uint8_t* packed, size_t n, unsigned bits, float* out) {
  decode_levels(best_isa(), levels, packed, n, bits, out);
}
inline float lut_sum_indices(const float* lut, size_t levels, const uint16_t* idx, size_t n) {
  return lut_sum_indices(best_isa(), lut, levels, idx, n);
}
inline float direct_sum_indices(const float* centroids, size_t levels, const float* rq,
                                const uint16_t* idx, size_t n) {
  return direct_sum_indices(best_isa(), centroids, levels, rq, idx, n);
}
inline float direct_sum_bytes(const float* centroids, size_t levels, const float* w, const uint8_t* idx,
                              size_t n) {
  return direct_sum_bytes(best_isa(), centroids, levels, w, idx, n);
}
inline float nibble_sum(const float* reordered_w, const float* centroids16, const uint8_t* packed, size_t n) {
  return nibble_sum(best_isa(), reordered_w, centroids16, packed, n);
}
inline float nibble_dot(const float* reordered_w, const float* centroids16, const uint8_t* packed, size_t n) {
  return nibble_dot(best_isa(), reordered_w, centroids16, packed, n);
}
inline size_t equal_bits(const uint8_t* a, const uint8_t* b, size_t bits) {
  return equal_bits(best_isa(), a, b, bits);
}
inline float signed_sum(const float* v, const uint8_t* bits, size_t n) {
  return signed_sum(best_isa(), v, bits, n);
}
inline void nearest_levels(const float* y, size_t n, const float* levels, size_t num_levels,
                           uint16_t* out) {
  nearest_levels(best_isa(), y, n, levels, num_levels, out);
}

inline uint32_t sketch_distance(const uint8_t* code, const uint8_t* pattern, const uint8_t* mask,
                                size_t len, unsigned bits) {
  return sketch_distance(best_isa(), code, pattern, mask, len, bits);
}

}  // namespace lumora::kernels
