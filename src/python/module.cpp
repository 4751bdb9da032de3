// The extension module lumora._lumora, re-exported by the lumora package:
// the Database class, its alias Lumora and the InternalError exception, plus
// the private submodules _testing and _files.
// Methods convert arguments, take the engine lock through run_locked, call
// one engine operation and convert the result.
#include <pybind11/pybind11.h>

#include "python/convert.h"
#include "python/database.h"
#include "python/methods.h"

namespace py = pybind11;
using namespace lumora;
using namespace lumora::python;

namespace {

// Class docstring handed to py::class_ and shown by help(Database). The read/write split it
// describes matches the LockMode::Read and LockMode::Write that the methods pass to run_locked.
constexpr const char* kClassDoc =
    "Thread-safe handle to a Lumora database.\n\nAll operations are safe to call from multiple "
    "Python threads simultaneously.\nReads are concurrent; writes (insert/delete/index) are "
    "serialised by an internal\n`RwLock`.\n\nOpen or create a database with :meth:`Database.open`.";

constexpr const char* kOpenDoc =
    "open(path, dimension=None, bits=4, seed=42, metric=\"ip\", rerank=False, fast_mode=True, "
    "rerank_precision=None, collection=None, wal_flush_threshold=None, normalize=False, "
    "quantizer_type=None, text_language=None, stopwords=None, split_on_punctuation=None)\n\n"
    "Open the database in directory `path` (or `path/collection`), creating it when it does not\n"
    "exist yet. A new database needs `dimension` (1 to 16384); an existing one takes its\n"
    "dimension, bits, seed and metric from its manifest when `dimension` is left out.\n\n"
    "A directory is held by one handle at a time: opening it again, from this process or another,\n"
    "raises RuntimeError until the first handle is closed or dropped.\n\n"
    "Parameters:\n"
    "  path: str, the database directory (created with its parents when missing).\n"
    "  dimension: int, vector length of a new database; None to reopen.\n"
    "  bits: int 1..8, quantization bits per coordinate (2..8 without fast_mode).\n"
    "  seed: int >= 0, seed of the random rotation.\n"
    "  metric: \"ip\", \"cosine\" or \"l2\", in any letter case.\n"
    "  rerank: bool, keep raw vectors to rescore the best candidates.\n"
    "  fast_mode: bool, all bits to the codebook (False keeps a QJL residual bit).\n"
    "  rerank_precision: \"int8\", \"residual_int4\", \"f16\", \"f32\", \"disabled\" or None.\n"
    "  collection: str, a subdirectory of path holding this database, or None.\n"
    "  wal_flush_threshold: int >= 1, buffered writes before a flush (default 5000).\n"
    "  normalize: bool, scale inserted and query vectors to unit length.\n"
    "  quantizer_type: \"dense\", \"exact\" or \"srht\"; None picks by dimension.\n"
    "  text_language: analyzer language (\"english\", ..., or \"none\"), or None.\n"
    "  stopwords: sequence of str replacing the language's stopwords, or None.\n"
    "  split_on_punctuation: bool or None, the tokenizer mode.\n"
    "Returns: a new Database handle.\n"
    "Raises:\n"
    "  TypeError, OverflowError: an argument of the wrong type or negative.\n"
    "  ValueError: an invalid argument value (the message names it).\n"
    "  OSError: the directory cannot be created.\n"
    "  RuntimeError: parameters that differ from the stored ones, damaged files, or a\n"
    "  directory another handle holds.";

constexpr const char* kCloseDoc =
    "close($self)\n\n"
    "Make every write durable and release every file handle and memory map. Later calls raise\n"
    "RuntimeError; closing a closed database does nothing.\n\n"
    "Parameters: none.\n"
    "Returns: None.\n"
    "Raises:\n"
    "  RuntimeError: the lock is poisoned, or writing the files failed (the database then\n"
    "  stays open, so close can be retried).";

constexpr const char* kEnterDoc = "__enter__($self)\n\nReturn the database itself.";

constexpr const char* kExitDoc =
    "__exit__($self, exc_type=None, exc_value=None, traceback=None)\n\n"
    "Close the database as close() does and return False, so an exception raised inside the\n"
    "`with` block propagates.";

// Matches CPython's tp_init slot signature (self, args, kwargs). Returning -1 with an exception
// set makes every call such as Database(...) fail with TypeError, so the only way to get an
// instance is the static open.
int refuse_construction(PyObject*, PyObject*, PyObject*) {
  PyErr_SetString(PyExc_TypeError, "No constructor defined");
  return -1;
}

}  // namespace

// The module name _lumora must match the compiled extension's file name, or import fails.
PYBIND11_MODULE(_lumora, m) {
  m.doc() = "";
  // The options object stays alive to the end of this body, so signatures are suppressed for every
  // def below, including those made by the register_* calls. Each docstring's first line therefore
  // has to carry the signature.
  py::options options;
  options.disable_function_signatures();

  // C++ InternalError exceptions thrown out of bound functions become this Python type. Deriving
  // from BaseException means a plain `except Exception` does not catch it.
  py::register_exception<InternalError>(m, "InternalError", PyExc_BaseException);

  py::class_<Database> cls(m, "Database", kClassDoc);
  // Instances come only from open(); calling the class is refused.
  reinterpret_cast<PyTypeObject*>(cls.ptr())->tp_init = refuse_construction;

  // Every parameter is taken as a bare py::handle, so pybind11 accepts any object. All type and
  // range checking, and the messages listed in kOpenDoc, then come from open_database.
  cls.def_static(
      "open",
      [](py::handle path, py::handle dimension, py::handle bits, py::handle seed, py::handle metric,
         py::handle rerank, py::handle fast_mode, py::handle rerank_precision, py::handle collection,
         py::handle wal_flush_threshold, py::handle normalize, py::handle quantizer_type,
         py::handle text_language, py::handle stopwords, py::handle split_on_punctuation) {
        return open_database(path, dimension, bits, seed, metric, rerank, fast_mode, rerank_precision,
                             collection, wal_flush_threshold, normalize, quantizer_type, text_language,
                             stopwords, split_on_punctuation);
      },
      kOpenDoc, py::arg("path"), py::arg("dimension") = py::none(), py::arg("bits") = 4,
      py::arg("seed") = 42, py::arg("metric") = "ip", py::arg("rerank") = false,
      py::arg("fast_mode") = true, py::arg("rerank_precision") = py::none(),
      py::arg("collection") = py::none(), py::arg("wal_flush_threshold") = py::none(),
      py::arg("normalize") = false, py::arg("quantizer_type") = py::none(),
      py::arg("text_language") = py::none(), py::arg("stopwords") = py::none(),
      py::arg("split_on_punctuation") = py::none());

  // Takes the write lock, so close waits for in-flight reads and writes to finish before the
  // engine shuts down.
  cls.def(
      "close",
      [](const Database& db) {
        run_locked(db, LockMode::Write, true, WhenClosed::Succeed,
                   [](Engine& engine) { return engine.close(); });
      },
      kCloseDoc);

  // Returns the same Python object, not a new wrapper, so `with Database.open(...) as db` binds db
  // to the opened handle.
  cls.def(
      "__enter__", [](py::object self) { return self; }, kEnterDoc);

  // The three exception arguments are ignored: the database is closed whether or not the block
  // raised.
  cls.def(
      "__exit__",
      [](const Database& db, py::handle, py::handle, py::handle) {
        run_locked(db, LockMode::Write, true, WhenClosed::Succeed,
                   [](Engine& engine) { return engine.close(); });
        // A false return tells Python not to suppress the exception, so it propagates out of the
        // with block.
        return false;
      },
      kExitDoc, py::arg("exc_type") = py::none(), py::arg("exc_value") = py::none(),
      py::arg("traceback") = py::none());

  register_write_methods(cls);
  register_read_methods(cls);
  register_index_methods(cls);
  register_repr(cls);
  register_testing_module(m);
  register_file_decoders(m);

  // Lumora is the same class object, not a subclass, so isinstance checks and the refused
  // constructor apply to both names.
  m.attr("Lumora") = m.attr("Database");
}
