// search, query, get, get_many, list_all, list_ids, count,
// list_metadata_values and stats.
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include "python/convert.h"
#include "python/database.h"
#include "python/hybrid_options.h"
#include "python/metadata_values.h"
#include "python/methods.h"
#include "python/vectors.h"
#include "util/format.h"

namespace lumora::python {

namespace {

// Each docstring below begins with its own signature line because module signatures are disabled.
// Keyword names and defaults there must match the py::arg lists in register_read_methods.
const char* kSearchDoc =
    "search($self, query, top_k, filter=None, _use_ann=None, ann_search_list_size=None, include=None, rerank_factor=None, nprobe=None, hybrid=None)\n"
    "\n"
    "Return the `top_k` stored vectors nearest to `query`, best first. With the\n"
    "L2 metric the score is the Euclidean distance. With `hybrid` the dense and\n"
    "BM25 rankings are fused and the score is the fused score.\n"
    "\n"
    "Parameters:\n"
    "  query: a 1-D float32/float64 array or a list of numbers, of length\n"
    "  dimension.\n"
    "  top_k: int >= 1, the number of hits.\n"
    "  filter: filter dict on the metadata, or None.\n"
    "  _use_ann: True/False to force the graph on/off; None lets the engine pick.\n"
    "  ann_search_list_size: int, graph beam width (default from the build).\n"
    "  include: sequence of \"id\", \"score\", \"metadata\", \"document\" (default all).\n"
    "  rerank_factor: int 1..100, candidates rescored per hit with raw vectors.\n"
    "  nprobe: int, scan only the nprobe nearest IVF clusters.\n"
    "  hybrid: dict {\"text\": str, \"weight\": 0.5, \"rrf_k\": 60, \"oversample\": 4}.\n"
    "Returns: a list of hit dicts with the included fields.\n"
    "Raises:\n"
    "  TypeError: an argument of the wrong type.\n"
    "  ValueError: top_k < 1, rerank_factor out of range, NaN or Inf in the\n"
    "    query, an unknown include field or hybrid key, or a rejected filter.\n"
    "  RuntimeError: a query of the wrong length; the database is closed or its lock poisoned, or the engine failed\n"
    "  (I/O, damaged files); the message says which.";
const char* kQueryDoc =
    "query($self, query_embeddings, n_results=10, where_filter=None, _use_ann=None, ann_search_list_size=None, rerank_factor=None, include=None, hybrid=None)\n"
    "\n"
    "Search every row of a 2-D array, as search() does for one vector.\n"
    "\n"
    "Parameters:\n"
    "  query_embeddings: 2-D float32 or float64 array, one query per row.\n"
    "  n_results: int >= 1, hits per row.\n"
    "  where_filter: filter dict on the metadata, or None.\n"
    "  _use_ann: True/False to force the graph on/off; None lets the engine pick.\n"
    "  ann_search_list_size: int, graph beam width.\n"
    "  rerank_factor: int, candidates rescored per hit with raw vectors.\n"
    "  include: sequence of \"id\", \"score\", \"metadata\", \"document\" (default all).\n"
    "  hybrid: dict as for search, with \"texts\" (one per row) instead of \"text\".\n"
    "Returns: one list of hit dicts per row, in row order.\n"
    "Raises:\n"
    "  TypeError: an argument of the wrong type.\n"
    "  ValueError: n_results < 1, not a 2-D float array, NaN or Inf in a row, an\n"
    "    unknown include field or hybrid key, or a rejected filter.\n"
    "  RuntimeError: rows of the wrong length; the database is closed or its lock poisoned, or the engine failed\n"
    "  (I/O, damaged files); the message says which.";
const char* kExplainDoc =
    "explain($self, query, text, top_k=10, weight=None, rrf_k=None, oversample=None, filter=None, _use_ann=None, ann_search_list_size=None, rerank_factor=None)\n"
    "\n"
    "Hybrid search with provenance: the `top_k` best documents for the vector\n"
    "`query` and the text `text` fused by weighted reciprocal rank fusion, in the\n"
    "order search(..., hybrid=...) gives.\n"
    "\n"
    "Parameters:\n"
    "  query: a 1-D float32/float64 array or a list of numbers, of length\n"
    "  dimension.\n"
    "  text: str, the text query.\n"
    "  top_k: int >= 1, the number of rows.\n"
    "  weight: float 0..1, share of the text ranking (default 0.5).\n"
    "  rrf_k: float, reciprocal-rank constant (default 60).\n"
    "  oversample: int, each leg fetches top_k * oversample (default 4).\n"
    "  filter: filter dict on the metadata, or None.\n"
    "  _use_ann: True/False to force the graph on/off; None lets the engine pick.\n"
    "  ann_search_list_size: int, graph beam width.\n"
    "  rerank_factor: int, candidates rescored per hit with raw vectors.\n"
    "Returns: a list of dicts: id, score and fused_score, dense_score/dense_rank\n"
    "  and sparse_score/sparse_rank (None where that leg did not return the\n"
    "  vector), metadata, document (None without one).\n"
    "Raises:\n"
    "  TypeError: an argument of the wrong type.\n"
    "  ValueError: an invalid option, NaN or Inf in the query, or a rejected\n"
    "    filter.\n"
    "  RuntimeError: the database is closed or its lock poisoned, or the engine failed\n"
    "  (I/O, damaged files); the message says which.";
const char* kGetDoc =
    "get($self, id)\n"
    "\n"
    "The record stored under `id`.\n"
    "\n"
    "Parameters:\n"
    "  id: str.\n"
    "Returns: a dict {\"id\", \"metadata\", \"document\" (only with one)}, or None\n"
    "  when the ID is not stored.\n"
    "Raises:\n"
    "  TypeError: id is not a str.\n"
    "  RuntimeError: the database is closed or its lock poisoned, or the engine failed\n"
    "  (I/O, damaged files); the message says which.";
const char* kGetManyDoc =
    "get_many($self, ids)\n"
    "\n"
    "The records of several IDs at once.\n"
    "\n"
    "Parameters:\n"
    "  ids: sequence of str.\n"
    "Returns: a list with one record dict (as get returns) or None per ID, in\n"
    "  order.\n"
    "Raises:\n"
    "  TypeError: ids is not a sequence of str.\n"
    "  RuntimeError: the database is closed or its lock poisoned, or the engine failed\n"
    "  (I/O, damaged files); the message says which.";
const char* kListAllDoc =
    "list_all($self)\n"
    "\n"
    "Every stored ID, oldest slot first.\n"
    "\n"
    "Parameters: none.\n"
    "Returns: a list of str.\n"
    "Raises:\n"
    "  RuntimeError: the database is closed or its lock poisoned, or the engine failed\n"
    "  (I/O, damaged files); the message says which.";
const char* kListIdsDoc =
    "list_ids($self, where_filter=None, limit=None, offset=0)\n"
    "\n"
    "Stored IDs matching the filter, oldest slot first, after skipping `offset`,\n"
    "at most `limit`.\n"
    "\n"
    "Parameters:\n"
    "  where_filter: filter dict on the metadata, or None for all.\n"
    "  limit: int >= 0, or None for no limit.\n"
    "  offset: int >= 0, IDs to skip.\n"
    "Returns: a list of str.\n"
    "Raises:\n"
    "  TypeError: an argument of the wrong type.\n"
    "  ValueError: a negative offset or limit, or a rejected filter.\n"
    "  RuntimeError: the database is closed or its lock poisoned, or the engine failed\n"
    "  (I/O, damaged files); the message says which.";
const char* kCountDoc =
    "count($self, filter=None)\n"
    "\n"
    "The number of stored vectors matching the filter.\n"
    "\n"
    "Parameters:\n"
    "  filter: filter dict on the metadata, or None for all.\n"
    "Returns: an int.\n"
    "Raises:\n"
    "  TypeError: filter is not a dict.\n"
    "  ValueError: a filter the filter language rejects.\n"
    "  RuntimeError: the database is closed or its lock poisoned, or the engine failed\n"
    "  (I/O, damaged files); the message says which.";
const char* kListValuesDoc =
    "list_metadata_values($self, field)\n"
    "\n"
    "For a dotted metadata path, how many stored vectors hold each distinct value.\n"
    "\n"
    "Parameters:\n"
    "  field: str, a key or a dotted path into nested dicts (\"meta.source\").\n"
    "Returns: a dict from each value (strings as they are, anything else as\n"
    "  compact JSON) to its count.\n"
    "Raises:\n"
    "  TypeError: field is not a str.\n"
    "  RuntimeError: the database is closed or its lock poisoned, or the engine failed\n"
    "  (I/O, damaged files); the message says which.";
const char* kStatsDoc =
    "stats($self)\n"
    "\n"
    "Counters and sizes of the database.\n"
    "\n"
    "Parameters: none.\n"
    "Returns: a dict: vector_count, segment_count, buffered_vectors, dimension,\n"
    "  bits, metric, total_disk_bytes, has_index, index_nodes, live_codes_bytes,\n"
    "  live_slot_count, live_id_count, live_vectors_count,\n"
    "  live_vectors_bytes_estimate, metadata_entries, metadata_bytes_estimate,\n"
    "  ann_slot_count, graph_nodes, delta_size, ram_estimate_bytes,\n"
    "  bm25_documents, bm25_terms, bm25_total_length.\n"
    "Raises:\n"
    "  RuntimeError: the database is closed or its lock poisoned, or the engine failed\n"
    "  (I/O, damaged files); the message says which.";

// All four fields default to true, which is what include=None means. Score has no SearchRequest
// flag and is only dropped in hit_dicts.
struct Include {
  bool id = true, score = true, metadata = true, document = true;
};

// None keeps all four fields. Any sequence, even an empty one, starts from all false and switches
// on only what it lists. Matching is case-insensitive and repeats are harmless. For example,
// ["ID", "Score"] gives hits with only id and score, while [] gives empty hit dicts. An unknown
// name raises ValueError quoting the caller's own spelling.
Include to_include(py::handle obj) {
  Include inc;
  if (obj.is_none()) return inc;
  inc = Include{false, false, false, false};
  for (const std::string& field : to_str_list(obj, "include")) {
    std::string lowered = ascii_lower(field);
    if (lowered == "id") {
      inc.id = true;
    } else if (lowered == "score") {
      inc.score = true;
    } else if (lowered == "metadata") {
      inc.metadata = true;
    } else if (lowered == "document") {
      inc.document = true;
    } else {
      raise_value_error(strfmt("invalid include field {}; valid values are: id, score, metadata, document",
                               quote_name(field)));
    }
  }
  return inc;
}

// The "document" key is left out entirely when the record has none, unlike explain, which stores
// None.
py::dict record_dict(const Record& r) {
  py::dict out;
  out["id"] = py::str(r.id);
  out["metadata"] = from_metadata(r.metadata);
  if (r.document) out["document"] = py::str(*r.document);
  return out;
}

// flip negates each score, so an engine score of -2.5 is returned as 2.5. A field appears only
// when included, and the document key also needs the hit to have one. The list is preallocated and
// filled by index.
py::list hit_dicts(const std::vector<SearchHit>& hits, const Include& inc, bool flip) {
  py::list out(hits.size());
  for (size_t i = 0; i < hits.size(); ++i) {
    const SearchHit& h = hits[i];
    py::dict d;
    if (inc.id) d["id"] = py::str(h.id);
    if (inc.score) d["score"] = py::float_(flip ? -h.score : h.score);
    if (inc.metadata) d["metadata"] = from_metadata(h.metadata);
    if (inc.document && h.document) d["document"] = py::str(*h.document);
    out[i] = std::move(d);
  }
  return out;
}

// The filter must outlive the request: it is borrowed, not copied.
SearchRequest make_request(uint64_t top_k, const std::optional<Filter>& filter, std::optional<bool> use_ann,
                           std::optional<uint64_t> list_size, std::optional<uint64_t> rerank_factor,
                           const Include& inc) {
  // A null filter pointer means no filtering. The include flags are forwarded as given.
  SearchRequest req;
  req.filter = filter ? &*filter : nullptr;
  req.top_k = top_k;
  req.use_ann = use_ann;
  req.ann_search_list_size = list_size;
  req.rerank_factor = rerank_factor;
  req.include_id = inc.id;
  req.include_metadata = inc.metadata;
  req.include_document = inc.document;
  return req;
}

// All conversion and validation happens before run_locked, so a bad argument raises without
// touching the engine lock. Type checks come first, then range checks, then the query vector, the
// filter and include/hybrid parsing.
py::list search(const Database& db, py::handle query, py::handle top_k_obj, py::handle filter,
                py::handle use_ann, py::handle list_size, py::handle include, py::handle rerank_factor_obj,
                py::handle nprobe, py::handle hybrid) {
  int64_t top_k = to_i64(top_k_obj, "top_k");
  check_opt_dict(filter, "filter");
  std::optional<bool> ann = to_opt_bool(use_ann, "_use_ann");
  std::optional<uint64_t> size = to_opt_u64(list_size, "ann_search_list_size");
  std::optional<uint64_t> rerank_factor = to_opt_u64(rerank_factor_obj, "rerank_factor");
  std::optional<uint64_t> probes = to_opt_u64(nprobe, "nprobe");
  check_opt_dict(hybrid, "hybrid");
  // top_k is read as a signed int64 so that a negative Python int reaches this ValueError. Casting
  // it to uint64 later would otherwise wrap it to a huge count.
  if (top_k < 1) raise_value_error(strfmt("top_k must be a positive integer, got {}", top_k));
  if (rerank_factor && (*rerank_factor < 1 || *rerank_factor > 100)) {
    raise_value_error(strfmt("rerank_factor must be between 1 and 100, got {}", *rerank_factor));
  }
  uint64_t product;
  // __builtin_mul_overflow returns true when the product does not fit in 64 bits; product is not
  // used otherwise. For example, top_k = 10^18 with rerank_factor = 100 gives 10^20, above the
  // roughly 1.8 × 10^19 limit, and is rejected.
  if (rerank_factor && __builtin_mul_overflow(static_cast<uint64_t>(top_k), *rerank_factor, &product)) {
    raise_value_error("top_k * rerank_factor is too large");
  }
  // Accepts a 1-D float array or a list of numbers. NaN or Inf anywhere raises ValueError naming
  // "query vector"; a wrong length is left to the engine.
  std::vector<double> q = to_vector_f64(query);
  check_finite(q, "query vector");
  // check_opt_dict already settled the type, so a non-empty dict gets here and the filter language
  // rejects it with ValueError. None or {} yields nullopt.
  std::optional<Filter> parsed = to_filter(filter, "filter");
  Include inc = to_include(include);
  std::optional<HybridOptions> fusion = to_hybrid(hybrid);

  // req holds a pointer into parsed, which lives until search returns and so outlives the locked
  // call.
  SearchRequest req = make_request(static_cast<uint64_t>(top_k), parsed, ann, size, rerank_factor, inc);
  // nprobe is set only in search; query and explain leave the request's default.
  req.nprobe = probes;
  bool flip = false;
  auto hits = run_locked(db, LockMode::Read, true, WhenClosed::Refuse, [&](Engine& engine) {
    // The metric is read from the engine's config while the lock is held. flip is captured by
    // reference so hit_dicts can use it after the lambda returns.
    flip = engine.config().metric == Metric::L2;
    // A null hybrid pointer asks for a plain dense search; otherwise the dense and BM25 rankings
    // are fused.
    return engine.search(q, req, fusion ? &*fusion : nullptr);
  });
  // The Python dicts are built after run_locked has returned, so converting hits never holds the
  // engine lock.
  return hit_dicts(hits, inc, flip);
}

// Same flow as search for a batch of rows. There is no nprobe option, and the single request built
// below is shared by every row.
py::list query(const Database& db, py::handle embeddings, py::handle n_results_obj, py::handle where_filter,
               py::handle use_ann, py::handle list_size, py::handle rerank_factor, py::handle include,
               py::handle hybrid) {
  int64_t n_results = to_i64(n_results_obj, "n_results");
  check_opt_dict(where_filter, "where_filter");
  std::optional<bool> ann = to_opt_bool(use_ann, "_use_ann");
  std::optional<uint64_t> size = to_opt_u64(list_size, "ann_search_list_size");
  std::optional<uint64_t> factor = to_opt_u64(rerank_factor, "rerank_factor");
  check_opt_dict(hybrid, "hybrid");
  if (n_results < 1) raise_value_error(strfmt("n_results must be a positive integer, got {}", n_results));
  MatrixView matrix;
  // bind fails for anything that is not a 2-D float32 or float64 numpy array, and this raises
  // ValueError.
  if (!matrix.bind(embeddings)) raise_value_error("query_embeddings must be a 2-D numpy array (float32 or float64)");
  std::vector<std::vector<double>> rows(matrix.rows());
  // Each row is copied into its own double vector. A non-finite value raises with its row index,
  // for example "query_embeddings row 3".
  for (size_t r = 0; r < matrix.rows(); ++r) {
    rows[r] = matrix.row_f64(r);
    check_finite(rows[r], strfmt("query_embeddings row {}", r));
  }
  std::optional<Filter> parsed = to_filter(where_filter, "where_filter");
  Include inc = to_include(include);
  // rows.size() is passed so the hybrid "texts" list can be checked against and aligned with the
  // query rows.
  std::optional<std::vector<HybridOptions>> fusion = to_hybrid_rows(hybrid, rows.size());

  SearchRequest req = make_request(static_cast<uint64_t>(n_results), parsed, ann, size, factor, inc);
  bool flip = false;
  auto lists = run_locked(db, LockMode::Read, true, WhenClosed::Refuse, [&](Engine& engine) {
    flip = engine.config().metric == Metric::L2;
    return engine.multi_search(rows, req, fusion ? &*fusion : nullptr);
  });
  py::list out(lists.size());
  // One hit list per returned row. The same flip and include settings apply to every row.
  for (size_t r = 0; r < lists.size(); ++r) out[r] = hit_dicts(lists[r], inc, flip);
  return out;
}

// An empty optional becomes None; otherwise the value is cast with pybind11's default conversion.
template <class T>
py::object optional_value(const std::optional<T>& v) {
  return v ? py::cast(*v) : py::none();
}

// Always runs the fused search and returns every field, including per-leg provenance. top_k is
// read with to_u64, so a negative value fails during conversion rather than with search's
// "positive integer" message.
py::list explain(const Database& db, py::handle query, py::handle text_obj, py::handle top_k_obj, py::handle weight,
                 py::handle rrf_k, py::handle oversample, py::handle filter, py::handle use_ann,
                 py::handle list_size, py::handle rerank_factor) {
  HybridOptions hybrid;
  hybrid.text = to_str(text_obj, "text");
  uint64_t top_k = to_u64(top_k_obj, "top_k");
  check_opt_dict(filter, "filter");
  std::optional<bool> ann = to_opt_bool(use_ann, "_use_ann");
  std::optional<uint64_t> size = to_opt_u64(list_size, "ann_search_list_size");
  std::optional<uint64_t> factor = to_opt_u64(rerank_factor, "rerank_factor");
  // weight, rrf_k and oversample are folded into one fusion setting here. None leaves each at the
  // default named in kExplainDoc.
  hybrid.fusion = to_explain_fusion(weight, rrf_k, oversample);
  std::vector<double> q = to_vector_f64(query);
  check_finite(q, "query vector");
  std::optional<Filter> parsed = to_filter(filter, "filter");

  // Include{} requests id, metadata and document for every row; explain has no include argument.
  SearchRequest req = make_request(top_k, parsed, ann, size, factor, Include{});
  auto fused = run_locked(db, LockMode::Read, true, WhenClosed::Refuse,
                          [&](Engine& engine) { return engine.hybrid_search(q, req, hybrid); });
  py::list out(fused.size());
  for (size_t i = 0; i < fused.size(); ++i) {
    const FusedHit& h = fused[i];
    py::dict d;
    d["id"] = py::str(h.id);
    // Fused scores are rank-based, so unlike search scores they are never
    // turned into distances.
    d["score"] = py::float_(h.score);
    // The same fused value is stored under both "score" and "fused_score".
    d["fused_score"] = py::float_(h.score);
    // Each per-leg entry is None when that leg did not return the vector.
    d["dense_score"] = optional_value(h.dense_score);
    d["dense_rank"] = optional_value(h.dense_rank);
    d["sparse_score"] = optional_value(h.sparse_score);
    d["sparse_rank"] = optional_value(h.sparse_rank);
    d["metadata"] = from_metadata(h.metadata);
    // Unlike record_dict and hit_dicts, the "document" key is always present here and holds None
    // when there is no document.
    d["document"] = h.document ? py::object(py::str(*h.document)) : py::object(py::none());
    out[i] = std::move(d);
  }
  return out;
}

}  // namespace

// These py::arg defaults must agree with the first line of each docstring, since that line is what
// help() shows in place of a generated signature.
void register_read_methods(py::class_<Database>& cls) {
  cls.def("search", &search, kSearchDoc, py::arg("query"), py::arg("top_k"), py::arg("filter") = py::none(),
          py::arg("_use_ann") = py::none(), py::arg("ann_search_list_size") = py::none(),
          py::arg("include") = py::none(), py::arg("rerank_factor") = py::none(),
          py::arg("nprobe") = py::none(), py::arg("hybrid") = py::none());
  cls.def("query", &query, kQueryDoc, py::arg("query_embeddings"), py::arg("n_results") = 10,
          py::arg("where_filter") = py::none(), py::arg("_use_ann") = py::none(),
          py::arg("ann_search_list_size") = py::none(), py::arg("rerank_factor") = py::none(),
          py::arg("include") = py::none(), py::arg("hybrid") = py::none());
  cls.def("explain", &explain, kExplainDoc, py::arg("query"), py::arg("text"), py::arg("top_k") = 10,
          py::arg("weight") = py::none(), py::arg("rrf_k") = py::none(), py::arg("oversample") = py::none(),
          py::arg("filter") = py::none(), py::arg("_use_ann") = py::none(),
          py::arg("ann_search_list_size") = py::none(), py::arg("rerank_factor") = py::none());

  cls.def(
      "get",
      [](const Database& db, py::handle id_obj) -> py::object {
        std::string id = to_str(id_obj, "id");
        auto record = run_locked(db, LockMode::Read, true, WhenClosed::Refuse,
                                 [&](Engine& engine) -> Result<std::optional<Record>> { return engine.get(id); });
        // A missing ID comes back as an empty optional and is returned as None, not raised.
        if (!record) return py::none();
        return record_dict(*record);
      },
      kGetDoc, py::arg("id"));

  cls.def(
      "get_many",
      [](const Database& db, py::handle ids_obj) {
        // The whole sequence is converted before locking, so one non-str entry raises TypeError
        // and nothing is fetched.
        std::vector<std::string> ids = to_str_list(ids_obj, "ids");
        auto records = run_locked(db, LockMode::Read, true, WhenClosed::Refuse,
                                  [&](Engine& engine) -> Result<std::vector<std::optional<Record>>> {
                                    return engine.get_many(ids);
                                  });
        py::list out(records.size());
        for (size_t i = 0; i < records.size(); ++i) {
          // A missing ID leaves None at its position, so results line up with the requested ids by
          // index.
          out[i] = records[i] ? py::object(record_dict(*records[i])) : py::object(py::none());
        }
        return out;
      },
      kGetManyDoc, py::arg("ids"));

  cls.def(
      "list_all",
      [](const Database& db) {
        auto ids = run_locked(db, LockMode::Read, false, WhenClosed::Refuse,
                              [](Engine& engine) -> Result<std::vector<std::string>> {
                                // A null filter, zero offset and no limit mean every stored ID.
                                return engine.list_ids(nullptr, 0, std::nullopt);
                              });
        return py::cast(ids);
      },
      kListAllDoc);

  cls.def(
      "list_ids",
      [](const Database& db, py::handle where_filter, py::handle limit_obj, py::handle offset_obj) {
        check_opt_dict(where_filter, "where_filter");
        std::optional<int64_t> limit = to_opt_i64(limit_obj, "limit");
        int64_t offset = to_i64(offset_obj, "offset");
        // Both checks run before the static_casts below. Without them, -1 would wrap to 2^64-1 as
        // an offset or limit.
        if (offset < 0) raise_value_error(strfmt("offset must be >= 0, got {}", offset));
        if (limit && *limit < 0) raise_value_error(strfmt("limit must be >= 0, got {}", *limit));
        std::optional<Filter> filter = to_filter(where_filter, "where_filter");
        // A limit of None stays nullopt and means unlimited. A limit of 0 is a real limit and
        // yields an empty list.
        std::optional<uint64_t> lim;
        if (limit) lim = static_cast<uint64_t>(*limit);
        auto ids = run_locked(db, LockMode::Read, true, WhenClosed::Refuse,
                              [&](Engine& engine) -> Result<std::vector<std::string>> {
                                return engine.list_ids(filter ? &*filter : nullptr, static_cast<uint64_t>(offset), lim);
                              });
        return py::cast(ids);
      },
      kListIdsDoc, py::arg("where_filter") = py::none(), py::arg("limit") = py::none(), py::arg("offset") = 0);

  cls.def(
      "count",
      [](const Database& db, py::handle filter) {
        // There is no separate check_opt_dict here: to_filter raises TypeError itself for a
        // non-dict, and None or {} count every vector.
        std::optional<Filter> parsed = to_filter(filter, "filter");
        return run_locked(db, LockMode::Read, true, WhenClosed::Refuse, [&](Engine& engine) -> Result<uint64_t> {
          return engine.count(parsed ? &*parsed : nullptr);
        });
      },
      kCountDoc, py::arg("filter") = py::none());

  cls.def(
      "list_metadata_values",
      [](const Database& db, py::handle field_obj) {
        std::string field = to_str(field_obj, "field");
        auto values = run_locked(db, LockMode::Read, true, WhenClosed::Refuse,
                                 [&](Engine& engine) -> Result<std::vector<std::pair<std::string, uint64_t>>> {
                                   return engine.list_metadata_values(field);
                                 });
        py::dict out;
        // Keys are the engine's value strings and values its counts. The dict keeps the order the
        // engine returned them in.
        for (const auto& [k, v] : values) out[py::str(k)] = py::int_(v);
        return out;
      },
      kListValuesDoc, py::arg("field"));

  cls.def(
      "stats",
      [](const Database& db) {
        // Stats are gathered under a read lock and converted after it is released.
        auto s = run_locked(db, LockMode::Read, false, WhenClosed::Refuse,
                            [](Engine& engine) -> Result<EngineStats> { return engine.stats(); });
        py::dict d;
        d["vector_count"] = s.vector_count;
        d["segment_count"] = s.segment_count;
        d["buffered_vectors"] = s.buffered_vectors;
        d["dimension"] = s.dimension;
        d["bits"] = s.bits;
        d["metric"] = s.metric;
        d["total_disk_bytes"] = s.total_disk_bytes;
        d["has_index"] = s.has_index;
        d["index_nodes"] = s.index_nodes;
        d["live_codes_bytes"] = s.live_codes_bytes;
        d["live_slot_count"] = s.live_slot_count;
        // live_id_count and live_vectors_count both repeat vector_count, and ann_slot_count below
        // repeats index_nodes. These keys are aliases, not separate counters.
        d["live_id_count"] = s.vector_count;
        d["live_vectors_count"] = s.vector_count;
        d["live_vectors_bytes_estimate"] = s.live_vectors_bytes_estimate;
        d["metadata_entries"] = s.metadata_entries;
        d["metadata_bytes_estimate"] = s.metadata_bytes_estimate;
        d["ann_slot_count"] = s.index_nodes;
        d["graph_nodes"] = s.graph_nodes;
        d["delta_size"] = s.delta_size;
        d["ram_estimate_bytes"] = s.ram_estimate_bytes;
        d["bm25_documents"] = s.bm25_documents;
        d["bm25_terms"] = s.bm25_terms;
        d["bm25_total_length"] = s.bm25_total_length;
        return d;
      },
      kStatsDoc);
}

}  // namespace lumora::python
