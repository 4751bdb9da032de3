/*
 * Exercises the write-ahead log, where WalWriter appends framed entries behind an eight-byte
 * header and replay_wal or replay_wal_from read them back into a WalReplay. Its needs_reset flag
 * says whether the file can take more appends as it is. Helpers build headers and frames
 * independently of the writer, so tests can hand-craft old-version, truncated or damaged logs.
 * They then check which leading entries survive and the exact line printed to stderr. Writer tests
 * cover the payload cap, truncate, cut_back to a mark, reopening, and an append that fails under a
 * lowered file-size limit.
 */
#include <gtest/gtest.h>
#include <zlib.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "quantizer/bit_packing.h"
#include "storage/wal.h"
#include "test_support.h"
#include "util/byte_io.h"
#include "util/file_io.h"
#include "util/format.h"

namespace lumora {
namespace {

using testing_support::FileSizeLimit;
using testing_support::TempDir;

// Default shape: 10 indices of 3 bits each, which pack into 4 bytes, as the other-shape complaint
// below confirms.
constexpr WalCodeShape kShape{10, 3, 2};

// The seed drives every random field, so equal ids and seeds give equal entries, and replayed
// entries can be compared with freshly made ones.
WalEntry make_write(const std::string& id, uint32_t seed, const WalCodeShape& shape = kShape) {
  std::mt19937 rng(seed);
  WalEntry e;
  e.id = id;
  e.indices.resize(shape.n);
  // Indices are masked to shape.bits so they fit the packing; with 16 bits the mask is 0xFFFF, the
  // whole uint16_t range.
  for (auto& v : e.indices) v = static_cast<uint16_t>(rng() & ((1u << shape.bits) - 1));
  e.qjl.resize(shape.qjl_bytes);
  for (auto& b : e.qjl) b = static_cast<uint8_t>(rng());
  // residual_norm and the metadata both embed the seed, so entries made with different seeds
  // differ.
  e.residual_norm = 0.25f + static_cast<float>(seed);
  e.norm = 1.5f;
  e.metadata = R"({"properties":{"k":)" + std::to_string(seed) + R"(},"document":null})";
  return e;
}

std::vector<WalEntry> make_entries(int count) {
  std::vector<WalEntry> out;
  for (int i = 0; i < count; ++i) {
    // Every fourth entry (i = 3, 7, ...) deletes the write just before it, for example entry 3
    // deletes v2, so logs mix writes and deletions.
    out.push_back(i % 4 == 3 ? WalEntry::deletion("v" + std::to_string(i - 1))
                             : make_write("v" + std::to_string(i), static_cast<uint32_t>(i)));
  }
  return out;
}

std::string header(uint32_t version) {
  // The four-byte magic followed by the version as a little-endian uint32, eight bytes in all; the
  // first frame starts at offset 8.
  std::string h = "LMWV";
  put_le(h, version);
  return h;
}

// One framed entry as the writer lays it out, built independently of it.
std::string frame(std::string_view payload, bool with_crc) {
  std::string out;
  // Eight-byte little-endian payload length ahead of the payload.
  put_le<uint64_t>(out, payload.size());
  out.append(payload);
  if (with_crc) {
    // The CRC-32 is taken over out after the length and the payload are both in it, so it covers
    // the length prefix too.
    uLong crc = crc32(0L, reinterpret_cast<const Bytef*>(out.data()), static_cast<uInt>(out.size()));
    put_le<uint32_t>(out, static_cast<uint32_t>(crc));
  }
  return out;
}

std::string payload_of(const WalEntry& e, const WalCodeShape& shape = kShape) {
  std::string out;
  encode_wal_payload(e, shape, out);
  return out;
}

struct Replayed {
  Result<WalReplay> result;
  std::string stderr_text;
};

Replayed replay_capturing(const std::string& path, const WalCodeShape& shape = kShape) {
  // Stderr is captured around replay so tests can assert the exact warning, or that none was
  // printed.
  testing::internal::CaptureStderr();
  auto result = replay_wal(path, shape);
  return {std::move(result), testing::internal::GetCapturedStderr()};
}

WalWriter open_writer(const std::string& path, const WalCodeShape& shape = kShape) {
  auto w = WalWriter::open(path, shape);
  EXPECT_TRUE(w.has_value()) << w.error().message;
  return std::move(*w);
}

TEST(Wal, AppendedEntriesReplayInOrderForEveryCodeShape) {
  const WalCodeShape shapes[] = {{10, 3, 2}, {16, 8, 0}, {5, 1, 1}, {768, 4, 96}, {7, 16, 0}};
  for (const WalCodeShape& shape : shapes) {
    SCOPED_TRACE(testing::Message() << "n=" << shape.n << " bits=" << shape.bits);
    TempDir dir;
    const std::string path = dir.file("wal.log");
    WalWriter w = open_writer(path, shape);
    // A new writer on a missing file writes only the version-5 header.
    EXPECT_EQ(read_file(path).value(), header(5));

    std::vector<WalEntry> entries = {make_write("a", 1, shape), make_write("b", 2, shape),
                                     WalEntry::deletion("a")};
    // Non-ASCII metadata checks that UTF-8 text round-trips byte for byte.
    entries[1].metadata = R"({"properties":{"t":"\u00e9t\u00e9"},"document":"été"})";
    ASSERT_TRUE(w.append(std::span(entries).first(2)).has_value());
    ASSERT_TRUE(w.append(std::span(entries).subspan(2)).has_value());
    // An empty batch succeeds and writes nothing, so entries_written stays 3.
    ASSERT_TRUE(w.append({}).has_value());
    EXPECT_EQ(w.entries_written(), 3u);

    // The frame of a write is id + packed + qjl + metadata + 41 payload bytes,
    // framed by a length and a checksum.
    uint64_t expected_size = 8;
    for (const auto& e : entries) {
      // For the deletion of "a" this gives 1 + 2 + 41 = 44 payload bytes, so its frame takes 8 +
      // 44 + 4 = 56 bytes.
      uint64_t payload = e.id.size() + e.metadata.size() + 41 +
                         (e.deleted ? 0 : packed_size(shape.n, shape.bits) + shape.qjl_bytes);
      EXPECT_EQ(wal_payload_size(e, shape), payload);
      expected_size += 8 + payload + 4;
    }
    EXPECT_EQ(file_size(path).value(), expected_size);

    auto r = replay_capturing(path, shape);
    ASSERT_TRUE(r.result.has_value()) << r.result.error().message;
    EXPECT_EQ(r.result->entries, entries);
    // A log the writer just produced is whole, so appends may continue without resetting it.
    EXPECT_FALSE(r.result->needs_reset);
    EXPECT_EQ(r.stderr_text, "");
  }
}

TEST(Wal, FilesWithoutAWholeHeaderHoldNoEntries) {
  struct Case {
    const char* name;
    std::optional<std::string> content;  // nullopt: no file at all
    bool needs_reset;
    bool warned;  // bytes that could have held entries are dropped
  };
  // needs_reset is false only for an exact version-5 header. Only foreign magic followed by bytes
  // past the eight-byte header warns, because a shorter file could not have held an entry.
  const Case cases[] = {
      {"missing", std::nullopt, true, false},
      {"empty", std::string(), true, false},
      {"header only", header(5), false, false},
      {"cut magic", std::string("LMW"), true, false},
      {"foreign magic, header only", std::string("LMWX\x05\0\0\0", 8), true, false},
      {"foreign magic", std::string("LMWX\x05\0\0\0 and whatever follows", 28), true, true},
      {"foreign magic, long", "LMWX" + std::string(100000, 'x'), true, true},
      {"cut version", std::string("LMWV\x05\0", 6), true, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    const std::string path = dir.file("wal.log");
    if (c.content) {
      ASSERT_TRUE(write_file(path, *c.content).has_value());
    }
    auto r = replay_capturing(path);
    ASSERT_TRUE(r.result.has_value()) << r.result.error().message;
    EXPECT_TRUE(r.result->entries.empty());
    EXPECT_EQ(r.result->needs_reset, c.needs_reset);
    if (c.warned) {
      // The warning gives the whole file size, 28 or 100004 here, not just the bytes after the
      // header.
      EXPECT_EQ(r.stderr_text,
                strfmt("WARNING: {} does not start with \"LMWV\"; its {} bytes are not replayed, and the writes "
                       "they held since the last flush are lost.\n",
                       path, c.content->size()));
    } else {
      EXPECT_EQ(r.stderr_text, "");
    }
  }
}

// Only the end of the file is a torn tail. A read that fails anywhere (here
// an I/O error injected at every offset of a three-entry log) fails replay
// naming the file, where the end of the file at the same offset keeps the
// whole entries before it.
TEST(Wal, ReadErrorsFailReplayInsteadOfEndingIt) {
  const auto entries = make_entries(3);
  std::string log = header(5);
  for (const auto& e : entries) log += frame(payload_of(e), true);
  for (size_t at = 0; at < log.size(); ++at) {
    SCOPED_TRACE(at);
    size_t pos = 0;
    // Any read that would reach offset at fails, so the header, a length, a payload and a CRC each
    // get an error in turn. Replay must report that error rather than treat it as a torn tail.
    auto failing = [&](void* out, size_t n) -> Result<size_t> {
      if (pos + n > at) return fail(os_error_text(EIO));
      std::memcpy(out, log.data() + pos, n);
      pos += n;
      return n;
    };
    testing::internal::CaptureStderr();
    auto r = replay_wal_from(failing, "/db/wal.log", kShape);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
    // The streamed entry count is evaluated only if replay succeeds when it should not.
    ASSERT_FALSE(r.has_value()) << r->entries.size() << " entries";
    // The message names the file, then gives strerror and the errno value (EIO is 5).
    EXPECT_EQ(r.error().message, "cannot read /db/wal.log: Input/output error (os error 5)");
  }
  // The same source without the error replays everything.
  size_t pos = 0;
  auto whole = [&](void* out, size_t n) -> Result<size_t> {
    // Reads are cut short at the end, and the last call returns 0, which replay takes as a plain
    // end of file.
    size_t take = std::min(n, log.size() - pos);
    std::memcpy(out, log.data() + pos, take);
    pos += take;
    return take;
  };
  auto r = replay_wal_from(whole, "/db/wal.log", kShape);
  ASSERT_TRUE(r.has_value()) << r.error().message;
  EXPECT_EQ(r->entries, entries);
}

TEST(Wal, UnreadableLogFailsReplayNamingIt) {
  TempDir dir;
  const std::string path = dir.file("wal.log");
  // A directory at the log path makes both replay and open fail with EISDIR (21), naming the path.
  ASSERT_TRUE(make_dirs(path).has_value());
  auto r = replay_wal(path, kShape);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().message, "cannot read " + path + ": Is a directory (os error 21)");
  auto w = WalWriter::open(path, kShape);
  ASSERT_FALSE(w.has_value());
  EXPECT_EQ(w.error().message, "cannot open " + path + ": Is a directory (os error 21)");
}

TEST(Wal, UnsupportedVersionsFailReplay) {
  // 0 and 3 lie below, and 6 above, the supported versions 4 and 5.
  for (uint32_t version : {0u, 3u, 6u}) {
    TempDir dir;
    const std::string path = dir.file("wal.log");
    ASSERT_TRUE(write_file(path, header(version) + frame(payload_of(make_write("a", 1)), true)).has_value());
    auto r = replay_wal(path, kShape);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().message, "Unsupported WAL version " + std::to_string(version) +
                                     " (supported: 4–5). The WAL format changed; delete wal.log to "
                                     "start fresh.");
    EXPECT_EQ(read_file(path).value().substr(0, 8), header(version)) << "replay must not touch it";
  }
}

TEST(Wal, VersionFourIsReadWithoutChecksums) {
  TempDir dir;
  const std::string path = dir.file("wal.log");
  auto entries = make_entries(4);
  std::string file = header(4);
  // Frames without a CRC, holding only length and payload, as version 4 lays them out.
  for (const auto& e : entries) file += frame(payload_of(e), false);
  ASSERT_TRUE(write_file(path, file).has_value());
  auto r = replay_capturing(path);
  ASSERT_TRUE(r.result.has_value()) << r.result.error().message;
  EXPECT_EQ(r.result->entries, entries);
  // Version-5 frames must not be appended behind a version-4 header.
  EXPECT_TRUE(r.result->needs_reset);
  EXPECT_EQ(r.stderr_text, "");
}

// A ten-entry log, damaged in one place per case: replay keeps the entries
// before the damage and prints exactly one line about it.
TEST(Wal, DamageStopsReplayAtTheLastGoodEntry) {
  const auto entries = make_entries(10);
  std::vector<std::string> frames;
  for (const auto& e : entries) frames.push_back(frame(payload_of(e), true));
  // Ten frames with frame damaged replaced; with drop_rest the log ends there, like a crash while
  // writing that frame.
  auto log_with = [&](int damaged, const std::string& replacement, bool drop_rest) {
    std::string out = header(5);
    for (int i = 0; i < 10; ++i) {
      if (i == damaged) {
        out += replacement;
        if (drop_rest) break;
      } else {
        out += frames[i];
      }
    }
    return out;
  };
  const std::string& last = frames[9];
  std::string flipped = frames[3];
  // Byte 10 is the third payload byte, just past the eight-byte length, so the checksum no longer
  // matches.
  flipped[8 + 2] ^= 0x10;  // one bit of entry 3's payload
  std::string over_cap = frames[5];
  // One byte over the 10485760-byte payload cap, which the message below reports.
  uint64_t cap_plus_one = 10485761;
  std::memcpy(over_cap.data(), &cap_plus_one, 8);
  // A frame minus its 8 length bytes and 4 CRC bytes is the payload.
  const uint64_t last_payload = last.size() - 12;

  struct Case {
    const char* name;
    std::string file;
    size_t kept;
    std::string message;
  };
  // In each case the kept count equals the index of the damaged frame. A cut inside the length (5
  // of 8 bytes) prints nothing, while a cut payload or CRC, a bad CRC or an oversized length each
  // print exactly one line.
  const Case cases[] = {
      {"crash inside the last payload", log_with(9, last.substr(0, 8 + last_payload / 2), true), 9,
       "WAL entry 9 payload truncated (expected " + std::to_string(last_payload) +
           " bytes, file ended early); stopping replay at last good entry.\n"},
      {"crash inside the last length", log_with(9, last.substr(0, 5), true), 9, ""},
      {"crash inside the last checksum", log_with(9, last.substr(0, last.size() - 2), true), 9,
       "WAL entry 9 CRC truncated (entry payload read but CRC bytes missing); stopping replay at "
       "last good entry.\n"},
      {"flipped bit in entry 3", log_with(3, flipped, false), 3,
       "WAL CRC32 mismatch at entry 3; truncating replay here.\n"},
      {"length over the cap in entry 5", log_with(5, over_cap, false), 5,
       "WAL entry 5 declares payload length 10485761 bytes (> 10485760 cap); refusing to allocate "
       "and stopping replay. File is likely corrupt.\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    const std::string path = dir.file("wal.log");
    ASSERT_TRUE(write_file(path, c.file).has_value());
    auto r = replay_capturing(path);
    ASSERT_TRUE(r.result.has_value()) << r.result.error().message;
    EXPECT_EQ(r.result->entries, std::vector<WalEntry>(entries.begin(), entries.begin() + c.kept));
    // Any damage, even a silently torn length, leaves bytes that appends must not follow.
    EXPECT_TRUE(r.result->needs_reset);
    EXPECT_EQ(r.stderr_text, c.message);
  }
}

// Payloads with a valid checksum that still do not decode: the warning names
// the entry and the decoder's complaint, and replay stops there.
TEST(Wal, UndecodablePayloadsStopReplay) {
  const std::string good = frame(payload_of(make_write("first", 1)), true);
  std::string bad_flag = payload_of(WalEntry::deletion("x"));
  // The last payload byte is the deleted flag, and 2 is a value the decoder rejects.
  bad_flag.back() = 2;
  // 0xC3 starts a two-byte sequence, but 0x28 is not a continuation byte.
  std::string bad_utf8 = payload_of(make_write("\xc3\x28", 2));
  std::string trailing = payload_of(make_write("y", 3)) + "!";
  // A code of another shape would be written short or misaligned.
  std::string other_shape = payload_of(make_write("z", 4, {12, 3, 2}), {12, 3, 2});
  // The frame's length and CRC are computed over these 30 bytes, so the checksum passes and only
  // decoding finds the short fields.
  std::string cut_inside = payload_of(make_write("w", 5)).substr(0, 30);

  struct Case {
    const char* name;
    std::string payload;
    const char* complaint;
  };
  const Case cases[] = {
      {"deleted flag 2", bad_flag, "invalid deleted flag 2"},
      {"id not UTF-8", bad_utf8, "id is not valid UTF-8"},
      {"trailing byte", trailing, "1 trailing bytes after the entry"},
      {"packed indices of another shape", other_shape, "packed indices hold 5 bytes, expected 4"},
      {"fields run past the payload", cut_inside, "unexpected end of payload"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    const std::string path = dir.file("wal.log");
    // A good entry after the bad one shows that replay stops instead of skipping; the bad entry is
    // entry 1, counting from 0.
    ASSERT_TRUE(write_file(path, header(5) + good + frame(c.payload, true) + good).has_value());
    auto r = replay_capturing(path);
    ASSERT_TRUE(r.result.has_value()) << r.result.error().message;
    ASSERT_EQ(r.result->entries.size(), 1u);
    EXPECT_EQ(r.result->entries[0].id, "first");
    EXPECT_EQ(r.stderr_text, std::string("WAL entry 1 could not be decoded (") + c.complaint +
                                 "); stopping replay at last good entry.\n");
  }
}

TEST(Wal, EveryCutPointKeepsTheWholeEntriesBeforeIt) {
  TempDir dir;
  const std::string path = dir.file("wal.log");
  const auto entries = make_entries(6);
  {
    WalWriter w = open_writer(path);
    ASSERT_TRUE(w.append(entries).has_value());
  }
  const std::string full = read_file(path).value();
  std::vector<size_t> ends;  // file offset just past each frame
  size_t at = 8;
  // Each frame ends 8 length bytes, its payload and 4 CRC bytes after the previous end, starting
  // from offset 8.
  for (const auto& e : entries) ends.push_back(at += 8 + wal_payload_size(e, kShape) + 4);
  ASSERT_EQ(ends.back(), full.size());

  // Every prefix from 0 bytes to the whole file, including cuts inside the header.
  for (size_t cut = 0; cut <= full.size(); ++cut) {
    ASSERT_TRUE(write_file(path, full.substr(0, cut)).has_value());
    auto r = replay_capturing(path);
    ASSERT_TRUE(r.result.has_value()) << "cut " << cut << ": " << r.result.error().message;
    size_t whole = 0;
    while (whole < ends.size() && ends[whole] <= cut) ++whole;
    ASSERT_EQ(r.result->entries.size(), whole) << "cut " << cut;
    // Only a whole header followed by whole frames can take appends as it is.
    bool clean = cut == 8 || std::find(ends.begin(), ends.end(), cut) != ends.end();
    ASSERT_EQ(r.result->needs_reset, !clean) << "cut " << cut;
  }
}

TEST(Wal, CapBoundaryIsAcceptedAndAnythingLargerRefusedAtAppend) {
  TempDir dir;
  const std::string path = dir.file("wal.log");
  WalWriter w = open_writer(path);
  WalEntry at_cap = make_write("big", 1);
  at_cap.metadata.clear();
  // The payload size with empty metadata is measured first, then the gap up to kWalMaxPayload is
  // filled with 'm', so the payload lands exactly on the cap.
  at_cap.metadata.resize(kWalMaxPayload - wal_payload_size(at_cap, kShape), 'm');
  ASSERT_EQ(wal_payload_size(at_cap, kShape), 10485760u);
  ASSERT_TRUE(w.append(std::span(&at_cap, 1)).has_value());
  const uint64_t size_before = file_size(path).value();

  // Replay would refuse a larger entry and every entry after it, so the
  // writer refuses it up front and writes nothing of the call.
  WalEntry over = at_cap;
  over.metadata.push_back('m');
  // The valid small entry comes first, so an unchanged file shows that the whole batch is checked
  // before any of it is written.
  std::vector<WalEntry> batch = {make_write("small", 2), over};
  auto st = w.append(batch);
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error().message, "write-ahead log entry of 10485761 bytes exceeds the 10485760-byte limit");
  EXPECT_EQ(file_size(path).value(), size_before);

  auto r = replay_capturing(path);
  ASSERT_TRUE(r.result.has_value()) << r.result.error().message;
  ASSERT_EQ(r.result->entries.size(), 1u);
  EXPECT_EQ(r.result->entries[0], at_cap);
  EXPECT_EQ(r.stderr_text, "");
}

TEST(Wal, TruncateCutsBackToTheHeaderAndAppendsContinue) {
  TempDir dir;
  const std::string path = dir.file("wal.log");
  WalWriter w = open_writer(path);
  ASSERT_TRUE(w.append(make_entries(3)).has_value());
  // truncate leaves only the header, and an entry appended afterwards replays alone.
  ASSERT_TRUE(w.truncate().has_value());
  EXPECT_EQ(read_file(path).value(), header(5));

  WalEntry after = make_write("after", 9);
  ASSERT_TRUE(w.append(std::span(&after, 1)).has_value());
  EXPECT_EQ(replay_wal(path, kShape)->entries, std::vector<WalEntry>{after});

  // A log removed behind the writer's back is recreated, and later appends
  // land in the new file rather than in the unlinked one.
  ASSERT_TRUE(remove_file(path).has_value());
  ASSERT_TRUE(w.truncate().has_value());
  WalEntry again = make_write("again", 10);
  ASSERT_TRUE(w.append(std::span(&again, 1)).has_value());
  EXPECT_EQ(replay_wal(path, kShape)->entries, std::vector<WalEntry>{again});
}

TEST(Wal, ReopenedWriterAppendsBehindExistingEntries) {
  TempDir dir;
  const std::string path = dir.file("wal.log");
  auto entries = make_entries(5);
  {
    WalWriter w = open_writer(path);
    // The first writer goes out of scope before the reopen, so the second open sees a finished log
    // with three entries.
    ASSERT_TRUE(w.append(std::span(entries).first(3)).has_value());
  }
  WalWriter w = open_writer(path);
  ASSERT_TRUE(w.append(std::span(entries).subspan(3)).has_value());
  // Reopening keeps the existing entries and appends after them rather than rewriting the header.
  EXPECT_EQ(replay_wal(path, kShape)->entries, entries);
}

// A writer on a new log at path that already holds `entries`.
WalWriter writer_holding(const std::string& path, const std::vector<WalEntry>& entries) {
  WalWriter w = open_writer(path);
  EXPECT_TRUE(w.append(entries).has_value());
  return w;
}

TEST(Wal, FailedAppendLeavesNoTornTail) {
  TempDir dir;
  const std::string path = dir.file("wal.log");
  auto first = make_entries(2);
  WalWriter w = writer_holding(path, first);
  const uint64_t before = file_size(path).value();
  {
    // Room for part of the batch only: the write stops midway.
    FileSizeLimit limit(before + 100);
    // Eight entries need far more than 100 bytes, so the write fails partway with EFBIG, which is
    // 27.
    auto st = w.append(make_entries(8));
    ASSERT_FALSE(st.has_value());
    EXPECT_NE(st.error().message.find("(os error 27)"), std::string::npos) << st.error().message;
  }
  // With the limit lifted, the file has its size from before the call and the count is still 2: no
  // part of the batch remains.
  EXPECT_EQ(file_size(path).value(), before);
  EXPECT_EQ(w.entries_written(), 2u);

  // Entries appended after the failure are reachable at replay.
  WalEntry later = make_write("later", 42);
  ASSERT_TRUE(w.append(std::span(&later, 1)).has_value());
  auto r = replay_capturing(path);
  ASSERT_TRUE(r.result.has_value());
  first.push_back(later);
  EXPECT_EQ(r.result->entries, first);
  EXPECT_EQ(r.stderr_text, "");
}

TEST(Wal, CutBackDropsWhatWasAppendedSinceTheMark) {
  TempDir dir;
  const std::string path = dir.file("wal.log");
  auto kept = make_entries(2);
  WalWriter w = writer_holding(path, kept);
  // The mark's size is the file length after the kept entries.
  const WalMark mark = w.mark();
  ASSERT_TRUE(w.append(make_entries(3)).has_value());
  ASSERT_TRUE(w.cut_back(mark).has_value());
  EXPECT_EQ(w.entries_written(), 2u);
  // cut_back restores both the file length and entries_written to their values at the mark.
  EXPECT_EQ(file_size(path).value(), mark.size);
  // Appends continue right behind the kept entries.
  WalEntry later = make_write("later", 7);
  ASSERT_TRUE(w.append(std::span(&later, 1)).has_value());
  kept.push_back(later);
  EXPECT_EQ(replay_wal(path, kShape)->entries, kept);
  // Cutting back to a mark just taken drops nothing.
  ASSERT_TRUE(w.cut_back(w.mark()).has_value());  // nothing to drop
  EXPECT_EQ(replay_wal(path, kShape)->entries, kept);
}

TEST(Wal, DeletionEntriesCarryNoCode) {
  WalEntry d = WalEntry::deletion("gone");
  EXPECT_EQ(d.metadata, "{}");
  EXPECT_EQ(d.norm, 0.0f);
  EXPECT_EQ(d.residual_norm, 0.0f);
  std::string p = payload_of(d);
  // A 4-byte id and 2-byte metadata plus the 41 fixed bytes; the packed indices and QJL bytes are
  // empty for a deletion.
  EXPECT_EQ(p.size(), 4 + 2 + 41u);
  // id, empty packed, empty qjl, two zero floats, "{}", deleted.
  std::string expected;
  put_bytes(expected, "gone");
  // Zero lengths for the empty packed indices and QJL fields.
  put_le<uint64_t>(expected, 0);
  put_le<uint64_t>(expected, 0);
  put_le<float>(expected, 0.0f);
  put_le<float>(expected, 0.0f);
  put_bytes(expected, "{}");
  // The deleted flag, 1, ends the payload; it is the byte the undecodable-payload test sets to 2.
  expected.push_back(1);
  EXPECT_EQ(p, expected);
}

}  // namespace
}  // namespace lumora
