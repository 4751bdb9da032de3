// insert, upsert, update, insert_batch, delete, delete_batch, __len__ and
// __contains__.
#include <pybind11/pybind11.h>

#include <string>

#include "python/convert.h"
#include "python/database.h"
#include "python/metadata_values.h"
#include "python/methods.h"
#include "python/vectors.h"
#include "util/format.h"

namespace lumora::python {

namespace {

// The number of rows passed to each write_batch call. Each chunk is its own run_locked call, so a
// failure in one chunk leaves the earlier chunks written, and kInsertBatchDoc quotes this number.
constexpr size_t kPythonBatchChunk = 2000;

// insert is the only single write whose docstring lists NaN/Inf as a ValueError, matching the
// check_finite branch in single_write.
const char* kInsertDoc =
    "insert($self, id, vector, metadata=None, document=None)\n"
    "\n"
    "Store a new vector under `id`; fails if the ID is already stored.\n"
    "\n"
    "Parameters:\n"
    "  id: str, at most 65535 bytes of UTF-8.\n"
    "  vector: a 1-D float32/float64 array or a list of numbers, of length\n"
    "  dimension.\n"
    "  metadata: dict with str keys and JSON-like values, or None for none.\n"
    "  document: str indexed for text and hybrid search, or None.\n"
    "Returns: None.\n"
    "Raises:\n"
    "  TypeError: an argument of the wrong type.\n"
    "  ValueError: NaN or Inf in the vector, or a vector of the wrong length.\n"
    "  RuntimeError: \"ID '...' already exists\"; the database is closed or its lock poisoned, or the engine failed\n"
    "  (I/O, damaged files); the message says which.";
// The middle of the upsert and update docstrings, which differ only in
// whether the ID must be stored already.
constexpr const char* kReplacingWriteParameters =
    "  vector: a 1-D float32/float64 array or a list of numbers, of length\n"
    "  dimension. Not checked for NaN or Inf.\n"
    "  metadata: dict or None; replaces the stored metadata (None: empty).\n"
    "  document: str or None; replaces the stored document (None: none).\n"
    "Returns: None.\n"
    "Raises:\n"
    "  TypeError: an argument of the wrong type.\n"
    "  ValueError: a vector of the wrong length.\n";
// Built at static initialisation from the part shared with update. cls.def receives it through
// c_str(), and the string stays alive until exit because it is at namespace scope.
const std::string kUpsertDoc =
    std::string(
        "upsert($self, id, vector, metadata=None, document=None)\n\n"
        "Store a vector under `id`, replacing what was stored under it.\n\n"
        "Parameters:\n"
        "  id: str, at most 65535 bytes of UTF-8.\n") +
    kReplacingWriteParameters +
    "  RuntimeError: the database is closed or its lock poisoned, or the engine failed\n"
    "  (I/O, damaged files); the message says which.";
const std::string kUpdateDoc =
    std::string(
        "update($self, id, vector, metadata=None, document=None)\n\n"
        "Replace the vector stored under `id`; fails if the ID is not stored.\n\n"
        "Parameters:\n"
        "  id: str, an ID that is stored.\n") +
    kReplacingWriteParameters +
    "  RuntimeError: \"ID '...' does not exist\"; the database is closed or its lock\n"
    "  poisoned, or the engine failed (I/O, damaged files); the message says which.";
// The order of validation in insert_batch means every ValueError and TypeError listed here is
// raised before any chunk is written.
const char* kInsertBatchDoc =
    "insert_batch($self, ids, vectors, metadatas=None, documents=None, mode=\"insert\")\n"
    "\n"
    "Store the rows of a 2-D array under `ids`. Rows are written in chunks of\n"
    "2000; chunks before a failing one stay written.\n"
    "\n"
    "Parameters:\n"
    "  ids: sequence of str, one per row.\n"
    "  vectors: 2-D float32 or float64 array, one vector per row.\n"
    "  metadatas: list with one dict or None per row, or None for none.\n"
    "  documents: list with one str or None per row, or None for none.\n"
    "  mode: \"insert\" (refuses stored IDs), \"upsert\" or \"update\" (refuses IDs\n"
    "    not stored), in any letter case.\n"
    "Returns: None.\n"
    "Raises:\n"
    "  TypeError: vectors not a 2-D float array, or another wrong type.\n"
    "  ValueError: an unknown mode, ids and rows differing in number, a wrong\n"
    "    column count, NaN or Inf anywhere, or a metadatas/documents list of the\n"
    "    wrong length.\n"
    "  RuntimeError: a row's ID fails its mode; the database is closed or its lock poisoned, or the engine failed\n"
    "  (I/O, damaged files); the message says which.";
const char* kDeleteDoc =
    "delete($self, id)\n"
    "\n"
    "Delete the vector stored under `id`.\n"
    "\n"
    "Parameters:\n"
    "  id: str.\n"
    "Returns: True when the ID was stored, False when it was not.\n"
    "Raises:\n"
    "  TypeError: id is not a str.\n"
    "  RuntimeError: the database is closed or its lock poisoned, or the engine failed\n"
    "  (I/O, damaged files); the message says which.";
// The ids default is an empty list, so a call with only where_filter deletes just the matching
// vectors.
const char* kDeleteBatchDoc =
    "delete_batch($self, ids=..., where_filter=None)\n"
    "\n"
    "Delete the listed IDs (missing ones are skipped), then every vector whose\n"
    "metadata matches the filter.\n"
    "\n"
    "Parameters:\n"
    "  ids: sequence of str (default: none).\n"
    "  where_filter: filter dict (e.g. {\"year\": {\"$lt\": 2000}}), or None.\n"
    "Returns: the number of vectors deleted (int), each counted once.\n"
    "Raises:\n"
    "  TypeError: ids not a sequence of str, or a filter that is not a dict.\n"
    "  ValueError: a filter the filter language rejects.\n"
    "  RuntimeError: the database is closed or its lock poisoned, or the engine failed\n"
    "  (I/O, damaged files); the message says which.";

// Here a None metadata keeps what is stored, unlike upsert and update, where None replaces it with
// empty metadata.
const char* kUpdateMetadataDoc =
    "update_metadata($self, id, metadata=None, document=None)\n"
    "\n"
    "Replace the metadata and/or the document stored under `id`, keeping the\n"
    "part not given and the vector.\n"
    "\n"
    "Parameters:\n"
    "  id: str, an ID that is stored.\n"
    "  metadata: dict replacing the stored metadata, or None to keep it.\n"
    "  document: str replacing the stored document, or None to keep it.\n"
    "Returns: None.\n"
    "Raises:\n"
    "  TypeError: an argument of the wrong type.\n"
    "  RuntimeError: \"ID '...' does not exist\"; the database is closed or its lock poisoned, or the engine failed\n"
    "  (I/O, damaged files); the message says which.";
// flush and checkpoint take no argument and return nothing.
constexpr const char* kMaintenanceTail =
    "\n\nParameters: none.\nReturns: None.\nRaises:\n"
    "  RuntimeError: the database is closed or its lock poisoned, or the engine failed\n"
    "  (I/O, damaged files); the message says which.";
const std::string kFlushDoc =
    std::string("flush($self)\n\nMake every buffered write durable now and cut the write-ahead log back.") +
    kMaintenanceTail;
const std::string kCheckpointDoc =
    std::string("checkpoint($self)\n\nflush(), then merge the segment files once enough have accumulated.") +
    kMaintenanceTail;
const char* kCoarseIndexDoc =
    "create_coarse_index($self, n_clusters=256)\n"
    "\n"
    "Cluster the live vectors with k-means so that search(..., nprobe=p) scans\n"
    "only the p clusters nearest to the query (plus vectors written after the\n"
    "build). Replaces any previous coarse index.\n"
    "\n"
    "Parameters:\n"
    "  n_clusters: int >= 1, the number of clusters.\n"
    "Returns: None.\n"
    "Raises:\n"
    "  TypeError, OverflowError: n_clusters not a non-negative int.\n"
    "  RuntimeError: n_clusters is 0; the database is closed or its lock poisoned, or the engine failed\n"
    "  (I/O, damaged files); the message says which.";

// Checked early and separately from to_metadata, so that a non-dict metadata is reported before
// any error in the vector, keeping argument errors in parameter order.
void check_metadata_type(py::handle metadata) {
  if (!metadata.is_none() && !PyDict_Check(metadata.ptr())) {
    raise_type_error("metadata", strfmt("'{}' object is not an instance of 'dict'", type_name(metadata)));
  }
}

// Every argument is converted and checked outside the lock. Only the dimension check and the write
// itself run under the write lock.
void single_write(const Database& db, WriteMode mode, py::handle id, py::handle vector,
                  py::handle metadata, py::handle document) {
  WriteRequest request;
  request.id = to_str(id, "id");
  check_metadata_type(metadata);
  request.document = to_opt_str(document, "document");
  const std::vector<double> given = to_vector_f64(vector);
  // Narrows each double to float32 element by element. given keeps the unnarrowed values so that
  // check_not_overflowing can tell NaN/Inf supplied by the caller from overflow.
  request.vector.assign(given.begin(), given.end());
  // insert refuses NaN and Inf; upsert and update store what the caller gave.
  // None of them lets a finite vector turn into Inf or a garbage norm on its
  // way to float32.
  if (mode == WriteMode::Insert) {
    check_finite(request.vector, "vector");
  } else {
    check_not_overflowing(given, request.vector, "vector");
  }
  request.properties = to_metadata(metadata, "metadata");

  // d is known only from the engine's config, so the mismatch is detected inside the lock.
  // Returning an empty Status there lets run_locked finish normally, and the ValueError is raised
  // after the lock is released. For example, d=128 and a 3-element vector give "expected 128, got
  // 3".
  uint64_t expected = 0;
  bool mismatch = false;
  run_locked(db, LockMode::Write, true, WhenClosed::Refuse, [&](Engine& engine) -> Status {
    if (request.vector.size() != engine.config().d) {
      mismatch = true;
      expected = engine.config().d;
      return {};
    }
    return engine.write(mode, request);
  });
  if (mismatch) {
    raise_value_error(strfmt("vector dimension mismatch: expected {}, got {}", expected, request.vector.size()));
  }
}

// unicode_lower makes "INSERT" and "Upsert" match. Nothing follows the last line, because
// raise_value_error throws.
WriteMode parse_mode(const std::string& text) {
  std::string lowered = unicode_lower(text);
  if (lowered == "insert") return WriteMode::Insert;
  if (lowered == "upsert") return WriteMode::Upsert;
  if (lowered == "update") return WriteMode::Update;
  raise_value_error("Invalid mode");
}

// Validation runs in this order: ids, mode, array type, row count, dimension, finiteness, then the
// metadata and document lists. All of it finishes before the first chunk is written.
void insert_batch(const Database& db, py::handle ids_obj, py::handle vectors_obj, py::handle metadatas,
                  py::handle documents, py::handle mode_obj) {
  std::vector<std::string> ids = to_str_list(ids_obj, "ids");
  WriteMode mode = parse_mode(to_str(mode_obj, "mode"));
  MatrixView matrix;
  if (!matrix.bind(vectors_obj)) {
    raise_type_error("vectors", strfmt("'{}' object cannot be converted to a 2-D float32 or float64 NumPy array",
                                       type_name(vectors_obj)));
  }
  if (ids.size() != matrix.rows()) {
    raise_value_error(strfmt("ids length ({}) does not match number of vectors ({})", ids.size(), matrix.rows()));
  }
  // Reads d under a read lock that is separate from the later write locks.
  uint64_t d = run_locked(db, LockMode::Read, false, WhenClosed::Refuse,
                          [](Engine& engine) -> Result<uint64_t> { return engine.config().d; });
  // The rows > 0 guard accepts an empty matrix of any width, for example shape (0, 5), which then
  // writes nothing.
  if (matrix.rows() > 0 && matrix.cols() != d) {
    raise_value_error(strfmt("vector dimension mismatch: expected {}, got {}", d, matrix.cols()));
  }
  // Unlike single upsert and update, the batch refuses NaN and Inf in every mode, and it scans the
  // whole matrix before writing.
  if (!matrix.all_finite()) raise_value_error("vectors contain non-finite values (NaN or Inf)");
  // Both lists are expanded or checked against the row count, so that entry i pairs with row i.
  std::vector<MetaValue> properties = to_metadata_list(metadatas, matrix.rows());
  std::vector<std::optional<std::string>> docs = to_document_list(documents, matrix.rows());

  // For example, 4500 rows are written as [0, 2000), [2000, 4000) and [4000, 4500).
  for (size_t begin = 0; begin < matrix.rows(); begin += kPythonBatchChunk) {
    size_t end = std::min(matrix.rows(), begin + kPythonBatchChunk);
    BatchRows rows;
    // Each row range is consumed exactly once, so moving ids, properties and documents out of
    // their vectors is safe to do here.
    rows.ids.assign(std::make_move_iterator(ids.begin() + begin), std::make_move_iterator(ids.begin() + end));
    // Vectors are sent as one flat row-major float32 buffer of (end - begin) * cols values.
    rows.vectors.resize((end - begin) * matrix.cols());
    matrix.copy_rows(begin, end, rows.vectors.data());
    rows.properties.assign(std::make_move_iterator(properties.begin() + begin),
                           std::make_move_iterator(properties.begin() + end));
    rows.documents.assign(std::make_move_iterator(docs.begin() + begin),
                          std::make_move_iterator(docs.begin() + end));
    run_locked(db, LockMode::Write, true, WhenClosed::Refuse,
               [&](Engine& engine) { return engine.write_batch(mode, rows); });
  }
}

}  // namespace

void register_write_methods(py::class_<Database>& cls) {
  // A factory that captures the mode, so that insert, upsert and update share single_write and
  // differ only in the WriteMode they pass.
  auto single = [](WriteMode mode) {
    return [mode](const Database& db, py::handle id, py::handle vector, py::handle metadata, py::handle document) {
      single_write(db, mode, id, vector, metadata, document);
    };
  };
  cls.def("insert", single(WriteMode::Insert), kInsertDoc, py::arg("id"), py::arg("vector"),
          py::arg("metadata") = py::none(), py::arg("document") = py::none());
  cls.def("upsert", single(WriteMode::Upsert), kUpsertDoc.c_str(), py::arg("id"), py::arg("vector"),
          py::arg("metadata") = py::none(), py::arg("document") = py::none());
  cls.def("update", single(WriteMode::Update), kUpdateDoc.c_str(), py::arg("id"), py::arg("vector"),
          py::arg("metadata") = py::none(), py::arg("document") = py::none());
  cls.def("insert_batch", &insert_batch, kInsertBatchDoc, py::arg("ids"), py::arg("vectors"),
          py::arg("metadatas") = py::none(), py::arg("documents") = py::none(), py::arg("mode") = "insert");

  cls.def(
      "delete",
      [](const Database& db, py::handle id_obj) {
        std::string id = to_str(id_obj, "id");
        // Returns whatever value engine.remove produces, which the docstring presents as True or
        // False.
        return run_locked(db, LockMode::Write, true, WhenClosed::Refuse,
                          [&](Engine& engine) { return engine.remove(id); });
      },
      kDeleteDoc, py::arg("id"));

  cls.def(
      "delete_batch",
      [](const Database& db, py::handle ids_obj, py::handle where_filter) {
        std::vector<std::string> ids = to_str_list(ids_obj, "ids");
        // An absent filter becomes a null pointer for remove_batch.
        std::optional<Filter> filter = to_filter(where_filter, "where_filter");
        return run_locked(db, LockMode::Write, true, WhenClosed::Refuse, [&](Engine& engine) {
          return engine.remove_batch(ids, filter ? &*filter : nullptr);
        });
      },
      kDeleteBatchDoc, py::arg("ids") = py::list(), py::arg("where_filter") = py::none());

  cls.def(
      "update_metadata",
      [](const Database& db, py::handle id_obj, py::handle metadata, py::handle document) {
        std::string id = to_str(id_obj, "id");
        check_metadata_type(metadata);
        std::optional<std::string> doc = to_opt_str(document, "document");
        std::optional<MetaValue> properties;
        // properties stays empty when metadata is None, which tells update_metadata to keep the
        // stored metadata. The document follows the same rule through to_opt_str.
        if (!metadata.is_none()) properties = to_metadata(metadata, "metadata");
        run_locked(db, LockMode::Write, true, WhenClosed::Refuse,
                   [&](Engine& engine) { return engine.update_metadata(id, properties, doc); });
      },
      kUpdateMetadataDoc,
      py::arg("id"), py::arg("metadata") = py::none(), py::arg("document") = py::none());

  cls.def(
      "flush",
      [](const Database& db) {
        run_locked(db, LockMode::Write, true, WhenClosed::Refuse, [](Engine& engine) { return engine.flush(); });
      },
      kFlushDoc.c_str());
  cls.def(
      "checkpoint",
      [](const Database& db) {
        run_locked(db, LockMode::Write, true, WhenClosed::Refuse,
                   [](Engine& engine) { return engine.checkpoint(); });
      },
      kCheckpointDoc.c_str());
  cls.def(
      "create_coarse_index",
      [](const Database& db, py::handle n_clusters_obj) {
        // to_u64 refuses negative and non-int values. Zero passes here and is left for the engine
        // to reject.
        const uint64_t n_clusters = to_u64(n_clusters_obj, "n_clusters");
        run_locked(db, LockMode::Write, true, WhenClosed::Refuse,
                   [&](Engine& engine) { return engine.create_coarse_index(n_clusters); });
      },
      kCoarseIndexDoc,
      py::arg("n_clusters") = 256);

  cls.def("__len__", [](const Database& db) {
    // Takes the read lock, so it can run alongside other readers.
    return run_locked(db, LockMode::Read, false, WhenClosed::Refuse,
                      [](Engine& engine) -> Result<uint64_t> { return engine.live_count(); });
  });

  cls.def("__contains__", [](const Database& db, py::handle id_obj) {
    // A non-str operand of `in` raises TypeError from to_str rather than returning False.
    std::string id = to_str(id_obj, "id");
    return run_locked(db, LockMode::Read, true, WhenClosed::Refuse,
                      [&](Engine& engine) -> Result<bool> { return engine.contains(id); });
  });
}

}  // namespace lumora::python
