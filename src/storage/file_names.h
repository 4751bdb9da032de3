// The names of the files in a database directory, in one place. Each
// format's owner documents its bytes; the swap, compaction and metadata
// files keep their names beside their formats (swap_journal.h,
// compaction_journal.h, metadata_store.h), and segment names are formatted
// by segment_file.h.
#pragma once

namespace lumora::files {

inline constexpr const char* kManifest = "manifest.json";
inline constexpr const char* kQuantizer = "quantizer.bin";
inline constexpr const char* kWal = "wal.log";
inline constexpr const char* kLiveCodes = "live_codes.bin";
inline constexpr const char* kLiveVectors = "live_vectors.bin";
inline constexpr const char* kLiveIds = "live_ids.bin";
inline constexpr const char* kMetadata = "metadata.bin";
inline constexpr const char* kGraph = "graph.bin";
inline constexpr const char* kGraphIds = "graph_ids.json";
inline constexpr const char* kDeltaIds = "delta_ids.json";
inline constexpr const char* kBm25 = "bm25.idx";

// Written by slot compaction and switched in under the swap journal.
inline constexpr const char* kLiveCodesTmp = "live_codes.bin.tmp";
inline constexpr const char* kLiveVectorsTmp = "live_vectors.bin.tmp";
inline constexpr const char* kLiveIdsTmp = "live_ids.bin.tmp";

}  // namespace lumora::files
