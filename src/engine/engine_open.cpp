// The open sequence: create a new database or reopen an existing one, then
// load every file in dependency order. Each step is one call; loaders of
// further files slot in between without reshaping the sequence.
#include <utility>

#include "engine/component_loading.h"
#include "engine/engine.h"
#include "storage/file_names.h"
#include "quantizer/blas_threads.h"
#include "quantizer/prod_quantizer.h"
#include "storage/raw_vector.h"
#include "storage/storage_uri.h"
#include "util/file_io.h"
#include "util/format.h"

namespace lumora {

Status check_dimension_limit(uint64_t d) {
  if (d > kMaxDimension) return fail(strfmt("dimension must be <= {}; got {}", kMaxDimension, d));
  return {};
}

Result<std::unique_ptr<Engine>> Engine::open(const OpenOptions& options) {
  // The Python layer has refused these already; an engine opened from
  // anywhere else must not get as far as sizing a rotation from them.
  if (options.d == 0) return fail("dimension must be > 0");
  if (auto st = check_dimension_limit(options.d); !st) return std::unexpected(st.error());
  use_single_threaded_blas();
  std::unique_ptr<Engine> engine(new Engine());
  if (auto st = engine->resolve_storage(options); !st) return std::unexpected(st.error());
  // Before anything in the directory is read or written.
  if (auto st = engine->lock_directory(); !st) return std::unexpected(st.error());
  if (auto st = engine->validate_analyzer_argument(options); !st) return std::unexpected(st.error());

  auto existing = engine->locate_manifest();
  if (!existing) return std::unexpected(existing.error());
  if (*existing) {
    if (auto st = engine->check_reopen(options); !st) return std::unexpected(st.error());
  } else {
    if (auto st = engine->check_no_orphaned_files(); !st) return std::unexpected(st.error());
    if (auto st = engine->create_database(options); !st) return std::unexpected(st.error());
  }

  if (auto st = engine->open_wal(); !st) return std::unexpected(st.error());
  if (auto st = engine->recover_interrupted_compactions(); !st) return std::unexpected(st.error());
  if (*existing) {
    // A switch finished just now may have put a new manifest.json in place
    // (a graph install renames it last); the one read before it would drop
    // that graph's state, and the next manifest write would make it so.
    auto reread = engine->locate_manifest();
    if (!reread) return std::unexpected(reread.error());
  }
  ComponentContext ctx{engine->config_.dir, *engine->backend_, engine->manifest_, options.analyzer,
                       [e = engine.get()] { return e->write_manifest_file(); }};
  // live_ids.bin is read and decoded while the components load their files:
  // neither reads what the other writes, and at a million IDs the decode is
  // a tenth of the open. The components' error still comes first, as it
  // would if the pool were read after them.
  Result<std::optional<IdPool>> pool = std::optional<IdPool>();
  if (auto st = load_components(engine->components_, ctx,
                                [&] { pool = load_id_pool(engine->config_.dir, *engine->backend_); });
      !st) {
    return std::unexpected(st.error());
  }
  if (auto st = engine->open_slot_files(); !st) return std::unexpected(st.error());
  engine->fix_configuration(options);
  if (auto st = engine->load_id_pool_step(std::move(pool)); !st) return std::unexpected(st.error());
  if (auto st = engine->replay_wal_step(); !st) return std::unexpected(st.error());
  // Indexes over the final slot numbering, which replay's flush may have
  // compacted.
  if (auto st = engine->each_component([&](SlotComponent& c) { return c.load_after_replay(ctx); }); !st) {
    return std::unexpected(st.error());
  }
  return engine;
}

Status Engine::resolve_storage(const OpenOptions& options) {
  // A NUL would silently cut the path short at the first system call.
  for (const std::string* text : {&options.local_dir, &options.storage_uri}) {
    if (text->find('\0') != std::string::npos) {
      return fail(strfmt("invalid database path {}: contains a NUL byte", quote_name(*text)));
    }
  }
  if (auto st = make_dirs(options.local_dir); !st) return st;
  auto resolved = resolve_storage_uri(options.storage_uri);
  if (!resolved) return std::unexpected(resolved.error());
  if (auto st = make_dirs(*resolved); !st) return st;
  config_.dir = *resolved;
  config_.storage_uri = options.storage_uri;
  backend_ = std::make_unique<LocalBackend>(config_.dir);
  return {};
}

Status Engine::lock_directory() {
  auto lock = DirectoryLock::acquire(config_.dir);
  if (!lock) return std::unexpected(lock.error());
  dir_lock_ = std::move(*lock);
  return {};
}

Status Engine::validate_analyzer_argument(const OpenOptions& options) {
  if (options.analyzer) return validate_language(options.analyzer->language);
  return {};
}

Result<bool> Engine::locate_manifest() {
  std::string path = join_path(config_.dir, files::kManifest);
  if (path_exists(path)) {
    auto m = read_manifest(path);
    if (!m) return std::unexpected(m.error());
    manifest_ = std::move(*m);
    return true;
  }
  if (!backend_->exists(files::kManifest)) return false;
  auto bytes = backend_->get(files::kManifest);
  if (!bytes) return fail(strfmt("cannot fetch manifest.json from the storage backend: {}", bytes.error().message));
  auto m = parse_manifest(*bytes);
  if (!m) return fail(strfmt("manifest.json from the storage backend: {}", m.error().message));
  manifest_ = std::move(*m);
  return true;
}

Status Engine::check_no_orphaned_files() const {
  // A database whose manifest.json was lost still has its data here; a new
  // quantizer and an empty pool written over it would make that data
  // unreadable for good.
  std::string found;
  for (const char* name : {files::kQuantizer, files::kLiveIds, files::kLiveCodes}) {
    if (!path_exists(join_path(config_.dir, name))) continue;
    if (!found.empty()) found += ", ";
    found += name;
  }
  if (found.empty()) return {};
  return fail(strfmt(
      "cannot create a new database in {}: it already holds {} but no manifest.json; restore "
      "manifest.json to open the existing database, or remove those files to start afresh",
      config_.dir, found));
}

Status Engine::create_database(const OpenOptions& options) {
  std::string quantizer_type =
      options.quantizer_type.value_or(options.d >= 1024 ? "srht" : "dense");
  manifest_ = Manifest{};
  manifest_.version = 2;
  manifest_.d = options.d;
  manifest_.b = options.b;
  manifest_.seed = options.seed;
  manifest_.vector_count = 0;
  manifest_.storage_uri = options.storage_uri;
  manifest_.metric = options.metric;
  manifest_.fast_mode = options.fast_mode;
  manifest_.rerank_enabled = options.rerank;
  manifest_.rerank_precision = options.rerank_precision;
  manifest_.normalize = options.normalize;
  manifest_.quantizer_type = quantizer_type;
  manifest_.analyzer = options.analyzer.value_or(AnalyzerConfig{});

  if (auto st = create_quantizer(options, quantizer_type); !st) return st;
  // An empty pool from the start: a database that is never flushed then
  // still has one at reopen, and its log is replayed onto it instead of
  // rebuilding every store (which would drop metadata.wal and with it every
  // update_metadata since creation).
  if (auto st = persist_id_pool(IdPool(), config_.dir, *backend_); !st) return st;
  if (auto st = write_manifest_file(); !st) return st;
  if (options.rerank_precision != RerankPrecision::Disabled) {
    std::string raw = join_path(config_.dir, files::kLiveVectors);
    if (!path_exists(raw)) {
      if (auto st = write_file(raw, ""); !st) return st;
    }
  }
  return {};
}

Status Engine::check_reopen(const OpenOptions& options) {
  if (manifest_.d != options.d) {
    return fail(strfmt("dimension mismatch: manifest has d={}, requested d={}", manifest_.d, options.d));
  }
  if (manifest_.b != options.b) {
    return fail(strfmt("bits mismatch: manifest has b={}, requested b={}", manifest_.b, options.b));
  }
  if (manifest_.metric != options.metric) {
    return fail(strfmt("metric mismatch: manifest has {}, requested {}", metric_name(manifest_.metric),
                       metric_name(options.metric)));
  }
  return load_quantizer();
}

void Engine::fix_configuration(const OpenOptions& options) {
  config_.d = manifest_.d;
  config_.b = manifest_.b;
  config_.metric = manifest_.metric;
  config_.fast_mode = manifest_.fast_mode;
  config_.rerank = manifest_.rerank_enabled;
  config_.rerank_precision = manifest_.rerank_precision;
  config_.normalize = options.normalize || manifest_.normalize;
  config_.wal_flush_threshold = options.wal_flush_threshold.value_or(kDefaultWalFlushThreshold);
  config_.analyzer = text_.analyzer();
}

Status Engine::open_wal() {
  const CodeLayout layout = quantizer_->layout();
  wal_shape_ = WalCodeShape{static_cast<size_t>(quantizer_->n),
                            static_cast<unsigned>(quantizer_->mse_quantizer.b), layout.qjl_bytes};
  auto wal = WalWriter::open(join_path(config_.dir, files::kWal), wal_shape_);
  if (!wal) return std::unexpected(wal.error());
  wal_ = std::move(*wal);
  return {};
}

Status Engine::open_slot_files() {
  auto codes = SlotFile::open(join_path(config_.dir, files::kLiveCodes), quantizer_->code_stride());
  if (!codes) return std::unexpected(codes.error());
  live_codes_ = std::move(*codes);
  live_codes_.advise_willneed();
  std::string raw_path = join_path(config_.dir, files::kLiveVectors);
  has_vraw_ = manifest_.rerank_enabled && manifest_.rerank_precision != RerankPrecision::Disabled &&
              path_exists(raw_path);
  if (has_vraw_) {
    auto raw = SlotFile::open(raw_path, raw_stride(manifest_.rerank_precision, manifest_.d));
    if (!raw) return std::unexpected(raw.error());
    live_vraw_ = std::move(*raw);
    live_vraw_.advise_random();
  }
  return {};
}

Status Engine::load_id_pool_step(Result<std::optional<IdPool>> pool) {
  // A damaged pool fails the open and changes nothing: treated as missing,
  // the rebuild from the log alone would drop every flushed vector.
  if (!pool) return std::unexpected(pool.error());
  id_pool_files_ = IdPoolFiles(config_.dir);
  if (!*pool) {
    // Missing everywhere: not fatal, a log with entries rebuilds the pool
    // from scratch.
    id_pool_ = IdPool();
    id_pool_missing_ = true;
    id_pool_files_.snapshot_lost();
    return {};
  }
  id_pool_ = std::move(**pool);
  // The changes flushed since live_ids.bin was written.
  if (auto st = id_pool_files_.load(id_pool_); !st) return st;
  if (auto st = fit_slot_file(live_codes_, config_.dir, id_pool_.slot_count(), *backend_); !st) return st;
  if (has_vraw_) {
    if (auto st = fit_slot_file(live_vraw_, config_.dir, id_pool_.slot_count(), *backend_); !st) return st;
  }
  if (id_pool_.alive_count() < id_pool_.slot_count()) needs_slot_compaction_ = true;
  live_count_ = id_pool_.alive_count();
  return {};
}

Status Engine::replay_wal_step() {
  auto replay = replay_wal(wal_.path(), wal_shape_);
  if (!replay) return std::unexpected(replay.error());
  if (replay->entries.empty()) {
    if (id_pool_missing_ && live_codes_.capacity() > 0) {
      return fail("live_ids.bin missing and WAL is empty; database state appears corrupt");
    }
    // Unusable bytes in the log would hide every later append from the next
    // replay: start the log afresh.
    if (replay->needs_reset) return wal_.truncate();
    return {};
  }
  return apply_replayed(std::move(replay->entries));
}

Status Engine::write_manifest_file() {
  std::string bytes = serialize_manifest(manifest_);
  if (auto st = write_file_atomic(join_path(config_.dir, files::kManifest), bytes); !st) return st;
  // The local backend is rooted at the same directory: handing it the same
  // bytes again would only rewrite the file just written.
  if (!backend_->is_local()) return backend_->put(files::kManifest, bytes);
  return {};
}

}  // namespace lumora
