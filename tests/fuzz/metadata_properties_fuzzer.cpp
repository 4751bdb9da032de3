// metadata.bin, both forms. The store keeps every record it loads, so each
// must satisfy what a caller's record must (an object, nested within the
// limit, UTF-8 throughout) and index like one. The store's open reads the
// newer form through scan_properties_file, which checks the texts with a
// different parser: it must accept exactly what the full decode accepts,
// with the same message, and count the values the index will hold.
#include "fuzz_support.h"
#include "metadata/metadata_files.h"
#include "metadata/metadata_index.h"
#include "metadata/metadata_store.h"

using namespace lumora;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view bytes = fuzz::as_text(data, size);
  auto records = decode_properties_file(bytes, "metadata.bin");
  if (bytes.substr(0, 4) != kPropertiesMagicV1) {
    auto texts = scan_properties_file(bytes, "metadata.bin");
    FUZZ_REQUIRE(texts.has_value() == records.has_value());
    if (!records) {
      FUZZ_REQUIRE(texts.error().message == records.error().message);
    } else {
      FUZZ_REQUIRE(texts->size() == records->size());
      for (size_t i = 0; i < texts->size(); ++i) {
        const PropertiesText& text = (*texts)[i];
        const MetaValue& props = (*records)[i].record.properties;
        FUZZ_REQUIRE(text.slot == (*records)[i].slot && text.json.size() == (*records)[i].json_bytes);
        uint32_t scalars = 0, numbers = 0;
        for (const auto& value : props) {
          scalars += value.is_primitive();
          numbers += value.is_number();
        }
        FUZZ_REQUIRE(text.scalars == scalars && text.numbers == numbers);
      }
    }
  }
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
