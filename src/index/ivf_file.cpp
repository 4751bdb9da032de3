/*
 * Serializes an IvfRecord to the ivf.bin byte image and parses it back, then keeps that image on
 * disk and on a storage backend. encode_ivf_index writes the fields in exactly the order
 * decode_ivf_index reads them. Decoding bounds every length against the bytes left and ends in
 * IvfIndex::from_record, so only a record that passes its checks becomes an index. load_ivf_index
 * reads only the local file, drops it silently when it cannot be used, and deletes it everywhere
 * when its slot table no longer matches the ID pool.
 */
#include "index/ivf_file.h"

#include <cstdio>
#include <cstring>
#include <vector>

#include "storage/storage_backend.h"
#include "util/byte_io.h"
#include "util/file_io.h"
#include "util/format.h"

namespace lumora {

namespace {

constexpr std::string_view kMagic = "LIVF";

template <class T>
void put_array(std::string& out, const std::vector<T>& values) {
  // Appends the elements' in-memory bytes as they stand, with no per-element conversion; an empty
  // vector appends nothing.
  out.append(reinterpret_cast<const char*>(values.data()), values.size() * sizeof(T));
}

// A u64 count, then that many 4-byte values. The count is checked against
// the bytes left before anything is allocated, so a damaged length can
// neither overflow nor ask for more memory than the file could fill.
template <class T>
Status get_array(ByteReader& in, std::vector<T>& out, const char* what) {
  static_assert(sizeof(T) == 4);
  uint64_t count;
  if (!in.get(count)) return fail(strfmt("ivf.bin: the file ends before the {} length", what));
  // Dividing the remaining bytes rather than multiplying the count cannot wrap: 10 bytes left
  // allow at most 2 entries, and a count near 2^63 is refused instead of overflowing count * 4.
  if (count > in.remaining() / sizeof(T)) {
    return fail(strfmt("ivf.bin: {} of {} entries run past the end of the file", what, count));
  }
  std::string_view bytes;
  in.take(count * sizeof(T), bytes);
  out.resize(count);
  // An empty list has no buffer; memcpy to a null pointer is undefined even
  // for zero bytes.
  if (count > 0) std::memcpy(out.data(), bytes.data(), bytes.size());
  return {};
}

}  // namespace

std::string encode_ivf_index(const IvfRecord& record) {
  std::string out;
  // 4 magic bytes, five u64 fields (40 bytes), 4 bytes per slot entry and centroid value, then 8 +
  // 4*L per list; e.g. S = 3, C = 4 and lists of 1 and 2 slots give 72 + 12 + 16 = 100 bytes.
  size_t size = 4 + 40 + 4 * (record.slot_to_cluster.size() + record.centroids.size());
  for (const auto& list : record.lists) size += 8 + 4 * list.size();
  out.reserve(size);
  out.append(kMagic);
  put_le<uint64_t>(out, record.slot_to_cluster.size());
  put_array(out, record.slot_to_cluster);
  put_le<uint64_t>(out, record.dim);
  put_le<uint64_t>(out, record.n_clusters);
  // The centroid count is stored on its own, so decoding can read the values before from_record
  // compares them with k * dim.
  put_le<uint64_t>(out, record.centroids.size());
  put_array(out, record.centroids);
  put_le<uint64_t>(out, record.lists.size());
  for (const auto& list : record.lists) {
    put_le<uint64_t>(out, list.size());
    put_array(out, list);
  }
  return out;
}

Result<IvfIndex> decode_ivf_index(std::span<const uint8_t> bytes) {
  std::string_view file(reinterpret_cast<const char*>(bytes.data()), bytes.size());
  if (file.size() < kMagic.size() || file.substr(0, kMagic.size()) != kMagic) {
    return fail("invalid IVF file magic");
  }
  ByteReader in(file.substr(kMagic.size()));
  IvfRecord record;
  if (auto st = get_array(in, record.slot_to_cluster, "the slot table"); !st) return std::unexpected(st.error());
  if (!in.get(record.dim) || !in.get(record.n_clusters)) {
    return fail("ivf.bin: the file ends inside the cluster header");
  }
  if (auto st = get_array(in, record.centroids, "the centroid values"); !st) return std::unexpected(st.error());
  uint64_t lists;
  if (!in.get(lists)) return fail("ivf.bin: the file ends before the list count");
  // Checked before the loop, so a count that disagrees with the header never sizes record.lists.
  if (lists != record.n_clusters) {
    return fail(strfmt("ivf.bin: {} inverted lists for {} clusters", lists, record.n_clusters));
  }
  // Each list takes at least its 8-byte length.
  if (lists > in.remaining() / 8) {
    return fail(strfmt("ivf.bin: {} inverted lists run past the end of the file", lists));
  }
  record.lists.resize(lists);
  for (auto& list : record.lists) {
    if (auto st = get_array(in, list, "an inverted list"); !st) return std::unexpected(st.error());
  }
  if (in.remaining() != 0) return fail(strfmt("ivf.bin: {} bytes after the last list", in.remaining()));
  // The reader checked only that the lengths fit; from_record checks how the fields agree with
  // each other.
  return IvfIndex::from_record(std::move(record));
}

Status persist_ivf_index(const IvfIndex& index, const std::string& dir, StorageBackend& backend) {
  const std::string bytes = encode_ivf_index(index.record());
  const std::string path = join_path(dir, kIvfFileName);
  // The backend receives the bytes only after the local write succeeded.
  if (auto st = write_file_atomic(path, bytes); !st) {
    return fail(strfmt("failed to write {}: {}", path, st.error().message));
  }
  // A local backend is rooted at dir: it already has the file.
  if (!backend.is_local()) return backend.put(std::string(kIvfFileName), bytes);
  return {};
}

Status remove_ivf_index(const std::string& dir, StorageBackend& backend) {
  const std::string path = join_path(dir, kIvfFileName);
  Status local = remove_file(path);
  // Both copies are attempted even when the first removal fails.
  Status remote = backend.is_local() ? Status{} : backend.remove(std::string(kIvfFileName));
  // A local failure wins over a remote one; the backend's status is returned only when the local
  // removal succeeded.
  if (!local) return fail(strfmt("failed to remove {}: {}", path, local.error().message));
  return remote;
}

bool ivf_index_is_stale(uint64_t table_size, uint64_t slot_count) {
  // An empty table is never stale: table 0 against 120 slots keeps the index, while table 100
  // against 120 slots drops it.
  return table_size != 0 && table_size != slot_count;
}

std::string ivf_stale_warning(uint64_t table_size, uint64_t slot_count) {
  return strfmt("WARNING: ivf.bin references {} slots but id_pool has {}; dropping stale IVF index from a "
                "previous compaction.\n",
                table_size, slot_count);
}

std::optional<IvfIndex> load_ivf_index(const std::string& dir, StorageBackend& backend, uint64_t dim,
                                       uint64_t slot_count) {
  const std::string path = join_path(dir, kIvfFileName);
  // Only the local copy is consulted; a file that exists only on the backend yields no index.
  if (!path_exists(path)) return std::nullopt;
  auto bytes = read_file(path);
  if (!bytes) return std::nullopt;
  auto index = decode_ivf_index(
      std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(bytes->data()), bytes->size()));
  // The decode error message is discarded here; the caller just sees no index.
  if (!index || index->dim() != dim) return std::nullopt;
  if (ivf_index_is_stale(index->table_size(), slot_count)) {
    const std::string line = ivf_stale_warning(index->table_size(), slot_count);
    std::fputs(line.c_str(), stderr);
    std::fflush(stderr);
    (void)remove_ivf_index(dir, backend);
    return std::nullopt;
  }
  return std::move(*index);
}

}  // namespace lumora
