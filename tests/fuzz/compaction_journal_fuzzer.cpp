// compaction_state.json. Recovery deletes the files a journal names, so an
// accepted journal may name segment files only.
#include "fuzz_support.h"
#include "storage/compaction_journal.h"
#include "storage/segment_file.h"

using namespace lumora;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto state = decode_compaction_state(fuzz::as_text(data, size));
  if (!state) {
    FUZZ_REQUIRE(!state.error().message.empty());
    return 0;
  }
  FUZZ_REQUIRE(is_segment_name(state->new_segment_name));
  for (const std::string& name : state->old_segment_names) FUZZ_REQUIRE(is_segment_name(name));
  auto again = decode_compaction_state(encode_compaction_state(*state));
  FUZZ_REQUIRE(again.has_value() && *again == *state);
  return 0;
}
