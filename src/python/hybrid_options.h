// The hybrid option dicts of search and query, and the fusion arguments of
// explain, parsed into engine options. Runs with the interpreter lock held;
// raises TypeError for a wrong type and ValueError with the messages below.
#pragma once

#include <pybind11/pybind11.h>

#include <optional>
#include <vector>

#include "engine/search_types.h"

namespace lumora::python {

namespace py = pybind11;

// search's `hybrid`: None, or a dict with "text" and optionally "weight",
// "rrf_k" and "oversample".
std::optional<HybridOptions> to_hybrid(py::handle obj);

// query's `hybrid`: as for search, with the text given either as "text"
// (every row) or as "texts" (one per row); one request per row.
std::optional<std::vector<HybridOptions>> to_hybrid_rows(py::handle obj, size_t rows);

// explain's weight, rrf_k and oversample, checked in that order.
FusionOptions to_explain_fusion(py::handle weight, py::handle rrf_k, py::handle oversample);

}  // namespace lumora::python
