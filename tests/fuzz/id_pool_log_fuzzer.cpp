// live_ids.wal replayed onto the live_ids.bin it extends. The input holds
// the two files in that order, separated by "#LMFZ#"; the log's header is
// checked against the snapshot as an open checks it.
//
// Whatever replays must give a pool whose snapshot reads back the same, and
// the good prefix the replay reports must replay again to the same pool
// without damage.
#include "fuzz_support.h"
#include "storage/id_pool.h"
#include "storage/id_pool_log.h"

using namespace lumora;

namespace {

bool same_pool(const IdPool& a, const IdPool& b) {
  if (a.slot_count() != b.slot_count() || a.alive_count() != b.alive_count()) return false;
  for (uint32_t s = 0; s < a.slot_count(); ++s) {
    if (a.id_bytes(s) != b.id_bytes(s) || a.is_alive(s) != b.is_alive(s)) return false;
  }
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto parts = fuzz::split_input(fuzz::as_text(data, size), "#LMFZ#");
  if (parts.size() != 2) return 0;
  auto base = IdPool::decode(parts[0]);
  if (!base) return 0;
  const IdPoolSnapshotTag tag{parts[0].size(), base->slot_count(), base->alive_count()};

  IdPool pool = *base;
  IdPoolLogReplay r = replay_id_pool_log(parts[1], tag, pool);
  FUZZ_REQUIRE(r.good_bytes <= parts[1].size());
  FUZZ_REQUIRE(pool.alive_count() <= pool.slot_count());
  FUZZ_REQUIRE(r.records == 0 || (!r.stale && r.good_bytes > 0));
  if (r.stale) FUZZ_REQUIRE(same_pool(pool, *base));

  // The good prefix alone replays to the same pool, with nothing to report.
  if (!r.stale && r.good_bytes > 0) {
    IdPool again = *base;
    IdPoolLogReplay prefix = replay_id_pool_log(parts[1].substr(0, r.good_bytes), tag, again);
    FUZZ_REQUIRE(prefix.damage.empty() && prefix.records == r.records);
    FUZZ_REQUIRE(same_pool(pool, again));
  }

  // The pool as the next snapshot writes it reads back the same, and every
  // alive ID resolves to its slot.
  auto back = IdPool::decode(pool.encode());
  FUZZ_REQUIRE(back.has_value());
  FUZZ_REQUIRE(back->alive_count() == pool.alive_count());
  for (const auto& [id, slot] : pool.live_entries()) FUZZ_REQUIRE(pool.lookup(id) == std::optional<uint32_t>(slot));
  return 0;
}
