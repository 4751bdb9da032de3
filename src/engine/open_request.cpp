#include "engine/open_request.h"

#include "engine/engine.h"
#include "storage/file_names.h"
#include "storage/manifest.h"
#include "storage/storage_uri.h"
#include "text/case_mapping.h"
#include "text/language.h"
#include "util/file_io.h"
#include "util/format.h"

namespace lumora {

namespace {

constexpr const char* kInt4Deprecation =
    "rerank_precision='int4' is deprecated and strictly dominated by rerank=False at every "
    "benchmarked (dim, bits) cell. Use rerank_precision='residual_int4' for compression-first "
    "rerank (~31% disk savings vs int8 at near-int8 recall on b=4 cells), or rerank=False for the "
    "smallest disk footprint.";

bool valid_collection(const std::string& name) {
  return name != "." && name != ".." && !name.starts_with("/") && name.find('/') == std::string::npos &&
         name.find('\\') == std::string::npos;
}

std::unexpected<Error> invalid_collection(const std::string& name) {
  return fail_invalid(strfmt("invalid collection name {}: must be a single path component with no separators",
                             quote_name(name)));
}

// Inside a file:// URI the collection is percent-decoded along with the path
// ("%2e%2e" is "..", "%2F" a separator) and may change the URI around it
// ("#" starts a fragment). The decoded name must pass the same check, and
// it must be what the resolved directory really ends in.
Status check_collection_in_uri(const std::string& collection, const std::string& resolved_dir) {
  const std::string decoded = percent_decode(collection);
  const bool ok = !decoded.empty() && decoded.find('\0') == std::string::npos && valid_collection(decoded) &&
                  resolved_dir.ends_with("/" + decoded);
  if (!ok) return invalid_collection(collection);
  return {};
}

std::string ascii_lower(std::string text) {
  for (char& c : text) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return text;
}

Result<RerankPrecision> rerank_precision_of(const OpenRequest& request) {
  if (!request.rerank_precision) return request.rerank ? RerankPrecision::Int8 : RerankPrecision::Disabled;
  std::string t = unicode_lower(*request.rerank_precision);
  if (t == "int8" || t == "i8") return RerankPrecision::Int8;
  if (t == "int4" || t == "i4") {
    if (request.warn_deprecated) {
      if (auto st = request.warn_deprecated(kInt4Deprecation); !st) return std::unexpected(st.error());
    }
    return RerankPrecision::Int4;
  }
  if (t == "residual_int4" || t == "residualint4" || t == "ri4") return RerankPrecision::ResidualInt4;
  if (t == "f16" || t == "half") return RerankPrecision::F16;
  if (t == "f32" || t == "full" || t == "float") return RerankPrecision::F32;
  if (t == "disabled" || t == "dequant") return RerankPrecision::Disabled;
  return fail_invalid(strfmt(
      "Invalid rerank_precision: '{}'. Use 'int8' (default), 'residual_int4' (compression-first), "
      "'int4' (deprecated), 'f16', 'f32', or None.",
      t));
}

}  // namespace

Result<OpenOptions> resolve_open_request(const OpenRequest& request) {
  // Collection name: one plain path component; an empty one is no
  // collection. A NUL in either name would cut the path short at the first
  // system call.
  if (request.path.find('\0') != std::string::npos) {
    return fail_invalid(strfmt("invalid path {}: contains a NUL byte", quote_name(request.path)));
  }
  std::optional<std::string> collection = request.collection;
  if (collection && collection->empty()) collection.reset();
  if (collection && collection->find('\0') != std::string::npos) {
    return fail_invalid(strfmt("invalid collection name {}: contains a NUL byte", quote_name(*collection)));
  }
  if (collection && !valid_collection(*collection)) return invalid_collection(*collection);

  // Database directory. A file:// URI names the directory it points at; a
  // cloud URI is refused here, before anything is created for it.
  std::string target = request.path;
  if (collection) {
    if (!target.empty() && !target.ends_with('/')) target.push_back('/');
    target += *collection;
  }
  auto local_dir = resolve_storage_uri(target);
  if (!local_dir) return std::unexpected(local_dir.error());
  if (collection && is_file_uri(target)) {
    if (auto st = check_collection_in_uri(*collection, *local_dir); !st) return std::unexpected(st.error());
  }
  if (auto st = make_dirs(*local_dir); !st) return std::unexpected(Error{st.error().message, ErrorKind::Os});

  OpenOptions options;
  options.storage_uri = target;
  options.local_dir = *local_dir;
  options.b = request.bits;
  options.seed = request.seed;

  // Parameters of an existing database: without a dimension they come from
  // its manifest and replace whatever was passed.
  bool metric_from_manifest = false;
  if (request.dimension) {
    options.d = *request.dimension;
  } else {
    std::string manifest_path = join_path(*local_dir, files::kManifest);
    if (!path_exists(manifest_path)) return fail_invalid("dimension is required when opening a new database");
    auto manifest = read_manifest(manifest_path);
    if (!manifest) return std::unexpected(manifest.error());
    options.d = manifest->d;
    options.b = manifest->b;
    options.seed = manifest->seed;
    options.metric = manifest->metric;
    metric_from_manifest = true;
  }

  if (!metric_from_manifest) {
    auto metric = metric_from_text(unicode_lower(request.metric));
    if (!metric) return fail_invalid(strfmt("Invalid metric: {}", request.metric));
    options.metric = *metric;
  }

  // An explicit precision does not switch reranking on.
  auto precision = rerank_precision_of(request);
  if (!precision) return std::unexpected(precision.error());
  options.rerank_precision = *precision;
  options.rerank = request.rerank;
  options.fast_mode = request.fast_mode;

  if (options.b == 0) return fail_invalid("bits must be >= 1");
  if (options.b == 1 && !options.fast_mode) {
    return fail_invalid(strfmt(
        "bits must be >= 2 when fast_mode=False (1 bit is reserved for QJL residual); got bits={}", options.b));
  }
  if (options.b > 8) {
    return fail_invalid(strfmt(
        "bits must be <= 8; got {} (values above 8 cause exponential codebook-generation slowdown)", options.b));
  }

  if (request.quantizer_type) {
    std::string lowered = ascii_lower(*request.quantizer_type);
    if (lowered != "dense" && lowered != "exact" && lowered != "srht") {
      return fail_invalid(strfmt("Invalid quantizer_type: '{}'. Valid values: 'dense', 'exact', 'srht'.",
                                 *request.quantizer_type));
    }
    options.quantizer_type = lowered;
  }

  // Above the limit before anything is sized from it.
  if (options.d == 0) return fail_invalid("dimension must be > 0");
  if (auto st = check_dimension_limit(options.d); !st) return fail_invalid(st.error().message);

  if (request.wal_flush_threshold && *request.wal_flush_threshold == 0) {
    return fail_invalid("wal_flush_threshold must be >= 1");
  }
  options.wal_flush_threshold = request.wal_flush_threshold;
  options.normalize = request.normalize;

  // Text options: only a given field replaces the default.
  if (request.text_language || request.stopwords || request.split_on_punctuation) {
    AnalyzerConfig config;
    if (request.text_language) config.language = *request.text_language;
    if (request.stopwords) config.stopwords = *request.stopwords;
    if (request.split_on_punctuation) config.split_on_punctuation = *request.split_on_punctuation;
    if (auto st = validate_language(config.language); !st) return fail_invalid(st.error().message);
    options.analyzer = std::move(config);
  }
  return options;
}

Result<std::unique_ptr<Engine>> Engine::open(const OpenRequest& request) {
  auto options = resolve_open_request(request);
  if (!options) return std::unexpected(options.error());
  return open(*options);
}

}  // namespace lumora
