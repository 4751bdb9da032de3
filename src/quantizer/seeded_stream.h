// The deterministic random stream every rotation is generated from.
//
// A database's rotation must come out bit-identical from its seed on every
// machine and every build, so the generator is fixed here rather than taken
// from a library whose algorithm may change:
//
//   key    eight 32-bit words from a PCG-style expansion of the 64-bit seed:
//          s <- s * 6364136223846793005 + 11634580027462260723 (mod 2^64);
//          word = rotr32(low32(((s >> 18) ^ s) >> 27), s >> 59)
//   stream the ChaCha12 keystream under that key (block counter in state
//          words 12-13 starting at 0, nonce 0 in words 14-15), read as
//          consecutive 32-bit words, block after block
//   u64    two consecutive words, the first one is the low half
//
// Normal deviates use a 256-layer ziggurat whose tables are computed at
// start-up from R and V (see next_normal). Every draw is a 64-bit draw.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

namespace lumora {

class SeededStream {
 public:
  explicit SeededStream(uint64_t seed);

  uint64_t next_u64();
  uint32_t next_u32();

 private:
  // Four blocks are produced per refill; the word order is the block order.
  static constexpr size_t kBlocks = 4;
  void refill();

  std::array<uint32_t, 8> key_{};
  uint64_t counter_ = 0;  // index of the next block to generate
  std::array<uint32_t, 16 * kBlocks> buf_{};
  size_t pos_ = 16 * kBlocks;  // next unread word of buf_
};

// One standard normal deviate (ziggurat, 256 layers).
double next_normal(SeededStream& stream);

// The layer tables, exposed so tests can check their defining relations.
struct ZigguratTables {
  std::array<double, 257> x;
  std::array<double, 257> f;
};
const ZigguratTables& ziggurat_tables();

}  // namespace lumora
