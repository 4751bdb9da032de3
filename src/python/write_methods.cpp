// insert, upsert, update, insert_batch, delete, delete_batch, __len__ and
// __contains__.
#include <pybind11/pybind11.h>

#include "python/convert.h"
#include "python/database.h"
#include "python/metadata_values.h"
#include "python/methods.h"
#include "python/vectors.h"
#include "util/format.h"

namespace lumora::python {

namespace {

constexpr size_t kPythonBatchChunk = 2000;

const char* kInsertDoc =
    "insert($self, id, vector, metadata=None, document=None)\n\n"
    "Store a new vector under `id`; fails if the ID is already stored.";
const char* kUpsertDoc =
    "upsert($self, id, vector, metadata=None, document=None)\n\n"
    "Store a vector under `id`, replacing what was stored under it.";
const char* kUpdateDoc =
    "update($self, id, vector, metadata=None, document=None)\n\n"
    "Replace the vector stored under `id`; fails if the ID is not stored.";
const char* kInsertBatchDoc =
    "insert_batch($self, ids, vectors, metadatas=None, documents=None, mode=\"insert\")\n\n"
    "Store the rows of a 2-D float32/float64 array under `ids`. `mode` is \"insert\",\n"
    "\"upsert\" or \"update\". Rows are written in chunks; chunks before a failing one stay.";
const char* kDeleteDoc =
    "delete($self, id)\n\nDelete the vector stored under `id`; returns whether it existed.";
const char* kDeleteBatchDoc =
    "delete_batch($self, ids=..., where_filter=None)\n\n"
    "Delete the listed IDs (missing ones are skipped) and return how many were deleted.";

void check_metadata_type(py::handle metadata) {
  if (!metadata.is_none() && !PyDict_Check(metadata.ptr())) {
    raise_type_error("metadata", strfmt("'{}' object is not an instance of 'dict'", type_name(metadata)));
  }
}

void single_write(const Database& db, WriteMode mode, py::handle id, py::handle vector,
                  py::handle metadata, py::handle document) {
  WriteRequest request;
  request.id = to_str(id, "id");
  check_metadata_type(metadata);
  request.document = to_opt_str(document, "document");
  const std::vector<double> given = to_vector_f64(vector);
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

WriteMode parse_mode(const std::string& text) {
  std::string lowered = unicode_lower(text);
  if (lowered == "insert") return WriteMode::Insert;
  if (lowered == "upsert") return WriteMode::Upsert;
  if (lowered == "update") return WriteMode::Update;
  raise_value_error("Invalid mode");
}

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
  uint64_t d = run_locked(db, LockMode::Read, false, WhenClosed::Refuse,
                          [](Engine& engine) -> Result<uint64_t> { return engine.config().d; });
  if (matrix.rows() > 0 && matrix.cols() != d) {
    raise_value_error(strfmt("vector dimension mismatch: expected {}, got {}", d, matrix.cols()));
  }
  if (!matrix.all_finite()) raise_value_error("vectors contain non-finite values (NaN or Inf)");
  std::vector<MetaValue> properties = to_metadata_list(metadatas, matrix.rows());
  std::vector<std::optional<std::string>> docs = to_document_list(documents, matrix.rows());

  for (size_t begin = 0; begin < matrix.rows(); begin += kPythonBatchChunk) {
    size_t end = std::min(matrix.rows(), begin + kPythonBatchChunk);
    BatchRows rows;
    rows.ids.assign(std::make_move_iterator(ids.begin() + begin), std::make_move_iterator(ids.begin() + end));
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
  auto single = [](WriteMode mode) {
    return [mode](const Database& db, py::handle id, py::handle vector, py::handle metadata, py::handle document) {
      single_write(db, mode, id, vector, metadata, document);
    };
  };
  cls.def("insert", single(WriteMode::Insert), kInsertDoc, py::arg("id"), py::arg("vector"),
          py::arg("metadata") = py::none(), py::arg("document") = py::none());
  cls.def("upsert", single(WriteMode::Upsert), kUpsertDoc, py::arg("id"), py::arg("vector"),
          py::arg("metadata") = py::none(), py::arg("document") = py::none());
  cls.def("update", single(WriteMode::Update), kUpdateDoc, py::arg("id"), py::arg("vector"),
          py::arg("metadata") = py::none(), py::arg("document") = py::none());
  cls.def("insert_batch", &insert_batch, kInsertBatchDoc, py::arg("ids"), py::arg("vectors"),
          py::arg("metadatas") = py::none(), py::arg("documents") = py::none(), py::arg("mode") = "insert");

  cls.def(
      "delete",
      [](const Database& db, py::handle id_obj) {
        std::string id = to_str(id_obj, "id");
        return run_locked(db, LockMode::Write, true, WhenClosed::Refuse,
                          [&](Engine& engine) { return engine.remove(id); });
      },
      kDeleteDoc, py::arg("id"));

  cls.def(
      "delete_batch",
      [](const Database& db, py::handle ids_obj, py::handle where_filter) {
        std::vector<std::string> ids = to_str_list(ids_obj, "ids");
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
        if (!metadata.is_none()) properties = to_metadata(metadata, "metadata");
        run_locked(db, LockMode::Write, true, WhenClosed::Refuse,
                   [&](Engine& engine) { return engine.update_metadata(id, properties, doc); });
      },
      "update_metadata($self, id, metadata=None, document=None)\n\n"
      "Replace the metadata and/or the document stored under `id`, keeping the part not given.",
      py::arg("id"), py::arg("metadata") = py::none(), py::arg("document") = py::none());

  cls.def(
      "flush",
      [](const Database& db) {
        run_locked(db, LockMode::Write, true, WhenClosed::Refuse, [](Engine& engine) { return engine.flush(); });
      },
      "flush($self)\n\nMake every buffered write durable now and cut the write-ahead log back.");
  cls.def(
      "checkpoint",
      [](const Database& db) {
        run_locked(db, LockMode::Write, true, WhenClosed::Refuse,
                   [](Engine& engine) { return engine.checkpoint(); });
      },
      "checkpoint($self)\n\nflush(), then merge the segment files once enough have accumulated.");
  cls.def(
      "create_coarse_index",
      [](const Database& db, py::handle n_clusters_obj) {
        const uint64_t n_clusters = to_u64(n_clusters_obj, "n_clusters");
        run_locked(db, LockMode::Write, true, WhenClosed::Refuse,
                   [&](Engine& engine) { return engine.create_coarse_index(n_clusters); });
      },
      "create_coarse_index($self, n_clusters=256)\n\n"
      "Cluster the live vectors with k-means so that search(..., nprobe=p) scans only the p\n"
      "clusters nearest to the query (plus vectors written after the build). Replaces any\n"
      "previous coarse index.",
      py::arg("n_clusters") = 256);

  cls.def("__len__", [](const Database& db) {
    return run_locked(db, LockMode::Read, false, WhenClosed::Refuse,
                      [](Engine& engine) -> Result<uint64_t> { return engine.live_count(); });
  });

  cls.def("__contains__", [](const Database& db, py::handle id_obj) {
    std::string id = to_str(id_obj, "id");
    return run_locked(db, LockMode::Read, true, WhenClosed::Refuse,
                      [&](Engine& engine) -> Result<bool> { return engine.contains(id); });
  });
}

}  // namespace lumora::python
