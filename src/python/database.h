// The Python-facing handle: one shared cell holding the poisonable lock and
// the engine, plus the guard every method goes through.
#pragma once

#include <pybind11/pybind11.h>

#include <memory>
#include <mutex>
#include <shared_mutex>
#include <utility>

#include "engine/engine.h"
#include "python/convert.h"
#include "util/poison_rwlock.h"

namespace lumora::python {

namespace py = pybind11;

inline constexpr const char* kPoisonedMessage =
    "database lock poisoned: a previous operation panicked; re-open the database";
inline constexpr const char* kClosedMessage =
    "database is closed: every file handle and memory map has been released; re-open it with "
    "Database.open()";

struct EngineCell {
  PoisonRwLock lock;
  std::unique_ptr<Engine> engine;  // null once the lock is poisoned
  EngineConfig config;             // as open fixed it; never changes
};

struct Database {
  std::shared_ptr<EngineCell> cell;
};

enum class LockMode { Read, Write };
enum class WhenClosed { Refuse, Succeed };

// Runs fn(Engine&) under the engine lock. With release_gil the interpreter
// lock is given up before waiting for the engine lock and taken back after
// the engine work, so no thread blocked on the engine lock ever holds it.
// fn returns a Result; an engine error becomes RuntimeError with its message.
// An exception escaping fn under the write lock poisons the lock.
template <class Fn>
auto run_locked(const Database& db, LockMode mode, bool release_gil, WhenClosed when_closed, Fn&& fn)
    -> typename std::invoke_result_t<Fn, Engine&>::value_type {
  using R = std::invoke_result_t<Fn, Engine&>;
  std::shared_ptr<EngineCell> cell = db.cell;  // keeps the engine alive for the call
  const char* refusal = nullptr;
  std::optional<R> result;
  auto body = [&] {
    auto guarded = [&] {
      if (cell->lock.poisoned()) {
        refusal = kPoisonedMessage;
        return;
      }
      if (cell->engine->closed()) {
        if (when_closed == WhenClosed::Refuse) refusal = kClosedMessage;
        return;
      }
      result.emplace(fn(*cell->engine));
    };
    if (mode == LockMode::Write) {
      std::unique_lock lock(cell->lock);
      try {
        guarded();
      } catch (...) {
        cell->lock.poison();
        // Nothing runs on a poisoned engine again: drop it now rather than
        // when the object is collected, so its files, mappings and the
        // directory lock are free for the re-open the message asks for.
        cell->engine.reset();
        throw;
      }
    } else {
      std::shared_lock lock(cell->lock);
      guarded();
    }
  };
  if (release_gil) {
    py::gil_scoped_release nogil;
    body();
  } else {
    body();
  }
  if (refusal != nullptr) raise_runtime_error(refusal);
  if (!result) {
    if constexpr (std::is_void_v<typename R::value_type>) {
      return;
    } else {
      return typename R::value_type{};
    }
  }
  if (!*result) raise_runtime_error(result->error().message);
  if constexpr (std::is_void_v<typename R::value_type>) {
    return;
  } else {
    return std::move(**result);
  }
}

Database open_database(py::handle path, py::handle dimension, py::handle bits, py::handle seed,
                       py::handle metric, py::handle rerank, py::handle fast_mode,
                       py::handle rerank_precision, py::handle collection,
                       py::handle wal_flush_threshold, py::handle normalize,
                       py::handle quantizer_type, py::handle text_language, py::handle stopwords,
                       py::handle split_on_punctuation);

}  // namespace lumora::python
