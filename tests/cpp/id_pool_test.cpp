#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>
#include <zstd.h>

#include <map>
#include <random>
#include <string>
#include <vector>

#include "storage/id_pool.h"
#include "storage/storage_backend.h"
#include "test_support.h"
#include "util/byte_io.h"
#include "util/file_io.h"
#include "util/fnv1a.h"
#include "util/format.h"

namespace lumora {
namespace {

using testing_support::TempDir;

IdPool pool_of(std::initializer_list<std::string_view> ids) {
  IdPool pool;
  for (auto id : ids) EXPECT_TRUE(pool.insert(id).has_value());
  return pool;
}

IdPool round_trip(const IdPool& pool) {
  auto back = IdPool::decode(pool.encode());
  EXPECT_TRUE(back.has_value()) << back.error().message;
  return back.has_value() ? std::move(*back) : IdPool();
}

std::string sparse_record(std::string_view bytes, const std::vector<uint32_t>& offsets,
                          const std::vector<uint16_t>& lens, const std::vector<uint8_t>& alive,
                          const std::vector<uint64_t>* hashes = nullptr) {
  std::string out;
  put_bytes(out, bytes);
  put_le<uint64_t>(out, offsets.size());
  for (auto o : offsets) put_le(out, o);
  put_le<uint64_t>(out, lens.size());
  for (auto l : lens) put_le(out, l);
  if (hashes != nullptr) {
    put_le<uint64_t>(out, hashes->size());
    for (auto h : *hashes) put_le(out, h);
  }
  put_le<uint64_t>(out, alive.size());
  for (auto a : alive) out.push_back(static_cast<char>(a));
  return out;
}

std::string with_magic(std::string_view magic7, std::string_view body) {
  std::string out(magic7);
  out.push_back('\0');
  out.append(body);
  return out;
}

TEST(IdPool, FnvIsTheStandard64BitFnv1a) {
  EXPECT_EQ(fnv1a64(""), 0xcbf29ce484222325ull);
  EXPECT_EQ(fnv1a64("a"), 0xaf63dc4c8601ec8cull);
  EXPECT_EQ(fnv1a64("foobar"), 0x85944171f73967e8ull);
  EXPECT_EQ(fnv1a64("\xff"), 0xaf64724c8602eb6eull);  // bytes are unsigned
}

TEST(IdPool, InsertLookupRemoveAndReinsert) {
  IdPool pool = pool_of({"a", "b", "c"});
  EXPECT_EQ(pool.insert("b").value(), 1u) << "an alive ID keeps its slot";
  EXPECT_EQ(pool.slot_count(), 3u);

  EXPECT_EQ(pool.remove("b"), std::optional<uint32_t>(1));
  EXPECT_EQ(pool.remove("b"), std::nullopt);
  EXPECT_EQ(pool.lookup("b"), std::nullopt);
  EXPECT_EQ(pool.id_of(1), std::nullopt);
  EXPECT_EQ(pool.alive_count(), 2u);

  // A deleted ID comes back in a new slot; its old slot is never reused.
  EXPECT_EQ(pool.insert("b").value(), 3u);
  EXPECT_EQ(pool.lookup("b"), std::optional<uint32_t>(3));
  EXPECT_EQ(pool.live_slots(), (std::vector<uint32_t>{0, 2, 3}));
  using Entries = std::vector<std::pair<std::string, uint32_t>>;
  EXPECT_EQ(pool.live_entries(), (Entries{{"a", 0}, {"c", 2}, {"b", 3}}));
  EXPECT_EQ(pool.id_of(3), std::optional<std::string>("b"));
  EXPECT_EQ(pool.id_of(4), std::nullopt);
  EXPECT_EQ(pool.alive_count(), 3u);
}

TEST(IdPool, IdLengthLimit) {
  IdPool pool;
  std::string longest(65535, 'x');
  EXPECT_EQ(pool.insert(longest).value(), 0u);
  std::string too_long(65536, 'y');
  auto r = pool.insert(too_long);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().message, "id is too long (65536 bytes, max 65535)");
  EXPECT_EQ(pool.slot_count(), 1u);
  EXPECT_EQ(round_trip(pool).lookup(longest), std::optional<uint32_t>(0));
}

TEST(IdPool, DenseFormForGeneratedIds) {
  IdPool pool = pool_of({"id-0", "id-1", "id-2"});
  EXPECT_TRUE(pool.is_dense());
  std::string file = pool.encode();
  EXPECT_EQ(file, std::string("LMID2D1\0\x03\0\0\0\x01\0\0\0\0\0\0\0\x07", 21));

  // Deleting the middle ID keeps the dense form; its bit is cleared.
  pool.remove("id-1");
  EXPECT_TRUE(pool.is_dense());
  IdPool back = round_trip(pool);
  EXPECT_TRUE(back.is_dense());
  EXPECT_EQ(back.slot_count(), 3u);
  EXPECT_EQ(back.lookup("id-1"), std::nullopt);
  EXPECT_EQ(back.lookup("id-2"), std::optional<uint32_t>(2));
  EXPECT_EQ(back.alive_count(), 2u);

  // Any other ID ends the dense form, and the next encode is sparse.
  pool.insert("x").value();
  EXPECT_FALSE(pool.is_dense());
  EXPECT_EQ(pool.encode().substr(0, 8), std::string("LMID2S1\0", 8));
  IdPool sparse = round_trip(pool);
  EXPECT_FALSE(sparse.is_dense());
  EXPECT_EQ(sparse.lookup("x"), std::optional<uint32_t>(3));
  EXPECT_EQ(sparse.lookup("id-0"), std::optional<uint32_t>(0));
}

TEST(IdPool, OnlyTheCanonicalDecimalFormIsDense) {
  const std::string odd_ids[] = {"id-01", "id-+1", "id-1 ", "ID-1", "id-", std::string("id-1\0", 5)};
  for (const std::string& id : odd_ids) {
    SCOPED_TRACE(id);
    IdPool pool = pool_of({"id-0"});
    pool.insert(id).value();
    EXPECT_FALSE(pool.is_dense());
    IdPool back = round_trip(pool);
    EXPECT_EQ(back.lookup(id), std::optional<uint32_t>(1)) << "the ID must survive unchanged";
    EXPECT_EQ(back.lookup("id-1"), std::nullopt);
  }
}

TEST(IdPool, RebuildRestoresDenseWhenOnlyDeletedSlotsBrokeIt) {
  IdPool pool = pool_of({"x", "id-1"});
  pool.remove("x");
  EXPECT_FALSE(pool.is_dense()) << "insert never sets the flag again";
  IdPool back = round_trip(pool);
  EXPECT_TRUE(back.is_dense());
  EXPECT_EQ(back.lookup("id-1"), std::optional<uint32_t>(1));
  EXPECT_EQ(back.id_of(0), std::nullopt);
}

TEST(IdPool, CompressionOnlyFromFourKilobytesAndOnlyWhenItSaves) {
  // The record is 32 + 7 bytes per slot + the ID bytes: one ID of 4 056 bytes
  // makes it 4 095 bytes, one byte more makes it 4 096.
  struct Case {
    std::string id;
    const char* magic;
  };
  std::mt19937 rng(3);
  std::string noise(6000, ' ');
  for (char& c : noise) c = static_cast<char>(rng());
  const Case cases[] = {
      {std::string(4056, 'a'), "LMID2S1"},  // 4 095 bytes: never compressed
      {std::string(4057, 'a'), "LMID2Z1"},  // 4 096 bytes: compressed, saves plenty
      {noise, "LMID2S1"},                   // compression would not save 256 bytes
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.id.size());
    IdPool pool = pool_of({c.id});
    std::string file = pool.encode();
    EXPECT_EQ(file.substr(0, 8), with_magic(c.magic, ""));
    if (std::string_view(c.magic) == "LMID2S1") {
      EXPECT_EQ(file.size(), 8 + 32 + 7 + c.id.size());
    }
    EXPECT_EQ(round_trip(pool).lookup(c.id), std::optional<uint32_t>(0));
  }
}

TEST(IdPool, DecodeRejectsInconsistentSparseRecords) {
  struct Case {
    const char* name;
    std::string record;
    std::string message;
  };
  const Case cases[] = {
      {"three offsets, three lengths, two alive bytes",
       sparse_record("abc", {0, 1, 2}, {1, 1, 1}, {1, 1}),
       "corrupt sparse id pool: offsets/lens/alive length mismatch (3/3/2)"},
      {"range past the buffer", sparse_record("abcd", {0, 2}, {2, 3}, {1, 1}),
       "corrupt sparse id pool: slot 1 range 2..5 out of bounds (bytes len=4)"},
      {"offset far past the buffer", sparse_record("ab", {0, 0xFFFFFFFF}, {1, 0xFFFF}, {1, 0}),
       "corrupt sparse id pool: slot 1 range 4294967295..4295032830 out of bounds (bytes len=2)"},
      {"trailing bytes", sparse_record("a", {0}, {1}, {1}) + "zz", "corrupt sparse id pool: 2 trailing bytes"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto plain = IdPool::decode(with_magic("LMID2S1", c.record));
    ASSERT_FALSE(plain.has_value());
    EXPECT_EQ(plain.error().message, c.message);
    // The compressed form validates the same way.
    std::string frame(ZSTD_compressBound(c.record.size()), '\0');
    frame.resize(ZSTD_compress(frame.data(), frame.size(), c.record.data(), c.record.size(), 1));
    auto packed = IdPool::decode(with_magic("LMID2Z1", frame));
    ASSERT_FALSE(packed.has_value());
    EXPECT_EQ(packed.error().message, c.message);
  }
}

TEST(IdPool, DecodeRejectsDamagedDenseAndZstdFiles) {
  // A count the bitmap cannot cover would have us build billions of IDs.
  std::string huge("LMID2D1\0\xff\xff\xff\xff\x01\0\0\0\0\0\0\0\xff", 21);
  auto r = IdPool::decode(huge);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().message,
            "corrupt dense id pool: 4294967295 slots need a 536870912-byte bitmap, found 1 bytes");

  EXPECT_FALSE(IdPool::decode(std::string("LMID2D1\0\x01\0", 10)).has_value());
  EXPECT_FALSE(IdPool::decode(with_magic("LMID2Z1", "not a zstd frame")).has_value());
  EXPECT_FALSE(IdPool::decode("").has_value());
}

// A frame header declaring `declared` bytes (single segment, 8-byte size
// field) around one raw 5-byte block.
std::string frame_declaring(uint64_t declared) {
  std::string frame("\x28\xb5\x2f\xfd\xe0", 5);
  frame.append(reinterpret_cast<const char*>(&declared), 8);
  frame.append("\x29\x00\x00" "abcde", 8);
  return frame;
}

// Peak resident memory of this process in KiB.
long peak_rss_kib() {
  struct rusage usage {};
  getrusage(RUSAGE_SELF, &usage);
  return usage.ru_maxrss;
}

TEST(IdPool, ZstdFrameSizeClaimIsNotAllocatedUpFront) {
  // The declared size is the file's claim: memory must follow the data the
  // frame really holds. Measured in a child, whose peak starts at its size
  // at the fork; decoding a 21-byte frame claiming 256 MiB used to reserve
  // and zero all of it.
  pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    long before = peak_rss_kib();
    auto r = IdPool::decode(with_magic("LMID2Z1", frame_declaring(uint64_t{256} << 20)));
    long grown_kib = peak_rss_kib() - before;
    bool ok = !r.has_value() && r.error().message.starts_with("id pool: zstd") && grown_kib < 64 * 1024;
    _exit(ok ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);

  for (uint64_t declared : {uint64_t{1} << 62, ~uint64_t{0} - 8}) {
    auto r = IdPool::decode(with_magic("LMID2Z1", frame_declaring(declared)));
    ASSERT_FALSE(r.has_value());
    EXPECT_TRUE(r.error().message.starts_with("id pool: zstd")) << r.error().message;
  }
}

TEST(IdPool, OlderFormIsReadWithHashesRecomputed) {
  // Slot 1's stored hash is wrong; the ID must still be found.
  std::vector<uint64_t> hashes = {fnv1a64("ab"), 12345};
  std::string file = sparse_record("abcde", {0, 2}, {2, 3}, {1, 1}, &hashes);
  auto pool = IdPool::decode(file);
  ASSERT_TRUE(pool.has_value()) << pool.error().message;
  EXPECT_EQ(pool->lookup("ab"), std::optional<uint32_t>(0));
  EXPECT_EQ(pool->lookup("cde"), std::optional<uint32_t>(1));
  EXPECT_EQ(pool->insert("cde").value(), 1u);

  std::vector<uint64_t> short_hashes = {1};
  auto bad = IdPool::decode(sparse_record("abcde", {0, 2}, {2, 3}, {1, 1}, &short_hashes));
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().message, "corrupt id pool: offsets/lens/hashes/alive length mismatch (2/2/1/2)");
}

TEST(IdPool, NonUtf8BytesAreNeverHandedOutAsIds) {
  IdPool pool = pool_of({"ok", "\xff\xfe", "\xed\xa0\x80"});  // raw bytes, a surrogate
  EXPECT_EQ(pool.lookup("\xff\xfe"), std::optional<uint32_t>(1));
  EXPECT_EQ(pool.id_of(1), std::nullopt);
  EXPECT_EQ(pool.id_of(2), std::nullopt);
  using Entries = std::vector<std::pair<std::string, uint32_t>>;
  EXPECT_EQ(pool.live_entries(), (Entries{{"ok", 0}}));
  EXPECT_EQ(pool.live_slots(), (std::vector<uint32_t>{0, 1, 2}));
}

// Every prefix and many single-byte corruptions of real files of each form
// decode to an error or to a self-consistent pool; none crashes or reads
// outside the input (run under a sanitizer to see the latter).
TEST(IdPool, DamagedFilesNeverCrashTheDecoder) {
  IdPool dense = pool_of({"id-0", "id-1", "id-2", "id-3", "id-4", "id-5", "id-6", "id-7", "id-8"});
  dense.remove("id-4");
  IdPool sparse = pool_of({"alpha", "beta", "", "gamma"});
  sparse.remove("beta");
  IdPool big;
  for (int i = 0; i < 800; ++i) big.insert("doc-" + std::to_string(i * 7)).value();
  ASSERT_EQ(big.encode().substr(0, 7), "LMID2Z1");

  std::mt19937 rng(11);
  for (const IdPool* pool : {&dense, &sparse, &big}) {
    const std::string file = pool->encode();
    auto exercise = [](const std::string& bytes) {
      auto r = IdPool::decode(bytes);
      if (!r) return;
      for (uint32_t s = 0; s < r->slot_count(); ++s) {
        // Damage can leave two alive slots with one ID; lookup finds the first.
        if (auto id = r->id_of(s)) {
          auto found = r->lookup(*id);
          ASSERT_TRUE(found.has_value());
          EXPECT_LE(*found, s);
          EXPECT_EQ(r->id_of(*found), id);
        }
      }
      EXPECT_EQ(r->live_slots().size(), r->alive_count());
    };
    for (size_t cut = 0; cut < file.size(); ++cut) exercise(file.substr(0, cut));
    for (int trial = 0; trial < 500; ++trial) {
      std::string damaged = file;
      damaged[rng() % damaged.size()] ^= static_cast<char>(1 + rng() % 255);
      exercise(damaged);
    }
  }
}

// The index against a plain map over a long random history of inserts,
// deletes and re-inserts, with a round trip through the file at the end.
TEST(IdPool, AgreesWithAReferenceMapOverARandomHistory) {
  IdPool pool;
  std::map<std::string, uint32_t> model;
  std::vector<std::string> names;
  for (int i = 0; i < 3000; ++i) names.push_back("k" + std::to_string(i));
  std::mt19937 rng(5);
  uint32_t next_slot = 0;
  for (int step = 0; step < 60000; ++step) {
    const std::string& id = names[rng() % names.size()];
    if (rng() % 3 != 0) {
      auto slot = pool.insert(id).value();
      auto [it, added] = model.emplace(id, next_slot);
      if (added) ++next_slot;
      ASSERT_EQ(slot, it->second) << id;
    } else {
      auto removed = pool.remove(id);
      auto it = model.find(id);
      ASSERT_EQ(removed.has_value(), it != model.end()) << id;
      if (it != model.end()) {
        ASSERT_EQ(*removed, it->second);
        model.erase(it);
      }
    }
  }
  auto check = [&](const IdPool& p) {
    ASSERT_EQ(p.alive_count(), model.size());
    ASSERT_EQ(p.slot_count(), next_slot);
    for (const auto& name : names) {
      auto it = model.find(name);
      auto found = p.lookup(name);
      ASSERT_EQ(found.has_value(), it != model.end()) << name;
      if (found) {
        ASSERT_EQ(*found, it->second);
      }
    }
  };
  check(pool);
  check(round_trip(pool));
}

// Large enough for the decode to hash on several pool tasks and for the
// rebuild's probes to run into each other across a big table: every ID is
// found at its slot, a deleted one is not, and one ID alive again far from
// its first slot is still caught.
TEST(IdPool, LargeDecodedPoolsFindEveryIdAndCatchAFarDuplicate) {
  constexpr uint32_t kSlots = 70000;
  std::string bytes;
  std::vector<uint32_t> offsets;
  std::vector<uint16_t> lens;
  std::vector<uint8_t> alive(kSlots, 1);
  for (uint32_t s = 0; s < kSlots; ++s) {
    std::string id = "user/" + std::to_string(s * 7919u % 1000003u);
    offsets.push_back(static_cast<uint32_t>(bytes.size()));
    lens.push_back(static_cast<uint16_t>(id.size()));
    bytes += id;
  }
  alive[123] = 0;
  auto pool = IdPool::decode(with_magic("LMID2S1", sparse_record(bytes, offsets, lens, alive)));
  ASSERT_TRUE(pool.has_value()) << pool.error().message;
  EXPECT_EQ(pool->alive_count(), kSlots - 1);
  for (uint32_t s = 0; s < kSlots; ++s) {
    auto found = pool->lookup(std::string_view(bytes).substr(offsets[s], lens[s]));
    if (s == 123) {
      ASSERT_FALSE(found.has_value());
    } else {
      ASSERT_EQ(found, std::optional<uint32_t>(s));
    }
  }
  EXPECT_EQ(round_trip(*pool).alive_count(), kSlots - 1);
  // The last slot takes slot 5's ID.
  offsets.back() = offsets[5];
  lens.back() = lens[5];
  auto dup = IdPool::decode(with_magic("LMID2S1", sparse_record(bytes, offsets, lens, alive)));
  ASSERT_FALSE(dup.has_value());
  EXPECT_EQ(dup.error().message, strfmt("corrupt id pool: ID \"{}\" is alive in slots 5 and {}",
                                        std::string_view(bytes).substr(offsets[5], lens[5]), kSlots - 1));
}

TEST(IdPool, PersistAndLoad) {
  TempDir dir;
  LocalBackend backend(dir.path());
  IdPool pool = pool_of({"a", "b"});
  ASSERT_TRUE(persist_id_pool(pool, dir.path(), backend).has_value());
  EXPECT_FALSE(path_exists(dir.file("live_ids.bin.tmp")));
  auto loaded = load_id_pool(dir.path(), backend);
  ASSERT_TRUE(loaded.has_value()) << loaded.error().message;
  ASSERT_TRUE(loaded->has_value());
  EXPECT_EQ((*loaded)->lookup("b"), std::optional<uint32_t>(1));

  // A persist that cannot write its temporary file fails and leaves the
  // previous pool in place: it never rewrites the only copy in place.
  ASSERT_TRUE(make_dirs(dir.file("live_ids.bin.tmp")).has_value());
  IdPool bigger = pool_of({"a", "b", "c"});
  EXPECT_FALSE(persist_id_pool(bigger, dir.path(), backend).has_value());
  EXPECT_EQ(load_id_pool(dir.path(), backend).value()->slot_count(), 2u);
}

TEST(IdPool, LoadFallsBackToTheBackendAndKeepsACopy) {
  TempDir dir, remote;
  LocalBackend backend(remote.path());
  auto missing = load_id_pool(dir.path(), backend);
  ASSERT_TRUE(missing.has_value()) << missing.error().message;
  EXPECT_FALSE(missing->has_value()) << "missing everywhere is not an error";

  ASSERT_TRUE(write_file(remote.file("live_ids.bin"), pool_of({"r"}).encode()).has_value());
  auto fetched = load_id_pool(dir.path(), backend);
  ASSERT_TRUE(fetched.has_value()) << fetched.error().message;
  ASSERT_TRUE(fetched->has_value());
  EXPECT_EQ((*fetched)->lookup("r"), std::optional<uint32_t>(0));
  EXPECT_EQ(read_file(dir.file("live_ids.bin")).value(), read_file(remote.file("live_ids.bin")).value());
}

// A pool that is present but unusable is damage, never "missing": the open
// would otherwise rebuild from the log alone and drop every flushed vector.
TEST(IdPool, PresentButUnusableFileIsAnErrorNamingIt) {
  TempDir dir, remote;
  LocalBackend backend(remote.path());
  const std::string path = dir.file("live_ids.bin");
  ASSERT_TRUE(write_file(remote.file("live_ids.bin"), pool_of({"r"}).encode()).has_value());

  // Damaged locally: a load failure, not a reason to fetch the backend's copy.
  ASSERT_TRUE(write_file(path, with_magic("LMID2S1", "\x05")).has_value());
  auto damaged = load_id_pool(dir.path(), backend);
  ASSERT_FALSE(damaged.has_value());
  EXPECT_EQ(damaged.error().message, "cannot decode " + path + ": id pool: unexpected end of file");

  ASSERT_TRUE(remove_file(path).has_value());
  ASSERT_TRUE(make_dirs(path).has_value());
  auto unreadable = load_id_pool(dir.path(), backend);
  ASSERT_FALSE(unreadable.has_value());
  EXPECT_EQ(unreadable.error().message, "cannot read " + path + ": Is a directory (os error 21)");
}

TEST(IdPool, DecodeRejectsWhatTheWriterNeverWrites) {
  static const std::vector<uint64_t> kHashes = {1, 2};
  struct Case {
    const char* name;
    std::string file;
    std::string message;
  };
  const Case cases[] = {
      {"one ID alive in two slots", with_magic("LMID2S1", sparse_record("abab", {0, 2}, {2, 2}, {1, 1})),
       "corrupt id pool: ID \"ab\" is alive in slots 0 and 1"},
      {"alive byte other than 0 and 1", with_magic("LMID2S1", sparse_record("ab", {0, 1}, {1, 1}, {1, 2})),
       "corrupt sparse id pool: slot 1 has alive byte 2 (expected 0 or 1)"},
      {"older form, one ID alive in two slots", sparse_record("xx", {0, 1}, {1, 1}, {1, 1}, &kHashes),
       "corrupt id pool: ID \"x\" is alive in slots 0 and 1"},
      // A count below the bitmap's would drop every slot past it.
      {"dense count below its bitmap", std::string("LMID2D1\0\x03\0\0\0\x02\0\0\0\0\0\0\0\x07\x01", 22),
       "corrupt dense id pool: 3 slots need a 1-byte bitmap, found 2 bytes"},
      {"dense bits past the count", std::string("LMID2D1\0\x03\0\0\0\x01\0\0\0\0\0\0\0\x0f", 21),
       "corrupt dense id pool: the bitmap marks slots past its 3 slots alive"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = IdPool::decode(c.file);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().message, c.message);
  }
  // A duplicate among deleted slots is harmless: only alive IDs are looked up.
  auto dead_twice = IdPool::decode(with_magic("LMID2S1", sparse_record("abab", {0, 2}, {2, 2}, {0, 1})));
  ASSERT_TRUE(dead_twice.has_value()) << dead_twice.error().message;
  EXPECT_EQ(dead_twice->lookup("ab"), std::optional<uint32_t>(1));
}

}  // namespace
}  // namespace lumora
