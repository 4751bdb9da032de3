// Segment files: each flush records the batch it made durable (the ID and
// deletion flag of every logged entry, in log order) as one small file, and
// segment compaction replaces many of them by one listing every alive ID.
// They are never read back for data: only their header (entry count, for
// stats) and, during recovery of an interrupted compaction, a full
// validation of the compacted file.
//
// Name: "seg-" + sequence number in decimal, zero-padded to at least 8
// digits, + ".bin" (seg-00000007.bin). A segment being written by compaction
// lives under the same name + ".tmp" until it is renamed into place.
//
// File format, all integers little-endian:
//   u64 entry count
//   "LMSG"
//   entries, back to back to the end of the file, each:
//     u32 L | L payload bytes | u32 CRC-32
//     The CRC is zlib's crc32 over the 4 length bytes and the payload.
//   payload  u64 n | n ID bytes (UTF-8) | u8 deleted (0 or 1)
// An older form has no "LMSG" and no CRC fields: the entries start right
// after the count. A file is taken for that form when bytes 8 to 11 are not
// "LMSG" (or it is shorter than 12 bytes).
//
// Every length and count read from a file is untrusted: decoding checks each
// against the bytes that remain before using it, so a damaged file yields an
// error, never an over-read or an allocation sized by the file.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "util/error.h"

namespace lumora {

inline constexpr std::string_view kSegmentPrefix = "seg-";
inline constexpr std::string_view kSegmentSuffix = ".bin";
inline constexpr std::string_view kSegmentMagic = "LMSG";
inline constexpr uint64_t kSegmentCountBytes = 8;

// The failure of a record whose checksum does not match.
inline constexpr std::string_view kSegmentCrcMismatch =
    "segment CRC32 mismatch: record may be corrupted";

// One entry as written and as decoded. The ID is a view: into the caller's
// data when encoding, into the decoded bytes when decoding.
struct SegmentEntry {
  std::string_view id;
  bool deleted = false;

  bool operator==(const SegmentEntry&) const = default;
};

// "seg-{:08}.bin" for a sequence number.
std::string segment_name(uint64_t sequence);

// The temporary name a compacted segment is written under: "{name}.tmp".
std::string segment_tmp_name(std::string_view name);

// Whether name is a segment file's name: "seg-" … ".bin" and a plain file
// name (no '/' and no NUL). Only such names are ever read or deleted as
// segments, whatever a journal or a listing says.
bool is_segment_name(std::string_view name);

// The number between "seg-" and ".bin" (one leading '+' allowed, decimal
// digits only, fitting 64 bits); none for any other name.
std::optional<uint64_t> segment_sequence(std::string_view name);

// The bytes of a segment holding entries in order, in the checksummed form.
std::string encode_segment(std::span<const SegmentEntry> entries);

// What the first bytes of a segment tell without reading its entries; none
// for a file shorter than the 8-byte count. The count is the file's claim,
// not checked against its contents.
struct SegmentHeader {
  uint64_t entry_count = 0;
  bool checksummed = false;
};
std::optional<SegmentHeader> read_segment_header(std::string_view bytes);

struct DecodedSegment {
  bool checksummed = false;
  std::vector<SegmentEntry> entries;  // views into the decoded bytes
};

// Parses and validates a whole segment: the declared number of entries all
// present, every checksum correct (kSegmentCrcMismatch otherwise), every
// payload exactly an ID of valid UTF-8 and a deleted flag of 0 or 1, and no
// bytes after the last entry. The entries view `bytes`, which must outlive
// the result.
Result<DecodedSegment> decode_segment(std::string_view bytes);

}  // namespace lumora
