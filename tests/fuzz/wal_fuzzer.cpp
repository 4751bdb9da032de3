// wal.log replay. The input is two bytes choosing the code shape the log is
// read with, then the file itself:
//   byte 0: bits 0-2 = bits per index - 1, bit 7 = QJL bytes present
//   byte 1: rotated coordinates n - 1
// Replay reads through a file descriptor, so the file goes through a
// temporary file. Each entry's metadata text is then parsed as the engine
// does when it applies the entry.
#include "fuzz_support.h"
#include "metadata/metadata_store.h"
#include "metadata/vector_metadata.h"
#include "storage/wal.h"

using namespace lumora;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2) return 0;
  WalCodeShape shape;
  shape.bits = (data[0] & 7u) + 1;
  shape.n = size_t{data[1]} + 1;
  shape.qjl_bytes = (data[0] & 0x80u) != 0 ? (shape.n + 7) / 8 : 0;
  std::string path = fuzz::write_input_file("wal.log", fuzz::as_text(data + 2, size - 2));

  auto replay = replay_wal(path, shape);
  if (!replay) return 0;
  for (const WalEntry& entry : replay->entries) {
    if (entry.deleted) {
      FUZZ_REQUIRE(entry.indices.empty() && entry.qjl.empty());
      continue;
    }
    FUZZ_REQUIRE(entry.indices.size() == shape.n);
    FUZZ_REQUIRE(entry.qjl.size() == shape.qjl_bytes);
    for (uint16_t index : entry.indices) FUZZ_REQUIRE(index < (1u << shape.bits));
    auto meta = parse_metadata_text(entry.metadata);
    if (meta) (void)check_storable(meta->properties, meta->document);
  }
  return 0;
}
