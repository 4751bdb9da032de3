#include "python/database.h"

#include "storage/manifest.h"
#include "storage/storage_uri.h"
#include "util/file_io.h"
#include "util/format.h"

namespace lumora::python {

namespace {

constexpr const char* kInt4Deprecation =
    "rerank_precision='int4' is deprecated and strictly dominated by rerank=False at every "
    "benchmarked (dim, bits) cell. Use rerank_precision='residual_int4' for compression-first "
    "rerank (~31% disk savings vs int8 at near-int8 recall on b=4 cells), or rerank=False for the "
    "smallest disk footprint.";

bool valid_collection(const std::string& name) {
  return name != "." && name != ".." && !name.starts_with("/") &&
         name.find('/') == std::string::npos && name.find('\\') == std::string::npos;
}

[[noreturn]] void raise_invalid_collection(const std::string& name) {
  raise_value_error(strfmt("invalid collection name {}: must be a single path component with no separators",
                           quote_name(name)));
}

// Inside a file:// URI the collection is percent-decoded along with the path
// ("%2e%2e" is "..", "%2F" a separator) and may change the URI around it
// ("#" starts a fragment). The decoded name must pass the same check, and
// it must be what the resolved directory really ends in.
void check_collection_in_uri(const std::string& collection, const std::string& resolved_dir) {
  const std::string decoded = percent_decode(collection);
  const bool ok = !decoded.empty() && decoded.find('\0') == std::string::npos && valid_collection(decoded) &&
                  resolved_dir.ends_with("/" + decoded);
  if (!ok) raise_invalid_collection(collection);
}

std::optional<Metric> parse_metric(const std::string& text) {
  return metric_from_text(unicode_lower(text));
}

RerankPrecision parse_rerank_precision(const std::optional<std::string>& text, bool rerank) {
  if (!text) return rerank ? RerankPrecision::Int8 : RerankPrecision::Disabled;
  std::string t = unicode_lower(*text);
  if (t == "int8" || t == "i8") return RerankPrecision::Int8;
  if (t == "int4" || t == "i4") {
    // May raise when a warnings filter turns it into an error; open then
    // fails with that exception.
    py::module_::import("warnings").attr("warn")(kInt4Deprecation, py::handle(PyExc_DeprecationWarning));
    return RerankPrecision::Int4;
  }
  if (t == "residual_int4" || t == "residualint4" || t == "ri4") return RerankPrecision::ResidualInt4;
  if (t == "f16" || t == "half") return RerankPrecision::F16;
  if (t == "f32" || t == "full" || t == "float") return RerankPrecision::F32;
  if (t == "disabled" || t == "dequant") return RerankPrecision::Disabled;
  raise_value_error(strfmt(
      "Invalid rerank_precision: '{}'. Use 'int8' (default), 'residual_int4' (compression-first), "
      "'int4' (deprecated), 'f16', 'f32', or None.",
      t));
}

}  // namespace

Database open_database(py::handle path_obj, py::handle dimension_obj, py::handle bits_obj,
                       py::handle seed_obj, py::handle metric_obj, py::handle rerank_obj,
                       py::handle fast_mode_obj, py::handle rerank_precision_obj,
                       py::handle collection_obj, py::handle wal_flush_threshold_obj,
                       py::handle normalize_obj, py::handle quantizer_type_obj,
                       py::handle text_language_obj, py::handle stopwords_obj,
                       py::handle split_on_punctuation_obj) {
  // 1. Every argument is converted, in signature order, before any check.
  std::string path = to_str(path_obj, "path");
  std::optional<uint64_t> dimension = to_opt_u64(dimension_obj, "dimension");
  uint64_t bits = to_u64(bits_obj, "bits");
  uint64_t seed = to_u64(seed_obj, "seed");
  std::string metric_text_arg = to_str(metric_obj, "metric");
  bool rerank = to_bool(rerank_obj, "rerank");
  bool fast_mode = to_bool(fast_mode_obj, "fast_mode");
  std::optional<std::string> rerank_precision_text_arg = to_opt_str(rerank_precision_obj, "rerank_precision");
  std::optional<std::string> collection = to_opt_str(collection_obj, "collection");
  std::optional<uint64_t> wal_flush_threshold = to_opt_u64(wal_flush_threshold_obj, "wal_flush_threshold");
  bool normalize = to_bool(normalize_obj, "normalize");
  std::optional<std::string> quantizer_type = to_opt_str(quantizer_type_obj, "quantizer_type");
  std::optional<std::string> text_language = to_opt_str(text_language_obj, "text_language");
  std::optional<std::vector<std::string>> stopwords = to_opt_str_list(stopwords_obj, "stopwords");
  std::optional<bool> split_on_punctuation = to_opt_bool(split_on_punctuation_obj, "split_on_punctuation");

  // 2. Collection name: one plain path component. A NUL in either name
  // would cut the path short at the first system call.
  if (path.find('\0') != std::string::npos) {
    raise_value_error(strfmt("invalid path {}: contains a NUL byte", quote_name(path)));
  }
  if (collection && collection->empty()) collection.reset();
  if (collection && collection->find('\0') != std::string::npos) {
    raise_value_error(strfmt("invalid collection name {}: contains a NUL byte", quote_name(*collection)));
  }
  if (collection && !valid_collection(*collection)) raise_invalid_collection(*collection);

  // 3. Database directory. A file:// URI names the directory it points at;
  // a cloud URI is refused here, before anything is created for it.
  std::string target = path;
  if (collection) {
    if (!target.empty() && !target.ends_with('/')) target.push_back('/');
    target += *collection;
  }
  auto local_dir = resolve_storage_uri(target);
  if (!local_dir) raise_runtime_error(local_dir.error().message);
  if (collection && is_file_uri(target)) check_collection_in_uri(*collection, *local_dir);
  if (auto st = make_dirs(*local_dir); !st) raise_os_error(st.error().message);

  // 4. Parameters of an existing database.
  Metric metric = Metric::Ip;
  bool metric_from_manifest = false;
  if (!dimension) {
    std::string manifest_path = strfmt("{}/manifest.json", *local_dir);
    if (!path_exists(manifest_path)) raise_value_error("dimension is required when opening a new database");
    auto manifest = read_manifest(manifest_path);
    if (!manifest) raise_runtime_error(manifest.error().message);
    dimension = manifest->d;
    bits = manifest->b;
    seed = manifest->seed;
    metric = manifest->metric;
    metric_from_manifest = true;
  }

  // 5. Metric.
  if (!metric_from_manifest) {
    auto parsed = parse_metric(metric_text_arg);
    if (!parsed) raise_value_error(strfmt("Invalid metric: {}", metric_text_arg));
    metric = *parsed;
  }

  // 6. Rerank precision; an explicit precision does not switch reranking on.
  RerankPrecision precision = parse_rerank_precision(rerank_precision_text_arg, rerank);

  // 7. Bits.
  if (bits == 0) raise_value_error("bits must be >= 1");
  if (bits == 1 && !fast_mode) {
    raise_value_error(strfmt(
        "bits must be >= 2 when fast_mode=False (1 bit is reserved for QJL residual); got bits={}", bits));
  }
  if (bits > 8) {
    raise_value_error(strfmt(
        "bits must be <= 8; got {} (values above 8 cause exponential codebook-generation slowdown)", bits));
  }

  // 8. Quantizer type.
  if (quantizer_type) {
    std::string lowered = ascii_lower(*quantizer_type);
    if (lowered != "dense" && lowered != "exact" && lowered != "srht") {
      raise_value_error(strfmt("Invalid quantizer_type: '{}'. Valid values: 'dense', 'exact', 'srht'.",
                               *quantizer_type));
    }
    quantizer_type = lowered;
  }

  // 9. Dimension, above the limit before anything is sized from it.
  if (*dimension == 0) raise_value_error("dimension must be > 0");
  if (auto st = check_dimension_limit(*dimension); !st) raise_value_error(st.error().message);

  // 10. Flush threshold.
  if (wal_flush_threshold && *wal_flush_threshold == 0) raise_value_error("wal_flush_threshold must be >= 1");

  // 11. Text options: only a given field replaces the default.
  std::optional<AnalyzerConfig> analyzer;
  if (text_language || stopwords || split_on_punctuation) {
    AnalyzerConfig config;
    if (text_language) config.language = *text_language;
    if (stopwords) config.stopwords = *stopwords;
    if (split_on_punctuation) config.split_on_punctuation = *split_on_punctuation;
    if (auto st = validate_language(config.language); !st) raise_value_error(st.error().message);
    analyzer = std::move(config);
  }

  // 12. The engine, with the interpreter lock held.
  OpenOptions options;
  options.storage_uri = target;
  options.local_dir = *local_dir;
  options.d = *dimension;
  options.b = bits;
  options.seed = seed;
  options.metric = metric;
  options.rerank = rerank;
  options.fast_mode = fast_mode;
  options.rerank_precision = precision;
  options.wal_flush_threshold = wal_flush_threshold;
  options.normalize = normalize;
  options.quantizer_type = quantizer_type;
  options.analyzer = std::move(analyzer);
  auto engine = Engine::open(options);
  if (!engine) raise_runtime_error(engine.error().message);

  // 13. The handle.
  auto cell = std::make_shared<EngineCell>();
  cell->engine = std::move(*engine);
  return Database{std::move(cell)};
}

}  // namespace lumora::python
