// The byte formats of the metadata store's snapshot files and its log. The
// store (metadata_store.h) decides when they are read and written; this file
// only turns records into bytes and back, checking every length and offset
// against the bytes actually present.
//
// All integers little-endian.
//
// metadata.bin:  "M2S2" | u64 count | count x (u32 slot | u32 L | L bytes)
//   The L bytes are the compact JSON text of the slot's properties object.
//   Only slots with non-empty properties are written. The older "M2S1" form
//   has the same framing, with the JSON text of the whole record
//   ({"properties":…,"document":…} or [properties, document]) as the bytes.
//
// metadata.docs.zst:  "M2DZ" | u8 codec | payload
//   codec 0: the payload is the inner block; codecs 1, 3, 6: the payload is
//   one zstd frame, compressed at that level, holding the inner block.
//   inner block: "M2D1" | u64 count | count x (u32 slot | u32 L | L UTF-8 bytes)
//   A file that does not start with "M2DZ" is the older form: one zstd frame
//   holding the inner block. The codec grows with the block: stored below
//   8 KiB, then level 1 below 256 KiB, level 3 below 2 MiB, level 6 beyond.
//
// metadata.wal:  "M2WA" | records back to back
//   set:     u8 0 | u32 slot | u32 L | L bytes properties JSON |
//            u8 has_document | (u32 L | L UTF-8 bytes, when has_document = 1)
//   remove:  u8 1 | u32 slot
//
// JSON read back from any of these is limited to kMaxMetadataDepth levels of
// nesting and may not repeat a key within one object.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "metadata/vector_metadata.h"
#include "util/error.h"

namespace lumora {

// Deepest nesting of arrays and objects in a properties object (which is
// itself level 1) that the store accepts and reads back.
inline constexpr size_t kMaxMetadataDepth = 512;

inline constexpr std::string_view kPropertiesMagic = "M2S2";
inline constexpr std::string_view kPropertiesMagicV1 = "M2S1";
inline constexpr std::string_view kDocsMagic = "M2DZ";
inline constexpr std::string_view kDocsInnerMagic = "M2D1";
inline constexpr std::string_view kMetadataLogMagic = "M2WA";

// The slot and record decoded from one record of metadata.bin or
// metadata.docs.zst, in file order. json_bytes is the length of the JSON
// text the record was read from (0 for a document), which the store uses
// for its size estimate.
struct LoadedRecord {
  uint32_t slot = 0;
  VectorMetadata record;
  uint64_t json_bytes = 0;
};

// metadata.bin. `path` only names the file in messages.
Result<std::vector<LoadedRecord>> decode_properties_file(std::string_view bytes, const std::string& path);

// One record of an "M2S2" metadata.bin as stored: its JSON text (a view into
// the file's bytes) and the number of its top-level scalar and numeric
// values, which the indexes hold one entry each for.
struct PropertiesText {
  uint32_t slot = 0;
  std::string_view json;
  uint32_t scalars = 0;
  uint32_t numbers = 0;
};

// An "M2S2" metadata.bin checked as decode_properties_file checks it (same
// messages), without building any value: open keeps the texts and parses a
// record only when it is read.
Result<std::vector<PropertiesText>> scan_properties_file(std::string_view bytes, const std::string& path);

// metadata.docs.zst, newest form or the older headerless one.
Result<std::vector<std::pair<uint32_t, std::string>>> decode_docs_file(std::string_view bytes,
                                                                       const std::string& path);
// The same, keeping the decompressed inner block and the documents as views
// into it (valid while the DocsScan lives).
struct DocsScan {
  std::string inner;
  std::vector<std::pair<uint32_t, std::string_view>> docs;
};
Result<DocsScan> scan_docs_file(std::string_view bytes, const std::string& path);
// The inner block, then the container with the codec its size calls for.
void append_docs_entry(std::string& inner, uint32_t slot, std::string_view document);
std::string docs_inner_header(uint64_t count);
Result<std::string> encode_docs_file(std::string_view inner_block);
uint8_t docs_codec_for(size_t inner_block_bytes);

// metadata.wal records.
void append_set_record(std::string& out, uint32_t slot, std::string_view properties_json,
                       const std::optional<std::string>& document);
void append_remove_record(std::string& out, uint32_t slot);

struct LogRecord {
  uint32_t slot = 0;
  std::optional<VectorMetadata> record;  // none: remove
  uint64_t json_bytes = 0;
  std::string_view json;  // the properties text, a view into the log's bytes
};

struct LogReplay {
  std::vector<LogRecord> records;
  bool has_magic = false;
  // Bytes of the file that hold the magic and the records above. Anything
  // after them was not turned into records.
  uint64_t good_bytes = 0;
  // What is wrong with the bytes after good_bytes (a record cut short, one
  // that does not decode, an unknown type byte), when there are any.
  std::optional<std::string> damage;
};

// Reads the log. A file without the magic holds no records. Never fails:
// replay stops at the first record it cannot use.
LogReplay decode_metadata_log(std::string_view bytes);

}  // namespace lumora
