// metadata.wal replay. It never fails; what it returns must be records the
// store can hold, and the length it reports good must lie inside the file.
#include "fuzz_support.h"
#include "metadata/metadata_files.h"
#include "metadata/metadata_store.h"

using namespace lumora;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  LogReplay replay = decode_metadata_log(fuzz::as_text(data, size));
  if (!replay.has_magic) {
    FUZZ_REQUIRE(replay.records.empty() && replay.good_bytes == 0);
    return 0;
  }
  FUZZ_REQUIRE(replay.good_bytes >= 4 && replay.good_bytes <= size);
  FUZZ_REQUIRE(replay.damage.has_value() <= (replay.good_bytes < size));
  for (const LogRecord& rec : replay.records) {
    if (rec.record) FUZZ_REQUIRE(check_storable(rec.record->properties, rec.record->document).has_value());
  }
  // The good prefix alone replays to the same records, without damage.
  LogReplay prefix = decode_metadata_log(fuzz::as_text(data, replay.good_bytes));
  FUZZ_REQUIRE(prefix.records.size() == replay.records.size() && !prefix.damage);
  return 0;
}
