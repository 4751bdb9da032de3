// Segment files, both forms: the header read at load and the full
// validation recovery runs on a compacted segment.
#include "fuzz_support.h"
#include "storage/segment_file.h"

using namespace lumora;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view bytes = fuzz::as_text(data, size);
  auto header = read_segment_header(bytes);
  FUZZ_REQUIRE(header.has_value() == (size >= kSegmentCountBytes));

  auto segment = decode_segment(bytes);
  if (!segment) return 0;
  FUZZ_REQUIRE(header && header->entry_count == segment->entries.size());
  FUZZ_REQUIRE(header->checksummed == segment->checksummed);
  for (const SegmentEntry& e : segment->entries) {
    FUZZ_REQUIRE(e.id.data() >= bytes.data() && e.id.data() + e.id.size() <= bytes.data() + bytes.size());
  }
  // Written again in the checksummed form, the entries decode the same.
  std::string encoded = encode_segment(segment->entries);
  auto again = decode_segment(encoded);
  FUZZ_REQUIRE(again.has_value() && again->checksummed);
  FUZZ_REQUIRE(again->entries == segment->entries);
  return 0;
}
