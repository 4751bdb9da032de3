// create_index and update_index.
#include <pybind11/pybind11.h>

#include <string>

#include "python/convert.h"
#include "python/database.h"
#include "python/methods.h"
#include "util/format.h"

namespace lumora::python {

namespace {

// What create_index and update_index share after their first lines.
constexpr const char* kIndexParameters =
    "Parameters:\n"
    "  max_degree: int, neighbours kept per node (default 32).\n"
    "  ef_construction: int, beam width while building (default by dimension:\n"
    "    400 up to 384, 300 up to 1024, 200 beyond).\n"
    "  search_list_size: int, default beam width of searches (default 128).\n"
    "  alpha: float, pruning factor (default 1.2).\n"
    "  n_refinements: int, refinement passes (default 5).\n"
    "Returns: None.\n"
    "Raises:\n"
    "  TypeError, OverflowError: an argument of the wrong type or negative.\n"
    "  RuntimeError: the database is closed or its lock poisoned, or the engine failed\n"
    "  (I/O, damaged files); the message says which.";
// The docstrings are built once and live for the whole program, so the c_str pointers handed to
// def below stay valid; the first line uses CPython's text-signature form with $self.
const std::string kCreateIndexDoc =
    std::string(
        "create_index($self, max_degree=None, ef_construction=None, search_list_size=None, alpha=None, "
        "n_refinements=None)\n\n"
        "Build the proximity graph over every stored vector, replacing any earlier one.\n\n") +
    kIndexParameters;
const std::string kUpdateIndexDoc =
    std::string(
        "update_index($self, max_degree=None, ef_construction=None, search_list_size=None, alpha=None, "
        "n_refinements=None)\n\n"
        "Add the vectors stored since the last build to the graph (or build it when\n"
        "there is none).\n\n") +
    kIndexParameters;

// Any Python number (int, float, or anything with __float__ or __index__).
std::optional<double> to_opt_number(py::handle obj, const char* arg) {
  // None means the argument was omitted; resolve later fills in the default.
  if (obj.is_none()) return std::nullopt;
  double v = PyFloat_AsDouble(obj.ptr());
  // Every conversion error is cleared and replaced by a TypeError naming the argument, whatever
  // the original exception was.
  if (v == -1.0 && PyErr_Occurred()) {
    PyErr_Clear();
    raise_type_error(arg, strfmt("'{}' object is not a number", type_name(obj)));
  }
  return v;
}

// Arguments converted with the interpreter lock held; the dimension-dependent
// default is filled in under the write lock.
struct IndexArgs {
  std::optional<uint64_t> max_degree, ef_construction, search_list_size, n_refinements;
  std::optional<double> alpha;

  // Unset fields take the defaults listed in kIndexParameters; ef_construction's default needs the
  // dimension d, which is read from the engine, so this call runs only once the engine is
  // reachable.
  IndexBuildParams resolve(uint64_t d) const {
    IndexBuildParams p;
    p.max_degree = max_degree.value_or(32);
    p.ef_construction = ef_construction.value_or(default_ef_construction(d));
    p.search_list_size = search_list_size.value_or(128);
    p.n_refinements = n_refinements.value_or(5);
    p.alpha = alpha.value_or(1.2);
    return p;
  }
};

// Arguments are converted in parameter order, so when several are wrong the first one is reported;
// all of this happens before any database lock is taken.
IndexArgs index_args(py::handle max_degree, py::handle ef_construction, py::handle search_list_size,
                     py::handle alpha, py::handle n_refinements) {
  IndexArgs a;
  a.max_degree = to_opt_u64(max_degree, "max_degree");
  a.ef_construction = to_opt_u64(ef_construction, "ef_construction");
  a.search_list_size = to_opt_u64(search_list_size, "search_list_size");
  a.alpha = to_opt_number(alpha, "alpha");
  a.n_refinements = to_opt_u64(n_refinements, "n_refinements");
  return a;
}

// Op is a pointer to an Engine member that takes the build parameters and returns a Status; each
// instantiation gives create_index or update_index the same conversion and locking path.
template <Status (Engine::*Op)(const IndexBuildParams&)>
void run_index_op(const Database& db, py::handle max_degree, py::handle ef_construction, py::handle search_list_size,
                  py::handle alpha, py::handle n_refinements) {
  // Conversion runs with the interpreter lock held, before run_locked; resolve runs inside the
  // lambda under the write lock because it reads engine.config().d.
  IndexArgs args = index_args(max_degree, ef_construction, search_list_size, alpha, n_refinements);
  run_locked(db, LockMode::Write, true, WhenClosed::Refuse,
             [&](Engine& engine) { return (engine.*Op)(args.resolve(engine.config().d)); });
}

}  // namespace

// Every keyword defaults to None, so an omitted argument reaches resolve as an empty optional and
// takes its default there.
void register_index_methods(py::class_<Database>& cls) {
  cls.def("create_index", &run_index_op<&Engine::create_index>, kCreateIndexDoc.c_str(), py::arg("max_degree") = py::none(),
          py::arg("ef_construction") = py::none(), py::arg("search_list_size") = py::none(),
          py::arg("alpha") = py::none(), py::arg("n_refinements") = py::none());
  cls.def("update_index", &run_index_op<&Engine::update_index>, kUpdateIndexDoc.c_str(), py::arg("max_degree") = py::none(),
          py::arg("ef_construction") = py::none(), py::arg("search_list_size") = py::none(),
          py::arg("alpha") = py::none(), py::arg("n_refinements") = py::none());
}

}  // namespace lumora::python
