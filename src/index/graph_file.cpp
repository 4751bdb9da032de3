/*
 * Writes and reads graph.bin. encode_graph lays out the header, the per-node offset table and the
 * gap-coded neighbour records, and GraphFile reads them back from a mapping or from bytes the
 * caller supplies. parse_header runs once per open or view and fills in the node count, entry
 * node, maximum level and offset table that every later read relies on. record() turns a node
 * number into its byte slice, and read_neighbours walks that slice with a RecordReader, skipping
 * lower levels to reach the one asked for. A GraphFile must be opened or viewed before any read,
 * and reset returns it to the unloaded state.
 */
#include "index/graph_file.h"

#include <cstring>

#include "util/byte_io.h"
#include "util/file_io.h"
#include "util/format.h"

namespace lumora {

namespace {

// Unsigned LEB128 with the low seven bits first: 300 is written as 0xAC 0x02 (44 with the
// continuation bit set, then 2), and a u32 never needs more than five bytes.
void put_varint(std::string& out, uint32_t v) {
  while (v >= 0x80) {
    out.push_back(static_cast<char>((v & 0x7F) | 0x80));
    v >>= 7;
  }
  out.push_back(static_cast<char>(v));
}

// memcpy reads the four bytes at any alignment, in host byte order.
uint32_t load_u32(const uint8_t* p) {
  uint32_t v;
  std::memcpy(&v, p, 4);
  return v;
}

// Walks one record. `pos` is the read position within `rec`.
class RecordReader {
 public:
  RecordReader(uint32_t node, std::span<const uint8_t> rec) : node_(node), rec_(rec) {}

  // Reads the u32 neighbour count for `level` at the current position. Rejecting a count above the
  // record size also bounds the reserve that read_neighbours makes from it.
  Result<uint32_t> count(uint32_t level) {
    if (rec_.size() - pos_ < 4) {
      return fail(strfmt("corrupt graph record for node {}: truncated at level {}", node_, level));
    }
    uint32_t c = load_u32(rec_.data() + pos_);
    pos_ += 4;
    // Every varint takes at least one byte.
    if (c > rec_.size()) {
      return fail(strfmt("corrupt graph record for node {}: implausible neighbour count {}", node_, c));
    }
    return c;
  }

  // False when no byte is left where a varint should start. A varint whose
  // last byte still has the continuation bit set keeps the bits read.
  bool varint(uint32_t& out) {
    if (pos_ >= rec_.size()) return false;
    uint64_t v = 0;
    unsigned shift = 0;
    while (pos_ < rec_.size()) {
      uint8_t byte = rec_[pos_++];
      // Groups past 64 bits are consumed but dropped, since a shift of 64 or more is undefined;
      // bits above 32 are then cut off by the cast below.
      if (shift < 64) v |= static_cast<uint64_t>(byte & 0x7F) << shift;
      shift += 7;
      if ((byte & 0x80) == 0) break;
    }
    out = static_cast<uint32_t>(v);
    return true;
  }

  uint32_t node() const { return node_; }

 private:
  uint32_t node_;
  std::span<const uint8_t> rec_;
  size_t pos_ = 4;  // past the level count
};

}  // namespace

std::string encode_graph(const Graph& graph) {
  const size_t n = graph.node_count();
  LUMORA_CHECK(n <= UINT32_MAX, "graph node count exceeds u32");
  std::string payload;
  std::vector<uint64_t> offsets;
  offsets.reserve(n + 1);
  offsets.push_back(0);
  // Each record holds level + 1, then for each level its count and gaps. offsets[u + 1] is where
  // node u's record ends, so the table starts at 0 and has n + 1 entries.
  for (size_t u = 0; u < n; ++u) {
    const uint32_t level = graph.level[u];
    put_le<uint32_t>(payload, level + 1);
    for (uint32_t l = 0; l <= level; ++l) {
      const std::vector<uint32_t>& list = graph.lists[l][u];
      put_le<uint32_t>(payload, static_cast<uint32_t>(list.size()));
      uint32_t prev = 0;
      for (size_t i = 0; i < list.size(); ++i) {
        // Strict order keeps every gap after the first at least 1; {3, 7, 8} is written as the
        // gaps 3, 4, 1.
        LUMORA_CHECK(i == 0 || list[i] > prev, "graph neighbour list is not ascending");
        put_varint(payload, list[i] - prev);
        prev = list[i];
      }
    }
    offsets.push_back(payload.size());
  }
  std::string out;
  out.reserve(kGraphHeaderBytes + 8 * offsets.size() + payload.size());
  // The header, then the offset table, then the payload, in the order the reader expects them.
  out.append(kGraphMagic, 4);
  put_le<uint32_t>(out, static_cast<uint32_t>(n));
  put_le<uint32_t>(out, graph.entry_node);
  put_le<uint32_t>(out, graph.max_level);
  for (uint64_t off : offsets) put_le<uint64_t>(out, off);
  out.append(payload);
  return out;
}

Status write_graph_file(const std::string& path, const Graph& graph) {
  return write_file_atomic(path, encode_graph(graph));
}

Result<GraphFile> GraphFile::open(const std::string& path) {
  auto map = MappedFile::open_read_only(path);
  if (!map) return std::unexpected(map.error());
  GraphFile g;
  g.map_ = std::move(*map);
  g.bytes_ = g.map_.bytes();
  // A bad header is not an error here; it leaves a graph with no nodes.
  g.parse_header();
  return g;
}

GraphFile GraphFile::view(std::span<const uint8_t> bytes) {
  GraphFile g;
  // No mapping is held, so the graph stays readable only while the caller's bytes live.
  g.bytes_ = bytes;
  g.parse_header();
  return g;
}

void GraphFile::reset() {
  map_.reset();
  bytes_ = {};
  payload_ = {};
  offsets_.clear();
  loaded_ = false;
  node_count_ = entry_node_ = max_level_ = 0;
}

void GraphFile::parse_header() {
  // loaded_ is set before any check, so a rejected header gives a loaded graph of 0 nodes. Reads
  // then fail with OOR rather than Graph not loaded.
  loaded_ = true;
  const uint8_t* p = bytes_.data();
  if (bytes_.size() < kGraphHeaderBytes || std::memcmp(p, kGraphMagic, 4) != 0) return;
  const uint32_t n = load_u32(p + 4);
  // 64-bit arithmetic: N is a u32, so the table size cannot overflow.
  const uint64_t table_end = kGraphHeaderBytes + 8 * (static_cast<uint64_t>(n) + 1);
  if (table_end > bytes_.size()) return;
  // Every walk starts at the entry node: one outside the graph would make
  // every search through it come back empty, so such a header does not
  // count either, and searches scan instead.
  const uint32_t entry = load_u32(p + 8);
  if (n > 0 && entry >= n) return;
  node_count_ = n;
  entry_node_ = entry;
  max_level_ = load_u32(p + 12);
  offsets_.resize(static_cast<size_t>(n) + 1);
  // The table is copied in host order and is not checked here; each offset pair is checked when
  // its record is read.
  std::memcpy(offsets_.data(), p + kGraphHeaderBytes, offsets_.size() * 8);
  payload_ = bytes_.subspan(static_cast<size_t>(table_end));
}

Result<std::span<const uint8_t>> GraphFile::record(uint32_t node) const {
  if (!loaded_) return fail("Graph not loaded");
  if (node >= node_count_) return fail("OOR");
  const uint64_t begin = offsets_[node];
  const uint64_t end = offsets_[static_cast<size_t>(node) + 1];
  // Offsets are relative to payload_, so an end past payload_.size() would reach beyond the bytes.
  // Checking end >= begin bounds begin too.
  if (end < begin || end > payload_.size()) {
    return fail(strfmt("corrupt graph record for node {}: offsets out of order or past the end of the file",
                       node));
  }
  return payload_.subspan(static_cast<size_t>(begin), static_cast<size_t>(end - begin));
}

Status GraphFile::read_neighbours(uint32_t node, uint32_t level, std::vector<uint32_t>& out) const {
  out.clear();
  auto rec = record(node);
  if (!rec) return std::unexpected(rec.error());
  if (rec->size() < 4) {
    return fail(strfmt("corrupt graph record for node {}: too short ({} bytes)", node, rec->size()));
  }
  const uint32_t levels = load_u32(rec->data());
  // A level above the node's own is not an error; the list is simply empty.
  if (level >= levels) return {};
  RecordReader reader(node, *rec);
  // Records keep no per-level offsets, so the lower levels are skipped by decoding each of their
  // varints.
  for (uint32_t j = 0; j < level; ++j) {
    auto c = reader.count(j);
    if (!c) return std::unexpected(c.error());
    uint32_t skipped;
    for (uint32_t i = 0; i < *c; ++i) {
      if (!reader.varint(skipped)) {
        return fail(strfmt("corrupt graph record for node {}: varint overrun while skipping", node));
      }
    }
  }
  auto c = reader.count(level);
  if (!c) return std::unexpected(c.error());
  out.reserve(*c);
  uint32_t sum = 0;
  // Gaps are summed in wrapping u32 arithmetic, so the gaps 3, 4, 1 give the neighbours 3, 7, 8.
  for (uint32_t i = 0; i < *c; ++i) {
    uint32_t gap;
    if (!reader.varint(gap)) {
      // Cleared so that a failure never leaves a partial list in `out`.
      out.clear();
      return fail(strfmt("corrupt graph record for node {}: varint overrun", node));
    }
    sum += gap;
    out.push_back(sum);
  }
  return {};
}

Result<std::vector<uint32_t>> GraphFile::read_neighbours(uint32_t node, uint32_t level) const {
  std::vector<uint32_t> out;
  auto st = read_neighbours(node, level, out);
  if (!st) return std::unexpected(st.error());
  return out;
}

uint32_t GraphFile::node_level(uint32_t node) const {
  auto rec = record(node);
  if (!rec || rec->size() < 4) return 0;
  const uint32_t levels = load_u32(rec->data());
  // A count of 0 would make levels - 1 wrap, so it maps to level 0 instead.
  if (levels == 0) return 0;
  return levels - 1 < kMaxGraphLevel ? levels - 1 : kMaxGraphLevel;
}

}  // namespace lumora
