// The sign sketch of a query, compared with stored codes by Hamming
// distance: the cheap first pass that cuts a large scan down before the
// table-driven scoring.
//
// The query's sketch bit j is the sign of rotated coordinate j (set when
// >= 0); a code's is the top bit of its index j, since the upper half of
// the ascending codebook is the positive half. Both are laid over the
// packed index stream: the query's bit j sits at stream bit j*b + b - 1 of
// `pattern`, and `mask` has exactly those bits set, so the distance is a
// masked XOR-popcount of the packed bytes.
//
// Only codes whose b-bit fields tile bytes exactly qualify (b in 1, 2, 4, 8,
// and the packed length a whole number of b-byte groups); see
// sketch_fits().
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "quantizer/mse_quantizer.h"

namespace lumora {

struct SignSketch {
  std::vector<uint8_t> pattern;  // whole 64-bit words, past the packed bytes
  std::vector<uint8_t> mask;
  unsigned bits = 0;   // b, bits per index
  size_t packed = 0;   // packed index bytes of one code
};

// Whether the codes of `mse` have the field layout the sketch needs.
bool sketch_fits(const MseQuantizer& mse);

// `rotated` is the query rotated into the code space (n values).
SignSketch make_sign_sketch(const MseQuantizer& mse, std::span<const float> rotated);

// The number of coordinates whose signs differ between the query and the
// code whose packed indices start at `packed_indices`.
uint32_t sketch_distance(const SignSketch& sketch, const uint8_t* packed_indices);

}  // namespace lumora
