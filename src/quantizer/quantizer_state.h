// quantizer.bin: the complete product quantizer of a database.
//
// Written once when the database is created and read on every later open;
// the rotation is never regenerated from the seed once this file exists.
// All values little-endian. A list is a u64 count followed by the elements;
// an optional value is a tag byte (0 absent, 1 present) followed by the
// value; a boolean is one byte, 0 or 1.
//
//   offset  size  content
//   0       4     magic "LMQZ"
//   4       4     format version, u32, written as 1 (0 is read like 1)
//   8       rest  the ProdQuantizer record:
//
//    1  d                                   u64
//    2  n                                   u64
//    3  b                                   u64
//    4  mse_quantizer.d                     u64
//    5  mse_quantizer.n                     u64
//    6  mse_quantizer.b                     u64
//    7  mse_quantizer.rotation_signs        list of f32 (n for srht, 0 dense)
//    8  mse_quantizer.centroids             list of f32 (2^b)
//    9  mse_quantizer.rotation_matrix       optional list of bfloat16 (n*n)
//   10  qjl_quantizer.d                     u64
//   11  qjl_quantizer.n                     u64
//   12  qjl_quantizer.projection_signs      list of f32
//   13  qjl_quantizer.projection_matrix     optional list of f32 (d*d)
//   14  fast_mode                           boolean
//
// Bytes after fast_mode are ignored. Files written before the header existed
// hold the bare record; they are recognised by the missing magic. The dense
// rotation is stored as bfloat16 (nearest, ties to even) and widened on
// load; everything else is exact.
#pragma once

#include <span>
#include <string>

#include "quantizer/prod_quantizer.h"
#include "util/error.h"

namespace lumora {

inline constexpr uint32_t kQuantizerFormatVersion = 1;

std::string serialize_quantizer_state(const ProdQuantizer& q);

// `path` names the file in messages. Every length and count is checked
// against the data; a damaged file gives an error, never a partial result.
Result<ProdQuantizer> parse_quantizer_state(const std::string& path, std::span<const uint8_t> bytes);

}  // namespace lumora
