/*
 * Converts the metadata store's snapshot files and log between bytes and records, checking each
 * length against the bytes present before it allocates or reads. Each reader first walks the
 * framing in one sequential pass, collecting views into the input. The properties readers then
 * check the JSON texts in parallel chunks of 4096 records, and report the earliest bad record in
 * file order. The docs reader unwraps the container by codec and then scans the inner block. The
 * writers append little-endian frames that the matching readers accept, and the log reader stops
 * at the first record it cannot use instead of failing.
 */
#include "metadata/metadata_files.h"

#include <simdjson.h>
#include <tbb/parallel_for.h>
#include <zstd.h>

#include <algorithm>

#include "util/byte_io.h"
#include "util/format.h"
#include "util/utf8.h"
#include "util/zstd_frame.h"

namespace lumora {

namespace {

// Type bytes of a log record; decode_metadata_log treats any other value as damage.
constexpr uint8_t kSetRecord = 0;
constexpr uint8_t kRemoveRecord = 1;

// Magic bytes as they appear in messages: printable ASCII as is, anything
// else as \xNN, so a message stays one line of valid UTF-8 whatever the file
// held.
std::string show_bytes(std::string_view bytes) {
  // Each byte becomes two hex digits, high nibble first: byte 0x01 is written as \x01.
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  for (unsigned char c : bytes) {
    // The backslash is escaped as well, so a literal "\x" in the file cannot be mistaken for an
    // escaped byte.
    if (c >= 0x20 && c < 0x7f && c != '\\') {
      out.push_back(static_cast<char>(c));
    } else {
      out += "\\x";
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 0xf]);
    }
  }
  return out;
}

// A properties object parsed from disk.
Result<MetaValue> parse_properties(std::string_view text) {
  // Depth and duplicate keys are enforced by the parser; here only the top-level type is checked.
  auto value = parse_json_limited(text, kMaxMetadataDepth);
  if (!value) return value;
  if (!value->is_object()) return fail("properties are not a JSON object");
  return value;
}

// Used for the older "M2S1" form, where the text holds the whole record; metadata_from_json turns
// the parsed value into a VectorMetadata.
Result<VectorMetadata> parse_record(std::string_view text) {
  auto value = parse_json_limited(text, kMaxMetadataDepth);
  if (!value) return std::unexpected(value.error());
  return metadata_from_json(*value);
}

// Whether a value parsed by the fast parser is one parse_properties would
// accept: containers nested at most kMaxMetadataDepth levels (the properties
// object is level 1) and no key twice in one object. Anything else goes to
// parse_properties, whose message is the one to report.
bool plain_value(simdjson::dom::element value, size_t level) {
  using simdjson::dom::element_type;
  switch (value.type()) {
    case element_type::ARRAY: {
      // The check is on the container's own level, so a container at level kMaxMetadataDepth is
      // still accepted and one nested inside it is refused. Scalars pass at any depth.
      if (level > kMaxMetadataDepth) return false;
      // A copy of the handle: iterating the result object's member would
      // outlive the temporary.
      const simdjson::dom::array array = value.get_array().value_unsafe();
      for (simdjson::dom::element child : array) {
        if (!plain_value(child, level + 1)) return false;
      }
      return true;
    }
    case element_type::OBJECT: {
      if (level > kMaxMetadataDepth) return false;
      const simdjson::dom::object object = value.get_object().value_unsafe();
      // Objects are small: pairwise comparison, sorting only past a few keys.
      std::vector<std::string_view> keys;
      for (simdjson::dom::key_value_pair field : object) keys.push_back(field.key);
      // A nested quadratic loop costs at most 28 comparisons for 8 keys; beyond that, sorting the
      // views and looking for equal neighbours finds any repeat in n log n.
      if (keys.size() <= 8) {
        for (size_t i = 0; i < keys.size(); ++i) {
          for (size_t j = i + 1; j < keys.size(); ++j) {
            if (keys[i] == keys[j]) return false;
          }
        }
      } else {
        std::sort(keys.begin(), keys.end());
        if (std::adjacent_find(keys.begin(), keys.end()) != keys.end()) return false;
      }
      // Children are visited only after the keys of this object are known to be unique.
      for (simdjson::dom::key_value_pair field : object) {
        if (!plain_value(field.value, level + 1)) return false;
      }
      return true;
    }
    default:
      return true;
  }
}

// Checks one properties text and counts its top-level scalars and numbers.
// `padded` tells whether SIMDJSON_PADDING readable bytes follow the text, so
// the fast parser can read it in place. The fast parser takes the common
// case; texts it refuses or that need a closer look (integers beyond 64
// bits, which are read as floats, a duplicate key, deep nesting) are decided
// by parse_properties.
Status check_properties_text(simdjson::dom::parser& parser, PropertiesText& rec, bool padded) {
  simdjson::dom::element root;
  // With the third argument true (the text is not padded), simdjson copies the text into its own
  // padded buffer; with it false it reads in place. The fast path needs a successful parse, an
  // object root and a plain_value pass from level 1.
  if (parser.parse(rec.json.data(), rec.json.size(), !padded).get(root) == simdjson::SUCCESS &&
      root.type() == simdjson::dom::element_type::OBJECT && plain_value(root, 1)) {
    const simdjson::dom::object object = root.get_object().value_unsafe();
    for (simdjson::dom::key_value_pair field : object) {
      // Only top-level members are counted. Containers add nothing, numbers add to both counts,
      // and strings, booleans and null add to scalars.
      switch (field.value.type()) {
        case simdjson::dom::element_type::ARRAY:
        case simdjson::dom::element_type::OBJECT:
          break;
        case simdjson::dom::element_type::INT64:
        case simdjson::dom::element_type::UINT64:
        case simdjson::dom::element_type::DOUBLE:
          ++rec.numbers;
          ++rec.scalars;
          break;
        default:
          ++rec.scalars;
      }
    }
    return {};
  }
  // The fallback decides texts the fast path refused. Its error, if any, is the one reported;
  // otherwise it counts the same way, with is_primitive covering every non-container value.
  auto props = parse_properties(rec.json);
  if (!props) return std::unexpected(props.error());
  for (const auto& value : *props) {
    if (value.is_primitive()) ++rec.scalars;
    if (value.is_number()) ++rec.numbers;
  }
  return {};
}

// The documents of an inner block, as views into it.
Result<std::vector<std::pair<uint32_t, std::string_view>>> scan_inner(std::string_view block,
                                                                      const std::string& path) {
  // A block shorter than 4 bytes skips the magic comparison and is reported as too short below,
  // which needs magic plus the 8-byte count.
  if (block.size() >= 4 && block.substr(0, 4) != kDocsInnerMagic) {
    return fail(strfmt("invalid docs magic in {}: expected {}, found {}", path, kDocsInnerMagic,
                       show_bytes(block.substr(0, 4))));
  }
  if (block.size() < 12) return fail(strfmt("corrupt docs container in {}: too short", path));
  ByteReader in(block.substr(4));
  uint64_t count = 0;
  in.get(count);  // present: the length was checked above
  std::vector<std::pair<uint32_t, std::string_view>> docs;
  // Each document takes at least 8 framing bytes, so the reservation never exceeds what the block
  // could hold, however large the claimed count.
  docs.reserve(static_cast<size_t>(std::min<uint64_t>(count, in.remaining() / 8)));
  for (uint64_t i = 0; i < count; ++i) {
    uint32_t slot, len;
    std::string_view text;
    if (!in.get(slot) || !in.get(len) || !in.take(len, text)) {
      return fail(strfmt("corrupt docs container in {}: document {} of {} runs past the end", path, i, count));
    }
    // Documents must be UTF-8; the error names the slot rather than the index.
    if (!is_valid_utf8(text)) {
      return fail(strfmt("corrupt docs container in {}: document for slot {} is not valid UTF-8", path, slot));
    }
    docs.emplace_back(slot, text);
  }
  // Trailing bytes count as damage, so the count must account for the whole block.
  if (in.remaining() != 0) {
    return fail(strfmt("corrupt docs container in {}: {} bytes after the last document", path, in.remaining()));
  }
  return docs;
}

}  // namespace

Result<std::vector<LoadedRecord>> decode_properties_file(std::string_view bytes, const std::string& path) {
  std::string_view magic = bytes.substr(0, 4);
  // Both forms share the framing. An input under 4 bytes skips the magic check and fails as too
  // short, since magic plus count needs 12.
  if (bytes.size() >= 4 && magic != kPropertiesMagic && magic != kPropertiesMagicV1) {
    return fail(strfmt("invalid metadata magic in {}: expected {} or {}, found {}", path, kPropertiesMagicV1,
                       kPropertiesMagic, show_bytes(magic)));
  }
  if (bytes.size() < 12) return fail(strfmt("corrupt metadata file {}: too short", path));
  const bool whole_records = magic == kPropertiesMagicV1;
  ByteReader in(bytes.substr(4));
  uint64_t count = 0;
  in.get(count);  // present: the length was checked above
  // First the framing, every length checked against the bytes present (a
  // record takes at least 8 of them, which bounds the allocation); then the
  // JSON texts, parsed in parallel chunks since that is where opening a
  // large store spends its time.
  std::vector<LoadedRecord> out;
  std::vector<std::string_view> texts;
  // A record needs at least 8 bytes (slot and length), so remaining/8 bounds the reservation even
  // when the count is damaged.
  out.reserve(static_cast<size_t>(std::min<uint64_t>(count, in.remaining() / 8)));
  texts.reserve(out.capacity());
  for (uint64_t i = 0; i < count; ++i) {
    LoadedRecord rec;
    uint32_t len;
    std::string_view text;
    if (!in.get(rec.slot) || !in.get(len) || !in.take(len, text)) {
      return fail(strfmt("corrupt metadata file {}: record {} of {} runs past the end", path, i, count));
    }
    rec.json_bytes = len;
    out.push_back(std::move(rec));
    texts.push_back(text);
  }
  if (in.remaining() != 0) {
    return fail(strfmt("corrupt metadata file {}: {} bytes after the last record", path, in.remaining()));
  }
  constexpr size_t kChunk = 4096;
  // Chunks are rounded up: 10000 records give 3 chunks, covering 0-4095, 4096-8191 and 8192-9999.
  const size_t chunks = (out.size() + kChunk - 1) / kChunk;
  // The first failing record of each chunk; the earliest one in file order is
  // reported, so the message does not depend on the scheduling.
  std::vector<std::optional<std::pair<size_t, std::string>>> errors(chunks);
  // Each chunk writes only its own records and its own errors entry, so the tasks share no mutable
  // element. A chunk stops at its first failure, which is the earliest failure inside that chunk.
  tbb::parallel_for(size_t{0}, chunks, [&](size_t c) {
    const size_t end = std::min(out.size(), (c + 1) * kChunk);
    for (size_t i = c * kChunk; i < end; ++i) {
      LoadedRecord& rec = out[i];
      if (whole_records) {
        auto record = parse_record(texts[i]);
        if (!record) {
          errors[c].emplace(i, std::move(record.error().message));
          return;
        }
        rec.record = std::move(*record);
      } else {
        auto props = parse_properties(texts[i]);
        if (!props) {
          errors[c].emplace(i, std::move(props.error().message));
          return;
        }
        rec.record.properties = std::move(*props);
      }
    }
  });
  // Walking the chunks in order finds the earliest failing chunk, whose entry is the earliest
  // failure in the file.
  for (const auto& error : errors) {
    if (error) {
      return fail(strfmt("corrupt metadata file {}: record for slot {}: {}", path, out[error->first].slot,
                         error->second));
    }
  }
  return out;
}

Result<std::vector<PropertiesText>> scan_properties_file(std::string_view bytes, const std::string& path) {
  std::string_view magic = bytes.substr(0, 4);
  if (bytes.size() >= 4 && magic != kPropertiesMagic && magic != kPropertiesMagicV1) {
    return fail(strfmt("invalid metadata magic in {}: expected {} or {}, found {}", path, kPropertiesMagicV1,
                       kPropertiesMagic, show_bytes(magic)));
  }
  if (bytes.size() < 12) return fail(strfmt("corrupt metadata file {}: too short", path));
  // The magic check above accepts "M2S1" too, so an older file gets through it and stops here;
  // callers must route that form to decode_properties_file.
  LUMORA_CHECK(magic == kPropertiesMagic, "scan_properties_file is for the M2S2 form");
  ByteReader in(bytes.substr(4));
  uint64_t count = 0;
  in.get(count);  // present: the length was checked above
  std::vector<PropertiesText> out;
  out.reserve(static_cast<size_t>(std::min<uint64_t>(count, in.remaining() / 8)));
  for (uint64_t i = 0; i < count; ++i) {
    PropertiesText rec;
    uint32_t len;
    if (!in.get(rec.slot) || !in.get(len) || !in.take(len, rec.json)) {
      return fail(strfmt("corrupt metadata file {}: record {} of {} runs past the end", path, i, count));
    }
    out.push_back(rec);
  }
  if (in.remaining() != 0) {
    return fail(strfmt("corrupt metadata file {}: {} bytes after the last record", path, in.remaining()));
  }
  const char* end = bytes.data() + bytes.size();
  constexpr size_t kChunk = 4096;
  const size_t chunks = (out.size() + kChunk - 1) / kChunk;
  std::vector<std::optional<std::pair<size_t, std::string>>> errors(chunks);
  tbb::parallel_for(size_t{0}, chunks, [&](size_t c) {
    // A simdjson parser holds mutable buffers, so each chunk uses its own and reuses it for all of
    // its records.
    simdjson::dom::parser parser;
    const size_t stop = std::min(out.size(), (c + 1) * kChunk);
    for (size_t i = c * kChunk; i < stop; ++i) {
      PropertiesText& rec = out[i];
      // The text is padded when at least SIMDJSON_PADDING bytes of the file follow its end.
      // Records near the end of the file fail this and are copied by the parser.
      const bool padded = static_cast<size_t>(end - (rec.json.data() + rec.json.size())) >= simdjson::SIMDJSON_PADDING;
      if (auto st = check_properties_text(parser, rec, padded); !st) {
        errors[c].emplace(i, std::move(st.error().message));
        return;
      }
    }
  });
  for (const auto& error : errors) {
    if (error) {
      return fail(strfmt("corrupt metadata file {}: record for slot {}: {}", path, out[error->first].slot,
                         error->second));
    }
  }
  return out;
}

Result<DocsScan> scan_docs_file(std::string_view bytes, const std::string& path) {
  DocsScan out;
  std::string_view inner;
  // Any input not starting with "M2DZ", including one under 4 bytes, is taken as the older form:
  // the whole input is one zstd frame.
  if (bytes.size() < 4 || bytes.substr(0, 4) != kDocsMagic) {
    auto block = decompress_zstd_frame(bytes);
    if (!block) return fail(strfmt("corrupt docs container in {}: {}", path, block.error().message));
    out.inner = std::move(*block);
    inner = out.inner;
  } else {
    // The header needs at least the codec byte after the magic; an empty payload after it is left
    // to scan_inner to reject.
    if (bytes.size() == 4) return fail(strfmt("corrupt docs container in {}: too short", path));
    const uint8_t codec = static_cast<uint8_t>(bytes[4]);
    const std::string_view payload = bytes.substr(5);
    switch (codec) {
      case 0:
        out.inner.assign(payload);
        break;
      // The codec values are the zstd levels encode_docs_file compresses with; each decompresses
      // the same way.
      case 1:
      case 3:
      case 6: {
        auto block = decompress_zstd_frame(payload);
        if (!block) return fail(strfmt("corrupt docs container in {}: {}", path, block.error().message));
        out.inner = std::move(*block);
        break;
      }
      default:
        return fail(strfmt("unsupported docs codec {} in {}", codec, path));
    }
    inner = out.inner;
  }
  // Both branches leave the inner block in out.inner, and the document views are taken from it.
  auto docs = scan_inner(inner, path);
  if (!docs) return std::unexpected(docs.error());
  out.docs = std::move(*docs);
  return out;
}

Result<std::vector<std::pair<uint32_t, std::string>>> decode_docs_file(std::string_view bytes,
                                                                       const std::string& path) {
  auto scan = scan_docs_file(bytes, path);
  if (!scan) return std::unexpected(scan.error());
  std::vector<std::pair<uint32_t, std::string>> docs;
  docs.reserve(scan->docs.size());
  // Each view is copied into an owned string, so the result does not depend on the DocsScan.
  for (const auto& [slot, text] : scan->docs) docs.emplace_back(slot, std::string(text));
  return docs;
}

// Callers append exactly count entries after this header with append_docs_entry, or scan_inner
// rejects the block.
std::string docs_inner_header(uint64_t count) {
  std::string out(kDocsInnerMagic);
  put_le<uint64_t>(out, count);
  return out;
}

void append_docs_entry(std::string& inner, uint32_t slot, std::string_view document) {
  put_le<uint32_t>(inner, slot);
  put_le<uint32_t>(inner, static_cast<uint32_t>(document.size()));
  inner.append(document);
}

// The thresholds are 8 KiB, 256 KiB and 2 MiB: a 10000-byte block gets codec 1, a 300000-byte
// block codec 3.
uint8_t docs_codec_for(size_t inner_block_bytes) {
  if (inner_block_bytes < 8192) return 0;
  if (inner_block_bytes < 262144) return 1;
  if (inner_block_bytes < 2097152) return 3;
  return 6;
}

Result<std::string> encode_docs_file(std::string_view inner_block) {
  uint8_t codec = docs_codec_for(inner_block.size());
  std::string out(kDocsMagic);
  // The codec byte is written before compressing, and for codecs 1, 3 and 6 it is also the level
  // passed to ZSTD_compress.
  out.push_back(static_cast<char>(codec));
  if (codec == 0) {
    out.append(inner_block);
    return out;
  }
  size_t at = out.size();
  // The buffer is grown to the worst-case compressed size, then trimmed to the bytes actually
  // written.
  out.resize(at + ZSTD_compressBound(inner_block.size()));
  size_t n = ZSTD_compress(out.data() + at, out.size() - at, inner_block.data(), inner_block.size(), codec);
  if (ZSTD_isError(n)) return fail(strfmt("zstd compression failed: {}", ZSTD_getErrorName(n)));
  out.resize(at + n);
  return out;
}

void append_set_record(std::string& out, uint32_t slot, std::string_view properties_json,
                       const std::optional<std::string>& document) {
  out.push_back(static_cast<char>(kSetRecord));
  put_le<uint32_t>(out, slot);
  put_le<uint32_t>(out, static_cast<uint32_t>(properties_json.size()));
  out.append(properties_json);
  // The flag byte is 1 or 0; the reader treats any value above 1 as damage.
  out.push_back(document ? 1 : 0);
  if (document) {
    put_le<uint32_t>(out, static_cast<uint32_t>(document->size()));
    out.append(*document);
  }
}

void append_remove_record(std::string& out, uint32_t slot) {
  out.push_back(static_cast<char>(kRemoveRecord));
  put_le<uint32_t>(out, slot);
}

LogReplay decode_metadata_log(std::string_view bytes) {
  LogReplay replay;
  // A file without the magic yields no records, with has_magic false and good_bytes 0.
  if (bytes.size() < 4 || bytes.substr(0, 4) != kMetadataLogMagic) return replay;
  replay.has_magic = true;
  ByteReader in(bytes.substr(4));
  for (;;) {
    // Set at the start of every pass, good_bytes is the offset just past the last record fully
    // accepted; a break leaves it there.
    replay.good_bytes = 4 + in.position();
    uint8_t type;
    // Running out of bytes exactly at a record boundary is the normal end and sets no damage.
    if (!in.get(type)) break;
    LogRecord rec;
    if (type == kRemoveRecord) {
      // A remove record leaves rec.record empty, which is how LogRecord marks a removal.
      if (!in.get(rec.slot)) {
        replay.damage = "is cut short";
        break;
      }
    } else if (type == kSetRecord) {
      uint32_t len;
      std::string_view json;
      uint8_t has_document;
      if (!in.get(rec.slot) || !in.get(len) || !in.take(len, json) || !in.get(has_document)) {
        replay.damage = "is cut short";
        break;
      }
      if (has_document > 1) {
        replay.damage = strfmt("has an invalid document flag {}", has_document);
        break;
      }
      VectorMetadata meta;
      if (has_document == 1) {
        uint32_t doc_len;
        std::string_view doc;
        if (!in.get(doc_len) || !in.take(doc_len, doc)) {
          replay.damage = "is cut short";
          break;
        }
        if (!is_valid_utf8(doc)) {
          replay.damage = "holds a document that is not valid UTF-8";
          break;
        }
        meta.document = std::string(doc);
      }
      // Properties are parsed only after the whole frame and its document are known good; a parse
      // failure ends replay here like a cut record.
      auto props = parse_properties(json);
      if (!props) {
        replay.damage = strfmt("holds unreadable properties ({})", props.error().message);
        break;
      }
      meta.properties = std::move(*props);
      rec.record = std::move(meta);
      rec.json_bytes = len;
      // The JSON view points into the log bytes, so it is valid only while those bytes are.
      rec.json = json;
    } else {
      // No writer produces another type: the byte is damage, and the records
      // after it are lost.
      replay.damage = strfmt("has an unknown type {}", unsigned{type});
      break;
    }
    replay.records.push_back(std::move(rec));
  }
  return replay;
}

}  // namespace lumora
