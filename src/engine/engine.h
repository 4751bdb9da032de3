// The open database: configuration, files and in-memory state of one
// directory. An Engine is owned by exactly one Python handle and reached only
// through that handle's reader-writer lock; it keeps no lock of its own.
#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "engine/metadata_component.h"
#include "engine/open_request.h"
#include "engine/search_types.h"
#include "engine/text_component.h"
#include "index/component.h"
#include "index/exhaustive_scan.h"
#include "index/graph_source.h"
#include "index/graph_state.h"
#include "index/ivf_component.h"
#include "storage/directory_lock.h"
#include "metadata/filter.h"
#include "metadata/metadata_store.h"
#include "storage/id_pool.h"
#include "storage/id_pool_log.h"
#include "storage/manifest.h"
#include "storage/segment_list.h"
#include "storage/slot_file.h"
#include "storage/storage_backend.h"
#include "metadata/vector_metadata.h"
#include "storage/wal.h"
#include "text/language.h"
#include "util/analyzer_config.h"
#include "util/engine_stats.h"
#include "util/enums.h"
#include "util/error.h"

namespace lumora {

struct ProdQuantizer;
struct EncodedVector;

enum class WriteMode { Insert, Upsert, Update };

// One vector write as the caller hands it over.
struct WriteRequest {
  std::string id;
  std::vector<float> vector;
  MetaValue properties = MetaValue::object();
  std::optional<std::string> document;
};

// Rows of a batch write: ids[i], vectors[i*d .. (i+1)*d), properties[i],
// documents[i].
struct BatchRows {
  std::vector<std::string> ids;
  std::vector<float> vectors;
  std::vector<MetaValue> properties;
  std::vector<std::optional<std::string>> documents;

  size_t size() const { return ids.size(); }
};

inline constexpr uint64_t kDefaultWalFlushThreshold = 5000;

// The largest vector dimension a database accepts. The bound is what memory
// allows, not what the formats allow: the dense rotation (and, without fast
// mode, the dense residual projection) is a d x d float32 matrix, 1 GiB each
// at this limit, generated in O(d^3) time (over an hour here; the dense kind
// is only the default below d = 1024). The SRHT pads to at most 16384
// coordinates, so a query's lookup table (n x 2^b floats) stays within
// 16 MiB and a code within 16 KiB. Every common embedding width fits. Checked
// before anything is allocated, since a larger d would only fail late (or,
// near 2^64, overflow the power-of-two padding).
inline constexpr uint64_t kMaxDimension = 16384;

// "dimension must be <= 16384; got {}" for a d above kMaxDimension.
Status check_dimension_limit(uint64_t d);

struct OpenOptions {
  std::string storage_uri;
  std::string local_dir;
  uint64_t d = 0;
  uint64_t b = 4;
  uint64_t seed = 42;
  Metric metric = Metric::Ip;
  bool rerank = false;
  bool fast_mode = true;
  RerankPrecision rerank_precision = RerankPrecision::Disabled;
  std::optional<uint64_t> wal_flush_threshold;
  bool normalize = false;
  std::optional<std::string> quantizer_type;  // already lower-cased
  std::optional<AnalyzerConfig> analyzer;
};

// Configuration fixed at open and kept for the engine's lifetime.
struct EngineConfig {
  std::string dir;
  std::string storage_uri;
  uint64_t d = 0;
  uint64_t b = 0;
  Metric metric = Metric::Ip;
  bool fast_mode = true;
  bool rerank = false;
  RerankPrecision rerank_precision = RerankPrecision::Disabled;
  bool normalize = false;
  uint64_t wal_flush_threshold = kDefaultWalFlushThreshold;
  AnalyzerConfig analyzer;
};

// Arguments of create_index and update_index, defaults already applied.
struct IndexBuildParams {
  uint64_t max_degree = 32;
  uint64_t ef_construction = 300;
  uint64_t search_list_size = 128;
  uint64_t n_refinements = 5;
  double alpha = 1.2;  // stored and reported only
};

// ef_construction when the caller gives none: wider beams for small d,
// where each comparison is cheap.
uint64_t default_ef_construction(uint64_t d);

// A stored vector's record as get() returns it.
struct Record {
  std::string id;
  MetaValue metadata = MetaValue::object();
  std::optional<std::string> document;
};

class Engine {
 public:
  // Checks the caller's arguments, then opens with the options they give.
  static Result<std::unique_ptr<Engine>> open(const OpenRequest& request);
  static Result<std::unique_ptr<Engine>> open(const OpenOptions& options);

  Engine(const Engine&) = delete;
  Engine& operator=(const Engine&) = delete;
  ~Engine();

  const EngineConfig& config() const { return config_; }
  const Manifest& manifest() const { return manifest_; }
  bool closed() const { return closed_; }
  // Immutable once built; shared read-only with every worker.
  const std::shared_ptr<const ProdQuantizer>& quantizer() const { return quantizer_; }

  // Writes and deletions. Each runs under the write lock and is logged
  // before it changes the store, so a write that returned survives a crash.
  Status write(WriteMode mode, const WriteRequest& request);
  Status write_batch(WriteMode mode, const BatchRows& rows);
  Result<bool> remove(const std::string& id);
  // The listed IDs, then (with a filter) every live vector whose metadata
  // matches it; returns how many were deleted.
  Result<uint64_t> remove_batch(const std::vector<std::string>& ids, const Filter* filter = nullptr);
  // Replaces the given parts of an alive ID's metadata, keeping the others.
  Status update_metadata(const std::string& id, const std::optional<MetaValue>& properties,
                         const std::optional<std::string>& document);

  // Nearest neighbours of one query (d values), best first; with hybrid
  // options, the fused dense and text ranking (scores are fused scores).
  Result<std::vector<SearchHit>> search(std::span<const double> query, const SearchRequest& request,
                                        const HybridOptions* hybrid = nullptr) const;
  // One result list per row, in row order; one read lock for all rows. With
  // hybrid options there is one request per row.
  Result<std::vector<std::vector<SearchHit>>> multi_search(const std::vector<std::vector<double>>& rows,
                                                           const SearchRequest& request,
                                                           const std::vector<HybridOptions>* hybrid = nullptr) const;
  // Hybrid search with each result's provenance, best first; the order
  // search() gives for the same arguments. The IVF route (nprobe) is never
  // taken.
  Result<std::vector<FusedHit>> hybrid_search(std::span<const double> query, const SearchRequest& request,
                                              const HybridOptions& hybrid) const;

  // The text index's best matches for a query: up to k alive IDs by BM25
  // score, best first, ties by smaller slot. With a filter, only vectors
  // whose metadata matches it count, as in search().
  Result<std::vector<TextSearchHit>> search_text(std::string_view query, uint64_t k,
                                                 const Filter* filter = nullptr) const;
  // The text index as it stands, for statistics and consistency checks;
  // null once closed.
  const Bm25Index* text_index() const { return text_.index(); }

  std::optional<Record> get(const std::string& id) const;
  std::vector<std::optional<Record>> get_many(const std::vector<std::string>& ids) const;
  // Live IDs in ascending slot order, after skipping `offset`, at most `limit`.
  std::vector<std::string> list_ids(const Filter* filter, uint64_t offset, std::optional<uint64_t> limit) const;
  uint64_t count(const Filter* filter) const;
  std::vector<std::pair<std::string, uint64_t>> list_metadata_values(const std::string& field) const;
  EngineStats stats() const;

  uint64_t live_count() const { return live_count_; }
  bool contains(std::string_view id) const { return id_pool_.lookup(id).has_value(); }
  const IdPool& id_pool() const { return id_pool_; }
  const SlotFile& live_codes() const { return live_codes_; }
  uint64_t buffered_vectors() const { return pending_.size(); }
  uint64_t segment_count() const { return segments_.segment_count(); }

  // Makes every buffered write durable and cuts the log back; with nothing
  // buffered it does nothing.
  Status flush();
  // flush(), then segment compaction when enough segments have piled up.
  Status checkpoint();

  // The proximity graph over every live vector, replacing any earlier one.
  Status create_index(const IndexBuildParams& params);
  // Extends the graph with the vectors written since it was built; builds
  // it whole when there is none or a flush or deletion retired it.
  Status update_index(const IndexBuildParams& params);
  // Clusters the live vectors for searches given nprobe (engine_ivf.cpp).
  Status create_coarse_index(uint64_t n_clusters);

  // Makes every write durable and releases the files, descriptors, mappings
  // and buffers, the directory lock included; a closed engine refuses
  // further work. Closing a closed engine does nothing.
  Status close();

  // Breaks an invariant on purpose so tests can check that the handle's lock
  // is poisoned by an internal failure. Never called by the engine itself.
  [[noreturn]] void fail_internally_for_test();

 private:
  Engine();

  // Runs one lifecycle hook on every component in registration order; the
  // first error stops it.
  template <class Step>
  Status each_component(Step&& step) {
    for (SlotComponent* c : components_) {
      if (auto st = step(*c); !st) return st;
    }
    return {};
  }

  // The open sequence, one call per step, in the order they run.
  Status validate_analyzer_argument(const OpenOptions& options);
  Status resolve_storage(const OpenOptions& options);
  Status lock_directory();
  Result<bool> locate_manifest();  // true when an existing database was found
  // Refuses to create over the files of a database whose manifest is gone.
  Status check_no_orphaned_files() const;
  Status create_database(const OpenOptions& options);
  Status check_reopen(const OpenOptions& options);
  // Builds the quantizer from (d, b, seed) and saves quantizer.bin.
  Status create_quantizer(const OpenOptions& options, const std::string& quantizer_type);
  // Loads quantizer.bin, falling back to the storage backend.
  Status load_quantizer();
  void fix_configuration(const OpenOptions& options);

  Status open_wal();
  Status open_slot_files();
  // Takes the pool as load_id_pool read it.
  Status load_id_pool_step(Result<std::optional<IdPool>> pool);
  Status replay_wal_step();

  // Ingest helpers.
  // Where a checked row of a batch chunk lands: the slot of an ID alive
  // before the chunk, the slot of an earlier row of the chunk that brings
  // the same new ID, or (neither) a new slot.
  struct PlannedRow {
    static constexpr uint32_t kNoRow = 0xFFFFFFFFu;
    std::optional<uint32_t> alive;
    uint32_t same_as = kNoRow;
    uint64_t hash = 0;  // FNV-1a of the ID
  };
  // Checks rows [begin, end), plans where each lands, and returns how many
  // of them bring a new ID.
  Result<uint64_t> check_batch(WriteMode mode, const BatchRows& rows, size_t begin, size_t end,
                               std::vector<PlannedRow>& plan) const;
  Status check_entry_size(const WalEntry& entry) const;
  WalEntry make_entry(const std::string& id, EncodedVector&& code, float norm,
                      const MetaValue& properties, const std::optional<std::string>& document) const;
  // The slot of an alive ID, or a new slot appended to the pool and to both
  // slot files (kept in step: the pool's slot is the files' slot).
  Result<uint32_t> place_slot(const std::string& id);
  // A new slot for an ID that was looked up under `hash` and is not alive.
  Result<uint32_t> place_new_slot(std::string_view id, uint64_t hash);
  // Grows both slot files so that `count` new slots need no growth.
  Status reserve_slots(uint64_t count);
  void write_code(uint32_t slot, const EncodedVector& code, float norm);
  void write_raw(uint32_t slot, std::span<const float> stored, const EncodedVector& code);
  // The raw-vector record of `stored` (whose code is `code`) into out.
  void encode_raw_record(std::span<const float> stored, const EncodedVector& code, uint8_t* out) const;
  // Marks the ID's slot dead in the pool and the code file; returns it.
  uint32_t delete_slot(const std::string& id);
  Status apply_writes(std::span<const SlotWrite> writes);
  // Before any slot is written: both slot files still back every slot the
  // write may touch (those in use plus new_slots more, within capacity).
  Status check_slot_writes(uint64_t new_slots) const;
  std::vector<uint32_t> filtered_slots(const Filter* filter, std::span<const uint32_t> candidates,
                                       MissingRecord missing) const;
  Status apply_replayed(std::vector<WalEntry>&& entries);
  Status after_write();

  // Search pipeline: routing, the candidate count, and finishing the
  // candidates a source hands back (engine_search.cpp).
  uint64_t candidate_count(uint64_t top_k, std::optional<uint64_t> rerank_factor) const;
  // "query dimension mismatch: expected {}, got {}".
  Status check_query_dimension(std::span<const double> query) const;
  Status check_store() const;
  std::vector<double> normalized_query(std::span<const double> q) const;
  // The scan over the current mapping; cheap, built per search.
  ExhaustiveScan exhaustive_scan() const;
  // The source that serves a request; `scan` when no index does.
  const CandidateSource& route(const SearchRequest& request, const ExhaustiveScan& scan) const;
  // nprobe given, metric not l2, an IVF index installed.
  bool ivf_route_applies(const SearchRequest& request) const;
  // One query after the store check, `q` normalised.
  Result<std::vector<SearchHit>> run_search(std::span<const double> q, const SearchRequest& request) const;
  // The routed source's candidates, live, reranked, best first, at most
  // request.top_k of them.
  Result<std::vector<Candidate>> ranked_candidates(std::span<const double> q, const SearchRequest& request) const;
  std::vector<Candidate> finish(std::span<const double> q, CandidateGroups&& groups, uint64_t top_k) const;
  void rerank(std::span<const double> q, std::vector<Candidate>& candidates) const;
  std::vector<SearchHit> build_hits(std::vector<Candidate>&& candidates, const SearchRequest& request) const;
  // The ID, metadata and document of a slot, as far as the request asks.
  void attach_fields(uint32_t slot, const SearchRequest& request, std::string& id, MetaValue& metadata,
                     std::optional<std::string>& document) const;

  // Hybrid search (engine_hybrid.cpp, engine_text.cpp). Each leg returns
  // its results best first with unresolvable IDs already dropped.
  Result<std::vector<Candidate>> dense_leg(std::span<const double> query, const SearchRequest& request) const;
  Result<std::vector<TextHit>> text_leg(std::string_view query, uint64_t k, const Filter* filter) const;
  Result<std::vector<SearchHit>> hybrid_hits(std::span<const double> query, const SearchRequest& request,
                                             const HybridOptions& hybrid) const;
  std::vector<std::vector<SearchHit>> shared_scan(const std::vector<std::vector<double>>& rows,
                                                  const SearchRequest& request) const;

  // Graph index build and update (engine_index.cpp).
  Status install_graph(const IndexBuildParams& params, const std::vector<uint32_t>* old_ids);

  // Flush, compaction and close.
  std::vector<std::string> swap_temporaries() const;
  Status recover_interrupted_compactions();
  Status sync_slot_files();
  Status put_closed_slot_files();
  Status publish_slot_files();
  Status reopen_slot_files();
  Status compact_slots();
  Status flush_for_close();
  // Lets go of everything a closed engine no longer needs.
  void release_resources();

  Status maybe_persist_state(bool force);
  Status write_manifest_file();

  EngineConfig config_;
  // Held from the start of open until close or destruction.
  DirectoryLock dir_lock_;
  Manifest manifest_;
  std::unique_ptr<StorageBackend> backend_;
  // Built at creation (full-precision rotation) or loaded from quantizer.bin
  // (rotation widened from bfloat16).
  std::shared_ptr<const ProdQuantizer> quantizer_;
  bool closed_ = false;

  // Slot files: live_codes_ always, live_vraw_ only when raw vectors are
  // kept (has_vraw_). Their slot i is the ID pool's slot i.
  SlotFile live_codes_;
  SlotFile live_vraw_;
  bool has_vraw_ = false;
  IdPool id_pool_;
  bool id_pool_missing_ = false;  // live_ids.bin was found nowhere at open
  // live_ids.bin and the log of the pool's changes since it was written.
  IdPoolFiles id_pool_files_;

  WalWriter wal_;
  WalCodeShape wal_shape_;
  // Log entries written since the last flush, in log order.
  std::vector<WalEntry> pending_;
  uint64_t live_count_ = 0;
  bool needs_slot_compaction_ = false;

  bool manifest_dirty_ = false;

  SegmentList segments_;

  // Everything else keyed by slot. Registration order is the order every
  // lifecycle step visits them in; a new index is one more member here and
  // one more entry in components_.
  MetadataComponent metadata_;
  TextComponent text_{metadata_};
  GraphState graph_{manifest_};
  GraphSource graph_source_{graph_};
  IvfComponent ivf_{quantizer_, id_pool_};
  std::array<SlotComponent*, 4> components_{&metadata_, &text_, &graph_, &ivf_};
};

}  // namespace lumora
