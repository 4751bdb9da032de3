// The open database: configuration, files and in-memory state of one
// directory. An Engine is owned by exactly one Python handle and reached only
// through that handle's reader-writer lock; it keeps no lock of its own.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "storage/manifest.h"
#include "storage/storage_backend.h"
#include "text/analyzer_config.h"
#include "util/enums.h"
#include "util/error.h"

namespace lumora {

inline constexpr uint64_t kDefaultWalFlushThreshold = 5000;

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

class Engine {
 public:
  static Result<std::unique_ptr<Engine>> open(const OpenOptions& options);

  Engine(const Engine&) = delete;
  Engine& operator=(const Engine&) = delete;
  ~Engine();

  const EngineConfig& config() const { return config_; }
  const Manifest& manifest() const { return manifest_; }
  bool closed() const { return closed_; }

  // Makes every write durable and releases the files; a closed engine
  // refuses further work. Closing a closed engine does nothing.
  Status close();

  // Breaks an invariant on purpose so tests can check that the handle's lock
  // is poisoned by an internal failure. Never called by the engine itself.
  [[noreturn]] void fail_internally_for_test();

 private:
  Engine() = default;

  // The open sequence, one call per step, in the order they run.
  Status validate_analyzer_argument(const OpenOptions& options);
  Status resolve_storage(const OpenOptions& options);
  Result<bool> locate_manifest();  // true when an existing database was found
  Status create_database(const OpenOptions& options);
  Status check_reopen(const OpenOptions& options);
  // Builds the quantizer from (d, b, seed) and saves quantizer.bin.
  Status create_quantizer(const OpenOptions& options, const std::string& quantizer_type);
  // Loads quantizer.bin, falling back to the storage backend.
  Status load_quantizer();
  Status settle_analyzer(const OpenOptions& options);
  void fix_configuration(const OpenOptions& options);

  Status write_manifest_file();

  EngineConfig config_;
  Manifest manifest_;
  std::unique_ptr<StorageBackend> backend_;
  bool closed_ = false;
};

}  // namespace lumora
