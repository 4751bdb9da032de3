// repr(Database): what a handle is open on and in which state, without a
// call that could fail. The configuration is the one open fixed, kept in
// the cell, so it is still there once the lock is poisoned and the engine
// dropped; the vector count needs the engine and is shown only while open.
#include <mutex>
#include <shared_mutex>

#include "python/database.h"
#include "python/methods.h"
#include "util/enums.h"

namespace lumora::python {

namespace {

std::string describe(const Database& db) {
  std::shared_ptr<EngineCell> cell = db.cell;
  const EngineConfig& config = cell->config;
  std::string state;
  std::optional<uint64_t> vectors;
  {
    // A write running on another thread holds the lock with the
    // interpreter lock released; wait for it the same way.
    py::gil_scoped_release nogil;
    std::shared_lock lock(cell->lock);
    if (cell->lock.poisoned() || !cell->engine) {
      state = "poisoned";
    } else if (cell->engine->closed()) {
      state = "closed";
    } else {
      state = "open";
      vectors = cell->engine->id_pool().alive_count();
    }
  }
  std::string out = "<lumora.Database path=";
  out += py::repr(py::str(config.dir)).cast<std::string>();
  out += " dimension=" + std::to_string(config.d);
  out += " bits=" + std::to_string(config.b);
  out += " metric='" + std::string(metric_text(config.metric)) + "'";
  if (vectors) out += " vectors=" + std::to_string(*vectors);
  out += " " + state + ">";
  return out;
}

}  // namespace

void register_repr(py::class_<Database>& cls) { cls.def("__repr__", &describe); }

}  // namespace lumora::python
