// metadata.idx. A file is used whole or not at all, and every file the
// decoder accepts is one the encoder could have written: it encodes back to
// the same bytes.
#include "fuzz_support.h"
#include "storage/metadata_index.h"

using namespace lumora;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view bytes = fuzz::as_text(data, size);
  auto index = MetadataIndex::decode(bytes);
  if (!index) return 0;
  FUZZ_REQUIRE(index->encode() == bytes);
  (void)index->equality_entries();
  (void)index->range_entries();
  return 0;
}
