// Conversion of Python arguments to engine values. Every function here runs
// with the interpreter lock held and raises the Python exception the method
// contract names (TypeError "argument '{}': {}", OverflowError, ValueError).
#pragma once

#include <pybind11/pybind11.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "util/error.h"

namespace lumora::python {

namespace py = pybind11;

[[noreturn]] void raise_type_error(const char* arg, const std::string& detail);
[[noreturn]] void raise_value_error(const std::string& message);
[[noreturn]] void raise_runtime_error(const std::string& message);
[[noreturn]] void raise_os_error(const std::string& message);
// Raises an error of the engine's open by its kind: ValueError for a
// rejected argument, OSError for a directory that cannot be created,
// RuntimeError otherwise.
[[noreturn]] void raise_open_error(const Error& error);

std::string type_name(py::handle obj);

std::string to_str(py::handle obj, const char* arg);
std::optional<std::string> to_opt_str(py::handle obj, const char* arg);
uint64_t to_u64(py::handle obj, const char* arg);
std::optional<uint64_t> to_opt_u64(py::handle obj, const char* arg);
int64_t to_i64(py::handle obj, const char* arg);
std::optional<int64_t> to_opt_i64(py::handle obj, const char* arg);
bool to_bool(py::handle obj, const char* arg);
std::optional<bool> to_opt_bool(py::handle obj, const char* arg);
// Any sequence of str; a str itself is refused rather than split into
// characters.
std::vector<std::string> to_str_list(py::handle obj, const char* arg);
std::optional<std::vector<std::string>> to_opt_str_list(py::handle obj, const char* arg);

// Full Unicode lower-casing, as str.lower() does it.
std::string unicode_lower(const std::string& text);
// None or a dict; anything else is a TypeError naming arg.
void check_opt_dict(py::handle obj, const char* arg);
std::string ascii_lower(std::string text);

}  // namespace lumora::python
