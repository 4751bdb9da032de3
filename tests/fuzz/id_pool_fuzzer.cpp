// live_ids.bin in every form (dense bitmap, sparse record, zstd-compressed
// record, the older form with hashes), then the operations an open
// database runs on the pool it gets.
#include "fuzz_support.h"
#include "storage/id_pool.h"

using namespace lumora;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto pool = IdPool::decode(fuzz::as_text(data, size));
  if (!pool) return 0;
  FUZZ_REQUIRE(pool->alive_count() <= pool->slot_count());

  // The pool as the next flush writes it reads back the same.
  std::string bytes = pool->encode();
  auto again = IdPool::decode(bytes);
  FUZZ_REQUIRE(again.has_value());
  FUZZ_REQUIRE(again->encode() == bytes);
  FUZZ_REQUIRE(again->slot_count() == pool->slot_count() && again->alive_count() == pool->alive_count());

  // Every listed entry resolves; the index takes one more ID and lets it go.
  for (const auto& [id, slot] : pool->live_entries()) {
    FUZZ_REQUIRE(pool->is_alive(slot));
    FUZZ_REQUIRE(pool->lookup(id).has_value());
  }
  if (pool->check_new_id("fuzz-new-id")) {
    auto slot = pool->insert("fuzz-new-id");
    FUZZ_REQUIRE(slot.has_value());
    FUZZ_REQUIRE(pool->remove("fuzz-new-id") == slot);
  }
  return 0;
}
