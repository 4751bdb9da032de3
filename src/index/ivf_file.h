// ivf.bin: the persisted IVF coarse index.
//
// Little-endian integers, IEEE 754 single-precision floats:
//
//   offset  size     field
//   0       4        magic "LIVF"
//   4       8        slot_to_cluster length S (u64)
//   12      4*S      slot_to_cluster entries (u32; 4294967295 = no cluster)
//   ...     8        dim (u64)
//   ...     8        n_clusters k (u64)
//   ...     8        centroid value count C = k * dim (u64)
//   ...     4*C      centroid values (f32), cluster by cluster
//   ...     8        list count (u64, = k)
//   ...     per list u64 length L, then L slots (u32, ascending)
//
// The payload after the magic is 40 + 4*(S + C) bytes plus 8 + 4*L per list.
// The file is written to ivf.bin.tmp and renamed into place, then handed to
// the storage backend under "ivf.bin".
//
// Reading checks every length against the bytes that remain before using
// it, refuses trailing bytes, and then checks the record's invariants
// (IvfIndex::from_record), so a damaged file is reported, never followed.
// At open an unreadable file is dropped silently; one built before the ID
// pool last changed size is stale and dropped with a warning.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "index/ivf_index.h"
#include "util/error.h"

namespace lumora {

class StorageBackend;

inline constexpr std::string_view kIvfFileName = "ivf.bin";

std::string encode_ivf_index(const IvfRecord& record);

// Parses and checks a whole file image. Safe on any input: every failure is
// an error value, "invalid IVF file magic" for a file that is not ivf.bin at
// all and a message starting "ivf.bin: " otherwise.
Result<IvfIndex> decode_ivf_index(std::span<const uint8_t> bytes);

// Writes dir/ivf.bin through ivf.bin.tmp and a rename, then hands the bytes
// to a backend that is not rooted at dir. The error names the file.
Status persist_ivf_index(const IvfIndex& index, const std::string& dir, StorageBackend& backend);

// Deletes ivf.bin locally and on the backend, trying both whatever the
// first gives; a missing file is fine.
Status remove_ivf_index(const std::string& dir, StorageBackend& backend);

// A non-empty slot table whose length differs from the ID pool's slot count
// was built before slots were added or renumbered.
bool ivf_index_is_stale(uint64_t table_size, uint64_t slot_count);

// The one line written to standard error when a stale index is dropped.
std::string ivf_stale_warning(uint64_t table_size, uint64_t slot_count);

// The load step of the open sequence. Absent locally: no index (the backend
// is not asked). Unreadable, undecodable, or centroids of another dimension
// than `dim`: no index, silently. Stale against `slot_count`: the warning
// goes to standard error, the file is deleted locally and on the backend
// (failures ignored), and there is no index. Otherwise the index.
std::optional<IvfIndex> load_ivf_index(const std::string& dir, StorageBackend& backend, uint64_t dim,
                                       uint64_t slot_count);

}  // namespace lumora
