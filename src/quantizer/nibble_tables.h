// Integer table sums over 4-bit fields, the first stage of the code scan.
//
// A record's bytes are read as a string of nibbles (byte m: the low nibble
// is nibble 2m, the high one 2m + 1). Every nibble position p has its own
// table of sixteen 8-bit entries, and a record's sum is
//   sum_p tables[16 p + nibble_p]
// computed exactly in integers. Codes of 1, 2 or 4 bits per coordinate and
// the one-bit sign strings all pack whole fields into nibbles, so one such
// table per nibble (the sum of the tables of the fields it holds) scores
// them with one byte shuffle per nibble instead of one table read per
// coordinate.
//
// The SIMD forms score a block of records at once: they transpose 16 bytes
// of 16 records in registers so that one register holds the same byte of
// every record, then look a whole register up in that byte's two tables.
// Integer sums are exact, so every form returns the same numbers.
//
// Table layout: for byte m of [0, round_up(len, 16)) the 16 entries of its
// low nibble, then the 16 of its high nibble (32 bytes per byte of the
// record). The entries of bytes m >= len must be zero: the SIMD forms read
// the tail through a zero-padded copy and look it up like a full group.
#pragma once

#include <cstddef>
#include <cstdint>

#include "quantizer/isa.h"

namespace lumora::kernels {

// Records per call at most.
inline constexpr size_t kNibbleBlock = 32;

// Table bytes for records of `len` bytes.
inline size_t nibble_table_bytes(size_t len) { return (len + 15) / 16 * 16 * 32; }

// out[r] = sum over bytes m < len of record r (records[r][0..len)) of
// tables[32 m + (byte & 15)] + tables[32 m + 16 + (byte >> 4)], for
// r < count <= kNibbleBlock. Each record is read for exactly len bytes.
void nibble_table_sums(Isa isa, const uint8_t* tables, const uint8_t* const* records, size_t count, size_t len,
                       uint32_t* out);

inline void nibble_table_sums(const uint8_t* tables, const uint8_t* const* records, size_t count, size_t len,
                              uint32_t* out) {
  nibble_table_sums(best_isa(), tables, records, count, len, out);
}

}  // namespace lumora::kernels
