// metadata.idx. A file is used whole or not at all; whatever the decoder
// accepts is an index the encoder writes back with the same content and
// length (only the order of properties and keys may differ).
#include "fuzz_support.h"
#include "metadata/metadata_index.h"

using namespace lumora;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto index = MetadataIndex::decode(fuzz::as_text(data, size));
  if (!index) return 0;
  std::string bytes = index->encode();
  FUZZ_REQUIRE(bytes.size() == size);
  auto again = MetadataIndex::decode(bytes);
  FUZZ_REQUIRE(again.has_value() && *again == *index);
  FUZZ_REQUIRE(again->encode() == bytes);
  (void)index->equality_entries();
  (void)index->range_entries();
  return 0;
}
