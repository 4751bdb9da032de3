#include "python/database.h"

namespace lumora::python {

Database open_database(py::handle path_obj, py::handle dimension_obj, py::handle bits_obj,
                       py::handle seed_obj, py::handle metric_obj, py::handle rerank_obj,
                       py::handle fast_mode_obj, py::handle rerank_precision_obj,
                       py::handle collection_obj, py::handle wal_flush_threshold_obj,
                       py::handle normalize_obj, py::handle quantizer_type_obj,
                       py::handle text_language_obj, py::handle stopwords_obj,
                       py::handle split_on_punctuation_obj) {
  // Every argument is converted, in signature order; the engine checks the
  // values.
  OpenRequest request;
  request.path = to_str(path_obj, "path");
  request.dimension = to_opt_u64(dimension_obj, "dimension");
  request.bits = to_u64(bits_obj, "bits");
  request.seed = to_u64(seed_obj, "seed");
  request.metric = to_str(metric_obj, "metric");
  request.rerank = to_bool(rerank_obj, "rerank");
  request.fast_mode = to_bool(fast_mode_obj, "fast_mode");
  request.rerank_precision = to_opt_str(rerank_precision_obj, "rerank_precision");
  request.collection = to_opt_str(collection_obj, "collection");
  request.wal_flush_threshold = to_opt_u64(wal_flush_threshold_obj, "wal_flush_threshold");
  request.normalize = to_bool(normalize_obj, "normalize");
  request.quantizer_type = to_opt_str(quantizer_type_obj, "quantizer_type");
  request.text_language = to_opt_str(text_language_obj, "text_language");
  request.stopwords = to_opt_str_list(stopwords_obj, "stopwords");
  request.split_on_punctuation = to_opt_bool(split_on_punctuation_obj, "split_on_punctuation");

  // A warning turned into an error by a warnings filter ends open with that
  // very exception, after the engine has stopped at the check that warned.
  std::optional<py::error_already_set> warning_error;
  request.warn_deprecated = [&](std::string_view message) -> Status {
    try {
      py::module_::import("warnings").attr("warn")(std::string(message), py::handle(PyExc_DeprecationWarning));
    } catch (py::error_already_set& e) {
      warning_error.emplace(std::move(e));
      return fail("warning raised");
    }
    return {};
  };

  // The engine runs with the interpreter lock held.
  auto engine = Engine::open(request);
  if (warning_error) throw std::move(*warning_error);
  if (!engine) raise_open_error(engine.error());

  auto cell = std::make_shared<EngineCell>();
  cell->engine = std::move(*engine);
  cell->config = cell->engine->config();
  return Database{std::move(cell)};
}

}  // namespace lumora::python
