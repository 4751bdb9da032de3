// Metadata dictionaries to engine values and back.
#pragma once

#include <pybind11/pybind11.h>

#include <optional>
#include <string>
#include <vector>

#include "metadata/filter.h"
#include "metadata/vector_metadata.h"

namespace lumora::python {

namespace py = pybind11;

// A dict with str keys (TypeError naming arg otherwise); values converted by
// the metadata rules. None gives the empty object.
MetaValue to_metadata(py::handle obj, const char* arg);

// Batch-aligned metadatas/documents: a list must have exactly n entries;
// anything that is not a list means "none for every row".
std::vector<MetaValue> to_metadata_list(py::handle obj, size_t n);
std::vector<std::optional<std::string>> to_document_list(py::handle obj, size_t n);

// None or {} mean no filter; any other dict is parsed by the filter language
// (ValueError with the parser's message); anything else is a TypeError.
std::optional<Filter> to_filter(py::handle obj, const char* arg);

py::object from_metadata_value(const MetaValue& value);
py::dict from_metadata(const MetaValue& properties);

}  // namespace lumora::python
