/*
 * Builds and parses segment files, covering both the names they are stored under and their bytes.
 * encode_segment writes the checksummed form, with one length-prefixed record and a CRC per entry.
 * read_segment_header and decode_segment also accept the older form without magic or CRCs, which
 * they recognize from the bytes after the count. decode_segment checks every length and count
 * against the bytes that remain before using it, and its entries are views into the input. Names
 * round-trip through segment_name and segment_sequence; the latter also accepts unpadded or
 * '+'-prefixed numbers, provided is_segment_name holds.
 */
#include "storage/segment_file.h"

#include <zlib.h>

#include <charconv>
#include <cstring>
#include <limits>

#include "util/byte_io.h"
#include "util/crc32.h"
#include "util/format.h"
#include "util/utf8.h"

namespace lumora {

namespace {

// The smallest payload: an empty ID's u64 length and the flag byte.
constexpr uint64_t kMinPayloadBytes = 8 + 1;
// Size of the u32 length before each payload and of the CRC after it.
constexpr uint64_t kLengthBytes = 4;
constexpr uint64_t kCrcBytes = 4;


// True only when the 4 bytes after the count are the magic; files too short for that are taken for
// the older form.
bool has_magic(std::string_view bytes) {
  return bytes.size() >= kSegmentCountBytes + kSegmentMagic.size() &&
         bytes.substr(kSegmentCountBytes, kSegmentMagic.size()) == kSegmentMagic;
}

}  // namespace

// Zero-pads to at least eight digits: 7 gives seg-00000007.bin, and 123456789 keeps all nine
// digits.
std::string segment_name(uint64_t sequence) {
  // A u64 has at most 20 decimal digits, so 24 characters always hold it.
  char digits[24];
  auto r = std::to_chars(digits, digits + sizeof digits, sequence);
  size_t len = static_cast<size_t>(r.ptr - digits);
  std::string out(kSegmentPrefix);
  if (len < 8) out.append(8 - len, '0');
  out.append(digits, len);
  out.append(kSegmentSuffix);
  return out;
}

std::string segment_tmp_name(std::string_view name) { return strfmt("{}.tmp", name); }

// Requiring at least the combined length keeps the prefix and suffix from overlapping, so the
// middle that segment_sequence cuts out can never have a negative length.
bool is_segment_name(std::string_view name) {
  return name.size() >= kSegmentPrefix.size() + kSegmentSuffix.size() &&
         name.starts_with(kSegmentPrefix) && name.ends_with(kSegmentSuffix) &&
         name.find('/') == std::string_view::npos && name.find('\0') == std::string_view::npos;
}

std::optional<uint64_t> segment_sequence(std::string_view name) {
  if (!is_segment_name(name)) return std::nullopt;
  std::string_view middle =
      name.substr(kSegmentPrefix.size(), name.size() - kSegmentPrefix.size() - kSegmentSuffix.size());
  // from_chars does not accept a leading plus sign, so one '+' is dropped here; "seg-+.bin" then
  // leaves an empty middle and is refused.
  if (middle.starts_with('+')) middle.remove_prefix(1);
  if (middle.empty()) return std::nullopt;
  // Only digits pass, so a '-', a space or a second '+' is refused before from_chars sees it.
  for (char c : middle) {
    if (c < '0' || c > '9') return std::nullopt;
  }
  uint64_t value = 0;
  auto r = std::from_chars(middle.data(), middle.data() + middle.size(), value);
  // Fails on values beyond 64 bits, such as 21 digits; leading zeros are accepted, so 00000007
  // gives 7.
  if (r.ec != std::errc() || r.ptr != middle.data() + middle.size()) return std::nullopt;
  return value;
}

// Sizes the output exactly in advance: 12 header bytes, plus 4 + 9 + ID length + 4 per entry, so a
// 3-byte ID takes 20 bytes.
std::string encode_segment(std::span<const SegmentEntry> entries) {
  uint64_t total = kSegmentCountBytes + kSegmentMagic.size();
  for (const auto& e : entries) total += kLengthBytes + kMinPayloadBytes + e.id.size() + kCrcBytes;
  std::string out;
  out.reserve(static_cast<size_t>(total));
  put_le<uint64_t>(out, entries.size());
  out.append(kSegmentMagic);
  for (const auto& e : entries) {
    uint64_t payload_len = kMinPayloadBytes + e.id.size();
    // IDs are capped far below this by the ID pool.
    LUMORA_CHECK(payload_len <= std::numeric_limits<uint32_t>::max(),
                 "segment entry payload exceeds 32-bit length");
    size_t start = out.size();
    put_le<uint32_t>(out, static_cast<uint32_t>(payload_len));
    put_bytes(out, e.id);
    out.push_back(e.deleted ? '\1' : '\0');
    std::string_view record(out.data() + start, out.size() - start);
    // The record view spans the length and payload just appended; the CRC covers those bytes and
    // is itself appended after them.
    put_le<uint32_t>(out, frame_crc32(record.substr(0, kLengthBytes), record.substr(kLengthBytes)));
  }
  return out;
}

// Does not validate the count: a file of exactly 8 bytes yields its count with checksummed false.
std::optional<SegmentHeader> read_segment_header(std::string_view bytes) {
  if (bytes.size() < kSegmentCountBytes) return std::nullopt;
  SegmentHeader h;
  std::memcpy(&h.entry_count, bytes.data(), sizeof h.entry_count);
  h.checksummed = has_magic(bytes);
  return h;
}

Result<DecodedSegment> decode_segment(std::string_view bytes) {
  auto header = read_segment_header(bytes);
  if (!header) {
    return fail(strfmt("segment is shorter than its {}-byte entry count ({} bytes)",
                       kSegmentCountBytes, bytes.size()));
  }
  DecodedSegment out;
  out.checksummed = header->checksummed;
  // Entries begin right after the count, or after the magic when it is present.
  size_t start = kSegmentCountBytes + (out.checksummed ? kSegmentMagic.size() : 0);
  ByteReader r(bytes.substr(start));

  // Refuse a count the file cannot possibly hold before reserving for it.
  const uint64_t min_record = kLengthBytes + kMinPayloadBytes + (out.checksummed ? kCrcBytes : 0);
  const uint64_t count = header->entry_count;
  // Dividing instead of multiplying cannot overflow for a huge count. With 40 bytes left in the
  // checksummed form, at most 40 / 17 = 2 entries fit, so a declared 3 fails here before any
  // allocation.
  if (count > r.remaining() / min_record) {
    return fail(strfmt("segment declares {} entries but holds only {} bytes of entries", count,
                       r.remaining()));
  }
  out.entries.reserve(static_cast<size_t>(count));

  for (uint64_t i = 0; i < count; ++i) {
    // Absolute offset of this record's length field, needed to checksum its 4 length bytes taken
    // from the original input.
    size_t record_start = start + r.position();
    uint32_t len = 0;
    std::string_view payload;
    if (!r.get(len)) return fail(strfmt("segment entry {} is cut short", i));
    if (!r.take(len, payload)) {
      return fail(strfmt("segment entry {} declares {} payload bytes but only {} remain", i, len,
                         r.remaining()));
    }
    if (out.checksummed) {
      uint32_t stored = 0;
      if (!r.get(stored)) return fail(strfmt("segment entry {} is cut short", i));
      // Uses the same CRC input as encode_segment: the 4 length bytes, then the payload.
      if (stored != frame_crc32(bytes.substr(record_start, kLengthBytes), payload)) {
        return fail(std::string(kSegmentCrcMismatch));
      }
    }
    ByteReader p(payload);
    SegmentEntry e;
    uint8_t flag = 0;
    if (!p.get_bytes(e.id) || !p.get(flag)) {
      return fail(strfmt("segment entry {} has a malformed payload", i));
    }
    // Any byte after the flag is refused, so each payload is exactly one ID and one flag byte.
    if (p.remaining() != 0) {
      return fail(strfmt("segment entry {} payload has {} bytes after its deleted flag", i,
                         p.remaining()));
    }
    if (flag > 1) {
      return fail(strfmt("segment entry {} has deleted flag {} (expected 0 or 1)", i, unsigned{flag}));
    }
    if (!is_valid_utf8(e.id)) return fail(strfmt("segment entry {} ID is not valid UTF-8", i));
    e.deleted = flag == 1;
    out.entries.push_back(e);
  }
  // Bytes beyond the declared entries are refused rather than ignored, so the count must match the
  // file exactly.
  if (r.remaining() != 0) {
    return fail(strfmt("segment has {} bytes after its {} entries", r.remaining(), count));
  }
  return out;
}

}  // namespace lumora
