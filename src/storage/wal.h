// wal.log: every vector write and deletion since the last flush, so that a
// process that dies before the next flush loses nothing a write call had
// already returned.
//
// File format, all integers little-endian:
//   header   "LMWV" | u32 version        (5 is written; 4 and 5 are read)
//   entries  back to back to the end of the file, each:
//            u64 N | N payload bytes | u32 CRC-32 (version 5 only)
//            The CRC is zlib's crc32 over the 8 length bytes and the payload.
//   payload  u64 n | n ID bytes (UTF-8)
//            u64 n | n packed codebook indices (empty for a deletion)
//            u64 n | n QJL sign bytes (empty for a deletion or in fast mode)
//            f32 residual norm | f32 stored norm
//            u64 n | n metadata text bytes (UTF-8; "{}" for a deletion)
//            u8 deleted (0 or 1)
//   So a write's payload is id + packed + qjl + metadata + 41 bytes.
//
// Replay stops at the first damaged entry (cut short, over the size cap,
// failing its CRC or its decoding), prints one line about it to standard
// error and returns the entries before it. A read that fails is not damage:
// it says nothing about what follows, so it fails replay. The writer never produces an
// entry replay would refuse: appends over the size cap are rejected, and a
// failed append is cut back off the file.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "util/error.h"

namespace lumora {

inline constexpr uint32_t kWalVersion = 5;
inline constexpr uint64_t kWalHeaderBytes = 8;
// Replay refuses to allocate more than this for one payload.
inline constexpr uint64_t kWalMaxPayload = 10 * 1024 * 1024;

// The shape of a code as the log stores it: n rotated coordinates of `bits`
// bits each, and the QJL sign bytes of a record (0 in fast mode).
struct WalCodeShape {
  size_t n = 0;
  unsigned bits = 0;
  size_t qjl_bytes = 0;
};

// One logged write or deletion, unpacked: the pending list's element and
// replay's result. For a write, indices has n elements and qjl qjl_bytes
// bytes; a deletion has both empty, both norms 0 and metadata "{}".
struct WalEntry {
  std::string id;
  std::vector<uint16_t> indices;
  std::vector<uint8_t> qjl;
  float residual_norm = 0.0f;
  float norm = 0.0f;
  std::string metadata;  // {"properties":…,"document":…}, opaque here
  bool deleted = false;

  static WalEntry deletion(std::string id);
  bool operator==(const WalEntry&) const = default;
};

// Payload bytes of an entry once encoded; appends above kWalMaxPayload fail.
uint64_t wal_payload_size(const WalEntry& entry, const WalCodeShape& shape);

// The payload of one entry, appended to out. A write's indices must number
// shape.n and its QJL bytes shape.qjl_bytes (an engine invariant).
void encode_wal_payload(const WalEntry& entry, const WalCodeShape& shape, std::string& out);

// Parses one payload. Every length is checked against the payload and the
// shape; the ID and the metadata text must be UTF-8.
Result<WalEntry> decode_wal_payload(std::string_view payload, const WalCodeShape& shape);

// A length of the log and the number of entries written up to it.
struct WalMark {
  uint64_t size = 0;
  uint64_t entries = 0;
};

// The appending side. Used only under the database write lock.
class WalWriter {
 public:
  WalWriter() = default;
  ~WalWriter();
  WalWriter(WalWriter&& other) noexcept;
  WalWriter& operator=(WalWriter&& other) noexcept;
  WalWriter(const WalWriter&) = delete;
  WalWriter& operator=(const WalWriter&) = delete;

  // Opens path for appending (created with 0666 before the umask) and writes
  // the header when the file is new or empty. Existing content is left for
  // replay to read.
  static Result<WalWriter> open(std::string path, const WalCodeShape& shape);

  // Frames every entry and hands all of them to the file in one contiguous
  // write before returning (no sync to stable storage). An empty list does
  // nothing. On failure nothing of the call stays in the file: a partly
  // written tail is cut off again, because replay stops at the first damaged
  // entry and would hide every entry appended after it.
  Status append(std::span<const WalEntry> entries);

  // Where the log ends now; cut_back(mark()) later drops every entry
  // appended in between.
  WalMark mark() const { return WalMark{size_, entries_written_}; }

  // For a write that fails after its entries were appended and leaves the
  // store as it was: without this, replay would bring back a write the
  // caller was told had failed. If the cut itself fails, the entries stay.
  Status cut_back(const WalMark& mark);

  // Cuts the log back to a fresh version-5 header. The file is opened by its
  // path again, so a log removed or replaced on disk is recreated and the
  // next append lands right after the new header.
  Status truncate();

  // Entries appended through this writer since it was opened.
  uint64_t entries_written() const { return entries_written_; }
  const std::string& path() const { return path_; }

 private:
  void close_fd();

  std::string path_;
  WalCodeShape shape_;
  int fd_ = -1;
  uint64_t size_ = 0;        // file length after the last successful operation
  bool torn_ = false;        // a failed append could not be cut back off
  uint64_t entries_written_ = 0;
  std::string frames_;       // reused framing buffer
};

struct WalReplay {
  std::vector<WalEntry> entries;
  // The file holds bytes replay did not turn into entries: a damaged or cut
  // tail, a cut or foreign header, or an older version's header. Anything
  // appended after them would be unreachable at the next replay, so the log
  // must be cut back before the next append. A non-empty replay is followed
  // by a flush, which truncates; with no entries, call WalWriter::truncate.
  bool needs_reset = false;
};

// Reads the log at path. A missing file, an empty one and one that does not
// start with "LMWV" hold no entries (the last, when it holds more than a
// header's worth of bytes, with a warning on standard error). Only the end of
// the file is a torn tail: damage ends replay at the last good entry with a
// message on standard error, while an unsupported version and a failed read
// fail replay with a message naming the file.
Result<WalReplay> replay_wal(const std::string& path, const WalCodeShape& shape);

// A source of log bytes: reads up to n bytes into out and returns how many;
// fewer than n only at the end of the file.
using WalReadFn = std::function<Result<size_t>(void* out, size_t n)>;

// replay_wal over any source; path only names the file in messages.
Result<WalReplay> replay_wal_from(const WalReadFn& read, const std::string& path, const WalCodeShape& shape);

}  // namespace lumora
