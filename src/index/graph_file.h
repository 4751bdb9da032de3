// graph.bin: the levels and neighbour lists of the proximity graph.
//
// All integers little-endian.
//
//   offset          size          field
//   0               4             magic "LMG3"
//   4               4             node count N, u32
//   8               4             entry node, u32
//   12              4             maximum level, u32
//   16              8 x (N + 1)   record offsets, u64, relative to the payload
//                                 start; offset i+1 is the end of node i's
//                                 record (the first is written as 0)
//   16 + 8(N + 1)   rest          payload: the N node records in node order
//
// Node record: u32 level count (the node's level + 1), then for each level
// 0..level a u32 neighbour count c followed by c unsigned LEB128 varints
// (seven value bits per byte, low group first, high bit set on every byte
// but the last). The varints are the gaps between consecutive neighbours of
// the ascending list, the first taken from 0; a neighbour number is the
// running sum of the gaps in 32-bit arithmetic.
//
// Reading trusts nothing in the file. A file too short for the header, with
// another magic, without room for the whole offset table, or whose entry
// node is not one of its nodes is a graph with no nodes, not an error. Offsets are checked when a record is read: an end
// offset below the start offset or past the payload is a corrupt record.
// Records are decoded from the mapping on demand, level by level, with every
// count and varint bounds-checked against the record.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "index/graph.h"
#include "util/error.h"
#include "util/mapped_file.h"

namespace lumora {

inline constexpr char kGraphMagic[4] = {'L', 'M', 'G', '3'};
inline constexpr size_t kGraphHeaderBytes = 16;

// The bytes of graph.bin for a graph (invariants of graph.h).
std::string encode_graph(const Graph& graph);

// Writes graph.bin through a sibling temporary file and a rename, so a crash
// leaves the old file or the new one, never a torn one.
Status write_graph_file(const std::string& path, const Graph& graph);

class GraphFile {
 public:
  // No graph: every read fails with "Graph not loaded".
  GraphFile() = default;

  GraphFile(GraphFile&&) noexcept = default;
  GraphFile& operator=(GraphFile&&) noexcept = default;
  GraphFile(const GraphFile&) = delete;
  GraphFile& operator=(const GraphFile&) = delete;

  // Maps the file read-only and parses its header; only a failure to open or
  // map it is an error.
  static Result<GraphFile> open(const std::string& path);

  // Parses bytes the caller keeps alive (tests, fuzzing).
  static GraphFile view(std::span<const uint8_t> bytes);

  bool loaded() const { return loaded_; }
  uint32_t node_count() const { return node_count_; }
  uint32_t entry_node() const { return entry_node_; }
  // As stored; a search caps it at kMaxGraphLevel.
  uint32_t max_level() const { return max_level_; }

  // The node's ascending neighbour list at `level` into `out` (cleared
  // first); empty when the node has no list there.
  Status read_neighbours(uint32_t node, uint32_t level, std::vector<uint32_t>& out) const;
  Result<std::vector<uint32_t>> read_neighbours(uint32_t node, uint32_t level) const;

  // The node's level as its record states it: level count - 1, 0 for a
  // record shorter than 4 bytes or a count of 0, capped at kMaxGraphLevel.
  uint32_t node_level(uint32_t node) const;

  // Drops the mapping; the object is then "not loaded".
  void reset();

 private:
  void parse_header();
  Result<std::span<const uint8_t>> record(uint32_t node) const;

  MappedFile map_;
  std::span<const uint8_t> bytes_;
  std::span<const uint8_t> payload_;
  std::vector<uint64_t> offsets_;  // N + 1 entries once the header counts
  bool loaded_ = false;
  uint32_t node_count_ = 0;
  uint32_t entry_node_ = 0;
  uint32_t max_level_ = 0;
};

}  // namespace lumora
