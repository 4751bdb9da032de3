#include "quantizer/nibble_tables.h"

#include <gtest/gtest.h>

#include <random>
#include <vector>

#include "quantizer_test_support.h"

namespace lumora::kernels {
namespace {

using testing_support::runnable_isas;

// Records are separate allocations of exactly `len` bytes, so a form that
// read past a record would be caught by the sanitizers.
struct Block {
  std::vector<std::vector<uint8_t>> bytes;
  std::vector<const uint8_t*> ptrs;
};

Block random_block(size_t count, size_t len, std::mt19937& rng, bool all_ones) {
  Block b;
  std::uniform_int_distribution<int> byte(0, 255);
  for (size_t r = 0; r < count; ++r) {
    std::vector<uint8_t> rec(len);
    for (auto& v : rec) v = all_ones ? 255 : static_cast<uint8_t>(byte(rng));
    b.bytes.push_back(std::move(rec));
  }
  for (const auto& rec : b.bytes) b.ptrs.push_back(rec.data());
  return b;
}

// Lengths around the 16-byte groups and the 128-byte flush of the 16-bit
// accumulators; the all-255 case is the largest sum a record can have.
TEST(NibbleTables, EveryFormGivesTheExactSumOfTheNibbleEntries) {
  std::mt19937 rng(5);
  std::uniform_int_distribution<int> entry(0, 255);
  for (size_t len : {1, 15, 16, 17, 127, 128, 129, 192, 300}) {
    for (size_t count : {1, 7, 32}) {
      for (bool extreme : {false, true}) {
        std::vector<uint8_t> tables(nibble_table_bytes(len), 0);
        for (size_t i = 0; i < 32 * len; ++i) tables[i] = extreme ? 255 : static_cast<uint8_t>(entry(rng));
        const Block block = random_block(count, len, rng, extreme);
        std::vector<uint32_t> want(count);
        for (size_t r = 0; r < count; ++r) {
          for (size_t p = 0; p < 2 * len; ++p) {
            const uint8_t byte = block.bytes[r][p / 2];
            want[r] += tables[16 * p + (p % 2 == 0 ? byte & 15 : byte >> 4)];
          }
        }
        for (Isa isa : runnable_isas()) {
          std::vector<uint32_t> got(count, 7);
          nibble_table_sums(isa, tables.data(), block.ptrs.data(), count, len, got.data());
          EXPECT_EQ(got, want) << isa_name(isa) << " len " << len << " count " << count << " extreme " << extreme;
        }
      }
    }
  }
}

}  // namespace
}  // namespace lumora::kernels
