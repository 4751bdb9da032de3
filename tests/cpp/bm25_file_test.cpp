/*
 * Checks the BM25 index file. Flushing and reopening must restore the same postings and lengths. A
 * missing or unreadable file opens as an empty index, and a changed analyzer configuration empties
 * the index. Every kind of damaged file is discarded, with a reason that names the path, instead
 * of failing the open. Damaged files are built field by field with Payload, so each case breaks
 * one rule while the header stays right.
 */
#include "text/bm25_file.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "test_support.h"
#include "text/bm25_index.h"
#include "util/byte_io.h"
#include "util/file_io.h"

namespace lumora {
namespace {

using testing_support::TempDir;

// The default-constructed configuration. The Same case expects it to match itself, and
// UnrecordedDiffersFromDefault expects a file without a configuration to differ from it.
AnalyzerConfig english() { return AnalyzerConfig{}; }

// The arguments follow the aggregate's field order: language, stopwords, split flag.
AnalyzerConfig config(std::string language, std::optional<std::vector<std::string>> stopwords,
                      bool split) {
  return AnalyzerConfig{std::move(language), std::move(stopwords), split};
}

// Opens and expects success. A damaged or reconfigured file is reported through report rather than
// as an error, as the damage cases show.
Bm25Index open_ok(const std::string& path, const AnalyzerConfig& c, Bm25OpenReport* report = nullptr) {
  auto index = Bm25Index::open(path, c, report);
  EXPECT_TRUE(index.has_value()) << index.error().message;
  return std::move(*index);
}

// Holds three documents at slots 2, 9 and 4, added out of slot order and not flushed, so the index
// starts dirty. path is only where a later flush writes.
Bm25Index sample_index(const std::string& path, const AnalyzerConfig& c = english()) {
  auto index = Bm25Index::create(path, c);
  EXPECT_TRUE(index.has_value());
  index->add_document(2, "The running shoes of the runners");
  index->add_document(9, "Shoes for running; shoes for walking");
  index->add_document(4, "A quiet walk");
  return std::move(*index);
}

TEST(Bm25File, FlushThenOpenRestoresIndex) {
  TempDir dir;
  std::string path = dir.file("sub/dir/bm25.idx");  // flush creates the directories
  Bm25Index written = sample_index(path);
  ASSERT_TRUE(written.dirty());
  ASSERT_TRUE(written.flush().has_value());
  EXPECT_FALSE(written.dirty());
  // No temporary file is left once the rename has replaced the target.
  EXPECT_FALSE(path_exists(path + ".tmp"));

  Bm25OpenReport report;
  Bm25Index read = open_ok(path, english(), &report);
  EXPECT_TRUE(report.file_found);
  EXPECT_FALSE(report.discarded.has_value());
  EXPECT_FALSE(report.config_changed);
  EXPECT_FALSE(read.dirty());
  EXPECT_EQ(read.postings(), written.postings());
  EXPECT_EQ(read.document_count(), 3u);
  EXPECT_EQ(read.total_length(), written.total_length());
  for (uint32_t slot : {2u, 4u, 9u}) {
    EXPECT_EQ(read.length_of(slot), written.length_of(slot));
    ASSERT_NE(read.terms_of(slot), std::nullopt);
    EXPECT_EQ(*read.terms_of(slot), *written.terms_of(slot));  // rebuilt from the postings
  }
  EXPECT_EQ(read.search_text("running shoes", 10), written.search_text("running shoes", 10));
  // The rebuilt term lists make removal work after a reload.
  read.remove_document(9);
  EXPECT_EQ(read.search_text("walking", 10).size(), 1u);
  EXPECT_EQ(read.search_text("shoes", 10).size(), 1u);
}

// Once the file is deleted, a flush of a clean index writes nothing, so the file stays missing. A
// removal marks the index dirty, and the next flush writes the file again.
TEST(Bm25File, FlushWritesOnlyWhenDirty) {
  TempDir dir;
  std::string path = dir.file("bm25.idx");
  Bm25Index index = sample_index(path);
  ASSERT_TRUE(index.flush().has_value());
  ASSERT_TRUE(remove_file(path).has_value());
  ASSERT_TRUE(index.flush().has_value());
  EXPECT_FALSE(path_exists(path));
  index.remove_document(4);
  ASSERT_TRUE(index.flush().has_value());
  EXPECT_TRUE(path_exists(path));
}

TEST(Bm25File, FailedFlushStaysDirtyAndRetries) {
  TempDir dir;
  std::string path = dir.file("bm25.idx");
  Bm25Index index = sample_index(path);
  // A directory where the temporary file must go makes the write fail.
  ASSERT_EQ(::mkdir((path + ".tmp").c_str(), 0755), 0);
  auto st = index.flush();
  ASSERT_FALSE(st.has_value());
  // The failing step works on path + ".tmp", which begins with path, so the search finds it.
  EXPECT_NE(st.error().message.find(path), std::string::npos) << st.error().message;
  EXPECT_TRUE(index.dirty());
  // The failed write never reached the rename, so nothing stands at path.
  EXPECT_FALSE(path_exists(path));
  // With the obstacle gone, the same dirty state flushes on retry.
  ASSERT_EQ(::rmdir((path + ".tmp").c_str()), 0);
  ASSERT_TRUE(index.flush().has_value());
  EXPECT_FALSE(index.dirty());
  EXPECT_EQ(open_ok(path, english()).document_count(), 3u);
}

// A missing file is not damage: file_found is false, nothing is discarded and the empty index is
// clean, so no flush is needed.
TEST(Bm25File, MissingFileGivesCleanEmptyIndex) {
  TempDir dir;
  Bm25OpenReport report;
  Bm25Index index = open_ok(dir.file("bm25.idx"), english(), &report);
  EXPECT_FALSE(report.file_found);
  EXPECT_FALSE(report.discarded.has_value());
  EXPECT_EQ(index.document_count(), 0u);
  EXPECT_FALSE(index.dirty());
}

TEST(Bm25File, UnreadableFileIsDiscarded) {
  TempDir dir;
  std::string path = dir.file("bm25.idx");
  // A directory at the index path cannot be read as a file. The open still succeeds and puts the
  // path first in the discard reason.
  ASSERT_EQ(::mkdir(path.c_str(), 0755), 0);
  Bm25OpenReport report;
  Bm25Index index = open_ok(path, english(), &report);
  EXPECT_TRUE(report.file_found);
  ASSERT_TRUE(report.discarded.has_value());
  EXPECT_EQ(report.discarded->rfind(path, 0), 0u) << *report.discarded;
  EXPECT_EQ(index.document_count(), 0u);
}

// An unknown language is a configuration error and fails the open itself, unlike a damaged file,
// which is only discarded.
TEST(Bm25File, UnknownLanguageFailsOpen) {
  TempDir dir;
  auto index = Bm25Index::open(dir.file("bm25.idx"), config("English", std::nullopt, true));
  ASSERT_FALSE(index.has_value());
  EXPECT_EQ(index.error().message.rfind("unknown text language \"English\"", 0), 0u);
}

struct ConfigCase {
  const char* name;
  std::optional<AnalyzerConfig> stored;  // absent: a file written without one
  AnalyzerConfig in_force;
  bool changed;
};

class Bm25ConfigChange : public ::testing::TestWithParam<ConfigCase> {};

TEST_P(Bm25ConfigChange, EmptiesIndexWhenDifferent) {
  const auto& c = GetParam();
  EXPECT_EQ(analyzer_config_changed(c.stored, c.in_force), c.changed);
  TempDir dir;
  std::string path = dir.file("bm25.idx");
  // The postings come from an index built under the configuration in force, while the file records
  // the stored one; only the comparison of the two decides the outcome.
  Bm25Index source = sample_index(path, c.in_force);
  // Lengths that match the postings, under the stored configuration.
  std::vector<uint32_t> lengths(10, 0);
  // Lengths are indexed by slot, so ten entries cover slots up to 9; slots without a document keep
  // 0.
  for (uint32_t slot : {2u, 4u, 9u}) lengths[slot] = *source.length_of(slot);
  ASSERT_TRUE(write_file(path, encode_bm25_file(c.stored, source.postings(), lengths,
                                                source.total_length()))
                  .has_value());
  Bm25OpenReport report;
  Bm25Index index = open_ok(path, c.in_force, &report);
  EXPECT_EQ(report.config_changed, c.changed);
  EXPECT_FALSE(report.discarded.has_value());
  EXPECT_EQ(index.document_count(), c.changed ? 0u : 3u);
  // A changed configuration empties the index and leaves it dirty, so the next flush records the
  // new configuration. Either way the index keeps the configuration in force.
  EXPECT_EQ(index.dirty(), c.changed);
  EXPECT_EQ(index.config(), c.in_force);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, Bm25ConfigChange,
    ::testing::Values(
        ConfigCase{"Same", english(), english(), false},
        ConfigCase{"SameOverride", config("german", {{"a", "b"}}, false),
                   config("german", {{"a", "b"}}, false), false},
        ConfigCase{"Language", english(), config("french", std::nullopt, true), true},
        // "none" and "off" both mean no stemming, but the names differ.
        ConfigCase{"NoneVersusOff", config("none", std::nullopt, true), config("off", std::nullopt, true),
                   true},
        ConfigCase{"SplitFlag", english(), config("english", std::nullopt, false), true},
        ConfigCase{"AbsentVersusEmptyStopwords", english(), config("english", {{}}, true), true},
        ConfigCase{"StopwordOrder", config("none", {{"a", "b"}}, true), config("none", {{"b", "a"}}, true),
                   true},
        // A file without a configuration counts as none / [] / split.
        ConfigCase{"UnrecordedMatchesNoneEmptySplit", std::nullopt, config("none", {{}}, true), false},
        ConfigCase{"UnrecordedDiffersFromDefault", std::nullopt, english(), true}),
    [](const auto& info) { return std::string(info.param.name); });

// ---- damaged files ----

// A payload written field by field, for damage that keeps the header right.
struct Payload {
  // Each field is appended in the order the reader expects, so a case can stop or go wrong at
  // exactly one chosen field.
  std::string bytes;
  Payload& u8(uint8_t v) { put_le(bytes, v); return *this; }
  Payload& u32(uint32_t v) { put_le(bytes, v); return *this; }
  Payload& u64(uint64_t v) { put_le(bytes, v); return *this; }
  Payload& str(std::string_view s) { put_bytes(bytes, s); return *this; }
  // The configuration "none", absent stopwords, split on.
  Payload& none_config() { return u8(1).str("none").u8(0).u8(1); }
  // The header is four magic bytes and an 8-byte payload length, 12 bytes in all.
  std::string file() const {
    std::string out("M2BX", 4);
    put_le<uint64_t>(out, bytes.size());
    return out + bytes;
  }
};

struct DamageCase {
  const char* name;
  std::string file;
  std::string message;  // what the reader says (after "{path}: ")
};

std::vector<DamageCase> damage_cases() {
  // The smallest valid file: configuration none, one term (key 7) with one posting (slot 3,
  // frequency 2), one length (slot 3, length 2), and total length 2.
  std::string good = Payload().none_config().u64(1).u64(7).u64(1).u32(3).u32(2)
                         .u64(1).u32(3).u32(2).u64(2).file();
  // Appends a byte and raises the header's length by one, so the length check passes and the extra
  // byte is found after the total length.
  std::string trailing = good + "x";
  uint64_t longer = good.size() - 12 + 1;
  std::memcpy(trailing.data() + 4, &longer, 8);
  // Here the header claims one byte less than the payload that follows. In HeaderLonger the header
  // is intact but the last byte is cut off.
  std::string short_header = good;
  uint64_t shorter = good.size() - 12 - 1;
  std::memcpy(short_header.data() + 4, &shorter, 8);
  // The cases follow reading order: header, configuration, postings, lengths and total, then the
  // cross-checks between postings and lengths. Huge counts ask for more entries than the payload
  // holds and must be reported as truncation, not allocated. One document allows 2^20 + 64 =
  // 1048640 slots, numbered 0 to 1048639, so 1048640 is the first slot refused.
  return {
      {"Empty", "", "bm25 idx too short: 0 bytes"},
      {"ElevenBytes", std::string("M2BX\0\0\0\0\0\0\0", 11), "bm25 idx too short: 11 bytes"},
      {"WrongMagic", "M2BY" + good.substr(4), "invalid bm25 idx magic"},
      {"HeaderLonger", good.substr(0, good.size() - 1),
       "bm25 idx payload length mismatch: header says " + std::to_string(shorter + 1) +
           ", file has " + std::to_string(shorter)},
      {"HeaderShorter", short_header,
       "bm25 idx payload length mismatch: header says " + std::to_string(shorter) + ", file has " +
           std::to_string(shorter + 1)},
      {"TrailingBytes", trailing, "bm25 idx has 1 bytes after the total length"},
      {"ConfigTag", Payload().u8(2).file(), "bm25 idx analyzer tag is 2, not 0 or 1"},
      {"LanguageTooLong", Payload().u8(1).u64(1000).file(), "bm25 idx truncated in language"},
      {"LanguageNotUtf8", Payload().u8(1).str("\xff").file(), "bm25 idx language is not valid UTF-8"},
      {"StopwordCountHuge", Payload().u8(1).str("none").u8(1).u64(~0ull).file(),
       "bm25 idx truncated in stopwords"},
      {"SplitFlag", Payload().u8(1).str("none").u8(0).u8(7).file(), "bm25 idx split flag is 7, not 0 or 1"},
      {"TermCountHuge", Payload().none_config().u64(1ull << 60).file(), "bm25 idx truncated in postings"},
      {"PostingCountHuge", Payload().none_config().u64(1).u64(7).u64(1ull << 61).u32(1).u32(1).file(),
       "bm25 idx truncated in postings"},
      {"NoPostings", Payload().none_config().u64(1).u64(7).u64(0).u64(0).u64(0).file(),
       "bm25 idx term 7 has no postings"},
      {"ZeroFrequency", Payload().none_config().u64(1).u64(7).u64(1).u32(3).u32(0).file(),
       "bm25 idx term 7 has a zero frequency"},
      {"SlotsDescending", Payload().none_config().u64(1).u64(7).u64(2).u32(5).u32(1).u32(3).u32(1).file(),
       "bm25 idx postings of term 7 are not in ascending slot order"},
      {"SlotRepeated", Payload().none_config().u64(1).u64(7).u64(2).u32(5).u32(1).u32(5).u32(1).file(),
       "bm25 idx postings of term 7 are not in ascending slot order"},
      {"TermRepeated",
       Payload().none_config().u64(2).u64(7).u64(1).u32(3).u32(1).u64(7).u64(1).u32(4).u32(1).file(),
       "bm25 idx term 7 appears twice"},
      {"LengthCountHuge", Payload().none_config().u64(0).u64(1ull << 62).file(),
       "bm25 idx truncated in document lengths"},
      {"ZeroLength", Payload().none_config().u64(0).u64(1).u32(3).u32(0).u64(0).file(),
       "bm25 idx slot 3 has length 0"},
      {"LengthRepeated", Payload().none_config().u64(0).u64(2).u32(3).u32(1).u32(3).u32(1).u64(2).file(),
       "bm25 idx slot 3 has two lengths"},
      {"NoTotal", Payload().none_config().u64(0).u64(0).file(), "bm25 idx truncated in total length"},
      {"PostingWithoutLength", Payload().none_config().u64(1).u64(7).u64(1).u32(3).u32(2).u64(0).u64(0).file(),
       "bm25 idx slot 3 has postings but no length"},
      // Past the largest slot with a length: the check must not read
      // beyond the slot-indexed lengths.
      {"PostingBeyondEveryLength", Payload().none_config().u64(1).u64(7).u64(1).u32(9).u32(2).u64(1).u32(3).u32(2).u64(2).file(),
       "bm25 idx slot 9 has postings but no length"},
      // Lengths are kept by slot: a slot number far beyond the documents
      // (a damaged one) would allocate gigabytes, so it is refused; the
      // bound is 2^20 + 64 slots per document.
      {"FarSlot",
       Payload().none_config().u64(1).u64(7).u64(1).u32(3).u32(2).u64(1).u32(4000000000u).u32(2).u64(2).file(),
       "bm25 idx slot 4000000000 lies far beyond its 1 documents"},
      {"SlotJustPastSpan",
       Payload().none_config().u64(1).u64(7).u64(1).u32(1048640).u32(2).u64(1).u32(1048640).u32(2).u64(2).file(),
       "bm25 idx slot 1048640 lies far beyond its 1 documents"},
      {"PostingsExceedLength",
       Payload().none_config().u64(1).u64(7).u64(1).u32(3).u32(5).u64(1).u32(3).u32(2).u64(2).file(),
       "bm25 idx slot 3 has length 2 but more postings"},
      {"LengthNotSumOfFrequencies",
       Payload().none_config().u64(1).u64(7).u64(1).u32(3).u32(2).u64(1).u32(3).u32(5).u64(5).file(),
       "bm25 idx slot 3 has length 5 but 2 postings"},
      {"LengthWithoutPostings", Payload().none_config().u64(0).u64(1).u32(3).u32(1).u64(1).file(),
       "bm25 idx slot 3 has length 1 but 0 postings"},
      {"TotalWrong", Payload().none_config().u64(1).u64(7).u64(1).u32(3).u32(2).u64(1).u32(3).u32(2).u64(9).file(),
       "bm25 idx total length 9 differs from the sum of lengths 2"},
  };
}

// Slot 3 and slot 1048639, the last of the 1048640 slots one document allows, both decode with
// their one posting and one length.
TEST(Bm25Damage, ValidBaseDecodes) {
  // The last slot within the span of one document is still accepted.
  for (uint32_t slot : {3u, 1048639u}) {
    auto decoded = decode_bm25_file(
        Payload().none_config().u64(1).u64(7).u64(1).u32(slot).u32(2).u64(1).u32(slot).u32(2).u64(2).file());
    ASSERT_TRUE(decoded.has_value()) << decoded.error().message;
    EXPECT_EQ(decoded->total_length, 2u);
    EXPECT_EQ(decoded->document_count, 1u);
    EXPECT_EQ(decoded->postings.find(7).size(), 1u);
  }
}

// Damage never fails the open. Each case is discarded with path + ": " + its reason and leaves an
// index with no documents and no terms.
TEST(Bm25Damage, EveryDamageIsDiscardedWithItsReason) {
  TempDir dir;
  std::string path = dir.file("bm25.idx");
  AnalyzerConfig none = config("none", std::nullopt, true);
  for (const auto& c : damage_cases()) {
    SCOPED_TRACE(c.name);
    // The same path is rewritten for each case; write_file truncates first, so no bytes of the
    // previous case remain.
    ASSERT_TRUE(write_file(path, c.file).has_value());
    Bm25OpenReport report;
    Bm25Index index = open_ok(path, none, &report);
    EXPECT_TRUE(report.file_found);
    ASSERT_TRUE(report.discarded.has_value());
    EXPECT_EQ(*report.discarded, path + ": " + c.message);
    EXPECT_EQ(index.document_count(), 0u);
    EXPECT_EQ(index.term_count(), 0u);
    EXPECT_TRUE(index.dirty());  // the next flush replaces the damaged file
  }
}

// Every prefix of a real file, and random byte changes: each either decodes
// to a consistent index or is discarded; none may crash or half-load.
TEST(Bm25Damage, TruncationsAndByteFlips) {
  TempDir dir;
  Bm25Index source = sample_index(dir.file("bm25.idx"));
  // Encoded in memory; the path given to sample_index is never written.
  std::string file = source.encode();
  // Every strict prefix, from 0 bytes up to one byte short of the file, loads as an empty index
  // rather than as an error.
  for (size_t n = 0; n < file.size(); ++n) {
    auto index = Bm25Index::load("p", std::string_view(file).substr(0, n), english());
    ASSERT_TRUE(index.has_value());
    EXPECT_EQ(index->document_count(), 0u) << n;
  }
  std::mt19937 rng(5);
  int decoded = 0;
  for (int trial = 0; trial < 5000; ++trial) {
    std::string damaged = file;
    // One to three flips per trial; XOR with a value from 1 to 255 changes the byte it hits.
    for (int flips = 1 + static_cast<int>(rng() % 3); flips > 0; --flips) {
      damaged[rng() % damaged.size()] ^= static_cast<char>(1 + rng() % 255);
    }
    Bm25OpenReport report;
    auto index = Bm25Index::load("p", damaged, english(), &report);
    ASSERT_TRUE(index.has_value());
    // Discarded files give empty indexes and are skipped; only files that still decode are
    // exercised further.
    if (index->document_count() == 0) continue;
    ++decoded;
    // Whatever survived is usable: searches and removals keep the invariants.
    index->search_text("running shoes walk", 10);
    // Slots are gathered first because remove_document changes the postings being walked.
    std::vector<uint32_t> slots;
    for (const auto& [key, list] : index->postings()) {
      for (const auto& p : list) slots.push_back(p.slot);
    }
    for (uint32_t slot : slots) index->remove_document(slot);
    // With every slot that has postings removed, no term and no length may remain; a length left
    // without postings would keep total_length above zero.
    EXPECT_EQ(index->term_count(), 0u);
    EXPECT_EQ(index->total_length(), 0u);
  }
  // Flips inside term keys (and slots permuted consistently) still decode.
  EXPECT_GT(decoded, 0);
}

}  // namespace
}  // namespace lumora
