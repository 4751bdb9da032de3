// graph.bin: the header and offset table parsed at open, then every record
// decoded level by level as searches and updates read them. A file whose
// records all decode into well-formed lists encodes back to a file that
// reads the same.
#include <span>

#include "fuzz_support.h"
#include "index/graph_file.h"

using namespace lumora;

namespace {

// Decoding every list of a large claimed graph would only repeat the same
// paths; the first nodes cover them.
constexpr uint32_t kMaxNodesChecked = 2048;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  GraphFile g = GraphFile::view(std::span<const uint8_t>(data, size));
  FUZZ_REQUIRE(g.loaded());
  const uint32_t n = g.node_count();
  FUZZ_REQUIRE(n == 0 || g.entry_node() < n);
  // The offset table alone takes 8 bytes per node.
  FUZZ_REQUIRE(n == 0 || kGraphHeaderBytes + 8 * (static_cast<uint64_t>(n) + 1) <= size);
  FUZZ_REQUIRE(!g.read_neighbours(n, 0).has_value());

  const uint32_t checked = n < kMaxNodesChecked ? n : kMaxNodesChecked;
  bool well_formed = n == checked && g.max_level() <= kMaxGraphLevel;
  Graph copy;
  copy.entry_node = g.entry_node();
  copy.max_level = g.max_level();
  copy.level.resize(checked);
  copy.lists.assign(kMaxGraphLevel + 1, std::vector<std::vector<uint32_t>>(checked));
  std::vector<uint32_t> list;
  for (uint32_t u = 0; u < checked; ++u) {
    const uint32_t level = g.node_level(u);
    FUZZ_REQUIRE(level <= kMaxGraphLevel);
    copy.level[u] = static_cast<uint8_t>(level);
    for (uint32_t l = 0; l <= kMaxGraphLevel + 1; ++l) {
      auto st = g.read_neighbours(u, l, list);
      if (!st) {
        FUZZ_REQUIRE(list.empty());
        well_formed = false;
        continue;
      }
      // Every neighbour costs at least one byte of the file.
      FUZZ_REQUIRE(list.size() <= size);
      if (l > level) {
        well_formed = well_formed && list.empty();
        continue;
      }
      for (size_t i = 0; i < list.size(); ++i) {
        if (list[i] >= n || list[i] == u || (i > 0 && list[i] <= list[i - 1])) well_formed = false;
      }
      if (l <= kMaxGraphLevel) copy.lists[l][u] = list;
    }
  }
  if (!well_formed || n == 0) return 0;

  // Written again, the same header and the same lists come back.
  const std::string encoded = encode_graph(copy);
  GraphFile again = GraphFile::view(std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(encoded.data()),
                                                             encoded.size()));
  FUZZ_REQUIRE(again.node_count() == n && again.entry_node() == g.entry_node());
  FUZZ_REQUIRE(again.max_level() == g.max_level());
  for (uint32_t u = 0; u < n; ++u) {
    FUZZ_REQUIRE(again.node_level(u) == copy.level[u]);
    for (uint32_t l = 0; l <= copy.level[u]; ++l) {
      auto read = again.read_neighbours(u, l);
      FUZZ_REQUIRE(read.has_value() && *read == copy.lists[l][u]);
    }
  }
  return 0;
}
