// Registration of the Database methods, grouped by kind.
#pragma once

#include <pybind11/pybind11.h>

#include "python/database.h"

namespace lumora::python {

void register_write_methods(pybind11::class_<Database>& cls);
void register_read_methods(pybind11::class_<Database>& cls);
void register_index_methods(pybind11::class_<Database>& cls);

}  // namespace lumora::python
