/*
 * Tests SlotFile, a file of fixed-stride records that is memory-mapped and grows in whole steps of
 * kSlotGrowth slots, along with the helpers fit_slot_file and check_store_ready. The tests cover
 * push and reserve growth, trimming with truncate_to, and clear unmapping and emptying the file.
 * They also check that a reopened file derives capacity and len from its size, that out-of-range
 * or wrapping slot access throws InternalError, and that overflowing or OS-refused growth leaves
 * the old mapping intact. The fixture cases check how a slot file is reconciled with a slot count
 * and a backend copy, and how check_store_ready reports a closed database or files that back too
 * few bytes.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstring>
#include <limits>
#include <string>

#include "storage/slot_file.h"
#include "storage/storage_backend.h"
#include "test_support.h"
#include "util/file_io.h"

namespace lumora {
namespace {

using testing_support::FileSizeLimit;
using testing_support::TempDir;

// Records a test failure when the size cannot be read and returns 0, so the calling test keeps
// running and fails on its next comparison.
uint64_t size_of(const std::string& path) {
  auto s = file_size(path);
  EXPECT_TRUE(s.has_value());
  return s.value_or(0);
}

// Uses EXPECT rather than ASSERT because gtest's fatal assertions cannot be used in a function
// that returns a value; the open error's message is attached to the failure.
SlotFile open_or_die(const std::string& path, uint64_t stride) {
  auto f = SlotFile::open(path, stride);
  EXPECT_TRUE(f.has_value()) << f.error().message;
  return std::move(*f);
}

// Sets every byte of the slot through its mutable span, so later reads at any offset within the
// slot can tell which marker was written there.
void fill(SlotFile& f, uint64_t slot, uint8_t value) {
  auto bytes = f.slot_mut(slot);
  std::memset(bytes.data(), value, bytes.size());
}

TEST(SlotFile, GrowsInStepsAndTrimsToExactSize) {
  TempDir dir;
  const std::string path = dir.file("live_codes.bin");
  constexpr uint64_t stride = 5;
  {
    SlotFile f = open_or_die(path, stride);
    EXPECT_EQ(f.capacity(), 0u);
    EXPECT_FALSE(f.is_mapped());

    // push hands out indices in order from 0, and the first push maps one whole step at once.
    for (uint64_t i = 0; i < kSlotGrowth; ++i) {
      auto slot = f.push();
      ASSERT_TRUE(slot.has_value()) << slot.error().message;
      ASSERT_EQ(*slot, i);
    }
    // After exactly one step the file holds kSlotGrowth records of 5 bytes each, with no spare
    // bytes.
    EXPECT_EQ(size_of(path), kSlotGrowth * stride);
    fill(f, 0, 0xA1);
    fill(f, kSlotGrowth - 1, 0xA2);

    // The next slot costs exactly one more step, and the records written
    // before the remap are still there.
    ASSERT_EQ(f.push().value(), kSlotGrowth);
    EXPECT_EQ(f.capacity(), 2 * kSlotGrowth);
    EXPECT_EQ(size_of(path), 2 * kSlotGrowth * stride);
    // Offset 4 is the last byte of a 5-byte slot, so this checks that the whole record survived
    // the remap.
    EXPECT_EQ(f.slot(0)[4], 0xA1);
    EXPECT_EQ(f.slot(kSlotGrowth - 1)[0], 0xA2);
    // A grown slot reads as zeros until written.
    for (uint8_t b : f.slot(kSlotGrowth)) EXPECT_EQ(b, 0);
    fill(f, kSlotGrowth, 0xA3);

    // Trims the two-step file down to the slots in use, so capacity, len and file size all become
    // kSlotGrowth + 1 slots, or (kSlotGrowth + 1) * 5 bytes.
    ASSERT_TRUE(f.truncate_to(kSlotGrowth + 1).has_value());
    EXPECT_EQ(size_of(path), (kSlotGrowth + 1) * stride);
    EXPECT_EQ(f.capacity(), kSlotGrowth + 1);
    EXPECT_EQ(f.len(), kSlotGrowth + 1);
    ASSERT_TRUE(f.flush().has_value());
  }
  // The first SlotFile was closed at the end of the block; reopening derives capacity and len from
  // file size divided by stride.
  SlotFile again = open_or_die(path, stride);
  EXPECT_EQ(again.capacity(), kSlotGrowth + 1);
  EXPECT_EQ(again.len(), kSlotGrowth + 1);
  EXPECT_EQ(again.slot(0)[0], 0xA1);
  EXPECT_EQ(again.slot(kSlotGrowth)[2], 0xA3);
}

TEST(SlotFile, FlushedRecordsAreInTheFileAndClearEmptiesIt) {
  TempDir dir;
  const std::string path = dir.file("live_vectors.bin");
  SlotFile f = open_or_die(path, 3);
  for (uint8_t i = 0; i < 4; ++i) {
    uint64_t slot = f.push().value();
    fill(f, slot, static_cast<uint8_t>(0x10 + i));
  }
  ASSERT_TRUE(f.flush().has_value());
  auto bytes = read_file(path).value();
  // Only four slots are filled, but the file is one whole growth step of 3-byte slots long.
  ASSERT_EQ(bytes.size(), kSlotGrowth * 3);
  // Four slots of stride 3 give 12 bytes, each slot holding its own marker value.
  EXPECT_EQ(bytes.substr(0, 12), std::string("\x10\x10\x10\x11\x11\x11\x12\x12\x12\x13\x13\x13"));

  // clear unmaps the file and cuts it to zero bytes, so all later access has no mapping.
  ASSERT_TRUE(f.clear().has_value());
  EXPECT_FALSE(f.is_mapped());
  EXPECT_EQ(f.capacity(), 0u);
  EXPECT_EQ(f.len(), 0u);
  EXPECT_EQ(size_of(path), 0u);
  EXPECT_TRUE(f.flush().has_value());  // nothing to sync while unmapped
  EXPECT_THROW(f.slot(0), InternalError);

  // Slots start from 0 again on zeroed records.
  ASSERT_EQ(f.push().value(), 0u);
  for (uint8_t b : f.slot(0)) EXPECT_EQ(b, 0);
}

// Capacity is the file size divided by the stride, rounded down, and is 0 for a zero stride. The
// file is mapped only when capacity is above 0. For example, 10 bytes at stride 4 gives 2 slots,
// yet all 10 bytes are mapped.
TEST(SlotFile, OpenDerivesCapacityFromTheFileSize) {
  struct Case {
    uint64_t size, stride, capacity;
    bool mapped;
  };
  const Case cases[] = {
      {0, 4, 0, false},   // empty file
      {3, 4, 0, false},   // shorter than one slot: opened, not mapped
      {4, 4, 1, true},    // exactly one slot
      {10, 4, 2, true},   // two slots and two stray bytes
      {10, 0, 0, false},  // no stride, no slots
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "size=" << c.size << " stride=" << c.stride);
    TempDir dir;
    const std::string path = dir.file("f.bin");
    ASSERT_TRUE(write_file(path, std::string(c.size, '\x07')).has_value());
    SlotFile f = open_or_die(path, c.stride);
    EXPECT_EQ(f.capacity(), c.capacity);
    // On open every whole slot in the file counts as in use, so len equals capacity.
    EXPECT_EQ(f.len(), c.capacity);
    EXPECT_EQ(f.is_mapped(), c.mapped);
    EXPECT_EQ(f.mapped_bytes(), c.mapped ? c.size : 0);
    // The stray bytes past the last whole slot are mapped but no slot reaches them.
    EXPECT_THROW(f.slot(c.capacity), InternalError);
    // Running open against short or odd-sized files must leave their length untouched.
    EXPECT_EQ(size_of(path), c.size) << "open must not change the file";
  }
}

TEST(SlotFile, AccessOutsideTheMappingIsAnInternalFault) {
  TempDir dir;
  SlotFile f = open_or_die(dir.file("f.bin"), 8);
  try {
    f.slot(0);
    FAIL() << "unmapped access must throw";
  } catch (const InternalError& e) {
    EXPECT_NE(std::string(e.what()).find("mmap not initialized"), std::string::npos) << e.what();
  }
  f.push().value();
  EXPECT_NO_THROW(f.slot(kSlotGrowth - 1));
  // slots(first, count) spans count * stride bytes, here the whole first step.
  EXPECT_EQ(f.slots(0, kSlotGrowth).size(), kSlotGrowth * 8);
  EXPECT_THROW(f.slot(kSlotGrowth), InternalError);
  EXPECT_THROW(f.slot_mut(kSlotGrowth), InternalError);
  // The range starts at the last slot and asks for two, so it runs one slot past the mapping.
  EXPECT_THROW(f.slots(kSlotGrowth - 1, 2), InternalError);
  // Offsets that wrap around 64 bits must not pass for small ones.
  EXPECT_THROW(f.slot(uint64_t{1} << 61), InternalError);
  EXPECT_THROW(f.slots(1, std::numeric_limits<uint64_t>::max()), InternalError);
  // set_len may not claim more slots than the mapping holds.
  EXPECT_THROW(f.set_len(kSlotGrowth + 1), InternalError);
}

// With a 2^52-byte stride, the byte size of one growth step exceeds the largest file size. push
// fails and leaves capacity and mapping as they were.
TEST(SlotFile, RefusesSizesThatOverflow) {
  TempDir dir;
  const std::string path = dir.file("f.bin");
  SlotFile f = open_or_die(path, uint64_t{1} << 52);
  auto slot = f.push();
  ASSERT_FALSE(slot.has_value());
  EXPECT_NE(slot.error().message.find("exceed the largest possible file size"), std::string::npos)
      << slot.error().message;
  EXPECT_EQ(f.capacity(), 0u);
  EXPECT_FALSE(f.is_mapped());
  // 2^20 slots of 2^52 bytes is 2^72 bytes, which does not fit in 64 bits, so the truncate is
  // refused and the file stays empty.
  EXPECT_FALSE(f.truncate_to(uint64_t{1} << 20).has_value());
  EXPECT_EQ(size_of(path), 0u);
}

TEST(SlotFile, FailedGrowKeepsTheOldMappingAndCapacity) {
  TempDir dir;
  const std::string path = dir.file("f.bin");
  SlotFile f = open_or_die(path, 2);
  for (uint64_t i = 0; i < kSlotGrowth; ++i) f.push().value();
  fill(f, 7, 0x5A);
  {
    // The file is kSlotGrowth * 2 bytes and the next step would double it. A limit one byte above
    // the current size therefore lets existing writes stand but blocks any growth while it is in
    // scope.
    FileSizeLimit limit(kSlotGrowth * 2 + 1);
    auto grown = f.push();
    ASSERT_FALSE(grown.has_value());
    EXPECT_NE(grown.error().message.find("(os error 27)"), std::string::npos) << grown.error().message;
    // reserve(1) asks for one slot beyond len, which needs the same blocked step and fails with
    // the same OS error message.
    auto reserved = f.reserve(1);
    ASSERT_FALSE(reserved.has_value());
    EXPECT_EQ(reserved.error().message, grown.error().message);
  }
  // Searches and deletions keep working on the slots already written.
  EXPECT_TRUE(f.is_mapped());
  EXPECT_EQ(f.capacity(), kSlotGrowth);
  EXPECT_EQ(f.len(), kSlotGrowth);
  EXPECT_EQ(f.slot(7)[0], 0x5A);
  EXPECT_EQ(size_of(path), kSlotGrowth * 2);
  // A failed grow leaves the store usable, since check_store_ready still sees enough mapped bytes
  // for the slots in use.
  EXPECT_TRUE(check_store_ready(false, dir.path(), kSlotGrowth, f, nullptr).has_value());

  // The next push tries again and succeeds; nothing was lost.
  ASSERT_EQ(f.push().value(), kSlotGrowth);
  EXPECT_EQ(f.slot(7)[1], 0x5A);
  EXPECT_EQ(size_of(path), 2 * kSlotGrowth * 2);
}

// reserve(n) makes room for n slots beyond len, rounded up to whole steps. With len 1, kSlotGrowth
// - 1 more fits; kSlotGrowth more needs one step; 2 * kSlotGrowth + 1 more needs a third step.
// None of this changes len.
TEST(SlotFile, ReserveGrowsInStepsSoThatPushesNeedNoGrowth) {
  TempDir dir;
  const std::string path = dir.file("f.bin");
  SlotFile f = open_or_die(path, 2);
  ASSERT_TRUE(f.reserve(0).has_value());
  EXPECT_EQ(f.capacity(), 0u);
  f.push().value();
  ASSERT_TRUE(f.reserve(kSlotGrowth - 1).has_value());
  EXPECT_EQ(f.capacity(), kSlotGrowth);  // already room
  ASSERT_TRUE(f.reserve(kSlotGrowth).has_value());
  EXPECT_EQ(f.capacity(), 2 * kSlotGrowth);  // one more step covers it
  ASSERT_TRUE(f.reserve(2 * kSlotGrowth + 1).has_value());
  EXPECT_EQ(f.capacity(), 3 * kSlotGrowth);
  EXPECT_EQ(f.len(), 1u);
  EXPECT_TRUE(f.is_mapped());
  EXPECT_EQ(size_of(path), 3 * kSlotGrowth * 2);
}

class FitSlotFileTest : public ::testing::Test {
 protected:
  static constexpr uint64_t kStride = 4;

  // Each test starts with a local file of 3 slots of 4 'L' bytes.
  void SetUp() override {
    path_ = dir_.file("live_codes.bin");
    ASSERT_TRUE(write_file(path_, std::string(3 * kStride, 'L')).has_value());
  }

  // Builds the corruption text with both slot counts and their byte sizes at kStride bytes per
  // slot.
  std::string expected_message(uint64_t capacity, uint64_t slots) const {
    return "corrupt store at " + dir_.path() + ": live_codes.bin holds " + std::to_string(capacity) +
           " slots (" + std::to_string(capacity * kStride) + " bytes) but live_ids.bin references " +
           std::to_string(slots) + " slots (" + std::to_string(slots * kStride) + " bytes at 4 "
           "bytes/slot). The file was truncated or lost - restore it from a backup or re-ingest this "
           "collection.";
  }

  TempDir dir_;
  TempDir remote_;  // a second backend root standing in for remote storage
  std::string path_;
};

// Two referenced slots in a 3-slot file: capacity stays 3, and len drops to 2, so the third slot
// is reused rather than the file growing.
TEST_F(FitSlotFileTest, SpareSlotsAfterACrashAreNotInUse) {
  SlotFile f = open_or_die(path_, kStride);
  LocalBackend backend(dir_.path());
  ASSERT_TRUE(fit_slot_file(f, dir_.path(), 2, backend).has_value());
  EXPECT_EQ(f.capacity(), 3u);
  EXPECT_EQ(f.len(), 2u);
  EXPECT_EQ(f.push().value(), 2u);  // the spare slot is handed out next
}

TEST_F(FitSlotFileTest, ShortFileWithoutALongerCopyFailsOpen) {
  SlotFile f = open_or_die(path_, kStride);
  LocalBackend local(dir_.path());  // the local file itself: just as short
  // The file holds 3 slots but 5 are referenced, and the backend copy is the same short file, so
  // nothing can restore it.
  auto st = fit_slot_file(f, dir_.path(), 5, local);
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error().message, expected_message(3, 5));

  // A backend copy that is also short does not help either.
  ASSERT_TRUE(write_file(remote_.file("live_codes.bin"), std::string(4 * kStride, 'R')).has_value());
  LocalBackend remote(remote_.path());
  st = fit_slot_file(f, dir_.path(), 5, remote);
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error().message, expected_message(3, 5));
  EXPECT_EQ(size_of(path_), 3 * kStride) << "a short copy must not replace the local file";
}

TEST_F(FitSlotFileTest, ShortFileIsRestoredFromALongerBackendCopy) {
  SlotFile f = open_or_die(path_, kStride);
  ASSERT_TRUE(write_file(remote_.file("live_codes.bin"), std::string(6 * kStride, 'R')).has_value());
  LocalBackend remote(remote_.path());
  // The 6-slot remote copy covers the 5 slots needed. It replaces the local file, and the result
  // is remapped with capacity 6 and len 5.
  ASSERT_TRUE(fit_slot_file(f, dir_.path(), 5, remote).has_value());
  EXPECT_EQ(f.capacity(), 6u);
  EXPECT_EQ(f.len(), 5u);
  EXPECT_EQ(f.slot(4)[0], 'R');
  EXPECT_EQ(read_file(path_).value(), std::string(6 * kStride, 'R'));
}

TEST(SlotFileStoreReady, ReportsClosedAndShortFiles) {
  TempDir dir;
  SlotFile codes = open_or_die(dir.file("live_codes.bin"), 10);
  SlotFile raw = open_or_die(dir.file("live_vectors.bin"), 6);
  for (int i = 0; i < 3; ++i) {
    codes.push().value();
    raw.push().value();
  }
  EXPECT_TRUE(check_store_ready(false, dir.path(), 3, codes, &raw).has_value());

  // With the closed flag set, the call fails on that alone, before any file is checked.
  auto closed = check_store_ready(true, dir.path(), 3, codes, &raw);
  ASSERT_FALSE(closed.has_value());
  EXPECT_EQ(closed.error().message, "database is closed: reopen it before running queries");

  const std::string tail =
      " The file was truncated or lost - restore it from a backup or re-ingest this collection.";
  ASSERT_TRUE(raw.clear().has_value());
  // After clear the raw file maps 0 bytes, while 3 slots of stride 6 need 18.
  auto no_raw = check_store_ready(false, dir.path(), 3, codes, &raw);
  ASSERT_FALSE(no_raw.has_value());
  EXPECT_EQ(no_raw.error().message, "corrupt store at " + dir.path() +
                                        ": live_vectors.bin maps 0 bytes but 3 slots require 18 "
                                        "bytes." + tail);
  // Without raw vectors the raw file is not looked at.
  EXPECT_TRUE(check_store_ready(false, dir.path(), 3, codes, nullptr).has_value());

  // A code file cut short under the live mapping is reported by what the
  // file still backs, before any scan can touch the missing pages.
  ASSERT_EQ(::truncate(dir.file("live_codes.bin").c_str(), 25), 0);
  // The mapping still spans a whole step, but the check measures what the file itself backs. Three
  // slots of stride 10 need 30 bytes and the file now has 25.
  auto cut = check_store_ready(false, dir.path(), 3, codes, nullptr);
  ASSERT_FALSE(cut.has_value());
  EXPECT_EQ(cut.error().message, "corrupt store at " + dir.path() +
                                     ": live_codes.bin maps 25 bytes but 3 slots require 30 bytes." +
                                     tail);
}

}  // namespace
}  // namespace lumora
