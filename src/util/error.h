// Failure reporting for the engine.
//
// Engine operations return Result<T>: either a value or an Error carrying one
// human-readable, single-line message. Nothing the caller can provoke crosses
// an engine boundary by unwinding. The one exception is InternalError, thrown
// only when an invariant of the engine itself is broken (a bug, or a file that
// changed under a live mapping); the Python binding turns it into an
// exception derived from BaseException and poisons the handle's lock when it
// escapes while the write lock is held.
#pragma once

#include <expected>
#include <stdexcept>
#include <string>
#include <utility>

namespace lumora {

// What kind of failure an error reports. Almost every engine error is a
// Runtime one; the checks of open's arguments report InvalidArgument, and a
// directory that cannot be created reports Os, so that the binding can raise
// the exception type the caller expects for each.
enum class ErrorKind { Runtime, InvalidArgument, Os };

struct Error {
  std::string message;
  ErrorKind kind = ErrorKind::Runtime;
};

template <class T>
using Result = std::expected<T, Error>;
using Status = std::expected<void, Error>;

inline std::unexpected<Error> fail(std::string message) {
  return std::unexpected(Error{std::move(message)});
}

inline std::unexpected<Error> fail_invalid(std::string message) {
  return std::unexpected(Error{std::move(message), ErrorKind::InvalidArgument});
}

// Wraps an error passed up with the caller's own message around it.
inline std::unexpected<Error> wrap(const Error& inner, std::string prefix) {
  return std::unexpected(Error{std::move(prefix) + inner.message});
}

class InternalError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

[[noreturn]] void internal_failure(const std::string& message);

}  // namespace lumora

// Checks an engine invariant; a failure is a bug, never bad input.
#define LUMORA_CHECK(cond, message)                                   \
  do {                                                                \
    if (!(cond)) [[unlikely]]                                         \
      ::lumora::internal_failure(std::string("invariant failed: ") + \
                                 (message));                          \
  } while (0)
