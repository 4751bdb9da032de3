// Registration of the Database methods, grouped by kind.
#pragma once

#include <pybind11/pybind11.h>

#include "python/database.h"

namespace lumora::python {

void register_write_methods(pybind11::class_<Database>& cls);
void register_read_methods(pybind11::class_<Database>& cls);
// Underscore-named hooks the test suite uses to reach the text index.
void register_text_test_hooks(pybind11::class_<Database>& cls);

}  // namespace lumora::python
