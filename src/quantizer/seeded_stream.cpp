// Plain IEEE double evaluation, never fused multiply-add (the whole build
// uses -ffp-contract=off): the results must be the same on every build, and
// a fused -1 + i*step, for one, lands just below +1 instead of on it.

#include "quantizer/seeded_stream.h"

#include <cmath>

namespace lumora {

namespace {

constexpr uint32_t rotl(uint32_t v, int r) { return (v << r) | (v >> (32 - r)); }
constexpr uint32_t rotr(uint32_t v, unsigned r) { return (v >> (r & 31)) | (v << ((32 - r) & 31)); }

inline void quarter_round(uint32_t& a, uint32_t& b, uint32_t& c, uint32_t& d) {
  a += b; d ^= a; d = rotl(d, 16);
  c += d; b ^= c; b = rotl(b, 12);
  a += b; d ^= a; d = rotl(d, 8);
  c += d; b ^= c; b = rotl(b, 7);
}

// One 64-byte ChaCha block with 12 layers (six column/diagonal pairs).
void chacha12_block(const std::array<uint32_t, 8>& key, uint64_t counter, uint32_t* out) {
  uint32_t init[16] = {
      0x61707865u, 0x3320646eu, 0x79622d32u, 0x6b206574u,  // "expand 32-byte k"
      key[0], key[1], key[2], key[3], key[4], key[5], key[6], key[7],
      static_cast<uint32_t>(counter), static_cast<uint32_t>(counter >> 32),
      0u, 0u,  // nonce
  };
  uint32_t x[16];
  for (int i = 0; i < 16; ++i) x[i] = init[i];
  for (int layer = 0; layer < 6; ++layer) {
    quarter_round(x[0], x[4], x[8], x[12]);
    quarter_round(x[1], x[5], x[9], x[13]);
    quarter_round(x[2], x[6], x[10], x[14]);
    quarter_round(x[3], x[7], x[11], x[15]);
    quarter_round(x[0], x[5], x[10], x[15]);
    quarter_round(x[1], x[6], x[11], x[12]);
    quarter_round(x[2], x[7], x[8], x[13]);
    quarter_round(x[3], x[4], x[9], x[14]);
  }
  for (int i = 0; i < 16; ++i) out[i] = x[i] + init[i];
}

constexpr double kZigR = 3.6541528853610088;
constexpr double kZigV = 0.00492867323399;

double pdf(double x) { return std::exp(-x * x / 2.0); }

ZigguratTables make_tables() {
  ZigguratTables t{};
  t.x[0] = kZigV / pdf(kZigR);
  t.x[1] = kZigR;
  for (int i = 2; i < 256; ++i) {
    t.x[i] = std::sqrt(-2.0 * std::log(kZigV / t.x[i - 1] + pdf(t.x[i - 1])));
  }
  t.x[256] = 0.0;
  for (int i = 0; i <= 256; ++i) t.f[i] = pdf(t.x[i]);
  return t;
}

// A value in the open interval (0, 1) from the top 52 bits of a draw.
double open01(SeededStream& s) {
  return static_cast<double>(s.next_u64() >> 12) * 0x1p-52 + 0x1p-53;
}

}  // namespace

SeededStream::SeededStream(uint64_t seed) {
  uint64_t s = seed;
  for (auto& word : key_) {
    s = s * 6364136223846793005ull + 11634580027462260723ull;
    uint32_t xorshifted = static_cast<uint32_t>(((s >> 18) ^ s) >> 27);
    word = rotr(xorshifted, static_cast<unsigned>(s >> 59));
  }
}

void SeededStream::refill() {
  for (size_t b = 0; b < kBlocks; ++b) chacha12_block(key_, counter_ + b, buf_.data() + 16 * b);
  counter_ += kBlocks;
  pos_ = 0;
}

uint32_t SeededStream::next_u32() {
  if (pos_ == buf_.size()) refill();
  return buf_[pos_++];
}

uint64_t SeededStream::next_u64() {
  uint64_t lo = next_u32();
  uint64_t hi = next_u32();
  return lo | (hi << 32);
}

const ZigguratTables& ziggurat_tables() {
  static const ZigguratTables tables = make_tables();
  return tables;
}

double next_normal(SeededStream& stream) {
  const ZigguratTables& t = ziggurat_tables();
  for (;;) {
    uint64_t w = stream.next_u64();
    size_t i = static_cast<size_t>(w & 255);
    double u = static_cast<double>(w >> 12) * 0x1p-51 - 1.0;
    double x = u * t.x[i];
    if (std::fabs(x) < t.x[i + 1]) return x;
    if (i == 0) {
      // Tail beyond R: Marsaglia's exponential rejection.
      double a, c;
      do {
        a = std::log(open01(stream)) / kZigR;
        c = std::log(open01(stream));
      } while (-2.0 * c < a * a);
      return u < 0.0 ? a - kZigR : kZigR - a;
    }
    double uu = static_cast<double>(stream.next_u64() >> 11) * 0x1p-53;
    if (t.f[i + 1] + uu * (t.f[i] - t.f[i + 1]) < pdf(x)) return x;
  }
}

}  // namespace lumora
