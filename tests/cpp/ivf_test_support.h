// A small in-memory store for the IVF tests: code records back to back as
// in live_codes.bin, and the ID pool that says which slots are alive.
#pragma once

#include <cmath>
#include <cstdint>
#include <random>
#include <set>
#include <stdexcept>
#include <span>
#include <string>
#include <vector>

#include "quantizer/prod_quantizer.h"
#include "storage/id_pool.h"

namespace lumora::testing_support {

// `count` unit vectors around `clusters` random centres (noise is the
// standard deviation per coordinate); clusters = 0 draws them uniformly on
// the sphere instead.
inline std::vector<std::vector<float>> clustered_vectors(size_t count, size_t d, size_t clusters,
                                                         float noise, uint32_t seed) {
  std::mt19937 rng(seed);
  std::normal_distribution<float> gauss;
  auto unit = [&](std::vector<float> v) {
    double norm = 0;
    for (float x : v) norm += double(x) * x;
    for (float& x : v) x = static_cast<float>(x / std::sqrt(norm));
    return v;
  };
  std::vector<std::vector<float>> centres;
  for (size_t c = 0; c < clusters; ++c) {
    std::vector<float> v(d);
    for (float& x : v) x = gauss(rng);
    centres.push_back(unit(v));
  }
  std::vector<std::vector<float>> out;
  for (size_t i = 0; i < count; ++i) {
    std::vector<float> v(d);
    if (clusters == 0) {
      for (float& x : v) x = gauss(rng);
    } else {
      const auto& centre = centres[rng() % clusters];
      for (size_t j = 0; j < d; ++j) v[j] = centre[j] + noise * gauss(rng);
    }
    out.push_back(unit(v));
  }
  return out;
}

struct CodeStore {
  ProdQuantizer q;
  std::vector<uint8_t> codes;
  IdPool pool;

  CodeStore(uint64_t d, uint64_t bits, RotationKind rotation, bool fast)
      : q(ProdQuantizer::build(d, bits, 7, rotation, fast)) {}

  static std::string id(uint32_t slot) { return std::string("v").append(std::to_string(slot)); }

  // Encodes v into the next slot and returns it.
  uint32_t add(const std::vector<float>& v) {
    const uint32_t slot = *pool.insert(id(static_cast<uint32_t>(pool.slot_count())));
    codes.resize((uint64_t{slot} + 1) * q.code_stride());
    q.write_code_slot(q.encode(v), 1.0f, codes.data() + uint64_t{slot} * q.code_stride());
    return slot;
  }
  // Stores a code with the given indices (in the rotated space) directly.
  uint32_t add_code(std::vector<uint16_t> idx) {
    const uint32_t slot = *pool.insert(id(static_cast<uint32_t>(pool.slot_count())));
    codes.resize((uint64_t{slot} + 1) * q.code_stride());
    EncodedVector code{std::move(idx), std::vector<uint8_t>((q.n + 7) / 8, 0), 0.0};
    q.write_code_slot(code, 1.0f, codes.data() + uint64_t{slot} * q.code_stride());
    return slot;
  }
  void add_all(const std::vector<std::vector<float>>& vs) {
    for (const auto& v : vs) add(v);
  }
  // A slot the store never filled is a mistake in the test: refused rather
  // than written past the end of the codes.
  void remove(uint32_t slot) {
    if (slot >= pool.slot_count()) throw std::out_of_range("CodeStore::remove: no such slot");
    pool.remove(id(slot));
    codes.at(uint64_t{slot} * q.code_stride() + q.layout().deleted_offset()) = 1;
  }
  std::span<const uint8_t> code_bytes() const { return codes; }
};

}  // namespace lumora::testing_support
