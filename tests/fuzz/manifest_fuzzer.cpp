// manifest.json: the parser the open path runs on the file's text.
#include "fuzz_support.h"
#include "storage/manifest.h"

using namespace lumora;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto manifest = parse_manifest(fuzz::as_text(data, size));
  if (!manifest) {
    FUZZ_REQUIRE(!manifest.error().message.empty());
    return 0;
  }
  // Whatever is accepted is written back in a form read back the same.
  std::string text = serialize_manifest(*manifest);
  auto again = parse_manifest(text);
  FUZZ_REQUIRE(again.has_value());
  FUZZ_REQUIRE(serialize_manifest(*again) == text);
  return 0;
}
