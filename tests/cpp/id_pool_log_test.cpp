#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

#include "storage/id_pool.h"
#include "storage/id_pool_log.h"
#include "storage/storage_backend.h"
#include "test_support.h"
#include "util/byte_io.h"
#include "util/crc32.h"
#include "util/file_io.h"

namespace lumora {
namespace {

using testing_support::TempDir;

// A database directory's pool files, driven the way the engine drives them.
struct PoolDir {
  TempDir dir;
  LocalBackend backend{dir.path()};
  IdPool pool;
  IdPoolFiles files{dir.path()};

  PoolDir() {
    EXPECT_TRUE(persist_id_pool(IdPool(), dir.path(), backend).has_value());
    EXPECT_TRUE(files.load(pool).has_value());
  }

  // Steps separated by spaces: "+x" inserts x, "-x" deletes it, "F" is a
  // periodic flush, "S" one that writes the snapshot (close).
  void run(std::string_view steps) {
    std::istringstream in{std::string(steps)};
    std::string step;
    while (in >> step) {
      if (step[0] == '+') {
        ASSERT_TRUE(pool.insert(step.substr(1)).has_value());
      } else if (step[0] == '-') {
        ASSERT_TRUE(pool.remove(step.substr(1)).has_value()) << step;
      } else {
        auto mode = step == "S" ? IdPoolFiles::Mode::kSnapshot : IdPoolFiles::Mode::kDelta;
        auto st = files.persist(pool, backend, mode);
        ASSERT_TRUE(st.has_value()) << st.error().message;
      }
    }
  }

  // What an open finds: live_ids.bin with the log applied.
  IdPool reopen() {
    auto loaded = load_id_pool(dir.path(), backend);
    EXPECT_TRUE(loaded.has_value() && loaded->has_value());
    IdPool back = std::move(**loaded);
    IdPoolFiles reopened(dir.path());
    EXPECT_TRUE(reopened.load(back).has_value());
    return back;
  }

  std::string log_path() const { return dir.file(kIdPoolLogName); }
};

void expect_same(const IdPool& want, const IdPool& got) {
  ASSERT_EQ(got.slot_count(), want.slot_count());
  EXPECT_EQ(got.alive_count(), want.alive_count());
  EXPECT_EQ(got.is_dense(), want.is_dense());
  for (uint32_t s = 0; s < want.slot_count(); ++s) {
    EXPECT_EQ(got.id_bytes(s), want.id_bytes(s)) << "slot " << s;
    EXPECT_EQ(got.is_alive(s), want.is_alive(s)) << "slot " << s;
  }
  for (const auto& [id, slot] : want.live_entries()) EXPECT_EQ(got.lookup(id), std::optional<uint32_t>(slot)) << id;
}

struct Scenario {
  const char* name;
  const char* steps;
};

class PoolLogScenario : public testing::TestWithParam<Scenario> {};

// Whatever happened between periodic flushes, live_ids.bin and the log give
// back the pool as the last flush left it, slot for slot.
TEST_P(PoolLogScenario, ReopenGivesThePoolOfTheLastFlush) {
  PoolDir d;
  // A first snapshot of four slots, so that the flushes below fit in the log.
  d.run("+s0 +s1 +s2 +s3 F");
  d.run(GetParam().steps);
  EXPECT_TRUE(path_exists(d.log_path())) << "the flushes were meant to be logged";
  expect_same(d.pool, d.reopen());
}

INSTANTIATE_TEST_SUITE_P(
    IdPoolLog, PoolLogScenario,
    testing::Values(Scenario{"inserts_over_flushes", "+a F +b +c F"},
                    Scenario{"deletion_of_a_flushed_id", "-s1 F"},
                    Scenario{"deleted_and_written_again_between_flushes", "-s2 +s2 F"},
                    Scenario{"written_and_deleted_between_flushes", "+a -a F"},
                    Scenario{"deleted_again_after_its_second_write", "-s0 F +s0 F -s0 F"},
                    Scenario{"flush_without_changes", "F +a F F"}),
    [](const testing::TestParamInfo<Scenario>& info) { return std::string(info.param.name); });

TEST(IdPoolLog, DenseIdsStayDenseThroughTheLog) {
  PoolDir d;
  d.run("+id-0 +id-1 +id-2 F +id-3 F -id-1 F");
  IdPool back = d.reopen();
  EXPECT_TRUE(back.is_dense());
  expect_same(d.pool, back);
}

// The log never names more slots than the snapshot holds: past that, the
// flush rewrites live_ids.bin and removes the log.
TEST(IdPoolLog, SnapshotReplacesTheLogOnceItOutgrowsIt) {
  PoolDir d;
  d.run("+a +b +c +d F");  // nothing known yet: a snapshot of 4 slots
  EXPECT_FALSE(path_exists(d.log_path()));
  d.run("+e +f F +g +h F");  // 4 changes logged
  ASSERT_TRUE(path_exists(d.log_path()));
  EXPECT_EQ(IdPool::decode(read_file(d.dir.file("live_ids.bin")).value())->slot_count(), 4u);
  d.run("+i F");  // a fifth would outgrow it
  EXPECT_FALSE(path_exists(d.log_path()));
  EXPECT_EQ(IdPool::decode(read_file(d.dir.file("live_ids.bin")).value())->slot_count(), 9u);
  d.run("-a +j F");
  EXPECT_TRUE(path_exists(d.log_path()));
  d.run("S");  // close: one full snapshot, nothing to replay
  EXPECT_FALSE(path_exists(d.log_path()));
  expect_same(d.pool, d.reopen());
}

// A pool log of three flushes over a snapshot of four slots, with what each
// flush left, for the damage cases.
struct ThreeFlushes {
  PoolDir d;
  IdPoolSnapshotTag tag;
  IdPool base;
  std::vector<IdPool> after;  // the pool after each flush
  std::vector<uint64_t> ends;  // where each record ends in the log
  std::string log;

  ThreeFlushes() {
    d.run("+a +b +c +d F");
    base = d.reopen();
    tag = IdPoolSnapshotTag{read_file(d.dir.file("live_ids.bin")).value().size(), 4, 4};
    for (const char* steps : {"+e F", "-a F", "+a F"}) {
      d.run(steps);
      after.push_back(d.reopen());
      ends.push_back(file_size(d.log_path()).value());
    }
    log = read_file(d.log_path()).value();
  }
};

TEST(IdPoolLog, ReplayStopsAtTheLastGoodRecord) {
  ThreeFlushes f;
  struct Case {
    const char* name;
    std::string bytes;
    uint64_t records;
    const char* damage;
    uint64_t good_bytes;
  };
  std::string flipped = f.log;
  flipped[f.ends[0] + 6] ^= 0x40;  // inside the second record's payload
  std::string replayed_twice = f.log.substr(0, f.ends[0]) + f.log.substr(32, f.ends[0] - 32);
  std::string other_version = f.log;
  other_version[4] = 2;
  const std::vector<Case> cases = {
      {"intact", f.log, 3, "", f.ends[2]},
      {"torn last record", f.log.substr(0, f.log.size() - 3), 2, "cut short", f.ends[1]},
      {"torn length of a record", f.log.substr(0, f.ends[1] + 2), 2, "cut short", f.ends[1]},
      {"flipped payload bit", flipped, 1, "checksum does not match", f.ends[0]},
      {"record applied twice", replayed_twice, 1, "starts at slot 4 but the pool holds 5 slots", f.ends[0]},
      {"torn header", f.log.substr(0, 20), 0, "header that is cut short", 0},
      {"wrong magic", "LMIX" + f.log.substr(4), 0, "instead of the magic", 0},
      {"other version", other_version, 0, "has version 2", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    IdPool pool = f.base;
    IdPoolLogReplay r = replay_id_pool_log(c.bytes, f.tag, pool);
    EXPECT_FALSE(r.stale);
    EXPECT_EQ(r.records, c.records);
    if (*c.damage == '\0') {
      EXPECT_EQ(r.damage, "");
    } else {
      EXPECT_NE(r.damage.find(c.damage), std::string::npos) << r.damage;
    }
    expect_same(c.records == 0 ? f.base : f.after[c.records - 1], pool);
    EXPECT_EQ(r.good_bytes, c.good_bytes);
  }
}

// A crash after a new live_ids.bin was renamed into place and before the log
// was removed leaves a log of the old snapshot, already folded in.
TEST(IdPoolLog, LogOfAnOlderSnapshotIsIgnored) {
  ThreeFlushes f;
  f.d.run("S");
  ASSERT_TRUE(write_file(f.d.log_path(), f.log).has_value());
  IdPool back = f.d.reopen();
  expect_same(f.d.pool, back);

  IdPoolSnapshotTag now{read_file(f.d.dir.file("live_ids.bin")).value().size(), back.slot_count(),
                        back.alive_count()};
  IdPoolLogReplay r = replay_id_pool_log(f.log, now, back);
  EXPECT_TRUE(r.stale);
  EXPECT_EQ(r.records, 0u);
  EXPECT_EQ(r.damage, "");
}

// After a damaged tail, the next flush's record goes where the good records
// end; appended after the damage, no replay would ever reach it.
TEST(IdPoolLog, AppendAfterADamagedTailCutsItOff) {
  ThreeFlushes f;
  PoolDir& d = f.d;
  ASSERT_TRUE(write_file(d.log_path(), f.log + std::string("\x09\x00\x00", 3)).has_value());
  // An open: the snapshot, then the log up to its damage.
  d.pool = std::move(**load_id_pool(d.dir.path(), d.backend));
  d.files = IdPoolFiles(d.dir.path());
  ASSERT_TRUE(d.files.load(d.pool).has_value());
  d.run("+z F");
  EXPECT_EQ(read_file(d.log_path()).value().substr(0, f.log.size()), f.log);
  IdPool back = d.reopen();
  expect_same(d.pool, back);
  EXPECT_TRUE(back.lookup("z").has_value());
}

std::string framed(std::string_view payload) {
  std::string length;
  put_le<uint32_t>(length, static_cast<uint32_t>(payload.size()));
  std::string out = length + std::string(payload);
  put_le<uint32_t>(out, frame_crc32(length, payload));
  return out;
}

// A record is checked whole before any of it is applied.
TEST(IdPoolLog, RecordThatDoesNotFitChangesNothing) {
  IdPool pool;
  ASSERT_TRUE(pool.insert("a").has_value());
  ASSERT_TRUE(pool.insert("b").has_value());
  const IdPoolSnapshotTag tag{100, 2, 2};
  auto payload = [](uint32_t first, std::vector<uint32_t> removed, std::vector<std::pair<std::string, uint8_t>> added) {
    std::string p;
    put_le<uint32_t>(p, first);
    put_le<uint32_t>(p, static_cast<uint32_t>(removed.size()));
    for (uint32_t s : removed) put_le(p, s);
    put_le<uint32_t>(p, static_cast<uint32_t>(added.size()));
    for (const auto& [id, alive] : added) {
      put_le<uint16_t>(p, static_cast<uint16_t>(id.size()));
      p += id;
      put_le<uint8_t>(p, alive);
    }
    return p;
  };
  struct Case {
    const char* name;
    std::string payload;
    const char* damage;
  };
  const std::vector<Case> cases = {
      {"adds an ID alive elsewhere", payload(2, {0}, {{"c", 1}, {"b", 1}}), "adds ID \"b\", which is already alive"},
      {"adds one ID twice", payload(2, {}, {{"c", 1}, {"c", 1}}), "adds ID \"c\", which is already alive"},
      {"deletes a slot twice", payload(2, {0, 0}, {}), "deletes slot 0, which is not alive"},
      {"deletes a slot it does not hold", payload(2, {7}, {}), "deletes slot 7, which is not alive"},
      {"bad alive byte", payload(2, {}, {{"c", 2}}), "alive byte 2"},
      {"trailing bytes", payload(2, {}, {}) + "x", "1 trailing bytes"},
      {"count past the end", payload(2, {}, {}).substr(0, 8) + std::string("\xff\xff\x00\x00", 4), "cut short"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    IdPool copy = pool;
    IdPoolLogReplay r = replay_id_pool_log(id_pool_log_header(tag) + framed(c.payload), tag, copy);
    EXPECT_EQ(r.records, 0u);
    EXPECT_NE(r.damage.find(c.damage), std::string::npos) << r.damage;
    expect_same(pool, copy);
  }
  // The same deletion with an ID that is free after it applies.
  IdPool copy = pool;
  IdPoolLogReplay r = replay_id_pool_log(id_pool_log_header(tag) + framed(payload(2, {1}, {{"b", 1}})), tag, copy);
  EXPECT_EQ(r.damage, "");
  EXPECT_EQ(copy.lookup("b"), std::optional<uint32_t>(2));
  EXPECT_FALSE(copy.is_alive(1));
}

}  // namespace
}  // namespace lumora
