/*
 * Converts Python argument objects into engine values and turns failures into Python exceptions.
 * Each converter checks the Python type first and raises a TypeError whose message names the
 * argument. The to_opt_ variants map None to an empty optional and otherwise defer to the plain
 * converter. Every raise goes through one helper that sets the Python error and throws
 * py::error_already_set, so pybind11 carries that exception out to the caller. Integers pass
 * through __index__ before their range is checked.
 */
#include "python/convert.h"

#include <cctype>

#include "util/format.h"

namespace lumora::python {

namespace {

// A message may carry bytes read from a damaged file that are not UTF-8;
// they are shown escaped, where decoding strictly would lose the whole
// message.
[[noreturn]] void raise(PyObject* type, const std::string& message) {
  PyObject* text = PyUnicode_DecodeUTF8(message.data(), static_cast<Py_ssize_t>(message.size()),
                                        "backslashreplace");
  // If decoding the message fails, that failure's exception is already set and is thrown in place
  // of the intended one.
  if (text == nullptr) throw py::error_already_set();
  PyErr_SetObject(type, text);
  // PyErr_SetObject keeps its own reference to the text, so the local reference is dropped here.
  Py_DECREF(text);
  throw py::error_already_set();
}

}  // namespace

void raise_type_error(const char* arg, const std::string& detail) {
  raise(PyExc_TypeError, strfmt("argument '{}': {}", arg, detail));
}

void raise_value_error(const std::string& message) { raise(PyExc_ValueError, message); }

void raise_runtime_error(const std::string& message) { raise(PyExc_RuntimeError, message); }

void raise_os_error(const std::string& message) { raise(PyExc_OSError, message); }

std::string type_name(py::handle obj) { return Py_TYPE(obj.ptr())->tp_name; }

std::string to_str(py::handle obj, const char* arg) {
  if (!PyUnicode_Check(obj.ptr())) {
    raise_type_error(arg, strfmt("'{}' object is not an instance of 'str'", type_name(obj)));
  }
  Py_ssize_t size = 0;
  // This fails for a str holding lone surrogates and leaves Python's UnicodeEncodeError set; the
  // size is in bytes, so embedded NULs survive the copy.
  const char* data = PyUnicode_AsUTF8AndSize(obj.ptr(), &size);
  if (data == nullptr) throw py::error_already_set();
  return std::string(data, static_cast<size_t>(size));
}

std::optional<std::string> to_opt_str(py::handle obj, const char* arg) {
  if (obj.is_none()) return std::nullopt;
  return to_str(obj, arg);
}

namespace {

// The integer an object stands for (bools and objects with __index__
// included); a TypeError naming arg otherwise.
py::object integer_of(py::handle obj, const char* arg) {
  PyObject* index = PyNumber_Index(obj.ptr());
  if (index == nullptr) {
    // Only a TypeError is rewritten into the argument-naming message; any other error from
    // __index__ propagates unchanged.
    if (PyErr_ExceptionMatches(PyExc_TypeError)) {
      PyErr_Clear();
      raise_type_error(arg, strfmt("'{}' object cannot be interpreted as an integer", type_name(obj)));
    }
    throw py::error_already_set();
  }
  // PyNumber_Index returns a new reference, which the py::object now owns and releases.
  return py::reinterpret_steal<py::object>(index);
}

}  // namespace

uint64_t to_u64(py::handle obj, const char* arg) {
  py::object index = integer_of(obj, arg);
  unsigned long long value = PyLong_AsUnsignedLongLong(index.ptr());
  // Negative and too large values leave Python's own OverflowError set.
  if (value == static_cast<unsigned long long>(-1) && PyErr_Occurred()) throw py::error_already_set();
  return static_cast<uint64_t>(value);
}

std::optional<uint64_t> to_opt_u64(py::handle obj, const char* arg) {
  if (obj.is_none()) return std::nullopt;
  return to_u64(obj, arg);
}

int64_t to_i64(py::handle obj, const char* arg) {
  py::object index = integer_of(obj, arg);
  long long value = PyLong_AsLongLong(index.ptr());
  // -1 is both a valid value and the error return; PyErr_Occurred tells the two apart.
  if (value == -1 && PyErr_Occurred()) throw py::error_already_set();
  return static_cast<int64_t>(value);
}

std::optional<int64_t> to_opt_i64(py::handle obj, const char* arg) {
  if (obj.is_none()) return std::nullopt;
  return to_i64(obj, arg);
}

void check_opt_dict(py::handle obj, const char* arg) {
  if (!obj.is_none() && !PyDict_Check(obj.ptr())) {
    raise_type_error(arg, strfmt("'{}' object is not an instance of 'dict'", type_name(obj)));
  }
}

bool to_bool(py::handle obj, const char* arg) {
  if (!PyBool_Check(obj.ptr())) {
    raise_type_error(arg, strfmt("'{}' object is not an instance of 'bool'", type_name(obj)));
  }
  // True and False are singletons, so comparing pointers is enough once the type is known to be
  // bool.
  return obj.ptr() == Py_True;
}

std::optional<bool> to_opt_bool(py::handle obj, const char* arg) {
  if (obj.is_none()) return std::nullopt;
  return to_bool(obj, arg);
}

std::vector<std::string> to_str_list(py::handle obj, const char* arg) {
  if (PyUnicode_Check(obj.ptr())) {
    raise_type_error(arg, "a str is not accepted as a sequence of str");
  }
  if (!PySequence_Check(obj.ptr())) {
    raise_type_error(arg, strfmt("'{}' object is not a sequence of str", type_name(obj)));
  }
  Py_ssize_t n = PySequence_Size(obj.ptr());
  if (n < 0) throw py::error_already_set();
  std::vector<std::string> out;
  out.reserve(static_cast<size_t>(n));
  for (Py_ssize_t i = 0; i < n; ++i) {
    // PySequence_GetItem returns a new reference or nullptr with an error set; stealing it makes
    // the null check below cover both cases.
    py::object item = py::reinterpret_steal<py::object>(PySequence_GetItem(obj.ptr(), i));
    if (!item) throw py::error_already_set();
    out.push_back(to_str(item, arg));
  }
  return out;
}

std::optional<std::vector<std::string>> to_opt_str_list(py::handle obj, const char* arg) {
  if (obj.is_none()) return std::nullopt;
  return to_str_list(obj, arg);
}

void raise_open_error(const Error& error) {
  // Each raise never returns, so no case falls through; Runtime and any kind not listed reach the
  // final RuntimeError.
  switch (error.kind) {
    case ErrorKind::InvalidArgument: raise_value_error(error.message);
    case ErrorKind::Os: raise_os_error(error.message);
    case ErrorKind::Runtime: break;
  }
  raise_runtime_error(error.message);
}

std::string unicode_lower(const std::string& text) {
  py::str s(text);
  // Python's lower() may change the byte length, for example when one character lowers to several.
  return s.attr("lower")().cast<std::string>();
}

std::string ascii_lower(std::string text) {
  // The unsigned char cast keeps bytes above 0x7F from reaching tolower as negative values, which
  // would be undefined behaviour.
  for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return text;
}

}  // namespace lumora::python
