// metadata.docs.zst, every codec and the older headerless form.
#include "fuzz_support.h"
#include "metadata/metadata_files.h"
#include "util/utf8.h"

using namespace lumora;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto docs = decode_docs_file(fuzz::as_text(data, size), "metadata.docs.zst");
  if (!docs) {
    FUZZ_REQUIRE(docs.error().message.find("metadata.docs.zst") != std::string::npos);
    return 0;
  }
  // Written again as a flush would, the documents read back the same.
  std::string inner = docs_inner_header(docs->size());
  for (const auto& [slot, document] : *docs) {
    FUZZ_REQUIRE(is_valid_utf8(document));
    append_docs_entry(inner, slot, document);
  }
  auto file = encode_docs_file(inner);
  FUZZ_REQUIRE(file.has_value());
  auto again = decode_docs_file(*file, "metadata.docs.zst");
  FUZZ_REQUIRE(again.has_value() && *again == *docs);
  return 0;
}
