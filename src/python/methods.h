// Registration of the Database methods, grouped by kind.
#pragma once

#include <pybind11/pybind11.h>

#include "python/database.h"

namespace lumora::python {

void register_write_methods(pybind11::class_<Database>& cls);
void register_read_methods(pybind11::class_<Database>& cls);
void register_index_methods(pybind11::class_<Database>& cls);
// __repr__: path, dimension, bits, metric, vector count and state.
void register_repr(pybind11::class_<Database>& cls);
// Private submodules of the extension: lumora._testing (hooks the test suite
// calls with a handle) and lumora._files (the file decoders the command-line
// tool checks a directory with).
void register_testing_module(pybind11::module_& parent);
void register_file_decoders(pybind11::module_& parent);

}  // namespace lumora::python
