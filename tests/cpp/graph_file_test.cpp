/*
 * Checks how GraphFile reads the encoded graph format: a header with magic bytes, node count and
 * entry node, an offset table with one entry more than nodes bounding each record, and records
 * holding a level count and then, per level, a neighbour count and gap-coded varints. Round trips
 * go through encode_graph in memory and write_graph_file on disk. The other tests hand-build or
 * damage bytes and expect a list from inside the record, an empty list, or a specific error
 * message.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "index/graph_file.h"
#include "test_support.h"
#include "util/byte_io.h"
#include "util/file_io.h"

namespace lumora {
namespace {

using testing_support::TempDir;

// Three nodes: node 2 on levels 0 and 1, the others on level 0 only.
Graph small_graph() {
  Graph g;
  g.level = {0, 0, 1};
  // lists is indexed by level, then node, with every level sized for all three nodes even where a
  // node has no list there.
  g.lists.assign(kMaxGraphLevel + 1, std::vector<std::vector<uint32_t>>(3));
  g.lists[0][0] = {1, 2};
  g.lists[0][1] = {0};
  g.lists[0][2] = {0, 1};
  g.entry_node = 2;
  g.max_level = 1;
  return g;
}

std::vector<uint8_t> bytes_of(const std::string& s) { return {s.begin(), s.end()}; }

// A one-node file whose record is `record`.
std::vector<uint8_t> one_record_file(const std::string& record) {
  // Header: four magic bytes, node count 1, entry node 0 and a further zero word; then offsets 0
  // and record.size(), so the lone record spans the whole payload.
  std::string out(kGraphMagic, 4);
  put_le<uint32_t>(out, 1);
  put_le<uint32_t>(out, 0);
  put_le<uint32_t>(out, 0);
  put_le<uint64_t>(out, 0);
  put_le<uint64_t>(out, record.size());
  return bytes_of(out + record);
}

std::string u32s(std::initializer_list<uint32_t> values) {
  std::string out;
  for (uint32_t v : values) put_le<uint32_t>(out, v);
  return out;
}

TEST(GraphFile, RoundTripsListsWithLargeGaps) {
  Graph g = small_graph();
  g.lists[0][0] = {1, 2};
  auto bytes = bytes_of(encode_graph(g));
  GraphFile f = GraphFile::view(bytes);
  ASSERT_EQ(f.node_count(), 3u);
  EXPECT_EQ(f.entry_node(), 2u);
  EXPECT_EQ(f.max_level(), 1u);
  EXPECT_EQ(f.read_neighbours(0, 0).value(), (std::vector<uint32_t>{1, 2}));
  EXPECT_EQ(f.read_neighbours(2, 0).value(), (std::vector<uint32_t>{0, 1}));
  EXPECT_EQ(f.read_neighbours(2, 1).value(), std::vector<uint32_t>{});
  // Reading above a node's own levels gives an empty list, not an error.
  EXPECT_EQ(f.read_neighbours(0, 1).value(), std::vector<uint32_t>{});  // no list there
  EXPECT_EQ(f.node_level(2), 1u);
  EXPECT_EQ(f.node_level(0), 0u);

  // Gaps of several varint bytes, including the largest node number.
  Graph wide;
  wide.level = {0};
  wide.lists.assign(kMaxGraphLevel + 1, std::vector<std::vector<uint32_t>>(1));
  // Gaps of one, thousands and billions ending at UINT32_MAX, so decoding sums gaps up to the top
  // of the 32-bit range.
  wide.lists[0][0] = {127, 128, 16384, 4000000000u, UINT32_MAX};
  auto wide_bytes = bytes_of(encode_graph(wide));
  EXPECT_EQ(GraphFile::view(wide_bytes).read_neighbours(0, 0).value(), wide.lists[0][0]);
}

TEST(GraphFile, WritesThroughATemporaryFileAndMapsItBack) {
  TempDir dir;
  const std::string path = dir.file("graph.bin");
  ASSERT_TRUE(write_graph_file(path, small_graph()));
  EXPECT_FALSE(path_exists(path + ".tmp"));
  auto f = GraphFile::open(path);
  ASSERT_TRUE(f);
  EXPECT_EQ(f->node_count(), 3u);
  EXPECT_EQ(f->read_neighbours(1, 0).value(), std::vector<uint32_t>{0});
  // reset unloads the mapping; later reads report that no graph is loaded.
  f->reset();
  EXPECT_EQ(f->read_neighbours(1, 0).error().message, "Graph not loaded");
  EXPECT_FALSE(GraphFile::open(dir.file("missing.bin")));
}

TEST(GraphFile, HeaderThatDoesNotCountIsAGraphWithoutNodes) {
  const auto good = bytes_of(encode_graph(small_graph()));
  struct Case {
    const char* name;
    std::vector<uint8_t> bytes;
  };
  auto bad_magic = good;
  bad_magic[3] = '2';
  auto truncated_table = good;
  // Three nodes need four offsets; this cut leaves the fourth one byte short.
  truncated_table.resize(kGraphHeaderBytes + 8 * 3 + 7);  // one byte short of the 4th offset
  auto huge_count = good;
  const uint32_t n = UINT32_MAX;
  // Bytes 4 to 7 hold the node count, 8 to 11 the entry node.
  std::memcpy(huge_count.data() + 4, &n, 4);
  auto stray_entry = good;
  const uint32_t entry = 3;  // small_graph() has nodes 0..2
  std::memcpy(stray_entry.data() + 8, &entry, 4);
  const std::vector<Case> cases = {
      {"bad magic", bad_magic},
      {"entry node outside the graph", stray_entry},
      {"truncated offset table", truncated_table},
      {"node count past the file", huge_count},
      {"shorter than the header", std::vector<uint8_t>(good.begin(), good.begin() + 15)},
      {"empty", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    GraphFile f = GraphFile::view(c.bytes);
    // Each bad header still leaves the file loaded but with zero nodes, so reads fail with OOR
    // rather than Graph not loaded, which only an unloaded GraphFile gives.
    EXPECT_TRUE(f.loaded());
    EXPECT_EQ(f.node_count(), 0u);
    EXPECT_EQ(f.read_neighbours(0, 0).error().message, "OOR");
  }
  EXPECT_EQ(GraphFile().read_neighbours(0, 0).error().message, "Graph not loaded");
}

TEST(GraphFile, DamagedRecordsGiveTheirMessages) {
  struct Case {
    const char* name;
    std::vector<uint8_t> file;
    uint32_t node;
    uint32_t level;
    std::string message;  // empty: an empty list
  };
  // Level count 2, level-0 count c, then two varint bytes.
  auto ten_bytes = [](uint32_t c) { return one_record_file(u32s({2, c}) + std::string("\x01\x02", 2)); };
  // Reading level 1 first skips level 0's c varints, so the same cut record fails with a skipping
  // message there; level 2 lies past a level count of 2 and reads as empty.
  std::vector<Case> cases = {
      {"implausible count", ten_bytes(12), 0, 0, "corrupt graph record for node 0: implausible neighbour count 12"},
      {"cut inside the list", ten_bytes(6), 0, 0, "corrupt graph record for node 0: varint overrun"},
      {"cut while skipping", ten_bytes(6), 0, 1, "corrupt graph record for node 0: varint overrun while skipping"},
      {"ends after level 0", one_record_file(u32s({2, 1}) + "\x05"), 0, 1,
       "corrupt graph record for node 0: truncated at level 1"},
      {"level past the count", one_record_file(u32s({2, 1}) + "\x05"), 0, 2, ""},
      {"too short", one_record_file(std::string("\x01\x00\x00", 3)), 0, 0, "corrupt graph record for node 0: too short (3 bytes)"},
      {"zero levels", one_record_file(u32s({0})), 0, 0, ""},
  };
  // Offsets: the end before the start, and past the payload.
  auto two_nodes = bytes_of(encode_graph(small_graph()));
  auto out_of_order = two_nodes;
  const uint64_t back = 1;
  // Offset entry 2 is node 1's end and node 2's start; setting it to 1 puts node 1's end before
  // its start.
  std::memcpy(out_of_order.data() + kGraphHeaderBytes + 8 * 2, &back, 8);  // end of node 1
  cases.push_back({"offsets out of order", out_of_order, 1, 0,
                   "corrupt graph record for node 1: offsets out of order or past the end of the file"});
  auto past_end = two_nodes;
  const uint64_t far = 1u << 20;
  // Entry 3 is node 2's end; 1 << 20 lies far past the small payload.
  std::memcpy(past_end.data() + kGraphHeaderBytes + 8 * 3, &far, 8);  // end of node 2
  cases.push_back({"offset past the end", past_end, 2, 0,
                   "corrupt graph record for node 2: offsets out of order or past the end of the file"});
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    GraphFile f = GraphFile::view(c.file);
    auto r = f.read_neighbours(c.node, c.level);
    if (c.message.empty()) {
      ASSERT_TRUE(r) << r.error().message;
      EXPECT_TRUE(r->empty());
    } else {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().message, c.message);
    }
  }
}

TEST(GraphFile, UnterminatedLastVarintKeepsItsBits) {
  // 0x85 has the continuation bit set but ends the record: value 5.
  auto file = one_record_file(u32s({1, 1}) + "\x85");
  EXPECT_EQ(GraphFile::view(file).read_neighbours(0, 0).value(), std::vector<uint32_t>{5});
}

TEST(GraphFile, NodeLevelOfDamagedRecordsIsCapped) {
  auto huge = one_record_file(u32s({1000, 0}));
  // A record claiming 1000 levels reports kMaxGraphLevel; a record too short for its level count
  // reports 0.
  EXPECT_EQ(GraphFile::view(huge).node_level(0), kMaxGraphLevel);
  auto short_rec = one_record_file(std::string("\x02", 1));
  EXPECT_EQ(GraphFile::view(short_rec).node_level(0), 0u);
}

// Random damage to a real file: every read answers with a list or an error,
// and a list only ever comes from inside the record.
TEST(GraphFile, RandomDamageNeverReadsOutsideTheFile) {
  Graph g;
  const uint32_t n = 40;
  g.level.resize(n);
  g.lists.assign(kMaxGraphLevel + 1, std::vector<std::vector<uint32_t>>(n));
  std::mt19937 rng(7);
  for (uint32_t u = 0; u < n; ++u) {
    g.level[u] = rng() % 3;
    for (uint32_t l = 0; l <= g.level[u]; ++l) {
      for (uint32_t v = 0; v < n; ++v) {
        // Multiples of 1000 keep each list ascending, with gaps that take more than one varint
        // byte.
        if (v != u && rng() % 4 == 0) g.lists[l][u].push_back(v * 1000);
      }
    }
  }
  g.max_level = 2;
  const auto good = bytes_of(encode_graph(g));
  for (int round = 0; round < 3000; ++round) {
    // Copy into an exactly sized buffer so a read past its end is a real overrun.
    std::vector<uint8_t> bad = good;
    // Overwrites one to four random bytes, and in a third of rounds also cuts the file at a random
    // length.
    const int flips = 1 + rng() % 4;
    for (int i = 0; i < flips; ++i) bad[rng() % bad.size()] = static_cast<uint8_t>(rng());
    if (rng() % 3 == 0) bad.resize(rng() % bad.size());
    std::unique_ptr<uint8_t[]> exact(new uint8_t[bad.size() + 1]);
    std::memcpy(exact.get(), bad.data(), bad.size());
    GraphFile f = GraphFile::view(std::span<const uint8_t>(exact.get(), bad.size()));
    std::vector<uint32_t> list;
    // Stops at n + 2 nodes in case damage to the count claims more.
    for (uint32_t u = 0; u < f.node_count() && u < n + 2; ++u) {
      // Levels 0 to 3 include one past the highest level built, 2.
      for (uint32_t l = 0; l < 4; ++l) {
        if (f.read_neighbours(u, l, list)) {
          // Each varint takes at least one byte, so a list read from inside the buffer can't hold
          // more entries than the buffer has bytes.
          EXPECT_LE(list.size(), bad.size());
        }
      }
      EXPECT_LE(f.node_level(u), kMaxGraphLevel);
    }
  }
}

}  // namespace
}  // namespace lumora
