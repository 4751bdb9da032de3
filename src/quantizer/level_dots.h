// Integer dot products of packed codes with a quantized query, the first
// stage of the code scan on processors with AVX-512 VNNI.
//
// Every coordinate of a code shares one codebook, so the query's table is
// of rank one: entry (j, k) = centroid_k * rq_j. Quantizing both factors
// to 8 bits (levels u_k in [0, 255], query weights w_j in [-127, 127])
// turns a record's table sum into
//   sum_j u[idx_j] * w_j
// computed exactly in 32-bit integers. The SIMD form expands each
// 64-byte run of a record into level bytes with byte shuffles (a
// permute over four registers for 8-bit indices) and multiplies them
// into the query with one dot-product instruction per field, so its cost
// follows the record's bytes, not its coordinate count. Integer sums are
// exact: every form returns the same numbers.
//
// Record layout: indices of B = 1, 2, 4 or 8 bits packed as a little-endian
// bit stream, F = 8 / B fields per byte; byte m, field f (bits f*B ..) is
// coordinate m * F + f.
//
// Query layout: F planes of level_dot_plane(len) bytes; plane f byte m is
// the weight of coordinate m * F + f, and every byte past the record's
// coordinates is zero (a padding field then adds nothing).
//
// Range: |sum| <= 255 * 127 per coordinate, so records of up to 65536
// coordinates keep every 32-bit lane exact (the caller checks).
#pragma once

#include <cstddef>
#include <cstdint>

#include "quantizer/isa.h"

namespace lumora::kernels {

inline constexpr size_t kLevelDotMaxCoordinates = 65536;

inline size_t level_dot_plane(size_t len) { return (len + 63) / 64 * 64; }
inline size_t level_dot_query_bytes(size_t len, unsigned bits) { return level_dot_plane(len) * (8 / bits); }

// out[r] = sum over coordinates j of record r (records[r][0..len)) of
// levels[idx_j] * query weight j, for r < count. `levels` has 2^bits
// entries; bits is 1, 2, 4 or 8. Each record is read for exactly len bytes.
void level_dots(Isa isa, const uint8_t* levels, unsigned bits, const int8_t* query, const uint8_t* const* records,
                size_t count, size_t len, int32_t* out);

// Queries per level_dots_many call at most.
inline constexpr size_t kLevelDotQueries = 8;

// out[q * count + r] = level_dots of query q (queries[q], laid out as above)
// over record r, for q < nq <= kLevelDotQueries: the records are read and
// expanded once for all the queries.
void level_dots_many(Isa isa, const uint8_t* levels, unsigned bits, const int8_t* const* queries, size_t nq,
                     const uint8_t* const* records, size_t count, size_t len, int32_t* out);

// Whether the vector form runs here; elsewhere the nibble tables serve the
// first stage faster than the portable form of this one would.
bool level_dots_accelerated();

}  // namespace lumora::kernels
