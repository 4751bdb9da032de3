// metadata.bin, both forms. The store keeps every record it loads, so each
// must satisfy what a caller's record must (an object, nested within the
// limit, UTF-8 throughout) and index like one.
#include "fuzz_support.h"
#include "metadata/metadata_files.h"
#include "metadata/metadata_index.h"
#include "metadata/metadata_store.h"

using namespace lumora;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto records = decode_properties_file(fuzz::as_text(data, size), "metadata.bin");
  if (!records) {
    FUZZ_REQUIRE(records.error().message.find("metadata.bin") != std::string::npos);
    return 0;
  }
  MetadataIndex index;
  for (const LoadedRecord& rec : *records) {
    FUZZ_REQUIRE(check_storable(rec.record.properties, rec.record.document).has_value());
    index.add(rec.slot, rec.record.properties);
  }
  auto again = MetadataIndex::decode(index.encode());
  FUZZ_REQUIRE(again.has_value() && *again == index);
  return 0;
}
