// The scalar codebook shared by every coordinate of a rotated unit vector.
//
// After a random rotation, one coordinate of a uniform unit vector in n
// dimensions has density C (1 - x^2)^((n-3)/2) on (-1, 1). The codebook is
// the Lloyd-Max quantizer of that density with 2^b levels, fitted on a fixed
// 20 000-point grid in double precision. It is computed once when a database
// is created and persisted with the quantizer; it is never recomputed.
#pragma once

#include <cstddef>
#include <vector>

namespace lumora {

// Indices are 16-bit everywhere, which bounds the level count.
inline constexpr size_t kMaxCodebookLevels = 65536;

// The 2^b ascending levels for rotated length n. Pure function of (b, n).
// More than kMaxCodebookLevels levels is an internal failure.
std::vector<double> build_codebook(size_t b, size_t n);

// Log-gamma by the Lanczos approximation (g = 7, nine terms) with the
// reflection formula below 1/2.
double lanczos_lgamma(double x);

}  // namespace lumora
