/*
 * Checks the packing of small indices into a dense bit stream: round trips for every width from 1
 * to 8 bits, and the exact bit layout.
 */
#include <gtest/gtest.h>

#include <random>
#include <vector>

#include "quantizer/bit_packing.h"

namespace lumora {
namespace {

TEST(BitPacking, RoundTripsEveryWidthAndLength) {
  std::mt19937 rng(7);
  for (unsigned bits = 1; bits <= 8; ++bits) {
    for (size_t n : {size_t{0}, size_t{1}, size_t{7}, size_t{8}, size_t{13}, size_t{768}}) {
      std::vector<uint16_t> idx(n);
      for (auto& v : idx) v = static_cast<uint16_t>(rng() & ((1u << bits) - 1));
      // One guard byte past packed_size catches any write beyond the packed length.
      std::vector<uint8_t> packed(packed_size(n, bits) + 1, 0xAB);
      pack_indices(idx.data(), n, bits, packed.data());
      EXPECT_EQ(packed.back(), 0xAB) << "wrote past the packed size";
      std::vector<uint16_t> back(n);
      unpack_indices(packed.data(), n, bits, back.data());
      EXPECT_EQ(back, idx) << "bits=" << bits << " n=" << n;
    }
  }
}

TEST(BitPacking, LayoutIsLittleEndianBitStream) {
  // Three 3-bit values 5, 3, 6: stream bits 101 110 011 (LSB first)
  // -> byte0 = 0x9D, byte1 = 0x01.
  uint16_t idx[] = {5, 3, 6};
  uint8_t out[2];
  pack_indices(idx, 3, 3, out);
  // 5 fills bits 0-2, 3 fills bits 3-5 and 6 fills bits 6-8. Byte 0 is therefore 1+4+8+16+128 =
  // 157 = 0x9D, and the top bit of 6 lands in byte 1.
  EXPECT_EQ(out[0], 0x9D);
  EXPECT_EQ(out[1], 0x01);
}

}  // namespace
}  // namespace lumora
