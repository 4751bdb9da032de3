/*
 * Tests the on-disk segment store end to end: file names and sequence numbers, the byte format
 * checked against hand-built bytes that never pass through the encoder, the compaction journal
 * JSON, the SegmentList that writes, loads, compacts and deletes segments through a
 * StorageBackend, and the recovery run at open after an interrupted compaction. FaultyBackend sits
 * over a LocalBackend and refuses one chosen change, or every change past a budget as if the
 * process died. The failure and crash tests use it to stop compaction in each intermediate state,
 * then recover with a plain LocalBackend over the same directory.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <zlib.h>

#include <algorithm>
#include <filesystem>
#include <limits>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "storage/compaction_journal.h"
#include "storage/segment_file.h"
#include "storage/segment_list.h"
#include "storage/storage_backend.h"
#include "test_support.h"
#include "util/byte_io.h"
#include "util/file_io.h"

namespace lumora {

// Readable failure output; found by argument-dependent lookup.
[[maybe_unused]] static void PrintTo(const SegmentEntry& e, std::ostream* os) {
  *os << '{' << testing::PrintToString(std::string(e.id)) << (e.deleted ? ", deleted}" : "}");
}

namespace {

using testing_support::TempDir;
using Action = CompactionRecovery::Action;
using LiveEntries = std::vector<std::pair<std::string, uint32_t>>;

// ---------------------------------------------------------------------------
// Hand-built segment bytes, independent of the encoder.

std::string payload(std::string_view id, uint8_t flag) {
  // Payload layout: an 8-byte little-endian ID length, the ID bytes, then one deleted-flag byte;
  // payload("a", 0) is 8 + 1 + 1 = 10 bytes.
  std::string out;
  put_le<uint64_t>(out, id.size());
  out.append(id);
  out.push_back(static_cast<char>(flag));
  return out;
}

// A record is a 4-byte little-endian body length, the body and, in the checksummed form, a CRC32
// computed over the length prefix and the body together. record(payload("a", 0)) is 4 + 10 + 4 =
// 18 bytes, the figure several expected errors below quote.
std::string record(std::string_view body, bool with_crc = true) {
  std::string out;
  put_le<uint32_t>(out, static_cast<uint32_t>(body.size()));
  out.append(body);
  if (with_crc) {
    uLong crc = crc32(0L, reinterpret_cast<const Bytef*>(out.data()), static_cast<uInt>(out.size()));
    put_le<uint32_t>(out, static_cast<uint32_t>(crc));
  }
  return out;
}

// The checksummed form puts the four bytes LMSG after the 8-byte entry count. The older form has
// neither the magic nor per-record CRCs, so tests pass with_magic = false together with records
// built without CRCs.
std::string segment_bytes(uint64_t count, const std::vector<std::string>& records, bool with_magic = true) {
  std::string out;
  put_le<uint64_t>(out, count);
  if (with_magic) out.append("LMSG");
  for (const auto& r : records) out.append(r);
  return out;
}

// Covers a duplicate ID, the empty ID, a multi-byte UTF-8 ID and both flag values; the two "alpha"
// entries stay separate and keep their order.
std::vector<SegmentEntry> sample_entries() {
  return {{"alpha", false}, {"", false}, {"caf\xc3\xa9", true}, {"alpha", true}};
}

// ---------------------------------------------------------------------------
// Directory helpers.

std::set<std::string> files_in(const TempDir& dir) {
  // Lists every name in the directory, not only segments, so tests can see leftover journals,
  // temporaries and bystander files.
  std::set<std::string> names;
  for (const auto& e : std::filesystem::directory_iterator(dir.path())) {
    names.insert(e.path().filename().string());
  }
  return names;
}

std::set<std::string> segment_files_in(const TempDir& dir) {
  std::set<std::string> names;
  for (const auto& n : files_in(dir)) {
    // Only the prefix is checked, so a leftover seg-...bin.tmp is counted here too and makes a
    // comparison against segment names fail.
    if (n.starts_with("seg-")) names.insert(n);
  }
  return names;
}

std::set<std::string> names_of(const SegmentList& list) {
  std::set<std::string> names;
  // Compares lists by file name only, ignoring order, entry counts and flags.
  for (const auto& r : list.records()) names.insert(r.name);
  return names;
}

void write(const TempDir& dir, const std::string& name, std::string_view bytes) {
  // An ASSERT inside a void helper ends only this helper; the calling test carries on.
  ASSERT_TRUE(write_file(dir.file(name), bytes));
}

std::string read(const TempDir& dir, const std::string& name) {
  auto bytes = read_file(dir.file(name));
  // On a failed read the test is marked failed and an empty string is returned, so the caller can
  // still compare.
  EXPECT_TRUE(bytes) << name;
  return bytes ? *bytes : std::string();
}

// A list of `count` flushed segments in dir, each with one entry.
SegmentList list_with_segments(StorageBackend& backend, size_t count) {
  SegmentList list;
  // Each write takes the next sequence number, so the segments are seg-00000000.bin onward. Every
  // third entry (i % 3 == 2) is marked deleted.
  for (size_t i = 0; i < count; ++i) {
    std::string id = "flushed-" + std::to_string(i);
    SegmentEntry e{id, i % 3 == 2};
    EXPECT_TRUE(list.write_segment(backend, std::span(&e, 1)));
  }
  return list;
}

LiveEntries live_entries(const std::vector<std::string>& ids) {
  LiveEntries out;
  // Pairs each ID with its position in ids.
  for (uint32_t i = 0; i < ids.size(); ++i) out.emplace_back(ids[i], i);
  return out;
}

// A backend over the directory that can be made to fail: one chosen
// operation on one chosen name, or every change after the first `budget`
// ones, as if the process had died there. A put cut off by such a "crash"
// leaves what a killed writer leaves: the first half of the bytes in the
// sibling temporary file that the local backend writes before renaming.
class FaultyBackend final : public StorageBackend {
 public:
  enum class Op { Put, Remove, Rename };

  explicit FaultyBackend(const TempDir& dir) : dir_(dir), local_(dir.path()) {}

  // Only one fault is held at a time, so a later call replaces the earlier one. A rename is
  // matched on its source name.
  void fail_on(Op op, std::string name) { fault_ = {op, std::move(name)}; }
  // Once the count of permitted changes reaches the budget, every later change fails.
  void crash_after(int changes) { budget_ = changes; }
  int changes() const { return changes_; }

  // Reads (get, list, exists, size) never pass through change, so they can neither fail nor be
  // counted.
  Result<std::string> get(const std::string& name) override { return local_.get(name); }
  Status put(const std::string& name, std::string_view bytes) override {
    if (auto st = change(Op::Put, name); !st) {
      // Only the first refused put leaves a half file, named with .tmp appended to the name it was
      // given; a put of seg-00000010.bin.tmp therefore leaves seg-00000010.bin.tmp.tmp. This write
      // goes straight to disk and is not counted as a change.
      if (crashed_now_) (void)write_file(dir_.file(name + ".tmp"), bytes.substr(0, bytes.size() / 2));
      return st;
    }
    return local_.put(name, bytes);
  }
  Result<std::vector<std::string>> list(const std::string& prefix) override { return local_.list(prefix); }
  Status remove(const std::string& name) override {
    if (auto st = change(Op::Remove, name); !st) return st;
    return local_.remove(name);
  }
  bool exists(const std::string& name) override { return local_.exists(name); }
  Result<uint64_t> size(const std::string& name) override { return local_.size(name); }
  Status rename(const std::string& from, const std::string& to) override {
    if (auto st = change(Op::Rename, from); !st) return st;
    return local_.rename(from, to);
  }
  bool is_local() const override { return true; }

 private:
  // The injected fault is checked first and does not count as a change. Past the budget every
  // change is refused but still counted, so crashed_now_ is true only for the first refusal, the
  // one that stands for the crash itself.
  Status change(Op op, const std::string& name) {
    crashed_now_ = false;
    if (fault_ && fault_->first == op && fault_->second == name) return fail("injected failure");
    if (budget_ && changes_ >= *budget_) {
      crashed_now_ = changes_ == *budget_;
      ++changes_;
      return fail("process is gone");
    }
    ++changes_;
    return {};
  }

  // Held by reference, so the backend must not outlive the TempDir it was built from.
  const TempDir& dir_;
  LocalBackend local_;
  std::optional<std::pair<Op, std::string>> fault_;
  std::optional<int> budget_;
  int changes_ = 0;
  bool crashed_now_ = false;
};

// ---------------------------------------------------------------------------
// Segment file format.

TEST(SegmentFile, NamesAndSequenceNumbers) {
  // Sequence numbers are zero-padded to eight digits and grow wider past that instead of being
  // cut.
  EXPECT_EQ(segment_name(0), "seg-00000000.bin");
  EXPECT_EQ(segment_name(7), "seg-00000007.bin");
  EXPECT_EQ(segment_name(12345678), "seg-12345678.bin");
  EXPECT_EQ(segment_name(123456789), "seg-123456789.bin");
  EXPECT_EQ(segment_name(std::numeric_limits<uint64_t>::max()), "seg-18446744073709551615.bin");
  EXPECT_EQ(segment_tmp_name("seg-00000007.bin"), "seg-00000007.bin.tmp");

  struct Case {
    std::string name;
    bool is_segment;
    std::optional<uint64_t> sequence;
  };
  // is_segment_name checks only the shape: the seg- prefix, the .bin suffix, and no slash or NUL.
  // An unparsable or overflowing number is therefore still a segment name. segment_sequence is
  // stricter: one optional plus sign, digits only, and a value that fits in 64 bits.
  const Case cases[] = {
      {"seg-00000007.bin", true, 7},
      {"seg-7.bin", true, 7},
      {"seg-+00000009.bin", true, 9},
      {"seg-18446744073709551615.bin", true, std::numeric_limits<uint64_t>::max()},
      {"seg-18446744073709551616.bin", true, std::nullopt},  // past 64 bits
      {"seg-.bin", true, std::nullopt},
      {"seg-+.bin", true, std::nullopt},
      {"seg-++1.bin", true, std::nullopt},
      {"seg--1.bin", true, std::nullopt},
      {"seg- 1.bin", true, std::nullopt},
      {"seg-1a.bin", true, std::nullopt},
      {"seg-abc.bin", true, std::nullopt},
      {"seg-00000001.bin.tmp", false, std::nullopt},
      {"seg-1.bi", false, std::nullopt},
      {"xseg-1.bin", false, std::nullopt},
      {"seg-/../1.bin", false, std::nullopt},
      {std::string("seg-1\0.bin", 10), false, std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(is_segment_name(c.name), c.is_segment) << c.name;
    EXPECT_EQ(segment_sequence(c.name), c.sequence) << c.name;
  }
}

TEST(SegmentFile, EncodesTheDocumentedLayoutAndDecodesIt) {
  auto entries = sample_entries();
  std::string want = segment_bytes(4, {record(payload("alpha", 0)), record(payload("", 0)),
                                       record(payload("caf\xc3\xa9", 1)), record(payload("alpha", 1))});
  std::string bytes = encode_segment(entries);
  EXPECT_EQ(bytes, want);

  auto decoded = decode_segment(bytes);
  ASSERT_TRUE(decoded) << decoded.error().message;
  EXPECT_TRUE(decoded->checksummed);
  EXPECT_EQ(decoded->entries, entries);

  // An empty segment is still the 8-byte count 0 plus the 4-byte magic, 12 bytes in all.
  auto empty = encode_segment({});
  EXPECT_EQ(empty, segment_bytes(0, {}));
  auto decoded_empty = decode_segment(empty);
  ASSERT_TRUE(decoded_empty);
  EXPECT_TRUE(decoded_empty->entries.empty());
}

TEST(SegmentFile, OlderFormWithoutChecksums) {
  // Two records without CRCs and no magic make up the older form, which both the header reader and
  // the decoder must accept.
  std::string old = segment_bytes(2, {record(payload("a", 0), false), record(payload("bc", 1), false)},
                                  /*with_magic=*/false);
  auto header = read_segment_header(old);
  ASSERT_TRUE(header);
  EXPECT_EQ(header->entry_count, 2u);
  EXPECT_FALSE(header->checksummed);
  auto decoded = decode_segment(old);
  ASSERT_TRUE(decoded) << decoded.error().message;
  EXPECT_FALSE(decoded->checksummed);
  EXPECT_EQ(decoded->entries, (std::vector<SegmentEntry>{{"a", false}, {"bc", true}}));

  // A bare count is a complete empty file of the older form; up to 11 bytes
  // the file cannot hold the magic, so it is read as the older form too.
  std::string bare = segment_bytes(0, {}, false);
  ASSERT_TRUE(decode_segment(bare));
  EXPECT_FALSE(read_segment_header(bare)->checksummed);
  EXPECT_FALSE(read_segment_header(bare + "LMS")->checksummed);
  EXPECT_TRUE(read_segment_header(bare + "LMSG")->checksummed);
  EXPECT_FALSE(read_segment_header(bare.substr(0, 7)));
}

TEST(SegmentFile, EveryTruncationAndEveryFlippedBitIsRejected) {
  const std::string bytes = encode_segment(sample_entries());
  // Every proper prefix must fail, including the empty string and the 8- and 12-byte prefixes
  // shaped like empty headers, because the count promises four entries.
  for (size_t len = 0; len < bytes.size(); ++len) {
    EXPECT_FALSE(decode_segment(bytes.substr(0, len))) << "cut at " << len;
  }
  EXPECT_FALSE(decode_segment(bytes + '\0')) << "one byte appended";
  // Flips each bit of the file on its own, bit % 8 of byte bit / 8; no single-bit change to the
  // count, magic, lengths, IDs, flags or CRCs may still decode.
  for (size_t bit = 0; bit < bytes.size() * 8; ++bit) {
    std::string damaged = bytes;
    damaged[bit / 8] = static_cast<char>(damaged[bit / 8] ^ (1 << (bit % 8)));
    EXPECT_FALSE(decode_segment(damaged)) << "bit " << bit;
  }
}

TEST(SegmentFile, DamagedFilesGiveClearErrors) {
  std::string bad_crc = encode_segment(sample_entries());
  // Flips the low bit of the last byte, which lies inside the final record's CRC.
  bad_crc[bad_crc.size() - 1] ^= 0x01;  // last CRC byte

  const std::string kLongId = "abcdefghijklmnopqrst";
  // The ID length is the largest 64-bit value, with one byte after it. record() adds a matching
  // CRC, so only the payload parser can reject it.
  std::string long_id;  // an ID length far past the payload, CRC intact
  put_le<uint64_t>(long_id, std::numeric_limits<uint64_t>::max());
  long_id.push_back('\0');

  struct Case {
    const char* what;
    std::string bytes;
    std::string error;  // exact unless `contains`
    bool contains = false;
  };
  // Worked sizes: one record(payload("a", 0)) is 18 bytes and two are 36, as the count errors
  // quote. A 20-byte ID gives a 29-byte payload and a 37-byte record, so cutting it to 33 removes
  // exactly the CRC. Two such records (74 bytes) pass the count check for 3 entries, yet leave
  // entry 2 with nothing to read.
  const Case cases[] = {
      {"short of the count", "1234567", "segment is shorter than its 8-byte entry count (7 bytes)"},
      {"checksum", bad_crc, "segment CRC32 mismatch: record may be corrupted"},
      {"huge count", segment_bytes(std::numeric_limits<uint64_t>::max(), {record(payload("a", 0))}),
       "segment declares 18446744073709551615 entries but holds only 18 bytes of entries"},
      {"huge payload length", segment_bytes(1, {std::string("\xff\xff\xff\xff", 4) + std::string(16, 'x')}),
       "segment entry 0 declares 4294967295 payload bytes but only 16 remain"},
      {"ID length past the payload", segment_bytes(1, {record(long_id)}),
       "segment entry 0 has a malformed payload"},
      {"no deleted flag", segment_bytes(2, {record(payload("a", 0)), record(payload("b", 0).substr(0, 9))}),
       "segment entry 1 has a malformed payload"},
      {"deleted flag 2", segment_bytes(1, {record(payload("a", 2))}),
       "segment entry 0 has deleted flag 2 (expected 0 or 1)"},
      {"bytes after the flag", segment_bytes(1, {record(payload("a", 0) + "z")}),
       "segment entry 0 payload has 1 bytes after its deleted flag"},
      {"ID not UTF-8", segment_bytes(1, {record(payload("\xc3(", 0))}),
       "segment entry 0 ID is not valid UTF-8"},
      {"count beyond what the bytes can hold", segment_bytes(3, {record(payload("a", 0)), record(payload("b", 0))}),
       "segment declares 3 entries but holds only 36 bytes of entries"},
      {"missing entry", segment_bytes(3, {record(payload(kLongId, 0)), record(payload(kLongId, 0))}),
       "segment entry 2 is cut short"},
      {"CRC cut off", segment_bytes(1, {record(payload(kLongId, 0)).substr(0, 33)}),
       "segment entry 0 is cut short"},
      {"extra entry", segment_bytes(1, {record(payload("a", 0)), record(payload("b", 0))}),
       "segment has 18 bytes after its 1 entries"},
  };
  for (const auto& c : cases) {
    auto r = decode_segment(c.bytes);
    ASSERT_FALSE(r) << c.what;
    EXPECT_EQ(r.error().message, c.error) << c.what;
  }
}

// ---------------------------------------------------------------------------
// compaction_state.json.

TEST(SegmentJournal, WritesPrettyJsonWithKeysInOrder) {
  // The journal is written as pretty JSON with two-space indents, keys always in the order phase,
  // old names, new name, and an empty list as [].
  CompactionState prepared{CompactionState::Phase::Prepared, {"seg-00000000.bin", "seg-00000001.bin"},
                           "seg-00000002.bin"};
  EXPECT_EQ(encode_compaction_state(prepared),
            "{\n"
            "  \"phase\": \"prepared\",\n"
            "  \"old_segment_names\": [\n"
            "    \"seg-00000000.bin\",\n"
            "    \"seg-00000001.bin\"\n"
            "  ],\n"
            "  \"new_segment_name\": \"seg-00000002.bin\"\n"
            "}");
  CompactionState committed{CompactionState::Phase::Committed, {}, "seg-00000010.bin"};
  EXPECT_EQ(encode_compaction_state(committed),
            "{\n"
            "  \"phase\": \"committed\",\n"
            "  \"old_segment_names\": [],\n"
            "  \"new_segment_name\": \"seg-00000010.bin\"\n"
            "}");
  // Each state must decode back to an equal state.
  for (const auto& state : {prepared, committed}) {
    auto back = decode_compaction_state(encode_compaction_state(state));
    ASSERT_TRUE(back) << back.error().message;
    EXPECT_EQ(*back, state);
  }
}

TEST(SegmentJournal, ReadsAnyKeyOrderUnknownKeysAndTheArrayForm) {
  CompactionState want{CompactionState::Phase::Committed, {"seg-00000003.bin"}, "seg-00000004.bin"};
  // Unknown keys are skipped even when they hold a nested "phase"; the array form gives phase, old
  // names and new name by position.
  const char* texts[] = {
      R"({"new_segment_name":"seg-00000004.bin","extra":{"phase":"prepared","x":[1,{"y":null}]},
          "old_segment_names":["seg-00000003.bin"],"phase":"committed"})",
      R"(["committed", ["seg-00000003.bin"], "seg-00000004.bin"])",
  };
  for (const char* text : texts) {
    auto got = decode_compaction_state(text);
    ASSERT_TRUE(got) << text << ": " << got.error().message;
    EXPECT_EQ(*got, want) << text;
  }
}

TEST(SegmentJournal, RejectsDamagedOrForeignJournals) {
  struct Case {
    std::string text;
    std::string error_part;
  };
  const std::string ok_old = R"("old_segment_names":["seg-00000001.bin"])";
  const std::string ok_new = R"("new_segment_name":"seg-00000002.bin")";
  // Errors are matched by substring, since syntax errors carry parser detail. Names are vetted by
  // the segment-name rules, so a non-segment file, a path through .. and a temporary name are all
  // refused.
  const Case cases[] = {
      {"", "syntax error"},
      {R"({"phase":"prepared",)", "syntax error"},
      {"\"prepared\"", "expected a JSON object or array"},
      {R"({"phase":"prepared","phase":"committed",)" + ok_old + "," + ok_new + "}", "duplicate field `phase`"},
      {R"({"phase":"prepared",)" + ok_old + "}", "missing field `new_segment_name`"},
      {R"({"phase":"done",)" + ok_old + "," + ok_new + "}", "unknown phase \"done\""},
      {R"({"phase":1,)" + ok_old + "," + ok_new + "}", "field `phase`"},
      {R"({"phase":"prepared","old_segment_names":"seg-00000001.bin",)" + ok_new + "}",
       "field `old_segment_names`"},
      {R"({"phase":"prepared","old_segment_names":[7],)" + ok_new + "}", "field `old_segment_names`"},
      {R"(["prepared", []])", "expected 3 values in the array form, found 2"},
      // Names recovery would delete must be segment files of the directory.
      {R"({"phase":"prepared","old_segment_names":["live_ids.bin"],)" + ok_new + "}",
       "\"live_ids.bin\", which is not a segment file name"},
      {R"({"phase":"prepared","old_segment_names":["seg-/../../manifest.bin"],)" + ok_new + "}",
       "not a segment file name"},
      {R"({"phase":"prepared",)" + ok_old + R"(,"new_segment_name":"seg-00000002.bin.tmp"})",
       "field `new_segment_name` holds \"seg-00000002.bin.tmp\""},
  };
  for (const auto& c : cases) {
    auto r = decode_compaction_state(c.text);
    ASSERT_FALSE(r) << c.text;
    EXPECT_NE(r.error().message.find(c.error_part), std::string::npos)
        << c.text << "\n  got: " << r.error().message;
  }
}

// ---------------------------------------------------------------------------
// The segment list.

TEST(SegmentList, FlushSegmentsAreNumberedFromZeroAndHoldTheEntriesInOrder) {
  TempDir dir;
  LocalBackend backend(dir.path());
  // A fresh list starts at sequence 0; each record holds the file name, the entry count and
  // whether the file is checksummed.
  SegmentList list;
  auto first = sample_entries();
  std::vector<SegmentEntry> second = {{"z", true}};
  ASSERT_TRUE(list.write_segment(backend, first));
  ASSERT_TRUE(list.write_segment(backend, second));

  EXPECT_EQ(list.records(), (std::vector<SegmentRecord>{{"seg-00000000.bin", 4, true},
                                                         {"seg-00000001.bin", 1, true}}));
  EXPECT_EQ(list.next_sequence(), 2u);
  EXPECT_EQ(segment_files_in(dir), (std::set<std::string>{"seg-00000000.bin", "seg-00000001.bin"}));
  std::string bytes = read(dir, "seg-00000000.bin");
  auto decoded = decode_segment(bytes);
  ASSERT_TRUE(decoded);
  EXPECT_EQ(decoded->entries, first);
}

TEST(SegmentList, FailedSegmentWriteChangesNothing) {
  TempDir dir;
  FaultyBackend backend(dir);
  SegmentList list = list_with_segments(backend, 2);
  // The third write would be seg-00000002.bin, so the fault hits exactly that write.
  backend.fail_on(FaultyBackend::Op::Put, "seg-00000002.bin");
  auto entries = sample_entries();
  auto st = list.write_segment(backend, entries);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message, "failed to write segment seg-00000002.bin: injected failure");
  // On failure neither the records nor the sequence counter moves, so the next write asks for the
  // same number again.
  EXPECT_EQ(list.segment_count(), 2u);
  EXPECT_EQ(list.next_sequence(), 2u);
}

TEST(SegmentList, LoadReadsHeadersSortsNumericallyAndContinuesNumbering) {
  TempDir dir;
  write(dir, "seg-00000003.bin", encode_segment(sample_entries()));
  write(dir, "seg-100000000.bin", encode_segment({}));
  write(dir, "seg-99999999.bin", segment_bytes(5, {}, /*with_magic=*/false));  // count is not checked
  write(dir, "seg-+00000120.bin", encode_segment({}));
  write(dir, "seg-notanumber.bin", encode_segment({}));
  write(dir, "seg-200000000.bin", "short");      // not listed, but its number is taken
  write(dir, "seg-900000000.bin.tmp", "junk");   // not a segment
  write(dir, "segment-notes.bin", "12345678");  // not a segment
  write(dir, "live_ids.bin", "12345678");

  LocalBackend backend(dir.path());
  auto list = SegmentList::load(backend);
  ASSERT_TRUE(list) << list.error().message;
  // Order is by parsed number, not by text: 3, then 120 (the plus sign is allowed), 99999999,
  // 100000000, with the name holding no number after every numbered one. seg-200000000.bin is too
  // short for a header and is left out of the list, yet its number still sets next_sequence to
  // 200000001.
  EXPECT_EQ(list->records(), (std::vector<SegmentRecord>{
                                 {"seg-00000003.bin", 4, true},
                                 {"seg-+00000120.bin", 0, true},
                                 {"seg-99999999.bin", 5, false},
                                 {"seg-100000000.bin", 0, true},
                                 {"seg-notanumber.bin", 0, true},
                             }));
  EXPECT_EQ(list->next_sequence(), 200000001u);

  std::vector<SegmentEntry> one = {{"x", false}};
  ASSERT_TRUE(list->write_segment(backend, one));
  // New segments continue from that number, so the write lands after every existing name.
  EXPECT_EQ(list->records().back().name, "seg-200000001.bin");
}

TEST(SegmentList, LoadOfAnEmptyDirectoryAndOfAnUnreadableSegment) {
  TempDir dir;
  LocalBackend backend(dir.path());
  auto empty = SegmentList::load(backend);
  ASSERT_TRUE(empty);
  EXPECT_EQ(empty->segment_count(), 0u);
  EXPECT_EQ(empty->next_sequence(), 0u);

  // A directory under a segment name cannot be read, and such a read failure, unlike a short
  // header, fails the whole load.
  ASSERT_EQ(::mkdir(dir.file("seg-00000001.bin").c_str(), 0777), 0);
  auto broken = SegmentList::load(backend);
  ASSERT_FALSE(broken);
  EXPECT_TRUE(broken.error().message.starts_with("failed to read segment seg-00000001.bin: "))
      << broken.error().message;
}

TEST(SegmentList, TheLargestSequenceNumberLeavesNoNameToHandOut) {
  TempDir dir;
  write(dir, "seg-18446744073709551615.bin", encode_segment({}));
  LocalBackend backend(dir.path());
  auto list = SegmentList::load(backend);
  ASSERT_TRUE(list);
  // The counter stays at the largest value instead of wrapping to 0, and the write is refused
  // without creating any file.
  EXPECT_EQ(list->next_sequence(), std::numeric_limits<uint64_t>::max());
  std::vector<SegmentEntry> one = {{"x", false}};
  auto st = list->write_segment(backend, one);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message, "segment sequence numbers are exhausted");
  EXPECT_EQ(segment_files_in(dir), (std::set<std::string>{"seg-18446744073709551615.bin"}));
}

TEST(SegmentList, CompactionStartsAtTenSegmentsAndIsDueAtSixtyFour) {
  TempDir dir;
  LocalBackend backend(dir.path());
  SegmentList list = list_with_segments(backend, 9);
  auto before = segment_files_in(dir);
  auto live = live_entries({"a"});
  // With 9 segments, compact succeeds with false and touches nothing, not even the sequence
  // counter.
  auto ran = list.compact(backend, live);
  ASSERT_TRUE(ran);
  EXPECT_FALSE(*ran);
  EXPECT_EQ(segment_files_in(dir), before);
  EXPECT_EQ(list.segment_count(), 9u);
  EXPECT_EQ(list.next_sequence(), 9u);

  std::vector<SegmentEntry> none;
  // An empty write still adds a segment; the tenth starts compaction, which leaves a single
  // segment.
  ASSERT_TRUE(list.write_segment(backend, none));
  ran = list.compact(backend, live);
  ASSERT_TRUE(ran);
  EXPECT_TRUE(*ran);
  EXPECT_EQ(list.segment_count(), 1u);

  TempDir other;
  LocalBackend other_backend(other.path());
  SegmentList many = list_with_segments(other_backend, 63);
  // 63 segments are not yet due; the 64th makes compaction due.
  EXPECT_FALSE(many.compaction_due());
  ASSERT_TRUE(many.write_segment(other_backend, none));
  EXPECT_TRUE(many.compaction_due());
}

TEST(SegmentList, CompactionMergesEverySegmentIntoOneSortedByIdBytes) {
  TempDir dir;
  LocalBackend backend(dir.path());
  SegmentList list = list_with_segments(backend, 12);
  write(dir, "live_ids.bin", "untouched");
  // Byte order, not locale or signed-char order: "é" (0xC3 0xA9) sorts
  // after every ASCII letter, "Z" before "a", the empty ID first.
  auto live = live_entries({"b", "caf\xc3\xa9", "a", "", "Z", "aa"});
  auto ran = list.compact(backend, live);
  ASSERT_TRUE(ran) << ran.error().message;
  ASSERT_TRUE(*ran);

  // Only the six live IDs go into seg-00000012.bin, the number after the twelve flushed segments,
  // each with deleted false. Every old segment file is gone, and the non-segment file stays.
  EXPECT_EQ(list.records(), (std::vector<SegmentRecord>{{"seg-00000012.bin", 6, true}}));
  EXPECT_EQ(list.next_sequence(), 13u);
  EXPECT_EQ(files_in(dir), (std::set<std::string>{"seg-00000012.bin", "live_ids.bin"}));
  std::string bytes = read(dir, "seg-00000012.bin");
  auto decoded = decode_segment(bytes);
  ASSERT_TRUE(decoded);
  EXPECT_EQ(decoded->entries, (std::vector<SegmentEntry>{{"", false},
                                                          {"Z", false},
                                                          {"a", false},
                                                          {"aa", false},
                                                          {"b", false},
                                                          {"caf\xc3\xa9", false}}));

  // Segments written afterwards continue the numbering; a second compaction
  // folds the compacted segment in like any other.
  for (int i = 0; i < 9; ++i) ASSERT_TRUE(list.write_segment(backend, {}));
  // After seg-00000012.bin, nine writes take 13 to 21, making ten segments, enough to compact
  // again into seg-00000022.bin.
  auto again = list.compact(backend, live_entries({"only"}));
  ASSERT_TRUE(again && *again);
  EXPECT_EQ(segment_files_in(dir), (std::set<std::string>{"seg-00000022.bin"}));
}

TEST(SegmentList, DeleteAllRemovesTheListedFilesAndIgnoresMissingOnes) {
  TempDir dir;
  LocalBackend backend(dir.path());
  SegmentList list = list_with_segments(backend, 3);
  write(dir, "manifest.json", "{}");
  // seg-00000001.bin is removed behind the list's back, and delete_all must skip it without
  // failing.
  ASSERT_TRUE(remove_file(dir.file("seg-00000001.bin")));
  list.delete_all(backend);
  EXPECT_EQ(list.segment_count(), 0u);
  // Deleting does not rewind the numbering, so the next segment would still be seg-00000003.bin.
  EXPECT_EQ(list.next_sequence(), 3u);
  EXPECT_EQ(files_in(dir), (std::set<std::string>{"manifest.json"}));
}

// A compaction that fails part-way returns the error, leaves the list naming
// exactly the segment files on disk (so close can remove every one), and
// leaves a journal the next open resolves to a consistent state.
TEST(SegmentList, FailedCompactionKeepsTheListInStepWithTheFiles) {
  using Op = FaultyBackend::Op;
  // Ten flushed segments are 0 to 9, so compaction writes seg-00000010.bin.
  const std::string fresh = "seg-00000010.bin";
  struct Case {
    Op op;
    std::string name;
    std::string error;
    bool new_segment_in_place;
    Action recovery;
  };
  // Each case fails one compaction step, in order: journal write, temporary write, rename, an old
  // segment's removal, journal removal. Failures up to the rename leave the old set; after it the
  // new segment is in place, and recovery rolls forward or finds the committed journal.
  const Case cases[] = {
      {Op::Put, "compaction_state.json",
       "segment compaction: failed to write compaction_state.json: injected failure", false, Action::NoJournal},
      {Op::Put, "seg-00000010.bin.tmp",
       "segment compaction: failed to write seg-00000010.bin.tmp: injected failure", false,
       Action::NothingToUndo},
      {Op::Rename, "seg-00000010.bin.tmp",
       "segment compaction: failed to rename seg-00000010.bin.tmp to seg-00000010.bin: injected failure", false,
       Action::NothingToUndo},
      {Op::Remove, "seg-00000004.bin", "segment compaction: failed to delete seg-00000004.bin: injected failure",
       true, Action::RolledForward},
      {Op::Remove, "compaction_state.json",
       "segment compaction: failed to delete compaction_state.json: injected failure", true, Action::Committed},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.error);
    TempDir dir;
    FaultyBackend backend(dir);
    SegmentList list = list_with_segments(backend, 10);
    auto old_names = names_of(list);
    backend.fail_on(c.op, c.name);

    auto ran = list.compact(backend, live_entries({"k1", "k0"}));
    // Each case makes compact return the error itself, not success with false.
    ASSERT_FALSE(ran);
    EXPECT_EQ(ran.error().message, c.error);
    // The list must name exactly the seg- files on disk, so no seg- temporary may be left behind
    // either.
    EXPECT_EQ(names_of(list), segment_files_in(dir));
    EXPECT_EQ(list.records().back().name == fresh, c.new_segment_in_place);
    if (!c.new_segment_in_place) {
      EXPECT_EQ(names_of(list), old_names);
    }
    // Worked count: segments 0 to 3 are removed and the removal of 4 fails, leaving 4 to 9 plus
    // seg-00000010.bin, 7 records in all.
    if (c.op == Op::Remove && c.name.starts_with("seg-")) {
      // Deleted in list order: the first four are gone, the rest remain.
      EXPECT_EQ(list.segment_count(), 7u);
    }

    // The next open finds the journal (if any) and settles on one side.
    LocalBackend local(dir.path());
    // Recovery runs on a plain LocalBackend, as the next open would, and must remove the journal
    // in every case.
    auto rec = recover_segment_compaction(local);
    ASSERT_TRUE(rec) << rec.error().message;
    EXPECT_EQ(rec->action, c.recovery);
    EXPECT_EQ(segment_files_in(dir),
              c.new_segment_in_place ? std::set<std::string>{fresh} : old_names);
    EXPECT_FALSE(local.exists("compaction_state.json"));

    // Close on the failed list instead of reopening removes every segment.
    TempDir dir2;
    FaultyBackend backend2(dir2);
    SegmentList list2 = list_with_segments(backend2, 10);
    backend2.fail_on(c.op, c.name);
    ASSERT_FALSE(list2.compact(backend2, live_entries({"k"})));
    // Setting an unrelated fault replaces the one that broke compaction, so delete_all runs
    // unhindered.
    backend2.fail_on(Op::Put, "nothing");
    list2.delete_all(backend2);
    EXPECT_EQ(segment_files_in(dir2), std::set<std::string>{});
  }
}

// ---------------------------------------------------------------------------
// Recovery at open.

// Kills the compaction after each of its changes in turn (a put cut off
// leaves a half-written temporary, as a killed writer would), then recovers
// as the next open does. Whatever the moment, recovery must leave either
// every old segment and no new one, or only the complete new one; never a
// journal or a temporary file; and the list must load.
TEST(SegmentRecovery, CrashAtEveryStepOfCompactionRecoversToOneSide) {
  const std::vector<std::string> ids = {"w", "u", "v"};
  int total_changes = 0;
  {
    TempDir dir;
    FaultyBackend backend(dir);
    SegmentList list = list_with_segments(backend, 10);
    // Counts only the changes compaction makes, after the ten setup flushes.
    int before = backend.changes();
    ASSERT_TRUE(list.compact(backend, live_entries(ids)));
    total_changes = backend.changes() - before;
  }
  // journal, segment, rename, 10 deletions, journal, journal deletion
  ASSERT_EQ(total_changes, 15);
  // Changes are numbered from 0: journal 0, temporary 1, rename 2. crash_after(2) lets the journal
  // and the temporary through and kills the rename, so at or below this step the old segments must
  // survive.
  const int rename_step = 2;

  // crash_at runs up to total_changes inclusive; that last value lets every change through, so
  // only that run succeeds.
  for (int crash_at = 0; crash_at <= total_changes; ++crash_at) {
    SCOPED_TRACE("crash after " + std::to_string(crash_at) + " changes");
    TempDir dir;
    FaultyBackend backend(dir);
    SegmentList list = list_with_segments(backend, 10);
    // A non-segment file that recovery must leave alone at every crash point.
    write(dir, "live_ids.bin", "untouched");
    auto old_names = segment_files_in(dir);
    // The budget is absolute, so it adds the changes the setup flushes already used.
    backend.crash_after(backend.changes() + crash_at);
    auto ran = list.compact(backend, live_entries(ids));
    EXPECT_EQ(static_cast<bool>(ran), crash_at == total_changes);

    LocalBackend local(dir.path());
    auto rec = recover_segment_compaction(local);
    ASSERT_TRUE(rec) << rec.error().message;
    auto files = files_in(dir);
    EXPECT_TRUE(files.contains("live_ids.bin"));
    EXPECT_FALSE(files.contains("compaction_state.json"));
    // A crash at step 0 leaves half a journal in compaction_state.json.tmp, which recovery must
    // delete along with any seg- temporary.
    for (const auto& f : files) EXPECT_FALSE(f.ends_with(".tmp")) << f;

    // Once renamed, the new segment is complete and is kept; its entries are the live IDs in byte
    // order: u, v, w.
    if (crash_at <= rename_step) {
      EXPECT_EQ(segment_files_in(dir), old_names);
    } else {
      EXPECT_EQ(segment_files_in(dir), std::set<std::string>{"seg-00000010.bin"});
      std::string bytes = read(dir, "seg-00000010.bin");
      auto decoded = decode_segment(bytes);
      ASSERT_TRUE(decoded);
      EXPECT_EQ(decoded->entries,
                (std::vector<SegmentEntry>{{"u", false}, {"v", false}, {"w", false}}));
    }
    // The list must load from whatever recovery left and name exactly the segment files present.
    auto loaded = SegmentList::load(local);
    ASSERT_TRUE(loaded);
    EXPECT_EQ(names_of(*loaded), segment_files_in(dir));
    // Numbering resumes after the highest file on disk: segment 9 on the old side gives 10, the
    // new segment 10 gives 11.
    EXPECT_EQ(loaded->next_sequence(), crash_at <= rename_step ? 10u : 11u);
  }
}

// The states an interrupted compaction of seg-00000001..3 into
// seg-00000004 can leave, built file by file.
TEST(SegmentRecovery, RollsForwardOrBackFromEachInterruptedState) {
  const std::string valid = encode_segment(std::vector<SegmentEntry>{{"a", false}, {"b", false}});
  std::string bad_crc = valid;
  // Flips a bit in the second-to-last byte, inside the last record's CRC.
  bad_crc[bad_crc.size() - 2] ^= 0x40;
  // A well-formed older-form segment, which recovery accepts as a valid new segment even though it
  // carries no checksums.
  const std::string legacy = segment_bytes(1, {record(payload("a", 0), false)}, /*with_magic=*/false);
  const std::string old_seg = encode_segment(std::vector<SegmentEntry>{{"x", true}});
  const std::string prepared =
      encode_compaction_state({CompactionState::Phase::Prepared,
                               {"seg-00000001.bin", "seg-00000002.bin", "seg-00000003.bin"},
                               "seg-00000004.bin"});
  const std::string committed =
      encode_compaction_state({CompactionState::Phase::Committed,
                               {"seg-00000001.bin", "seg-00000002.bin", "seg-00000003.bin"},
                               "seg-00000004.bin"});
  const std::map<std::string, std::string> olds = {
      {"seg-00000001.bin", old_seg}, {"seg-00000002.bin", old_seg}, {"seg-00000003.bin", old_seg}};
  // Present in every case: not named by the journal, so never touched.
  const std::map<std::string, std::string> bystanders = {{"seg-00000000.bin", old_seg},
                                                         {"live_ids.bin", "ids"},
                                                         {"manifest.json", "{}"}};
  // Takes the map by value and overrides entries, so each case builds its own copy.
  auto with = [](std::map<std::string, std::string> files,
                 std::initializer_list<std::pair<const std::string, std::string>> more) {
    for (const auto& kv : more) files[kv.first] = kv.second;
    return files;
  };

  struct Case {
    const char* what;
    std::map<std::string, std::string> files;  // besides the bystanders
    Action action;
    std::set<std::string> remaining;  // segment files, bystanders excluded
    std::string reason = "";
  };
  const std::set<std::string> all_old = {"seg-00000001.bin", "seg-00000002.bin", "seg-00000003.bin"};
  // A prepared journal with a valid new segment rolls forward, even when some old segments are
  // already gone. With a missing, partial or invalid new segment it rolls back and keeps the old
  // ones. A committed journal is only removed, leaving any old files. An unreadable or unsafe
  // journal is dropped without touching any segment.
  const Case cases[] = {
      {"crash while the temporary was written",
       with(olds, {{"compaction_state.json", prepared}, {"seg-00000004.bin.tmp", valid.substr(0, 9)}}),
       Action::NothingToUndo, all_old},
      {"crash inside the backend's write of the temporary",
       with(olds, {{"compaction_state.json", prepared}, {"seg-00000004.bin.tmp.tmp", "x"}}),
       Action::NothingToUndo, all_old},
      {"crash after the journal, before the segment", with(olds, {{"compaction_state.json", prepared}}),
       Action::NothingToUndo, all_old},
      {"new segment in place, nothing deleted yet",
       with(olds, {{"compaction_state.json", prepared}, {"seg-00000004.bin", valid}}), Action::RolledForward,
       {"seg-00000004.bin"}},
      {"new segment in place, some old ones deleted",
       {{"seg-00000003.bin", old_seg}, {"compaction_state.json", prepared}, {"seg-00000004.bin", valid}},
       Action::RolledForward, {"seg-00000004.bin"}},
      {"new segment of the older form validates",
       with(olds, {{"compaction_state.json", prepared}, {"seg-00000004.bin", legacy}}), Action::RolledForward,
       {"seg-00000004.bin"}},
      {"new segment with a bad checksum",
       with(olds, {{"compaction_state.json", prepared}, {"seg-00000004.bin", bad_crc}}), Action::RolledBack,
       all_old, "segment CRC32 mismatch: record may be corrupted"},
      {"new segment cut short",
       with(olds, {{"compaction_state.json", prepared}, {"seg-00000004.bin", valid.substr(0, valid.size() - 1)}}),
       Action::RolledBack, all_old, "segment entry 1 is cut short"},
      {"new segment shorter than its count",
       with(olds, {{"compaction_state.json", prepared}, {"seg-00000004.bin", "abc"}}), Action::RolledBack,
       all_old, "segment is shorter than its 8-byte entry count (3 bytes)"},
      {"committed journal", {{"compaction_state.json", committed}, {"seg-00000004.bin", valid}},
       Action::Committed, {"seg-00000004.bin"}},
      {"committed journal with old files present: not ours to delete any more",
       with(olds, {{"compaction_state.json", committed}, {"seg-00000004.bin", valid}}), Action::Committed,
       {"seg-00000001.bin", "seg-00000002.bin", "seg-00000003.bin", "seg-00000004.bin"}},
      {"array-form journal",
       with(olds, {{"compaction_state.json",
                    R"(["prepared",["seg-00000001.bin","seg-00000002.bin","seg-00000003.bin"],"seg-00000004.bin"])"},
                   {"seg-00000004.bin", valid}}),
       Action::RolledForward, {"seg-00000004.bin"}},
      {"corrupt journal", with(olds, {{"compaction_state.json", prepared.substr(0, 40)}, {"seg-00000004.bin", valid}}),
       Action::DiscardedJournal, {"seg-00000001.bin", "seg-00000002.bin", "seg-00000003.bin", "seg-00000004.bin"}},
      {"journal naming files that are not segments",
       with(olds, {{"compaction_state.json",
                    R"({"phase":"prepared","old_segment_names":["seg-00000001.bin","live_ids.bin","manifest.json"],
                        "new_segment_name":"seg-00000004.bin"})"},
                   {"seg-00000004.bin", valid}}),
       Action::DiscardedJournal, {"seg-00000001.bin", "seg-00000002.bin", "seg-00000003.bin", "seg-00000004.bin"},
       "field `old_segment_names` holds \"live_ids.bin\", which is not a segment file name"},
      {"no journal, stray temporaries", with(olds, {{"seg-00000009.bin.tmp", "x"}, {"compaction_state.json.tmp", "{"}}),
       Action::NoJournal, all_old},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    TempDir dir;
    for (const auto& [name, bytes] : bystanders) write(dir, name, bytes);
    for (const auto& [name, bytes] : c.files) write(dir, name, bytes);
    LocalBackend backend(dir.path());
    auto rec = recover_segment_compaction(backend);
    ASSERT_TRUE(rec) << rec.error().message;
    EXPECT_EQ(rec->action, c.action);
    // reason is checked only where a case gives one, and it holds the decoder's or journal
    // parser's exact message.
    if (!c.reason.empty()) {
      EXPECT_EQ(rec->reason, c.reason);
    }

    std::set<std::string> want = c.remaining;
    for (const auto& [name, bytes] : bystanders) want.insert(name);
    EXPECT_EQ(files_in(dir), want);
    // Bystanders must keep their exact bytes, not only their names.
    for (const auto& [name, bytes] : bystanders) EXPECT_EQ(read(dir, name), bytes) << name;
    // A kept new segment must hold the very bytes written, so recovery never rewrites it.
    if (want.contains("seg-00000004.bin") && c.files.contains("seg-00000004.bin")) {
      EXPECT_EQ(read(dir, "seg-00000004.bin"), c.files.at("seg-00000004.bin"));
    }
  }
}

TEST(SegmentRecovery, FailsOpenWhenItCannotReadTheJournalOrRemoveATemporary) {
  {
    TempDir dir;
    // A directory in place of the journal makes the read fail; recovery then stops without
    // touching seg-00000001.bin.
    ASSERT_EQ(::mkdir(dir.file("compaction_state.json").c_str(), 0777), 0);
    write(dir, "seg-00000001.bin", encode_segment({}));
    LocalBackend backend(dir.path());
    auto rec = recover_segment_compaction(backend);
    ASSERT_FALSE(rec);
    EXPECT_TRUE(rec.error().message.starts_with("compaction recovery: failed to read compaction_state.json: "))
        << rec.error().message;
    EXPECT_TRUE(backend.exists("seg-00000001.bin"));
  }
  {
    TempDir dir;
    // A directory named as a temporary cannot be removed, and recovery fails instead of leaving it
    // in place.
    ASSERT_EQ(::mkdir(dir.file("seg-00000001.bin.tmp").c_str(), 0777), 0);
    LocalBackend backend(dir.path());
    auto rec = recover_segment_compaction(backend);
    ASSERT_FALSE(rec);
    EXPECT_TRUE(rec.error().message.starts_with("compaction recovery: failed to delete seg-00000001.bin.tmp: "))
        << rec.error().message;
  }
}

}  // namespace
}  // namespace lumora
